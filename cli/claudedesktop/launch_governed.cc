/*
 * Runs one Claude Desktop session as a chain of stages: prepare the folder and inputs, start the
 * shim, publish where the application finds it, launch, then wait. A stage that makes something
 * registers a closing step for it, and those steps run newest first whether the chain succeeded or
 * stopped early. Whether device management applies is settled in the first stage and steers the
 * later ones, from the shim's port to how the session is published. The run-state file links
 * sessions: a launch records its process group there, and the reclaiming functions read it to end
 * what an earlier supervisor left. Process signals, ownership checks and activation used in
 * reclaiming and launching go largely through replaceable functions defined at the end.
 */
#include "cli/claudedesktop/launch_governed.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/claudedesktop/preflight.h"
#include "cli/claudedesktop/retire.h"
#include "cli/claudedesktop/shim.h"
#include "cli/desktopcommon/context.h"
#include "cli/claudedesktop/sweep.h"
#include "cli/desktopcommon/egress_proxy.h"
#include "cli/desktopcommon/claude_signin.h"
#include "internal/appdirs/appdirs.h"
#include "internal/desktop/desktop.h"
#include "internal/desktopruntime/desktopruntime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/governance/scope.h"
#include "internal/governedenv/env.h"
#include "internal/harness/harness.h"
#include "internal/launch/launch.h"
#include "lib/platform/paths.h"
#include "lib/proc/process.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::ClaudeDesktopMCPEgressHosts;
using desktopcommon::DesktopContextServer;
using desktopcommon::kDesktopContextSocketName;
using desktopcommon::StartClaudeOAuthMonitor;

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using namespace std::chrono_literals;

namespace {

// How long a launched group gets to go once killed, and how often it is
// asked: 50 checks, 100 ms apart.
constexpr int kGroupChecks = 50;
// Shared by the group, supervisor, orphan and activation waits, so changing it stretches or
// shortens them together, except activation, which has its own time limit.
constexpr auto kCheckEvery = 100ms;
// How long an earlier supervisor gets to go, and the marked processes.
constexpr int kSupervisorChecks = 50;
// 30 checks at 100 ms give marked processes about 3 seconds to disappear.
constexpr int kOrphanChecks = 30;
constexpr auto kActivationLimit = 5s;
constexpr auto kShimShutdownLimit = 5s;
// 64 << 10 is 65536 bytes, the read limit passed for the run-state file.
constexpr size_t kMaxRunStateBytes = 64 << 10;

// Once-only clean-up.
std::function<void()> once(std::function<void()> fn) {
  // The flag lives on the heap because std::function is copied: the session hands copies of one
  // clean-up to two closing steps, and both must see the same flag. It is a plain bool, so the
  // copies must be called from one thread.
  auto done = std::make_shared<bool>(false);
  return [done, fn = std::move(fn)] {
    // The flag is set before fn runs, so a nested call returns at once instead of starting the
    // work again.
    if (*done) return;
    *done = true;
    fn();
  };
}

// The result with `err` joined to it.
Status join(Status result, const Error& err) {
  // A successful result turns into err alone; an earlier failure stays first in the joined error,
  // so a clean-up problem never hides what ended the session.
  if (result) return Fail(err);
  return Fail(Error::Join({result.error(), err}));
}

// Closing steps, run in reverse order of registration, each able to join
// its failure to the session's result.
class Closers {
 public:
  void Add(std::function<void(Status&)> step) { steps_.push_back(std::move(step)); }
  // Each step receives the result by reference, sees what the steps before it made of it, and may
  // replace it. A failing step does not stop the rest.
  Status Run(Status result) {
    while (!steps_.empty()) {
      // The step is taken off the list before it is called, so the loop ends even though steps do
      // not remove themselves.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step(result);
    }
    return result;
  }

 private:
  std::vector<std::function<void(Status&)>> steps_;
};

// Zero in either field means absent or unusable, and the reader tests for > 0 before acting on it.
struct RunState {
  pid_t supervisor = 0;
  pid_t pgid = 0;
};

std::optional<RunState> parseRunState(const std::string& text) {
  // The false argument turns off exceptions: malformed text gives a discarded value, which is not
  // an object and so ends in nullopt.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  RunState s;
  auto num = [&doc](const char* key) -> pid_t {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return 0;
    int64_t v = it->get<int64_t>();
    // Accepts 1 up to 2^30 - 1. For example 4242 is kept, while -5, 1073741824 and the string
    // "4242" all become 0. Keeping zero and negatives out matters because the value is later
    // negated for kill, where a target of 0 would mean the caller's own group.
    return v > 0 && v < (int64_t{1} << 30) ? static_cast<pid_t>(v) : 0;
  };
  s.supervisor = num("supervisorPid");
  s.pgid = num("desktopPgid");
  return s;
}

// A failed stat yields the current time rather than an error, so the caller always has a time to
// pass to the supervisor check.
FileTime modTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<DesktopUserDataDir> DesktopUserDataDirFor(bool managed,
                                                 const runtimecaps::RuntimeCapabilities& settings) {
  if (runtimecaps::NativeClientToolsEnabled(settings)) {
    ASSIGN_OR_RETURN(std::string dir, desktop::ThirdPartyUserDataDir());
    // Mode 0700 keeps a newly created folder to its owner.
    if (Status st = fsutil::MkdirAll(dir, 0700); !st) {
      return Fail(Error::Wrap(st.error(), "create Claude Desktop 3P home"));
    }
    DesktopUserDataDir out{.folder = dir, .persistent = true};
    // Under management the clean-up is a function that does nothing rather than an empty one,
    // because the session calls it without testing and calling an empty std::function throws.
    out.cleanup =
        managed ? std::function<void()>([] {}) : once([dir] { (void)RetireDesktopProfile(dir); });
    return out;
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrova-claude-desktop-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the X characters inside pattern, so from here on
  // pattern holds the real path. The clean-up below must therefore capture it after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(
        Error::Wrap(fsutil::PathError("mkdtemp", pattern, errno), "create Claude Desktop runtime"));
  }
  return DesktopUserDataDir{
      .folder = pattern, .persistent = false, .cleanup = once([pattern] {
                                                (void)desktopruntime::RemoveDesktopRuntime(pattern);
                                              })};
}

std::vector<std::string> ClaudeDesktopEnvironment(
    const std::string& folder, const std::string& workspace,
    const runtimecaps::RuntimeCapabilities& settings) {
  std::vector<std::string> env =
      launch::RuntimeHostEnvironmentWith(governedenv::ScrubDesktop, settings);
  auto set = [&env](std::string_view name, const std::string& value) {
    const std::string prefix = std::string(name) + "=";
    // The prefix includes the "=", so a longer variable name that merely starts with this one is
    // kept. Every inherited copy goes before the new entry is appended, which leaves no duplicate
    // for the application to pick up.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  };
  set("CLAUDE_USER_DATA_DIR", folder);
  set("KESTROVA_DESKTOP_WORKSPACE", workspace);
  return env;
}

// Works in two passes: first the group and supervisor named in the run-state file, then whatever
// marked processes can be found without it. A missing or unreadable file only skips the first
// pass.
void ReclaimKestrovaDesktop(std::ostream& err) {
  const std::string file = DesktopRunStateFile();
  if (auto text = fsutil::ReadRegularFile(file, kMaxRunStateBytes); text) {
    // Read before the waits below, so the supervisor is compared with the time the file had when
    // its contents were taken.
    const FileTime written = modTime(file);
    if (std::optional<RunState> s = parseRunState(*text)) {
      // The recorded group id may since have been reused, even by the
      // user's own Claude Desktop: only a group that still holds a marked
      // process is ours to kill.
      if (s->pgid > 0 && DesktopRunStateGroupAlive(s->pgid)) {
        // An error from the ownership check counts as not owned: with no proof that the group is
        // ours, nothing is signalled.
        auto owned = ClaudeDesktopGroupOwnedSeam().Get()(s->pgid);
        if (owned && *owned) {
          err << fmt::format(
                     "Kestrova: terminating previous kestrova Claude Desktop session "
                     "(pgid {})\n",
                     s->pgid)
              << std::flush;
          (void)ClaudeDesktopSignalSeam().Get()(-s->pgid, SIGKILL);
        }
      }
      // Gives the earlier supervisor up to about 5 seconds to finish its own closing steps before
      // this process goes on. It applies even when no group was killed, and a supervisor of 0
      // skips it.
      for (int i = 0; i < kSupervisorChecks && s->supervisor > 0 &&
                      DesktopSupervisorAlive(s->supervisor, written);
           ++i) {
        std::this_thread::sleep_for(kCheckEvery);
      }
    }
    // The file goes even when its text could not be parsed or the supervisor outlasted the wait;
    // an error from the removal is ignored.
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  // The negative target reaches the group the process leads, helpers included. The second signal
  // covers a process that does not lead a group, for which the first finds nothing under that id.
  for (pid_t pid : KestrovaDesktopPIDs()) {
    err << fmt::format("Kestrova: terminating orphaned kestrova Claude Desktop (pid {})\n", pid)
        << std::flush;
    (void)ClaudeDesktopSignalSeam().Get()(-pid, SIGKILL);
    (void)ClaudeDesktopSignalSeam().Get()(pid, SIGKILL);
  }
  // Asks for a fresh list on each check and stops early once it is empty. Survivors are not
  // reported here; EnsureKestrovaDesktopNotRunning looks again and turns them into a failure.
  for (int i = 0; i < kOrphanChecks && !KestrovaDesktopPIDs().empty(); ++i) {
    std::this_thread::sleep_for(kCheckEvery);
  }
  SweepDesktopProfileQuietly(err);
}

Status EnsureKestrovaDesktopNotRunning(std::ostream& err) {
  // This list is wider than the marked one used below: a personal Claude Desktop alone is enough
  // to start the reclaiming, but only marked processes can make this function fail.
  if (ClaudeDesktopMainPIDs().empty()) return Ok();
  ReclaimKestrovaDesktop(err);
  if (!KestrovaDesktopPIDs().empty()) {
    return Fail(
        "a kestrova-launched Claude Desktop is still running and could not be terminated; quit "
        "it and retry");
  }
  return Ok();
}

// Blocks the caller until activation succeeds, the limit passes or ctx ends, whichever comes
// first.
void ActivateClaudeDesktopWindow(const Context& ctx, pid_t pid, std::ostream& err) {
  auto [limited, cancel] = lib::base::WithTimeout(ctx, kActivationLimit);
  Status st = [&]() -> Status {
    const auto activate = ActivateClaudeDesktopPIDSeam().Get();
    // Tries before it waits, so a window that is ready at once costs no delay. The wait doubles as
    // the check for the limit or the session's end, either of which breaks out to the failure.
    for (;;) {
      if (activate(pid)) return Ok();
      if (limited.WaitFor(kCheckEvery)) break;
    }
    return Fail(Error::Wrap(limited.Err().value_or(Error("context ended")),
                            fmt::format("activate process {}", pid)));
  }();
  // Ends the timed context on success and failure alike, before the notice is written.
  cancel();
  if (!st) {
    err << fmt::format(
               "Kestrova: could not show the Claude Desktop window ({}); the session is running "
               "— open Claude from the Dock or taskbar if its window is hidden\n",
               st.error().Message())
        << std::flush;
  }
}

namespace {

// One session's stages in order; each either continues or ends the session,
// and what a stage makes is undone by the closing steps it registers.
class GovernedSession {
 public:
  // The credential and config pointers are dereferenced here, so both must be set, and the
  // session, context and stream must outlive this object, which keeps references to them.
  GovernedSession(const Context& ctx, std::ostream& err, const ClaudeDesktopSession& session)
      : ctx_(ctx),
        err_(err),
        session_(session),
        cred_(*session.credential),
        cfg_(*session.config),
        settings_(cred_.capabilities),
        workspace_(session.workspace) {}

  // The stages sit in a lambda so that an early return leaves only the lambda and the closing
  // steps still run. If the shim fails to start, for instance, only the folder's clean-up has been
  // registered and only that runs.
  Status Run() {
    Status result = [this]() -> Status {
      RETURN_IF_ERROR(Prepare());
      RETURN_IF_ERROR(StartShim());
      RETURN_IF_ERROR(Publish());
      RETURN_IF_ERROR(Launch());
      return Await();
    }();
    return closers_.Run(std::move(result));
  }

 private:
  // The folder, the leftovers of earlier sessions, the models, the MCP
  // egress hosts and, under device management, the workspace it allows.
  Status Prepare() {
    // An empty value means no device management. This comes first because the folder's clean-up,
    // the port and the way of publishing all depend on it.
    ASSIGN_OR_RETURN(managed_, ClaudeDesktopManagedPreflightSeam().Get()(cfg_.Managed));
    ASSIGN_OR_RETURN(data_, DesktopUserDataDirFor(managed_.has_value(), settings_));
    // Registered first and so run last: a temporary folder is removed only after Claude Desktop
    // has been stopped and the shim shut down.
    closers_.Add([cleanup = data_.cleanup](Status&) { cleanup(); });
    // A persistent folder is shared with earlier sessions.
    if (!managed_ && data_.persistent) RETURN_IF_ERROR(EnsureKestrovaDesktopNotRunning(err_));

    models_ = DesktopModels(cred_);
    std::vector<std::string> hosts;
    // Under "llm" no token is asked for and the host list stays empty. Under any other scope a
    // missing or failing platform token ends the session before anything is started.
    if (governance::Parse(session_.scope).value != "llm") {
      Result<std::string> token =
          session_.platform_token ? session_.platform_token(ctx_) : Fail("no platform sign-in");
      if (!token) {
        return Fail(
            Error::Wrap(token.error(), "resolve platform token for Claude Desktop MCP egress"));
      }
      ASSIGN_OR_RETURN(hosts, ClaudeDesktopMCPEgressHosts(&cfg_, *token));
    }
    harness::CredentialView view{
        .has_configuration = true, .client_name = cred_.client_name, .scope = session_.scope};
    // An empty governed name leaves harness_ empty, which later suppresses the attribution notice.
    harness_ = harness::GovernedHarnessName(&view).empty() ? "" : "claude-desktop";
    // Filled once and read by both later stages, so the shim and the written profile work from the
    // same egress hosts.
    inputs_ = {.Executable = session_.executable,
               .Workspace = session_.workspace,
               .Settings = settings_,
               .Harness = harness_,
               .EgressHosts = std::move(hosts),
               .Product = cfg_.Product,
               .Environment = cfg_.Environment,
               .ModelNames = models_.list};

    if (managed_) {
      // Builds the profile a candidate workspace would give, on a copy so that inputs_ is
      // untouched while candidates are compared. The shim has not started yet, so nothing of it
      // can be part of this profile.
      auto profile_for = [this](const std::string& ws) {
        ClaudeDesktopSessionInputs in = inputs_;
        in.Workspace = ws;
        return ClaudeDesktopSessionProfile("", "", "", in);
      };
      // The chosen workspace can differ from the requested one. From here on workspace_ is the one
      // to use; session_.workspace remains the request.
      ASSIGN_OR_RETURN(workspace_, PrepareManagedClaudeDesktopLaunchSeam().Get()(
                                       session_.workspace, profile_for, err_, managed_->Profile));
      inputs_.Workspace = workspace_;
      // Reclaiming waits until the workspace is settled, so a refused workspace leaves an earlier
      // session running.
      ReclaimKestrovaDesktop(err_);
      RETURN_IF_ERROR(EnsureKestrovaDesktopNotRunning(err_));
    }
    return Ok();
  }

  // The inference shim (on the fixed port under device management), the
  // sign-in monitor and the attribution notice.
  Status StartShim() {
    const std::string listen =
        managed_ ? fmt::format("127.0.0.1:{}", managed_->Port) : "127.0.0.1:0";
    ASSIGN_OR_RETURN(std::unique_ptr<ClaudeDesktopShim> started,
                     ClaudeDesktopShim::Start({
                         .listen = listen,
                         .gateway_url = trimTrailingSlashes(cred_.gateway_url),
                         .oauth_token = session_.sign_in,
                         .credential = &cred_,
                         .model_map = models_.map,
                         .egress_hosts = inputs_.EgressHosts,
                         .warn = [this](std::string_view s) { err_ << s << std::flush; },
                         .verbose = session_.verbose,
                         .ca_file = session_.ca_file,
                     }));
    // Becomes shared so that the closing step holds the shim itself as well as the member.
    shim_ = std::move(started);
    closers_.Add([shim = shim_](Status& result) {
      // Uses a background context because ctx_ has often ended by the time closing steps run, and
      // a limit derived from it would expire at once. If 5 seconds are not enough, the shim is
      // closed outright and the error joined.
      auto [down, cancel] = lib::base::WithTimeout(Context::Background(), kShimShutdownLimit);
      Status st = shim->Shutdown(down);
      cancel();
      if (!st) {
        shim->Close();
        result = join(std::move(result),
                      Error::Wrap(st.error(), "shut down Claude Desktop inference shim"));
      }
    });

    if (cred_.requires_client_oauth && session_.sign_in) {
      auto [monitor_ctx, stop] = lib::base::WithCancel(ctx_);
      auto sign_in = session_.sign_in;
      // The monitor only needs to know whether sign-in still works: the check asks for a token,
      // drops it and reports success or the error.
      oauth_monitor_ = StartClaudeOAuthMonitor(
          monitor_ctx,
          [sign_in](const Context&) -> Status {
            Result<std::string> token = sign_in();
            if (!token) return Fail(token.error());
            return Ok();
          },
          [this](std::string_view s) { err_ << s << std::flush; });
      // Stop must come before join, or join would wait on a monitor that was never told to end.
      // The join is required too: destroying a joinable std::thread terminates the program, and
      // the thread's callback writes through this object.
      closers_.Add([this, stop](Status&) {
        stop();
        oauth_monitor_.join();
      });
    }
    if (!harness_.empty()) {
      harness::AnnounceGovernedHarnessAttribution(ctx_, &cfg_, harness_, err_);
    }
    return Ok();
  }

  // Where Claude Desktop finds the session: the control socket under
  // device management, else the profile in its folder.
  Status Publish() {
    const bool persistent = data_.persistent;
    if (managed_) {
      Result<std::string> sock = appdirs::Runtime({kDesktopContextSocketName});
      if (!sock) return Fail(Error::Wrap(sock.error(), "resolve Claude Desktop control socket"));
      harness::EnvMap mcp_env =
          harness::DesktopMCPEnv(workspace_, harness_, shim_->ProxyURL(), settings_);
      control_ = std::make_shared<DesktopContextServer>(
          *sock, shim_->Token(),
          std::map<std::string, std::string>(mcp_env.begin(), mcp_env.end()));
      // The closing step is registered only after Start succeeds, so a server that failed to start
      // is never closed here.
      RETURN_IF_ERROR(control_->Start(ctx_));
      closers_.Add([control = control_](Status& result) {
        if (Status st = control->Close(); !st) result = join(std::move(result), st.error());
      });
      const auto& import = managed_->Profile.ClaudeAiImport;
      if (persistent && import.has_value() && import->Enabled) retireLegacyImports();
    } else {
      // Written with group 0 before there is a process. parseRunState reads that as no group, so a
      // reclaim finds nothing to kill until Launch records the real one.
      WriteDesktopRunState(0);
      // Registered ahead of the profile write so that a failed write still removes the run state.
      closers_.Add([](Status&) { RemoveUnlaunchedDesktopRunState(); });
      RETURN_IF_ERROR(WriteClaudeDesktopProfile(data_.folder, shim_->BaseURL(), shim_->Token(),
                                                shim_->ProxyURL(), inputs_));
      // The profile then carries an enabled import.
      if (persistent && runtimecaps::NativeClientToolsEnabled(settings_)) retireLegacyImports();
    }
    err_ << fmt::format(
                "Kestrova Claude Desktop: settings={}; filesystem={}; shell={}; network={}; "
                "workspace={}\n",
                cred_.ProfileLabel(), settings_.Filesystem, settings_.Shell, settings_.Network,
                workspace_)
         << std::flush;
    return Ok();
  }

  // Claude Desktop leading a process group of its own, recorded in the run
  // state, with the clean-up that stops the group and confirms it gone.
  Status Launch() {
    const std::string app = lib::platform::ClaudeAppExecutable();
    lib::proc::Command cmd{
        .path = app,
        .args = {app},
        .env = ClaudeDesktopEnvironment(data_.folder, workspace_, settings_),
        .std_in = lib::proc::Stdio::Inherit(),
        .std_out = lib::proc::Stdio::Inherit(),
        .std_err = lib::proc::Stdio::Inherit(),
        .grouping = lib::proc::Grouping::kNewGroup,
    };
    // The new group lets a single signal to the negative group id reach Claude Desktop and the
    // children that stay in its group.
    ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> launched, lib::proc::Process::Start(cmd),
                     "launch Claude Desktop");
    child_ = std::move(launched);
    if (control_) control_->SetDesktopPID(child_->Pid());
    // Recorded straight after the start, so that if this supervisor dies the next launch can find
    // the group. Nothing between the start and the next line returns early, so a started process
    // always gets its StopGroup step.
    WriteDesktopRunState(child_->Pgid());
    closers_.Add([this](Status& result) { StopGroup(result); });
    // Runs before the group's clean-up; once-only, it does the work then.
    if (!managed_ && data_.persistent) {
      // Steps run newest first, so this copy retires the profile before the group is stopped. The
      // copy registered in Prepare then finds the shared flag set and does nothing.
      closers_.Add([cleanup = data_.cleanup](Status&) { cleanup(); });
    }
    return Ok();
  }

  // The window and readiness, then until Claude Desktop exits or the
  // context ends.
  Status Await() {
    // Readiness is reported only after the window was shown or the attempt given up, so it can
    // come up to kActivationLimit after the launch.
    ActivateClaudeDesktopWindow(ctx_, child_->Pid(), err_);
    if (session_.ready) {
      RETURN_IF_ERROR(session_.ready(), "report Desktop session readiness");
    }
    // Set just before the wait because from then on the child may be reaped and its id reused. If
    // readiness fails first, the flag stays false and StopGroup knows the id is still the child's.
    wait_started_ = true;
    // Claude Desktop, the shim and the signals, whichever ends first: a
    // Claude Desktop left without its model endpoint is ended too.
    auto [watch, stop_watch] = lib::base::WithCancelCause(ctx_);
    // Ending the watch context is what wakes the wait below when the shim stops. The session's own
    // context is left alone, which lets the code after the wait tell the two causes apart.
    Context::Registration shim_ended = shim_->ServeEnded().OnDone(
        [stop = stop_watch] { stop(Error("Claude Desktop inference shim stopped serving")); });
    Result<lib::proc::ProcessState> exited = child_->Wait(watch);
    shim_ended.Stop();
    stop_watch(lib::base::kCanceled);
    if (!exited) {
      // The session's own end takes precedence: if ctx_ has ended as well, its error is returned
      // even when the shim has also stopped.
      if (!ctx_.Done() && shim_->ServeEnded().Done()) {
        return Fail(Error::Wrap(shim_->ServeEnded().Cause().value_or(Error("serving stopped")),
                                "Claude Desktop inference shim stopped unexpectedly"));
      }
      return Fail(ctx_.Err().value_or(exited.error()));
    }
    // Set only when an exit status was really received; StopGroup relies on it to avoid reaping
    // the child a second time.
    exit_received_ = true;
    if (!exited->Success()) {
      return Fail(fmt::format("Claude Desktop exited: {}", exited->String()));
    }
    return Ok();
  }

  // Kills the group while it is ours, reaps Claude Desktop exactly once, and
  // removes the run state once no marked process is left in the group; a
  // group that stays keeps its run state for the next launch or the sweep.
  void StopGroup(Status& result) {
    // Both ids are taken from child_, so this step is only registered once Launch has set it.
    const pid_t pid = child_->Pid();
    const pid_t pgid = child_->Pgid();
    // Clears the control server's pid before any signal is sent, as the process is about to go.
    if (control_) control_->SetDesktopPID(0);
    const auto owned = ClaudeDesktopGroupOwnedSeam().Get();
    if (wait_started_) {
      Result<bool> mine = owned(pgid);
      if (!mine) {
        result = join(std::move(result), mine.error());
        if (!exit_received_) child_->Wait();
        return;
      }
      // Once waiting has begun the group id may belong to someone else, so it is signalled only if
      // a marked process is still in it. Without a wait the child is unreaped, its id cannot be
      // reused, and the other branch needs no check.
      if (*mine) ::kill(-pgid, SIGKILL);
    } else {
      ::kill(-pgid, SIGKILL);
    }
    // A killed child stays a zombie until it is waited for, so it is reaped before the checks
    // begin.
    if (!exit_received_) child_->Wait();
    for (int i = 0; i < kGroupChecks; ++i) {
      Result<bool> mine = owned(pgid);
      if (!mine) {
        result = join(std::move(result), mine.error());
        return;
      }
      // No marked process left means the group is finished and the file has nothing more to tell a
      // later launch. The error and timeout paths return without touching it.
      if (!*mine) {
        std::error_code ec;
        std::filesystem::remove(DesktopRunStateFile(), ec);
        return;
      }
      std::this_thread::sleep_for(kCheckEvery);
    }
    result = join(std::move(result),
                  Error(fmt::format("Claude Desktop process group {} did not terminate", pid)));
  }

  void retireLegacyImports() {
    // If the personal data folder cannot be resolved, the retirement is skipped without a message;
    // it does not affect the session.
    if (auto personal = desktop::PersonalDataDir(); personal) {
      RetireLegacyDesktopImports(err_, *personal, data_.folder, std::chrono::system_clock::now());
    }
  }

  const Context& ctx_;
  std::ostream& err_;
  const ClaudeDesktopSession& session_;
  gatewaycred::Credential& cred_;
  const config::Config& cfg_;
  // Refers into cred_, so it must stay declared after it: members are initialized in declaration
  // order.
  const runtimecaps::RuntimeCapabilities& settings_;
  Closers closers_;

  std::optional<ClaudeDesktopManagedLaunchState> managed_;
  DesktopUserDataDir data_;
  DesktopModelSet models_;
  std::string harness_;
  ClaudeDesktopSessionInputs inputs_;
  // Starts as the requested workspace and is replaced in Prepare by the one device management
  // allows.
  std::string workspace_;
  std::shared_ptr<ClaudeDesktopShim> shim_;
  std::thread oauth_monitor_;
  std::shared_ptr<DesktopContextServer> control_;
  std::unique_ptr<lib::proc::Process> child_;
  // Touched only by Await and the closing steps, on the session's thread.
  bool wait_started_ = false;
  bool exit_received_ = false;
};

}  // namespace

Status RunClaudeDesktopWithSession(const Context& ctx, std::ostream& err,
                                   const ClaudeDesktopSession& session) {
  return GovernedSession(ctx, err, session).Run();
}

lib::base::Replaceable<ManagedPreflightFunc>& ClaudeDesktopManagedPreflightSeam() {
  // Allocated once and never deleted, so the reference handed out stays valid even while other
  // static objects are being destroyed at exit. The other seams follow the same pattern.
  static auto* seam =
      new lib::base::Replaceable<ManagedPreflightFunc>(ClaudeDesktopManagedPreflight);
  return *seam;
}

lib::base::Replaceable<PrepareManagedLaunchFunc>& PrepareManagedClaudeDesktopLaunchSeam() {
  static auto* seam =
      new lib::base::Replaceable<PrepareManagedLaunchFunc>(PrepareManagedClaudeDesktopLaunch);
  return *seam;
}

lib::base::Replaceable<std::function<Status(pid_t)>>& ActivateClaudeDesktopPIDSeam() {
  // The default always fails, so unless it is replaced, ActivateClaudeDesktopWindow retries until
  // its limit or the session's end and then prints its notice.
  static auto* seam = new lib::base::Replaceable<std::function<Status(pid_t)>>([](pid_t) -> Status {
    return Fail("native Claude Desktop activation is not available in this build");
  });
  return *seam;
}

lib::base::Replaceable<std::function<int(pid_t, int)>>& ClaudeDesktopSignalSeam() {
  // Passes the target through unchanged, so a negative one keeps its meaning of a whole group.
  // StopGroup calls kill directly, so replacing this affects only the reclaiming.
  static auto* seam = new lib::base::Replaceable<std::function<int(pid_t, int)>>(
      [](pid_t target, int sig) { return ::kill(target, sig); });
  return *seam;
}

lib::base::Replaceable<std::function<Result<bool>(pid_t)>>& ClaudeDesktopGroupOwnedSeam() {
  // Used both by the reclaiming and by StopGroup, which treat its error differently: the first
  // takes it as not ours, the second joins it to the session's result.
  static auto* seam = new lib::base::Replaceable<std::function<Result<bool>(pid_t)>>(
      KestrovaDesktopProcessGroupOwned);
  return *seam;
}

}  // namespace kestrova::cli::claudedesktop
