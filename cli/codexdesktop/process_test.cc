// The started application against real process groups of sleepers.
#include "cli/codexdesktop/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::testing::TempDir;

// Signal 0 to a negative id probes the whole group without touching it. Only ESRCH means no member
// is left; EPERM would mean that the group still exists.
bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }

// A leader that starts a background sleeper in its group and records its id.
lib::proc::Command Sleepers(const fs::path& pid_file, lib::proc::Grouping grouping) {
  // A non-interactive shell leaves its background job in its own group, and the final exec turns
  // the shell into the second sleeper, so the leader keeps its process id.
  return {.path = "/bin/sh",
          .args = {"sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; exec sleep 600"},
          .env = {"PATH=/usr/bin:/bin"},
          .grouping = grouping};
}

// Waits up to 200 × 10 ms = 2 s, since the shell may not have written the file yet. An empty file
// fails the read and is tried again; 0 means that no id came.
pid_t ReadPid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Both groupings must give the same result, because the start overrides whatever the command asks
// for.
TEST(CodexDesktopProcess, KillEndsTheWholeGroup) {
  for (lib::proc::Grouping asked :
       {lib::proc::Grouping::kNewGroup, lib::proc::Grouping::kSameGroup}) {
    SCOPED_TRACE(asked == lib::proc::Grouping::kSameGroup ? "asked for our group" : "new group");
    TempDir dir;
    const fs::path pid_file = dir.Path() / "background";
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<CodexDesktopProcess> app,
                         StartCodexDesktopProcess(Sleepers(pid_file, asked), nullptr));
    // The group id is not part of the base interface.
    auto* group = dynamic_cast<CodexDesktopProcessGroup*>(app.get());
    ASSERT_NE(group, nullptr);
    const pid_t pgid = group->pgid();
    ASSERT_GT(pgid, 0);
    EXPECT_EQ(::getpgid(pgid), pgid) << "the application leads its own group";
    // If the child shared our group, the Kill below would end the test program too.
    EXPECT_NE(pgid, ::getpgrp());
    const pid_t background = ReadPid(pid_file);
    ASSERT_GT(background, 0);
    EXPECT_EQ(::getpgid(background), pgid);

    app->Close();
    EXPECT_FALSE(GroupGone(pgid)) << "close leaves the application running";
    app->Kill();
    // The background sleeper is a grandchild: once killed, init reaps it,
    // in its own time.
    for (int i = 0; i < 300 && !GroupGone(pgid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(GroupGone(pgid));
    EXPECT_EQ(::kill(background, 0), -1);
  }
}

TEST(CodexDesktopProcess, StartFailureIsReturned) {
  auto r = StartCodexDesktopProcess({.path = "/nonexistent/ChatGPT"}, nullptr);
  ASSERT_FALSE(r.has_value());
  // The whole text is compared: the start adds no context of its own.
  EXPECT_EQ(r.error().Message(), "fork/exec /nonexistent/ChatGPT: no such file or directory");
}

TEST(CodexDesktopProcess, WindowIsNeverBroughtToTheFront) {
  ASSERT_OK_AND_ASSIGN(bool shown, ShowCodexDesktopWindowDefault("Codex Desktop"));
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
