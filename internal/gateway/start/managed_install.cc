#include "internal/gateway/start/managed_install.h"

#include <fmt/format.h>

#include "internal/artifact/download.h"
#include "internal/artifact/launch.h"
#include "internal/gateway/start/managed_creds.h"
#include "internal/provider/local/local.h"

namespace kestrova::gateway {

using lib::base::Context;
using lib::base::Fail;
using lib::base::Result;

Result<cache::ServerDef> ManagedLaunchDefinition(const cache::ServerDef& def,
                                                 const artifact::Manifest& manifest,
                                                 const std::string& executable,
                                                 const EnvLookup& lookup) {
  ASSIGN_OR_RETURN(std::vector<std::string> args,
                   artifact::ExpandArgs(manifest.ArgsTemplate, def.Configuration),
                   fmt::format("expand args_template for {}", def.Slug));
  cache::ServerDef launch = def;
  // Publisher code never sees the program's client secret, the broker's
  // token or the agent's credentials, whatever its manifest allow-lists.
  launch.Transport = {.Type = "stdio",
                      .Command = executable,
                      .Args = std::move(args),
                      .Env = ManagedEnvironment(manifest.EnvAllowlist, lookup),
                      .StrictEnv = true};
  return launch;
}

Result<std::shared_ptr<InstalledProvider>> ResolveManagedInstallation(const Context& ctx,
                                                                      const ManagedInstallInput& in,
                                                                      const cache::ServerDef& def) {
  ASSIGN_OR_RETURN(VerifiedManaged v, VerifyManagedManifest(in.Trust, def));
  const bool has_creds = v.Manifest.CredentialSchema.has_value();
  if (has_creds) {
    if (in.CredentialSources.size() != 1 || !in.CredentialSources.front()) {
      return Fail(ErrCredentialsNotConnected);
    }
    // A passing failure (the service is down) leaves the check to the
    // provider's first start.
    auto values = in.CredentialSources.front()(ctx);
    if (!values && AuthoritativeCredentialFailure(values.error())) return Fail(values.error());
    if (values && !v.Manifest.CredentialSchema->BindEnvironment(*values)) {
      return Fail(ErrCredentialsNotConnected);
    }
  }
  std::string executable = v.ApprovedPath;
  if (executable.empty()) {
    ASSIGN_OR_RETURN(executable, artifact::EnsureExecutable(ctx, in.ArtifactCacheDir, v.Platform),
                     fmt::format("prepare artifact for {}", def.Slug));
  }
  ASSIGN_OR_RETURN(cache::ServerDef launch,
                   ManagedLaunchDefinition(def, v.Manifest, executable, in.LookupEnv));
  if (has_creds) {
    auto inner = std::make_shared<ManagedCredentialProvider>(
        ctx, *v.Manifest.CredentialSchema, in.CredentialSources.front(), std::move(launch));
    Interruptible* interrupt = inner.get();
    return std::make_shared<InstalledProvider>(std::move(inner), def, in.Current, in.Scope,
                                               /*cleans_up_after_failed_start=*/true, interrupt);
  }
  provider::local::Writer sink;
  if (in.Diagnostics) sink = in.Diagnostics;
  auto inner = provider::local::NewLocalMcpProviderFromCache(
      ctx, std::move(sink), launch, {provider::local::WithStartupLogDir(ManagedStartupLogDir())});
  return std::make_shared<InstalledProvider>(std::move(inner), def, in.Current, in.Scope,
                                             /*cleans_up_after_failed_start=*/true);
}

}  // namespace kestrova::gateway
