// The governed launch of Kilo Code in VS Code: `run kilo-vscode` checks the
// install, Kilo's configuration files and the scope, then starts the hidden
// `kilo-vscode-session` supervisor detached. The supervisor runs VS Code on
// the identity's history profile with the governed Kilo environment,
// reports ready once VS Code has stayed up for the settle time, and removes
// everything it made when VS Code ends.
//
//   root->AddCommand(NewKiloVSCodeSessionCmd());
//   run::runLaunchers().kilo_vscode = runKiloVSCode;
//
// The start of VS Code is a seam. A launch runs on the calling thread and
// owns VS Code's process group until it returns.
#ifndef KESTROVA_CLI_KILO_VSCODE_LAUNCH_H_
#define KESTROVA_CLI_KILO_VSCODE_LAUNCH_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"
#include "lib/proc/process.h"

namespace kestrova::cli::kilo {

inline constexpr char kKiloVSCodeSessionCommand[] = "kilo-vscode-session";
// VS Code must stay up this long before the launch counts as ready; a clean
// exit within the clean-exit window while profile processes still run is
// a hand-over to another VS Code.
inline constexpr auto kKiloVSCodeSettle = std::chrono::seconds(3);
inline constexpr auto kKiloVSCodeCleanExitWindow = std::chrono::seconds(5);

// The launcher of the "kilo-vscode" row of `run`.
lib::base::Status runKiloVSCode(lib::cmdline::Command& cmd, const std::string& workspace);
std::unique_ptr<lib::cmdline::Command> NewKiloVSCodeSessionCmd();

// A started VS Code, leader of its own process group.
struct KiloVSCodeProcess {
  pid_t Pid = 0;
  // The exit state, or the context's error when it ends first.
  std::function<lib::base::Result<lib::proc::ProcessState>(const lib::base::Context&)> Wait;
};
lib::base::Replaceable<
    std::function<lib::base::Result<KiloVSCodeProcess>(const lib::proc::Command&)>>&
KiloVSCodeStartSeam();

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_VSCODE_LAUNCH_H_
