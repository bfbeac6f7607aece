// Codex Desktop, run from the ChatGPT desktop application, is launched
// governed in a project folder the user picks each time; it is offered only
// on a device set up for it (the application and the device's Codex policy
// "requirements.toml" both present). A run refused for a missing ChatGPT
// sign-in is repaired once with the Codex CLI inside the application, which
// the Kilo launches share.
//
//   s["CodexDesktopAvailable"] = gui::CodexDesktopSetUp();
//   std::thread([st] { gui::RunCodexDesktopLaunch(*st); });
#ifndef KESTROVA_INTERNAL_GUI_CODEX_LAUNCH_H_
#define KESTROVA_INTERNAL_GUI_CODEX_LAUNCH_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/inbox.h"
#include "internal/gui/launch.h"
#include "internal/gui/launch_flags.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gui {

class State;

// A regular file, symbolic links followed.
bool IsRegularFile(const std::string& path);

// The folder chooser prints this when the user cancels.
inline constexpr char kChooserCancelMarker[] = "__KESTROVA_CANCEL__";
// The chooser's script, with a default location only for an existing folder.
std::string CodexFolderChooserScript(const std::string& last);

// osascript (from the search path) with "-e" and the script; its standard
// output. A failed run's error is its exit status. Replaceable.
extern std::function<lib::base::Result<std::string>(const std::string& script)> RunOsascript;
// The chosen folder, lexically cleaned; nullopt when the user cancelled.
extern std::function<lib::base::Result<std::optional<std::string>>(const std::string& last)>
    ChooseCodexWorkspaceFolder;

bool CodexLoginRequired(const lib::base::Error& err);
bool CodexDesktopInUse(const lib::base::Error& err);
std::string CodexDesktopInUseNoticeFor(const lib::base::Error& err);

// Checks OpenAI's code signature of the Codex CLI. Replaceable.
extern std::function<lib::base::Status(const std::string& path)> VerifyCodexCLI;
// "Your ChatGPT sign-in is missing or no longer valid", naming the client.
extern std::function<lib::base::Result<bool>(Inbox&, const lib::base::Context&,
                                             std::string_view label)>
    AskCodexReauth;
// `<codex> login` with the sign-in-only overrides, at most 5 minutes.
inline constexpr std::chrono::minutes kCodexLoginLimit{5};
// The limit in force; tests shorten it.
extern std::chrono::nanoseconds CodexLoginTimeLimit;
extern std::function<lib::base::Status(const lib::base::Context& ctx, const std::string& codex,
                                       const std::vector<std::string>& env)>
    RunCodexLogin;

// `run <client> --workspace <folder>`; a "run 'codex login'" refusal is
// repaired once and the run repeated.
lib::base::Status LaunchDesktopWithCodexLogin(const lib::base::Context& ctx, Inbox& inbox,
                                              std::string_view client, std::string_view label,
                                              const std::string& folder,
                                              const LaunchPhaseFunc& phase,
                                              const std::vector<std::string>& env);

void RunCodexDesktopLaunch(State& state);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_CODEX_LAUNCH_H_
