#include "internal/gui/codex_launch.h"

#include <sys/stat.h>

#include "lib/platform/paths.h"

namespace kestrova::gui {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::function<bool()> CodexDesktopSetUp = [] {
  return IsRegularFile(lib::platform::ChatGPTAppExecutable()) &&
         IsRegularFile(lib::platform::CodexRequirements());
};

}  // namespace kestrova::gui
