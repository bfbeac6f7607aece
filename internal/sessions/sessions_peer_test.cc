// Against outside programs: Python's AESGCM reads the sealed file, flock(1)
// holds the lock from another process, and forked processes race to create.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sessions/lock.h"
#include "internal/sessions/test_home.h"
#include "lib/base/env.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::sessions {
namespace {

// Runs the Python reader on the sealed store and returns what it printed. The 2>&1 merges error
// output into the same string, so a traceback shows up in the failed comparison. Callers compare
// the text exactly, so even a trailing newline from the script would fail them. On failure rc is
// the raw status from pclose, not the exit code: a script that exits with 1 reads "exit 256: ...".
std::string RunChecker(const std::string& store, const std::string& kind, bool ordered) {
  std::string cmd = "/usr/bin/python3 '" KESTROVA_TESTDATA_DIR "/check_sealed.py' '" +
                    std::string(getenv("KESTROVA_MASTER_KEY_FILE")) + "' '" + store + "' " + kind +
                    (ordered ? " --ordered" : "") + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

class SessionsPeerTest : public HomeTest {};

TEST_F(SessionsPeerTest, PythonAesGcmReadsTheStore) {
  std::ostringstream warn;
  // The titles cover three slug forms: plain words, an empty title that leaves just the ID part,
  // and non-ASCII letters, where the title part becomes "n-code-title" because Ü and ï count as
  // separators.
  for (std::string title : {"Fix the Login page!", "", "Ünïcode title"}) {
    ASSERT_OK(LockedMutate(kLockTimeout, kLockInterval,
                           [&](Store& s) {
                             std::string id = NewSessionID();
                             return s.CreateSession({.ID = id,
                                                     .Workspace = "/w",
                                                     .Slug = SlugFromTitle(id, title),
                                                     .Title = title,
                                                     .Agent = "claude",
                                                     .Version = "1"});
                           },
                           {.Warn = &warn}));
  }
  EXPECT_EQ(RunChecker(StorePath(), "sessions", /*ordered=*/true), "ok 3");
}

TEST_F(SessionsPeerTest, TwentyConcurrentCreatorsLeaveTwentyRecords) {
  constexpr int kCreators = 20;
  // A start gate. No byte is written to the pipe: a child's read returns at end of file, which
  // comes once no process holds the write end. So each child closes its inherited go[1] and the
  // parent closes its own after the last fork; one copy left open would block the readers.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kCreators; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither goes on with the parent's loop nor runs the
    // test program's exit handlers. Its exit code is what the parent checks below.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
      std::ostringstream warn;
      auto st = LockedMutate(
          kLockTimeout, kLockInterval,
          [&](Store& s) {
            std::string id = NewSessionID();
            return s.CreateSession({.ID = id,
                                    .Slug = SlugFromTitle(id, "creator " + std::to_string(i)),
                                    .Title = "creator " + std::to_string(i)});
          },
          {.Warn = &warn});
      ::_exit(st ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "creator " << pid;
  }
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  // A set drops duplicates, so 20 titles mean that 20 different creators got their record in.
  std::set<std::string> titles;
  for (const Session* s : store->ListSessions("", 0)) titles.insert(s->Title);
  EXPECT_EQ(titles.size(), static_cast<size_t>(kCreators));
  EXPECT_EQ(RunChecker(StorePath(), "sessions", /*ordered=*/false), "ok 20");
}

TEST_F(SessionsPeerTest, FlockFromAnotherProcessHoldsOffForTheTimeout) {
  std::string lock_path = (ConfigDir() / "sessions.lock").string();
  std::filesystem::create_directories(ConfigDir());
  // The shell prints "held" once flock has the lock, then becomes cat, which runs until its input
  // ends and so keeps the lock taken. Reading that line first makes sure the attempt below meets a
  // held lock.
  ASSERT_OK_AND_ASSIGN(auto holder, lib::proc::Process::Start(
                                        {.path = "/usr/bin/flock",
                                         .args = {"flock", lock_path, "-c", "echo held; exec cat"},
                                         .env = {"PATH=/usr/bin:/bin"},
                                         .std_in = lib::proc::Stdio::Pipe(),
                                         .std_out = lib::proc::Stdio::Pipe()}));
  char buf[5] = {};
  ASSERT_EQ(::read(holder->Stdout().Get(), buf, 5), 5);
  ASSERT_EQ(std::string(buf, 5), "held\n");

  StepClock clock;
  std::ostringstream warn;
  bool ran = false;
  auto st = LockedMutate(kLockTimeout, kLockInterval,
                         [&](Store&) {
                           ran = true;
                           return base::Ok();
                         },
                         {.Clock = &clock, .Warn = &warn});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "lock session store: session store is locked by another process");
  EXPECT_FALSE(ran);
  // The recorded sleeps must add up to at least the timeout, and their number is the timeout
  // divided by the interval.
  std::chrono::nanoseconds waited{0};
  for (auto d : clock.Sleeps()) waited += d;
  EXPECT_GE(waited, kLockTimeout) << "gave up only at the deadline";
  EXPECT_EQ(clock.Sleeps().size(), static_cast<size_t>(kLockTimeout / kLockInterval));

  holder->Stdin().Reset();  // cat ends, flock lets go
  // Waiting for flock to exit means the lock is free before the same call is tried again.
  EXPECT_EQ(holder->Wait().String(), "exit status 0");
  ASSERT_OK(LockedMutate(kLockTimeout, kLockInterval,
                         [&](Store& s) { return s.CreateSession({.ID = NewSessionID()}); },
                         {.Clock = &clock, .Warn = &warn}));
}

}  // namespace
}  // namespace kestrova::sessions
