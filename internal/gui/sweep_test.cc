// The start-up sweep of stale Claude Desktop profiles: its reply read from
// the command's output, what is logged and posted, the wait of a launch,
// and the built `kestrova claude-desktop-sweep` on an empty home.
#include "internal/gui/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/gui/report.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::Notification;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using ::testing::HasSubstr;

// The command as the build tree holds it; the last test runs it in place of an installed one.
const fs::path kKestrova = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";

TEST(SweepReplyTest, LastJSONLine) {
  struct Case {
    std::string output;
    bool ok;
    DesktopSweepReply want;
  };
  // The two cases with a valid line before a broken one expect false: the search stops at the last
  // line that begins with a brace and does not fall back to an earlier one. Unknown members such
  // as `fallbackRestored` are ignored.
  const Case cases[] = {
      {"checking profiles\nlooking at pid 7\n{\"state\":\"swept\",\"supervisorPid\":42,"
       "\"desktopRunning\":true,\"fallbackRestored\":true}\n",
       true,
       {"swept", 42, true}},
      {"{\"state\":\"live\"}\ntrailing words\n\n", true, {"live", 0, false}},
      {"  {\"state\":\"none\"}  \r\n", true, {"none", 0, false}},
      {"{\"state\":\"swept\"}\n{\"state\":\"swept\",\"supervisorPid\":\n", false, {}},
      {"{\"state\":\"none\"}\n{broken\n", false, {}},
      {"{\"state\":7}\n", false, {}},
      {"{\"state\":\"swept\",\"desktopRunning\":\"yes\"}\n", false, {}},
      {"no reply at all\n", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    // The preset state exposes a decode that reports success without writing the reply, since no
    // expected state is "untouched".
    DesktopSweepReply got{.state = "untouched"};
    EXPECT_EQ(DecodeLastJSONLine(c.output, got), c.ok) << c.output;
    if (!c.ok) continue;
    EXPECT_EQ(got.state, c.want.state) << c.output;
    EXPECT_EQ(got.supervisor_pid, c.want.supervisor_pid) << c.output;
    EXPECT_EQ(got.desktop_running, c.want.desktop_running) << c.output;
  }
}

// Collects posted messages and puts the replaceable hooks back after each test, so a fake runner
// or an old event does not leak into the next one.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `posted_` has no lock. The tests that read it call the handler on their own thread, not
    // through a started sweep.
    PostMessage = [this](InboxMessage m) { posted_.push_back(std::move(m)); };
    saved_run_ = RunDesktopProfileSweep;
    // The event lives in a process-wide slot, and the check that a launch does not wait without a
    // sweep needs that slot empty.
    ResetDesktopProfileSweepForTesting();
  }
  void TearDown() override {
    PostMessage = [](InboxMessage) {};
    RunDesktopProfileSweep = saved_run_;
    ResetDesktopProfileSweepForTesting();
  }
  // What handling one result wrote to the diagnostic writer.
  std::string Handle(const std::string& output, lib::base::Status status) {
    ::testing::internal::CaptureStderr();
    // Called directly, without the sweep thread, so the captured text is complete when this
    // returns.
    HandleDesktopProfileSweep(output, status);
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<InboxMessage> posted_;
  decltype(RunDesktopProfileSweep) saved_run_;
};

TEST_F(SweepTest, WhatIsLoggedAndPosted) {
  EXPECT_EQ(Handle("scanning\n{\"state\":\"swept\",\"supervisorPid\":4242}\n", lib::base::Ok()),
            "kestrova-gui: removed a stale Claude Desktop profile from a dead Tellan session "
            "(supervisor pid 4242)\n");
  // The reply had no `desktopRunning`, which decodes as false: the removal is logged but no notice
  // is posted.
  EXPECT_TRUE(posted_.empty()) << "Claude Desktop was not running";

  std::string log =
      Handle("{\"state\":\"swept\",\"supervisorPid\":7,\"desktopRunning\":true}", lib::base::Ok());
  // Only the start is compared, which leaves room for output that posting the notice may add after
  // this line.
  EXPECT_THAT(log, ::testing::StartsWith("kestrova-gui: removed a stale Claude Desktop profile "
                                         "from a dead Tellan session (supervisor pid 7)\n"));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].level, "info");
  EXPECT_EQ(posted_[0].title, "Restart Claude Desktop");
  EXPECT_EQ(posted_[0].text,
            "Claude Desktop is running with a leftover Kestrova setting from a session that ended "
            "unexpectedly, so it cannot reach a model. The setting is now removed: quit Claude "
            "Desktop and open it again.");
  // Emptied so that the last check of this test sees just what the quiet states and the failures
  // below post.
  posted_.clear();

  // `desktopRunning` is true in each of these, so the silence comes from the state alone.
  for (const char* state : {"live", "managed", "unchecked", "none"}) {
    EXPECT_EQ(Handle(fmt::format("{{\"state\":\"{}\",\"desktopRunning\":true}}\n", state),
                     lib::base::Ok()),
              "")
        << state;
  }
  // The whole output is quoted, not just the broken line: the outer newline is trimmed and the
  // inner one appears escaped, which keeps the diagnostic on one line.
  EXPECT_EQ(Handle("{\"state\":\"none\"}\n{\"state\":\n", lib::base::Ok()),
            "kestrova-gui: Claude Desktop profile sweep: unreadable result "
            "\"{\\\"state\\\":\\\"none\\\"}\\n{\\\"state\\\":\"\n");
  lib::base::Error failed = NewManagedCLIError("\nError: resolve home dir: no home\n",
                                               lib::base::Error("run kestrova: exit status 1"));
  // With a failed status the output argument is not decoded; the logged text is the error's own
  // message, here the command's output with its blank edges removed.
  EXPECT_EQ(Handle("\nError: resolve home dir: no home\n", lib::base::Fail(failed)),
            "kestrova-gui: Claude Desktop profile sweep: Error: resolve home dir: no home\n");
  EXPECT_TRUE(posted_.empty()) << "no failure reaches the inbox";
}

TEST_F(SweepTest, LaunchesWaitForTheSweepAtMostTheirLimit) {
  ::testing::internal::CaptureStderr();
  // An hour's limit makes a mistaken wait show up as a hang rather than pass after a short delay.
  WaitForDesktopProfileSweep(std::chrono::hours(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no sweep: no wait";

  Notification release;
  std::atomic<int> runs{0};
  // The fake holds the sweep open until `release` is notified and ignores its context. It captures
  // locals by reference; they are declared before `sweep`, so the handle joins the thread before
  // they go.
  RunDesktopProfileSweep = [&](const lib::base::Context&) {
    ++runs;
    release.WaitFor(std::chrono::seconds(60));
    return ManagedCLIRun{"{\"state\":\"none\"}\n", lib::base::Ok()};
  };
  std::unique_ptr<DesktopProfileSweep> sweep = StartDesktopProfileSweep();
  ::testing::internal::CaptureStderr();
  // The run cannot finish before the notification below, so these 50 ms are bound to expire.
  WaitForDesktopProfileSweep(std::chrono::milliseconds(50));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kestrova-gui: Claude Desktop profile sweep still running; launching anyway\n");

  // It does not matter whether this thread starts waiting before or after the notification,
  // because the event stays closed once closed.
  std::thread waiter([] { WaitForDesktopProfileSweep(std::chrono::hours(1)); });
  release.Notify();
  waiter.join();  // released by the sweep's end, not by its limit
  EXPECT_TRUE(sweep->Done()->WaitFor(std::chrono::seconds(0)));
  // Joins the sweep's thread before the count is read.
  sweep.reset();
  EXPECT_EQ(runs.load(), 1);
}

// A run that fails without a reply must release launches just as a good one does; otherwise the
// hour-long wait here would hang.
TEST_F(SweepTest, TheEventClosesWhenTheRunFails) {
  RunDesktopProfileSweep = [](const lib::base::Context&) {
    return ManagedCLIRun{"", lib::base::Fail(lib::base::Error("locate kestrova CLI: not found"))};
  };
  ::testing::internal::CaptureStderr();
  auto sweep = StartDesktopProfileSweep();
  WaitForDesktopProfileSweep(std::chrono::hours(1));
  // Joins the thread before the captured output is taken back.
  sweep.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kestrova-gui: Claude Desktop profile sweep: locate kestrova CLI: not found\n");
}

// A sweep that never ends by itself: a `kestrova` that writes its pid and
// sleeps. Its time limit ends it, and so does dropping its handle (a quit or
// a failed start), each killing the child.
class HangingSweepTest : public SweepTest {
 protected:
  // The real runner stays in place here; only the lookup of the command is replaced, so a true
  // child process is started and killed.
  void SetUp() override {
    SweepTest::SetUp();
    saved_self_ = OwnExecutablePath;
    saved_look_ = FindOnPath;
    // The pid is written to a temporary name and then renamed, so a reader that sees
    // `kestrova.pid` finds it complete. `exec` keeps the shell's pid, so the recorded number is
    // that of the sleeping process itself.
    lib::testing::WriteFile(dir_.Path() / "kestrova",
                            "#!/bin/sh\necho $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
                            "exec sleep 600\n");
    std::filesystem::permissions(dir_.Path() / "kestrova", std::filesystem::perms::owner_all);
    // Failing this lookup leaves the stub returned by `FindOnPath` as the command to run.
    OwnExecutablePath = []() -> lib::base::Result<std::string> { return lib::base::Fail("none"); };
    FindOnPath = [this](std::string_view) -> lib::base::Result<std::string> {
      return (dir_.Path() / "kestrova").string();
    };
  }
  // Put back before `dir_` is destroyed, since the replaced lookup captures this fixture.
  void TearDown() override {
    OwnExecutablePath = saved_self_;
    FindOnPath = saved_look_;
    SweepTest::TearDown();
  }
  // The sleeping child's pid once it has started; 0 when it never did.
  pid_t ChildPid() {
    const auto pid_file = dir_.Path() / "kestrova.pid";
    // Polls for about 30 seconds at most, 3000 times 10 ms.
    for (int i = 0; i < 3000 && !std::filesystem::exists(pid_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(pid_file)) return 0;
    return static_cast<pid_t>(std::stol(lib::testing::ReadFile(pid_file)));
  }
  TempDir dir_;
  decltype(OwnExecutablePath) saved_self_;
  decltype(FindOnPath) saved_look_;
};

TEST_F(HangingSweepTest, TheLimitEndsTheSweep) {
  ::testing::internal::CaptureStderr();
  auto sweep = StartDesktopProfileSweep(std::chrono::milliseconds(300));
  // Ended by the limit: the child would sleep ten minutes.
  EXPECT_TRUE(sweep->Done()->WaitFor(std::chrono::hours(1)));
  // The event is already closed, so this only joins the thread, before the capture ends.
  sweep.reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("kestrova-gui: Claude Desktop profile sweep: run kestrova: "
                                   "context deadline exceeded\n"));
}

TEST_F(HangingSweepTest, DroppingTheHandleStopsTheSweep) {
  ::testing::internal::CaptureStderr();
  auto sweep = StartDesktopProfileSweep();
  // Waiting for the pid makes sure the cancel hits a running child and not a sweep that has yet to
  // start one.
  const pid_t pid = ChildPid();
  ASSERT_GT(pid, 0) << "the sweep's child never started";
  sweep.reset();  // returns before the child's ten minutes
  // Signal 0 delivers nothing and only probes the pid. A killed child that had not been reaped
  // would still answer, so -1 also shows that it was waited for.
  EXPECT_EQ(::kill(pid, 0), -1) << "the sweep's child still runs";
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("kestrova-gui: Claude Desktop profile sweep: run kestrova: "
                                   "context canceled\n"));
}

TEST_F(SweepTest, TheBuiltSweepOnAnEmptyHomeFindsNothing) {
  TempDir home;
  // The runner reads the environment at each call, so the command gets this empty home.
  ScopedEnv env({{"HOME", home.Path().string()}, {"KESTROVA_TEST_ROOT", std::nullopt}});
  auto saved_self = OwnExecutablePath;
  auto saved_look = FindOnPath;
  OwnExecutablePath = []() -> lib::base::Result<std::string> { return lib::base::Fail("none"); };
  FindOnPath = [](std::string_view) -> lib::base::Result<std::string> {
    return kKestrova.string();
  };
  // Runs on the test's own thread with no time limit and without touching the start-up event.
  ManagedCLIRun run = RunDesktopProfileSweep(lib::base::Context::Background());
  // Restored before the assertions, because a failing `ASSERT_` returns from the test at once and
  // this fixture does not save these two hooks.
  OwnExecutablePath = saved_self;
  FindOnPath = saved_look;
  ASSERT_OK(run.status);
  DesktopSweepReply reply;
  ASSERT_TRUE(DecodeLastJSONLine(run.output, reply)) << run.output;
  // As root the command does not look (it answers for the signed-in user).
  EXPECT_EQ(reply.state, ::geteuid() == 0 ? "unchecked" : "none") << run.output;
  // Neither possible state is "swept", so handling the real reply logs nothing.
  EXPECT_EQ(Handle(run.output, run.status), "");
  EXPECT_TRUE(posted_.empty());
}

}  // namespace
}  // namespace kestrova::gui
