// `run kilo-vscode` and the supervisor of one Kilo Code in VS Code launch.
#include "cli/kilo/vscode_launch.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/codexdesktop/install_kill.h"
#include "cli/kilo/desktop_session.h"
#include "cli/kilo/history.h"
#include "cli/kilo/vscode.h"
#include "cli/kilo/vscode_session.h"
#include "cli/run/kilo_args.h"
#include "cli/run/kilo_config.h"
#include "cli/run/kilo_launch.h"
#include "cli/run/launch.h"
#include "internal/broker/broker.h"
#include "internal/clientcaps/clientcaps.h"
#include "internal/config/config.h"
#include "internal/desktopruntime/desktopruntime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/governedenv/env.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/duration.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::kilo {

using codexdesktop::TerminateCodexDesktopRuntimeProcesses;

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;
namespace fs = std::filesystem;

namespace {

// Bounds how long stopAndWait lets a stopped VS Code take to exit before the session's error is
// returned anyway.
constexpr auto kStopWait = std::chrono::seconds(2);
// Shared by the two places where a clean exit is judged a hand-over: during the settle time and
// within the clean-exit window after it.
constexpr char kHandOver[] =
    "VS Code handed the window to an instance that was already running, so the governed "
    "environment was not applied; quit that VS Code and launch again";

// Reads the extensions folder through its seam on each call, so a test's replacement takes effect.
// The launch and its supervisor both come through here.
Result<std::string> vscodeInstall() {
  ASSIGN_OR_RETURN(std::string extensions, KiloVSCodeExtensionsDirSeam().Get()());
  return resolveKiloVSCodeInstall(lib::platform::VSCodeApp(), extensions);
}

// A failed process lookup counts as not open. Callers use this only to choose between outcomes
// after VS Code has exited, so an unreadable process list never turns into a hand-over message.
bool profileStillOpen(const std::string& user_data) {
  Result<std::vector<pid_t>> open = kiloVSCodeOpenPIDs(user_data);
  return open && !open->empty();
}

// Stops the launch and gives VS Code the stop wait to be reaped.
void stopAndWait(const KiloVSCodeProcess& code, const std::string& user_data) {
  stopKiloVSCodeLaunch(code.Pid, user_data);
  // The wait runs on a background context because the session's own context may already be
  // cancelled here, which would end the wait at once.
  auto [wait_ctx, cancel] = lib::base::WithTimeout(Context::Background(), kStopWait);
  (void)code.Wait(wait_ctx);
  cancel();
}

// Runs one session from history claim to VS Code's exit. Cleanups are armed step by step as things
// come into being, and the caller runs them after this function returns. Their lambdas therefore
// hold copies, never references to locals here.
Status runKiloVSCodeWithBroker(const KiloSupervised& s, const std::string& code_exe,
                               KiloSessionBroker& b, KiloCleanups& cleanups) {
  std::ostream& err = s.cmd.ErrOrStderr();
  gatewaycred::Credential& cred = s.cred;
  const runtimecaps::RuntimeCapabilities& caps = cred.capabilities;
  ASSIGN_OR_RETURN(std::string runtime,
                   createKiloSessionRuntime("create managed Kilo Code in VS Code runtime"));
  const KiloHistoryRequest request{
      .runtimeDir = runtime,
      .apiURL = s.cfg.Platform.APIURL,
      .identity = s.identity,
      .capabilities = caps,
      .out = &err,
  };
  Result<KiloHistoryClaim> claim = prepareKiloHistory(kiloVSCodeHistorySpec(), request);
  if (!claim) {
    (void)desktopruntime::RemoveDesktopRuntime(runtime);
    return Fail(claim.error());
  }
  // Armed right after the claim, so each later return, early or late, gives the history back.
  cleanups.Arm([release = claim->release]() {
    release();
    return Ok();
  });
  // Two paths lead to one profile folder. Files are written through the real path, while processes
  // are looked up and stopped by the path VS Code is given, which may be the alias, since that is
  // what stands in their arguments.
  const std::string real_user_data = (fs::path(claim->dir) / "user-data").string();
  Result<std::string> user_data = ensureKiloVSCodeUserDataAlias(real_user_data);
  if (!user_data) {
    (void)desktopruntime::RemoveDesktopRuntime(runtime);
    return Fail(user_data.error());
  }
  const std::string xdg_data = (fs::path(claim->dir) / "xdg-data").string();
  // A VS Code the user started on this profile would take the window, and
  // the governed environment with it: it is left alone and the launch
  // refused.
  Result<std::vector<pid_t>> open = kiloVSCodeOpenPIDs(*user_data);
  // Unlike profileStillOpen, a failed lookup refuses the launch here. The runtime folder is
  // removed by hand because its cleanup is not armed yet.
  if (!open || !open->empty()) {
    (void)desktopruntime::RemoveDesktopRuntime(runtime);
    if (!open) return Fail(open.error());
    return Fail(kiloVSCodeHistorySpec().busy);
  }
  // Must be armed only after the open check above: it ends the processes found on the profile, and
  // earlier it would take down a VS Code the user had started. Processes go before the folder they
  // use, and one failure does not stop the remaining steps; the errors are joined.
  cleanups.Arm([runtime, profile = *user_data]() -> Status {
    std::vector<Error> errs;
    for (const std::string& path : {profile, runtime}) {
      if (Status st = TerminateCodexDesktopRuntimeProcesses(path); !st) {
        errs.push_back(st.error());
      }
    }
    if (Status st = desktopruntime::RemoveDesktopRuntime(runtime); !st) {
      errs.push_back(Error::Wrap(st.error(), "remove managed Kilo Code in VS Code runtime"));
    }
    if (errs.empty()) return Ok();
    return Fail(Error::Join(std::move(errs)));
  });
  const std::string xdg_config = runtime + "/xdg-config";
  // The folder must be new, as mkdir fails on an existing one. The chmod follows because the umask
  // can take bits away from the mode given to mkdir.
  if (::mkdir(xdg_config.c_str(), 0700) != 0 || ::chmod(xdg_config.c_str(), 0700) != 0) {
    return Fail(Error::Wrap(fsutil::PathError("mkdir", xdg_config, errno),
                            "create managed Kilo Code in VS Code directory"));
  }
  const std::string token_file = runtime + "/broker-token";
  // Readable by the owner alone. Kilo's configuration names this file, so the token itself stays
  // out of VS Code's environment.
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(token_file, b.broker->Token(), 0600),
                  "write managed Kilo Code in VS Code broker capability");
  // Has to happen before VS Code starts, or the extension's kilo could pick up a sign-in left in
  // this history by an earlier session.
  RETURN_IF_ERROR(run::removeKiloAuthState(xdg_data));
  RETURN_IF_ERROR(mergeKiloVSCodeSettings(real_user_data, kiloConfigModel(cred)));
  const std::string harness = run::announceGovernedHarness(s.ctx, &s.cfg, cred, s.scope, err);
  const KiloVSCodeLaunchInput input{
      .BrokerBase = b.broker->BaseURL(),
      .TokenFile = token_file,
      .Models = run::kiloSessionModels(cred),
      .Model = kiloConfigModel(cred),
      .MCPCommand = run::kiloMCPCommand(cred, s.self),
      .MCPArgs = run::serveArgs(s.cfg),
      .Instructions = clientcaps::RuntimeInstructions("kilo", caps),
      .Harness = harness,
      .Capabilities = caps,
      .RuntimeDir = runtime,
      .XDGConfig = xdg_config,
      .XDGData = xdg_data,
  };
  ASSIGN_OR_RETURN(
      std::vector<std::string> env,
      kiloVSCodeEnvironment(launch::RuntimeHostEnvironmentWith(governedenv::Scrub, caps), input),
      "encode managed Kilo Code in VS Code launch");
  err << fmt::format(
      "Kestrova Kilo Code in VS Code: settings={}; filesystem={}; shell={}; network={}; "
      "workspace={}\n",
      cred.ProfileLabel(), caps.Filesystem, caps.Shell, caps.Network, s.workspace);
  err << std::flush;

  // VS Code gets a process group of its own, apart from the supervisor's, and shares the
  // supervisor's standard streams, which is why the early-exit errors point to the supervisor log.
  lib::proc::Command start{
      .path = code_exe,
      .env = env,
      .dir = s.workspace,
      .std_in = lib::proc::Stdio::Inherit(),
      .std_out = lib::proc::Stdio::Inherit(),
      .std_err = lib::proc::Stdio::Inherit(),
      .grouping = lib::proc::Grouping::kNewGroup,
  };
  // The first argument is the program's own name, by convention; the options and the workspace
  // follow it.
  start.args.push_back(code_exe);
  for (std::string& a : kiloVSCodeLaunchArgs(*user_data, s.workspace)) start.args.push_back(a);
  // Taken before the start, so both the reported run time and the clean-exit window count from
  // launch, not from the end of the settle time.
  const auto started = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(KiloVSCodeProcess code, KiloVSCodeStartSeam().Get()(start), "launch VS Code");
  claim->record(code.Pid);
  cleanups.Arm([pid = code.Pid, profile = *user_data]() {
    stopKiloVSCodeLaunch(pid, profile);
    return Ok();
  });

  // Settling: a VS Code that ends now never opened a governed window.
  auto [settle_ctx, cancel_settle] = lib::base::WithTimeout(s.ctx, kKiloVSCodeSettle);
  Result<lib::proc::ProcessState> early = code.Wait(settle_ctx);
  cancel_settle();
  // A value means VS Code has ended; an error means the wait gave up first, so the launch goes on.
  if (early) {
    if (!early->Success()) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      return Fail(fmt::format(
          "VS Code exited right after launch ({}); see the supervisor log for what it printed: {}",
          lib::base::FormatDuration(took), early->String()));
    }
    // Exit status 0 with a process still on the profile means a hand-over; status 0 with none
    // means no window opened. Status 1 was reported above, whatever is still running.
    if (profileStillOpen(*user_data)) return Fail(kHandOver);
    return Fail(
        "VS Code exited right after launch without opening a window; see the supervisor log for "
        "what it printed");
  }
  // Readiness is reported only after the settle time, so the waiting launch command hears of an
  // early exit as a failure.
  if (Status st = s.ready(); !st) {
    stopAndWait(code, *user_data);
    return Fail(Error::Wrap(st.error(), "report Kilo Code in VS Code session readiness"));
  }

  // The watch's context ends when the session's does or when the broker stops serving, so a single
  // wait covers VS Code, the session and the broker.
  broker::ServeWatch watch(s.ctx, b.broker.get());
  Result<lib::proc::ProcessState> done = code.Wait(watch.Ctx());
  if (!done) {
    stopAndWait(code, *user_data);
    // The broker's failure is asked for first, since otherwise it would show up only as a
    // cancelled wait.
    if (std::optional<Error> failed = watch.Failure()) {
      return Fail(
          Error::Wrap(*failed, "Kilo Code in VS Code inference broker stopped unexpectedly"));
    }
    return Fail(s.ctx.Err().value_or(done.error()));
  }
  if (!done->Success()) return Fail(Error::Wrap(Error(done->String()), "VS Code exited"));
  // Past the window a clean exit counts as the user quitting: the lookup is skipped and leftover
  // helpers are left to the cleanups.
  if (std::chrono::steady_clock::now() - started < kKiloVSCodeCleanExitWindow &&
      profileStillOpen(*user_data)) {
    return Fail(kHandOver);
  }
  return Ok();
}

Status runKiloVSCodeWithGateway(const KiloSupervised& s, const std::string& code_exe) {
  // Refuses before the broker starts and before a history is created.
  RETURN_IF_ERROR(kiloVSCodeLaunchRefusal(s.cred.capabilities));
  ASSIGN_OR_RETURN(KiloSessionBroker b, startKiloSessionBroker(s.cmd, &s.cfg, s.cred));
  KiloCleanups cleanups;
  cleanups.Arm([&b]() { return b.broker->Close(); });
  // The session runs first, as the argument, and Finish then gets its status. The broker outlives
  // the cleanups, whose lambda refers to it.
  return cleanups.Finish(runKiloVSCodeWithBroker(s, code_exe, b, cleanups));
}

Result<KiloVSCodeProcess> startVSCode(const lib::proc::Command& cmd) {
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> p, lib::proc::Process::Start(cmd));
  // Shared ownership because std::function needs a copyable callable; the process object lives as
  // long as a copy of Wait does.
  std::shared_ptr<lib::proc::Process> proc = std::move(p);
  return KiloVSCodeProcess{
      .Pid = proc->Pid(),
      .Wait = [proc](const Context& ctx) { return proc->Wait(ctx); },
  };
}

}  // namespace

Status runKiloVSCode(Command& cmd, const std::string& workspace) {
  // The path found is dropped, as only the check matters here. All three checks run before the
  // supervisor starts, so a refusal reaches the user directly, and the supervisor repeats them
  // because things may change in between.
  RETURN_IF_ERROR(vscodeInstall());
  RETURN_IF_ERROR(run::rejectKiloVSCodeHomeConfig());
  RETURN_IF_ERROR(run::rejectKiloProjectConfig(workspace));
  return startKiloSupervisor(cmd, workspace, kKiloVSCodeSessionCommand, "Kilo-VSCode");
}

std::unique_ptr<Command> NewKiloVSCodeSessionCmd() {
  // Carries the executable's path from the checks to the body, so the body relies on the checks
  // having run first; until then the string is empty.
  auto code_exe = std::make_shared<std::string>();
  return newKiloSupervisorCmd(
      kKiloVSCodeSessionCommand, "Supervise one governed Kilo Code in VS Code session",
      "Workspace opened in VS Code",
      KiloSupervisorRun{
          .workspace_required = "Kilo Code in VS Code session workspace is required",
          .workspace_failure = "resolve Kilo Code in VS Code session workspace",
          .checks = [code_exe](const std::string& workspace) -> Status {
            ASSIGN_OR_RETURN(*code_exe, vscodeInstall());
            RETURN_IF_ERROR(run::rejectKiloVSCodeHomeConfig());
            return run::rejectKiloProjectConfig(workspace);
          },
          .body = [code_exe](const KiloSupervised& s) -> Status {
            return runKiloVSCodeWithGateway(s, *code_exe);
          },
      });
}

lib::base::Replaceable<std::function<Result<KiloVSCodeProcess>(const lib::proc::Command&)>>&
KiloVSCodeStartSeam() {
  // Created on first use and never destroyed, so it stays usable while the program's other statics
  // are torn down.
  static auto* seam = new lib::base::Replaceable<
      std::function<Result<KiloVSCodeProcess>(const lib::proc::Command&)>>(startVSCode);
  return *seam;
}

}  // namespace kestrova::cli::kilo
