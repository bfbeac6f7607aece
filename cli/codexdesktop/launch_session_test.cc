// Supervision of the started application, with real processes: how the
// application's end becomes the session's result, and that its group never
// outlives the supervision.
#include "cli/codexdesktop/launch_session.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/broker/broker.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/context.h"
#include "lib/net/http_client.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Context;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using namespace std::chrono_literals;

// A shell that writes the id of a sleeper it leaves in its group to `pid`,
// then runs `tail`.
lib::proc::Command Shell(const fs::path& pid, const std::string& tail) {
  return {.path = "/bin/sh",
          .args = {"sh", "-c",
                   "sleep 300 & echo $! > '" + pid.string() + ".tmp'; mv '" + pid.string() +
                       ".tmp' '" + pid.string() + "'; " + tail},
          .env = {"PATH=/usr/bin:/bin"}};
}

pid_t ReadPid(const fs::path& p) {
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(p) ? std::stoi(lib::testing::ReadFile(p)) : 0;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Reaped or a zombie: either way no longer running.
bool Gone(pid_t pid) {
  std::string stat = lib::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return !Alive(pid) ||
         (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST(SuperviseCodexDesktopProcess, TheApplicationsEndIsTheResult) {
  struct Case {
    std::string tail;
    std::string want;  // "" for no error
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "Codex Desktop exited: exit status 3"},
      {"kill -KILL $$", "Codex Desktop exited: signal: killed"},
  };
  for (const Case& c : cases) {
    lib::testing::TempDir dir;
    int readied = 0;
    Status st = SuperviseCodexDesktopProcess(Context::Background(),
                                             Shell(dir.Path() / "pid", c.tail), nullptr, [&] {
                                               ++readied;
                                               return Ok();
                                             });
    EXPECT_EQ(readied, 1) << c.tail;
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.tail << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.tail;
      EXPECT_EQ(st.error().Message(), c.want);
    }
    const pid_t sleeper = ReadPid(dir.Path() / "pid");
    ASSERT_GT(sleeper, 0) << c.tail;
    EXPECT_TRUE(Gone(sleeper)) << "what the application left in its group is killed: " << c.tail;
    if (!Gone(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

// The end of the context (a signal to the supervisor) kills the group and
// returns the context's error; a failed readiness step kills it too.
TEST(SuperviseCodexDesktopProcess, CancelAndFailedReadinessKillTheGroup) {
  {
    lib::testing::TempDir dir;
    auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      ReadPid(dir.Path() / "pid");
      cancel();
    });
    Status st = SuperviseCodexDesktopProcess(ctx, Shell(dir.Path() / "pid", "exec sleep 300"),
                                             nullptr, [] { return Ok(); });
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), ctx.Err()->Message());
    const pid_t sleeper = ReadPid(dir.Path() / "pid");
    EXPECT_TRUE(Gone(sleeper));
    if (!Gone(sleeper)) ::kill(sleeper, SIGKILL);
  }
  {
    lib::testing::TempDir dir;
    const fs::path pid = dir.Path() / "pid";
    Status st = SuperviseCodexDesktopProcess(Context::Background(), Shell(pid, "exec sleep 300"),
                                             nullptr, [&] {
                                               ReadPid(pid);
                                               return Status(Fail("no readiness pipe"));
                                             });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no readiness pipe");
    const pid_t sleeper = ReadPid(pid);
    EXPECT_TRUE(Gone(sleeper));
    if (!Gone(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

#ifdef KESTROVA_TEST_SEAMS
// A broker that stops serving while the application runs ends the session:
// the group is killed and the broker's failure is the result.
TEST(SuperviseCodexDesktopProcess, ABrokerThatStopsServingEndsTheSession) {
  std::unique_ptr<gatewaycred::Credential> cred =
      gatewaycred::Credential::Fixed("gw-key", "http://127.0.0.1:9/llm");
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<broker::Broker> b,
                       broker::Broker::Start({.credential = cred.get(), .warn = [](auto) {}}));
  lib::testing::TempDir dir;
  const fs::path pid = dir.Path() / "pid";
  std::thread stopper([&] {
    ReadPid(pid);
    lib::net::Client client;
    Result<lib::net::Response> r =
        client.Do(Context::Background(), {.method = "POST",
                                          .url = b->BaseURL() + broker::kStopServingTestPath,
                                          .headers = {{"Authorization", "Bearer " + b->Token()}},
                                          .body = "listener gone"});
    EXPECT_TRUE(r && r->status == 202);
  });
  // Bounded, so that a supervisor deaf to the broker fails instead of
  // waiting out the sleeper.
  lib::base::ScopedContext limit(lib::base::WithTimeout(Context::Background(), 20s));
  Status st = SuperviseCodexDesktopProcess(limit.ctx(), Shell(pid, "exec sleep 300"), b.get(),
                                           [] { return Ok(); });
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Codex Desktop inference broker stopped unexpectedly: listener gone");
  const pid_t sleeper = ReadPid(pid);
  EXPECT_TRUE(Gone(sleeper));
  if (!Gone(sleeper)) ::kill(sleeper, SIGKILL);
  EXPECT_OK(b->Close());
}
#endif

TEST(SuperviseCodexDesktopProcess, AnApplicationThatCannotStartIsReported) {
  Status st = SuperviseCodexDesktopProcess(Context::Background(),
                                           {.path = "/nonexistent/ChatGPT", .env = {}}, nullptr,
                                           [] { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("launch Codex Desktop: ")) << st.error().Message();
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
