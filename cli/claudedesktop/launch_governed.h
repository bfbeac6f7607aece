// One governed Claude Desktop session inside its supervisor: the user-data
// folder, the profile (or, under device management, the control socket),
// the inference shim, Claude Desktop in a process group of its own with the
// run-state file naming it, and the clean-up in reverse order when Claude
// Desktop exits or the context ends. Also the reclaiming of a Claude
// Desktop an earlier session left running.
//
//   RETURN_IF_ERROR(RunClaudeDesktopWithSession(ctx, err, {.workspace = ws,
//       .executable = self, .credential = &cred, .config = &cfg, .ready = ready}));
//
// Single-threaded apart from the shim's and the control socket's own
// tasks: the session waits for Claude Desktop itself, so its exit is
// reaped exactly once.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_GOVERNED_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_GOVERNED_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/claudedesktop/profile.h"
#include "internal/config/config.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::claudedesktop {

// What device management fixed for a managed Claude Desktop: the shim's
// loopback port and the profile it installed.
struct ClaudeDesktopManagedLaunchState {
  int Port = 0;
  ClaudeDesktopProfile Profile;
};

// The application's user-data folder for one session. `cleanup` runs at
// most once, however often it is called.
struct DesktopUserDataDir {
  std::string folder;
  bool persistent = false;
  std::function<void()> cleanup;
};
// The persistent third-party folder when native client tools are enabled
// (its profile retired at the end unless managed), else a new temporary
// folder removed at the end.
lib::base::Result<DesktopUserDataDir> DesktopUserDataDirFor(
    bool managed, const runtimecaps::RuntimeCapabilities& settings);

// The application's environment: ours (narrowed when the settings scrub
// it), marked governed, with CLAUDE_USER_DATA_DIR and the ownership marker
// KESTROVA_DESKTOP_WORKSPACE set once each, at the end.
std::vector<std::string> ClaudeDesktopEnvironment(const std::string& folder,
                                                  const std::string& workspace,
                                                  const runtimecaps::RuntimeCapabilities& settings);

// Ends what earlier sessions left: the run-state file's group when a
// process in it carries the marker (a group id that now leads the user's
// own Claude Desktop is left alone), then every marked Claude Desktop, then
// the stale-profile sweep.
void ReclaimKestrovaDesktop(std::ostream& err);
// Nothing when no Claude Desktop runs; otherwise reclaims, and fails while
// a marked one survives. A personal Claude Desktop does not block.
lib::base::Status EnsureKestrovaDesktopNotRunning(std::ostream& err);

// Tries activation at once and every 100 ms for 5 seconds; a failure is a
// notice on `err`, never an error.
void ActivateClaudeDesktopWindow(const lib::base::Context& ctx, pid_t pid, std::ostream& err);

struct ClaudeDesktopSession {
  std::string workspace;                          // absolute
  std::string executable;                         // this program, for the profile's MCP entry
  gatewaycred::Credential* credential = nullptr;  // required, borrowed; scope and settings adapted
  std::string scope;                              // the governance scope, as resolved
  const config::Config* config = nullptr;         // required, borrowed
  // The user's platform token, for the MCP egress hosts (not asked under "llm").
  std::function<lib::base::Result<std::string>(const lib::base::Context&)> platform_token;
  // The user's Claude sign-in for pass-through; empty: none.
  std::function<lib::base::Result<std::string>()> sign_in;
  std::function<lib::base::Status()> ready;  // may be empty
  std::string ca_file;                       // the shim's upstream trust (tests)
  // The shim's proxy error log (--debug, --verbose or the remote-transport
  // diagnostics).
  bool verbose = false;
};

lib::base::Status RunClaudeDesktopWithSession(const lib::base::Context& ctx, std::ostream& err,
                                              const ClaudeDesktopSession& session);

// Seams. The device-management preflight and the managed workspace choice
// default to the checks against the installed profile
// (ClaudeDesktopManagedPreflight, PrepareManagedClaudeDesktopLaunch).
using ManagedPreflightFunc =
    std::function<lib::base::Result<std::optional<ClaudeDesktopManagedLaunchState>>(
        const managedprefs::Prefs&)>;
lib::base::Replaceable<ManagedPreflightFunc>& ClaudeDesktopManagedPreflightSeam();
using PrepareManagedLaunchFunc = std::function<lib::base::Result<std::string>(
    const std::string& workspace,
    const std::function<ClaudeDesktopProfile(const std::string&)>& profile, std::ostream& err,
    const ClaudeDesktopProfile& installed)>;
lib::base::Replaceable<PrepareManagedLaunchFunc>& PrepareManagedClaudeDesktopLaunchSeam();
// Brings the application with that pid to the front; this build has none.
lib::base::Replaceable<std::function<lib::base::Status(pid_t)>>& ActivateClaudeDesktopPIDSeam();
// kill(2) as the reclaiming sends it (a negative target is a group).
lib::base::Replaceable<std::function<int(pid_t, int)>>& ClaudeDesktopSignalSeam();
// Whether the launched group still holds a marked process.
lib::base::Replaceable<std::function<lib::base::Result<bool>(pid_t)>>&
ClaudeDesktopGroupOwnedSeam();

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_GOVERNED_H_
