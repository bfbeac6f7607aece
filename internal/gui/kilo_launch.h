// The two Kilo clients are offered when installed: the Kilo Desktop
// application, and VS Code with the Kilo Code extension's own `kilo`
// program in any installed version of the extension.
//
//   s["KiloVSCodeAvailable"] = gui::KiloVSCodeAvailable();
#ifndef KESTROVA_INTERNAL_GUI_KILO_LAUNCH_H_
#define KESTROVA_INTERNAL_GUI_KILO_LAUNCH_H_

#include <string>
#include <string_view>

#include "internal/gui/launch_flags.h"

namespace kestrova::gui {

// The Kilo Desktop executable of an operating system ("darwin", "linux");
// empty for one without it.
std::string KiloDesktopExecutable(std::string_view os);

// True when "<home>/.vscode/extensions/kilocode.kilo-code-*/bin/kilo"
// matches at least one path.
bool KiloVSCodeExtensionInstalled(const std::string& home);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_KILO_LAUNCH_H_
