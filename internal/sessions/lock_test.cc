#include "internal/sessions/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/secureenc/secureenc.h"
#include "internal/sessions/test_home.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::sessions {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::WriteFile;

class LockTest : public HomeTest {
 protected:
  std::string LockPath() const { return (ConfigDir() / "sessions.lock").string(); }
  base::Status Mutate(const std::function<base::Status(Store&)>& change, std::ostream* warn,
                      const base::Clock* clock = nullptr) {
    return LockedMutate(kLockTimeout, kLockInterval, change, {.Clock = clock, .Warn = warn});
  }
  std::string Pid() const { return std::to_string(::getpid()); }
};

TEST_F(LockTest, AcquireWritesPidAndReleaseIsIdempotent) {
  ASSERT_OK_AND_ASSIGN(Lock lock, AcquireLock(ConfigDir().string()));
  EXPECT_EQ(ReadFile(LockPath()), Pid());
  EXPECT_EQ(fs::status(LockPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_OK(lock.Release());
  EXPECT_OK(lock.Release());
  EXPECT_EQ(ReadFile(LockPath()), Pid()) << "the file and its content stay";
  ASSERT_OK_AND_ASSIGN(Lock again, AcquireLock(ConfigDir().string()));
}

TEST_F(LockTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  fs::create_directories(ConfigDir());
  WriteFile(home_.Path() / "precious", "keep me");
  fs::create_symlink(home_.Path() / "precious", LockPath());
  auto r = AcquireLock(ConfigDir().string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("open lock file: ")) << r.error().Message();
  EXPECT_EQ(ReadFile(home_.Path() / "precious"), "keep me");
}

TEST_F(LockTest, HeldLockTimesOutNamingTheHolder) {
  ASSERT_OK_AND_ASSIGN(Lock held, AcquireLock(ConfigDir().string()));
  StepClock clock;
  std::ostringstream warn;
  bool ran = false;
  auto st = Mutate(
      [&](Store&) {
        ran = true;
        return base::Ok();
      },
      &warn, &clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStoreLocked));
  EXPECT_EQ(st.error().Message(),
            "lock session store: session store is locked by another process (pid " + Pid() + ")");
  EXPECT_FALSE(ran);
  // The wait ended at the deadline: every pause one interval, 5 s in all.
  ASSERT_FALSE(clock.Sleeps().empty());
  std::chrono::nanoseconds total{0};
  for (auto d : clock.Sleeps()) {
    EXPECT_EQ(d, kLockInterval);
    total += d;
  }
  EXPECT_GE(total, kLockTimeout);
  EXPECT_LE(total, kLockTimeout + kLockInterval);

  StepClock once;
  auto single =
      AcquireLockWithRetry(ConfigDir().string(), std::chrono::seconds(0), kLockInterval, once);
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().Is(ErrStoreLocked));
  EXPECT_TRUE(once.Sleeps().empty()) << "a zero time-out makes a single attempt";
}

TEST_F(LockTest, EmptyLockFileGivesTheBareMessage) {
  fs::create_directories(ConfigDir());
  int fd = ::open(LockPath().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = AcquireLock(ConfigDir().string());
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session store is locked by another process");
  EXPECT_TRUE(r.error().Is(ErrStoreLocked));
}

TEST_F(LockTest, DeadHolderLeavesNoLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto l = AcquireLock(ConfigDir().string());
    char c = l ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  // Whatever fails below, the holder goes, or it would keep the test's
  // output open for ever.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid < 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(ReadFile(LockPath()), std::to_string(child));
  EXPECT_TRUE(AcquireLock(ConfigDir().string()).error().Is(ErrStoreLocked));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  reap.pid = -1;
  ASSERT_OK_AND_ASSIGN(Lock lock, AcquireLock(ConfigDir().string()));
  EXPECT_EQ(ReadFile(LockPath()), Pid());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(LockTest, ChangeIsSavedAndAFailingChangeWritesNothing) {
  std::ostringstream warn;
  ASSERT_OK(Mutate([](Store& s) { return s.CreateSession({.ID = "one"}); }, &warn));
  std::string before = ReadFile(StorePath());
  auto st = Mutate(
      [](Store& s) {
        EXPECT_EQ(s.ListSessions("", 0).size(), 1u) << "sees the earlier change";
        EXPECT_OK(s.CreateSession({.ID = "two"}));
        return base::Fail("changed my mind");
      },
      &warn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "changed my mind");
  EXPECT_EQ(ReadFile(StorePath()), before);
  EXPECT_EQ(warn.str(), "");
  ASSERT_OK(Open(StorePath()).value()->GetSession("one"));
}

TEST_F(LockTest, UndecryptableStoreIsMovedAsideWithoutLosingEarlierBackups) {
  fs::create_directories(ConfigDir());
  std::string first = secureenc::Seal(std::string(32, 'x'), "{\"first\":1}").value();
  std::string second = secureenc::Seal(std::string(32, 'y'), "{\"second\":2}").value();
  WriteFile(StorePath(), first);
  std::ostringstream warn;
  ASSERT_OK(Mutate([](Store& s) { return s.CreateSession({.ID = "fresh"}); }, &warn));
  EXPECT_EQ(ReadFile(StorePath() + ".bak"), first);
  EXPECT_EQ(warn.str(),
            "Warning: session store could not be decrypted; backed up to " + StorePath() +
                ".bak and starting fresh.\nRun 'kestrova sessions reconcile' to re-discover "
                "sessions from disk.\n");
  ASSERT_OK_AND_ASSIGN(auto fresh, Open(StorePath()));
  ASSERT_EQ(fresh->ListSessions("", 0).size(), 1u);
  EXPECT_EQ(fresh->ListSessions("", 0)[0]->ID, "fresh");

  // A second wrong key (a mistaken key file, say) must not cost the first
  // backup, which may be the only copy of the real store.
  WriteFile(StorePath(), second);
  std::ostringstream warn2;
  ASSERT_OK(Mutate([](Store&) { return base::Ok(); }, &warn2));
  EXPECT_EQ(ReadFile(StorePath() + ".bak"), first);
  EXPECT_EQ(ReadFile(StorePath() + ".bak.1"), second);
  EXPECT_NE(warn2.str().find("backed up to " + StorePath() + ".bak.1 and"), std::string::npos);
}

TEST_F(LockTest, StoreThatCannotBeMovedAsideIsLeftAlone) {
  fs::create_directories(ConfigDir());
  std::string wrong = secureenc::Seal(std::string(32, 'x'), "{}").value();
  WriteFile(StorePath(), wrong);
  fs::create_directories(StorePath() + ".bak");  // taken, and so is every later name
  for (int i = 1; i < 1000; ++i) fs::create_directories(StorePath() + ".bak." + std::to_string(i));
  std::ostringstream warn;
  bool ran = false;
  auto st = Mutate(
      [&](Store&) {
        ran = true;
        return base::Ok();
      },
      &warn);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStoreUndecryptable));
  EXPECT_FALSE(ran);
  EXPECT_EQ(ReadFile(StorePath()), wrong);
  EXPECT_EQ(warn.str(), "");
}

TEST_F(LockTest, OtherOpenFailuresChangeNothing) {
  fs::create_directories(ConfigDir());
  WriteFile(StorePath(), "short");
  std::ostringstream warn;
  auto st = Mutate([](Store&) { return base::Ok(); }, &warn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "open session store: unseal session store: sealed data too short (5 bytes)");
  EXPECT_EQ(ReadFile(StorePath()), "short");
  EXPECT_FALSE(fs::exists(StorePath() + ".bak"));
}

}  // namespace
}  // namespace kestrova::sessions
