// The Kilo Desktop launch and the supervisor pieces both Kilo desktop
// launches share.
#include "cli/kilo/desktop_session.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/codexdesktop/install_kill.h"
#include "cli/common/governance.h"
#include "cli/desktopcommon/claude_signin.h"
#include "cli/desktopcommon/supervisor.h"
#include "cli/kilo/desktop_install.h"
#include "cli/kilo/desktop_shim.h"
#include "cli/kilo/history.h"
#include "cli/run/kilo_args.h"
#include "cli/run/kilo_launch.h"
#include "cli/run/launch.h"
#include "internal/auth/auth.h"
#include "internal/broker/broker.h"
#include "internal/clientcaps/clientcaps.h"
#include "internal/config/config.h"
#include "internal/desktopruntime/desktopruntime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/governance/scope.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"
#include "internal/subscriber/subscriber.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/proc/process.h"

namespace kestrova::cli::kilo {

using codexdesktop::TerminateCodexDesktopProcessGroup;
using codexdesktop::TerminateCodexDesktopRuntimeProcesses;
using desktopcommon::AddDesktopSupervisorFlags;
using desktopcommon::DesktopAcquireOptions;
using desktopcommon::DesktopGovernanceArgs;
using desktopcommon::DesktopSessionNotifier;
using desktopcommon::DesktopSupervisorFlags;
using desktopcommon::RunDesktopSupervisorBody;
using desktopcommon::StartDesktopSessionSupervisor;

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Args;
using lib::cmdline::Command;
namespace fs = std::filesystem;

namespace {

// Becomes 16 hexadecimal digits in the folder name.
constexpr size_t kRuntimeRandomBytes = 8;
constexpr int kRuntimeAttempts = 8;
// Bounds the wait for an application that has been told to stop, so a stuck one cannot hold up the
// clean-up for good.
constexpr auto kStopWait = std::chrono::seconds(2);

// Asks the seam rather than the build, so tests can choose the platform. Both the foreground
// command and the supervisor call it before looking for an install.
Status platformRefusal() {
  const std::string platform = KiloDesktopPlatformSeam().Get()();
  if (platform == "darwin" || platform == "linux") return Ok();
  return Fail("kilo-desktop currently supports macOS and Linux only");
}

// A folder that already exists is an error here, since mkdir then fails with EEXIST; callers pass
// a path inside a runtime folder they have just made. The chmod restores owner bits that the umask
// may have removed.
Status makePrivateDir(const std::string& path, std::string_view failure) {
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) {
    return Fail(Error::Wrap(fsutil::PathError("mkdir", path, errno), failure));
  }
  return Ok();
}

// Kills the application's group and waits (at most the stop wait) for it.
void stopApplication(lib::proc::Process& app) {
  TerminateCodexDesktopProcessGroup(app.Pid());
  // Built on the background context because the session's own may already be cancelled at this
  // point, which would end the wait at once and leave the child unreaped.
  auto [wait_ctx, cancel] = lib::base::WithTimeout(Context::Background(), kStopWait);
  (void)app.Wait(wait_ctx);
  cancel();
}

// Runs one session from broker to exit. Each resource arms its clean-up step once it exists, and
// steps run in reverse: the application's group is killed, processes of the runtime folder are
// ended and the folder removed, the history claim is released, and the broker closes last. Keep
// that order when adding a step, so that nothing still running loses the folder, the claim or the
// broker it uses.
Status runKiloDesktopWithGateway(const KiloSupervised& s, const KiloDesktopInstall& install) {
  std::ostream& err = s.cmd.ErrOrStderr();
  gatewaycred::Credential& cred = s.cred;
  const runtimecaps::RuntimeCapabilities& caps = cred.capabilities;
  // Comes before the broker and the folder are made, so this refusal has nothing to undo. The
  // capabilities already have the governance scope applied by runKiloSupervisor.
  if (!runtimecaps::NativeClientToolsEnabled(caps)) {
    return Fail(
        "Kilo Desktop cannot be locked down yet: it can open any project folder from inside the "
        "app, and Kilo loads MCP servers and instructions from that folder that Kestrova cannot "
        "switch off. Ask your Kestrova admin to allow native tools in the Kilo Code client "
        "settings, or run `kestrova run kilo` from a checked workspace instead");
  }
  ASSIGN_OR_RETURN(KiloSessionBroker b, startKiloSessionBroker(s.cmd, &s.cfg, cred));
  // Declared after b because the first step refers to b: on every way out, the steps are run or
  // dropped before b is destroyed.
  KiloCleanups cleanups;
  cleanups.Arm([&b]() { return b.broker->Close(); });
  // The lambda is called on the spot, so its whole body runs before Finish does. Any early return
  // inside it therefore still gets the clean-up, with failures joined to its result. Its locals,
  // such as claim and app, are gone by then, which is why the steps armed inside copy the release
  // callback, the path and the pid instead of referring to them.
  return cleanups.Finish([&]() -> Status {
    ASSIGN_OR_RETURN(std::string runtime,
                     createKiloSessionRuntime("create managed Kilo Desktop runtime"));
    Result<KiloHistoryClaim> claim = prepareKiloDesktopData({
        .runtimeDir = runtime,
        .apiURL = s.cfg.Platform.APIURL,
        .identity = s.identity,
        .capabilities = caps,
        .out = &err,
    });
    // No armed step covers the folder yet, so it is removed by hand.
    if (!claim) {
      (void)desktopruntime::RemoveDesktopRuntime(runtime);
      return Fail(claim.error());
    }
    // Armed ahead of the folder's removal, and so run after it: the history stays claimed until
    // the session's processes have been dealt with.
    cleanups.Arm([release = claim->release]() {
      release();
      return Ok();
    });
    // Processes are ended before their folder is deleted, as a live one could write into it again.
    // Both parts are tried even if the first fails, and each failure is kept.
    cleanups.Arm([runtime]() -> Status {
      std::vector<Error> errs;
      if (Status st = TerminateCodexDesktopRuntimeProcesses(runtime); !st) {
        errs.push_back(st.error());
      }
      if (Status st = desktopruntime::RemoveDesktopRuntime(runtime); !st) {
        errs.push_back(Error::Wrap(st.error(), "remove managed Kilo Desktop runtime"));
      }
      if (errs.empty()) return Ok();
      return Fail(Error::Join(std::move(errs)));
    });
    // After the claim: leftovers of an earlier launch recorded in the
    // history are closed by then, so only a Kilo Desktop of the user's
    // own is still found. A listing that fails counts as none.
    if (Result<bool> running = kiloDesktopRunning(); running && *running) {
      return Fail(fmt::format(
          "Kilo Desktop is already running; quit it ({}) and launch again from Kestrova",
          kiloDesktopQuitHint()));
    }
    const std::string xdg_config = runtime + "/xdg-config";
    RETURN_IF_ERROR(makePrivateDir(xdg_config, "create managed Kilo Desktop directory"));
    const std::string token_file = runtime + "/broker-token";
    // Written for the owner only. The launch description below carries the path of this file
    // rather than the token itself.
    RETURN_IF_ERROR(fsutil::WriteFileAtomic(token_file, b.broker->Token(), 0600),
                    "write managed Kilo Desktop broker capability");
    const std::string harness = run::announceGovernedHarness(s.ctx, &s.cfg, cred, s.scope, err);
    const KiloDesktopLaunch launch{
        .RealBinary = install.kilo,
        .BrokerBase = b.broker->BaseURL(),
        .TokenFile = token_file,
        .Models = run::kiloSessionModels(cred),
        .Model = kiloConfigModel(cred),
        .Workspace = s.workspace,
        .MCPCommand = run::kiloMCPCommand(cred, s.self),
        .MCPArgs = run::serveArgs(s.cfg),
        .Instructions = clientcaps::RuntimeInstructions("kilo", caps),
        .Harness = harness,
        .Capabilities = caps,
        .SessionDir = runtime,
    };
    // Everything that can fail without the application, this and the user-data arguments included,
    // is settled before the start, so such an error leaves no process to stop.
    ASSIGN_OR_RETURN(std::vector<std::string> env,
                     kiloDesktopEnvironment(s.self, xdg_config, claim->dir, launch),
                     "encode managed Kilo Desktop launch");
    err << fmt::format(
        "Kestrova Kilo Desktop: settings={}; filesystem={}; shell={}; network={}; workspace={}\n",
        cred.ProfileLabel(), caps.Filesystem, caps.Shell, caps.Network, s.workspace);
    err << std::flush;
    ASSIGN_OR_RETURN(std::vector<std::string> app_args, kiloDesktopPersistentUserDataArgs());

    // The new process group is what lets the application be killed together with its children
    // through its pid; in the supervisor's own group that call could not single them out.
    lib::proc::Command start{
        .path = install.app,
        .env = env,
        .dir = s.workspace,
        .std_in = lib::proc::Stdio::Inherit(),
        .std_out = lib::proc::Stdio::Inherit(),
        .std_err = lib::proc::Stdio::Inherit(),
        .grouping = lib::proc::Grouping::kNewGroup,
    };
    // The first argument is the program's own path, by convention; the user-data arguments follow
    // it and are empty on macOS.
    start.args.push_back(install.app);
    start.args.insert(start.args.end(), app_args.begin(), app_args.end());
    ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> app, lib::proc::Process::Start(start),
                     "launch Kilo Desktop");
    // Recorded before readiness is reported, so a later launch can find and close this process
    // should the supervisor die without cleaning up.
    claim->record(app->Pid());
    // The step that kills the group is not armed yet, so a failed report has to stop the
    // application here.
    if (Status st = s.ready(); !st) {
      stopApplication(*app);
      return Fail(Error::Wrap(st.error(), "report Kilo Desktop session readiness"));
    }
    // Also runs after a normal exit, to end children that outlived the main process. Only the pid
    // is captured, since the Process object is gone when this runs.
    cleanups.Arm([pid = app->Pid()]() {
      TerminateCodexDesktopProcessGroup(pid);
      return Ok();
    });
    // Waiting under the watch's context, not s.ctx directly, lets a broker failure end the wait as
    // well as a signal; otherwise the application would stay open with no working broker.
    broker::ServeWatch watch(s.ctx, b.broker.get());
    Result<lib::proc::ProcessState> done = app->Wait(watch.Ctx());
    if (!done) {
      stopApplication(*app);
      // The causes are tried in order: a broker failure first, then the cancelled session, then
      // the error of the wait itself. Reporting only the last would hide why the wait was cut
      // short.
      if (std::optional<Error> failed = watch.Failure()) {
        return Fail(Error::Wrap(*failed, "Kilo Desktop inference broker stopped unexpectedly"));
      }
      return Fail(s.ctx.Err().value_or(done.error()));
    }
    if (done->Success()) return Ok();
    return Fail(Error::Wrap(Error(done->String()), "Kilo Desktop exited"));
  }());
}

}  // namespace

// These are defined here because the header only forward-declares Broker and RunAuthMonitor, and a
// unique_ptr needs the complete type to destroy what it holds.
KiloSessionBroker::KiloSessionBroker() = default;
KiloSessionBroker::~KiloSessionBroker() = default;
KiloSessionBroker::KiloSessionBroker(KiloSessionBroker&&) noexcept = default;

Result<KiloSessionBroker> startKiloSessionBroker(Command& cmd, const config::Config* cfg,
                                                 gatewaycred::Credential& cred) {
  const Context& ctx = cmd.GetContext();
  std::ostream& err = cmd.ErrOrStderr();
  ASSIGN_OR_RETURN(launch::SubscriberLoader loader,
                   subscriber::SessionOAuthResolver(ctx, "kilo", cred.requires_client_oauth));
  KiloSessionBroker out;
  ASSIGN_OR_RETURN(out.broker,
                   broker::Broker::Start({
                       .credential = &cred,
                       .subscriber = std::move(loader),
                       .warn = [&err](std::string_view s) { err << s << std::flush; },
                       .policy = run::kiloBrokerPolicy(cred),
                       .observe_claude_answer = desktopcommon::ObserveBrokerClaudeAnswer,
                   }));
  // Created only once the broker has started. A headless credential passes no configuration, which
  // leaves the monitor without a sign-in to look after.
  out.monitor = std::make_unique<run::RunAuthMonitor>(ctx, cred.headless ? nullptr : cfg, err);
  return out;
}

// An entry that is present but empty gives the same answer as a missing one.
std::string kiloConfigModel(const gatewaycred::Credential& cred) {
  auto it = cred.config.find("model");
  return it == cred.config.end() ? std::string() : it->second;
}

// Relies on mkdir failing for a name that is taken, so a folder made by someone else is never
// adopted. A collision draws new random bytes; the loop has no condition of its own and ends only
// through its returns.
Result<std::string> createKiloSessionRuntime(const std::string& failure) {
  for (int i = 0;; ++i) {
    ASSIGN_OR_RETURN(std::string random, lib::crypto::RandomBytes(kRuntimeRandomBytes), failure);
    const std::string path = "/tmp/kvkd-" + lib::base::HexEncode(random);
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The umask may have taken bits the folder must not lack.
      if (::chmod(path.c_str(), 0700) != 0) {
        // Saved first because rmdir may overwrite errno before the message is built.
        const int e = errno;
        ::rmdir(path.c_str());
        return Fail(Error::Wrap(fsutil::PathError("chmod", path, e), failure));
      }
      return path;
    }
    // Only a taken name is worth another try. With i counting from 0, the eighth collision (i = 7)
    // gives up; any other error ends the loop on its first occurrence.
    if (errno != EEXIST || i + 1 == kRuntimeAttempts) {
      return Fail(Error::Wrap(fsutil::PathError("mkdir", path, errno), failure));
    }
  }
}

// Covers a return that never reached Finish. After Finish the list is empty, so no step runs
// twice; failures met here are dropped, as a destructor has nobody to report them to.
KiloCleanups::~KiloCleanups() { (void)Finish(Ok()); }

void KiloCleanups::Arm(std::function<Status()> step) { steps_.push_back(std::move(step)); }

// Say steps A, B and C are armed and the launch failed with R: C, B and A run in that order, and
// if B fails the answer joins R and B's error. A failing step never stops the ones after it.
Status KiloCleanups::Finish(Status result) {
  std::vector<Error> errs;
  if (!result) errs.push_back(result.error());
  while (!steps_.empty()) {
    std::function<Status()> step = std::move(steps_.back());
    // Taken off the list before it runs, so a step cannot be started again from within itself.
    steps_.pop_back();
    if (Status st = step(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  // A lone error is returned as it is, so its message is not changed by joining.
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

std::function<Result<std::string>()> kiloSessionIdentity(const gatewaycred::Credential& cred,
                                                         const Context& ctx) {
  // The token function is looked up and called on each use, so the callback holds no token that
  // could go stale.
  return [&cred, &ctx]() -> Result<std::string> {
    if (!cred.AccessTokenFunc()) return Fail("the session has no Kestrova sign-in");
    return cred.AccessTokenFunc()(ctx);
  };
}

// The order matters: workspace, the caller's checks and the scope are settled before a credential
// is asked for, so a refusal on local grounds costs none. A failure at any stage is returned to
// RunDesktopSupervisorBody.
Status runKiloSupervisor(Command& cmd, const DesktopSupervisorFlags& flags,
                         const KiloSupervisorRun& run) {
  std::ostream& err = cmd.ErrOrStderr();
  return RunDesktopSupervisorBody(
      cmd.GetContext(), flags.Options(),
      [&](const Context& ctx, DesktopSessionNotifier& notifier) -> Status {
        ASSIGN_OR_RETURN(const std::string workspace,
                         flags.Workspace(run.workspace_required, run.workspace_failure));
        RETURN_IF_ERROR(run.checks(workspace));
        ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
        governance::Scope scope =
            governance::Parse(common::supervisorGovernanceScope(ctx, flags.governance, err).value);
        RETURN_IF_ERROR(run::kiloScopeRefusal(scope));
        const config::Config cfg = run::governedRunnerConfig();
        // Lives in this lambda because the token callback below refers to it; it stays alive until
        // WithCredential has returned.
        std::unique_ptr<auth::AuthManager> mgr = launch::NewRunAuthManager(cfg);
        gatewaycred::AcquireOptions acquire = DesktopAcquireOptions(
            cfg, "kilo", [&mgr](const Context& c) { return mgr->GetAccessTokenContext(c); }, err);
        return gatewaycred::WithCredential(
            ctx, acquire, [&](gatewaycred::Credential& cred) -> Status {
              // Has to precede the body, which reads the capabilities from the credential for its
              // refusal, the broker policy and the instructions.
              cred.capabilities = run::scopedRuntimeCapabilities(scope, cred.capabilities);
              // Mostly references to locals of these lambdas, so a body must finish its work
              // before it returns and keep nothing of this for later.
              return run.body(KiloSupervised{
                  .ctx = ctx,
                  .cmd = cmd,
                  .cfg = cfg,
                  .cred = cred,
                  .workspace = workspace,
                  .self = self,
                  .scope = scope.value,
                  .identity = kiloSessionIdentity(cred, ctx),
                  .ready = [&notifier]() -> Status {
                    notifier.Notify(Ok());
                    return Ok();
                  },
              });
            });
      });
}

std::unique_ptr<Command> newKiloSupervisorCmd(const std::string& use, const std::string& short_help,
                                              const std::string& workspace_help,
                                              KiloSupervisorRun run) {
  // Shared ownership, because the command is parsed and run after this function has returned: the
  // flags filled in then must be the very object the run callback reads, and that callback has to
  // stay copyable.
  auto flags = std::make_shared<DesktopSupervisorFlags>();
  auto shared = std::make_shared<KiloSupervisorRun>(std::move(run));
  auto cmd = std::make_unique<Command>(lib::cmdline::CommandSpec{
      .use = use,
      .short_help = short_help,
      .hidden = true,
      .args = lib::cmdline::NoArgs(),
      .run = [flags, shared](Command& self, const Args&) -> Status {
        return runKiloSupervisor(self, *flags, *shared);
      },
  });
  // A supervisor's failures go to its log and the readiness line, where a
  // usage text helps no one.
  cmd->silence_usage = true;
  AddDesktopSupervisorFlags(*cmd, *flags, workspace_help, /*hidden_profile=*/false);
  return cmd;
}

// Refuses an unsuitable scope while the user's terminal is still attached, then passes the scope
// on as arguments, so the supervisor need not look it up anew and reach another answer.
Status startKiloSupervisor(Command& cmd, const std::string& workspace,
                           const std::string& hidden_command, const std::string& label) {
  const config::Config cfg = run::governedRunnerConfig();
  governance::Scope scope =
      common::launchGovernanceScope(cmd.GetContext(), &cfg, cmd.ErrOrStderr());
  RETURN_IF_ERROR(run::kiloScopeRefusal(governance::Parse(scope.value)));
  ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
  return StartDesktopSessionSupervisor(cmd.GetContext(), cmd.ErrOrStderr(),
                                       {.workspace = workspace,
                                        .executable = self,
                                        .hidden_command = hidden_command,
                                        .label = label,
                                        .extra_args = DesktopGovernanceArgs(scope.value),
                                        .environment = cfg.Environment,
                                        .product = cfg.Product});
}

// The resolved install is thrown away: this call only makes a missing or mismatched one fail
// before a supervisor is started. The supervisor resolves it again for itself.
Status runKiloDesktop(Command& cmd, const std::string& workspace) {
  RETURN_IF_ERROR(platformRefusal());
  RETURN_IF_ERROR(resolveKiloDesktopInstall(KiloDesktopInstallDirSeam().Get()(), kBuildArch));
  RETURN_IF_ERROR(run::rejectKiloHomeConfig());
  return startKiloSupervisor(cmd, workspace, kKiloDesktopSessionCommand, "Kilo");
}

std::unique_ptr<Command> NewKiloDesktopSessionCmd() {
  // Filled by checks and read by body, which works because runKiloSupervisor calls checks first
  // and stops if it fails.
  auto install = std::make_shared<KiloDesktopInstall>();
  return newKiloSupervisorCmd(
      kKiloDesktopSessionCommand, "Supervise one governed Kilo Desktop session",
      "Workspace presented to Kilo Desktop",
      KiloSupervisorRun{
          .workspace_required = "Kilo Desktop session workspace is required",
          .workspace_failure = "resolve Kilo Desktop session workspace",
          .checks = [install](const std::string&) -> Status {
            // The foreground command made the same checks, but in another process; the install or
            // the home configuration may have changed since, and the paths found there are not
            // handed over.
            RETURN_IF_ERROR(platformRefusal());
            ASSIGN_OR_RETURN(*install, resolveKiloDesktopInstall(
                                           KiloDesktopInstallDirSeam().Get()(), kBuildArch));
            return run::rejectKiloHomeConfig();
          },
          .body = [install](const KiloSupervised& s) -> Status {
            return runKiloDesktopWithGateway(s, *install);
          },
      });
}

}  // namespace kestrova::cli::kilo
