// The `local-mcp` group: `trust`, `untrust` and `list` manage this machine's
// approvals of self-built binaries; `package` builds a server's executables;
// `keygen` makes a tenant publisher key,
// `sign` builds and signs the manifest of a tenant local MCP server (with a
// key folder, or in two steps with an outside signer) and writes what the
// catalogue dialog takes.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/common/auth_manager.h"
#include "cli/common/options.h"
#include "cli/common/version.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "cli/localmcp/exec.h"
#include "cli/localmcp/local_mcp.h"
#include "cli/localmcp/install.h"
#include "cli/localmcp/publish.h"
#include "cli/serve/tasks.h"
#include "internal/artifact/launch.h"
#include "internal/artifact/trust.h"
#include "internal/artifactpublish/build.h"
#include "internal/artifactpublish/keys.h"
#include "internal/cache/runtime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/localapproval/store.h"
#include "internal/mcppackage/pipeline.h"
#include "internal/mcppackage/summary.h"
#include "internal/provider/local/local.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/mcp/types.h"
#include "lib/platform/system.h"

namespace kestrova::cli::localmcp {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;
namespace mcp = ::kestrova::lib::mcp;
using common::loadConfig;

namespace json = ::kestrova::lib::json;

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::base::Wrap;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;
namespace ap = artifactpublish;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the `local-mcp` command group. Each command with flags binds them to an options object
// that its run function shares, and the run functions do the work. `sign` has the longest path:
// flags are checked, the manifest is built, signed or left unsigned, the tools are collected, and
// only then are files written. `trust`, `untrust` and `list` share the approvals file and match it
// with the synced configuration. This function returns a mutable reference to one process-wide
// lookup, which keygen calls, so assigning to it replaces the lookup for later calls.
std::function<Result<std::string>(const Context&)>& signedInOrgIDFunc() {
  // Created on the first call and never deleted, so the reference stays valid even while other
  // static objects are being destroyed.
  static auto* f = new std::function<Result<std::string>(const Context&)>(
      [](const Context& ctx) -> Result<std::string> {
        ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
        auto mgr = common::commandAuthManager(cfg);
        auto token = mgr->GetAccessTokenContext(ctx);
        // The token's error is put into the text for the user and also kept as a cause, so that
        // callers can still inspect it.
        if (!token) {
          return Fail(Error::WithCauses(fmt::format("not signed in ({})", token.error().Message()),
                                        {token.error()}));
        }
        std::string org = auth::OrganizationIDFromToken(*token);
        // A token can be valid and still not point to one organization; without this check an
        // empty id would reach key generation.
        if (org.empty()) return Fail("the signed-in session names no single organization");
        return org;
      });
  return *f;
}

namespace {

// Stands in the printed entry until the publisher names its own host.
constexpr std::string_view kPlaceholderHost = "your-download-host.replace-me.invalid";
// Limits the stopping of a server after its tools were listed. It is separate from
// --tools-timeout, which may be used up by then.
constexpr auto kToolsStopTimeout = 15s;

// Filled when the flags are parsed. Empty `org`, `out` and `hosts` mean the signed-in
// organization, a folder named after the key, and the placeholder host.
struct KeygenOptions {
  std::string org, name, out;
  std::vector<std::string> hosts;
};

// Checks the hosts and finds the organization before it makes a key, so bad input or a missing
// sign-in leaves nothing on disk. The output shows the public half and the path of the seed, not
// the seed itself.
Status runKeygen(Command& cmd, const KeygenOptions& o) {
  std::vector<std::string> hosts;
  // One bad host ends the command; the printed entry holds the normalized forms.
  for (const std::string& h : o.hosts) {
    ASSIGN_OR_RETURN(std::string n, ap::NormalizeAllowedHost(h));
    hosts.push_back(std::move(n));
  }
  // Remembered before the placeholder is added, since `hosts` is not empty after that and the
  // closing hint depends on the difference.
  const bool placeholder = hosts.empty();
  if (placeholder) hosts.push_back(std::string(kPlaceholderHost));
  std::string org = o.org;
  // The sign-in is consulted only without --org, so a key can be made with --org on a machine that
  // is not signed in.
  if (org.empty()) {
    auto signed_in = signedInOrgIDFunc()(cmd.GetContext());
    if (!signed_in) {
      return Fail(
          Error::WithCauses("--org not given and " + signed_in.error().Message() +
                                "; run 'kestrova auth login' or pass --org <organization UUID>",
                            {signed_in.error()}));
    }
    org = *signed_in;
  }
  ASSIGN_OR_RETURN(ap::KeyPair kp, ap::GenerateKey(org, o.name));
  // With the name `ci` and no --out, the folder is kestrova-publisher-key-ci in the current
  // directory.
  std::string dir = o.out.empty() ? "kestrova-publisher-key-" + o.name : o.out;
  // Written before anything is printed, so the text about pinning appears only for a key that
  // exists on disk.
  RETURN_IF_ERROR(ap::WriteKeyDir(dir, kp));
  std::ostream& out = cmd.OutOrStdout();
  out << fmt::format("Wrote tenant publisher key to {}\n", dir);
  // Tests the option and not `org`, which is filled in either case by now.
  if (o.org.empty()) out << fmt::format("  organization: {}  (from your signed-in session)\n", org);
  out << fmt::format("  key_id:       {}\n", kp.KeyID);
  out << fmt::format("  public_key:   {}\n", kp.PublicKeyBase64());
  out << fmt::format("  fingerprint:  {}  (what 'kestrova doctor' shows once the key is pinned)\n",
                     ap::Fingerprint(kp.Public()));
  out << fmt::format(
      "  private seed: {} (0600). Keep it secret: anyone holding it can publish servers your "
      "fleet will launch.\n",
      (fs::path(dir) / "ed25519.seed").string());
  out << "\nAdd this entry to the publisher_keys array of the managed-prefs MDM profile:\n\n";
  out << ap::PublisherKeyDict(kp.KeyID, kp.Public(), hosts) << "\n";
  if (placeholder) {
    out << fmt::format(
        "\nReplace {} with the host your binaries download from (or re-run with "
        "--allowed-host).\nThe CLI refuses to download this key's artifacts from any host not "
        "listed there.\n",
        kPlaceholderHost);
  }
  out << std::flush;
  return Ok();
}

// Covers three ways of running: sign with `key`, write an unsigned manifest with `emit_unsigned`,
// or attach a finished `signature`. checkSignModeFlags makes sure that the flags given fit one of
// them.
struct SignOptions {
  std::string ref_name, org, version, url_template, key, signature, key_id, public_key;
  bool emit_unsigned = false;
  std::vector<std::string> args, env_allowlist, setup_commands;
  std::string min_cli = std::string(ap::kDefaultMinCLI);
  std::string credential_schema, tools_from, out;
  // The flag declaration repeats this default and that of min_cli; the two places have to agree.
  std::chrono::nanoseconds tools_timeout = 40s;
};

// Accepts exactly one of the three modes. Conflicts are tested before missing flags, so that
// someone who mixes modes is told about the mix and not asked for yet another flag. For example,
// --signature with --key fails on the combination even if --key-id is missing too.
Status checkSignModeFlags(bool emit_unsigned, const std::string& signature, const std::string& key,
                          const std::string& key_id, const std::string& public_key) {
  // Both steps of external signing take the key id from a flag, because no key file is there to
  // supply it.
  const bool external = emit_unsigned || !signature.empty();
  if (emit_unsigned && !signature.empty()) {
    return Fail(
        "--emit-unsigned and --signature are the two steps of external signing; run one at a "
        "time");
  }
  if (external && !key.empty()) {
    return Fail(
        "--key signs with a key file; it cannot be combined with --emit-unsigned or --signature");
  }
  // Looks at `key_id` as well, so that a run without --key-id gets the message about that flag
  // further down first.
  if (emit_unsigned && !key_id.empty() && !public_key.empty()) {
    return Fail("--public-key only applies when verifying a --signature");
  }
  // The external modes end here or on the next line; what follows concerns signing with a key
  // file.
  if (external && !key_id.empty()) return ap::ValidateKeyID(key_id);
  if (external) return Fail("--key-id is required with --emit-unsigned or --signature");
  // A key file brings its own id and public key, so the flags for them could only contradict it.
  if (!key.empty() && (!key_id.empty() || !public_key.empty())) {
    return Fail("--key-id and --public-key apply only with --emit-unsigned or --signature");
  }
  if (!key.empty()) return Ok();
  return Fail("--key is required (or use --emit-unsigned / --signature with --key-id)");
}

// artifact::Parse takes the base64 form that an envelope carries, so the raw bytes are encoded
// first. A manifest that does not parse gives an empty list and no error.
std::vector<std::string> manifestHosts(std::string_view bytes) {
  auto m = artifact::Parse(lib::base::Base64Encode(bytes));
  if (!m) return {};
  return ap::Hosts(*m);
}

// The envelope together with the public key it was checked against; runSign prints that key's
// fingerprint.
struct Attached {
  ap::Envelope envelope;
  std::string public_key;
};

// Second step of external signing. The manifest is not read back but rebuilt from the same flags,
// so the signature fits only if those flags give the same bytes again.
Result<Attached> attachExternalSignature(const std::string& key_id, const std::string& org,
                                         const std::string& bytes, const std::string& sig_file,
                                         const std::string& public_key, const std::string& out) {
  // At most 1 MiB is read (1 << 20 bytes).
  ASSIGN_OR_RETURN(std::string content, fsutil::ReadRegularFile(sig_file, 1 << 20));
  ASSIGN_OR_RETURN(std::string sig, ap::ParseSignature(content), "--signature " + sig_file);
  std::string emitted = (fs::path(out) / "manifest.bin").string();
  // Compares the rebuilt bytes with the manifest.bin of the first step and stops on a difference,
  // which says more than a signature that does not match. If the file cannot be read, for instance
  // after a run with another --out, the comparison is skipped and AttachSignature decides.
  if (auto before = fsutil::ReadRegularFile(emitted, fsutil::kMaxRegularFileRead);
      before && *before != bytes) {
    return Fail(fmt::format(
        "the manifest rebuilt from these inputs differs from {} that was emitted for signing; "
        "rerun --emit-unsigned and sign again",
        emitted));
  }
  // The environment in the configuration selects which built-in keys a key id is looked up in.
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  auto builtin = artifact::KestrovaKeys(cfg.Environment);
  // The key is resolved together with the manifest's hosts; the allowed hosts that come back go
  // into the attach step below.
  ASSIGN_OR_RETURN(ap::VerifyKey vk,
                   ap::ResolveVerifyKey(key_id, builtin.get(), public_key, manifestHosts(bytes)));
  ASSIGN_OR_RETURN(ap::Envelope env,
                   ap::AttachSignature(key_id, org, bytes, sig, vk.PublicKey, vk.AllowedHosts));
  return Attached{.envelope = std::move(env), .public_key = vk.PublicKey};
}

// Converts by way of the protocol's JSON form, so the fields are read under their wire names. The
// tool's name goes into each error, because one bad tool fails the whole listing.
Result<ap::Tool> fromMCPTool(const lib::mcp::Tool& t) {
  lib::mcp::Json wire = lib::mcp::ToJson(t);
  ap::Tool out;
  // value() throws if a field has another type than its default, and parse() throws on bad text;
  // both become an ordinary error here.
  try {
    out.Name = wire.value("name", "");
    out.Description = wire.value("description", "");
    if (auto s = wire.find("inputSchema"); s != wire.end() && !s->is_null()) {
      // Dumped and parsed again to move the schema from the protocol's JSON type to the one that
      // ap::Tool uses.
      out.InputSchema = json::Value::parse(s->dump());
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("tool {}: {}", Quote(t.name), e.what()));
  }
  // Also reached by a tool whose schema is missing or null, since the parse above is skipped for
  // it.
  if (!out.InputSchema.is_object()) {
    return Fail(fmt::format("tool {}: input schema is not an object", Quote(t.name)));
  }
  return out;
}

// Starts the server once over standard input and output, asks for its tools and stops it again.
// The result is checked as a whole, so the caller gets a valid list or an error.
Result<std::vector<ap::Tool>> listPublishTools(const Context& parent, const std::string& exe,
                                               const std::vector<std::string>& args,
                                               std::chrono::nanoseconds timeout,
                                               const std::vector<std::string>& allowlist,
                                               std::ostream& err) {
  std::error_code ec;
  std::string abs = fs::absolute(exe, ec).string();
  // Expanded against an empty configuration, because none exists at signing time. If that fails,
  // the error points to --tools-from, which needs no launch.
  auto argv = artifact::ExpandArgs(args, json::Value::object());
  if (!argv) {
    return Fail(Error::WithCauses(fmt::format("cannot launch {} to list tools ({}); supply the "
                                              "tools with --tools-from",
                                              abs, argv.error().Message()),
                                  {argv.error()}));
  }
  // One limit for starting and listing together: with 40s, a server that takes 30s to start has
  // 10s left to answer.
  auto [ctx, cancel] = lib::base::WithTimeout(parent, timeout);
  // Cancels on every way out of the function, which also frees the timer behind the timeout.
  struct Release {
    lib::base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  // The environment is built from the same allowlist that goes into the manifest, so a server that
  // needs a variable missing from the list shows it here already.
  store::ServerConfig def{
      .Slug = "publish",
      .Name = "publish",
      .Type = "local",
      .Transport = {.Type = "stdio",
                    .Command = abs,
                    .Args = *argv,
                    .Env = artifact::BuildEnv(allowlist),
                    .StrictEnv = true},
  };
  // The callback holds `err` by reference, so the stream must live longer than the provider.
  auto provider = provider::local::NewLocalMcpProvider(
      ctx, [&err](std::string_view b) { err << b << std::flush; }, def);
  // Declared before Start, so a server that fails halfway through starting is stopped too. Being
  // declared after `release`, it is destroyed first, and Stop runs before the context is
  // cancelled.
  struct StopOnReturn {
    std::shared_ptr<provider::local::LocalMcpProvider> p;
    ~StopOnReturn() {
      // Starts from a fresh context, because the one used for listing may have expired or been
      // interrupted, and stopping still needs time.
      auto [stop_ctx, stop_cancel] =
          lib::base::WithTimeout(Context::Background(), kToolsStopTimeout);
      (void)p->Stop(stop_ctx);
      stop_cancel();
    }
  } stop{provider};
  RETURN_IF_ERROR(provider->Start(ctx), "start " + abs);
  ASSIGN_OR_RETURN(std::vector<lib::mcp::Tool> listed, provider->ListTools(ctx),
                   "tools/list on " + abs);
  std::vector<ap::Tool> tools;
  for (const lib::mcp::Tool& t : listed) {
    ASSIGN_OR_RETURN(ap::Tool pt, fromMCPTool(t));
    tools.push_back(std::move(pt));
  }
  RETURN_IF_ERROR(ap::ValidateTools(tools));
  return tools;
}

// Ends with a newline, so the files written from it end in a complete line.
Result<std::string> indented(const json::OrderedValue& v) {
  ASSIGN_OR_RETURN(std::string text, lib::json::MarshalIndent(v));
  return text + "\n";
}

// Renders all the text before it writes the first file, so a value that cannot be rendered leaves
// no partial set of outputs.
Status writePublishOutputs(const std::string& out, const std::string& envelope_name,
                           const std::string& bytes, const ap::Envelope& env,
                           const std::vector<ap::Tool>& tools) {
  RETURN_IF_ERROR(fsutil::MkdirAll(out, 0755));
  ASSIGN_OR_RETURN(std::string envelope_text, indented(env.ToJSON()));
  // manifest.json is an indented copy for reading. Its bytes differ from `bytes`, so a signature
  // made over it would not fit.
  ASSIGN_OR_RETURN(lib::json::Value manifest, lib::json::Parse(bytes));
  ASSIGN_OR_RETURN(std::string manifest_text, lib::json::MarshalIndent(manifest));
  json::OrderedValue list = json::OrderedValue::array();
  for (const ap::Tool& t : tools) {
    // An ordered object keeps name, description and input_schema in the order they are set here.
    json::OrderedValue o = json::OrderedValue::object();
    o["name"] = t.Name;
    o["description"] = t.Description;
    // Sorted keys: the schema is a plain map.
    o["input_schema"] = json::OrderedValue::parse(t.InputSchema.dump());
    list.push_back(std::move(o));
  }
  ASSIGN_OR_RETURN(std::string tools_text, indented(list));
  std::vector<std::pair<std::string, std::string>> files = {
      {envelope_name, envelope_text},
      {"manifest.json", manifest_text + "\n"},
      {"tools.json", tools_text},
  };
  // An empty signature marks the first step of external signing, the one case where the exact
  // bytes are needed as a file. The second step leaves an existing manifest.bin alone.
  if (env.Signature.empty()) files.push_back({"manifest.bin", bytes});
  // Each file is replaced as a whole, one after another, and the first error ends the loop and
  // names its file.
  for (const auto& [name, data] : files) {
    RETURN_IF_ERROR(fsutil::WriteFileAtomic((fs::path(out) / name).string(), data, 0644),
                    "write " + name);
  }
  return Ok();
}

// Runs in a fixed order: flags and binaries, key and organization, manifest, envelope, tools, and
// files at the end. Nothing is written to the output folder until the signature and the tools are
// in hand, so a server that fails to list its tools leaves no envelope behind.
Status runSign(Command& cmd, const SignOptions& o, const Args& positional) {
  std::string min_cli = o.min_cli;
  // Asks whether the flag was given, not whether its value differs from the default: a user who
  // passes the default on purpose keeps it.
  const bool min_given = cmd.Changed("min-cli");
  std::optional<artifact::CredentialSchema> schema;
  if (!o.credential_schema.empty()) {
    // Without --tools-from the binary would be started here to list its tools, and a server that
    // takes credentials must not pick up the user's own.
    if (o.tools_from.empty()) {
      return Fail(
          "--credential-schema requires --tools-from; credentialed servers cannot use ambient "
          "credentials for tool discovery");
    }
    ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(o.credential_schema));
    ASSIGN_OR_RETURN(schema, artifact::ParseCredentialSchema(text));
    // Raises the minimum only when it was left at its default and is below what credential schemas
    // need.
    if (!min_given && !artifact::VersionAtLeast(min_cli, ap::kCredentialSchemaMinCLI)) {
      min_cli = std::string(ap::kCredentialSchemaMinCLI);
    }
  }
  std::map<std::string, std::string> binaries;
  for (const std::string& arg : positional) {
    ASSIGN_OR_RETURN(auto pb, ap::ParsePlatformBinary(arg));
    // emplace does not replace an existing entry, so its result shows a repeated platform; with
    // plain assignment the last binary would win unnoticed.
    if (!binaries.emplace(pb.first, pb.second).second) {
      return Fail(fmt::format("platform {} given more than once", pb.first));
    }
  }
  // From here on exactly one mode applies, which the branches below rely on.
  RETURN_IF_ERROR(checkSignModeFlags(o.emit_unsigned, o.signature, o.key, o.key_id, o.public_key));
  const bool key_file = !o.emit_unsigned && o.signature.empty();
  std::optional<ap::KeyPair> kp;
  std::string key_id = o.key_id;
  if (key_file) {
    // The key id comes from the folder; in this mode --key-id has been refused above.
    ASSIGN_OR_RETURN(kp, ap::LoadKeyDir(o.key), "--key " + o.key);
    key_id = kp->KeyID;
  }
  std::string org = o.org;
  // A tenant key id contains its organization, which fills in a missing --org. Any other key id
  // has none, so --org with it is an error and not ignored.
  if (auto key_org = artifact::TenantOrgFromKeyID(key_id)) {
    if (org.empty()) org = *key_org;
  } else if (!org.empty()) {
    return Fail(fmt::format(
        "--org does not apply to Kestrova key_id {}, which signs com.kestrova.mcp.* refs",
        Quote(key_id)));
  }
  if (!o.setup_commands.empty() && !min_given) min_cli = std::string(ap::kSetupCommandsMinCLI);
  // These bytes are what gets signed. The envelope, the comparison with manifest.bin and the
  // output files all use this one string; building it a second time would risk a difference.
  ASSIGN_OR_RETURN(std::string bytes, ap::BuildManifest({
                                          .CredentialSchema = schema,
                                          .OrgID = org,
                                          .RefName = o.ref_name,
                                          .Version = o.version,
                                          .URLTemplate = o.url_template,
                                          .Binaries = binaries,
                                          .ArgsTemplate = o.args,
                                          .EnvAllowlist = o.env_allowlist,
                                          .MinimumCLIVersion = min_cli,
                                          .SetupCommands = o.setup_commands,
                                      }));
  // Worked out before the envelope, because the second signing step looks for manifest.bin in this
  // folder.
  std::string out =
      o.out.empty() ? fmt::format("kestrova-local-mcp-{}-{}", o.ref_name, o.version) : o.out;
  ap::Envelope env;
  std::string verify_key;
  // Leaves `verify_key` empty, as nothing has been verified. That is fine because this mode
  // returns before the fingerprint is printed.
  if (o.emit_unsigned) {
    ASSIGN_OR_RETURN(env, ap::EmitUnsigned(key_id, org, bytes));
  } else if (!o.signature.empty()) {
    ASSIGN_OR_RETURN(Attached a,
                     attachExternalSignature(key_id, org, bytes, o.signature, o.public_key, out));
    env = std::move(a.envelope);
    verify_key = std::move(a.public_key);
  } else {
    // `kp` is set exactly when neither external option is given, which is the condition for this
    // branch.
    ASSIGN_OR_RETURN(env, ap::Sign(*kp, org, bytes));
    verify_key = kp->Public();
  }
  std::vector<ap::Tool> tools;
  if (!o.tools_from.empty()) {
    ASSIGN_OR_RETURN(ap::LoadedTools loaded, ap::LoadToolsFile(o.tools_from));
    // Reading the file and judging its tools are separate results; a file that loads can still
    // hold an invalid list.
    RETURN_IF_ERROR(loaded.valid);
    tools = std::move(loaded.tools);
  } else {
    // Only a binary for this machine can be started, in the form `darwin/arm64`. When several
    // platforms are given, the others take over the tools it lists.
    std::string here = lib::platform::SystemName() + "/" + lib::platform::ArchName();
    auto it = binaries.find(here);
    // A server packaged on this host carries the host's own system word.
    if (it == binaries.end()) {
      it = binaries.find(lib::platform::HostSystemName() + "/" + lib::platform::ArchName());
    }
    if (it == binaries.end()) {
      return Fail(fmt::format(
          "no binary for this machine's platform ({}) to list tools from; pass --tools-from",
          here));
    }
    // An interrupt stops a server that never answers instead of waiting out
    // --tools-timeout.
    auto [ctx, cancel] = lib::base::WithCancel(cmd.GetContext());
    struct Release {
      lib::base::CancelFunc f;
      ~Release() { f(); }
    } release{cancel};
    // Declared after `release`, so signal handling ends before the context is cancelled on return.
    serve::SignalTask signals(ctx, cancel, cmd.ErrOrStderr());
    ASSIGN_OR_RETURN(tools, listPublishTools(ctx, it->second, o.args, o.tools_timeout,
                                             o.env_allowlist, cmd.ErrOrStderr()));
  }
  // Parsed back out of the envelope, so the summary reports what was put into it and not what the
  // flags asked for.
  ASSIGN_OR_RETURN(artifact::Manifest m, artifact::Parse(env.Manifest));
  std::ostream& so = cmd.OutOrStdout();
  auto path = [&](const char* name) { return (fs::path(out) / name).string(); };
  if (o.emit_unsigned) {
    RETURN_IF_ERROR(writePublishOutputs(out, "envelope.unsigned.json", bytes, env, tools));
    so << fmt::format("Built {} {} for {}; nothing is signed yet.\n", m.Ref, m.Version, key_id);
    so << fmt::format("  sign these exact bytes: {}\n", path("manifest.bin"));
    so << fmt::format("  {}\n  {} ({} tools)\n  {}\n", path("envelope.unsigned.json"),
                      path("tools.json"), tools.size(), path("manifest.json"));
    // The other flags must stay the same because the second run rebuilds the manifest, and --out
    // must stay the same for it to find the emitted bytes.
    so << fmt::format(
        "\nThen rerun this command with --key-id {} --signature <file> (the same other flags, "
        "and --out {}).\n",
        key_id, out);
    so << std::flush;
    return Ok();
  }
  RETURN_IF_ERROR(writePublishOutputs(out, "envelope.json", bytes, env, tools));
  so << fmt::format("Signed {} {} with {} (fingerprint {}); signature verified.\n", m.Ref,
                    m.Version, key_id, ap::Fingerprint(verify_key));
  so << fmt::format("  {}\n  {} ({} tools)\n  {}\n", path("envelope.json"), path("tools.json"),
                    tools.size(), path("manifest.json"));
  so << "\nUpload each binary, unchanged, to:\n";
  // Lists what has to be uploaded where. The digest is cut to 12 characters for display; the full
  // one is in the manifest.
  for (const auto& [platform, p] : m.Platforms) {
    so << fmt::format("  {:<14} {}  (sha256 {})\n", platform, p.DownloadURL,
                      p.SHA256.substr(0, 12));
  }
  so << "\n";
  // Printed only for tenant keys, the kind that an administrator pins with a list of hosts.
  if (artifact::TenantOrgFromKeyID(key_id)) {
    so << fmt::format("The MDM publisher_keys entry for {} must list allowed_hosts: {}\n", key_id,
                      fmt::join(ap::Hosts(m), ", "));
  }
  so << std::flush;
  return Ok();
}

constexpr const char* kKeygenLong =
    "Generate an Ed25519 key pair for signing the manifests of local MCP servers your\n"
    "organization publishes. The key_id is tenant:<org-id>:<name>, with the UUID of the\n"
    "signed-in organization unless --org names another.\n\n"
    "The private seed is written with mode 0600 into --out; keep it in your release\n"
    "pipeline's secret store. The command prints the public key, the fingerprint that\n"
    "'kestrova doctor' shows once the key is pinned, and the entry to add to the\n"
    "publisher_keys array of the managed preferences.";

// What it says about raising --min-cli holds for the default; runSign keeps a value that the user
// passes.
constexpr const char* kSignLong =
    "Hash one executable per platform, build the server's manifest, sign it and write\n"
    "envelope.json, manifest.json and tools.json into --out: 'kestrova local-mcp publish'\n"
    "sends that folder to the registry, or paste envelope.json into the admin \"Add to\n"
    "catalog\" dialog.\n\n"
    "Upload every executable unchanged to its download URL; each must be self-contained.\n"
    "The tools are read from --tools-from, or listed by starting this machine's binary as\n"
    "you, with read access to --key (prefer --tools-from in CI). Each argument token takes\n"
    "its own --args. --setup-command names a subcommand 'local-mcp exec' may run and raises\n"
    "the default --min-cli.\n\n"
    "Two-step signing with an outside signer (for example a cloud key-management service\n"
    "whose asymmetric-sign output is 64 raw bytes): run with --emit-unsigned --key-id <id>,\n"
    "sign manifest.bin, then rerun with the same flags and --signature <file>. A tenant\n"
    "key_id, or a Kestrova key not compiled into this CLI, also needs --public-key.";

// The flags write into `o` and the run function holds a share of it, so the options live as long
// as the command does, beyond the end of this function.
std::unique_ptr<Command> newLocalMcpKeygenCmd() {
  auto o = std::make_shared<KeygenOptions>();
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "keygen",
      .short_help = "Generate a tenant publisher signing key for local MCP servers your org "
                    "publishes",
      .long_help = kKeygenLong,
      .args = lib::cmdline::NoArgs(),
      .run = [o](Command& self, const Args&) -> Status { return runKeygen(self, *o); },
      .silence_usage = true,
  });
  cmd->Flags().StringVar(&o->org, "org", "",
                         "organization ID (UUID) the key publishes for (default: the signed-in "
                         "organization)");
  cmd->Flags().StringVar(&o->name, "name", "", "key name; the key_id becomes tenant:<org>:<name>");
  cmd->Flags().StringVar(
      &o->out, "out", "",
      "directory to write the key into (default ./kestrova-publisher-key-<name>)");
  cmd->Flags().StringSliceVar(&o->hosts, "allowed-host", {},
                              "download host to list in allowed_hosts (repeatable)");
  // The name has no default because it becomes part of the key id. The other flags have a fallback
  // in runKeygen.
  cmd->MarkFlagRequired("name");
  return cmd;
}

// Ties the flags to SignOptions. Rules between flags are left to runSign and checkSignModeFlags,
// since a single flag cannot express them.
std::unique_ptr<Command> newLocalMcpSignCmd() {
  auto o = std::make_shared<SignOptions>();
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "sign <os>/<arch>=<binary>...",
      .short_help = "Build and sign a tenant local MCP manifest for 'publish' or the admin Add to "
                    "catalog dialog",
      .long_help = kSignLong,
      .args = lib::cmdline::MinimumNArgs(1),
      .run = [o](Command& self, const Args& args) -> Status { return runSign(self, *o, args); },
      .silence_usage = true,
  });
  auto& f = cmd->Flags();
  f.StringVar(&o->ref_name, "ref-name", "",
              "server name; the ref becomes com.kestrova.tenant.<org>.<ref-name>");
  f.StringVar(&o->org, "org", "",
              "organization ID (UUID) publishing the server (default: the organization in --key's "
              "key_id)");
  f.StringVar(&o->version, "version", "", "server version, X.Y.Z");
  f.StringVar(&o->url_template, "url-template", "",
              "https download URL with {version}, {platform} (e.g. darwin-arm64), {os}, {arch}, "
              "{executable}");
  f.StringVar(&o->key, "key", "",
              "key directory written by 'kestrova local-mcp keygen' (not used with "
              "--emit-unsigned or --signature)");
  f.BoolVar(&o->emit_unsigned, "emit-unsigned", false,
            "build everything but sign nothing: write manifest.bin (the exact bytes to sign) and "
            "envelope.unsigned.json, and print the path to sign (requires --key-id)");
  f.StringVar(&o->signature, "signature", "",
              "file holding the signer's Ed25519 signature over manifest.bin: 64 raw bytes or "
              "base64 (requires --key-id)");
  f.StringVar(&o->key_id, "key-id", "",
              "key_id for the envelope with --emit-unsigned or --signature: a Kestrova key_id or "
              "tenant:<org>:<name>");
  f.StringVar(&o->public_key, "public-key", "",
              "base64 Ed25519 public key to verify --signature against, ONLY for a Kestrova key "
              "that is not compiled into this CLI yet (required for a tenant key_id)");
  // The order is kept because the tokens go into the manifest as the server's argument list, and
  // the same list starts the server for the tool listing.
  f.StringArrayVar(&o->args, "args", {},
                   "one argv token for the server (repeatable, in order; {{config.<key>}} for a "
                   "configuration value)");
  f.StringSliceVar(&o->env_allowlist, "env-allowlist", {},
                   "environment variables the server may receive, e.g. PATH,HOME");
  f.StringArrayVar(&o->setup_commands, "setup-command", {},
                   "subcommand 'kestrova local-mcp exec' may run, e.g. init (repeatable; raises "
                   "the default --min-cli)");
  // Showing the default here does not count as giving the flag; runSign asks Changed() to tell the
  // two apart.
  f.StringVar(&o->min_cli, "min-cli", std::string(ap::kDefaultMinCLI),
              "minimum CLI release (cli/vX.Y.Z numbering, also what Kestrova Tellan's bundled "
              "CLI is checked against) that may launch the server");
  f.StringVar(&o->credential_schema, "credential-schema", "",
              "JSON credential fields and environment bindings to include in the signed manifest "
              "(requires --tools-from)");
  f.StringVar(&o->tools_from, "tools-from", "",
              "read the tools JSON from this file instead of launching the binary");
  f.DurationVar(&o->tools_timeout, "tools-timeout", 40s,
                "how long to wait for the binary to start and answer tools/list");
  f.StringVar(&o->out, "out", "",
              "output directory (default ./kestrova-local-mcp-<ref-name>-<version>)");
  // Just the flags that all three modes need. Whether --key or --key-id is needed depends on the
  // mode.
  for (const char* required : {"ref-name", "version", "url-template"}) {
    cmd->MarkFlagRequired(required);
  }
  return cmd;
}

}  // namespace

namespace {

// The runtime kind that runTrust accepts; an installation of another kind cannot be given a local
// binary.
constexpr std::string_view kManagedLocalKind = "managed_local_mcp";

// Shows an empty list as "(none)", so the line does not just stop. PATH and HOME come out as "PATH
// HOME".
std::string joinedOrNone(const std::vector<std::string>& v) {
  return v.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(v, " "));
}

// The first synced server of the configured product and environment with
// exactly this slug.
Result<cache::ServerDef> resolveSyncedInstallationBySlug(const std::string& slug) {
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  // Any failure to load the cache gets the same advice, to sync first.
  auto bundle = cache::LoadConfig(cache::CachePath(cfg.Product, cfg.Environment));
  if (!bundle) return Fail("no cached config — run 'kestrova sync' first");
  for (cache::ServerDef& s : bundle->Servers) {
    // Moving out of the loop is fine, since the bundle is local and the function returns at once.
    if (s.Slug == slug) return std::move(s);
  }
  return Fail(
      fmt::format("no synced installation with slug {} — run 'kestrova sync' after it's "
                  "connected",
                  Quote(slug)));
}

// Tries the argument as a slug first and then as an installation id. The second way is needed for
// approvals whose installation no longer syncs, as their slug cannot be resolved.
Result<std::string> resolveUntrustTarget(const std::string& approvals_path,
                                         const std::string& arg) {
  // A failure here is not final, even if nothing was ever synced: an approval can still be found
  // by its id.
  auto def = resolveSyncedInstallationBySlug(arg);
  if (def) return def->ID;
  ASSIGN_OR_RETURN(auto found, localapproval::Lookup(approvals_path, arg));
  if (found) return arg;
  // Keeps the reason why the slug was not found and adds that the id did not match either, because
  // the user may have meant one or the other.
  return Fail(Error::WithCauses(
      fmt::format("{}; no local approval is recorded under installation id {} either (see "
                  "'kestrova local-mcp list')",
                  def.error().Message(), Quote(arg)),
      {def.error()}));
}

// Resolves the installation and parses its manifest before it records anything, so an approval
// exists only for an installation that was synced and has a readable manifest.
Status runTrust(Command& cmd, const std::string& installation, const std::string& binary) {
  // Checked by hand, not marked as required, so that the message can say where to find the slug.
  if (installation.empty()) {
    return Fail("--installation is required (see 'kestrova list' for the slug)");
  }
  ASSIGN_OR_RETURN(cache::ServerDef def, resolveSyncedInstallationBySlug(installation));
  // The second test protects the access to Artifact below, which an installation may lack.
  if (def.Runtime.Kind != kManagedLocalKind || !def.Runtime.Artifact) {
    return Fail(fmt::format("installation {} is not a tenant-published local MCP server",
                            Quote(installation)));
  }
  const std::string& manifest_text = def.Runtime.Artifact->Manifest;
  auto m = artifact::Parse(manifest_text);
  if (!m) {
    return Fail(Wrap(m.error(),
                     fmt::format("installation {} has an invalid manifest", Quote(installation))));
  }
  // Recorded under the id and not the slug, which is how `untrust` and `list` look approvals up.
  // The manifest text is passed along with the binary.
  ASSIGN_OR_RETURN(localapproval::Approval a,
                   localapproval::Trust(localapproval::Path(), def.ID, binary, manifest_text),
                   "trust " + binary);
  std::ostream& out = cmd.OutOrStdout();
  out << fmt::format("Trusted {} (sha256 {}) to launch installation {} on this machine.\n", a.Path,
                     a.SHA256, Quote(installation));
  // Shows the arguments and variables that the manifest sets, because the approved binary is
  // launched with them and the user typed neither.
  out << fmt::format("  arguments: {}\n", joinedOrNone(m->ArgsTemplate));
  out << fmt::format("  environment variables passed through: {}\n", joinedOrNone(m->EnvAllowlist));
  out << "This approval is ignored in governed sessions (Tellan, kestrova run), and never leaves "
         "this machine.\n";
  out << "Rebuilding the binary invalidates it — re-run 'kestrova local-mcp trust' after every "
         "rebuild.\n";
  out << std::flush;
  return Ok();
}

// The messages repeat the argument as typed, slug or id, while the removal works on the resolved
// id.
Status runUntrust(Command& cmd, const std::string& arg) {
  const std::string path = localapproval::Path();
  ASSIGN_OR_RETURN(std::string id, resolveUntrustTarget(path, arg));
  // False means that nothing was recorded, for example for a synced slug that was never approved.
  // This is reported but is not a failure.
  ASSIGN_OR_RETURN(bool removed, localapproval::Untrust(path, id));
  const std::string q = Quote(arg);
  cmd.OutOrStdout() << (removed ? fmt::format("Removed the local approval for {}.\n", q)
                                : fmt::format("No local approval for {}.\n", q))
                    << std::flush;
  return Ok();
}

// Lists approvals even without a configuration or a synced cache. In that case ids stand in for
// slugs and nothing is marked, since there is nothing to compare with.
Status runApprovalList(Command& cmd) {
  ASSIGN_OR_RETURN(std::vector<localapproval::Approval> approvals,
                   localapproval::Load(localapproval::Path()));
  std::ostream& out = cmd.OutOrStdout();
  if (approvals.empty()) {
    out << "No local approvals on this machine.\n" << std::flush;
    return Ok();
  }
  std::string product, environment;
  // Unset means that there is no synced configuration to compare with. A set but empty map means a
  // synced configuration without servers, and then every approval is marked.
  std::optional<std::map<std::string, std::string>> slugs;
  // Errors are dropped on purpose here: slugs and marks are extras, and the list itself must still
  // appear.
  if (auto cfg = loadConfig()) {
    product = cfg->Product;
    environment = cfg->Environment;
    if (auto bundle = cache::LoadConfig(cache::CachePath(cfg->Product, cfg->Environment))) {
      slugs.emplace();
      for (const cache::ServerDef& s : bundle->Servers) slugs->emplace(s.ID, s.Slug);
    }
  }
  std::vector<std::string> marked;
  for (const localapproval::Approval& a : approvals) {
    // The id is shown unless a slug replaces it, so a marked row carries the very id that
    // `untrust` accepts.
    std::string name = a.InstallationID;
    bool missing = false;
    if (slugs) {
      auto it = slugs->find(a.InstallationID);
      if (it != slugs->end()) {
        name = it->second;
      } else {
        missing = true;
        marked.push_back(a.InstallationID);
      }
    }
    out << fmt::format("  {:<24} {}  {}{}\n", name, a.SHA256.substr(0, 12), a.Path,
                       missing ? "  (not synced)" : "");
  }
  if (!marked.empty()) {
    // Product and environment are filled whenever something is marked, because `slugs` is set only
    // after both were read.
    out << fmt::format(
        "\nApprovals marked (not synced) are for installations missing from your synced {}/{} "
        "config:\n",
        product, environment);
    out << "removed, unpublished or disabled since you trusted them, or trusted under another "
           "environment\n"
           "or organization. An approval only applies while its installation syncs. If the "
           "installation\n"
           "is gone for good, remove the approval with:\n";
    // Prints a complete command for each id, as a slug would no longer resolve for these.
    for (const std::string& id : marked)
      out << fmt::format("  kestrova local-mcp untrust {}\n", id);
  }
  out << std::flush;
  return Ok();
}

constexpr const char* kTrustLong =
    "Record this machine's approval to launch a binary you built in place of a\n"
    "tenant-published installation whose signing key this machine does not trust (no\n"
    "MDM-pinned tenant key covers it).\n\n"
    "The approval is keyed to the exact digest of the binary at the time of this command:\n"
    "rebuilding invalidates it, so re-run 'kestrova local-mcp trust' after every rebuild.\n"
    "It is a per-machine developer escape hatch, not a way to roll out trust to a fleet.\n"
    "It is ignored entirely in governed sessions (Tellan, kestrova run) and is never\n"
    "written by sync or any platform-driven path.";

constexpr const char* kUntrustLong =
    "Removes this machine's approval for an installation, named by its\n"
    "'kestrova list' slug or by its installation id. Use the id for an approval\n"
    "whose installation was removed or unpublished: it no longer syncs, so its\n"
    "slug no longer resolves, and 'kestrova local-mcp list' shows it by id.";

// `args` and `env` serve the smoke test. The arguments are also carried into the suggested sign
// command, while the variables are for the test alone.
struct PackageOptions {
  std::string out, entry, name, python = "3.12";
  std::vector<std::string> args, env, platforms;
  std::chrono::nanoseconds smoke_timeout = 90s;
  bool verbose = false;
};

// Checks the source, the platforms and the variables before it starts any build, so a typing
// mistake is reported at once. The build itself can be stopped by an interrupt through the
// context.
Status runPackage(Command& cmd, const PackageOptions& o, const std::string& arg) {
  ASSIGN_OR_RETURN(mcppackage::Source source, mcppackage::ParseSource(arg));
  ASSIGN_OR_RETURN(std::vector<mcppackage::Platform> platforms,
                   mcppackage::ParsePlatforms(o.platforms));
  std::map<std::string, std::string> env;
  for (const std::string& e : o.env) {
    // Split at the first "=": `A=b=c` gives A the value `b=c`, and `A=` gives it an empty one.
    // `=x` is refused because it has no name. If a name is repeated, the last value stays.
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Fail(fmt::format("--env {} must be KEY=VALUE", Quote(e)));
    }
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  auto [ctx, cancel] = lib::base::WithCancel(cmd.GetContext());
  struct Release {
    lib::base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  std::ostream& err = cmd.ErrOrStderr();
  // Declared after `release`, so it is gone before the context is cancelled on return. An
  // interrupt reaches the build as a cancelled context.
  serve::SignalTask signals(ctx, cancel, err);
  // The platforms are moved because nothing uses them afterwards. Source, variables and arguments
  // are copied, since the summary below needs them again.
  mcppackage::Options opts{
      .Source = source,
      .Entry = o.entry,
      .Name = o.name,
      .Args = o.args,
      .Env = env,
      .Platforms = std::move(platforms),
      .OutDir = o.out,
      .PythonVersion = o.python,
      .SmokeTimeout = o.smoke_timeout,
      .Log = [&err](std::string_view text) { err << text << std::flush; },
      .Verbose = o.verbose,
  };
  ASSIGN_OR_RETURN(mcppackage::Result r, mcppackage::Run(ctx, std::move(opts)));
  mcppackage::PrintPackageSummary(cmd.OutOrStdout(), source, env, o.args, r, common::CLIVersion());
  return Ok();
}

// What the help says of the platforms differs by build: a macOS build makes
// both Mac executables, a Linux build the one of its own architecture.
#if defined(__APPLE__)
constexpr const char* kPackageShort =
    "Turn an npm or PyPI MCP server into the single-file Mac executables 'sign' takes";
// The texts in this branch and the next have the same names, because the shared command below
// joins them without knowing which build it is in. A text added to one branch is needed in the
// other.
constexpr const char* kPackageIntro =
    "Build one self-contained executable per Mac architecture from an npm or PyPI MCP\n"
    "server, smoke-test each one, and write the layout 'kestrova local-mcp sign' expects:\n"
    "the two platform folders and tools.json (the format of sign's --tools-from).\n\n";
constexpr const char* kPackagePyPI =
    "PyPI servers are frozen with PyInstaller into one file inside a uv virtual environment\n"
    "per architecture, from prebuilt wheels only; the Intel build runs an x86_64 CPython\n"
    "under Rosetta.\n\n"
    "Each executable is then started with only PATH and an empty HOME (plus --env), sent\n"
    "initialize and tools/list over standard input and output, and must answer; both\n"
    "platforms must list the same tools.\n\n";
// Starts in the middle of a sentence, continuing the end of kPackageToolchain.
constexpr const char* kPackageHost =
    "installed first. Package install scripts never run. Runs on macOS only; building\n"
    "darwin/amd64 on Apple silicon needs Rosetta 2.\n\n";
#else
constexpr const char* kPackageShort =
    "Turn an npm or PyPI MCP server into the single-file Linux executable 'sign' takes";
// Names a single platform folder, whereas the macOS text speaks of two.
constexpr const char* kPackageIntro =
    "Build one self-contained Linux executable for this machine's architecture from an npm\n"
    "or PyPI MCP server, smoke-test it, and write the layout 'kestrova local-mcp sign'\n"
    "expects: its platform folder (linux-amd64 or linux-arm64) and tools.json (the format\n"
    "of sign's --tools-from).\n\n";
constexpr const char* kPackagePyPI =
    "PyPI servers are frozen with PyInstaller into one file inside a uv virtual environment,\n"
    "from prebuilt wheels only.\n\n"
    "The executable is then started with only PATH and an empty HOME (plus --env), sent\n"
    "initialize and tools/list over standard input and output, and must answer.\n\n";
// Completes the sentence begun in kPackageToolchain, like its macOS counterpart.
constexpr const char* kPackageHost =
    "installed first. Package install scripts never run. This Linux build packages for\n"
    "this machine's own architecture (linux/amd64 or linux/arm64); the darwin/arm64 and\n"
    "darwin/amd64 executables are made by the macOS build.\n\n";
#endif
// Shared by both builds, so it must not name a platform.
constexpr const char* kPackageNPM =
    "npm servers are compiled with bun's single-file compile. Native add-ons that choose\n"
    "their .node file at run time are rewritten to load the target's prebuild, package.json\n"
    "requires (also through createRequire) are inlined, and packaging fails, naming the file\n"
    "and line, on any other load whose path is known only at run time.\n\n";
// Ends in mid-sentence on "nothing needs to be"; kPackageHost goes on with "installed first". The
// two have to stay next to each other and in this order.
constexpr const char* kPackageToolchain =
    "bun, uv and PyInstaller are pinned versions, downloaded once into the user cache folder\n"
    "and verified against SHA-256 sums built into this program, so nothing needs to be\n";
constexpr const char* kPackageExamples =
    "Examples:\n"
    "  kestrova local-mcp package npm:@modelcontextprotocol/server-filesystem@2026.8.31 \\\n"
    "      --out dist --name filesystem --args /tmp\n"
    "  kestrova local-mcp package pypi:mcp-server-fetch==2025.4.7 --out dist --name fetch";

// The long help is put together from shared and per-platform pieces. It begins with a std::string
// because two plain C strings cannot be added.
std::unique_ptr<Command> newLocalMcpPackageCmd() {
  auto o = std::make_shared<PackageOptions>();
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "package npm:<package>@<version> | pypi:<package>==<version>",
      .short_help = kPackageShort,
      .long_help = std::string(kPackageIntro) + kPackageNPM + kPackagePyPI + kPackageToolchain +
                   kPackageHost + kPackageExamples,
      .args = lib::cmdline::ExactArgs(1),
      .run = [o](Command& self, const Args& args) { return runPackage(self, *o, args[0]); },
      .silence_usage = true,
  });
  auto& f = cmd->Flags();
  f.StringVar(&o->out, "out", "", "output directory; must not exist or be empty");
  f.StringVar(&o->entry, "entry", "",
              "npm bin name, or PyPI console script, module, or module:function (default: the "
              "package's only one)");
  f.StringVar(&o->name, "name", "",
              "executable file name (default: the bin or console script name)");
  f.StringArrayVar(&o->args, "args", {},
                   "one argv token for the smoke test (repeatable, in order); also carried into "
                   "the suggested sign command");
  f.StringArrayVar(&o->env, "env", {},
                   "KEY=VALUE for the smoke test only, e.g. a placeholder credential the server "
                   "needs to start (repeatable)");
  // The default depends on the package library, which knows what this build can produce.
  f.StringSliceVar(&o->platforms, "platform", mcppackage::DefaultPlatforms(), "platforms to build");
  f.StringVar(&o->python, "python", "3.12", "CPython minor version for PyPI servers");
  f.DurationVar(&o->smoke_timeout, "smoke-timeout", 90s,
                "how long each binary gets to answer initialize and tools/list");
  f.BoolVar(&o->verbose, "verbose", false, "stream the build tools' output").Short('v');
  // There is no default folder, since the target must be new or empty and the choice is left to
  // the user.
  cmd->MarkFlagRequired("out");
  return cmd;
}

// The single option needs no struct: a shared string is enough for the flag to write to and the
// run function to read.
std::unique_ptr<Command> newLocalMcpTrustCmd() {
  auto installation = std::make_shared<std::string>();
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "trust <path-to-binary>",
      .short_help = "Approve a local binary to launch as a tenant-published installation on this "
                    "machine",
      .long_help = kTrustLong,
      .args = lib::cmdline::ExactArgs(1),
      .run = [installation](Command& self, const Args& args) -> Status {
        return runTrust(self, *installation, args[0]);
      },
      .silence_usage = true,
  });
  cmd->Flags().StringVar(installation.get(), "installation", "",
                         "installation slug from 'kestrova list'");
  return cmd;
}

}  // namespace

// The group has no run function of its own, only subcommands.
std::unique_ptr<Command> newLocalMcpCmd() {
  auto group = std::make_unique<Command>(CommandSpec{
      .use = "local-mcp",
      .short_help = "Publish tenant local MCP servers, and manage per-machine trust for ones you "
                    "build yourself",
      // Help lists the commands in the order a user meets them.
      .keep_command_order = true,
  });
  // Help keeps this order, so moving a line here changes what users see. Commands with flags have
  // their own builder, while `untrust` and `list` have none and are written in place.
  group->AddCommand(newLocalMcpTrustCmd());
  group->AddCommand(std::make_unique<Command>(CommandSpec{
      .use = "untrust <installation-slug|installation-id>",
      .short_help = "Remove a local trust approval",
      .long_help = kUntrustLong,
      .args = lib::cmdline::ExactArgs(1),
      .run = [](Command& self, const Args& args) { return runUntrust(self, args[0]); },
      .silence_usage = true,
  }));
  // Extra arguments are accepted and ignored; the lambda does not even name them.
  group->AddCommand(std::make_unique<Command>(CommandSpec{
      .use = "list",
      .short_help = "List local trust approvals recorded on this machine",
      .args = lib::cmdline::ArbitraryArgs(),
      .run = [](Command& self, const Args&) { return runApprovalList(self); },
      .silence_usage = true,
  }));
  group->AddCommand(newLocalMcpKeygenCmd());
  group->AddCommand(newLocalMcpPackageCmd());
  group->AddCommand(newLocalMcpSignCmd());
  group->AddCommand(newLocalMcpPublishCmd());
  group->AddCommand(newLocalMcpInstallCmd());
  group->AddCommand(newLocalMcpExecCmd());
  return group;
}

}  // namespace kestrova::cli::localmcp
