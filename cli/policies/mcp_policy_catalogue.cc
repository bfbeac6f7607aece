/*
 * Builds the MCP allowlist from the configured domain, the managed org_hint and a catalogue
 * holding an organisation and its remote-server slugs. An ordinary user's process reads its own
 * credential and sync cache; a root process starts this program again as the target user and
 * decodes the JSON line it prints. Both routes pass through ValidateMcpCatalog before a slug
 * becomes part of a URL. A catalogue that cannot be used does not stop the allowlist: the error
 * becomes its note and the URLs shrink. The seams are process-wide and read at every call, so a
 * replacement takes effect at once.
 */
#include "cli/policies/mcp_policy_catalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cli/policies/claude_policy.h"
#include "cli/policytargets/policy_targets.h"
#include "cli/run/launch.h"
#include "internal/auth/credentials.h"
#include "internal/cache/runtime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/launch/launch.h"
#include "internal/secureenc/secureenc.h"
#include "internal/toolrouter/client.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"

namespace kestrova::cli::policies {

using policytargets::ClaudePolicyTargetUser;
using policytargets::EffectiveUID;

using lib::base::Error;
using lib::base::Fail;

// Blanks go first and dots second, once each: " .MCP.Example.com. " becomes "mcp.example.com",
// while ". example.com" keeps a blank behind its dot and fails below. A value of only dots ends up
// empty and fails too.
lib::base::Result<std::string> McpPolicyDomain(std::string_view configured) {
  std::string_view d = configured;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!d.empty() && blank(d.front())) d.remove_prefix(1);
  while (!d.empty() && blank(d.back())) d.remove_suffix(1);
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string out;
  for (char c : d) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  bool bad = out.empty();
  // A port is refused as well: "example.com:8443" fails on its colon.
  for (char c : out)
    if (std::string_view("/:@*?#\\").find(c) != std::string_view::npos || blank(c)) bad = true;
  if (bad) return Fail(fmt::format("invalid MCP domain {}", lib::json::Quote(configured, false)));
  return out;
}

namespace {

// The result is a view into `s`, so it must not outlive the caller's text.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One to 63 characters with no hyphen at either end: "a" passes because the group is optional,
// "a-" fails because the group must end in a letter or digit. An empty text fails, which is how an
// unset org_hint drops out in BuildMcpPolicyAllowlist.
bool ValidOrg(std::string_view org) {
  static const RE2 pattern(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)");
  return RE2::FullMatch(org, pattern);
}

// One to 100 characters, starting with a letter. Neither "/" nor "." can match, so a slug stays a
// single path segment when it is appended to the endpoint. Unlike an organisation, a slug may end
// in a hyphen.
bool ValidSlug(std::string_view slug) {
  static const RE2 pattern(R"(^[a-z][a-z0-9-]{0,99}$)");
  return RE2::FullMatch(slug, pattern);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Organisation "acme" with slugs "a" and "b" gives {"org":"acme","remote_servers":["a","b"]}. The
// array is set before the loop so that an empty list is still written as []. If the JSON writer
// fails, the result is an empty text.
std::string EncodeMcpCatalogSnapshot(const McpCatalogSnapshot& snapshot) {
  lib::json::OrderedValue v = lib::json::OrderedValue::object();
  v["org"] = snapshot.org;
  v["remote_servers"] = lib::json::OrderedValue::array();
  for (const std::string& slug : snapshot.remote_servers) v["remote_servers"].push_back(slug);
  auto text = lib::json::Write(v, {.trailing_newline = true});
  return text ? *text : std::string();
}

// Checks only the JSON types. A member that is absent leaves its field empty, so "{}" decodes
// without error and is turned down later, when ValidateMcpCatalog finds no valid organisation.
lib::base::Result<McpCatalogSnapshot> DecodeMcpCatalogSnapshot(std::string_view bytes) {
  ASSIGN_OR_RETURN(lib::json::OrderedValue v, lib::json::ParseOrdered(bytes));
  if (!v.is_object()) return Fail("the catalog is not a JSON object");
  McpCatalogSnapshot out;
  // Later members win, as they would over one another in the writer's order.
  for (const auto& [key, value] : v.items()) {
    const std::string name = Lower(key);
    if (name == "org") {
      // A null organisation leaves the value read so far, unlike a null remote_servers, which
      // empties the list.
      if (value.is_null()) continue;
      if (!value.is_string()) return Fail("the catalog's org is not a string");
      out.org = value.get<std::string>();
    } else if (name == "remote_servers") {
      // Cleared before the null check, so a second spelling of the member replaces the first list
      // instead of adding to it: ["a"] followed by null ends with no slugs.
      out.remote_servers.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) return Fail("the catalog's remote_servers is not an array");
      for (const auto& slug : value) {
        if (!slug.is_string()) return Fail("the catalog's remote_servers holds a non-string");
        out.remote_servers.push_back(slug.get<std::string>());
      }
    }
  }
  return out;
}

// The organisation is checked before the hint, so a mismatch message always names a well-formed
// one. The hint is trimmed but not lower-cased: "Acme" does not match "acme".
lib::base::Result<McpCatalogSnapshot> ValidateMcpCatalog(McpCatalogSnapshot snapshot,
                                                         std::string_view org_hint) {
  if (!ValidOrg(snapshot.org))
    return Fail(fmt::format("invalid organization {} in the synced catalog",
                            lib::json::Quote(snapshot.org, false)));
  const std::string_view hint = TrimBlanks(org_hint);
  if (!hint.empty() && hint != snapshot.org)
    return Fail(fmt::format("the signed-in organization {} is not the MDM org_hint {}",
                            lib::json::Quote(snapshot.org, false), lib::json::Quote(hint, false)));
  for (const std::string& slug : snapshot.remote_servers)
    if (!ValidSlug(slug))
      return Fail(fmt::format("invalid remote server slug {} in the synced catalog",
                              lib::json::Quote(slug, false)));
  // std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
  // b, b and then a, b. The order also makes the URLs independent of the order in the sync cache.
  std::sort(snapshot.remote_servers.begin(), snapshot.remote_servers.end());
  snapshot.remote_servers.erase(
      std::unique(snapshot.remote_servers.begin(), snapshot.remote_servers.end()),
      snapshot.remote_servers.end());
  return snapshot;
}

McpPolicyAllowlist BuildMcpPolicyAllowlist(std::string_view domain, std::string_view product,
                                           std::string_view environment,
                                           const lib::base::Result<McpCatalogSnapshot>& catalog,
                                           std::string_view org_hint) {
  McpPolicyAllowlist out;
  out.domain = std::string(domain);
  out.serve_command = {
      lib::platform::GovernedLauncher(), "--product", std::string(product), "--env",
      std::string(environment),          "serve"};
  std::string org;
  std::vector<std::string> slugs;
  if (catalog) {
    org = catalog->org;
    slugs = catalog->remote_servers;
  } else {
    out.note = catalog.error().Message();
    // The hint has not been through the catalogue's checks on this path, so it is tested here.
    // `slugs` stays empty, which leaves one URL at most; a blank or malformed hint leaves none.
    if (const std::string_view hint = TrimBlanks(org_hint); ValidOrg(hint)) org = hint;
  }
  if (!org.empty()) {
    const std::string endpoint = fmt::format("https://{}.{}/mcp", org, domain);
    out.urls.push_back(endpoint);
    for (const std::string& slug : slugs) out.urls.push_back(endpoint + "/" + slug);
  }
  return out;
}

// Allocated once and never deleted, like the other seams, so the reference stays valid even while
// static objects are destroyed at exit.
lib::base::Replaceable<std::chrono::nanoseconds>& McpCatalogTimeoutSeam() {
  static auto* seam = new lib::base::Replaceable<std::chrono::nanoseconds>(kMcpCatalogTimeout);
  return *seam;
}

lib::base::Result<std::string> BoundedOutput(std::chrono::nanoseconds limit,
                                             const std::string& program,
                                             const std::vector<std::string>& args) {
  lib::proc::Command cmd{.path = program, .args = {program}, .env = lib::proc::Environ()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.std_in = lib::proc::Stdio::Null();
  // The child may be a chain of launchctl, sudo and this program; a group of its own lets the kill
  // reach beyond the first of them.
  cmd.grouping = lib::proc::Grouping::kNewGroup;
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), limit);
  // The catalogue is one short line; the caps only stop a runaway child.
  auto r = lib::proc::Run(ctx, cmd,
                          {.stdout_cap = 4 << 20,
                           .stderr_cap = 64 << 10,
                           .term_grace = std::chrono::nanoseconds(0),
                           .drain_grace = std::chrono::seconds(2)});
  cancel();
  if (!r) return Fail(r.error());
  // A run that started can still have ended badly, so the exit status is tested apart from the
  // run's own error. Standard error is used only in this message; on success it is dropped.
  lib::base::Status exit = r->ExitStatus();
  if (!exit.has_value())
    return Fail(fmt::format("{}: {}", exit.error().Message(), lib::base::TrimSpace(r->err.data)));
  // Output cut at the cap would be incomplete JSON, so it fails even after a zero exit. The cap is
  // 4194304 bytes.
  if (r->out.truncated) return Fail(fmt::format("{} printed more than {} bytes", program, 4 << 20));
  return std::move(r->out.data);
}

lib::base::Result<std::string> OutputAsPolicyUser(const std::string& user,
                                                  const std::vector<std::string>& args) {
  return OutputAsPolicyUserSeam().Get()(user, args);
}

lib::base::Replaceable<OutputAsPolicyUserFunc>& OutputAsPolicyUserSeam() {
  static auto* seam = new lib::base::Replaceable<OutputAsPolicyUserFunc>(
      [](const std::string& user,
         const std::vector<std::string>& args) -> lib::base::Result<std::string> {
        ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
        ASSIGN_OR_RETURN(lib::platform::User u, lib::platform::LookupUser(user));
        // launchctl enters the user's login context by uid but does not change who the process
        // runs as; sudo does that by name, hence both and the user lookup. -n makes sudo fail
        // instead of waiting for a password, and -H points HOME at the target user's folder. For
        // user "ana" with uid 501 this starts "asuser 501 ... -u ana".
        std::vector<std::string> full = {
            "asuser", std::to_string(u.uid), lib::platform::SudoTool(), "-n", "-H", "-u", user,
            self};
        full.insert(full.end(), args.begin(), args.end());
        return BoundedOutput(McpCatalogTimeoutSeam().Get(), lib::platform::LaunchctlTool(), full);
      });
  return *seam;
}

lib::base::Result<McpCatalogSnapshot> McpPolicyCatalogAsRoot(std::string_view product,
                                                             std::string_view environment,
                                                             std::string_view command) {
  const std::string user = ClaudePolicyTargetUser();
  // ClaudePolicyTargetUser also answers with an empty name for accounts it refuses, such as root,
  // so no child is started for them.
  if (user.empty()) return Fail("no console user whose synced catalog to read");
  // A failed run and undecodable output both leave through this lambda, so the single wrap below
  // puts the user's name on either.
  auto read = [&]() -> lib::base::Result<McpCatalogSnapshot> {
    ASSIGN_OR_RETURN(std::string out, OutputAsPolicyUser(user, {"--product", std::string(product),
                                                                "--env", std::string(environment),
                                                                std::string(command), "catalog"}));
    return DecodeMcpCatalogSnapshot(out);
  };
  auto snapshot = read();
  if (!snapshot)
    return Fail(Error::Wrap(snapshot.error(), fmt::format("read {}'s synced catalog", user)));
  return snapshot;
}

lib::base::Replaceable<std::function<config::Config()>>& McpPolicyConfigSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<config::Config()>>(
      [] { return run::governedRunnerConfig(); });
  return *seam;
}

lib::base::Result<McpCatalogSnapshot> LocalMcpCatalog(const config::Config& cfg) {
  return LocalMcpCatalogSeam().Get()(cfg);
}

// The default reads in a fixed order: session key, credential, organisation, sync cache. Each step
// has its own message, so the first thing lacking is what the user is told about. The organisation
// comes from the access token and the slugs from the cache.
lib::base::Replaceable<LocalMcpCatalogFunc>& LocalMcpCatalogSeam() {
  static auto* seam = new lib::base::Replaceable<LocalMcpCatalogFunc>(
      [](const config::Config& cfg) -> lib::base::Result<McpCatalogSnapshot> {
        // A missing key means no sign-in here; making one would hide that.
        RETURN_IF_ERROR(secureenc::ExistingMasterKey(),
                        "cannot read this user's Kestrova session key (not signed in, or the "
                        "keychain is locked)");
        ASSIGN_OR_RETURN(
            auth::Credentials creds,
            auth::CredentialStore(config::CredentialPath(cfg.Product, cfg.Environment)).Load(),
            "not signed in (run `kestrova auth login`)");
        ASSIGN_OR_RETURN(std::string org, toolrouter::OrgSlugFromJWT(creds.AccessToken),
                         "the stored credential names no organization");
        ASSIGN_OR_RETURN(cache::ConfigBundle bundle,
                         cache::LoadConfig(cache::CachePath(cfg.Product, cfg.Environment)),
                         "no synced catalog (run `kestrova sync`)");
        McpCatalogSnapshot out{.org = std::move(org)};
        // Servers of another kind get no URL in the allowlist, so they are left out.
        for (const cache::ServerDef& server : bundle.Servers)
          if (server.Runtime.Kind == "remote") out.remote_servers.push_back(server.Slug);
        return out;
      });
  return *seam;
}

// Both branches give unchecked data, so the validation comes after them. A read error is returned
// unchanged, since BuildMcpPolicyAllowlist uses its text as the note.
lib::base::Result<McpCatalogSnapshot> McpPolicyCatalog(const config::Config& cfg,
                                                       std::string_view command) {
  lib::base::Result<McpCatalogSnapshot> snapshot =
      EffectiveUID() != 0 ? LocalMcpCatalog(cfg)
                          : McpPolicyCatalogAsRoot(cfg.Product, cfg.Environment, command);
  if (!snapshot) return snapshot;
  return ValidateMcpCatalog(std::move(*snapshot), cfg.Managed.OrgHint);
}

// The domain is settled first, so a bad one returns before a credential is read or a child
// started. The catalogue is handed on as a whole Result, error included, because a failure there
// must not end the command.
lib::base::Result<McpPolicyAllowlist> ResolveMcpPolicyAllowlist(std::string_view command) {
  const config::Config cfg = McpPolicyConfigSeam().Get()();
  ASSIGN_OR_RETURN(std::string domain, McpPolicyDomain(cfg.Platform.MCPDomain));
  return BuildMcpPolicyAllowlist(domain, cfg.Product, cfg.Environment,
                                 McpPolicyCatalog(cfg, command), cfg.Managed.OrgHint);
}

std::optional<std::string> CurrentMcpPolicyDomain() {
  auto domain = McpPolicyDomain(McpPolicyConfigSeam().Get()().Platform.MCPDomain);
  if (!domain) return std::nullopt;
  return *domain;
}

// Calls LocalMcpCatalog directly: going through McpPolicyCatalog could start another child when
// run as root. Validation is left to the process that reads the line.
lib::base::Status WriteMcpPolicyCatalog(std::ostream& out) {
  ASSIGN_OR_RETURN(McpCatalogSnapshot snapshot, LocalMcpCatalog(McpPolicyConfigSeam().Get()()));
  out << EncodeMcpCatalogSnapshot(snapshot);
  // Buffered output can fail only when it is flushed, so the flush must precede the test.
  out.flush();
  if (!out) return Fail("write standard output");
  return lib::base::Ok();
}

lib::base::Status InstallManagedPolicyFile(const std::string& path, std::string_view bytes) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat st;
  // lstat examines the folder entry itself; stat would follow a link and hide it.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return Fail(fmt::format("refusing to install through symlinked policy directory {}", dir));
  } else if (errno != ENOENT) {
    // A folder that does not exist is created below. After another error its kind is unknown, so
    // nothing is written.
    return Fail(Error::Wrap(fsutil::PathError("lstat", dir, errno), "inspect policy directory"));
  }
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0755), "create policy directory");
  // A path that does not exist yet passes; an existing link, folder or device is refused.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail(fmt::format("refusing to replace {}: not a regular file", path));
  const std::string name = std::filesystem::path(path).filename().string();
  // For "policy.json" the temporary name pattern is ".policy.json-XXXXXX".
  return common::WritePolicyFileAtomically(dir, path, bytes, "." + name + "-XXXXXX", 0, name);
}

// What `detail` means depends on the state, so the caller must pair them as the enum describes. An
// empty detail drops the parentheses of a stale state, but the other texts that use it would show
// a gap.
std::string McpClientPolicyStateText(McpClientPolicyState state, std::string_view detail,
                                     std::string_view print_command) {
  switch (state) {
    case McpClientPolicyState::kOk: return "ok";
    case McpClientPolicyState::kMissing: return "missing";
    case McpClientPolicyState::kStale:
      return fmt::format("stale: differs from `{}`", print_command) +
             (detail.empty() ? "" : fmt::format(" ({})", detail));
    case McpClientPolicyState::kOutranked:
      return fmt::format("IGNORED: {} outranks it without the current Kestrova allowlist", detail);
    case McpClientPolicyState::kDeliveredByMdm:
      return fmt::format("ok (delivered by MDM profile {})", detail);
    case McpClientPolicyState::kRetained:
      return fmt::format("kept as installed: the catalog cannot be read ({})", detail);
    case McpClientPolicyState::kNoConsoleUser: return "no console user to check";
  }
  // Reached only by a value outside the enum; a new state needs its own case above.
  return "unknown";
}

// The wording also fits when a valid org_hint kept the bare endpoint, since the URLs lost are
// those made from slugs.
std::string McpCatalogWarning(std::string_view note) {
  return fmt::format(
      "kestrova: warning: the synced catalog is unavailable, so the allowlist admits no remote "
      "catalog servers: {}\n",
      note);
}

}  // namespace kestrova::cli::policies
