// The hidden `desktop-session`, the supervisor of one governed Claude
// Desktop session that `run claude-desktop` starts detached: it takes the
// per-launch credential, runs the session (RunClaudeDesktopWithSession)
// and reports readiness once on its pipe; the credential is revoked when
// the session ends.
//
//   root->AddCommand(NewClaudeDesktopSessionCmd());
//   RETURN_IF_ERROR(StartClaudeDesktopSession(cmd, workspace, self, scope));   // in `run`
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_SESSION_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_SESSION_H_

#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::claudedesktop {

inline constexpr char kDesktopSessionCommand[] = "desktop-session";

std::unique_ptr<lib::cmdline::Command> NewClaudeDesktopSessionCmd();

// Starts the supervisor for `workspace` and waits for its report.
lib::base::Status StartClaudeDesktopSession(lib::cmdline::Command& cmd,
                                            const std::string& workspace,
                                            const std::string& executable,
                                            const std::string& scope);

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_SESSION_H_
