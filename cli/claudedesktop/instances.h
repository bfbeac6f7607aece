// Which Claude Desktop processes a governed session started, and which
// session still owns them: the run-state file a supervisor keeps, the
// ownership marker (KESTROVA_DESKTOP_WORKSPACE in the process's
// environment), the process queries on that marker, the retirement of a
// session's profile entry, and the request to quit Claude Desktop.
//
//   WriteDesktopRunState(child->Pid());
//   ASSIGN_OR_RETURN(bool owned, KestrovaDesktopProcessGroupOwned(pgid));
//
// Processes are listed with pgrep (exit status 1: none) against the
// executable of the platform table, and the marker is read from
// /proc/<pid>/environ (a process that is gone meanwhile is skipped). The
// operations other code swaps out are seams below. Thread-safe.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_INSTANCES_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_INSTANCES_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::claudedesktop {

inline constexpr std::string_view kClaudeDesktopBundleID = "com.anthropic.claudefordesktop";
inline constexpr std::string_view kDesktopOwnershipMarker = "KESTROVA_DESKTOP_WORKSPACE=";
// The configuration-library entry a governed session writes.
inline constexpr std::string_view kDesktopProfileEntryID = "00000000-0000-4000-8000-000000000566";

// A platform tool this system does not have here (osascript on Linux).
extern const lib::base::Error kErrNotSupportedOnPlatform;

// The run-state file: <configuration folder>/desktop/claude-desktop-run.json.
std::string DesktopRunStateFile();
// {"supervisorPid": our pid, "desktopPgid": pgid}, 0600 in a 0700 folder;
// failures are ignored (the next launch or the sweep reclaims a stale file).
void WriteDesktopRunState(pid_t pgid);
// Removes the file when it names this process with desktopPgid 0.
void RemoveUnlaunchedDesktopRunState();

// True when a _meta.json of the configuration library belongs to the
// governed entry alone (no other entry applied or listed).
bool KestrovaOwnedDesktopMeta(std::string_view bytes);
// Replaces the session's entry by the Claude Code policy's fallback (true),
// or removes the entry and a _meta.json that is ours (false).
bool RetireDesktopProfile(const std::string& user_data_dir);

// Process ids of running Claude Desktop main processes, and of those among
// them that carry the ownership marker.
std::vector<pid_t> ClaudeDesktopMainPIDs();
std::vector<pid_t> KestrovaDesktopPIDs();
// A Claude Desktop main process runs in group `pgid`.
bool DesktopRunStateGroupAlive(pid_t pgid);
// A process of group `pgid` carries the marker; a group that is gone is
// (false, no error).
lib::base::Result<bool> KestrovaDesktopProcessGroupOwned(pid_t pgid);

// Seams: function values the callers use, swapped by tests and, for the
// device-policy pair, bound by the device-policy code.
// A process's environment (/proc/<pid>/environ); an error whose errno is
// ENOENT or ESRCH means the process is gone.
lib::base::Replaceable<std::function<lib::base::Result<std::vector<std::string>>(pid_t)>>&
ProcessEnvironSeam();
lib::base::Replaceable<std::function<bool()>>& KestrovaDesktopRunningSeam();
lib::base::Replaceable<std::function<lib::base::Status()>>& QuitClaudeDesktopAppSeam();
lib::base::Replaceable<std::function<bool()>>& ClaudeCodePolicyInstalledSeam();
lib::base::Replaceable<std::function<lib::base::Status(const std::string& user_data_dir)>>&
WriteClaudeDesktopFallbackSeam();

// At least one Claude Desktop with the marker runs.
bool KestrovaDesktopRunning();
// Asks Claude Desktop to quit through osascript; "not supported on this
// platform" when the tool is absent.
lib::base::Status QuitClaudeDesktopApp();

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_INSTANCES_H_
