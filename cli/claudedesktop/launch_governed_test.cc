// A governed Claude Desktop session against the stand-in of a fake
// Claude.app (real process groups, real pgrep and /proc): what Claude
// Desktop is given, the clean-up after an exit or a cancel, and the
// reclaiming of what an earlier session left.
#include "cli/claudedesktop/launch_governed.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/claudedesktop/profile.h"
#include "cli/claudedesktop/shim.h"
#include "cli/desktopcommon/context.h"
#include "internal/appdirs/appdirs.h"
#include "internal/config/config.h"
#include "lib/base/context.h"
#include "lib/net/http_client.h"
#include "lib/net/test_hostile.h"
#include "lib/platform/paths.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::DesktopContextParentSeam;
using desktopcommon::DesktopContextReply;
using desktopcommon::FetchClaudeDesktopContextAt;
using desktopcommon::kDesktopContextSocketName;
namespace {

namespace fs = std::filesystem;
using lib::base::Context;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::base::Status;
using lib::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The value of `prefix` ("env NAME=") in a stand-in's record, or "".
std::string Recorded(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  }
  return "";
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class GovernedDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(contents_, test::desktop::MakeFakeClaudeApp(root_.Path()));
    fs::create_directories(records_);
    fs::create_directories(workspace_);
    cfg_.Product = "kestrova";
    cfg_.Environment = "local";
    cred_ = gatewaycred::Credential::Fixed("gw-key", "http://127.0.0.1:9/llm-gateway/");
    cred_->client_name = "claude";
    cred_->config = {{"model", "claude-sonnet-4-5"}};
  }
  void TearDown() override {
    for (auto& p : started_) {
      (void)p->SignalGroup(SIGKILL);
      p->Wait();
    }
  }

  void Orders(const std::string& more) {
    test::desktop::WriteStandInOrders(contents_, "record " + records_.string() + "\n" + more);
  }

  // The session's stand-in (its group, to `app`) and the configuration
  // entry it applied, once its record is written.
  lib::base::Result<nlohmann::json> AppliedEntry(pid_t& app) {
    auto state = nlohmann::json::parse(lib::testing::ReadFile(DesktopRunStateFile()));
    app = state.value("desktopPgid", 0);
    ASSIGN_OR_RETURN(std::vector<std::string> rec,
                     test::desktop::WaitForStandInRecord(records_, app));
    return nlohmann::json::parse(Recorded(rec, "applied "));
  }
  ClaudeDesktopSession Session(std::function<Status()> ready = nullptr) {
    return {.workspace = workspace_.string(),
            .executable = "/opt/kestrova/bin/kestrova",
            .credential = cred_.get(),
            .scope = "llm",
            .config = &cfg_,
            .platform_token = [this](const Context&) -> Result<std::string> {
              ++tokens_asked_;
              return std::string("platform-token");
            },
            .ready = std::move(ready)};
  }

  // The one record the stand-ins wrote.
  std::vector<std::string> OnlyRecord() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(records_)) {
      if (e.path().extension() == ".txt") files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    std::vector<std::string> lines;
    std::istringstream in(lib::testing::ReadFile(files[0]));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  lib::proc::Process* StartStandIn(bool marked) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (marked) env.push_back("KESTROVA_DESKTOP_WORKSPACE=/work/space");
    auto p = lib::proc::Process::Start({.path = lib::platform::ClaudeAppExecutable(),
                                        .args = {lib::platform::ClaudeAppExecutable()},
                                        .env = env});
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    EXPECT_TRUE(test::desktop::WaitForStandInRecord(records_, (*p)->Pid()).has_value());
    started_.push_back(std::move(*p));
    return started_.back().get();
  }

  void WriteRunState(pid_t supervisor, pid_t pgid) {
    fs::create_directories(fs::path(DesktopRunStateFile()).parent_path());
    lib::testing::WriteFile(
        DesktopRunStateFile(),
        fmt::format(R"({{"supervisorPid":{},"desktopPgid":{}}})", supervisor, pgid));
  }

  TempDir root_;
  lib::testing::ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()}}};
  fs::path records_ = root_.Path() / "records";
  fs::path workspace_ = root_.Path() / "work space";
  fs::path contents_;
  config::Config cfg_;
  std::unique_ptr<gatewaycred::Credential> cred_;
  int tokens_asked_ = 0;
  std::ostringstream err_;
  std::vector<std::unique_ptr<lib::proc::Process>> started_;
  ScopedOverride<std::function<Status(pid_t)>> activate_{
      ActivateClaudeDesktopPIDSeam(), [](pid_t) -> Status { return lib::base::Ok(); }};
};

// A clean exit: Claude Desktop got its folder, the marker and the profile
// pointing at the shim; afterwards nothing of the session is left, and the
// persistent folder keeps no governed entry.
TEST_F(GovernedDesktopTest, CleanExitLeavesNothingBehind) {
  struct Case {
    const char* name;
    runtimecaps::RuntimeCapabilities caps;
    bool persistent;
  } cases[] = {
      {"native tools off: a temporary folder", runtimecaps::LockedDown(), false},
      {"native tools on: the third-party folder", runtimecaps::ClientDefault(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records_);
    fs::create_directories(records_);
    Orders("exit 0\n");
    cred_->capabilities = c.caps;
    int ready = 0;
    ASSERT_OK(RunClaudeDesktopWithSession(Context::Background(), err_, Session([&]() -> Status {
                                            ++ready;
                                            return lib::base::Ok();
                                          })));
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(tokens_asked_, 0);  // "llm": no MCP egress, no platform token

    std::vector<std::string> rec = OnlyRecord();
    const std::string data = Recorded(rec, "env CLAUDE_USER_DATA_DIR=");
    EXPECT_EQ(Recorded(rec, "env KESTROVA_DESKTOP_WORKSPACE="), workspace_.string());
    EXPECT_EQ(Recorded(rec, "env KESTROVA_GOVERNED_RUN="), "1");
    EXPECT_THAT(rec, Contains(StartsWith("arg ")).Times(1));
    EXPECT_THAT(rec, Contains(HasSubstr("\"inferenceGatewayBaseUrl\":\"http://127.0.0.1:")));
    EXPECT_THAT(rec, Contains(HasSubstr("\"inferenceModels\":[{\"name\":\"claude-sonnet-4-5\"}]")));
    if (c.persistent) {
      EXPECT_THAT(data, HasSubstr("Library/Application Support/Claude-3p"));
      EXPECT_TRUE(fs::exists(data));
      EXPECT_FALSE(fs::exists(ClaudeDesktopProfilePath(data)));
    } else {
      EXPECT_THAT(fs::path(data).filename().string(), StartsWith("kestrova-claude-desktop-"));
      EXPECT_FALSE(fs::exists(data));
    }
    EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
  }
  EXPECT_THAT(err_.str(), HasSubstr("Kestrova Claude Desktop: settings="));
  EXPECT_THAT(err_.str(), HasSubstr("; workspace=" + workspace_.string() + "\n"));
}

// A shim that stops serving ends the session: Claude Desktop, left without
// its model endpoint, is stopped, and the session says why. The launch's
// verbose switch is the shim's proxy error log.
TEST_F(GovernedDesktopTest, AShimThatStopsServingEndsTheSession) {
  Orders("");  // the stand-in stays until it is signalled
  pid_t app = 0;
  int gateway_status = 0;
  ClaudeDesktopSession session = Session([&]() -> Status {
    ASSIGN_OR_RETURN(nlohmann::json entry, AppliedEntry(app));
    const std::string base = entry.value("inferenceGatewayBaseUrl", "");
    const std::vector<lib::net::Header> auth = {
        {"Authorization", "Bearer " + entry.value("inferenceGatewayApiKey", "")}};
    lib::net::Client client;
    // The gateway of this credential is not listening: a proxy error.
    ASSIGN_OR_RETURN(lib::net::Response answer,
                     client.Do(Context::Background(),
                               {.method = "POST",
                                .url = base + "/v1/messages",
                                .headers = auth,
                                .body = R"({"model":"claude-sonnet-4-5","messages":[]})"}));
    gateway_status = answer.status;
    ASSIGN_OR_RETURN(lib::net::Response stopped,
                     client.Do(Context::Background(), {.method = "POST",
                                                       .url = base + kShimStopServingTestPath,
                                                       .headers = auth,
                                                       .body = "listener gone"}));
    if (stopped.status != 202) return lib::base::Fail("the shim did not take the stop");
    return lib::base::Ok();
  });
  session.verbose = true;
  // The test's own limit, never reached when the shim's end is noticed.
  auto [ctx, cancel] = lib::base::WithTimeout(Context::Background(), std::chrono::seconds(120));
  Status st = RunClaudeDesktopWithSession(ctx, err_, session);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "Claude Desktop inference shim stopped unexpectedly: listener gone");
  EXPECT_FALSE(ctx.Done());
  ASSERT_GT(app, 0);
  EXPECT_FALSE(Alive(app));
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
  EXPECT_EQ(gateway_status, 502);
  EXPECT_THAT(err_.str(), HasSubstr("kestrova: proxy: "));
}

// The same through the shim's real listener: once it fails for good, the
// accept loop's end is the session's end, with its cause.
TEST_F(GovernedDesktopTest, AListenerThatFailsEndsTheSession) {
  Orders("");  // the stand-in stays until it is signalled
  pid_t app = 0;
  int port = 0;
  ClaudeDesktopSession session = Session([&]() -> Status {
    ASSIGN_OR_RETURN(nlohmann::json entry, AppliedEntry(app));
    const std::string base = entry.value("inferenceGatewayBaseUrl", "");
    port = std::stoi(base.substr(base.rfind(':') + 1));
    int fd = lib::net::ListeningFd(port);
    if (fd < 0) return lib::base::Fail("no listener on the shim's port");
    if (shutdown(fd, SHUT_RDWR) != 0) return lib::base::Fail("shutdown the shim's listener");
    return lib::base::Ok();
  });
  // The test's own limit, never reached when the shim's end is noticed.
  auto [ctx, cancel] = lib::base::WithTimeout(Context::Background(), std::chrono::seconds(120));
  Status st = RunClaudeDesktopWithSession(ctx, err_, session);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(
      st.error().Message(),
      StartsWith(fmt::format(
          "Claude Desktop inference shim stopped unexpectedly: accept tcp 127.0.0.1:{}: ", port)));
  EXPECT_FALSE(ctx.Done());
  ASSERT_GT(app, 0);
  EXPECT_FALSE(Alive(app));
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
}

// A persistent folder's launch reclaims nothing of the user's own Claude
// Desktop, which keeps running through the session.
TEST_F(GovernedDesktopTest, PersonalDesktopKeepsRunningThroughASession) {
  Orders("");
  lib::proc::Process* personal = StartStandIn(false);
  ASSERT_NE(personal, nullptr);
  Orders("exit 0\n");
  cred_->capabilities = runtimecaps::ClientDefault();
  ASSERT_OK(RunClaudeDesktopWithSession(Context::Background(), err_, Session()));
  EXPECT_TRUE(Alive(personal->Pid()));
  EXPECT_THAT(err_.str(), Not(HasSubstr("terminating")));
}

// A launch that fails still runs the steps registered before it: the
// unlaunched run state and the temporary folder go.
TEST_F(GovernedDesktopTest, FailedLaunchCleansUpWhatItMade) {
  fs::remove(lib::platform::ClaudeAppExecutable());
  cred_->capabilities = runtimecaps::LockedDown();
  // A temporary folder of this test's own: other tests running at the same
  // time make and remove their sessions' folders in the shared one.
  const fs::path tmp = root_.Path() / "tmp";
  fs::create_directories(tmp);
  env_.Set("TMPDIR", tmp.string());
  Status st = RunClaudeDesktopWithSession(Context::Background(), err_, Session());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("launch Claude Desktop: "));
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
  for (const auto& e : fs::directory_iterator(tmp)) {
    ADD_FAILURE() << "left behind: " << e.path().filename().string();
  }
}

// Readiness that cannot be reported ends the session before its wait: the
// group is killed whatever the marker test says, and Claude Desktop reaped.
TEST_F(GovernedDesktopTest, UnreportedReadinessEndsTheLaunchedGroup) {
  Orders("");
  cred_->capabilities = runtimecaps::LockedDown();
  ScopedOverride<std::function<Result<bool>(pid_t)>> owned(
      ClaudeDesktopGroupOwnedSeam(), [](pid_t) -> Result<bool> { return false; });
  pid_t app = 0;
  Status st = RunClaudeDesktopWithSession(
      Context::Background(), err_, Session([&]() -> Status {
        nlohmann::json state = nlohmann::json::parse(lib::testing::ReadFile(DesktopRunStateFile()));
        app = state["desktopPgid"].get<pid_t>();
        return lib::base::Fail("readiness pipe closed");
      }));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "report Desktop session readiness: readiness pipe closed");
  ASSERT_GT(app, 0);
  EXPECT_FALSE(Alive(app));
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
}

TEST_F(GovernedDesktopTest, FailedExitIsTheSessionsError) {
  Orders("exit 3\n");
  cred_->capabilities = runtimecaps::LockedDown();
  Status st = RunClaudeDesktopWithSession(Context::Background(), err_, Session());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Claude Desktop exited: exit status 3");
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
}

// Cancelling (the supervisor's SIGTERM) kills the whole group, a child that
// ignores SIGTERM included, and removes the run state.
TEST_F(GovernedDesktopTest, CancelKillsTheWholeGroup) {
  Orders("child\n");
  cred_->capabilities = runtimecaps::LockedDown();
  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  std::promise<void> ready;
  std::future<Status> done = std::async(std::launch::async, [&, ctx = ctx] {
    return RunClaudeDesktopWithSession(ctx, err_, Session([&]() -> Status {
                                         ready.set_value();
                                         return lib::base::Ok();
                                       }));
  });
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<std::string> rec;
  for (int i = 0; i < 100 && rec.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(records_)) {
      if (e.path().extension() == ".txt") rec = OnlyRecord();
    }
    if (rec.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const pid_t app = std::stoi(Recorded(rec, "pid "));
  const pid_t child = std::stoi(Recorded(rec, "child "));
  ASSERT_TRUE(Alive(app) && Alive(child));
  EXPECT_TRUE(fs::exists(DesktopRunStateFile()));
  cancel();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the session outlived its context";
    ::kill(-app, SIGKILL);
  }
  Status st = done.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("cancel"));
  EXPECT_FALSE(Alive(app));
  EXPECT_FALSE(Alive(child));
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
}

// A group that keeps an owned process: the session says so and leaves the
// run state for the next launch or the sweep.
TEST_F(GovernedDesktopTest, AGroupThatStaysKeepsItsRunState) {
  Orders("exit 0\n");
  cred_->capabilities = runtimecaps::LockedDown();
  ScopedOverride<std::function<Result<bool>(pid_t)>> owned(
      ClaudeDesktopGroupOwnedSeam(), [](pid_t) -> Result<bool> { return true; });
  Status st = RunClaudeDesktopWithSession(Context::Background(), err_, Session());
  ASSERT_FALSE(st.has_value());
  const pid_t app = std::stoi(Recorded(OnlyRecord(), "pid "));
  EXPECT_EQ(st.error().Message(),
            fmt::format("Claude Desktop process group {} did not terminate", app));
  EXPECT_TRUE(fs::exists(DesktopRunStateFile()));
}

TEST_F(GovernedDesktopTest, ScopeBothAsksThePlatformTokenForEgress) {
  Orders("exit 0\n");
  cred_->capabilities = runtimecaps::LockedDown();
  ClaudeDesktopSession s = Session();
  s.scope = "both";
  s.platform_token = [](const Context&) -> Result<std::string> {
    return lib::base::Fail("not signed in");
  };
  Status st = RunClaudeDesktopWithSession(Context::Background(), err_, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "resolve platform token for Claude Desktop MCP egress: not signed in");
  EXPECT_FALSE(fs::exists(records_ / "x")) << "no Claude Desktop was started";
  EXPECT_TRUE(fs::is_empty(records_));
}

// The run state of an earlier session: its group is killed only while a
// process in it carries the marker; a group id that now leads the user's
// own Claude Desktop is left running. The file goes either way.
TEST_F(GovernedDesktopTest, ReclaimKillsOnlyAMarkedGroup) {
  Orders("");
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "personal");
    std::ostringstream err;
    lib::proc::Process* p = StartStandIn(marked);
    ASSERT_NE(p, nullptr);
    WriteRunState(0, p->Pgid());
    ReclaimKestrovaDesktop(err);
    EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
    if (marked) {
      p->Wait();
      EXPECT_THAT(err.str(), HasSubstr(fmt::format(
                                 "Kestrova: terminating previous kestrova Claude Desktop session "
                                 "(pgid {})\n",
                                 p->Pgid())));
    } else {
      EXPECT_TRUE(Alive(p->Pid()));
      EXPECT_THAT(err.str(), Not(HasSubstr("terminating")));
    }
  }
}

// A personal Claude Desktop does not block a launch; a marked one that
// nobody recorded is reclaimed as an orphan.
TEST_F(GovernedDesktopTest, EnsureNotRunningReclaimsOnlyOrphans) {
  Orders("");
  lib::proc::Process* personal = StartStandIn(false);
  ASSERT_NE(personal, nullptr);
  EXPECT_OK(EnsureKestrovaDesktopNotRunning(err_));
  EXPECT_TRUE(Alive(personal->Pid()));

  lib::proc::Process* orphan = StartStandIn(true);
  ASSERT_NE(orphan, nullptr);
  EXPECT_OK(EnsureKestrovaDesktopNotRunning(err_));
  orphan->Wait();
  EXPECT_THAT(err_.str(), HasSubstr(fmt::format(
                              "Kestrova: terminating orphaned kestrova Claude Desktop (pid {})\n",
                              orphan->Pid())));
  EXPECT_TRUE(Alive(personal->Pid()));
}

// Under device management no profile is written: Claude Desktop's helpers
// take the shim's token and the MCP context from the control socket, which
// answers its descendants while it runs and is gone afterwards.
TEST_F(GovernedDesktopTest, ManagedSessionServesItsContextOverTheSocket) {
  Orders("exit 0\n");
  cred_->capabilities = runtimecaps::LockedDown();
  ClaudeDesktopProfile installed;
  installed.InferenceProvider = "gateway";
  ScopedOverride<ManagedPreflightFunc> preflight(
      ClaudeDesktopManagedPreflightSeam(),
      [&](const managedprefs::Prefs&) -> Result<std::optional<ClaudeDesktopManagedLaunchState>> {
        return ClaudeDesktopManagedLaunchState{.Port = 0, .Profile = installed};
      });
  std::string asked_workspace;
  ScopedOverride<PrepareManagedLaunchFunc> prepare(
      PrepareManagedClaudeDesktopLaunchSeam(),
      [&](const std::string& ws, const std::function<ClaudeDesktopProfile(const std::string&)>& fn,
          std::ostream&, const ClaudeDesktopProfile&) -> Result<std::string> {
        asked_workspace = ws;
        // The profile it renders is the session's, without per-launch values.
        EXPECT_EQ(fn(ws).InferenceGatewayApiKey, "");
        return ws;
      });
  ASSERT_OK_AND_ASSIGN(const std::string sock, appdirs::Runtime({kDesktopContextSocketName}));
  Result<DesktopContextReply> credential = lib::base::Fail("not asked");
  Result<DesktopContextReply> context = lib::base::Fail("not asked");
  Result<DesktopContextReply> outsider = lib::base::Fail("not asked");
  Status st = RunClaudeDesktopWithSession(
      Context::Background(), err_, Session([&]() -> Status {
        outsider = FetchClaudeDesktopContextAt(sock, "credential");
        // This process as a child of the launched Claude Desktop (the group
        // leader the run state names).
        nlohmann::json state = nlohmann::json::parse(lib::testing::ReadFile(DesktopRunStateFile()));
        const pid_t desktop = state["desktopPgid"].get<pid_t>();
        ScopedOverride<std::function<Result<pid_t>(pid_t)>> parent(
            DesktopContextParentSeam(), [desktop](pid_t p) -> Result<pid_t> {
              if (p == ::getpid()) return desktop;
              return lib::base::Fail("unexpected lookup");
            });
        credential = FetchClaudeDesktopContextAt(sock, "credential");
        context = FetchClaudeDesktopContextAt(sock, "mcp-context");
        return lib::base::Ok();
      }));
  ASSERT_OK(st);
  EXPECT_EQ(asked_workspace, workspace_.string());
  ASSERT_FALSE(outsider.has_value());
  EXPECT_EQ(outsider.error().Message(),
            "refused: caller was not started by the Kestrova-launched Claude Desktop");
  ASSERT_TRUE(credential.has_value()) << credential.error().Message();
  EXPECT_THAT(credential->token, StartsWith("kvds_"));
  ASSERT_TRUE(context.has_value()) << context.error().Message();
  EXPECT_EQ(context->env["KESTROVA_DESKTOP_WORKSPACE"], workspace_.string());
  EXPECT_THAT(context->env["KESTROVA_MCP_PROXY_URL"], StartsWith("http://kestrova:kvds_"));
  EXPECT_THAT(OnlyRecord(), Not(Contains(StartsWith("file "))));
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
}

// A marked Claude Desktop that survives the reclaiming stops the launch.
TEST_F(GovernedDesktopTest, EnsureNotRunningRefusesASurvivor) {
  Orders("");
  lib::proc::Process* survivor = StartStandIn(true);
  ASSERT_NE(survivor, nullptr);
  ScopedOverride<std::function<int(pid_t, int)>> deaf(ClaudeDesktopSignalSeam(),
                                                      [](pid_t, int) { return 0; });
  Status st = EnsureKestrovaDesktopNotRunning(err_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "a kestrova-launched Claude Desktop is still running and could not be terminated; "
            "quit it and retry");
  EXPECT_TRUE(Alive(survivor->Pid()));
}

TEST_F(GovernedDesktopTest, ActivationThatNeverWorksIsANotice) {
  ScopedOverride<std::function<Status(pid_t)>> never(
      ActivateClaudeDesktopPIDSeam(), [](pid_t) -> Status { return lib::base::Fail("no"); });
  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  cancel();
  ActivateClaudeDesktopWindow(ctx, 42, err_);
  EXPECT_THAT(err_.str(), StartsWith("Kestrova: could not show the Claude Desktop window "
                                     "(activate process 42: "));
  EXPECT_THAT(err_.str(), HasSubstr("); the session is running — open Claude from the Dock"));
}

TEST_F(GovernedDesktopTest, EnvironmentSetsFolderAndMarkerOnce) {
  lib::testing::ScopedEnv env({{"CLAUDE_USER_DATA_DIR", "/elsewhere"},
                               {"KESTROVA_DESKTOP_WORKSPACE", "/old"},
                               {"SECRET_OF_USER", "x"}});
  struct Case {
    runtimecaps::RuntimeCapabilities caps;
    bool keeps_user_vars;
  } cases[] = {{runtimecaps::LockedDown(), false}, {runtimecaps::ClientDefault(), true}};
  for (const Case& c : cases) {
    std::vector<std::string> got = ClaudeDesktopEnvironment("/data", "/work", c.caps);
    EXPECT_THAT(got, Contains(StartsWith("CLAUDE_USER_DATA_DIR=")).Times(1));
    EXPECT_THAT(got, Contains(StartsWith("KESTROVA_DESKTOP_WORKSPACE=")).Times(1));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "CLAUDE_USER_DATA_DIR=/data");
    EXPECT_EQ(got.back(), "KESTROVA_DESKTOP_WORKSPACE=/work");
    EXPECT_THAT(got, Contains("KESTROVA_GOVERNED_RUN=1"));
    EXPECT_EQ(std::count(got.begin(), got.end(), "SECRET_OF_USER=x"), c.keeps_user_vars ? 1 : 0)
        << c.caps.Environment;
  }
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
