/*
 * Launches Claude Desktop according to the governance scope: "mcp" goes to the first-party launch,
 * and any other scope has the first-party set-up reconciled and then ends in an error.
 */
#include "cli/claude_desktop_launch.h"

#include "cli/claude_desktop_launch_first_party.h"
#include "cli/common/governance.h"
#include "cli/run/launch.h"
#include "cli/run/run.h"
#include "internal/governance/scope.h"
#include "internal/launch/launch.h"

namespace kestrova::cli {

lib::base::Status RunClaudeDesktop(lib::cmdline::Command& cmd, const std::string&) {
  config::Config cfg = run::governedRunnerConfig();
  governance::Scope scope =
      common::launchGovernanceScope(cmd.GetContext(), &cfg, cmd.ErrOrStderr());
  if (governance::Parse(scope.value).value == "mcp") {
    ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
    return RunClaudeDesktopFirstParty(cmd.ErrOrStderr(), {.program = self,
                                                          .product = cfg.Product,
                                                          .env = cfg.Environment,
                                                          .if_open = run::ifClaudeDesktopOpen()});
  }
  // Reached only for scopes other than "mcp", as the branch above returns. It comes before the
  // error, so what it does stands even though the command fails.
  ReconcileFirstPartyClaudeDesktop(scope.value, cmd.ErrOrStderr());
  // The governed session (supervisor, shim, profile) comes with its own
  // launch; until then this scope stops here.
  return lib::base::Fail("kestrova run: the claude-desktop launch is not built yet");
}

}  // namespace kestrova::cli
