// The builds of Codex Desktop's bundled Codex CLI that the app-server guard
// and the policy preflight were reviewed against, the check of an installed
// build against them, and the build report of the policy command.
//
//   ASSIGN_OR_RETURN(ResolvedCodexDesktopCLI cli, ResolveCodexDesktopCLI());
//   if (cli.unreviewed) ...   // newer than the newest reviewed build; *cli.error says so
//
// A build newer than the first entry resolves to that entry, marked
// unreviewed; an older or in-between build is refused.
#ifndef KESTROVA_CLI_CODEXDESKTOP_BUILDS_H_
#define KESTROVA_CLI_CODEXDESKTOP_BUILDS_H_

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::codexdesktop {

struct SupportedCodexDesktopCLI {
  std::string_view version;  // exactly what "--version" prints
  bool pins_model_provider;  // requirements must pin the model provider
};

// Newest first; never empty.
std::span<const SupportedCodexDesktopCLI> SupportedCodexDesktopCLIs();

struct ResolvedCodexDesktopCLI {
  std::string path;
  SupportedCodexDesktopCLI entry;  // the first entry for an unreviewed build
  std::string version;             // as the program reported it
  bool unreviewed = false;
  // Set with `unreviewed`: a CodexDesktopUnreviewedBuildError.
  std::optional<lib::base::Error> error;
};

// The payload that marks a CodexDesktopUnreviewedBuildError.
struct CodexDesktopUnreviewedBuild {
  std::string version;
};
// Has the text of `cause` and Is() it; As<CodexDesktopUnreviewedBuild>()
// gives the reported version.
lib::base::Error CodexDesktopUnreviewedBuildError(std::string version, lib::base::Error cause);

// Tries `candidates` in order; the first regular file is the one asked.
lib::base::Result<ResolvedCodexDesktopCLI> ResolveCodexDesktopCLIAt(
    const std::vector<std::string>& candidates, const std::string& app);
// ResolveCodexDesktopCLIAt over InstalledCodexDesktopCLILocationsSeam().
lib::base::Result<ResolvedCodexDesktopCLI> ResolveCodexDesktopCLI();

lib::base::Error UnsupportedCodexDesktopCLIError(std::string_view reported);
bool CodexCLINewerThanSupported(std::string_view reported);
// "codex-cli 0.169.1" -> "v0.169.1"; "" when not of that form.
std::string CodexCLISemver(std::string_view text);
// "codex-cli 0.171.0-alpha.13.2, 0.171.0-alpha.13, ..., 0.153.4"
std::string SupportedCodexDesktopCLIList();

// Prints the installed build's verdict; fails when it is not supported.
lib::base::Status ReportCodexDesktopBuild(std::ostream& out);

// Seam: the program's trimmed answer to "--version".
lib::base::Replaceable<std::function<lib::base::Result<std::string>(const std::string& path)>>&
CodexCLIVersionSeam();
// The default of that seam.
lib::base::Result<std::string> RunCodexCLIVersion(const std::string& path);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_BUILDS_H_
