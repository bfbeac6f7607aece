// The launch core that the Claude Code and Codex launchers share: the
// private runtime folder, the background monitors, the broker's close, the
// configuration of a governed run, the runtime line and the headless
// credential.
//
//   ASSIGN_OR_RETURN(auto dir, RuntimeDir::Make("kestrova-run-", "create governed runtime"));
//   RunAuthMonitor monitor(ctx, cfg, cmd.ErrOrStderr());
//
// Each value here owns what it made (the folder, the monitor's thread) and
// releases it when it goes away, so a launch cleans up on every way out.
#ifndef KESTROVA_CLI_RUN_LAUNCH_H_
#define KESTROVA_CLI_RUN_LAUNCH_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/run/run.h"
#include "internal/config/config.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/governance/scope.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"

namespace kestrova::auth {
class AuthManager;
}
namespace kestrova::broker {
class Broker;
}

namespace kestrova::cli::run {

// A private folder made from `prefix` and a random part under the system's
// temporary folder, removed with everything in it when this goes away.
// `failure` wraps the cause when it cannot be made.
class RuntimeDir {
 public:
  static Result<std::unique_ptr<RuntimeDir>> Make(std::string_view prefix,
                                                  std::string_view failure);
  ~RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit RuntimeDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Leaves a launch's file read-only for its owner (0400): the agent it
// configures only reads it, and the agent must not rewrite what governs it
// while the launch runs. The folder stays the launch's to remove.
Status SealRuntimeFile(const std::string& path);

// A background task bound to a context of its own, ended and joined when
// this goes away.
class Monitor {
 public:
  Monitor() = default;
  Monitor(const Context& parent, const std::function<std::thread(const Context&)>& start);
  Monitor(Monitor&&) = default;
  Monitor& operator=(Monitor&&) = default;
  ~Monitor();

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

// The sign-in health monitor of a run signed in with `cfg` (none when null),
// ended and joined when this goes away.
class RunAuthMonitor {
 public:
  RunAuthMonitor(const Context& ctx, const config::Config* cfg, std::ostream& err);

 private:
  std::unique_ptr<auth::AuthManager> mgr_;
  Monitor monitor_;  // after mgr_: it ends before the manager it watches
};

// The launch's result with the broker's close failure joined to it.
Status closeBroker(broker::Broker& b, Status result);
// The governed harness's name ("" for none), announced when there is one.
std::string announceGovernedHarness(const Context& ctx, const config::Config* cfg,
                                    const gatewaycred::Credential& cred, const std::string& scope,
                                    std::ostream& err);

// Entries named `name` ("NAME=...") of a launch environment.
bool hasName(const std::string& entry, std::string_view name);
void removeNames(launch::Env& env, std::initializer_list<std::string_view> names);
// --product P --env E serve.
std::vector<std::string> serveArgs(const config::Config& cfg);
// The configuration file with the root's --product and --env applied.
config::Config governedRunnerConfig();
void printRuntimeLine(std::ostream& out, std::string_view settings, const config::Config* cfg,
                      const runtimecaps::RuntimeCapabilities& caps, const std::string& workspace);
// Under scope "llm" the gateway's tools are gone, so what they stood for
// falls back to the agent's own where the envelope lets it.
runtimecaps::RuntimeCapabilities scopedRuntimeCapabilities(const governance::Scope& scope,
                                                           runtimecaps::RuntimeCapabilities caps);
// The headless road's credential, read through the cloud secrets layer.
Result<std::unique_ptr<gatewaycred::Credential>> acquireHeadlessSession(Command& cmd,
                                                                        const config::Config& cfg);

// "a/b" of the configuration, or "unknown".
std::string runtimeEnvLabel(const config::Config* cfg);

}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_LAUNCH_H_
