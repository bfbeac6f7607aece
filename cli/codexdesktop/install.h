// The installed Codex Desktop application as this program finds it: whether
// it is there, where its bundled Codex CLI may be, the application's version
// and the install check that a governed launch runs first.
//
//   if (!CodexDesktopIsInstalled()) ...
//   ASSIGN_OR_RETURN(ResolvedCodexDesktopCLI cli, ValidateCodexDesktopInstall(plist));
//
// Paths come from the platform table (lib/platform/paths.h). The property
// list is read with libplist, in place of the macOS property-list tool.
#ifndef KESTROVA_CLI_CODEXDESKTOP_INSTALL_H_
#define KESTROVA_CLI_CODEXDESKTOP_INSTALL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/codexdesktop/builds.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::codexdesktop {

inline constexpr std::string_view kCodexDesktopBundleID = "com.openai.codex";

// Where the application's CLI may be, in the order tried, and the
// application folder.
struct CodexDesktopCLILocations {
  std::vector<std::string> candidates;
  std::string app;
};

// The application executable exists (any status that can be read counts).
bool CodexDesktopIsInstalled();

// The fixed CLI locations and the application folder; never fails.
lib::base::Result<CodexDesktopCLILocations> DefaultCodexDesktopCLILocations();

// "26.1 (build 42)", the short version alone without a build, "" without a
// short version or property list.
std::string InstalledCodexDesktopAppVersion();

// Checks the executable and the bundle identifier in the property list at
// `plist`, then resolves the bundled CLI (ResolveCodexDesktopCLI).
lib::base::Result<ResolvedCodexDesktopCLI> ValidateCodexDesktopInstall(const std::string& plist);

// Creates the link "codex" in `proxy_dir` pointing at `executable` (this
// program) and returns the link's path.
lib::base::Result<std::string> LinkCodexDesktopProxy(const std::string& executable,
                                                     const std::string& proxy_dir);

// Seams: the CLI locations (default DefaultCodexDesktopCLILocations), and
// reading one text value of a property list, trimmed (libplist).
lib::base::Replaceable<std::function<lib::base::Result<CodexDesktopCLILocations>()>>&
InstalledCodexDesktopCLILocationsSeam();
lib::base::Replaceable<
    std::function<lib::base::Result<std::string>(const std::string& plist, std::string_view key)>>&
CodexDesktopPlistValueSeam();

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_INSTALL_H_
