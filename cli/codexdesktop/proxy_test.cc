// The app-server supervision against a stand-in app-server (a small Python
// program speaking the stream protocol): how a session on the stream ends,
// refusals answered in the app-server's place, and the model-list filter on
// the way back.
#include "cli/codexdesktop/proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/builds.h"
#include "internal/guilog/guilog.h"
#include "lib/base/context.h"
#include "lib/proc/lookpath.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Ok;
using lib::base::Status;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// A session that has not ended by then is hung; the test fails instead of
// waiting for ctest's limit.
constexpr std::chrono::seconds kHung{60};

// Collects what a writer receives, safely from several threads.
class Sink {
 public:
  CodexDesktopOutput Output() {
    return [this](std::string_view b) -> Status {
      std::lock_guard lock(mu_);
      if (fail_) return lib::base::Fail("write |1: broken pipe");
      text_.append(b);
      return Ok();
    };
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  std::vector<Json> Lines() {
    std::vector<Json> out;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool fail_ = false;
};

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto python = lib::proc::LookPath("python3");
    ASSERT_TRUE(python.has_value());
    python_ = *python;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    app_read_ = fds[0];
    app_write_ = fds[1];
    fs::create_directories(dir_.Path() / "ws");
    guard_ = CodexDesktopRPCGuard{.Model = "gpt-5.5",
                                  .AllowedModels = {"gpt-5.5", "fast"},
                                  .Workspace = (dir_.Path() / "ws").string(),
                                  .RuntimeDir = dir_.Path().string(),
                                  .Capabilities = runtimecaps::GuardedDevelopment()};
  }
  void TearDown() override { CloseApp(); }

  void Send(const std::string& line) {
    ASSERT_EQ(::write(app_write_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseApp() {
    if (app_write_ >= 0) ::close(app_write_);
    app_write_ = -1;
  }

  // Runs the supervision over the stand-in in `mode` on another thread.
  void Start(const std::string& mode,
             const lib::base::Context& ctx = lib::base::Context::Background()) {
    const std::string script =
        (lib::testing::SourceDir() / "cli/codexdesktop/testdata/proxy/fake_app_server.py").string();
    input_ = std::make_unique<CodexDesktopRequestInput>(app_read_, true);
    const std::vector<std::string> args = {script, "--pid", PidFile(), mode};
    run_ = std::async(std::launch::async, [this, ctx, args] {
      return SuperviseCodexDesktopAppServer(ctx, python_, args, *input_, {"PATH=/usr/bin:/bin"},
                                            out_.Output(), {.fd = -1, .out = diag_.Output()},
                                            guard_);
    });
  }
  Status Finish() {
    if (run_.wait_for(kHung) != std::future_status::ready) {
      ADD_FAILURE() << "the supervision did not end";
      CloseApp();
      (void)::kill(ServerPid(), SIGKILL);
    }
    return run_.get();
  }
  std::string PidFile() const { return (dir_.Path() / "pid").string(); }
  pid_t ServerPid() const {
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {
      if (fs::exists(PidFile())) text = lib::testing::ReadFile(PidFile());
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text.empty() ? -1 : std::stoi(text);
  }

  lib::testing::TempDir dir_;
  std::string python_;
  int app_read_ = -1, app_write_ = -1;
  CodexDesktopRPCGuard guard_;
  std::unique_ptr<CodexDesktopRequestInput> input_;
  std::future<Status> run_;
  Sink out_, diag_;
};

TEST_F(SupervisionTest, ClosedInputStillDeliversTheRemainingAnswers) {
  Start("echo");
  Send(R"({"id":1,"method":"account/read"})"
       "\n");
  Send(R"({"id":2,"method":"modelProvider/list"})"
       "\r\n");
  CloseApp();
  ASSERT_OK(Finish());
  std::vector<Json> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 3u) << out_.Text();
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["id"], 2);
  EXPECT_EQ(lines[2]["method"], "late");  // written after the input had ended
  EXPECT_THAT(diag_.Text(), HasSubstr("got account/read\n"));
}

TEST_F(SupervisionTest, ALastLineWithoutLineFeedIsForwarded) {
  Start("echo");
  Send(R"({"id":1,"method":"account/read"})");
  CloseApp();
  ASSERT_OK(Finish());
  EXPECT_EQ(out_.Lines()[0]["id"], 1);
}

TEST_F(SupervisionTest, BlankLineKillsTheServer) {
  Start("hang");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  Send(R"({"id":1,"method":"account/read"})"
       "\n\n");
  Status st = Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "guard Codex Desktop app-server input: empty Codex app-server JSONL request\n"
            "codex Desktop app-server exited: signal: killed");
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SupervisionTest, ServerExitingFirstReleasesTheWaitingRead) {
  Start("exit-early");
  // The application keeps its output open; only the interrupt ends the read.
  Status st = Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "codex Desktop app-server exited: exit status 3");
  EXPECT_EQ(out_.Lines()[0]["method"], "early");
}

TEST_F(SupervisionTest, TailWithoutLineFeedReachesTheApplicationAtTheEnd) {
  Start("tail");
  CloseApp();
  ASSERT_OK(Finish());
  EXPECT_EQ(out_.Text(), "{\"method\":\"late\"}\npartial");
}

TEST_F(SupervisionTest, RefusalsAreAnsweredAndTheStreamGoesOn) {
  Start("echo");
  Send(R"({"id":7,"method":"no/such/method"})"
       "\n");
  Send(R"({"method":"no/such/notification"})"
       "\n");
  Send(R"({"id":null,"method":"no/such/method"})"
       "\n");
  Send(R"({"id":8,"method":"account/read"})"
       "\n");
  CloseApp();
  ASSERT_OK(Finish());
  std::vector<Json> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 3u) << out_.Text();
  EXPECT_EQ(
      lines[0].dump(),
      R"({"error":{"code":-32600,"message":"Blocked by Kestrova: Codex app-server method \"no/such/method\" is not one Kestrova has reviewed"},"id":7})");
  EXPECT_THAT(out_.Text(), ::testing::StartsWith(R"({"id":7,"error":{"code":-32600,)"));
  EXPECT_EQ(lines[1]["id"], 8);
  EXPECT_EQ(lines[2]["method"], "late");
  const std::string diag = diag_.Text();
  EXPECT_THAT(diag, HasSubstr("kestrova: blocked Codex app-server method \"no/such/method\""));
  EXPECT_THAT(diag,
              HasSubstr("kestrova: blocked Codex app-server method \"no/such/notification\""));
  EXPECT_THAT(diag, Not(HasSubstr("got no/such")));  // never forwarded
}

class ModelListTest : public SupervisionTest, public ::testing::WithParamInterface<bool> {};

// Governed, the answer loses the model the session may not use and the guard
// log notes it; under scope "mcp" the answer passes unchanged.
TEST_P(ModelListTest, FilteredOnlyWhileTheModelIsGoverned) {
  const bool ungoverned = GetParam();
  guard_.ModelUngoverned = ungoverned;
  std::vector<std::string> events;
  guard_.Events = [&](std::string_view l) { events.emplace_back(l); };
  Start("echo");
  Send(R"({"id":"m","method":"model/list","params":{}})"
       "\n");
  CloseApp();
  ASSERT_OK(Finish());
  std::vector<std::string> ids;
  const std::vector<Json> lines = out_.Lines();
  ASSERT_FALSE(lines.empty());
  for (const Json& m : lines[0]["result"]["data"]) ids.push_back(m["id"]);
  if (ungoverned) {
    EXPECT_THAT(ids, ::testing::ElementsAre("gpt-5.5", "other", "fast"));
    EXPECT_TRUE(events.empty());
  } else {
    EXPECT_THAT(ids, ::testing::ElementsAre("gpt-5.5", "fast"));
    EXPECT_THAT(events, ::testing::ElementsAre(
                            "kestrova: model/list hid 1 of 3 models this session may not use\n"));
  }
}
INSTANTIATE_TEST_SUITE_P(Scopes, ModelListTest, ::testing::Bool());

TEST_F(SupervisionTest, CancellationKillsTheServer) {
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  Start("hang", ctx);
  Send(R"({"id":1,"method":"account/read"})"
       "\n");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  cancel();
  Status st = Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SupervisionTest, ABrokenApplicationOutputShowsInTheExitPart) {
  out_.Fail();
  Start("echo");
  Send(R"({"id":1,"method":"account/read"})"
       "\n");
  CloseApp();
  Status st = Finish();
  ASSERT_FALSE(st.has_value());
  // The app-server's output could no longer be passed on: it stops reading
  // it, and the app-server's failure to write ends it.
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("codex Desktop app-server exited: "));
  EXPECT_EQ(out_.Text(), "");
}

TEST(CodexDesktopWritersTest, TeeAndPrefix) {
  std::string a, b;
  auto failing = [](std::string_view) -> Status { return lib::base::Fail("x"); };
  auto to = [](std::string& s) {
    return [&s](std::string_view v) -> Status {
      s.append(v);
      return Ok();
    };
  };
  CodexDesktopOutput tee = CodexDesktopTee({to(a), failing, to(b)});
  ASSERT_OK(tee("line\n"));
  EXPECT_EQ(a, "line\n");
  EXPECT_EQ(b, "line\n");
  std::string c;
  ASSERT_OK(CodexDesktopPrefixWriter("pid=1 ", to(c))("x\n"));
  EXPECT_EQ(c, "pid=1 x\n");
  EXPECT_FALSE(CodexDesktopPrefixWriter("p", failing)("x").has_value());
}

TEST(CodexDesktopRequestInputTest, InterruptReleasesAWaitingRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CodexDesktopRequestInput in(fds[0], true);
  auto read = std::async(std::launch::async, [&] {
    char buf[8];
    return in.Read(buf, sizeof buf);
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  InterruptDesktopInput(in);
  ASSERT_EQ(read.wait_for(kHung), std::future_status::ready);
  EXPECT_FALSE(read.get().has_value());
  in.ClearInterrupt();
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  char buf[8];
  auto n = in.Read(buf, sizeof buf);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  ::close(fds[1]);
  EXPECT_EQ(*in.Read(buf, sizeof buf), 0u);
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop

namespace kestrova::cli::codexdesktop {
namespace {

TEST(MaybeRunCodexDesktopProxyTest, OnlyCodexWithATargetIsTheProxy) {
  struct Case {
    const char* program;
    std::optional<std::string> target;
  } cases[] = {
      {"/rt/proxy/codex", std::nullopt},
      {"/rt/proxy/codex", ""},
      {"/usr/bin/kestrova", "/Applications/ChatGPT.app/Contents/Resources/codex"},
      {"/rt/proxy/codex2", "/Applications/ChatGPT.app/Contents/Resources/codex"},
  };
  for (const Case& c : cases) {
    lib::testing::ScopedEnv env({{std::string(kCodexDesktopProxyTargetEnv), c.target}});
    EXPECT_FALSE(MaybeRunCodexDesktopProxy(c.program, {"--version"}).handled) << c.program;
  }
  const std::map<std::string, std::optional<std::string>> vars = {
      {kCodexDesktopProxyTargetEnv, "/Applications/ChatGPT.app/Contents/Resources/codex"}};
  lib::testing::ScopedEnv env(vars);
  ::testing::internal::CaptureStderr();
  CodexDesktopProxyRun run = MaybeRunCodexDesktopProxy("codex", {"exec", "hi"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kestrova: rejected unsupported Codex Desktop CLI invocation\n");
  EXPECT_TRUE(run.handled);
  EXPECT_EQ(run.code, 64);
}

TEST(CodexDesktopModelCatalogTest, NoRuntimeFolderLeavesANote) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env({{"CODEX_HOME", std::nullopt}, {"HOME", home.Path().string()}});
  CodexDesktopProxyConfig cfg;
  auto log = OpenCodexDesktopGuardLog(cfg);
  ASSERT_NE(log, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(
      CodexDesktopModelCatalog(lib::base::Context::Background(), "/no/codex", {}, log.get(), {}),
      "");
  const std::string note =
      "kestrova: direct-tool model catalog unavailable pid=" + std::to_string(::getpid()) +
      ": no runtime directory\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), note);
  ASSERT_OK(log->Close());
  EXPECT_THAT(lib::testing::ReadFile(log->Path()), HasSubstr(note));
}

TEST(CodexDesktopGuardLogTest, UnavailableLogIsOneLineOnStandardError) {
  lib::testing::TempDir dir;
  // A home whose log folder cannot be made: a file stands where it would go.
  lib::testing::WriteFile(dir.Path() / "Library", "not a folder");
  lib::testing::ScopedEnv env({{"HOME", dir.Path().string()}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(OpenCodexDesktopGuardLog(CodexDesktopProxyConfig{}), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("kestrova: Codex Desktop guard log unavailable: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(CodexDesktopGuardLogTest, StartedAndCompatibilityRecords) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env({{"HOME", home.Path().string()}});
  CodexDesktopProxyConfig cfg;
  cfg.Target = "/t/codex";
  cfg.Model = "gpt-5.5";
  cfg.AllowedModels = {"gpt-5.5", "b"};
  cfg.Capabilities = runtimecaps::GuardedDevelopment();
  cfg.UnreviewedCLI = "codex-cli 9.9.9";
  auto log = OpenCodexDesktopGuardLog(cfg);
  ASSERT_NE(log, nullptr);
  ASSERT_OK(log->Close());
  const std::string text = lib::testing::ReadFile(log->Path());
  const std::string pid = std::to_string(::getpid());
  EXPECT_THAT(
      text, HasSubstr("kestrova: guard started pid=" + pid + " preset=" + cfg.Capabilities.Preset +
                      " model=\"gpt-5.5\" allowed_models=2 target=\"/t/codex\"\n"));
  EXPECT_THAT(text, HasSubstr("kestrova: compatibility mode pid=" + pid +
                              ": codex-cli 9.9.9 is not a reviewed build; running under " +
                              std::string(SupportedCodexDesktopCLIs()[0].version) + " rules\n"));
  EXPECT_EQ(log->Path(), (home.Path() / "Library/Logs/Kestrova/codex-desktop-guard.log").string());
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop

namespace kestrova::cli::codexdesktop {
namespace {

class NoReplies final : public CodexDesktopReplier {
 public:
  lib::base::Status Reply(std::string_view) override { return lib::base::Ok(); }
};

// A request line without end is refused once it passes the bound, while the
// application still holds its output open.
TEST(RelayCodexDesktopRequestsTest, UnendingLineIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto input = std::make_unique<CodexDesktopRequestInput>(fds[0], true);
  std::thread writer([fd = fds[1]] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 65; ++i) {
      if (!CodexDesktopFdOutput(fd)(chunk)) break;
    }
  });
  NoReplies replies;
  int forwarded = 0;
  auto sink = [&](std::string_view) {
    ++forwarded;
    return lib::base::Ok();
  };
  CodexDesktopRPCGuard guard{
      .Model = "m", .Workspace = "/", .Capabilities = runtimecaps::LockedDown()};
  lib::base::Status st = RelayCodexDesktopRequests(*input, sink, replies, sink, guard);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("request exceeds"));
  EXPECT_EQ(forwarded, 0);
  input.reset();  // the writer's next write fails
  writer.join();
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop

namespace kestrova::cli::codexdesktop {
namespace {

// The startup configuration passes the real program's output and exit code;
// a program ended by a signal gives 1 and the message.
TEST(RunCodexDesktopStartupConfigTest, ExitCodesAndTheRecord) {
  lib::testing::TempDir dir;
  lib::testing::ScopedEnv env({{"HOME", dir.Path().string()}});
  const std::vector<std::string> accepted = {"--strict-config",
                                             "app-server",
                                             "--analytics-default-enabled",
                                             "--print-startup-config",
                                             "--startup-client-info",
                                             "{}",
                                             "--startup-sign-out"};
  struct Case {
    std::string script;
    int want;
    std::string out, err;
  } cases[] = {
      {"echo '{\"ok\":true}'; exit 3", 3, "{\"ok\":true}\n", ""},
      {"kill -9 $$", 1, "", "kestrova: read Codex Desktop startup config: signal: killed\n"},
  };
  for (const Case& c : cases) {
    const fs::path target = dir.Path() / "codex";
    lib::testing::WriteFile(target, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(target, fs::perms::owner_all);
    CodexDesktopProxyConfig cfg;
    cfg.Target = target.string();
    cfg.Scope = "mcp";
    cfg.ApprovalPolicy = "never";
    const std::string out_path = (dir.Path() / "out").string(),
                      err_path = (dir.Path() / "err").string();
    lib::proc::UniqueFd out(
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    lib::proc::UniqueFd err(
        ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(
        RunCodexDesktopStartupConfig(accepted, {"PATH=/usr/bin:/bin"}, out.Get(), cfg, err.Get()),
        c.want)
        << c.script;
    EXPECT_EQ(lib::testing::ReadFile(out_path), c.out);
    EXPECT_EQ(lib::testing::ReadFile(err_path), c.err);
  }
  const std::string log =
      lib::testing::ReadFile(dir.Path() / "Library/Logs/Kestrova/codex-desktop-guard.log");
  EXPECT_THAT(log, HasSubstr("kestrova: startup config read pid=" + std::to_string(::getpid()) +
                             " preset= sign_out=true target=\"" + (dir.Path() / "codex").string() +
                             "\"\n"));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
