/*
 * Chooses between two launch paths by governance scope and returns the chosen path's status; the
 * first step that returns an error ends the launch.
 */
#include "cli/claudedesktop/launch.h"

#include "cli/claudedesktop/contract.h"
#include "cli/claudedesktop/launch_first_party.h"
#include "cli/claudedesktop/session.h"
#include "cli/common/governance.h"
#include "cli/run/launch.h"
#include "cli/run/run.h"
#include "internal/governance/scope.h"
#include "internal/launch/launch.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::claudedesktop {

lib::base::Status RunClaudeDesktop(lib::cmdline::Command& cmd, const std::string& workspace) {
  config::Config cfg = run::governedRunnerConfig();
  governance::Scope scope =
      common::launchGovernanceScope(cmd.GetContext(), &cfg, cmd.ErrOrStderr());
  // The supervisor refuses "mcp", so this branch has to return before the session start below.
  if (governance::Parse(scope.value).value == "mcp") {
    ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
    return RunClaudeDesktopFirstParty(cmd.ErrOrStderr(), {.program = self,
                                                          .product = cfg.Product,
                                                          .env = cfg.Environment,
                                                          .if_open = run::ifClaudeDesktopOpen()});
  }
  // Runs ahead of the installation check, so a connector left by an earlier launch is dealt with
  // even when that check then fails.
  ReconcileFirstPartyClaudeDesktop(scope.value, cmd.ErrOrStderr());
  // Has to pass before the supervisor is started: with Claude.app missing, the run ends here with
  // an error and leaves no detached process.
  RETURN_IF_ERROR(ValidateClaudeDesktopInstallFor(lib::platform::ClaudeAppInfoPlist(),
                                                  cfg.Managed.ClaudeDesktopManaged));
  ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
  // The raw scope: the supervisor parses it again.
  return StartClaudeDesktopSession(cmd, workspace, self, scope.value);
}

}  // namespace kestrova::cli::claudedesktop
