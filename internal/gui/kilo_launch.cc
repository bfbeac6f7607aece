/*
 * Launches the two Kilo clients and tells whether each is in use or available. Row supplies the
 * texts that differ, and both launches then share one path: RunKiloLaunch hands callbacks to
 * RunLaunchFlow, and LaunchKilo looks up the home folder before it calls
 * LaunchDesktopWithCodexLogin. The launch flow and the public in-use checks search for the same
 * marker, so they agree on what counts as in use.
 */
#include "internal/gui/kilo_launch.h"

#include <glob.h>

#include <fmt/format.h>

#include "internal/gui/codex_launch.h"
#include "internal/gui/cli_runner.h"
#include "internal/gui/report.h"
#include "internal/gui/state.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"

namespace kestrova::gui {

namespace {

// The companion's platform is macOS; the table is taken once.
constexpr std::string_view kOS = "darwin";

// Brackets and other pattern characters in the home folder stand for
// themselves.
std::string EscapeGlob(std::string_view text) {
  std::string out;
  for (char c : text) {
    // "a[b" becomes "a\[b", which glob matches as a plain bracket. The backslash itself needs the
    // same, as glob reads it as an escape.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One Kilo client's row.
struct KiloRow {
  LaunchClient client;
  std::string_view label;
  std::string_view home_error;
  std::string_view in_use_marker;
  // Owned text, because the desktop row builds it with fmt::format; the views above refer to
  // literals.
  std::string notice;
};
const KiloRow& Row(LaunchClient client) {
  // Built once and kept until the program ends, so references to a row stay valid for callbacks.
  static const KiloRow desktop{
      LaunchClient::kKiloDesktop, "Kilo Desktop", "find home directory for Kilo Desktop workspace",
      "Kilo Desktop is already open from Kestrova",
      fmt::format("Kilo Code is already open from Kestrova. Switch to it, or quit it ({}) and "
                  "launch again.",
                  "Cmd-Q")};
  static const KiloRow vscode{
      LaunchClient::kKiloVSCode, "Kilo Code in VS Code",
      "find home directory for Kilo Code in VS Code workspace",
      "Kilo Code in VS Code is already open from Kestrova",
      "Kilo Code in VS Code is already open from Kestrova. Switch to it, or quit it (Cmd-Q) and "
      "launch again."};
  // Every value other than kKiloDesktop gets the VS Code row.
  return client == LaunchClient::kKiloDesktop ? desktop : vscode;
}

lib::base::Status LaunchKilo(const KiloRow& row, const lib::base::Context& ctx, Inbox& inbox,
                             std::string_view environment, const LaunchPhaseFunc& phase) {
  ASSIGN_OR_RETURN(std::string home, lib::platform::Home(), row.home_error);
  return LaunchDesktopWithCodexLogin(ctx, inbox, LaunchClientInfo(row.client).run_arg, row.label,
                                     home, phase, LaunchEnvironment(environment));
}

void RunKiloLaunch(State& state, const KiloRow& row) {
  Inbox& inbox = state.Inbox();
  RunLaunchFlow(state, row.client,
                {.launch =
                     [&](const lib::base::Context& ctx, const std::string& environment,
                         const LaunchPhaseFunc& phase) {
                       return LaunchKilo(row, ctx, inbox, environment, phase);
                     },
                 .in_use = [&row](const lib::base::Error& err) -> std::optional<std::string> {
                   if (ManagedCLIOutputContains(err, row.in_use_marker)) return row.notice;
                   // Any other error gets no in-use notice.
                   return std::nullopt;
                 },
                 .succeeded = [] { ShowLaunchNotices(); }});
}

}  // namespace

bool KiloDesktopInUse(const lib::base::Error& err) {
  return ManagedCLIOutputContains(err, Row(LaunchClient::kKiloDesktop).in_use_marker);
}
bool KiloVSCodeInUse(const lib::base::Error& err) {
  return ManagedCLIOutputContains(err, Row(LaunchClient::kKiloVSCode).in_use_marker);
}
void RunKiloDesktopLaunch(State& state) { RunKiloLaunch(state, Row(LaunchClient::kKiloDesktop)); }
void RunKiloVSCodeLaunch(State& state) { RunKiloLaunch(state, Row(LaunchClient::kKiloVSCode)); }

std::string KiloDesktopExecutable(std::string_view os) {
  if (os == "darwin") return lib::platform::KiloAppExecutable();
  if (os == "linux") return lib::platform::KiloLinuxExecutable();
  // KiloDesktopAvailable takes the empty path as not available.
  return "";
}

bool KiloVSCodeExtensionInstalled(const std::string& home) {
  // Only the home folder is escaped; the star must stay a pattern, so that any suffix after
  // "kilo-code-" matches.
  std::string pattern = EscapeGlob(home) + "/.vscode/extensions/kilocode.kilo-code-*/bin/kilo";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  // glob returns non-zero when nothing matches, so a missing extension and a failed search both
  // give false.
  bool found = rc == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

std::function<bool()> KiloDesktopAvailable = [] {
  std::string exe = KiloDesktopExecutable(kOS);
  return !exe.empty() && IsRegularFile(exe);
};

std::function<bool()> KiloVSCodeAvailable = [] {
  // The extension alone is not enough: its folder can exist without the application.
  if (!IsRegularFile(lib::platform::VSCodeAppExecutable())) return false;
  auto home = lib::platform::Home();
  // A failed home lookup counts as not available.
  return home && KiloVSCodeExtensionInstalled(*home);
};

}  // namespace kestrova::gui
