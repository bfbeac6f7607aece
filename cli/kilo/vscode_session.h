// The processes of a governed Kilo Code in VS Code launch: the history kind
// whose profile VS Code runs on, VS Code's command line, and finding and
// stopping every process that carries the profile's "--user-data-dir="
// argument (the launch's VS Code and its helpers, or one the user started
// by hand on the same profile).
//
//   ASSIGN_OR_RETURN(std::vector<pid_t> open, kiloVSCodeOpenPIDs(profile));
//   stopKiloVSCodeLaunch(code_pid, profile);
//
// The process listing is the seam of cli/kilo/history.h. Safe from any
// thread.
#ifndef KESTROVA_CLI_KILO_VSCODE_SESSION_H_
#define KESTROVA_CLI_KILO_VSCODE_SESSION_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "cli/kilo/history.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"

namespace kestrova::cli::kilo {

// "--user-data-dir=" and the profile path.
std::string kiloVSCodeUserDataArg(const std::string& user_data);
// Processes carrying that argument whole, and their descendants.
KiloProcessMatch kiloVSCodeMatch(const std::string& user_data);
// History folders "kilo-vscode" per identity, with "user-data" (the VS Code
// profile) and "xdg-data" (Kilo's data).
KiloHistorySpec kiloVSCodeHistorySpec();

// VS Code's arguments: the profile, no login-shell environment, no
// telemetry, a window of its own, the workspace.
std::vector<std::string> kiloVSCodeLaunchArgs(const std::string& user_data,
                                              const std::string& workspace);

// A VS Code can open any folder, so only an envelope that already allows
// native tools can be launched.
lib::base::Status kiloVSCodeLaunchRefusal(const runtimecaps::RuntimeCapabilities& caps);

// The processes on the profile, ascending, without this one.
lib::base::Result<std::vector<pid_t>> kiloVSCodeOpenPIDs(const std::string& user_data);
// Kills VS Code's process group, then every process still on the profile.
void stopKiloVSCodeLaunch(pid_t pid, const std::string& user_data);

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_VSCODE_SESSION_H_
