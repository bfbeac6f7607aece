#include "lib/proc/procfs.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/proc/process.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::proc {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

TEST(ProcReaderTest, OurOwnProcess) {
  ProcReader procs;
  auto st = procs.Stat(::getpid());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->pid, ::getpid());
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_EQ(st->pgid, ::getpgrp());
  EXPECT_EQ(st->sid, ::getsid(0));
  EXPECT_EQ(st->comm, "lib_proc_test");
  auto age = std::chrono::system_clock::now() - st->start_time;
  EXPECT_GE(age, -std::chrono::seconds(2));
  EXPECT_LT(age, std::chrono::hours(1));

  auto exe = procs.Exe(::getpid());
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").string());
  auto cmdline = procs.Cmdline(::getpid());
  ASSERT_TRUE(cmdline.has_value());
  ASSERT_FALSE(cmdline->empty());
  EXPECT_EQ(fs::path((*cmdline)[0]).filename(), "lib_proc_test");
  auto env = procs.Environ(::getpid());
  ASSERT_TRUE(env.has_value());
  // The environment as it was at exec: the test main sets HOME later, but
  // PATH came from the start.
  EXPECT_THAT(*env, Contains(std::string("PATH=") + ::getenv("PATH")));
}

TEST(ProcReaderTest, AChildAndTheTable) {
  Command c;
  c.path = "/bin/sleep";
  c.args = {"my-sleep", "30"};
  c.env = {"K=v", "SECOND=2"};
  auto before = std::chrono::system_clock::now();
  auto p = Process::Start(c);
  ASSERT_TRUE(p.has_value());
  pid_t pid = (*p)->Pid();
  ProcReader procs;
  auto st = procs.Stat(pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ppid, ::getpid());
  EXPECT_EQ(st->pgid, pid);
  EXPECT_EQ(st->comm, "sleep");
  // Ticks are 10 ms on most kernels: allow that much either way.
  EXPECT_GE(st->start_time, before - std::chrono::seconds(1));
  EXPECT_LT(st->start_time, std::chrono::system_clock::now() + std::chrono::seconds(1));

  auto exe = procs.Exe(pid);
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*exe, fs::canonical("/bin/sleep").string());
  // Start returns once the program replaced the child, which is a moment
  // before the kernel has laid out its arguments and environment: until
  // then both read as empty.
  auto environ = procs.Environ(pid);
  for (int i = 0; i < 500 && environ.has_value() && environ->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    environ = procs.Environ(pid);
  }
  ASSERT_TRUE(environ.has_value());
  EXPECT_THAT(*environ, ElementsAre("K=v", "SECOND=2"));
  EXPECT_THAT(*procs.Cmdline(pid), ElementsAre("my-sleep", "30"));

  auto table = procs.List();
  ASSERT_TRUE(table.has_value());
  bool found = false;
  for (const ProcStat& s : *table) found = found || (s.pid == pid && s.ppid == ::getpid());
  EXPECT_TRUE(found);
  EXPECT_TRUE(std::is_sorted(table->begin(), table->end(),
                             [](const ProcStat& a, const ProcStat& b) { return a.pid < b.pid; }));

  (*p)->Signal(9);
  (*p)->Wait();
  EXPECT_FALSE(procs.Stat(pid).has_value());
}

TEST(ProcReaderTest, FixtureTreeWithAnAwkwardName) {
  testing::TempDir root;
  testing::WriteFile(root.Path() / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
  fs::create_directories(root.Path() / "42");
  // A name with blanks and parentheses; start time 250 ticks after boot.
  testing::WriteFile(root.Path() / "42" / "stat",
                     "42 (a) (b c) S 7 40 39 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 250 1 1\n");
  testing::WriteFile(root.Path() / "42" / "environ", std::string("A=1\0B=\0", 7));
  fs::create_directories(root.Path() / "43");
  testing::WriteFile(root.Path() / "43" / "stat", "43 (broken\n");
  fs::create_directories(root.Path() / "self");

  ProcReader procs(root.Path());
  auto st = procs.Stat(42);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->comm, "a) (b c");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 7);
  EXPECT_EQ(st->pgid, 40);
  EXPECT_EQ(st->sid, 39);
  EXPECT_EQ(st->start_ticks, 250u);
  long hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ(st->start_time,
            std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                std::chrono::microseconds(250 * 1000000 / hz));
  EXPECT_THAT(*procs.Environ(42), ElementsAre("A=1", "B="));

  auto broken = procs.Stat(43);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "malformed stat of process 43");
  auto missing = procs.Stat(44);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + (root.Path() / "44" / "stat").string() + ": no such file or directory");

  auto table = procs.List();
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ((*table)[0].pid, 42);
  EXPECT_EQ((*table)[0].start_time, st->start_time);
}

}  // namespace
}  // namespace kestrova::lib::proc
