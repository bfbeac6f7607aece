/*
 * Turns a request for one setup command into the path, arguments and environment a caller needs to
 * start it. PrepareManagedExec goes from the request to the signed manifest, then to the
 * publisher's command list and the credentials, and fetches the executable last, so a refused
 * request downloads nothing. ManagedEnvironment builds the child's variables here and for ordinary
 * launches, which keeps the deny rule in one place.
 */
#include "internal/gateway/start/managed_exec.h"

#include <fmt/format.h>

#include "internal/artifact/download.h"
#include "internal/artifact/trust.h"
#include "internal/gateway/start/managed_verify.h"
#include "lib/base/env.h"
#include "lib/json/json.h"

namespace kestrova::gateway {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;

// Attached as a cause to both refusals below, so callers can test for it with Is() whatever the
// message says.
const Error ErrNotAllowedSetupCommand("not an allowed setup command");

// Compares case-sensitively. The two prefixes cover whole families, so a new KESTROVA_ variable is
// withheld without a change here.
bool DeniedManagedEnv(std::string_view name) {
  return name.starts_with("KESTROVA_") || name.starts_with("CLAUDE_CODE_OAUTH_") ||
         name == "ANTHROPIC_BASE_URL" || name == "ANTHROPIC_AUTH_TOKEN" ||
         name == "ANTHROPIC_CUSTOM_HEADERS";
}

std::map<std::string, std::string> ManagedEnvironment(
    const std::vector<std::string>& allowlist, const EnvLookup& lookup,
    const std::map<std::string, std::string>& credentials) {
  std::map<std::string, std::string> env;
  for (const std::string& name : allowlist) {
    if (DeniedManagedEnv(name)) continue;
    // An empty lookup function means the process environment. A name without a value is left out,
    // not passed as an empty string.
    std::optional<std::string> v = lookup ? lookup(name) : lib::base::LookupEnv(name);
    if (v) env[name] = std::move(*v);
  }
  // Written last so that the platform's value wins: NOTES_TOKEN from the environment is replaced
  // by the credential of that name.
  for (const auto& [name, value] : credentials) env[name] = value;
  return env;
}

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

Result<ManagedExec> PrepareManagedExec(const lib::base::Context& ctx,
                                       const ManagedExecRequest& req) {
  const std::string& slug = req.Installation.Slug;
  // Comes first because front() below needs at least one element.
  if (req.Command.empty()) {
    return Fail(fmt::format(
        "name the setup command to run, e.g. 'kestrova local-mcp exec {} -- <command>'", slug));
  }
  // The development key never signs a setup step.
  std::unique_ptr<artifact::TrustSource> builtin = artifact::KestrovaKeys("");
  // Both trust sources are passed on as raw pointers and have to outlive the verification.
  std::unique_ptr<artifact::TrustSource> managed = ManagedKeys(req.PublisherKeys);
  ASSIGN_OR_RETURN(VerifiedManaged v, VerifyManagedManifest({.CLIVersion = req.CLIVersion,
                                                             .OrganizationID = req.OrganizationID,
                                                             .Builtin = builtin.get(),
                                                             .Managed = managed.get(),
                                                             .LocalApprovalAllowed = false},
                                                            req.Installation));
  const std::string& command = req.Command.front();
  bool listed = false;
  // Only the first word is compared, as an exact match: "Login" is refused when the manifest lists
  // "login".
  for (const std::string& c : v.Manifest.SetupCommands) listed = listed || c == command;
  if (!listed) {
    if (v.Manifest.SetupCommands.empty()) {
      return Fail(Error::WithCauses(
          fmt::format("{}: {}: version {}'s signed manifest lists no setup commands, so its "
                      "publisher has not allowed 'kestrova local-mcp exec' for it",
                      slug, ErrNotAllowedSetupCommand.Message(), v.Manifest.Version),
          {ErrNotAllowedSetupCommand}));
    }
    return Fail(Error::WithCauses(
        fmt::format("{}: {} is {} (allowed: {})", slug, lib::json::Quote(command, false),
                    ErrNotAllowedSetupCommand.Message(), join(v.Manifest.SetupCommands, ", ")),
        {ErrNotAllowedSetupCommand}));
  }
  std::map<std::string, std::string> credentials;
  if (v.Manifest.CredentialSchema) {
    if (!req.CredentialSource) return Fail(Wrap(ErrCredentialsNotConnected, slug));
    // Unlike a launch, a setup step never runs without its credentials.
    ASSIGN_OR_RETURN(auto values, req.CredentialSource(ctx), slug);
    auto bound = v.Manifest.CredentialSchema->BindEnvironment(values);
    // Values that do not fit the schema are reported like missing ones, because the user's remedy
    // is the same: connect again.
    if (!bound) return Fail(Wrap(ErrCredentialsNotConnected, slug));
    credentials = std::move(*bound);
  }
  ASSIGN_OR_RETURN(std::string path,
                   artifact::EnsureExecutable(ctx, req.ArtifactCacheDir, v.Platform),
                   fmt::format("prepare artifact for {}", slug));
  // Args keeps the command itself as its first element, as in {"login", "--x"}; the executable is
  // only in Path.
  ManagedExec out{.Path = std::move(path),
                  .Args = req.Command,
                  .Ref = v.Manifest.Ref,
                  .Version = v.Manifest.Version};
  // The map iterates in name order, which gives Env its sorted order.
  for (const auto& [name, value] :
       ManagedEnvironment(v.Manifest.EnvAllowlist, req.LookupEnv, credentials)) {
    out.Env.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace kestrova::gateway
