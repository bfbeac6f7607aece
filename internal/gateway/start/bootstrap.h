// Bootstrap turns the local state of one signed-in user (the settings, the
// sealed credential file, the sealed sync cache of the organisation's server
// inventory) into a ready Gateway: it signs in, checks that the cache belongs
// to the signed-in principal, sets up policy, registers every provider in one
// provider::Manager and builds the gateway with its audit reporter and local
// DLP client.
//
//   ASSIGN_OR_RETURN(gateway::BootstrapResult r,
//                    gateway::Bootstrap(ctx, cfg, diag, std::nullopt,
//                    {gateway::WithGovernedMode()}));
//   RETURN_IF_ERROR(mcp::ServeStdio(ctx, r.Gateway->MCPServer()));  // then r.Manager->StopAll
//
// The holder of the result owns the gateway, the manager (and with it every
// provider) and the sign-in manager; it ends them by stopping the manager.
// A failed bootstrap stops whatever it had started. Bootstrap runs on the
// caller's task and starts nothing concurrently itself; the providers it
// starts run their own tasks afterwards. The ctx bounds those providers.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_H_
#define KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/trust.h"
#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/runtime_view.h"
#include "internal/managedprefs/managedprefs.h"
#include "internal/provider/provider.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

// Receives the "[bootstrap] ..." lines, one line per call, without newline.
using BootstrapSink = std::function<void(std::string_view)>;

// Agent-attributed tokens of a governed launch.
using MCPTokenFunc = std::function<lib::base::Result<std::string>(const lib::base::Context&)>;

// Machine-to-machine sign-in: present only when the caller has client
// credentials.
struct M2MOptions {
  std::string ClientID;
  std::string ClientSecret;
};

struct BootstrapResult {
  std::shared_ptr<gateway::Gateway> Gateway;
  std::shared_ptr<provider::Manager> Manager;
  std::shared_ptr<auth::AuthManager> Auth;

  // The gateway goes before the sign-in manager: its audit reporter waits
  // for the reports in flight, whose token function reads the manager.
  ~BootstrapResult() {
    Gateway.reset();
    Manager.reset();
  }
};

// Filled by the options; private to the bootstrap in spirit, public so the
// options stay plain functions.
struct BootstrapOptions {
  std::map<std::string, std::map<std::string, std::string>> EmbeddedCreds;
  bool DisablePolicyCache = false;
  std::optional<RuntimeView> View;
  std::vector<std::string> BlockedCommands;
  MCPTokenFunc HarnessToken;
  ClientInfoObserver ClientInfo;
  bool FirstClassTools = false;
  int64_t FirstClassBudget = 128000;
  bool ManagedLocalVerifiedOnly = false;
};

using BootstrapOption = std::function<void(BootstrapOptions&)>;

BootstrapOption WithBootstrapFirstClassTools(bool enabled, int64_t budget);
BootstrapOption WithHarnessTokenSource(MCPTokenFunc source);
BootstrapOption WithBootstrapClientInfoObserver(ClientInfoObserver observer);
// Governed runs: managed local MCP servers must carry a valid publisher
// signature (no local approval, no development key).
BootstrapOption WithGovernedMode();
BootstrapOption WithBootstrapRuntimeView(RuntimeView view);
BootstrapOption WithBootstrapBlockedCommands(std::vector<std::string> patterns);
// Credentials for the built-in module `module_slug`; they win over synced
// credentials (replacing the entry a previous option set).
BootstrapOption WithEmbeddedCreds(std::string module_slug,
                                  std::map<std::string, std::string> creds);
BootstrapOption WithDisablePolicyCache();

// Synchronises the organisation's inventory into the sealed sync cache with
// the given sign-in manager; diagnostics go to the sink. The command line
// installs its sync routine once at start, before any command runs.
using M2MSyncFunc = std::function<lib::base::Status(
    const lib::base::Context&, const config::Config&, auth::AuthManager&, const BootstrapSink&)>;
void SetM2MSyncHook(M2MSyncFunc hook);
// The installed hook; empty when none is.
M2MSyncFunc M2MSyncHook();

// The command-line release text recorded at start ("dev" when never set);
// managed packages compare their minimum version with it.
void SetProgramVersion(std::string version);
std::string ProgramVersion();

// The two trust sources of managed packages: the built-in publisher keys
// (with the development key "local-dev" only in the environment "local"
// outside governed runs) and the administrator's publisher keys.
struct ManagedTrustSources {
  std::unique_ptr<artifact::TrustSource> Builtin;
  std::unique_ptr<artifact::TrustSource> Managed;
};
ManagedTrustSources ManagedArtifactKeys(const std::string& environment,
                                        const std::vector<managedprefs::PublisherKey>& keys,
                                        bool verified_only);

// Tests: told the provider manager as soon as it exists, so a test can see
// what a failed bootstrap left behind. Empty clears it.
void SetBootstrapManagerObserverForTest(
    std::function<void(const std::shared_ptr<provider::Manager>&)> observer);

lib::base::Result<BootstrapResult> Bootstrap(const lib::base::Context& ctx,
                                             const config::Config& cfg, const BootstrapSink& diag,
                                             const std::optional<M2MOptions>& m2m,
                                             const std::vector<BootstrapOption>& options = {});

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_H_
