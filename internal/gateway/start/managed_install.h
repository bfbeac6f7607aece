// A synced "managed_local_mcp" installation made a provider: the signed
// manifest verified (managed_verify.h), the package's credentials checked
// when it declares any, its executable taken from the artifact cache, a
// download or the locally approved file, its launch built from the manifest
// with a closed environment, and the whole wrapped in an InstalledProvider.
// Nothing is started here.
//
//   ASSIGN_OR_RETURN(auto p, gateway::ResolveManagedInstallation(ctx, {.CLIVersion = v, ...},
//   def)); RETURN_IF_ERROR(manager.Add(p));
//
// Runs on the bootstrap's task; keeps no state. The context is the lifetime
// of the provider that is made.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_MANAGED_INSTALL_H_
#define KESTROVA_INTERNAL_GATEWAY_START_MANAGED_INSTALL_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/artifact/manifest.h"
#include "internal/cache/config.h"
#include "internal/gateway/start/binding.h"
#include "internal/gateway/start/installed.h"
#include "internal/gateway/start/managed_exec.h"
#include "internal/gateway/start/managed_verify.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

struct ManagedInstallInput {
  ManagedTrust Trust;
  std::string ArtifactCacheDir;
  std::string Scope;
  BundleLoader Current;
  DiagnosticSink Diagnostics;  // the redacted stderr of a credential-free server
  std::vector<ManagedCredentialSource> CredentialSources;  // the bootstrap passes one
  EnvLookup LookupEnv;                                     // empty: the process environment
};

// The child's launch: the executable with the expanded arguments and only
// the allow-listed variables that are not the program's or the agent's
// secrets.
lib::base::Result<cache::ServerDef> ManagedLaunchDefinition(const cache::ServerDef& def,
                                                            const artifact::Manifest& manifest,
                                                            const std::string& executable,
                                                            const EnvLookup& lookup);

lib::base::Result<std::shared_ptr<InstalledProvider>> ResolveManagedInstallation(
    const lib::base::Context& ctx, const ManagedInstallInput& in, const cache::ServerDef& def);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_MANAGED_INSTALL_H_
