// The preparation of a managed package's one-off setup step
// (`kestrova local-mcp exec <slug> -- <command> ...`): the installation is
// verified as for a launch but without local approvals, the command must be
// one the publisher listed in the signed manifest, credentials are fetched
// when the manifest declares them, and the environment is closed.
//
//   ASSIGN_OR_RETURN(gateway::ManagedExec run, gateway::PrepareManagedExec(ctx, request));
//   // run run.Path with run.Args and exactly run.Env
//
// Safe from any thread; the context bounds the credential fetch and the
// download.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_MANAGED_EXEC_H_
#define KESTROVA_INTERNAL_GATEWAY_START_MANAGED_EXEC_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cache/config.h"
#include "internal/managedprefs/managedprefs.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

// "not an allowed setup command".
extern const lib::base::Error ErrNotAllowedSetupCommand;

// The platform's credential values of one installation, by field name.
using ManagedCredentialSource =
    std::function<lib::base::Result<std::map<std::string, std::string>>(const lib::base::Context&)>;
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Variables that carry the program's own or the agent's secrets: never handed
// to publisher code even when its manifest allow-lists them.
bool DeniedManagedEnv(std::string_view name);

// The allow-listed variables the lookup has (denied names skipped), then the
// credential variables over them.
std::map<std::string, std::string> ManagedEnvironment(
    const std::vector<std::string>& allowlist, const EnvLookup& lookup,
    const std::map<std::string, std::string>& credentials = {});

struct ManagedExecRequest {
  cache::ServerDef Installation;
  std::vector<std::string> Command;
  std::string CLIVersion;
  std::string ArtifactCacheDir;
  std::string OrganizationID;
  std::vector<managedprefs::PublisherKey> PublisherKeys;
  ManagedCredentialSource CredentialSource;  // may be empty
  EnvLookup LookupEnv;                       // empty: the process environment
};

struct ManagedExec {
  std::string Path;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "NAME=value", sorted by name
  std::string Ref;
  std::string Version;
};

lib::base::Result<ManagedExec> PrepareManagedExec(const lib::base::Context& ctx,
                                                  const ManagedExecRequest& req);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_MANAGED_EXEC_H_
