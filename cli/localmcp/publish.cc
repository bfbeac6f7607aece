// `local-mcp publish`: the output folder of `local-mcp sign` into the
// organisation's catalogue, created by the first run for the manifest's ref
// and updated in place by every later one. Every local check runs before the
// first request.
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "cli/localmcp/publish.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/localmcp/catalog.h"
#include "internal/artifact/launch.h"
#include "internal/artifact/manifest.h"
#include "internal/artifact/trust.h"
#include "internal/auth/auth.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/raw.h"
#include "lib/json/strict.h"

namespace kestrova::cli::localmcp {

using lib::base::Context;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;

namespace json = ::kestrova::lib::json;
namespace ap = artifactpublish;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::base::Wrap;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

// The sign output's files are small; a bigger one is not ours.
constexpr size_t kMaxEnvelopeBytes = 1 << 20;
// A schema or configuration file nested deeper is not one a person wrote.
constexpr int kMaxObjectDepth = 64;
// loadSignedEnvelope accepts a manifest ref only when it starts with this prefix, the lower-case
// organisation and a dot, and runPublish cuts off the same three parts to get the ref name. Both
// places must build the prefix alike.
constexpr std::string_view kTenantRefPrefix = "com.kestrova.tenant.";

// An empty string means the flag was not given. The exception is description, where an empty value
// is a legal choice, so runPublish asks the command whether that flag was set.
struct PublishOptions {
  std::string org, name, slug, description, configuration_schema, client_id, client_secret;
  bool allow_downgrade = false;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold. It works byte by byte, which is enough for the organisation ids it is
// used on.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Organisation ids are compared without regard to case, since a user may paste a UUID in capitals:
// 5B0F7A52-... equals 5b0f7a52-....
bool equalFold(std::string_view a, std::string_view b) {
  return lower(std::string(a)) == lower(std::string(b));
}

// Works in a fixed order: envelope, --org, tools and schema file, then the credential and its
// organisation, then the lookup by ref that decides between create and update. A new check that
// needs no network belongs before the credentials are resolved, so that a bad folder fails without
// them.
Status runPublish(Command& cmd, const PublishOptions& o, const std::string& dir) {
  const std::string envelope_path = (std::filesystem::path(dir) / "envelope.json").string();
  ASSIGN_OR_RETURN(SignedEnvelope env, loadSignedEnvelope(envelope_path));
  if (!o.org.empty() && !equalFold(o.org, env.Org)) {
    return Fail(fmt::format(
        "--org {} does not match the envelope's key_id {}, which publishes for organization {}",
        o.org, Quote(env.Envelope.KeyID), env.Org));
  }
  ASSIGN_OR_RETURN(ap::LoadedTools tools,
                   ap::LoadToolsFile((std::filesystem::path(dir) / "tools.json").string()));
  // The tools carry a status of their own besides the one of loading the file, so a load that
  // succeeded can still end the command here.
  RETURN_IF_ERROR(tools.valid);
  std::string config_schema;
  if (!o.configuration_schema.empty()) {
    // A loaded schema is never empty, as an object has at least its braces. Further down, an empty
    // config_schema therefore means that the flag was not given.
    ASSIGN_OR_RETURN(config_schema, loadJSONObject(o.configuration_schema),
                     "--configuration-schema");
  }
  const Context& ctx = cmd.GetContext();
  ASSIGN_OR_RETURN(CatalogCredentials creds,
                   catalogCredentialsFunc()(ctx, o.client_id, o.client_secret));
  // The organisation is read from the token itself, so a credential for the wrong one is refused
  // before the catalogue is asked anything.
  const std::string token_org = auth::OrganizationIDFromToken(creds.Token);
  if (token_org.empty()) {
    return Fail(fmt::format(
        "the credential names no single organization; use a Terraform provider credential or a "
        "session in organization {}",
        env.Org));
  }
  if (!equalFold(token_org, env.Org)) {
    return Fail(fmt::format(
        "the credential is for organization {}, but the envelope's key_id {} publishes for {}",
        token_org, Quote(env.Envelope.KeyID), env.Org));
  }
  CatalogClient client{.BaseURL = creds.BaseURL, .Token = creds.Token};
  const artifact::Manifest& m = env.Manifest;
  ASSIGN_OR_RETURN(std::optional<CatalogEntry> entry, client.FindByRef(ctx, m.Ref));
  // Holds JSON text, not a value: the word null stands for a manifest without a credential schema.
  std::string cred_schema = "null";
  if (m.CredentialSchema) {
    ASSIGN_OR_RETURN(cred_schema, m.CredentialSchema->MarshalJSON());
  }
  const std::string prefix = std::string(kTenantRefPrefix) + env.Org + ".";
  // substr would throw if the ref were shorter than the prefix. loadSignedEnvelope has already
  // checked that the ref starts with exactly this prefix, so what remains is the ref name:
  // com.kestrova.tenant.<org>.my_notes gives my_notes.
  const std::string ref_name = m.Ref.substr(prefix.size());
  CatalogWrite w{.RequiresAuth = m.CredentialSchema.has_value(),
                 .CredentialSchema = cred_schema,
                 .Ref = m.Ref,
                 .MinimumCLIVersion = m.MinimumCLIVersion,
                 .Artifact = env.Envelope,
                 .Tools = tools.tools};
  // Tells --description "" from no flag at all. The first sets an empty description, the second
  // leaves it unset on create and unchanged on update.
  const bool description_given = cmd.Changed("description");
  std::ostream& out = cmd.OutOrStdout();
  if (!entry) {
    w.Slug = o.slug;
    if (w.Slug.empty()) {
      w.Slug = ref_name;
      // Only the default slug is rewritten, so my_notes becomes my-notes. A slug given by flag is
      // sent as typed, and the display name keeps its underscores.
      std::replace(w.Slug.begin(), w.Slug.end(), '_', '-');
    }
    w.Name = o.name.empty() ? ref_name : o.name;
    if (description_given) w.Description = o.description;
    w.ConfigurationSchema = config_schema;
    ASSIGN_OR_RETURN(CatalogEntry made, client.Write(ctx, "POST", "", w));
    out << fmt::format("Published {} {} as {} (catalog id {}, {} tools).\n", m.Ref, m.Version,
                       Quote(made.Slug), made.ID, tools.tools.size());
    out << fmt::format(
        "Next, once: install it for the organization ('kestrova local-mcp install {}' or the "
        "platform UI) and set its policy in the platform UI.\n",
        made.Slug);
    out << std::flush;
    return Ok();
  }
  // Repeating the slug the entry already has is accepted, so a script may pass the same flags on
  // the first run and on later ones.
  if (!o.slug.empty() && o.slug != entry->Slug) {
    return Fail(fmt::format(
        "--slug {}: the catalog entry for {} is already published as {}, and a slug cannot "
        "change",
        Quote(o.slug), m.Ref, Quote(entry->Slug)));
  }
  // Empty when the entry has no manifest or one that does not parse. The version check is then
  // skipped and the final message shows "?" as the old version.
  const std::string published = publishedVersion(*entry);
  // An equal version passes, so the same folder can be published again: 1.0.0 over 1.0.0 goes
  // through, 1.0.0 over 1.1.0 needs --allow-downgrade.
  if (!published.empty() && !o.allow_downgrade && !artifact::VersionAtLeast(m.Version, published)) {
    return Fail(
        fmt::format("{} {} is already published; refusing to replace it with older {} (pass "
                    "--allow-downgrade to roll back)",
                    m.Ref, published, m.Version));
  }
  // From here on, each value that was not given is copied from the entry found above and sent
  // again. A field added to CatalogWrite that users can set needs the same treatment to survive an
  // update.
  w.Slug = entry->Slug;
  w.Name = o.name.empty() ? entry->Name : o.name;
  // Both branches must have the type std::optional<std::string>, hence the explicit wrapping. An
  // entry without a description stays without one.
  w.Description =
      description_given ? std::optional<std::string>(o.description) : entry->Description;
  if (!config_schema.empty()) {
    // A JSON null counts as no schema: the field is then left at its default instead of being sent
    // back as null.
    w.ConfigurationSchema = config_schema;
  } else if (!entry->ConfigurationSchema.empty() && !json::IsNull(entry->ConfigurationSchema)) {
    w.ConfigurationSchema = entry->ConfigurationSchema;
  }
  // Updates address the entry by its catalogue id, whereas the create above posts with an empty
  // path.
  ASSIGN_OR_RETURN(CatalogEntry updated, client.Write(ctx, "PUT", "/" + entry->ID, w));
  out << fmt::format(
      "Updated {} (catalog id {}) from {} to {} ({} tools); its installations pick up the new "
      "version.\n",
      Quote(updated.Slug), updated.ID, published.empty() ? std::string("?") : published, m.Version,
      tools.tools.size());
  out << std::flush;
  return Ok();
}

constexpr const char* kPublishLong =
    "Publish envelope.json and tools.json from 'kestrova local-mcp sign' to your\n"
    "organization's catalog, through the API of the admin \"Add to catalog\" dialog.\n\n"
    "The catalog entry is matched by its ref (com.kestrova.tenant.<org>.<ref-name>): the\n"
    "first publish creates it, and every later one updates it in place, which refreshes\n"
    "the tools of every installation made from it. Installing it for the organization\n"
    "and setting its policy stay one-time administrator steps in the platform UI (or\n"
    "'kestrova local-mcp install').\n\n"
    "The organization is the one of the envelope's key_id; --org and the credential's\n"
    "organization must match it. Credentials come from --client-id/--client-secret, then\n"
    "KESTROVA_CLIENT_ID and KESTROVA_CLIENT_SECRET (for CI, the organization's Terraform\n"
    "provider credential from the platform's API token settings), then the stored session\n"
    "of 'kestrova auth login'; the caller must be an organization admin either way.\n\n"
    "On update the name, description and configuration schema stay unless given, the\n"
    "slug never changes, and an older version is refused unless --allow-downgrade.";

}  // namespace

// Each step relies on the one before: the strict decode yields the strings, the key id yields the
// organisation, and the parsed manifest is held against it. The manifest member is a string that
// is kept as read in Envelope for sending, and parsed separately into Manifest for the checks.
Result<SignedEnvelope> loadSignedEnvelope(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(path, kMaxEnvelopeBytes));
  // Built once on the first call and never deleted, so no destructor runs at program exit.
  static const json::Shape* shape = new json::Shape(
      json::Shape::Record("publish.Envelope", {{"key_id", json::Shape::String()},
                                               {"manifest", json::Shape::String()},
                                               {"signature", json::Shape::String()}}));
  auto v = json::DecodeStrict(text, *shape, {.max_bytes = kMaxEnvelopeBytes});
  if (!v) return Fail(Wrap(v.error(), path));
  SignedEnvelope out;
  out.Envelope.KeyID = v->value("key_id", "");
  out.Envelope.Manifest = v->value("manifest", "");
  out.Envelope.Signature = v->value("signature", "");
  auto org = artifact::TenantOrgFromKeyID(out.Envelope.KeyID);
  if (!org) {
    return Fail(
        fmt::format("{}: key_id {} is not a tenant key_id", path, Quote(out.Envelope.KeyID)));
  }
  // The ref test below is case-sensitive, so a ref that spells its organisation in capitals is
  // refused even if the key id does the same.
  out.Org = lower(*org);
  auto m = artifact::Parse(out.Envelope.Manifest);
  if (!m) return Fail(Wrap(m.error(), path));
  out.Manifest = std::move(*m);
  // The closing dot ends the organisation part. Without it, a ref whose organisation merely begins
  // with this id would pass.
  if (!out.Manifest.Ref.starts_with(std::string(kTenantRefPrefix) + out.Org + ".")) {
    return Fail(fmt::format("{}: manifest ref {} is not under the key's organization {}", path,
                            Quote(out.Manifest.Ref), out.Org));
  }
  return out;
}

// A file that can't be read reports the read error, while bad JSON, too deep nesting and other
// JSON values such as an array share one message.
Result<std::string> loadJSONObject(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(path, kMaxEnvelopeBytes));
  const auto not_object = [&] { return Fail(fmt::format("{}: not a JSON object", path)); };
  // Runs before the parser, so that deeply nested text never reaches it.
  if (!json::CheckDepth(text, kMaxObjectDepth)) return not_object();
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return not_object();
  // Returns the file's own text, not a new serialisation of the parsed value, so member order and
  // the spelling of numbers stay as written.
  return std::string(lib::base::TrimSpace(text));
}

std::string publishedVersion(const CatalogEntry& e) {
  if (!e.ArtifactManifest) return "";
  auto m = artifact::Parse(*e.ArtifactManifest);
  return m ? m->Version : "";
}

std::unique_ptr<Command> newLocalMcpPublishCmd() {
  auto o = std::make_shared<PublishOptions>();
  // ExactArgs(1) is what makes args[0] valid in the callback. The callback holds its own reference
  // to the options, so they outlive this function. With silence_usage a refused publish prints its
  // error without the usage text.
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "publish <sign-output-dir>",
      .short_help = "Publish a signed local MCP manifest to your org's catalog (creates it, or "
                    "updates it to a new version)",
      .long_help = kPublishLong,
      .args = lib::cmdline::ExactArgs(1),
      .run = [o](Command& self, const Args& args) { return runPublish(self, *o, args[0]); },
      .silence_usage = true,
  });
  // The flags store raw pointers into the shared options, which runPublish reads once parsing has
  // filled them.
  auto& f = cmd->Flags();
  f.StringVar(&o->org, "org", "",
              "organization ID (UUID); must match the envelope's key_id (default: the key's "
              "organization)");
  f.StringVar(&o->name, "name", "",
              "display name (default on create: the ref name; on update: unchanged)");
  f.StringVar(&o->slug, "slug", "",
              "catalog slug, set on create only (default: the ref name, '_' as '-')");
  f.StringVar(&o->description, "description", "", "description (default on update: unchanged)");
  f.StringVar(&o->configuration_schema, "configuration-schema", "",
              "JSON file with the configuration schema {{config.*}} placeholders need (default on "
              "update: unchanged)");
  f.StringVar(&o->client_id, "client-id", "", std::string(kClientIDHelp));
  f.StringVar(&o->client_secret, "client-secret", "", std::string(kClientSecretHelp));
  f.BoolVar(&o->allow_downgrade, "allow-downgrade", false,
            "allow replacing the published version with an older one");
  return cmd;
}

}  // namespace kestrova::cli::localmcp
