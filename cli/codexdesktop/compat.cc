// Whether a launch may run Codex Desktop's unreviewed CLI, and what it
// reports about that CLI.
#include "cli/codexdesktop/compat.h"

#include <fmt/format.h>

#include "cli/codexdesktop/install.h"
#include "internal/managedprefs/managedprefs.h"
#include "lib/json/json.h"

namespace kestrova::cli::codexdesktop {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

Result<CodexDesktopSessionInstall> CodexDesktopInstallForSession(const std::string& plist) {
  ASSIGN_OR_RETURN(ResolvedCodexDesktopCLI cli, ValidateCodexDesktopInstall(plist));
  CodexDesktopSessionInstall out{.cli = std::move(cli)};
  // Only a newer build resolves with its error set; every other verdict
  // failed above.
  if (out.cli.unreviewed && out.cli.error && out.cli.error->As<CodexDesktopUnreviewedBuild>()) {
    out.unreviewed = out.cli.error;
  }
  return out;
}

Status AllowUnreviewedCodexDesktop(const Error& unreviewed,
                                   const runtimecaps::RuntimeCapabilities& caps) {
  // A device administrator's word wins over the organisation's setting.
  if (managedprefs::Load().UnreviewedCodexDesktopBlocked()) {
    return Fail(Error::WithCauses(
        unreviewed.Message() +
            "; your IT team does not allow Codex Desktop versions Kestrova has not reviewed on "
            "this device",
        {unreviewed}));
  }
  if (caps.UnreviewedDesktopBuilds) return lib::base::Ok();
  return Fail(Error::WithCauses(
      unreviewed.Message() +
          ". Alternatively, a Kestrova admin can allow Codex Desktop versions Kestrova has not "
          "reviewed in the Codex client settings",
      {unreviewed}));
}

std::string CodexDesktopCompatibilityNotice(std::string_view version, std::string_view rules) {
  return fmt::format(
      "Codex Desktop bundles {}, which Kestrova hasn't reviewed. Your organization allows it, so "
      "it runs under the rules for {}, the newest reviewed version. Some new features may not "
      "work until Kestrova is updated.",
      version, rules);
}

std::optional<std::vector<std::pair<std::string, std::string>>> DesktopCLIRequestFields(
    const std::optional<DesktopCLIReport>& report) {
  if (!report || report->version.empty()) return std::nullopt;
  return std::vector<std::pair<std::string, std::string>>{
      {"desktop_cli_version", lib::json::Quote(report->version)},
      {"desktop_cli_reviewed", report->reviewed ? "true" : "false"}};
}

}  // namespace kestrova::cli::codexdesktop
