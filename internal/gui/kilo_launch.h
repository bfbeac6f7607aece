// The two Kilo clients, the Kilo Desktop application and the Kilo Code
// extension in VS Code, launched governed in the home folder; both sign in
// through ChatGPT, so they share the Codex sign-in repair. Each is offered
// when installed (for VS Code: the extension's own `kilo` program in any
// installed version of the extension).
//
//   s["KiloVSCodeAvailable"] = gui::KiloVSCodeAvailable();
//   std::thread([st] { gui::RunKiloVSCodeLaunch(*st); });
#ifndef KESTROVA_INTERNAL_GUI_KILO_LAUNCH_H_
#define KESTROVA_INTERNAL_GUI_KILO_LAUNCH_H_

#include <string>
#include <string_view>

#include "internal/gui/launch_flags.h"
#include "lib/base/error.h"

namespace kestrova::gui {

class State;

// The Kilo Desktop executable of an operating system ("darwin", "linux");
// empty for one without it.
std::string KiloDesktopExecutable(std::string_view os);

// True when "<home>/.vscode/extensions/kilocode.kilo-code-*/bin/kilo"
// matches at least one path.
bool KiloVSCodeExtensionInstalled(const std::string& home);

bool KiloDesktopInUse(const lib::base::Error& err);
bool KiloVSCodeInUse(const lib::base::Error& err);

void RunKiloDesktopLaunch(State& state);
void RunKiloVSCodeLaunch(State& state);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_KILO_LAUNCH_H_
