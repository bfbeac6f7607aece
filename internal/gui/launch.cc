/*
 * Runs a governed client through the managed CLI and turns the outcome into inbox messages.
 * RunLaunchFlow is the shared path: it claims the client's slot in LaunchFlags, checks the
 * sign-in, runs the client's own steps, gives the slot back and then reports. For Claude Desktop
 * the launch step is LaunchClaudeDesktop, which puts one sign-in repair around
 * LaunchClaudeDesktopAsking, itself one or two CLI runs with the quit question between them.
 * Refusals are recognised by text in the failed run's output, so these paths depend on the CLI's
 * exact wording.
 */
#include "internal/gui/launch.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/claudeauth/claudeauth.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/retire.h"
#include "internal/gui/claude_cli.h"
#include "internal/gui/cli_runner.h"
#include "internal/gui/diag.h"
#include "internal/gui/report.h"
#include "internal/gui/state.h"
#include "internal/gui/sweep.h"
#include "lib/base/utf8.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/process.h"

namespace kestrova::gui {

namespace {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;

// LaunchClientInfo indexes this table by enum value, so the rows must keep the order of
// LaunchClient. A row out of place compiles and gives one client the titles of another.
constexpr std::array<LaunchClientRow, kLaunchClients> kClients = {{
    {LaunchClient::kClaudeDesktop, "claude-desktop", "Claude Desktop", "launch Claude Desktop"},
    {LaunchClient::kCodexDesktop, "codex-desktop", "Codex Desktop", "launch Codex Desktop"},
    {LaunchClient::kKiloDesktop, "kilo-desktop", "Kilo Desktop", "launch Kilo Code"},
    {LaunchClient::kKiloVSCode, "kilo-vscode", "Kilo Code in VS Code",
     "launch Kilo Code in VS Code"},
}};

// The first run passes this, so an open application makes the CLI fail with the phrase that
// ClaudeDesktopOpenRefused looks for; nothing is quit before the user has agreed.
constexpr char kRefuseOpen[] = "--if-claude-desktop-open=refuse";
constexpr char kQuitOpen[] = "--if-claude-desktop-open=quit";

// A notice is a few lines; anything larger is not ours.
constexpr size_t kNoticeCap = 64 * 1024;

}  // namespace

const LaunchClientRow& LaunchClientInfo(LaunchClient client) {
  return kClients[static_cast<size_t>(client)];
}

void ReportLaunchPhase(const LaunchPhaseFunc& phase, const std::string& value) {
  if (phase) phase(value);
}

// A missing or wrongly typed member leaves its default, so a snapshot without a boolean
// "Authenticated" counts as signed out and the launch is refused. The type checks matter because
// get<T>() throws on a mismatched type.
std::function<LaunchSignIn(State&)> ReadLaunchSignIn = [](State& state) {
  nlohmann::ordered_json s = state.Snapshot();
  LaunchSignIn in;
  if (s.contains("Authenticated") && s["Authenticated"].is_boolean()) {
    in.signed_in = s["Authenticated"].get<bool>();
  }
  if (s.contains("Environment") && s["Environment"].is_string()) {
    in.environment = s["Environment"].get<std::string>();
  }
  return in;
};

// Nothing here ends the launch by scope: each return after a successful Begin has to call end
// first, or the client stays marked as launching and its later requests are ignored.
void RunLaunchFlow(State& state, LaunchClient client, const LaunchSteps& steps) {
  const LaunchClientRow& row = LaunchClientInfo(client);
  auto end = state.Launches().Begin(client);
  if (!end) {
    Diag(fmt::format("kestrova-gui: {} launch already in progress; ignoring request\n", row.label));
    return;
  }
  LaunchSignIn in = ReadLaunchSignIn(state);
  if (!in.signed_in) {
    (*end)();
    ReportError(row.title,
                Error(fmt::format("not signed in to Kestrova ({}); sign in, then launch again",
                                  in.environment)));
    return;
  }
  if (steps.prepare) {
    Result<bool> go = steps.prepare();
    if (!go || !*go) {
      (*end)();
      if (!go) ReportError(row.title, go.error());
      return;
    }
  }
  LaunchFlags& flags = state.Launches();
  // Holding the flags by reference is enough because the launch step blocks this call. A phase set
  // after end has run is dropped by SetPhase.
  LaunchPhaseFunc phase = [&flags, client](const std::string& p) { flags.SetPhase(client, p); };
  Status launched = steps.launch(state.Lifetime(), in.environment, phase);
  // The interface leaves the launching state before it hears the outcome.
  (*end)();
  if (!launched) {
    if (steps.in_use) {
      // A text from in_use replaces the error report with an untitled notice; nullopt falls
      // through to the report below.
      if (std::optional<std::string> notice = steps.in_use(launched.error())) {
        ReportNotice("", *notice);
        return;
      }
    }
    ReportError(row.title, launched.error());
    return;
  }
  if (steps.succeeded) steps.succeeded();
}

std::vector<std::string> LaunchEnvironment(std::string_view environment) {
  // The inherited entry is removed first so that the name occurs once: with "stale" inherited and
  // "prod" asked for, the child sees only KESTROVA_ENVIRONMENT=prod.
  std::vector<std::string> env = RemoveEnvironment(lib::proc::Environ(), {"KESTROVA_ENVIRONMENT"});
  env.push_back(fmt::format("KESTROVA_ENVIRONMENT={}", environment));
  return env;
}

Status LaunchDesktopWithArgs(std::string_view client, const std::vector<std::string>& env,
                             const std::vector<std::string>& extra) {
  Result<std::string> home = lib::platform::Home();
  if (!home)
    return lib::base::Fail(Error::Wrap(home.error(), "find home directory for desktop workspace"));
  // CleanPath works on the text of the path, so a home of "/home/u//./" is passed as "/home/u".
  std::vector<std::string> args = {"run", std::string(client), "--workspace",
                                   lib::proc::CleanPath(*home)};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunManagedCLI(env, args);
}

Status LaunchDesktopIn(std::string_view client, std::string_view folder,
                       const std::vector<std::string>& env) {
  return RunManagedCLI(env,
                       {"run", std::string(client), "--workspace", lib::proc::CleanPath(folder)});
}

// Only captured output of a ManagedCLIError in the chain is searched. An error whose own message
// holds the text, but which comes from no CLI run, gives false.
bool ManagedCLIOutputContains(const Error& err, std::string_view text) {
  const ManagedCLIError* run = err.As<ManagedCLIError>();
  return run && run->output.find(text) != std::string::npos;
}

bool ClaudeLoginRequired(const Error& err) {
  return ManagedCLIOutputContains(err, "run 'claude auth login'");
}

bool ClaudeDesktopOpenRefused(const Error& err) {
  return ManagedCLIOutputContains(err, "Claude Desktop is open: quit it and launch again");
}

// This default never returns an error: an answer that was not accepted is plain false. The Result
// leaves room for a replacement that fails.
std::function<Result<bool>(Inbox&, const Context&)> AskQuitClaudeDesktop =
    [](Inbox& inbox, const Context& ctx) -> Result<bool> {
  Diag(
      "kestrova-gui: Claude Desktop is open; asking before quitting it to add the Tellan "
      "connector\n");
  PromptAnswer a = inbox.Ask(
      kLaunchQuestionWait, &ctx,
      {.kind = "claude_desktop_quit",
       .title = "Quit Claude Desktop?",
       .text = "Your organization governs tool traffic only, so Kestrova adds its connector to "
               "your own Claude Desktop. Claude Desktop has to be closed while that happens. "
               "Kestrova quits it, adds the connector and opens it again.",
       .accept = "Quit and reopen",
       .decline = "Not now"});
  return a.accepted;
};

Status LaunchClaudeDesktopAsking(Inbox& inbox, const Context& ctx,
                                 const std::vector<std::string>& env) {
  Status first = LaunchDesktopWithArgs("claude-desktop", env, {kRefuseOpen});
  // Success and failures other than the refusal pass through unchanged, without a question.
  if (first || !ClaudeDesktopOpenRefused(first.error())) return first;
  ASSIGN_OR_RETURN(bool agreed, AskQuitClaudeDesktop(inbox, ctx), "ask to quit Claude Desktop");
  if (agreed) return LaunchDesktopWithArgs("claude-desktop", env, {kQuitOpen});
  // Keeping the application open counts as success, so RunLaunchFlow reports no error for it.
  Diag("kestrova-gui: Claude Desktop launch cancelled; the user kept Claude Desktop open\n");
  return lib::base::Ok();
}

Status LaunchClaudeDesktop(const Context& ctx, Inbox& inbox, std::string_view environment,
                           const LaunchPhaseFunc& phase) {
  Status first = LaunchClaudeDesktopAsking(inbox, ctx, LaunchEnvironment(environment));
  // The repair starts only for the CLI's sign-in refusal; a declined quit question has already
  // come back as success.
  if (first || !ClaudeLoginRequired(first.error())) return first;
  // The sign-in repair, once: the CLI's own sign-in must not see a token the
  // companion's environment may carry.
  Result<std::string> home = lib::platform::Home();
  // The cleaned environment serves the sign-in and also the launch after it, so neither receives
  // the inherited token variables.
  std::vector<std::string> repair = RemoveEnvironment(
      ManagedCLIEnvironment(LaunchEnvironment(environment), home ? *home : ""),
      {"CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_OAUTH_REFRESH_TOKEN", "CLAUDE_CODE_OAUTH_SCOPES"});
  ASSIGN_OR_RETURN(std::string claude, EnsureClaudeCLI(ctx, inbox, repair, phase));
  ASSIGN_OR_RETURN(bool agreed, AskClaudeReauth(inbox, ctx, claude),
                   "ask to repair Claude authentication");
  if (!agreed) return lib::base::Ok();
  ReportLaunchPhase(phase, kPhaseAwaitingClaudeLogin);
  // The status is held until the phase is back at "starting", so a failed sign-in does not leave
  // the awaiting phase behind.
  Status login = RunClaudeLogin(ctx, inbox, claude, claudeauth::LoginEnvironment(repair));
  ReportLaunchPhase(phase, kPhaseStarting);
  RETURN_IF_ERROR(login);
  // The result is returned unchecked for another sign-in refusal, which limits the repair to one.
  // With a quit question in both halves that makes at most four CLI runs.
  return LaunchClaudeDesktopAsking(inbox, ctx, repair);
}

Result<std::string> RetiredImportNoticePath() {
  ASSIGN_OR_RETURN(std::string governed, desktop::ThirdPartyUserDataDir());
  return desktop::RetirementFolder(governed) + "/pending-notice.txt";
}

void ShowRetiredImportNotice() {
  Result<std::string> path = RetiredImportNoticePath();
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  std::string text(kNoticeCap, '\0');
  // A notice shorter than the buffer sets eof and fail, which is normal here, so only bad() counts
  // as an error. For 200 bytes gcount() is 200 and the text shrinks to that; a file above the cap
  // is cut at 65536 bytes.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return;
  text.resize(static_cast<size_t>(in.gcount()));
  // Closed before the removal, because some systems refuse to delete a file that is still open.
  in.close();
  std::error_code ec;
  // remove() returns false with no error code when the file is already gone, so both results are
  // tested. Whoever removed it owns the notice, and it is not posted here.
  if (!std::filesystem::remove(*path, ec) || ec) {
    // Kept, so the notice is tried again after the next launch.
    Diag(fmt::format("kestrova-gui: remove import notice: {}\n",
                     ec ? ec.message() : std::string("no such file")));
    return;
  }
  ReportNotice("Earlier imported sessions moved", lib::base::TrimSpace(text));
}

void RunDesktopLaunch(State& state) {
  Inbox& inbox = state.Inbox();
  RunLaunchFlow(state, LaunchClient::kClaudeDesktop,
                {.prepare =
                     [] {
                       // Waits for the profile sweep before the CLI starts. This step never
                       // cancels the launch.
                       WaitForDesktopProfileSweep();
                       return Result<bool>(true);
                     },
                 .launch =
                     [&inbox](const Context& ctx, const std::string& environment,
                              const LaunchPhaseFunc& phase) {
                       return LaunchClaudeDesktop(ctx, inbox, environment, phase);
                     },
                 .succeeded =
                     [] {
                       ShowRetiredImportNotice();
                       // Notice lines of the run itself follow the import notice.
                       ShowLaunchNotices();
                     }});
}

}  // namespace kestrova::gui
