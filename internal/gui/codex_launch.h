// Codex Desktop, run from the ChatGPT desktop application, is offered only
// on a device set up for it: the application and the device's Codex policy
// ("requirements.toml") both present.
//
//   s["CodexDesktopAvailable"] = gui::CodexDesktopSetUp();
#ifndef KESTROVA_INTERNAL_GUI_CODEX_LAUNCH_H_
#define KESTROVA_INTERNAL_GUI_CODEX_LAUNCH_H_

#include <string>

#include "internal/gui/launch_flags.h"

namespace kestrova::gui {

// A regular file, symbolic links followed.
bool IsRegularFile(const std::string& path);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_CODEX_LAUNCH_H_
