// `kestrova run codex-desktop` and its detached supervisor, the hidden
// `codex-desktop-session`: the launcher checks what needs no supervisor in
// the user's terminal (install, project configuration, scope, the Codex
// requirements file) and waits for the supervisor's readiness line; the
// supervisor picks the session's mode from the governance scope and runs
// it (launch_session.h).
//
//   root->AddCommand(NewCodexDesktopSessionCmd());
//   run::runLaunchers().codex_desktop = RunCodexDesktop;
#ifndef KESTROVA_CLI_CODEXDESKTOP_SESSION_H_
#define KESTROVA_CLI_CODEXDESKTOP_SESSION_H_

#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::codexdesktop {

inline constexpr char kCodexDesktopSessionCommand[] = "codex-desktop-session";

std::unique_ptr<lib::cmdline::Command> NewCodexDesktopSessionCmd();

// Returns once the supervisor reported ready, or with its failure.
lib::base::Status RunCodexDesktop(lib::cmdline::Command& cmd, const std::string& workspace);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_SESSION_H_
