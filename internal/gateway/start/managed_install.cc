/*
 * Makes a provider from a synced installation, or refuses it before anything has been started.
 * ResolveManagedInstallation verifies the manifest, checks the credentials, obtains the executable
 * and has ManagedLaunchDefinition build the launch. Packages with credentials and packages without
 * take different inner providers, but both end up in an InstalledProvider that keeps the original
 * definition.
 */
#include "internal/gateway/start/managed_install.h"

#include <fmt/format.h>

#include "internal/artifact/download.h"
#include "internal/artifact/launch.h"
#include "internal/gateway/start/managed_creds.h"
#include "internal/provider/local/local.h"
#include "lib/proc/process.h"

namespace kestrova::gateway {

using lib::base::Context;
using lib::base::Fail;
using lib::base::Result;

// Placeholders in the manifest's arguments are filled from the installation's configuration; a
// failure there names the slug.
Result<cache::ServerDef> ManagedLaunchDefinition(const cache::ServerDef& def,
                                                 const artifact::Manifest& manifest,
                                                 const std::string& executable,
                                                 const EnvLookup& lookup) {
  ASSIGN_OR_RETURN(std::vector<std::string> args,
                   artifact::ExpandArgs(manifest.ArgsTemplate, def.Configuration),
                   fmt::format("expand args_template for {}", def.Slug));
  // A copy, because the caller still hands the unchanged definition to the InstalledProvider.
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

namespace {

// `inner` with `file` kept open for as long as any owner of the result
// lives; the provider is destroyed before the file is closed.
template <typename T>
std::shared_ptr<T> holding(std::shared_ptr<T> inner,
                           std::shared_ptr<const lib::proc::UniqueFd> file) {
  if (!file) return inner;
  // Members are destroyed in reverse order, so inner goes first and file last. Swapping the two
  // would close the file under a living provider.
  struct Both {
    std::shared_ptr<const lib::proc::UniqueFd> file;
    std::shared_ptr<T> inner;
  };
  auto both = std::make_shared<Both>(Both{std::move(file), std::move(inner)});
  // Taken before both is moved away. The pointer returned below points at the provider but shares
  // ownership of the whole pair.
  T* p = both->inner.get();
  return std::shared_ptr<T>(std::move(both), p);
}

}  // namespace

Result<std::shared_ptr<InstalledProvider>> ResolveManagedInstallation(const Context& ctx,
                                                                      const ManagedInstallInput& in,
                                                                      const cache::ServerDef& def) {
  ASSIGN_OR_RETURN(VerifiedManaged v, VerifyManagedManifest(in.Trust, def));
  const bool has_creds = v.Manifest.CredentialSchema.has_value();
  if (has_creds) {
    // Exactly one usable source is accepted; none, two or an empty function counts as not
    // connected.
    if (in.CredentialSources.size() != 1 || !in.CredentialSources.front()) {
      return Fail(ErrCredentialsNotConnected);
    }
    // A passing failure (the service is down) leaves the check to the
    // provider's first start.
    auto values = in.CredentialSources.front()(ctx);
    // Only a definite answer refuses the installation here; any other error falls through and the
    // provider is still made.
    if (!values && AuthoritativeCredentialFailure(values.error())) return Fail(values.error());
    // The values are checked and then dropped. The provider gets the source itself and not this
    // result, so a later rotation can reach it.
    if (values && !v.Manifest.CredentialSchema->BindEnvironment(*values)) {
      return Fail(ErrCredentialsNotConnected);
    }
  }
  // An approved file runs from the descriptor its digest was taken from.
  std::string executable;
  if (v.ApprovedFile) {
    executable = lib::proc::FdPath(v.ApprovedFile->Get());
  } else {
    // Placed after the credential check, so a package that is not connected is refused without a
    // download.
    ASSIGN_OR_RETURN(executable, artifact::EnsureExecutable(ctx, in.ArtifactCacheDir, v.Platform),
                     fmt::format("prepare artifact for {}", def.Slug));
  }
  // No credentials are passed on here, so the launch holds allow-listed variables only.
  ASSIGN_OR_RETURN(cache::ServerDef launch,
                   ManagedLaunchDefinition(def, v.Manifest, executable, in.LookupEnv));
  if (has_creds) {
    auto inner = std::make_shared<ManagedCredentialProvider>(
        ctx, *v.Manifest.CredentialSchema, in.CredentialSources.front(), std::move(launch));
    // Taken before inner is moved. It stays valid because the InstalledProvider owns the same
    // object through holding().
    Interruptible* interrupt = inner.get();
    return std::make_shared<InstalledProvider>(holding(std::move(inner), v.ApprovedFile), def,
                                               in.Current, in.Scope,
                                               /*cleans_up_after_failed_start=*/true, interrupt);
  }
  // Diagnostics are wired up in this branch alone; the branch with credentials does not pass them
  // on.
  provider::local::Writer sink;
  if (in.Diagnostics) sink = in.Diagnostics;
  auto inner = provider::local::NewLocalMcpProviderFromCache(
      ctx, std::move(sink), launch, {provider::local::WithStartupLogDir(ManagedStartupLogDir())});
  return std::make_shared<InstalledProvider>(holding(std::move(inner), v.ApprovedFile), def,
                                             in.Current, in.Scope,
                                             /*cleans_up_after_failed_start=*/true);
}

}  // namespace kestrova::gateway
