// Claude Desktop under tool-only governance: the user's own Claude Desktop,
// with its own sign-in and model traffic, gets the gateway as its
// "kestrova" MCP server in claude_desktop_config.json and is opened; under
// any other scope that entry is removed again once Claude Desktop is closed.
//
//   RETURN_IF_ERROR(RunClaudeDesktopFirstParty(cmd.ErrOrStderr(), {
//       .program = exe, .product = cfg.product, .env = cfg.env,
//       .if_open = "quit"}));
//   ReconcileFirstPartyClaudeDesktop(scope, std::cerr);
//
// Single-threaded: waiting for Claude Desktop to quit blocks the caller for
// up to about 32 seconds.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_FIRST_PARTY_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_FIRST_PARTY_H_

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/connector.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/proc/process.h"

namespace kestrova::cli::claudedesktop {

struct FirstPartyLaunch {
  std::string program;  // the running kestrova, links resolved
  std::string product;
  std::string env;
  std::string if_open = "quit";  // --if-claude-desktop-open
};

lib::base::Status RunClaudeDesktopFirstParty(std::ostream& err, const FirstPartyLaunch& launch);
// Never fails; reports on `out`.
void ReconcileFirstPartyClaudeDesktop(std::string_view scope, std::ostream& out);

desktop::StdioMCPServer TellanClaudeDesktopEntry(const std::string& program,
                                                 std::vector<std::string> args);
lib::base::Status CloseRunningClaudeDesktop(std::ostream& out, std::string_view mode);
// A process above us runs from inside the Claude Desktop application.
bool CallerInsideClaudeDesktop();
lib::proc::Command FirstPartyClaudeDesktopCommand();
std::vector<std::string> FirstPartyClaudeDesktopEnvironment(const std::vector<std::string>& env,
                                                            std::string_view platform);

// Seams, each replaceable as a whole.
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>& FirstPartyConfigPathSeam();
lib::base::Replaceable<std::function<bool()>>& ClaudeDesktopOpenSeam();
lib::base::Replaceable<std::function<bool()>>& CallerInsideClaudeDesktopSeam();
lib::base::Replaceable<std::function<void(std::chrono::milliseconds)>>& FirstPartyPauseSeam();
lib::base::Replaceable<std::function<lib::base::Status()>>& OpenFirstPartyClaudeDesktopSeam();

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_LAUNCH_FIRST_PARTY_H_
