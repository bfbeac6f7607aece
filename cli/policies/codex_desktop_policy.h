// `kestrova codex-desktop-policy`: prints, installs, verifies and removes
// Codex's system requirements file (cli/codexdesktop/requirements.h), and
// reports the installed Codex Desktop build.
//
//   root->AddCommand(NewCodexDesktopPolicyCmd());
//   RETURN_IF_ERROR(RemoveCodexDesktopPolicy(std::cerr));
//
// Whether removal may run (root) is asked of the seam below.
#ifndef KESTROVA_CLI_POLICIES_CODEX_DESKTOP_POLICY_H_
#define KESTROVA_CLI_POLICIES_CODEX_DESKTOP_POLICY_H_

#include <functional>
#include <iosfwd>
#include <memory>

#include "cli/codexdesktop/requirements.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::policies {

std::unique_ptr<lib::cmdline::Command> NewCodexDesktopPolicyCmd();

lib::base::Status RemoveCodexDesktopPolicy(std::ostream& notices);

// Seam: whether removal may run (root).
lib::base::Replaceable<std::function<bool()>>& CodexPolicyPrivilegedSeam();

}  // namespace kestrova::cli::policies

#endif  // KESTROVA_CLI_POLICIES_CODEX_DESKTOP_POLICY_H_
