#include "lib/proc/run.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/proc/test_util.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::proc {
namespace {

using base::Context;
using ::testing::ElementsAre;
using testutil::Sh;
using SteadyClock = std::chrono::steady_clock;

TEST(RunTest, CollectsBothStreamsAndTheEnding) {
  struct Case {
    std::string script;
    std::string out, err, state;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", "exit status 3"},
      {"printf 'no newline'", "no newline", "", "exit status 0"},
      {"echo partial; kill -KILL $$", "partial\n", "", "signal: killed"},
  };
  for (const Case& c : cases) {
    auto r = proc::Run(Context::Background(), Sh(c.script));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->out.data, c.out) << c.script;
    EXPECT_EQ(r->err.data, c.err) << c.script;
    EXPECT_EQ(r->state.String(), c.state) << c.script;
    EXPECT_FALSE(r->interrupted.has_value());
    EXPECT_FALSE(r->output_abandoned);
  }
}

TEST(RunTest, InputDefaultsToNothingNotOurStdin) {
  Command c;
  c.path = "/bin/cat";
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->state.Success());
  EXPECT_EQ(r->out.data, "");
}

TEST(RunTest, StartFailureIsTheError) {
  Command c;
  c.path = "/nonexistent/prog";
  auto r = proc::Run(Context::Background(), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(RunTest, AnEndedContextStartsNothing) {
  testing::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto r = proc::Run(ctx, Sh("touch '" + (dir.Path() / "ran").string() + "'"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "ran"));
}

TEST(RunTest, FeedsInputLargerThanAPipe) {
  std::string input;
  for (int i = 0; input.size() < (3u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  Command c;
  c.path = "/bin/cat";
  auto r = proc::Run(Context::Background(), c, {.input = input});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->state.Success());
  EXPECT_EQ(r->out.data.size(), input.size());
  EXPECT_TRUE(r->out.data == input);
}

TEST(RunTest, AChildThatStopsReadingInputDoesNotKillUs) {
  // head exits after one line; the rest of the input meets a closed pipe.
  std::string input(4u << 20, 'x');
  input[10] = '\n';
  Command c;
  c.path = "/usr/bin/head";
  c.args = {"head", "-n1"};
  auto r = proc::Run(Context::Background(), c, {.input = input});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out.data, std::string(10, 'x') + "\n");
}

TEST(RunTest, CapsCutEachStreamAndSayHowMuch) {
  Command c = Sh("head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2; echo done >&2");
  auto r = proc::Run(Context::Background(), c, {.stdout_cap = 1000, .stderr_cap = 1 << 20});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->state.Success());  // the child was never blocked
  EXPECT_EQ(r->out.data, std::string(1000, '\0'));
  EXPECT_TRUE(r->out.truncated);
  EXPECT_EQ(r->out.dropped, 99000u);
  EXPECT_EQ(r->out.Total(), 100000u);
  EXPECT_EQ(r->err.data.size(), 5005u);
  EXPECT_FALSE(r->err.truncated);
  EXPECT_EQ(r->err.dropped, 0u);
}

TEST(RunTest, DeadlineKillsTheWholeGroupOfAStubbornChild) {
  // The shell ignores SIGTERM and leaves a sleep that ignores it too.
  Command c = Sh("trap '' TERM; sleep 60 & echo $!; wait; wait");
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = proc::Run(ctx, c, {.term_grace = std::chrono::milliseconds(200)});
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.String(), "signal: killed");
  ASSERT_TRUE(r->interrupted.has_value());
  EXPECT_TRUE(r->interrupted->Is(base::kDeadlineExceeded));
  pid_t grandchild = std::stoi(r->out.data);
  EXPECT_TRUE(testutil::BecomesDead(grandchild));
}

TEST(RunTest, BackgroundGrandchildHoldingStdoutDoesNotHoldTheCall) {
  Command c = Sh("sleep 60 & echo $!; echo done >&2");
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->state.Success());
  EXPECT_TRUE(r->output_abandoned) << "the drain grace ended the call";
  EXPECT_EQ(r->err.data, "done\n");
  pid_t grandchild = std::stoi(r->out.data);
  EXPECT_TRUE(testutil::IsAlive(grandchild));  // left running, as a shell would
  ::kill(grandchild, SIGKILL);
}

TEST(RunTest, StreamsLinesWhileTheChildRuns) {
  testing::TempDir dir;
  std::string flag = (dir.Path() / "flag").string();
  // The child waits for a file that only the handler of its first line makes:
  // the call can only end if that line was delivered before the child exited.
  Command c = Sh("echo one; echo warn >&2; while [ ! -e '" + flag +
                 "' ]; do sleep 0.01; done; printf 'two\\nthree'");
  std::vector<std::string> out, err;
  OutputHandlers h;
  h.on_stdout = ByLines([&](std::string_view line) {
    out.emplace_back(line);
    if (line == "one") testing::WriteFile(flag, "");
  });
  h.on_stderr = ByLines([&](std::string_view line) { err.emplace_back(line); });
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto r = RunStreaming(ctx, c, h);
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->interrupted.has_value());
  EXPECT_THAT(out, ElementsAre("one", "two", "three"));
  EXPECT_THAT(err, ElementsAre("warn"));
  EXPECT_TRUE(r->out.data.empty());
}

TEST(RunTest, CancelFromAHandlerTerminatesTheChild) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  OutputHandlers h;
  h.on_stdout = [&, cancel = cancel](std::string_view chunk) {
    if (!chunk.empty()) cancel();
  };
  auto r = RunStreaming(ctx, Sh("echo started; exec sleep 60"), h);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->interrupted.has_value());
  EXPECT_TRUE(r->interrupted->Is(base::kCanceled));
  EXPECT_EQ(r->state.String(), "signal: terminated");
}

TEST(RunTest, ByLinesSplitsAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\nb", "c\n", ""}, {"a", "bc"}},
      {{"x", ""}, {"x"}},
      {{"\n\n", ""}, {"", ""}},
      {{"one\ntw", "o\nthr", "ee", ""}, {"one", "two", "three"}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    ChunkFn fn = ByLines([&](std::string_view l) { got.emplace_back(l); });
    for (const std::string& ch : c.chunks) fn(ch);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(RunTest, OnlyDefaultStreamsAreCaptured) {
  Command c = Sh("echo out; echo err >&2");
  c.std_err = Stdio::Null();
  auto r = proc::Run(Context::Background(), c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.data, "out\n");
  EXPECT_EQ(r->err.data, "");
}

TEST(RunTest, RealRunnerThroughTheInterface) {
  Runner& runner = RealRunner();
  auto path = runner.LookPath("sh");
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  Command c;
  c.path = *path;
  c.args = {"sh", "-c", "echo $X"};
  c.env = {"X=via runner"};
  auto r = runner.Run(Context::Background(), c, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.data, "via runner\n");
}

// The leader dies of SIGTERM, but a descendant that ignores it must not
// outlive the cancelled run either: it gets SIGKILL after the grace.
TEST(RunTest, CancelledRunLeavesNoDescendantIgnoringTerm) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The group id is printed once the descendant ignores SIGTERM.
  Command cmd = Sh("(trap '' TERM; echo $$; exec sleep 30 </dev/null >/dev/null 2>&1) & wait");
  pid_t group = 0;
  OutputHandlers handlers{.on_stdout = ByLines([&, cancel = cancel](std::string_view line) {
                            group = std::stoi(std::string(line));
                            cancel();
                          })};
  auto r = RunStreaming(ctx, cmd, handlers, {.term_grace = std::chrono::milliseconds(100)});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->interrupted);
  ASSERT_GT(group, 0);
  // Init reaps the orphan in its own time; alive means not yet exited.
  auto until = SteadyClock::now() + std::chrono::seconds(5);
  while (GroupAlive(group) && SteadyClock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(GroupAlive(group));
  (void)KillGroup(group, SIGKILL);  // no stray sleeper if the check failed
}

// A descendant that calls setsid leaves the process group, so a group signal
// misses it: the deadline must still end everything the call started,
// whether its parent is alive, died before the deadline, or dies of the
// SIGTERM while the escaped descendant ignores it.
TEST(RunTest, DeadlineEndsDescendantsThatLeftTheGroup) {
  struct Case {
    const char* name;
    std::string script;  // %s: the sleep's unique length
  } cases[] = {
      {"parent alive", "setsid sleep %s & sleep 5"},
      {"parent gone before the deadline", "(setsid sleep %s &); sleep 5"},
      {"ignores SIGTERM", "setsid sh -c \"trap '' TERM; sleep %s\" & sleep 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = testutil::UniqueSleep();
    std::string script = c.script;
    script.replace(script.find("%s"), 2, marker);
    Command cmd;
    cmd.path = "/bin/bash";
    cmd.args = {"bash", "-c", script};
    cmd.env = {"PATH=/usr/bin:/bin"};
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(1));
    std::vector<pid_t> seen;
    std::thread watch([&, ctx = ctx] {
      while (!ctx.Done() && seen.empty()) {
        seen = testutil::LivingWithArg(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto r = proc::Run(ctx, cmd, {.term_grace = std::chrono::milliseconds(200)});
    watch.join();
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->interrupted.has_value());
    ASSERT_FALSE(seen.empty()) << "the escaped sleep ran";
    EXPECT_TRUE(testutil::NoneLeftWithArg(marker));
    for (pid_t p : testutil::LivingWithArg(marker)) ::kill(p, SIGKILL);
  }
}

}  // namespace
}  // namespace kestrova::lib::proc
