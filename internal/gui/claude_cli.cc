/*
 * Finds the Claude command-line tool, checks its code signature, and installs it or signs the user
 * in when asked. EnsureClaudeCLI ties the install path together: locate, ask through the Inbox,
 * run the installer, then locate again. The installer downloads a script into a private folder,
 * checks it and only then runs it, with both steps under one time limit. Many steps are
 * replaceable std::function variables, so callers must handle every result their types allow, not
 * just what the default bodies return.
 */
#include "internal/gui/claude_cli.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "internal/claudeauth/claudeauth.h"
#include "internal/gui/diag.h"
#include "lib/base/duration.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "lib/proc/run.h"

namespace kestrova::gui {

namespace {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;

// All three conditions must hold: a certificate chain anchored at Apple, this organizational unit
// in the signing certificate, and this program identifier.
constexpr char kClaudeRequirement[] =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier "
    "\"com.anthropic.claude-code\"";
// Output pipes held open by something the installer left running.
constexpr auto kInstallerDrain = std::chrono::seconds(2);
// An install script is a few kilobytes; a reply this large is not one.
constexpr uintmax_t kInstallScriptCap = 16u << 20;

// Runs a child with standard output and error in one text.
struct CombinedRun {
  lib::proc::RunResult result;
  std::string output;
};
// Both streams append to one string, in the order their chunks arrive. Success only means that the
// child was run; callers must still check the exit status in the result.
Result<CombinedRun> RunCombined(const Context& ctx, const lib::proc::Command& cmd,
                                std::chrono::nanoseconds drain) {
  CombinedRun run;
  auto add = [&run](std::string_view chunk) { run.output.append(chunk); };
  ASSIGN_OR_RETURN(
      run.result,
      lib::proc::RunStreaming(ctx, cmd, {.on_stdout = add, .on_stderr = add},
                              {.term_grace = std::chrono::nanoseconds(0), .drain_grace = drain}));
  return run;
}

// The last `n` bytes, invalid UTF-8 dropped.
std::string Tail(std::string_view s, size_t n) {
  // Cutting by bytes can split a character; the broken remainder at the front is then dropped as
  // invalid, so the text may be slightly shorter than n.
  if (s.size() > n) s.remove_prefix(s.size() - n);
  return lib::base::ReplaceInvalidRuns(s, "");
}

// Only text for the user to copy. RunClaudeInstaller does not pipe the download into a shell.
std::string Pipeline() { return fmt::format("curl -fsSL {} | bash", ClaudeInstallScriptURL()); }

// stat follows symbolic links, so a link to a program counts, while a folder named "claude" does
// not. Any one of the three execute bits is enough.
bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// A folder only we can enter, removed with everything in it.
class PrivateFolder {
 public:
  static Result<PrivateFolder> Make() {
    // mkdtemp replaces the X's inside this string, so afterwards base holds the real path.
    std::string base = fs::temp_directory_path().string() + "/kestrova-claude-install-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) {
      return Fail(Error(fmt::format("create installer folder: {}", std::strerror(errno))));
    }
    ::chmod(base.c_str(), 0700);
    return PrivateFolder(base);
  }
  // Clearing the source leaves one object in charge of the folder; otherwise the destructor of the
  // moved-from object could delete it while it is still in use.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~PrivateFolder() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit PrivateFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The reason and the child's output are kept apart because the log and the user's message cut the
// output to different lengths.
struct InstallerFailure {
  std::string failure;
  std::string output;
};

// One installer step under the limited context; nullopt on success.
std::optional<InstallerFailure> RunStep(const Context& limited, lib::proc::Command cmd,
                                        bool pipes_may_stay) {
  Result<CombinedRun> run = RunCombined(limited, cmd, kInstallerDrain);
  if (!run) return InstallerFailure{run.error().Message(), ""};
  // Tested before the exit status, so that a step stopped by the time limit or by cancellation is
  // reported by the state of the process.
  if (run->result.interrupted) {
    return InstallerFailure{run->result.state.String(), std::move(run->output)};
  }
  Status exit = run->result.ExitStatus();
  if (!exit) return InstallerFailure{exit.error().Message(), std::move(run->output)};
  // Matters only after a clean exit. The download must have closed its pipes, whereas the install
  // script may leave something running that still holds them.
  if (run->result.output_abandoned && !pipes_may_stay) {
    return InstallerFailure{"output pipes stayed open", std::move(run->output)};
  }
  return std::nullopt;
}

Result<std::string> CheckedScript(const std::string& file) {
  std::error_code ec;
  // The size is checked before anything is read. The cap is 16 * 1024 * 1024 = 16777216 bytes, and
  // a file of exactly that size still passes.
  uintmax_t size = fs::file_size(file, ec);
  if (ec) return Fail(Error(fmt::format("read install script: {}", ec.message())));
  if (size > kInstallScriptCap) return Fail("the install script is too large");
  std::ifstream in(file, std::ios::binary);
  std::string head(2, '\0');
  in.read(head.data(), 2);
  // An empty file yields 0 bytes and fails the count; a web page starting with "<!" fails the
  // comparison.
  if (in.gcount() != 2 || head != "#!") return Fail("the download is not a script");
  return file;
}

}  // namespace

// Callers test for this error with Is: it alone leads to an offer to install, while other lookup
// failures are passed on.
const Error kErrClaudeCLINotFound("locate Claude CLI: not found on the managed PATH");

std::chrono::nanoseconds ClaudeInstallerLimit = kClaudeInstallLimit;

// Called anew each time, so the command shown to the user and the actual download use the same
// address.
std::function<std::string()> ClaudeInstallScriptURL = [] {
  return std::string("https://claude.ai/install.sh");
};

// The '=' after -R tells codesign that the requirement follows as text and is not a file name.
// When the check fails, the message carries codesign's own output, or the run error if it could
// not be run.
std::function<Status(const std::string&)> VerifyClaudeCLI = [](const std::string& path) -> Status {
  lib::proc::Command cmd{.path = lib::platform::CodesignTool(),
                         .args = {"codesign", "--verify", "--strict", "--verbose=2",
                                  std::string("-R=") + kClaudeRequirement, path},
                         .env = lib::proc::Environ()};
  Result<CombinedRun> run = RunCombined(Context::Background(), cmd, std::chrono::seconds(2));
  std::string out = run ? std::string(lib::base::TrimSpace(run->output)) : run.error().Message();
  if (!run || !run->result.ExitStatus()) {
    return Fail(Error(fmt::format("Claude CLI is not signed by Anthropic: {}", out)));
  }
  return lib::base::Ok();
};

std::function<Result<std::string>(const std::vector<std::string>&)> LocateClaudeCLI =
    [](const std::vector<std::string>& env) -> Result<std::string> {
  const std::string* path = nullptr;
  // The first PATH entry counts; later duplicates are ignored.
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) {
      path = &e;
      break;
    }
  }
  if (!path) return Fail(kErrClaudeCLINotFound);
  std::string_view list = std::string_view(*path).substr(5);
  while (true) {
    size_t colon = list.find(':');
    // Without a colon the length is npos, which takes the whole rest. For "/a:/b" the first pass
    // tries "/a", "/b" remains for the second, and the loop then ends.
    std::string_view dir = list.substr(0, colon);
    std::string candidate = (fs::path(std::string(dir)) / "claude").string();
    if (Executable(candidate)) {
      std::error_code ec;
      // Links are resolved first, so the path that is verified is also the path returned.
      fs::path resolved = fs::canonical(candidate, ec);
      if (ec) {
        return Fail(Error(fmt::format("resolve Claude CLI {}: {}", candidate, ec.message())));
      }
      // The first executable found decides. If its signature fails, the search stops here and does
      // not go on to later folders, and the error is not the "not found" one, so no installation
      // is offered.
      RETURN_IF_ERROR(VerifyClaudeCLI(resolved.string()));
      return resolved.string();
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return Fail(kErrClaudeCLINotFound);
};

// Starts from the login environment and adds the variables on the pass-through list, matched by
// exact name and with the caller's values.
std::vector<std::string> ClaudeInstallEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out = claudeauth::LoginEnvironment(env);
  for (const std::string& e : env) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    for (std::string_view keep : kInstallerPassThroughVariables) {
      if (name == keep) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

std::function<Status(const Context&, const std::vector<std::string>&)> RunClaudeInstaller =
    [](const Context& ctx, const std::vector<std::string>& env) -> Status {
  // One deadline covers the download and the script together, so a slow download leaves less time
  // for the script.
  auto [limited, release] = lib::base::WithTimeout(ctx, ClaudeInstallerLimit);
  // Calls the release function on every way out, including the early returns below.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } released{release};
  std::vector<std::string> child_env = ClaudeInstallEnvironment(env);
  // Declared outside the block so that the failure outlives the private folder, which is already
  // deleted by the time the failure is reported.
  std::optional<InstallerFailure> failed;
  {
    Result<PrivateFolder> folder = PrivateFolder::Make();
    if (!folder) return Fail(Error::Wrap(folder.error(), "install Claude Code"));
    std::string script = folder->Path() + "/install.sh";
    // O_EXCL makes this fail if the name already exists. Creating the file first gives it mode
    // 0600, and curl then writes into it.
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error(fmt::format("install Claude Code: {}", std::strerror(errno))));
    ::close(fd);
    Result<std::string> curl = lib::proc::LookPath("curl");
    if (!curl) return Fail(Error::Wrap(curl.error(), "install Claude Code"));
    // HTTPS is required for the first request and for redirects alike, and -f turns an HTTP error
    // status into a failed exit, so an error page is not taken for the script.
    failed = RunStep(limited,
                     {.path = *curl,
                      .args = {"curl", "--proto", "=https", "--proto-redir", "=https", "-fsSL",
                               "-o", script, ClaudeInstallScriptURL()},
                      .env = child_env},
                     false);
    if (!failed) {
      Result<std::string> checked = CheckedScript(script);
      if (!checked) {
        failed = InstallerFailure{checked.error().Message(), ""};
      } else {
        // Runs the finished and checked file, so a download that broke off halfway is never
        // executed in part.
        failed = RunStep(
            limited, {.path = "/bin/bash", .args = {"/bin/bash", script}, .env = child_env}, true);
      }
    }
  }
  if (!failed) return lib::base::Ok();
  Diag(fmt::format("kestrova-gui: Claude Code installer failed: {}: {}\n", failed->failure,
                   Tail(failed->output, 2000)));
  // The caller's context is checked before the limited one derived from it, so a cancelled launch
  // is not reported as a timeout.
  if (ctx.Err()) return Fail(Error::Wrap(*ctx.Err(), "installing Claude Code was interrupted"));
  if (limited.Err()) {
    return Fail(Error(fmt::format(
        "installing Claude Code did not finish within {}; check your network connection and "
        "launch again to retry",
        lib::base::FormatDuration(kClaudeInstallLimit))));
  }
  // The user sees at most the last 400 bytes, while the log line above keeps up to 2000.
  std::string tail(lib::base::TrimSpace(Tail(failed->output, 400)));
  return Fail(Error(fmt::format("install Claude Code: {}: {}", failed->failure, tail)));
};

Error ClaudeSeatRequiredError() {
  return Error(fmt::format(
      "your organization's Claude route uses Claude subscription seats, so Claude Code must be "
      "installed and signed in; install it with `{}`, run `claude auth login`, then launch again",
      Pipeline()));
}

// The wait is bounded by kLaunchQuestionWait and tied to ctx. Only the accepted flag is passed on.
std::function<Result<bool>(Inbox&, const Context&)> AskInstallClaudeCode =
    [](Inbox& inbox, const Context& ctx) -> Result<bool> {
  Diag("kestrova-gui: Claude Code not found; asking before running Anthropic's installer\n");
  return inbox
      .Ask(kLaunchQuestionWait, &ctx,
           {.kind = "claude_install",
            .title = "Claude Code isn't installed",
            .text = "Your organization's Claude route uses Claude subscription seats, which sign "
                    "in through Claude Code. Kestrova can install it from Anthropic, then sign "
                    "you in and reopen Claude Desktop.",
            .accept = "Install",
            .decline = "Not now"})
      .accepted;
};

// The path of the program goes into the log line only; the question itself does not show it.
std::function<Result<bool>(Inbox&, const Context&, const std::string&)> AskClaudeReauth =
    [](Inbox& inbox, const Context& ctx, const std::string& claude) -> Result<bool> {
  Diag(fmt::format("kestrova-gui: Claude sign-in expired; asking before running {}\n", claude));
  return inbox
      .Ask(kLaunchQuestionWait, &ctx,
           {.kind = "claude_login",
            .title = "Your Claude sign-in has expired",
            .text = "Sign in again in your browser. Kestrova will reopen Claude Desktop when "
                    "you're done.",
            .accept = "Sign in",
            .decline = "Not now"})
      .accepted;
};

Result<std::string> EnsureClaudeCLI(const Context& ctx, Inbox& inbox,
                                    const std::vector<std::string>& env,
                                    const LaunchPhaseFunc& phase) {
  Result<std::string> found = LocateClaudeCLI(env);
  // Returns a verified path, but also any error other than "not found", such as a bad signature,
  // which a new installation is not offered for.
  if (found || !found.error().Is(kErrClaudeCLINotFound)) return found;
  ASSIGN_OR_RETURN(bool agreed, AskInstallClaudeCode(inbox, ctx), "ask to install Claude Code");
  if (!agreed) return Fail(ClaudeSeatRequiredError());
  ReportLaunchPhase(phase, kPhaseInstallingClaudeCode);
  Status installed = RunClaudeInstaller(ctx, env);
  // Set back before the result is examined, so the display does not stay on "installing" after a
  // failure.
  ReportLaunchPhase(phase, kPhaseStarting);
  if (!installed) return Fail(installed.error());
  // Searches the same env as before, so a PATH change the installer made elsewhere has no effect
  // here. The new program passes through the same signature check.
  found = LocateClaudeCLI(env);
  if (found || !found.error().Is(kErrClaudeCLINotFound)) return found;
  return Fail(
      "the Claude Code installer finished but no claude was found in the expected location; "
      "install Claude Code yourself and launch again");
}

// The retry flag changes only the wording of the question.
std::function<Result<std::optional<std::string>>(Inbox&, const Context&, bool)> AskClaudeLoginCode =
    [](Inbox& inbox, const Context& stop, bool retry) -> Result<std::optional<std::string>> {
  PromptAnswer a = inbox.Ask(
      kLaunchQuestionWait, &stop,
      {.kind = "claude_login_code",
       .title = "Finish signing in to Claude",
       .text = retry ? "Claude didn't accept that code. Copy the whole value from your browser, "
                       "including the # and everything after it, and paste it here."
                     : "If your browser didn't finish signing you in, paste the code it shows "
                       "here. It includes a # and a second part after it.",
       .accept = "Continue",
       .decline = "Cancel",
       .secret = true});
  // No value means the user did not accept, which differs from accepting with a blank field: that
  // returns an empty string.
  if (!a.accepted) return std::optional<std::string>();
  return std::optional<std::string>(std::string(lib::base::TrimSpace(a.value)));
};

std::function<Status(const Context&, Inbox&, const std::string&, const std::vector<std::string>&)>
    RunClaudeLogin = [](const Context& ctx, Inbox& inbox, const std::string& claude,
                        const std::vector<std::string>& env) -> Status {
  // The callback holds a reference to inbox, so these options must not be used after this call.
  // The stop context comes from the login code, which can thereby end a pending question without
  // cancelling ctx.
  claudeauth::Options opts{
      .err_writer = [](std::string_view line) { Diag(line); },
      .prompt_code = [&inbox](const Context& stop,
                              bool retry) { return AskClaudeLoginCode(inbox, stop, retry); }};
  return claudeauth::RepairLogin(ctx, opts, claude, env);
};

}  // namespace kestrova::gui
