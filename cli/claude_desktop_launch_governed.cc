/*
 * Runs one governed Claude Desktop session from preparation to clean-up. The session picks a
 * user-data folder, starts a local inference shim, writes a profile or serves live values on a
 * control socket, then launches the app in its own process group and waits for it. Each resource
 * registers a closing step as it is acquired, and the steps run in reverse order however the
 * session ends. The run-state file and the marked processes let a later launch find and kill what
 * an earlier one left behind. Calls that touch the system go through replaceable seams whose
 * defaults are at the end.
 */
#include "cli/claude_desktop_launch_governed.h"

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

#include "cli/claude_desktop_instances.h"
#include "cli/claude_desktop_retire.h"
#include "cli/claude_desktop_shim.h"
#include "cli/desktop_context.h"
#include "cli/desktop_sweep.h"
#include "cli/mcp_egress_proxy.h"
#include "cli/claude_signin.h"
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

namespace kestrova::cli {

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
constexpr auto kCheckEvery = 100ms;
// How long an earlier supervisor gets to go, and the marked processes.
constexpr int kSupervisorChecks = 50;
// With checks 100 ms apart, 50 give an earlier supervisor up to 5 s and 30 give the marked
// processes up to 3 s.
constexpr int kOrphanChecks = 30;
constexpr auto kActivationLimit = 5s;
constexpr auto kShimShutdownLimit = 5s;
constexpr size_t kMaxRunStateBytes = 64 << 10;

// Once-only clean-up.
std::function<void()> once(std::function<void()> fn) {
  // The flag is shared by all copies of the returned function. That matters because a session may
  // register the same clean-up in two closing steps, and only the first to run may act.
  auto done = std::make_shared<bool>(false);
  return [done, fn = std::move(fn)] {
    // The flag is set before fn is called, so a clean-up that throws is not tried again.
    if (*done) return;
    *done = true;
    fn();
  };
}

// The result with `err` joined to it.
Status join(Status result, const Error& err) {
  // A success gives way to err; an earlier failure is kept first and err added to it, so a
  // clean-up problem never hides why the session ended.
  if (result) return Fail(err);
  return Fail(Error::Join({result.error(), err}));
}

// Closing steps, run in reverse order of registration, each able to join
// its failure to the session's result.
class Closers {
 public:
  void Add(std::function<void(Status&)> step) { steps_.push_back(std::move(step)); }
  Status Run(Status result) {
    // Each step is taken off the list before it is called, so it runs once, and it sees the result
    // as left by the steps before it.
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step(result);
    }
    return result;
  }

 private:
  std::vector<std::function<void(Status&)>> steps_;
};

// What the closing steps read after the session's own frame is gone.
struct SessionMarks {
  // Set just before the wait for the child. From then on the child may have been reaped and its
  // group id reused, so the closing step must check ownership before it kills.
  bool wait_started = false;
  // Set only when the wait returned an exit state; otherwise the closing step still has to reap
  // the child.
  bool exit_received = false;
  std::thread oauth_monitor;
};

// In both fields 0 means no usable id, and callers test for > 0 before using one.
struct RunState {
  pid_t supervisor = 0;
  pid_t pgid = 0;
};

std::optional<RunState> parseRunState(const std::string& text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // gives nullopt like any other wrong shape.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  RunState s;
  // Keeps whole numbers from 1 to 2^30 - 1 and turns the rest into 0: 4242 stays, while -5, 2^30,
  // the string "4242" and a missing key all become 0. One bad field does not discard the other.
  auto num = [&doc](const char* key) -> pid_t {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return 0;
    int64_t v = it->get<int64_t>();
    return v > 0 && v < (int64_t{1} << 30) ? static_cast<pid_t>(v) : 0;
  };
  s.supervisor = num("supervisorPid");
  s.pgid = num("desktopPgid");
  return s;
}

FileTime modTime(const std::string& path) {
  struct stat st;
  // If the file cannot be examined, the present moment stands in for its time.
  if (::stat(path.c_str(), &st) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Chooses between two kinds of folder. With native client tools the folder is a fixed one that
// outlives the session, and its clean-up retires the profile inside it, or does nothing when the
// device is managed. Otherwise it is a new temporary folder, which its clean-up removes.
Result<DesktopUserDataDir> DesktopUserDataDirFor(bool managed,
                                                 const runtimecaps::RuntimeCapabilities& settings) {
  if (runtimecaps::NativeClientToolsEnabled(settings)) {
    ASSIGN_OR_RETURN(std::string dir, desktop::ThirdPartyUserDataDir());
    if (Status st = fsutil::MkdirAll(dir, 0700); !st) {
      return Fail(Error::Wrap(st.error(), "create Claude Desktop 3P home"));
    }
    DesktopUserDataDir out{.folder = dir, .persistent = true};
    out.cleanup =
        managed ? std::function<void()>([] {}) : once([dir] { (void)RetireDesktopProfile(dir); });
    return out;
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrova-claude-desktop-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the real folder name that
  // the clean-up captures.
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
  // Replaces a variable instead of adding a second one, since a program given duplicates may read
  // either. The prefix includes the "=", so setting NAME drops "NAME=old" but keeps "NAME_X=1".
  auto set = [&env](std::string_view name, const std::string& value) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  };
  set("CLAUDE_USER_DATA_DIR", folder);
  set("KESTROVA_DESKTOP_WORKSPACE", workspace);
  return env;
}

// Ends what earlier sessions left, in two passes: first the group and supervisor named in the
// run-state file, then any process that still carries the mark, which also covers a lost or
// unreadable file. The profile is swept last, once those processes have had time to go.
void ReclaimKestrovaDesktop(std::ostream& err) {
  const std::string file = DesktopRunStateFile();
  if (auto text = fsutil::ReadRegularFile(file, kMaxRunStateBytes); text) {
    // Read before the file is removed below; the supervisor check needs the time at which the
    // recorded id was written.
    const FileTime written = modTime(file);
    if (std::optional<RunState> s = parseRunState(*text)) {
      // The recorded group id may since have been reused, even by the
      // user's own Claude Desktop: only a group that still holds a marked
      // process is ours to kill.
      if (s->pgid > 0 && DesktopRunStateGroupAlive(s->pgid)) {
        auto owned = ClaudeDesktopGroupOwnedSeam().Get()(s->pgid);
        // Both an error and a plain "no" leave the group alone: without proof of ownership nothing
        // is killed.
        if (owned && *owned) {
          err << fmt::format(
                     "Kestrova: terminating previous kestrova Claude Desktop session "
                     "(pgid {})\n",
                     s->pgid)
              << std::flush;
          (void)ClaudeDesktopSignalSeam().Get()(-s->pgid, SIGKILL);
        }
      }
      // Waits up to 5 s for the earlier supervisor to finish by itself; it is not signalled here.
      // An id of 0 skips the wait.
      for (int i = 0; i < kSupervisorChecks && s->supervisor > 0 &&
                      DesktopSupervisorAlive(s->supervisor, written);
           ++i) {
        std::this_thread::sleep_for(kCheckEvery);
      }
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  // Each process is signalled twice: -pid reaches the whole group if it leads one, and pid reaches
  // the process itself if it does not.
  for (pid_t pid : KestrovaDesktopPIDs()) {
    err << fmt::format("Kestrova: terminating orphaned kestrova Claude Desktop (pid {})\n", pid)
        << std::flush;
    (void)ClaudeDesktopSignalSeam().Get()(-pid, SIGKILL);
    (void)ClaudeDesktopSignalSeam().Get()(pid, SIGKILL);
  }
  for (int i = 0; i < kOrphanChecks && !KestrovaDesktopPIDs().empty(); ++i) {
    std::this_thread::sleep_for(kCheckEvery);
  }
  SweepDesktopProfileQuietly(err);
}

Status EnsureKestrovaDesktopNotRunning(std::ostream& err) {
  // With no Claude Desktop running at all there is nothing to reclaim, so the waits and the sweep
  // are skipped.
  if (ClaudeDesktopMainPIDs().empty()) return Ok();
  ReclaimKestrovaDesktop(err);
  // Asks only about processes we launched, so the user's own Claude Desktop does not block a
  // launch.
  if (!KestrovaDesktopPIDs().empty()) {
    return Fail(
        "a kestrova-launched Claude Desktop is still running and could not be terminated; quit "
        "it and retry");
  }
  return Ok();
}

// Tries at once and then every 100 ms, until the window is shown, 5 s have passed or the caller's
// context ends. It returns nothing: a hidden window is only a warning, as the session works
// without it.
void ActivateClaudeDesktopWindow(const Context& ctx, pid_t pid, std::ostream& err) {
  auto [limited, cancel] = lib::base::WithTimeout(ctx, kActivationLimit);
  Status st = [&]() -> Status {
    const auto activate = ActivateClaudeDesktopPIDSeam().Get();
    for (;;) {
      if (activate(pid)) return Ok();
      // True means the context ended during the pause, so the loop gives up; false means it is
      // time for another try.
      if (limited.WaitFor(kCheckEvery)) break;
    }
    return Fail(Error::Wrap(limited.Err().value_or(Error("context ended")),
                            fmt::format("activate process {}", pid)));
  }();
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

// Carries out the session's steps in order and returns at the first failure. It never cleans up
// itself: whatever must be undone is added to closers as soon as it exists, so an early return
// undoes just what was reached.
Status runSession(const Context& ctx, std::ostream& err, const ClaudeDesktopSession& session,
                  Closers& closers, SessionMarks& marks) {
  gatewaycred::Credential& cred = *session.credential;
  const config::Config& cfg = *session.config;
  const runtimecaps::RuntimeCapabilities& settings = cred.capabilities;

  // 1. Device management.
  ASSIGN_OR_RETURN(std::optional<ClaudeDesktopManagedLaunchState> managed_state,
                   ClaudeDesktopManagedPreflightSeam().Get()(cfg.Managed));
  const bool managed = managed_state.has_value();

  // 2. The user-data folder, cleaned up last.
  ASSIGN_OR_RETURN(DesktopUserDataDir data, DesktopUserDataDirFor(managed, settings));
  // Registered first and therefore run last, when the shim and the app that use the folder have
  // been closed.
  closers.Add([cleanup = data.cleanup](Status&) { cleanup(); });

  // 3. A persistent folder is shared with earlier sessions.
  if (!managed && data.persistent) RETURN_IF_ERROR(EnsureKestrovaDesktopNotRunning(err));

  // 4-6. Models, egress hosts, harness.
  DesktopModelSet models = DesktopModels(cred);
  std::vector<std::string> hosts;
  // Only the "llm" scope goes without a platform token and egress hosts; for any other, failing to
  // get either ends the launch.
  if (governance::Parse(session.scope).value != "llm") {
    Result<std::string> token =
        session.platform_token ? session.platform_token(ctx) : Fail("no platform sign-in");
    if (!token) {
      return Fail(
          Error::Wrap(token.error(), "resolve platform token for Claude Desktop MCP egress"));
    }
    Result<std::vector<std::string>> got = ClaudeDesktopMCPEgressHosts(&cfg, *token);
    if (!got) return Fail(got.error());
    hosts = std::move(*got);
  }
  harness::CredentialView view{
      .has_configuration = true, .client_name = cred.client_name, .scope = session.scope};
  const std::string harness_label =
      harness::GovernedHarnessName(&view).empty() ? "" : "claude-desktop";
  const ClaudeDesktopSessionInputs inputs{.Executable = session.executable,
                                          .Workspace = session.workspace,
                                          .Settings = settings,
                                          .Harness = harness_label,
                                          .EgressHosts = hosts,
                                          .Product = cfg.Product,
                                          .Environment = cfg.Environment,
                                          .ModelNames = models.list};

  // 7. Where the shim listens, and the workspace Claude Desktop is shown.
  std::string workspace = session.workspace;
  // Port 0 lets the system pick a free port, which the profile then learns from the shim. A
  // managed launch replaces it with the port of the managed state.
  std::string listen = "127.0.0.1:0";
  if (managed) {
    // Builds the profile for a candidate workspace with the three shim values left blank, as the
    // shim has not started yet.
    auto profile_for = [&inputs](const std::string& ws) {
      ClaudeDesktopSessionInputs in = inputs;
      in.Workspace = ws;
      return ClaudeDesktopSessionProfile("", "", "", in);
    };
    Result<std::string> ws = PrepareManagedClaudeDesktopLaunchSeam().Get()(
        session.workspace, profile_for, err, managed_state->Profile);
    if (!ws) return Fail(ws.error());
    workspace = *ws;
    // The managed port is fixed, so an earlier session that may still hold it has to go before the
    // shim listens. The reclaim is called directly because the check after it returns early when
    // no Claude Desktop is running.
    ReclaimKestrovaDesktop(err);
    RETURN_IF_ERROR(EnsureKestrovaDesktopNotRunning(err));
    listen = fmt::format("127.0.0.1:{}", managed_state->Port);
  }

  // 8. The inference shim, shut down after everything that uses it.
  Result<std::unique_ptr<ClaudeDesktopShim>> started = ClaudeDesktopShim::Start({
      .listen = listen,
      .gateway_url = trimTrailingSlashes(cred.gateway_url),
      .oauth_token = session.sign_in,
      .credential = &cred,
      .model_map = models.map,
      .egress_hosts = hosts,
      .warn = [&err](std::string_view s) { err << s << std::flush; },
      .ca_file = session.ca_file,
  });
  if (!started) return Fail(started.error());
  std::shared_ptr<ClaudeDesktopShim> shim = std::move(*started);
  closers.Add([shim](Status& result) {
    // Uses a fresh context, since the session's own may be the very thing that ended. If an
    // orderly shutdown takes longer than 5 s or fails, the shim is closed outright and the failure
    // reported.
    auto [down, cancel] = lib::base::WithTimeout(Context::Background(), kShimShutdownLimit);
    Status st = shim->Shutdown(down);
    cancel();
    if (!st) {
      shim->Close();
      result = join(std::move(result),
                    Error::Wrap(st.error(), "shut down Claude Desktop inference shim"));
    }
  });

  // 9. The user's own Claude sign-in, watched while it is passed through.
  auto [monitor_ctx, stop_monitor] = lib::base::WithCancel(ctx);
  if (cred.requires_client_oauth && session.sign_in) {
    auto sign_in = session.sign_in;
    marks.oauth_monitor = StartClaudeOAuthMonitor(
        monitor_ctx,
        [sign_in](const Context&) -> Status {
          Result<std::string> token = sign_in();
          if (!token) return Fail(token.error());
          return Ok();
        },
        [&err](std::string_view s) { err << s << std::flush; });
  }
  // Runs before the shim's closing step. The monitor is told to stop and then joined, because
  // destroying a std::thread that is still joinable ends the process; without a monitor there is
  // nothing to join.
  closers.Add([&marks, stop = stop_monitor](Status&) {
    stop();
    if (marks.oauth_monitor.joinable()) marks.oauth_monitor.join();
  });

  // 10. Attribution of the gateway's tool calls.
  if (!harness_label.empty()) {
    harness::AnnounceGovernedHarnessAttribution(ctx, &cfg, harness_label, err);
  }

  // 11. The profile, or the control socket that serves its live values.
  std::shared_ptr<DesktopContextServer> control;
  if (managed) {
    Result<std::string> sock = appdirs::Runtime({kDesktopContextSocketName});
    if (!sock) {
      return Fail(Error::Wrap(sock.error(), "resolve Claude Desktop control socket"));
    }
    // Needs the shim's proxy address, which is why the shim is started before the control socket.
    harness::EnvMap mcp_env =
        harness::DesktopMCPEnv(workspace, harness_label, shim->ProxyURL(), settings);
    control = std::make_shared<DesktopContextServer>(
        *sock, shim->Token(), std::map<std::string, std::string>(mcp_env.begin(), mcp_env.end()));
    if (Status st = control->Start(ctx); !st) return st;
    closers.Add([control](Status& result) {
      if (Status st = control->Close(); !st) result = join(std::move(result), st.error());
    });
    const auto& import = managed_state->Profile.ClaudeAiImport;
    if (data.persistent && import.has_value() && import->Enabled) {
      if (auto personal = desktop::PersonalDataDir(); personal) {
        RetireLegacyDesktopImports(err, *personal, data.folder, std::chrono::system_clock::now());
      }
    }
  } else {
    // Group 0 says that nothing has been launched yet, so a reclaim reading this state has no
    // group to kill. The real id is written right after the launch.
    WriteDesktopRunState(0);
    closers.Add([](Status&) { RemoveUnlaunchedDesktopRunState(); });
    RETURN_IF_ERROR(
        WriteClaudeDesktopProfile(data.folder, shim->BaseURL(), shim->Token(), shim->ProxyURL(),
                                  ClaudeDesktopSessionInputs{.Executable = inputs.Executable,
                                                             .Workspace = workspace,
                                                             .Settings = inputs.Settings,
                                                             .Harness = inputs.Harness,
                                                             .EgressHosts = inputs.EgressHosts,
                                                             .Product = inputs.Product,
                                                             .Environment = inputs.Environment,
                                                             .ModelNames = inputs.ModelNames}));
    if (data.persistent && runtimecaps::NativeClientToolsEnabled(settings)) {
      if (auto personal = desktop::PersonalDataDir(); personal) {
        RetireLegacyDesktopImports(err, *personal, data.folder, std::chrono::system_clock::now());
      }
    }
  }

  // 12. What this session allows.
  err << fmt::format(
             "Kestrova Claude Desktop: settings={}; filesystem={}; shell={}; network={}; "
             "workspace={}\n",
             cred.ProfileLabel(), settings.Filesystem, settings.Shell, settings.Network, workspace)
      << std::flush;

  // 13-14. Claude Desktop, leading a process group of its own.
  const std::string app = lib::platform::ClaudeAppExecutable();
  // A group of its own lets the closing step kill the app and its helpers through -pgid without
  // hitting this process.
  lib::proc::Command cmd{
      .path = app,
      .args = {app},
      .env = ClaudeDesktopEnvironment(data.folder, workspace, settings),
      .std_in = lib::proc::Stdio::Inherit(),
      .std_out = lib::proc::Stdio::Inherit(),
      .std_err = lib::proc::Stdio::Inherit(),
      .grouping = lib::proc::Grouping::kNewGroup,
  };
  Result<std::unique_ptr<lib::proc::Process>> launched = lib::proc::Process::Start(cmd);
  if (!launched) {
    return Fail(Error::Wrap(launched.error(), "launch Claude Desktop"));
  }
  std::shared_ptr<lib::proc::Process> child = std::move(*launched);
  const pid_t pid = child->Pid();
  const pid_t pgid = child->Pgid();

  // 15-16. Who may ask the control socket, and the run state that names
  // the group.
  if (control) control->SetDesktopPID(pid);
  WriteDesktopRunState(pgid);
  // Kills the group, reaps the child and then waits for the group to empty. Before the wait has
  // started, the child is unreaped and its id cannot have been reused, so the kill needs no check;
  // afterwards it happens only if the group still proves to be ours.
  closers.Add([&marks, child, pid, pgid, control](Status& result) {
    if (control) control->SetDesktopPID(0);
    const auto owned = ClaudeDesktopGroupOwnedSeam().Get();
    if (marks.wait_started) {
      Result<bool> mine = owned(pgid);
      if (!mine) {
        result = join(std::move(result), mine.error());
        if (!marks.exit_received) child->Wait();
        return;
      }
      if (*mine) ::kill(-pgid, SIGKILL);
    } else {
      ::kill(-pgid, SIGKILL);
    }
    if (!marks.exit_received) child->Wait();
    // Up to 50 checks, 100 ms apart, so about 5 s. The run-state file is removed only once the
    // group is gone; on an error or a timeout it stays, so that a later reclaim can still find the
    // group.
    for (int i = 0; i < kGroupChecks; ++i) {
      Result<bool> mine = owned(pgid);
      if (!mine) {
        result = join(std::move(result), mine.error());
        return;
      }
      if (!*mine) {
        std::error_code ec;
        std::filesystem::remove(DesktopRunStateFile(), ec);
        return;
      }
      std::this_thread::sleep_for(kCheckEvery);
    }
    result = join(std::move(result),
                  Error(fmt::format("Claude Desktop process group {} did not terminate", pid)));
  });
  if (!managed && data.persistent) {
    // The same clean-up as in step 2, now registered last and so run first, before the group is
    // killed. The earlier registration then does nothing, as the two share one flag.
    closers.Add([cleanup = data.cleanup](Status&) { cleanup(); });
  }

  // 17-18. The window, then readiness.
  ActivateClaudeDesktopWindow(ctx, pid, err);
  // Readiness is reported whether or not the window could be shown; a failed report ends the
  // session, and the closing steps take the app down.
  if (session.ready) {
    if (Status st = session.ready(); !st) {
      return Fail(Error::Wrap(st.error(), "report Desktop session readiness"));
    }
  }

  // 19-20. Until Claude Desktop exits or the context ends.
  marks.wait_started = true;
  Result<lib::proc::ProcessState> exited = child->Wait(ctx);
  // If the context ended, its error is returned as the cause, not the wait's own. exit_received
  // stays false, so the closing step reaps the child after the kill.
  if (!exited) return Fail(ctx.Err().value_or(exited.error()));
  marks.exit_received = true;
  if (!exited->Success()) {
    return Fail(fmt::format("Claude Desktop exited: {}", exited->String()));
  }
  return Ok();
}

}  // namespace

// Owns the closing steps and the marks, because the steps refer to the marks after runSession has
// returned. Running them here, outside it, covers each of its early returns.
Status RunClaudeDesktopWithSession(const Context& ctx, std::ostream& err,
                                   const ClaudeDesktopSession& session) {
  Closers closers;
  SessionMarks marks;
  Status result = runSession(ctx, err, session, closers, marks);
  return closers.Run(std::move(result));
}

lib::base::Replaceable<ManagedPreflightFunc>& ClaudeDesktopManagedPreflightSeam() {
  // The seam is allocated once and never destroyed, so it stays usable while the process shuts
  // down; the seams below do the same. The default finds no managed state, so a managed session
  // needs a replacement here.
  static auto* seam = new lib::base::Replaceable<ManagedPreflightFunc>(
      [](const managedprefs::Prefs& prefs)
          -> Result<std::optional<ClaudeDesktopManagedLaunchState>> {
        // No device-management profile reader is bound in this build, so
        // none counts as installed.
        if (prefs.ClaudeDesktopManaged) {
          return Fail(
              "the Kestrova managed prefs say Claude Desktop is managed but no "
              "com.anthropic.claudefordesktop managed profile is installed; run `kestrova "
              "doctor` and ask your IT team to deploy the Claude Desktop profile");
        }
        return std::optional<ClaudeDesktopManagedLaunchState>();
      });
  return *seam;
}

// The default ignores the profile arguments and hands the workspace back unchanged.
lib::base::Replaceable<PrepareManagedLaunchFunc>& PrepareManagedClaudeDesktopLaunchSeam() {
  static auto* seam = new lib::base::Replaceable<PrepareManagedLaunchFunc>(
      [](const std::string& workspace,
         const std::function<ClaudeDesktopProfile(const std::string&)>&, std::ostream&,
         const ClaudeDesktopProfile&) -> Result<std::string> { return workspace; });
  return *seam;
}

// The default always fails, in which case ActivateClaudeDesktopWindow keeps trying until its limit
// and then prints its warning.
lib::base::Replaceable<std::function<Status(pid_t)>>& ActivateClaudeDesktopPIDSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Status(pid_t)>>([](pid_t) -> Status {
    return Fail("native Claude Desktop activation is not available in this build");
  });
  return *seam;
}

// Follows kill(2): a positive target is one process, a negative one the group with that id.
lib::base::Replaceable<std::function<int(pid_t, int)>>& ClaudeDesktopSignalSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<int(pid_t, int)>>(
      [](pid_t target, int sig) { return ::kill(target, sig); });
  return *seam;
}

lib::base::Replaceable<std::function<Result<bool>(pid_t)>>& ClaudeDesktopGroupOwnedSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Result<bool>(pid_t)>>(
      KestrovaDesktopProcessGroupOwned);
  return *seam;
}

}  // namespace kestrova::cli
