/*
 * Runs real programs through Process::Start and checks three things: what the child was given, how
 * it ends, and what is left of it afterwards. Most tests follow one path: build a Command, start
 * it, look at the child through a pipe, a file or /proc, then signal it or let it finish, and
 * compare the state from Wait or Terminate. Children that would otherwise sleep for long are ended
 * by a signal within the test, so the text of the final state also tells which signal did it.
 * Pipes double as synchronisation: a line read from the child proves that the script got that far.
 * The parent must close its own copy of a write end before reading to the end, or the read would
 * never finish.
 */
#include "lib/proc/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/proc/procfs.h"
#include "lib/proc/run.h"
#include "lib/proc/test_util.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::proc {
namespace {

using base::Context;
using ::testing::ElementsAre;
using testutil::Sh;

// Reads `fd` to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the text just as end of file does, so a caller sees a short string and its
    // comparison fails, not this helper.
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

// Reads one line from `fd`, without its newline.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// Takes the command by value, so the caller's own Command keeps its default output and only the
// returned copy asks for the pipe.
Command Stdout(Command c) {
  c.std_out = Stdio::Pipe();
  return c;
}

TEST(ProcessTest, ExactArgvAndEnvironmentReachTheChild) {
  Command c;
  c.path = "/usr/bin/env";
  c.args = {"env"};
  // The names are deliberately unsorted, one value holds a blank and one is empty: env prints its
  // entries in the order it received them, so one comparison covers order, content and the absence
  // of additions.
  c.env = {"B=two words", "A=1", "EMPTY="};
  auto p = Process::Start(Stdout(c));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(ReadAll((*p)->Stdout().Get()), "B=two words\nA=1\nEMPTY=\n");
  EXPECT_TRUE((*p)->Wait().Success());

  // argv[0] is ours to choose, and arguments arrive unsplit.
  Command a = Sh("printf '[%s]' \"$0\" \"$@\"");
  // Operands after the script of `sh -c` become $0, $1 and so on. printf repeats its format for
  // each argument, so the four values print as four bracketed groups; the empty one shows as []
  // and the star stays a star because "$@" is quoted.
  a.args.insert(a.args.end(), {"name0", "a b", "", "*"});
  p = Process::Start(Stdout(a));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ReadAll((*p)->Stdout().Get()), "[name0][a b][][*]");
  (*p)->Wait();
}

TEST(ProcessTest, ChildSeesNoneOfOurDescriptors) {
  // A descriptor of ours without close-on-exec must still not leak.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Command c;
  c.path = "/bin/sleep";
  c.args = {"sleep", "30"};
  auto p = Process::Start(c);
  ::close(leaked);
  ASSERT_TRUE(p.has_value());
  std::filesystem::path fds = "/proc/" + std::to_string((*p)->Pid()) + "/fd";
  // The loader of the new program opens its libraries for a moment after
  // exec; a leaked descriptor would stay, so look until the set settles.
  std::vector<std::string> names;
  // Two seconds bound the search: a descriptor that really stayed open keeps the count away from
  // three until the deadline, and the comparison after the loop then reports the names.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    names.clear();
    // With an error code the iterator's constructor yields an empty listing when the folder can't
    // be opened, so the loop simply looks again.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is not specified, while ElementsAre compares position by position.
    std::sort(names.begin(), names.end());
  } while (names.size() != 3 && std::chrono::steady_clock::now() < until);
  for (const char* n : {"0", "1", "2"}) {
    // All three standard streams default to /dev/null.
    EXPECT_EQ(std::filesystem::read_symlink(fds / n), "/dev/null") << n;
  }
  EXPECT_THAT(names, ElementsAre("0", "1", "2"));
  (*p)->Signal(SIGKILL);
  (*p)->Wait();
}

TEST(ProcessTest, ReadinessPipeOnDescriptorThree) {
  auto ready = MakePipe();
  ASSERT_TRUE(ready.has_value());
  // The shell closes descriptor 3 before it runs sleep, so the reader gets its end of file from
  // that close and not from the child's exit.
  Command c = Sh("echo ready >&3; exec 3>&-; sleep 0.05");
  // The pair is {child_fd, parent_fd}: the pipe's write end, whatever its number here, appears as
  // 3 in the child.
  c.extra_fds = {{3, ready->write.Get()}};
  auto p = Process::Start(c);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ready->write.Reset();  // the child holds the only write end now
  EXPECT_EQ(ReadAll(ready->read.Get()), "ready\n");
  EXPECT_TRUE((*p)->Wait().Success());
}

TEST(ProcessTest, ExtraDescriptorsMayCrossTheirTargets) {
  // Our 20 goes to the child's 21 and our 21 to its 20: a naive dup2 order
  // would overwrite one source with the other.
  auto a = MakePipe();
  auto b = MakePipe();
  ASSERT_TRUE(a && b);
  // Fixed numbers are needed to build the crossing; close-on-exec on the copies means that the
  // child can only get them through extra_fds.
  ASSERT_EQ(::dup3(a->write.Get(), 20, O_CLOEXEC), 20);
  ASSERT_EQ(::dup3(b->write.Get(), 21, O_CLOEXEC), 21);
  a->write.Reset(20);
  b->write.Reset(21);
  Command c;
  // bash is used because a plain sh need not accept descriptor numbers above 9 in a redirection.
  c.path = "/bin/bash";
  c.args = {"bash", "-c", "echo to20 >&20; echo to21 >&21"};
  // Traced through: {21, 20} puts our 20, the write end of `a`, at the child's 21, so "to21" must
  // come out of `a`. Likewise {20, 21} sends "to20" to `b`. If one source were overwritten first,
  // both lines would land in the same pipe.
  c.extra_fds = {{21, 20}, {20, 21}};
  auto p = Process::Start(c);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // Both of our write ends have to go before the reads, since ReadAll returns only when no writer
  // is left.
  a->write.Reset();
  b->write.Reset();
  EXPECT_EQ(ReadAll(a->read.Get()), "to21\n");
  EXPECT_EQ(ReadAll(b->read.Get()), "to20\n");
  EXPECT_TRUE((*p)->Wait().Success());
}

TEST(ProcessTest, WorkingFolderAndOutputToAGivenDescriptor) {
  testing::TempDir dir;
  std::string out_path = (dir.Path() / "out.txt").string();
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  Command c = Sh("pwd; echo err >&2");
  c.dir = dir.Path().string();
  c.std_out = Stdio::Fd(out);
  // Both streams refer to one open file and so share its offset: the error line lands after the
  // folder's name instead of overwriting it.
  c.std_err = Stdio::Fd(out);
  auto p = Process::Start(c);
  ::close(out);
  ASSERT_TRUE(p.has_value());
  (*p)->Wait();
  // The expected path is resolved first, so a temporary folder reached through a symbolic link
  // still compares equal to what pwd prints.
  EXPECT_EQ(testing::ReadFile(out_path),
            std::filesystem::canonical(dir.Path()).string() + "\nerr\n");
}

TEST(ProcessTest, StartErrorsReadAsGo) {
  testing::TempDir dir;
  testing::WriteFile(dir.Path() / "plain", "#!/bin/sh\n");
  std::string plain = (dir.Path() / "plain").string();
  struct Case {
    Command cmd;
    std::string text;
  };
  Command missing;
  missing.path = "/nonexistent/prog";
  // The program itself is fine here, so the error has to name the folder and the chdir step, not
  // the program.
  Command bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent-folder";
  Command not_exec;
  not_exec.path = plain;
  // The explicit length 8 keeps the NUL and the "b" behind it; without it the string would end at
  // "echo a" and the start would succeed. An exec argument ends at its first NUL, so such a
  // command can't be passed on exactly.
  Command nul = Sh(std::string("echo a\0b", 8));
  const Case cases[] = {
      {missing, "fork/exec /nonexistent/prog: no such file or directory"},
      {bad_dir, "chdir /nonexistent-folder: no such file or directory"},
      {not_exec, "fork/exec " + plain + ": permission denied"},
      {nul, "fork/exec /bin/sh: invalid argument"},
  };
  for (const Case& c : cases) {
    auto p = Process::Start(c.cmd);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().Message(), c.text);
  }
}

// A program started by its open descriptor is the file that was opened, even
// once its name means another file; a binary inherits no descriptor for it.
TEST(ProcessTest, StartByDescriptorRunsTheOpenedFile) {
  testing::TempDir dir;
  const std::filesystem::path prog = dir.Path() / "prog", swapped = dir.Path() / "swapped";
  struct Case {
    // The two cases differ in what may stay open. A script's interpreter has to open the file
    // again through the descriptor, so only the binary case lists descriptors. There `$$` is the
    // shell's pid, so ls shows the shell's descriptors and not its own.
    std::string name;
    std::string content;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"script", "#!/bin/sh\necho opened \"$1\"\n", {"prog", "arg"}, "opened arg\n"},
      {"binary",
       testing::ReadFile("/bin/sh"),
       {"sh", "-c", "echo opened; ls /proc/$$/fd"},
       "opened\n0\n1\n2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(prog, c.content);
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    UniqueFd fd(::open(prog.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The replacement is a separate file renamed over the name. Writing to `prog` in place would
    // change the very file that `fd` holds open, and the test could no longer tell the two apart.
    testing::WriteFile(swapped, "#!/bin/sh\necho swapped\n");
    std::filesystem::permissions(swapped, std::filesystem::perms::owner_all);
    std::filesystem::rename(swapped, prog);
    Command cmd{.path = FdPath(fd.Get()), .args = c.args, .env = {"PATH=/usr/bin:/bin"}};
    auto r = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The streams are left at their default, which Run captures, so the output is available
    // without a pipe being requested here.
    EXPECT_EQ(r->out.data, c.want);
    EXPECT_EQ(r->state.String(), "exit status 0") << r->err.data;
  }
  // A number that is not open here must fail at the start, with the path given in the Command in
  // the message.
  auto closed = Process::Start({.path = FdPath(999999)});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "fork/exec /proc/self/fd/999999: bad file descriptor");
}

TEST(ProcessTest, GroupingModes) {
  struct Case {
    Grouping grouping;
    bool own_group;
    bool own_session;
  };
  for (const Case& c :
       {Case{Grouping::kNewGroup, true, false}, Case{Grouping::kNewSession, true, true},
        Case{Grouping::kSameGroup, false, false}}) {
    Command cmd;
    cmd.path = "/bin/sleep";
    cmd.args = {"sleep", "30"};
    cmd.grouping = c.grouping;
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value());
    // The stat is read straight after Start with no waiting, so the checks hold only if the child
    // has settled its group and session by the time Start returns.
    auto st = ProcReader().Stat((*p)->Pid());
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // A group or session carries the pid of its leader, so equality with the child's pid means
    // that it leads one of its own.
    EXPECT_EQ(st->pgid == (*p)->Pid(), c.own_group);
    EXPECT_EQ(st->sid == (*p)->Pid(), c.own_session);
    if (!c.own_group) {
      EXPECT_EQ(st->pgid, ::getpgrp());
      EXPECT_EQ((*p)->Pgid(), 0);
    }
    // With no group of its own, the group signal reaches the child alone
    // (and not this test).
    ASSERT_TRUE((*p)->SignalGroup(SIGKILL).has_value());
    EXPECT_EQ((*p)->Wait().String(), "signal: killed");
  }
}

TEST(ProcessTest, ProbeAndSignalsAfterExit) {
  Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"sleep", "30"};
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  pid_t pgid = (*p)->Pgid();
  EXPECT_TRUE((*p)->SignalGroup(0).has_value());
  EXPECT_TRUE(GroupExists(pgid));
  EXPECT_TRUE(GroupAlive(pgid));
  ASSERT_TRUE((*p)->Signal(SIGTERM).has_value());
  EXPECT_EQ((*p)->Wait().String(), "signal: terminated");
  // Wait has reaped the group's only member, so the pid and the group are both gone. Signals must
  // now be refused, even the probe with 0, while the recorded state stays readable through
  // TryWait.
  EXPECT_TRUE((*p)->Signal(0).error().Is(kErrProcessDone));
  EXPECT_TRUE((*p)->SignalGroup(SIGKILL).error().Is(kErrProcessDone));
  EXPECT_FALSE(GroupExists(pgid));
  EXPECT_EQ((*p)->TryWait()->String(), "signal: terminated");
  EXPECT_TRUE(KillGroup(pgid, 0).error().Is(kErrProcessDone));
  EXPECT_EQ(KillGroup(pgid, 0).error().Message(), "os: process already finished");
}

TEST(ProcessTest, WaitWithContextLeavesTheChildRunning) {
  Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"sleep", "30"};
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  // 50 milliseconds against a sleep of 30 seconds: the context is sure to end first.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
  // The probe succeeds only while the child is unreaped, which shows that the expired wait neither
  // killed nor collected it. The later Wait can therefore still deliver the real ending.
  EXPECT_TRUE((*p)->Signal(0).has_value());
  ASSERT_TRUE((*p)->Signal(SIGKILL).has_value());
  auto done = (*p)->Wait(Context::Background());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->String(), "signal: killed");
}

TEST(ProcessTest, TerminateEndsAStubbornChildAndItsGrandchild) {
  // The shell ignores SIGTERM, and so does the sleep it leaves behind.
  Command c = Sh("trap '' TERM; sleep 60 & echo $!; wait; wait");
  c.std_out = Stdio::Pipe();
  auto p = Process::Start(c);
  ASSERT_TRUE(p.has_value());
  std::string line;
  char ch;
  while (::read((*p)->Stdout().Get(), &ch, 1) == 1 && ch != '\n') line += ch;
  // The pid is printed after the trap was set, so once this line has arrived SIGTERM can no longer
  // catch the shell unprepared.
  pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(testutil::IsAlive(grandchild));

  auto st = (*p)->Terminate(std::chrono::milliseconds(200), std::chrono::seconds(2));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // "killed" rather than "terminated" shows that the grace of 200 milliseconds ran out and SIGKILL
  // followed.
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_FALSE(testutil::IsAlive(grandchild));
  EXPECT_FALSE(GroupAlive((*p)->Pgid()));
}

// A wrapper that exits leaves its children in its group: once the leader is
// reaped the group still answers to the group signal and to a stop.
TEST(ProcessTest, GroupSignalsReachChildrenOfAReapedLeader) {
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "Terminate" : "SignalGroup");
    const std::string marker = testutil::UniqueSleep();
    // The sleep's output goes to /dev/null so that it doesn't hold the pipe, and the shell exits
    // right after the echo without waiting for it.
    auto p = Process::Start(Stdout(Sh("sleep " + marker + " >/dev/null & echo $!")));
    ASSERT_TRUE(p.has_value());
    pid_t child = std::stoi(ReadLine((*p)->Stdout().Get()));
    // Reaping the leader first is the point of the test: its pid is gone, and only the group id
    // still leads to the sleep.
    EXPECT_TRUE((*p)->Wait().Success());
    ASSERT_TRUE(testutil::IsAlive(child));
    if (terminate) {
      auto st = (*p)->Terminate(std::chrono::seconds(5), std::chrono::seconds(2));
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(st->Success()) << "the leader's own ending";
    } else {
      ASSERT_TRUE((*p)->SignalGroup(SIGKILL).has_value());
    }
    // Sending a signal does not wait for its effect, so the helper is used here instead of a
    // single look at the child.
    EXPECT_TRUE(testutil::BecomesDead(child));
    EXPECT_FALSE(GroupAlive((*p)->Pgid())) << "nothing left";
    ::kill(child, SIGKILL);
  }
}

// A descendant that left the group and ignores SIGTERM outlives its parent's
// death by SIGTERM; the SIGKILL after the grace still finds it.
TEST(ProcessTest, TerminateEndsADescendantThatLeftTheGroup) {
  const std::string marker = testutil::UniqueSleep();
  // The final `wait` keeps the leader alive until SIGTERM, so the first signal still finds the
  // escaped process below its parent. By the time of SIGKILL that parent is dead, and the pid has
  // to be remembered from the first pass.
  auto p = Process::Start(Stdout(
      Sh("setsid sh -c \"trap '' TERM; exec sleep " + marker + "\" >/dev/null & echo $!; wait")));
  ASSERT_TRUE(p.has_value());
  pid_t escaped = std::stoi(ReadLine((*p)->Stdout().Get()));
  // Wait until it has left the group and ignores SIGTERM (the exec is done).
  for (int i = 0; i < 500 && testutil::LivingWithArg(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A background job of a non-interactive shell leads no group, so setsid has no need to fork. The
  // pid from `$!` then stays the same through setsid, sh and the exec of sleep, which is why the
  // two can be compared.
  ASSERT_EQ(testutil::LivingWithArg(marker), std::vector<pid_t>{escaped});
  auto st = (*p)->Terminate(std::chrono::milliseconds(200), std::chrono::seconds(2));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->String(), "signal: terminated") << "the leader honoured SIGTERM";
  EXPECT_FALSE(testutil::IsAlive(escaped));
  EXPECT_FALSE((*p)->TreeAlive());
  ::kill(escaped, SIGKILL);
}

TEST(ProcessTest, TerminateReturnsAtOnceForAChildThatHonoursSigterm) {
  Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"sleep", "30"};
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  auto st = (*p)->Terminate(std::chrono::seconds(30), std::chrono::seconds(2));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // This text rules out SIGKILL as the cause, so the 30 seconds of grace were not used up.
  EXPECT_EQ(st->String(), "signal: terminated");
}

TEST(ProcessTest, DroppedProcessIsReapedNotLeftAZombie) {
  pid_t pid;
  {
    auto p = Process::Start(Sh("exit 0"));
    ASSERT_TRUE(p.has_value());
    // The pid is copied out because the Process is destroyed at the end of the block, without any
    // Wait.
    pid = (*p)->Pid();
  }
  // A zombie keeps its pid until it is reaped, so the pid going away proves that someone collected
  // the child.
  EXPECT_TRUE(testutil::Vanishes(pid));

  // One still running when dropped is reaped once it ends.
  {
    Command cmd;
    cmd.path = "/bin/sleep";
    cmd.args = {"sleep", "0.1"};
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value());
    pid = (*p)->Pid();
  }
  EXPECT_TRUE(testutil::Vanishes(pid));
}

TEST(ProcessTest, ChildStartsWithDefaultSignalDispositions) {
  // We ignore SIGTERM; the child must not inherit that.
  struct sigaction ign {
  }, old{};
  // Ignored signals stay ignored across exec. A child that inherited this would sleep on through
  // the SIGTERM below and end normally instead of by the signal.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old);
  Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"sleep", "30"};
  auto p = Process::Start(cmd);
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Signal(SIGTERM).has_value());
  EXPECT_EQ((*p)->Wait().String(), "signal: terminated");
}

TEST(ProcessTest, EnvironReturnsOurs) {
  ::setenv("KESTROVA_PROC_TEST_VAR", "x y", 1);
  // Only membership is checked, since the rest of the environment depends on where the test runs.
  EXPECT_THAT(Environ(), ::testing::Contains("KESTROVA_PROC_TEST_VAR=x y"));
  ::unsetenv("KESTROVA_PROC_TEST_VAR");
}

}  // namespace
}  // namespace kestrova::lib::proc
