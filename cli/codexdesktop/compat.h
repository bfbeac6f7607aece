// Compatibility mode of Codex Desktop: a launch whose bundled CLI is newer
// than every reviewed build may still run, under the rules of the newest
// reviewed build, when the organisation allows unreviewed builds and no
// device administrator forbids them.
//
//   ASSIGN_OR_RETURN(CodexDesktopSessionInstall install, CodexDesktopInstallForSession(plist));
//   if (install.unreviewed) RETURN_IF_ERROR(AllowUnreviewedCodexDesktop(*install.unreviewed,
//   caps));
//
// The managed preferences are read at each decision. All functions are safe
// from any thread.
#ifndef KESTROVA_CLI_CODEXDESKTOP_COMPAT_H_
#define KESTROVA_CLI_CODEXDESKTOP_COMPAT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/codexdesktop/builds.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::cli::codexdesktop {

struct CodexDesktopSessionInstall {
  ResolvedCodexDesktopCLI cli;
  // The CodexDesktopUnreviewedBuildError when the CLI is newer than every
  // reviewed build; the launch then needs AllowUnreviewedCodexDesktop.
  std::optional<lib::base::Error> unreviewed;
};

// ValidateCodexDesktopInstall, with a newer-than-reviewed CLI set apart from
// the errors that end a launch (an older, in-between or unreadable build, a
// missing application, another bundle identifier).
lib::base::Result<CodexDesktopSessionInstall> CodexDesktopInstallForSession(
    const std::string& plist);

// No error: the launch may run in compatibility mode. A refusal wraps
// `unreviewed` and says who forbids it.
lib::base::Status AllowUnreviewedCodexDesktop(const lib::base::Error& unreviewed,
                                              const runtimecaps::RuntimeCapabilities& caps);

// The notice the launcher shows for a launch in compatibility mode.
std::string CodexDesktopCompatibilityNotice(std::string_view version, std::string_view rules);

// What the governed credential request says about the application's CLI.
struct DesktopCLIReport {
  std::string version;  // as the CLI reported it
  bool reviewed = false;
};

// The members the credential request adds to its body, as JSON texts
// ("desktop_cli_version", "desktop_cli_reviewed"); none without a report or
// with an empty version.
std::optional<std::vector<std::pair<std::string, std::string>>> DesktopCLIRequestFields(
    const std::optional<DesktopCLIReport>& report);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_COMPAT_H_
