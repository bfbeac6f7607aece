/*
 * Tests the killing of a launch's processes at two levels. The parser and the mode checks get
 * fixed input, while the kill functions run against real children, which Start creates, Running
 * waits for until they have reached their program, and Ended collects. Where a real process table
 * would not give the case wanted, the process list seam is overridden. The tests read /proc and
 * start programs by fixed paths, so they need Linux.
 */
#include "cli/codexdesktop/install_kill.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/proc/process.h"
#include "lib/proc/procfs.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::proc::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each line breaks one rule of the parser or keeps them all, so a wrong id in the result points at
// the rule that failed.
TEST(CodexDesktopRuntimePIDsTest, MatchesTheCallersProcessesNamingAPath) {
  const std::string list =
      "  101 0 /usr/bin/app --dir /tmp/kvcd-a/x\n"  // aligned ids
      "102 0 /usr/bin/other\n"
      "103 65534 /usr/bin/app /tmp/kvcd-a/y\n"  // another user
      "500 0 /usr/bin/self /tmp/kvcd-a\n"       // the caller itself
      "abc 0 /tmp/kvcd-a\n"
      "0 0 /tmp/kvcd-a\n"
      "-7 0 /tmp/kvcd-a\n"
      "104 0\n"
      "105 x /tmp/kvcd-a\n"
      "106\t0\t/usr/bin/app /private/tmp/kvcd-a/z\n"  // resolved form only
      "107 0 /usr/bin/app /tmp/kvcd-a\n";
  EXPECT_THAT(CodexDesktopRuntimePIDs(list, {"/tmp/kvcd-a", "/private/tmp/kvcd-a"}, 500, 0),
              ElementsAre(101, 106, 107));
  // The same list seen by another user: only 103 belongs to 65534.
  EXPECT_THAT(CodexDesktopRuntimePIDs(list, {"/tmp/kvcd-a"}, 500, 65534), ElementsAre(103));
  // Paths that every command contains are never a match.
  EXPECT_THAT(CodexDesktopRuntimePIDs(list, {"", ".", "/"}, 500, 0), IsEmpty());
}

TEST(CodexDesktopFileChecksTest, Modes) {
  lib::testing::TempDir dir;
  const struct {
    std::string name;
    mode_t mode;
    bool folder;
    // The two checks differ on purpose: 0601 is not exactly 0600 but has an execute bit, and the
    // folders fail both whatever their mode.
    bool token_ok, signin_ok;
  } cases[] = {
      {"f0600", 0600, false, true, false},  {"f0640", 0640, false, false, false},
      {"f0400", 0400, false, false, false}, {"f0644", 0644, false, false, false},
      {"f0744", 0744, false, false, true},  {"f0601", 0601, false, false, true},
      {"d0600", 0600, true, false, false},  {"d0755", 0755, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.Path() / c.name).string();
    if (c.folder) {
      fs::create_directory(path);
    } else {
      lib::testing::WriteFile(path, "x");
    }
    // The mode given at creation is cut by the umask, so it is set explicitly afterwards.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    auto token = CheckCodexDesktopBrokerTokenFile(st);
    EXPECT_EQ(token.has_value(), c.token_ok);
    if (!token) {
      EXPECT_EQ(token.error().Message(), "broker capability file must be a regular mode-0600 file");
    }
    auto signin = CheckCodexSignInCLI(path, st);
    EXPECT_EQ(signin.has_value(), c.signin_ok);
    if (!signin) {
      EXPECT_EQ(signin.error().Message(), path + " is not an executable file");
    }
  }
  // The target f0600 would pass by itself. lstat describes the link, which is not a regular file,
  // so the check must refuse it.
  const std::string link = (dir.Path() / "link").string();
  fs::create_symlink(dir.Path() / "f0600", link);
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_FALSE(CheckCodexDesktopBrokerTokenFile(st).has_value());
}

// The first argument is both the program's path and its argv[0]. A failed start is recorded and
// gives null, which callers must test before use.
std::unique_ptr<Process> Start(std::vector<std::string> args) {
  auto p = Process::Start({.path = args.front(), .args = args, .env = lib::proc::Environ()});
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// Waits (up to 5 s) until the process runs its program with `arg`, under
// `uid`: before its exec a child still carries our command line and user.
bool Running(pid_t pid, const std::string& arg, uid_t uid) {
  lib::proc::ProcReader procs;
  for (int i = 0; i < 500; ++i) {
    auto args = procs.Cmdline(pid);
    struct stat st;
    // The last argument shows that the exec has happened, and the owner of /proc/<pid> shows the
    // user the process runs as now.
    if (args && !args->empty() && args->back() == arg &&
        ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// How the process ended, or "running" when it has not within 5 s.
std::string Ended(Process& p) {
  // The time limit keeps a process that was wrongly spared from hanging the test; Wait then gives
  // no state and the text is "running".
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(5));
  auto state = p.Wait(ctx);
  cancel();
  return state ? state->String() : "running";
}

TEST(TerminateCodexDesktopTest, ProcessGroupIsGone) {
  // The shell stays as leader, waiting for its two sleepers, so the group has three members to
  // kill.
  auto leader = Start({"/bin/sh", "-c", "sleep 60 & sleep 60 & wait"});
  ASSERT_NE(leader, nullptr);
  const pid_t pgid = leader->Pgid();
  ASSERT_GT(pgid, 0);
  // The leader is our child and stays in the group as a zombie until it is waited for. Reaping it
  // on another thread lets the poll in TerminateCodexDesktopProcessGroup see the group vanish.
  std::thread reaper([&] { leader->Wait(); });
  TerminateCodexDesktopProcessGroup(pgid);
  reaper.join();
  // The sleepers are our grandchildren: once killed, init (or our
  // subreaper) reaps them; the group must be empty now.
  for (int i = 0; i < 200 && ::kill(-pgid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // errno on the next line belongs to this call, so no other system call may come between the two.
  EXPECT_EQ(::kill(-pgid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(TerminateCodexDesktopTest, GroupIdBelowOneDoesNothing) {
  // SIGKILL to group 0 would reach our own group: the test would die.
  TerminateCodexDesktopProcessGroup(0);
  SUCCEED() << "still running";
}

// Gives each test a real folder with three files and a link beside it, so that a process can name
// the same folder in two ways.
class RuntimeProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvcd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    real_ = tmpl;
    // mkdtemp creates the folder with mode 0700; user nobody must be able to enter it to follow
    // file c.
    ASSERT_EQ(::chmod(real_.c_str(), 0755), 0);
    link_ = real_ + "-link";
    fs::create_symlink(real_, link_);
    for (const char* f : {"a", "b", "c"}) {
      lib::testing::WriteFile(real_ + "/" + f, "");
      ASSERT_EQ(::chmod((real_ + "/" + f).c_str(), 0644), 0);
    }
  }
  void TearDown() override {
    // The error_code overloads do not throw on file system errors, so a failed removal does not
    // fail the test.
    std::error_code ec;
    fs::remove(link_, ec);
    fs::remove_all(real_, ec);
  }
  std::string real_, link_;
};

TEST_F(RuntimeProcessesTest, KillsTheCallersProcessesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of user nobody";
  // One names the folder only in its resolved form, one through the link,
  // and one runs as another user.
  auto resolved = Start({"/usr/bin/tail", "-f", real_ + "/a"});
  auto linked = Start({"/usr/bin/tail", "-f", link_ + "/b"});
  // setpriv changes the user and then executes tail in the same process, so the id of `other`
  // stays valid.
  auto other = Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/usr/bin/tail", "-f", real_ + "/c"});
  ASSERT_TRUE(resolved && linked && other);
  ASSERT_TRUE(Running(resolved->Pid(), real_ + "/a", 0));
  ASSERT_TRUE(Running(linked->Pid(), link_ + "/b", 0));
  // setpriv's own command line already ends in this path, so only the user id tells that the
  // change has taken place.
  ASSERT_TRUE(Running(other->Pid(), real_ + "/c", 65534));

  // Link and final slash together exercise both forms: `resolved` does not contain the link's path
  // and is found only through realpath.
  EXPECT_OK(TerminateCodexDesktopRuntimeProcesses(link_ + "/"));
  EXPECT_EQ(Ended(*resolved), "signal: killed");
  EXPECT_EQ(Ended(*linked), "signal: killed");
  EXPECT_FALSE(other->TryWait().has_value()) << "another user's process was killed";
  // tail -f does not end by itself, so whatever still runs, at least the spared process, is killed
  // and reaped here.
  for (auto* p : {resolved.get(), linked.get(), other.get()}) {
    if (!p->TryWait()) {
      (void)p->Signal(SIGKILL);
      p->Wait();
    }
  }
}

// A server a session's program started keeps the runtime folder in its
// environment though its command line does not name it.
TEST_F(RuntimeProcessesTest, KillsWhatNamesTheFolderInItsEnvironmentOnly) {
  std::vector<std::string> env = lib::proc::Environ();
  // The only mention of the folder; the arguments are just "/bin/sleep" and "300".
  env.push_back("XDG_CONFIG_HOME=" + real_ + "/xdg-config");
  auto p = Process::Start({.path = "/bin/sleep", .args = {"/bin/sleep", "300"}, .env = env});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // Before its exec the child still has this test's environment, without the added entry, and a
  // listing taken then would miss it.
  ASSERT_TRUE(Running((*p)->Pid(), "300", ::geteuid()));
  EXPECT_OK(TerminateCodexDesktopRuntimeProcesses(real_));
  EXPECT_EQ(Ended(**p), "signal: killed");
  if (!(*p)->TryWait()) {
    (void)(*p)->Signal(SIGKILL);
    (*p)->Wait();
  }
}

TEST_F(RuntimeProcessesTest, ListerFailure) {
  // The failure must come back at once with its cause kept, not be taken for an empty list, which
  // would mean success.
  ScopedOverride list(CodexDesktopProcessListSeam(),
                      []() -> Result<std::string> { return lib::base::Fail("ps: boom"); });
  auto st = TerminateCodexDesktopRuntimeProcesses(real_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "inspect managed Codex Desktop processes: ps: boom");
}

// A process that keeps coming back (here: a listed id that no longer
// exists) ends the call at the deadline instead of looping for ever.
TEST_F(RuntimeProcessesTest, ProcessesThatKeepComingBackFailAfterTheDeadline) {
  auto gone = Start({"/bin/true"});
  ASSERT_NE(gone, nullptr);
  const pid_t pid = gone->Pid();
  // Once reaped, the id no longer exists: kill gives ESRCH, which is tolerated, while the fixed
  // listing goes on naming it. Each round therefore finds one match until the 2 s are over.
  gone->Wait();
  const std::string line =
      std::to_string(pid) + " " + std::to_string(::geteuid()) + " /usr/bin/app " + real_ + "\n";
  ScopedOverride list(CodexDesktopProcessListSeam(),
                      [line]() -> Result<std::string> { return line; });
  auto st = TerminateCodexDesktopRuntimeProcesses(real_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "managed Codex Desktop processes did not exit: [" + std::to_string(pid) + "]");
}

TEST(ListProcessesFromProcTest, ListsOurselvesWithOurUser) {
  ASSERT_OK_AND_ASSIGN(std::string list, ListProcessesFromProc());
  const std::string self = std::to_string(::getpid()) + " " + std::to_string(::geteuid()) + " ";
  // The id must start a line, or 123 would also be found inside a line for 5123.
  EXPECT_TRUE(list.starts_with(self) || list.find("\n" + self) != std::string::npos);
}

// An argument holding a line break must not read as a process of its own.
TEST(ListProcessesFromProcTest, LineBreakInAnArgument) {
  // Has the form of a complete line, id, user and command, so it would be parsed as process 999999
  // if the line break survived.
  const std::string forged = "999999 " + std::to_string(::geteuid()) + " /tmp/kvcd-forged";
  // The text is passed as $1, which the script does not use. The final "true" keeps the shell from
  // replacing itself with sleep, which would lose that argument.
  auto p = Start({"/bin/sh", "-c", "sleep 60; true", "sh", "x\n" + forged});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Running(p->Pid(), "x\n" + forged, ::geteuid()));
  auto list = ListProcessesFromProc();
  // The listing is checked only after the shell and its sleep are killed, so a failed listing does
  // not leave them running.
  ASSERT_OK(p->SignalGroup(SIGKILL));
  p->Wait();
  ASSERT_OK(list);
  EXPECT_EQ(list->find("\n" + forged), std::string::npos);
  // With the break turned into a space, the path is part of the shell's own line, so the match is
  // the shell's id and not 999999.
  EXPECT_THAT(CodexDesktopRuntimePIDs(*list, {"/tmp/kvcd-forged"}, ::getpid(), ::geteuid()),
              ElementsAre(p->Pid()));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
