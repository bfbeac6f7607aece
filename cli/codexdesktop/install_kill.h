// Ending what a Codex Desktop launch started: the application's process
// group, and every process of the caller that still runs from the launch's
// runtime folder.
//
//   TerminateCodexDesktopProcessGroup(pgid);
//   RETURN_IF_ERROR(TerminateCodexDesktopRuntimeProcesses(runtime));
//
// The process table is read as text, one process a line: id, effective user
// id and command followed by its environment ("ps -axEo pid=,uid=,command="
// on macOS; built from /proc on Linux), so a process that names the runtime
// folder in its environment alone is found too. Only the caller's own
// processes match, so another user's process naming the folder is neither
// killed nor a reason to fail.
#ifndef KESTROVA_CLI_CODEXDESKTOP_INSTALL_KILL_H_
#define KESTROVA_CLI_CODEXDESKTOP_INSTALL_KILL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::codexdesktop {

// Sends SIGKILL to the group and waits (at most 2 s) until it is gone. A
// group id below 1 does nothing.
void TerminateCodexDesktopProcessGroup(pid_t pgid);

// Kills the caller's processes whose command or environment names `runtime`
// (as given, cleaned, or with its links resolved) until none is left; fails
// after 2 s.
lib::base::Status TerminateCodexDesktopRuntimeProcesses(const std::string& runtime);

// The ids, in line order, of the lines of `process_list` whose user is `uid`,
// whose id is not `own` and whose command contains one of `paths` ("", "."
// and "/" are ignored).
std::vector<pid_t> CodexDesktopRuntimePIDs(std::string_view process_list,
                                           const std::vector<std::string>& paths, pid_t own,
                                           uid_t uid);

// The broker's capability file: a regular file with mode 0600 exactly.
lib::base::Status CheckCodexDesktopBrokerTokenFile(const struct stat& st);
// The sign-in program: a regular file with an execute bit.
lib::base::Status CheckCodexSignInCLI(const std::string& path, const struct stat& st);

// Seams: the process table text, and the caller's effective user id.
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>&
CodexDesktopProcessListSeam();
lib::base::Replaceable<std::function<uid_t()>>& CodexDesktopEffectiveUserSeam();
// The Linux default of the process table seam.
lib::base::Result<std::string> ListProcessesFromProc();

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_INSTALL_KILL_H_
