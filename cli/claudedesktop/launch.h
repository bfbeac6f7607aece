// The launcher of `kestrova run claude-desktop`: under tool-only governance
// the user's own Claude Desktop with the gateway connector; under any other
// scope the connector of an earlier tool-only launch is removed first, the
// installation is checked and a detached `desktop-session` supervisor runs
// the governed session.
//
//   run::runLaunchers().claude_desktop = RunClaudeDesktop;
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_H_

#include <string>

#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::claudedesktop {

lib::base::Status RunClaudeDesktop(lib::cmdline::Command& cmd, const std::string& workspace);

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_H_
