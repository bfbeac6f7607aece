// Governed sessions of the four desktop clients, each one run of
// `kestrova run <client> --workspace <folder>`, and the flow they share: one
// launch per client at a time, the Kestrova sign-in checked first, the
// launching flag cleared before the outcome is told, every error reported
// once under the client's title, and refusals the user can resolve asked as
// questions through the inbox.
//
//   std::thread([st] { gui::RunDesktopLaunch(*st); });   // from a route or the menu
//   // status: "Launching": true, "LaunchPhase": "starting", then false, ""
//
// Threading: each launch runs on a task of its own and blocks it; the
// replaceable function values are set before any launch starts.
#ifndef KESTROVA_INTERNAL_GUI_LAUNCH_H_
#define KESTROVA_INTERNAL_GUI_LAUNCH_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/inbox.h"
#include "internal/gui/launch_flags.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gui {

class State;

// The questions of a launch wait this long for an answer.
inline constexpr std::chrono::seconds kLaunchQuestionWait{240};

// One row of the client table.
struct LaunchClientRow {
  LaunchClient client;
  std::string_view run_arg;  // the `run` client, "claude-desktop"
  std::string_view label;    // "Claude Desktop", in diagnostic lines
  std::string_view title;    // "launch Claude Desktop", of reports
};
const LaunchClientRow& LaunchClientInfo(LaunchClient client);

// Receives the phases a launch reports; may be empty.
using LaunchPhaseFunc = std::function<void(const std::string&)>;
void ReportLaunchPhase(const LaunchPhaseFunc& phase, const std::string& value);

// Whether the companion is signed in, and the configured environment's
// name; read from the state's snapshot. Replaceable for tests.
struct LaunchSignIn {
  bool signed_in = false;
  std::string environment;
};
extern std::function<LaunchSignIn(State&)> ReadLaunchSignIn;

// What a client adds to the shared flow. `prepare` runs after the sign-in
// check: false ends the launch quietly, an error is reported. `launch` is
// the client's run; `in_use` turns an "already open" refusal into a notice
// text; `succeeded` runs after a successful launch.
struct LaunchSteps {
  std::function<lib::base::Result<bool>()> prepare;
  std::function<lib::base::Status(const lib::base::Context&, const std::string& environment,
                                  const LaunchPhaseFunc&)>
      launch;
  std::function<std::optional<std::string>(const lib::base::Error&)> in_use;
  std::function<void()> succeeded;
};
void RunLaunchFlow(State& state, LaunchClient client, const LaunchSteps& steps);

// Our own environment without KESTROVA_ENVIRONMENT, then
// "KESTROVA_ENVIRONMENT=<environment>" at the end.
std::vector<std::string> LaunchEnvironment(std::string_view environment);

// `kestrova run <client> --workspace <home> <extra...>`; the home folder
// lexically cleaned. "find home directory for desktop workspace: ..." when
// there is no home folder, and then nothing runs.
lib::base::Status LaunchDesktopWithArgs(std::string_view client,
                                        const std::vector<std::string>& env,
                                        const std::vector<std::string>& extra);
// `kestrova run <client> --workspace <folder>`, the folder lexically cleaned.
lib::base::Status LaunchDesktopIn(std::string_view client, std::string_view folder,
                                  const std::vector<std::string>& env);

// True when a failed run in the error's chain printed `text`.
bool ManagedCLIOutputContains(const lib::base::Error& err, std::string_view text);
bool ClaudeLoginRequired(const lib::base::Error& err);
bool ClaudeDesktopOpenRefused(const lib::base::Error& err);

// Asks "Quit Claude Desktop?"; true when the user agreed. Replaceable.
extern std::function<lib::base::Result<bool>(Inbox&, const lib::base::Context&)>
    AskQuitClaudeDesktop;

// Runs `run claude-desktop` refusing an open Claude Desktop; when it is open
// asks to quit it and runs once more with "--if-claude-desktop-open=quit".
lib::base::Status LaunchClaudeDesktopAsking(Inbox& inbox, const lib::base::Context& ctx,
                                            const std::vector<std::string>& env);
// The Claude Desktop launch with the environment's name.
lib::base::Status LaunchClaudeDesktop(const lib::base::Context& ctx, Inbox& inbox,
                                      std::string_view environment, const LaunchPhaseFunc& phase);

// The notice the command-line program leaves after moving earlier imported
// sessions aside: "pending-notice.txt" in the governed profile's retirement
// folder.
lib::base::Result<std::string> RetiredImportNoticePath();
// Posts that notice once: the file is removed first, and kept (to be tried
// after the next launch) when removal fails.
void ShowRetiredImportNotice();

// The Claude Desktop launch, start to end.
void RunDesktopLaunch(State& state);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_LAUNCH_H_
