// The hidden `zurare-daduroz-evuridi credential`, the inference credential
// helper a device-managed Claude Desktop runs: it prints {"token": ...}
// from the running session's control socket, or a one-line notice and
// exit code 1 when no governed session answers.
//
//   root->AddCommand(NewDesktopCredentialCmd());
#ifndef KESTROVA_CLI_DESKTOPCOMMON_CONTEXT_CREDENTIAL_H_
#define KESTROVA_CLI_DESKTOPCOMMON_CONTEXT_CREDENTIAL_H_

#include <functional>
#include <memory>

#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::desktopcommon {

inline constexpr char kDesktopOutsideKestrovaNotice[] =
    "Claude Desktop on this Mac runs only when opened from Kestrova (menu-bar app).";

std::unique_ptr<lib::cmdline::Command> NewDesktopCredentialCmd();

// Ends the process with the code at once; tests record it instead.
lib::base::Replaceable<std::function<void(int)>>& DesktopCredentialExitSeam();

}  // namespace kestrova::cli::desktopcommon

#endif  // KESTROVA_CLI_DESKTOPCOMMON_CONTEXT_CREDENTIAL_H_
