// The governed Kilo Desktop launch: `run kilo-desktop` checks the install
// and the scope and starts the hidden `kilo-desktop-session` supervisor
// detached; the supervisor takes the per-launch credential, starts the
// launch's broker, claims the identity's history, starts Kilo Desktop with
// its sidecar pointed at this program (the shim of desktop_shim.h) and
// removes everything it made when Kilo Desktop ends.
//
//   root->AddCommand(NewKiloDesktopSessionCmd());
//   run::runLaunchers().kilo_desktop = runKiloDesktop;
//
// The broker and runtime-folder pieces here are shared with the Kilo Code
// in VS Code launch (vscode_launch.h). A launch runs on the calling
// thread and owns everything it made until it returns.
#ifndef KESTROVA_CLI_KILO_DESKTOP_SESSION_H_
#define KESTROVA_CLI_KILO_DESKTOP_SESSION_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/desktopcommon/supervisor.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::broker {
class Broker;
}
namespace kestrova::gatewaycred {
class Credential;
}
namespace kestrova::config {
struct Config;
}
namespace kestrova::cli::run {
class RunAuthMonitor;
}

namespace kestrova::cli::kilo {

inline constexpr char kKiloDesktopSessionCommand[] = "kilo-desktop-session";

// The launcher of the "kilo-desktop" row of `run`.
lib::base::Status runKiloDesktop(lib::cmdline::Command& cmd, const std::string& workspace);
std::unique_ptr<lib::cmdline::Command> NewKiloDesktopSessionCmd();

// A Kilo launch's broker and, for a signed-in launch, the sign-in health
// monitor beside it; the monitor ends when this goes away.
struct KiloSessionBroker {
  KiloSessionBroker();
  ~KiloSessionBroker();
  KiloSessionBroker(KiloSessionBroker&&) noexcept;
  std::unique_ptr<broker::Broker> broker;
  std::unique_ptr<run::RunAuthMonitor> monitor;
};
lib::base::Result<KiloSessionBroker> startKiloSessionBroker(lib::cmdline::Command& cmd,
                                                            const config::Config* cfg,
                                                            gatewaycred::Credential& cred);

// The configuration's "model" value, the launch's default model ("" for
// none).
std::string kiloConfigModel(const gatewaycred::Credential& cred);

// "/tmp/kvkd-" and 16 random hexadecimal digits, created 0700; `failure`
// wraps the cause.
lib::base::Result<std::string> createKiloSessionRuntime(const std::string& failure);

// Clean-up steps of a launch, run in reverse order of arming; their
// failures are joined after the launch's own result.
class KiloCleanups {
 public:
  KiloCleanups() = default;
  ~KiloCleanups();
  KiloCleanups(const KiloCleanups&) = delete;
  KiloCleanups& operator=(const KiloCleanups&) = delete;
  void Arm(std::function<lib::base::Status()> step);
  // Runs every armed step and gives `result` with their failures joined.
  lib::base::Status Finish(lib::base::Status result);

 private:
  std::vector<std::function<lib::base::Status()>> steps_;
};

// The shared start of both Kilo supervisors: the readiness pipe, the
// signal context, the scope (the `--governance` text, else looked up; "mcp"
// refused), the credential with the scope applied, then `body`. `checks`
// runs once the workspace is absolute and before the credential.
struct KiloSupervised {
  const lib::base::Context& ctx;  // cancelled by SIGINT, SIGTERM and SIGHUP
  lib::cmdline::Command& cmd;
  const config::Config& cfg;
  gatewaycred::Credential& cred;
  const std::string& workspace;                              // absolute
  const std::string& self;                                   // this program, resolved
  const std::string& scope;                                  // normalised
  std::function<lib::base::Result<std::string>()> identity;  // the platform access token
  std::function<lib::base::Status()> ready;                  // reports readiness once
};
// The identity callback of a supervised Kilo session: the access token
// from the credential's token function under `ctx`, or "the session has no
// Kestrova sign-in" when the credential has none. Both must outlive it.
std::function<lib::base::Result<std::string>()> kiloSessionIdentity(
    const gatewaycred::Credential& cred, const lib::base::Context& ctx);
struct KiloSupervisorRun {
  std::string workspace_required;  // "Kilo Desktop session workspace is required"
  std::string workspace_failure;   // "resolve Kilo Desktop session workspace"
  std::function<lib::base::Status(const std::string& workspace)> checks;
  std::function<lib::base::Status(const KiloSupervised& s)> body;
};
lib::base::Status runKiloSupervisor(lib::cmdline::Command& cmd,
                                    const desktopcommon::DesktopSupervisorFlags& flags,
                                    const KiloSupervisorRun& run);
// The hidden command `use` with the four supervisor flags over `run`.
std::unique_ptr<lib::cmdline::Command> newKiloSupervisorCmd(const std::string& use,
                                                            const std::string& short_help,
                                                            const std::string& workspace_help,
                                                            KiloSupervisorRun run);
// The foreground half: the scope looked up, "mcp" refused, the supervisor
// started and its report waited for.
lib::base::Status startKiloSupervisor(lib::cmdline::Command& cmd, const std::string& workspace,
                                      const std::string& hidden_command, const std::string& label);

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_DESKTOP_SESSION_H_
