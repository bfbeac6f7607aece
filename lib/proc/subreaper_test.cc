#include "lib/proc/subreaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/proc/process.h"
#include "lib/proc/procfs.h"
#include "lib/proc/test_util.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::IsAlive;
using testutil::Sh;

// The pid a detached command wrote, once it is there.
pid_t ReadPid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A command that detaches (`setsid -f`) and exits leaves its orphan with us;
// EndAdopted ends it, and leaves alone the children we started ourselves:
// one through Process, one forked before we became a subreaper.
TEST(Subreaper, EndAdoptedEndsOrphansAndNothingElse) {
  lib::testing::TempDir dir;
  const fs::path pid_file = dir.Path() / "pid";
  const fs::path mark = dir.Path() / "mark";

  pid_t before = ::fork();
  ASSERT_GE(before, 0);
  if (before == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(30ms);  // a later clock tick than the fork's
  ASSERT_TRUE(BecomeSubreaper().has_value());
  std::this_thread::sleep_for(30ms);  // and what follows a later one still

  auto ours = Process::Start(Sh("exec sleep 30"));
  ASSERT_TRUE(ours.has_value()) << ours.error().Message();
  auto detach = Process::Start(Sh("setsid -f sh -c 'echo $$ > " + pid_file.string() +
                                  "; sleep 30; touch " + mark.string() + "'"));
  ASSERT_TRUE(detach.has_value()) << detach.error().Message();
  EXPECT_EQ((*detach)->Wait().ExitCode(), 0);
  const pid_t orphan = ReadPid(pid_file);
  ASSERT_GT(orphan, 0) << "the detached command never started";
  auto st = ProcReader().Stat(orphan);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ppid, ::getpid()) << "adopted by us, not by init";

  auto ended = EndAdopted(2s, 1s);
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_GE(*ended, 1u);
  EXPECT_FALSE(ProcReader().Stat(orphan).has_value()) << "ended and reaped";
  EXPECT_TRUE(IsAlive((*ours)->Pid())) << "started by a Process: its owner's to end";
  EXPECT_TRUE(IsAlive(before)) << "forked before we adopted anything";
  EXPECT_FALSE(fs::exists(mark));

  ASSERT_TRUE((*ours)->Signal(SIGKILL).has_value());
  (*ours)->Wait();
  ::kill(before, SIGKILL);
  ::waitpid(before, nullptr, 0);
  auto nothing = EndAdopted(2s, 1s);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, 0u);
}

// An orphan that exits while we live does not stay our zombie.
TEST(Subreaper, AnAdoptedOrphanThatExitsIsReaped) {
  lib::testing::TempDir dir;
  const fs::path pid_file = dir.Path() / "pid";
  ASSERT_TRUE(BecomeSubreaper().has_value());
  std::this_thread::sleep_for(30ms);
  auto detach =
      Process::Start(Sh("setsid -f sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 0.2'"));
  ASSERT_TRUE(detach.has_value()) << detach.error().Message();
  EXPECT_EQ((*detach)->Wait().ExitCode(), 0);
  const pid_t orphan = ReadPid(pid_file);
  ASSERT_GT(orphan, 0);
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = !ProcReader().Stat(orphan).has_value();
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped) << "still in the table, a zombie of ours";
}

}  // namespace
}  // namespace kestrova::lib::proc
