/*
 * Runs a governed Codex Desktop launch from the folder question to the closing notices.
 * RunCodexDesktopLaunch hands RunLaunchFlow a set of hooks: one picks the folder, the next
 * launches in it, and the others word a refusal or show notices. The launch hook goes through
 * LaunchDesktopWithCodexLogin, which reads the failed child's output and, for a missing sign-in,
 * checks the Codex CLI, asks the user, signs in and launches once more. Steps that reach outside
 * the process are replaceable std::function globals.
 */
#include "internal/gui/codex_launch.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/codexlogin/codexlogin.h"
#include "internal/gui/cli_runner.h"
#include "internal/gui/diag.h"
#include "internal/gui/report.h"
#include "internal/gui/state.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::gui {

namespace {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

// All three conditions must hold, so a program validly signed by another publisher, or another
// program of the same publisher, is refused.
constexpr char kCodexRequirement[] =
    "anchor apple generic and certificate leaf[subject.OU] = \"2DC432GLL2\" and identifier "
    "\"codex\"";

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first candidate present, else the first.
std::string CodexCLIPath() {
  std::string first = lib::platform::ChatGPTAppCodexCLI();
  if (IsRegularFile(first)) return first;
  std::string legacy = lib::platform::ChatGPTAppCodexCLILegacy();
  // With neither file present this still returns the first path; the signature check then fails on
  // it and its error names the place that was tried.
  return IsRegularFile(legacy) ? legacy : first;
}

}  // namespace

// Any failure of stat, such as a missing file or an unreadable parent folder, counts as false.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both files are looked up on every call, so a change on the device shows without a restart.
std::function<bool()> CodexDesktopSetUp = [] {
  return IsRegularFile(lib::platform::ChatGPTAppExecutable()) &&
         IsRegularFile(lib::platform::CodexRequirements());
};

std::string CodexFolderChooserScript(const std::string& last) {
  std::string where;
  // A remembered folder that has since been removed leaves `where` empty, and the chooser opens
  // without a default location.
  if (!last.empty() && IsFolder(last)) {
    where = fmt::format(" default location (POSIX file {})", lib::base::Quote(last));
  }
  // AppleScript raises error -128 when the user cancels. Turning it into the marker makes
  // osascript exit normally, so a failed exit means a real error and not a cancelled choice.
  return fmt::format(
      "try\nPOSIX path of (choose folder with prompt {}{})\non error number -128\nreturn {}\nend "
      "try",
      lib::base::Quote("Choose the project folder Codex Desktop will work in"), where,
      lib::base::Quote(kChooserCancelMarker));
}

std::function<Result<std::string>(const std::string&)> RunOsascript =
    [](const std::string& script) -> Result<std::string> {
  ASSIGN_OR_RETURN(std::string osascript, lib::proc::LookPath("osascript"));
  // The background context sets no time limit, as the chooser stays open until the user answers.
  ASSIGN_OR_RETURN(lib::proc::RunResult run,
                   lib::proc::Run(Context::Background(), {.path = osascript,
                                                          .args = {"osascript", "-e", script},
                                                          .env = lib::proc::Environ(),
                                                          .std_err = lib::proc::Stdio::Null()}));
  RETURN_IF_ERROR(run.ExitStatus());
  return run.out.data;
};

std::function<Result<std::optional<std::string>>(const std::string&)> ChooseCodexWorkspaceFolder =
    [](const std::string& last) -> Result<std::optional<std::string>> {
  ASSIGN_OR_RETURN(std::string out, RunOsascript(CodexFolderChooserScript(last)), "osascript");
  std::string_view chosen = lib::base::TrimSpace(out);
  if (chosen.empty() || chosen == kChooserCancelMarker) return std::nullopt;
  // A folder's POSIX path ends in a slash and osascript adds a line end: "/Users/a/proj/\n" is
  // trimmed and then cleaned to "/Users/a/proj".
  return lib::proc::CleanPath(chosen);
};

// The refusal is recognised by its wording alone, so this phrase must match what `kestrova`
// prints; otherwise the sign-in repair does not start.
bool CodexLoginRequired(const Error& err) {
  return ManagedCLIOutputContains(err, "run 'codex login'");
}

bool CodexDesktopInUse(const Error& err) {
  return ManagedCLIOutputContains(err, "Codex Desktop is already open from Kestrova");
}

std::string CodexDesktopInUseNoticeFor(const Error&) {
  return "Codex Desktop is already open from Kestrova. Switch to it, or quit it (Cmd-Q) and "
         "launch again.";
}

std::function<Status(const std::string&)> VerifyCodexCLI = [](const std::string& path) -> Status {
  Result<lib::proc::RunResult> run = lib::proc::Run(
      Context::Background(), {.path = lib::platform::CodesignTool(),
                              .args = {"codesign", "--verify", "--strict", "--verbose=2",
                                       std::string("-R=") + kCodexRequirement, path},
                              .env = lib::proc::Environ()});
  // Both parts are needed: codesign started, and it exited with success. Failing to start it
  // counts as a failed check.
  if (run && run->ExitStatus()) return lib::base::Ok();
  // codesign writes its findings to standard error, so both streams go into the message.
  std::string out = run ? std::string(lib::base::TrimSpace(run->out.data + run->err.data))
                        : run.error().Message();
  return Fail(Error(fmt::format("Codex CLI at {} is not signed by OpenAI: {}", path, out)));
};

std::function<Result<bool>(Inbox&, const Context&, std::string_view)> AskCodexReauth =
    [](Inbox& inbox, const Context& ctx, std::string_view label) -> Result<bool> {
  return inbox
      .Ask(kLaunchQuestionWait, &ctx,
           {.kind = "codex_login",
            .title = "Your ChatGPT sign-in is missing or no longer valid",
            .text = fmt::format(
                "Sign in in your browser. Kestrova will launch {} when you're done.", label),
            .accept = "Sign in",
            .decline = "Not now"})
      .accepted;
};

std::chrono::nanoseconds CodexLoginTimeLimit = kCodexLoginLimit;

std::function<Status(const Context&, const std::string&, const std::vector<std::string>&)>
    RunCodexLogin = [](const Context& ctx, const std::string& codex,
                       const std::vector<std::string>& env) -> Status {
  // Derived from the caller's context, so the sign-in ends at whichever comes first, the end of
  // the launch or the time limit.
  auto [limited, release] = lib::base::WithTimeout(ctx, CodexLoginTimeLimit);
  std::vector<std::string> args = {codex};
  for (std::string& a : codexlogin::Args()) args.push_back(std::move(a));
  Diag(fmt::format("kestrova-gui: starting Codex sign-in with {}\n", codex));
  auto to_log = [](std::string_view chunk) { Diag(chunk); };
  Result<lib::proc::RunResult> run = lib::proc::RunStreaming(
      limited, {.path = codex, .args = args, .env = env},
      {.on_stdout = to_log, .on_stderr = to_log},
      {.term_grace = std::chrono::nanoseconds(0), .drain_grace = std::chrono::seconds(2)});
  release();
  // Interruption is tested before the exit status, which would otherwise show just how the stopped
  // child died and hide the reason.
  Status st = !run               ? Status(Fail(run.error()))
              : run->interrupted ? Status(Fail(*run->interrupted))
                                 : run->ExitStatus();
  if (st) return st;
  if (!ctx.Err() && limited.Err()) {
    return Fail(Error(fmt::format(
        "ChatGPT sign-in did not finish within {}; launch again from Kestrova Tellan to retry",
        lib::base::FormatDuration(kCodexLoginLimit))));
  }
  return Fail(Error::Wrap(st.error(), "ChatGPT sign-in failed"));
};

Status LaunchDesktopWithCodexLogin(const Context& ctx, Inbox& inbox, std::string_view client,
                                   std::string_view label, const std::string& folder,
                                   const LaunchPhaseFunc& phase,
                                   const std::vector<std::string>& env) {
  Status first = LaunchDesktopIn(client, folder, env);
  // Success and every other kind of failure go back unchanged; the rest of this function handles
  // the sign-in refusal alone.
  if (first || !CodexLoginRequired(first.error())) return first;
  std::string codex = CodexCLIPath();
  // Checked before the question, so the user is not asked to sign in with a program that will then
  // be refused.
  if (Status signed_ok = VerifyCodexCLI(codex); !signed_ok) {
    // A CLI that fails the check never runs.
    return Fail(Error::Join({first.error(), signed_ok.error()}));
  }
  ASSIGN_OR_RETURN(bool agreed, AskCodexReauth(inbox, ctx, label),
                   "ask to repair Codex authentication");
  // Declining gives Ok, which the caller cannot tell from a launch that went through.
  if (!agreed) return lib::base::Ok();
  ReportLaunchPhase(phase, kPhaseAwaitingCodexLogin);
  Result<std::string> home = lib::platform::Home();
  // An unknown home becomes "", which just leaves the home's folder out of PATH. This environment
  // serves the sign-in; the repeated launch gets `env` as it came.
  Status login = RunCodexLogin(
      ctx, codex, codexlogin::Environment(ManagedCLIEnvironment(env, home ? *home : "")));
  // Reported before the error check, so a failed sign-in does not leave the phase at waiting for
  // it.
  ReportLaunchPhase(phase, kPhaseStarting);
  RETURN_IF_ERROR(login);
  // A second refusal is returned as it is, so there is no loop of questions.
  return LaunchDesktopIn(client, folder, env);
}

void RunCodexDesktopLaunch(State& state) {
  Inbox& inbox = state.Inbox();
  LaunchFlags& flags = state.Launches();
  // Filled by `prepare` and read by `launch`, both through a reference, so the hooks must run in
  // that order and before this function returns.
  std::string folder;
  RunLaunchFlow(
      state, LaunchClient::kCodexDesktop,
      {.prepare = [&]() -> Result<bool> {
         ASSIGN_OR_RETURN(std::optional<std::string> chosen,
                          ChooseCodexWorkspaceFolder(flags.LastCodexWorkspace()),
                          "choose a folder");
         if (!chosen) return false;
         folder = *chosen;
         // Stored before the launch, so the next chooser opens at this folder even if the launch
         // fails.
         flags.SetLastCodexWorkspace(folder);
         return true;
       },
       .launch =
           [&](const Context& ctx, const std::string& environment, const LaunchPhaseFunc& phase) {
             return LaunchDesktopWithCodexLogin(ctx, inbox, "codex-desktop", "Codex Desktop",
                                                folder, phase, LaunchEnvironment(environment));
           },
       .in_use = [](const Error& err) -> std::optional<std::string> {
         if (CodexDesktopInUse(err)) return CodexDesktopInUseNoticeFor(err);
         return std::nullopt;
       },
       .succeeded = [] { ShowLaunchNotices(); }});
}

}  // namespace kestrova::gui
