#include "internal/gui/kilo_launch.h"

#include <glob.h>

#include "internal/gui/codex_launch.h"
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
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string KiloDesktopExecutable(std::string_view os) {
  if (os == "darwin") return lib::platform::KiloAppExecutable();
  if (os == "linux") return lib::platform::KiloLinuxExecutable();
  return "";
}

bool KiloVSCodeExtensionInstalled(const std::string& home) {
  std::string pattern = EscapeGlob(home) + "/.vscode/extensions/kilocode.kilo-code-*/bin/kilo";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  bool found = rc == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

std::function<bool()> KiloDesktopAvailable = [] {
  std::string exe = KiloDesktopExecutable(kOS);
  return !exe.empty() && IsRegularFile(exe);
};

std::function<bool()> KiloVSCodeAvailable = [] {
  if (!IsRegularFile(lib::platform::VSCodeAppExecutable())) return false;
  auto home = lib::platform::Home();
  return home && KiloVSCodeExtensionInstalled(*home);
};

}  // namespace kestrova::gui
