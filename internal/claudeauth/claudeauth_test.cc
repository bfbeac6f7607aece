/*
 * Tests the sign-in repair at two levels: the parsing and environment helpers are called directly,
 * and whole repairs run against a fake `claude` script copied into a temporary directory. Test and
 * script talk through small files in that directory: a test writes inputs such as `state` and
 * `mode`, calls Repair, then reads back records such as `login-pid` and `codes`. Diagnostic lines
 * collect in a log guarded by a mutex, which tests search for the verdict. Files and timing
 * overrides must be in place before Repair is called, because it runs the whole sign-in before
 * returning.
 */
#include "internal/claudeauth/claudeauth.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/claudeauth/internal.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::claudeauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::Action;
using internal::Timings;

// Reads the error only when the status is a failure. The newline keeps the message apart from the
// log that callers stream after it.
std::string Why(const Status& s) { return s ? "" : s.error().Message() + "\n"; }

// One stripper handles all reads of a case, so a sequence may be cut anywhere: "a\x1b", "[31",
// "mb" gives "a", "" and "b". The title cases pin down what follows an ESC inside a title: a
// second ESC still lets the backslash close it, while `q` returns to the title until BEL. In the
// last case ESC consumes just the `(`, so `B` remains as text.
TEST(AnsiStripperTest, RemovesSequencesAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::string want;
  } cases[] = {
      {{"Paste \x1b[1;32mcode\x1b[0m here"}, "Paste code here"},
      {{"a\x1b", "[31", "mb"}, "ab"},
      {{"x\x1b]0;title\x07y"}, "xy"},
      {{"x\x1b]0;ti", "tle\x1b", "\\y"}, "xy"},
      {{"x\x1b]0;a\x1b\x1b\\y"}, "xy"},
      {{"x\x1b]0;a\x1bqb\x07y"}, "xy"},
      {{"x\x1b(By"}, "xBy"},
  };
  for (const Case& c : cases) {
    internal::AnsiStripper s;
    std::string got;
    for (const std::string& r : c.reads) got += s.Strip(r);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.reads);
  }
}

// The order of these calls is the test, since each one depends on the state left by those before
// it.
TEST(ScannerTest, PromptsAreReportedOnceAndRejectionsOnlyAfterACode) {
  internal::Scanner s;
  EXPECT_TRUE(s.Consume("Invalid code. Please make sure the full code was copied\n").empty())
      << "no rejection before a prompt";
  // The prompt is split between two reads, so it can match only if the scanner keeps the first
  // half.
  EXPECT_TRUE(s.Consume("Paste code he").empty());
  EXPECT_EQ(s.Consume("re if prompted > "), std::vector<Action>{Action::kCodePrompt});
  EXPECT_TRUE(s.Consume("Paste code here if prompted").empty()) << "awaiting a code";
  EXPECT_TRUE(s.Consume("Invalid code. Please make sure the full code was copied").empty())
      << "nothing was typed yet";
  // The rejection fed just above is still held in the scanner's tail. CodeSubmitted discards it;
  // otherwise the next Consume would report it against a code that Claude had not yet judged.
  s.CodeSubmitted();
  EXPECT_TRUE(s.Consume("Paste code here if prompted").empty()) << "the first prompt was seen";
  // The colour codes around the phrase must be gone before matching, and a rejection is reported
  // without a second prompt.
  EXPECT_EQ(s.Consume("\x1b[31mInvalid code. Please make sure the full code was copied\x1b[0m"),
            std::vector<Action>{Action::kCodeRejected});
}

TEST(ScannerTest, LastLineIsCleanedAndBounded) {
  internal::Scanner s;
  (void)s.Consume("first\n>   Signed in \xc3\xa9 ok  \r\n \n\n");
  // The blank lines at the end are skipped, then the `>` and the outer blanks go. Both bytes of
  // the accented letter are dropped but the spaces on either side stay, hence two spaces before
  // "ok".
  EXPECT_EQ(s.LastLine(), "Signed in  ok");
  internal::Scanner big;
  (void)big.Consume(std::string(300, 'x') + "\n");
  EXPECT_EQ(big.LastLine(), std::string(200, 'x'));
  internal::Scanner empty;
  EXPECT_EQ(empty.LastLine(), "");
}

// Covers the edges of name matching: case matters, so `home` is dropped; `TERM` without `=` is
// matched as a whole; and `LC_` with nothing after it still satisfies the prefix.
TEST(EnvironmentTest, LoginEnvironmentKeepsOnlyAllowedNamesInOrder) {
  std::vector<std::string> env = {"PATH=/bin",
                                  "SECRET=x",
                                  "LC_TIME=C",
                                  "HOME=/h",
                                  "home=/lower",
                                  "TERM",
                                  "USER=u",
                                  "LC_=y",
                                  "ANTHROPIC_API_KEY=k",
                                  "CLAUDE_CONFIG_DIR=/c"};
  EXPECT_EQ(LoginEnvironment(env),
            (std::vector<std::string>{"PATH=/bin", "LC_TIME=C", "HOME=/h", "TERM", "USER=u",
                                      "LC_=y", "CLAUDE_CONFIG_DIR=/c"}));
}

TEST(EnvironmentTest, TerminalGetsATermWhenNoneIsSet) {
  // Both blank entries vanish and a single default is appended at the end. In the second call a
  // usable TERM exists, so the blank one is dropped and nothing is added.
  EXPECT_EQ(internal::PtyEnvironment({"TERM=", "A=1", "TERM=  "}),
            (std::vector<std::string>{"A=1", "TERM=xterm-256color"}));
  EXPECT_EQ(internal::PtyEnvironment({"TERM=", "TERM=dumb", "A=1"}),
            (std::vector<std::string>{"TERM=dumb", "A=1"}));
}

// Runs the sign-in against the fake program, with short waits.
class RepairTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each gets its own directory and its own copy
  // of the script. That lets a test delete the program without affecting the others.
  void SetUp() override {
    claude_ = dir_.Path() / "claude";
    fs::copy_file(lib::testing::SourceDir() / "internal/claudeauth/testdata/fake_claude.py",
                  claude_);
    fs::permissions(claude_, fs::perms::owner_all);
  }
  void Set(const std::string& name, const std::string& value) {
    lib::testing::WriteFile(dir_.Path() / name, value);
  }
  // A missing file reads as "", the same as an empty one. The polling loops below rely on this
  // while the fake has not written its record yet.
  std::string Get(const std::string& name) {
    std::error_code ec;
    if (!fs::exists(dir_.Path() / name, ec)) return "";
    return lib::testing::ReadFile(dir_.Path() / name);
  }
  // Runs one complete repair and blocks until its result. With no asker given, `prompt_code` stays
  // unset, which means nobody can be asked.
  Status Repair(std::function<Result<std::optional<std::string>>(const Context&, bool)> ask = {},
                const Context& ctx = Context::Background()) {
    Options opts{.err_writer =
                     [this](std::string_view line) {
                       // The lock lets a diagnostic line arrive on one thread while another reads
                       // the log.
                       std::lock_guard lock(mu_);
                       log_ += line;
                     },
                 .prompt_code = std::move(ask)};
    // TERM is left out on purpose: the typed-code test expects the child to see the default
    // xterm-256color.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.Path().string()};
    return internal::RepairLogin(ctx, opts, claude_.string(), env, timings_);
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Has(std::string_view text) { return Log().find(text) != std::string::npos; }
  // The sign-in child is gone (reaped, not a zombie).
  void ExpectNoChildLeft() {
    // Signal 0 delivers nothing and only checks that the process exists. A zombie would still be
    // found, so ESRCH shows that the child was reaped as well as ended.
    std::string pid = Get("login-pid");
    ASSERT_FALSE(pid.empty()) << "the sign-in never ran";
    EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }

  lib::testing::TempDir dir_;
  fs::path claude_;
  // Fields not named here, such as `stall_limit`, keep their defaults. `kill_after` is longer than
  // `overall`, so the verdict's limit comes first unless a test reverses the two.
  Timings timings_{.status_interval = 50ms,
                   .status_timeout = 5s,
                   .overall = 20s,
                   .kill_after = 60s,
                   .code_grace = 100ms,
                   .recheck_interval = 20ms};
  std::mutex mu_;
  std::string log_;
};

TEST_F(RepairTest, TypedCodeIsAcceptedOnceTheCredentialAppears) {
  Set("state", "false");
  Set("good-code", "abc#def");
  // Atomic, so the count is right whichever thread calls the asker.
  std::atomic<int> asked{0};
  Status s = Repair([&](const Context&, bool retry) -> Result<std::optional<std::string>> {
    EXPECT_FALSE(retry);
    ++asked;
    return std::optional<std::string>("abc#def");
  });
  EXPECT_TRUE(s) << Why(s) << Log();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Get("codes"), "abc#def\n") << "typed once, with the carriage return read as a line end";
  EXPECT_TRUE(
      Has("kestrova-gui: Claude sign-in repair: baseline `claude auth status` loggedIn=false\n"));
  EXPECT_TRUE(Has("accepted, a credential appeared that was not there when the repair started"));
  EXPECT_FALSE(Has("abc#def")) << "the code never reaches a diagnostic line";
  EXPECT_EQ(Get("login-env").find("TERM=xterm-256color") != std::string::npos, true);
  ExpectNoChildLeft();
}

TEST_F(RepairTest, ThreeRejectedCodesEndTheRun) {
  Set("state", "false");
  Set("good-code", "never");
  std::vector<bool> retries;
  Status s = Repair([&](const Context&, bool retry) -> Result<std::optional<std::string>> {
    retries.push_back(retry);
    return std::optional<std::string>("wrong");
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCodeRefused)) << s.error().Message();
  // Three questions are asked: the first is not a retry, and each of the next two follows a
  // rejection. The third rejection ends the run instead of leading to a fourth question.
  EXPECT_EQ(retries, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(Has("rejected, the sign-in ended without a credential: Claude did not accept"))
      << Log();
  ExpectNoChildLeft();
}

// Claude may reject a code before the responder runs again; the rejection
// must still be seen.
TEST_F(RepairTest, RejectionReadBeforeTheResponderResumesIsSeen) {
  Set("state", "false");
  Set("good-code", "never");
  timings_.overall = 5s;
  // Holds the responder back to force the ordering under test. It polls for up to 200 x 5 ms, one
  // second, until the fake has recorded the code, then waits 200 ms more so the rejection can be
  // read.
  timings_.after_code_typed = [this] {
    // Let the reader take the fake's answer first.
    for (int i = 0; i < 200 && Get("codes").empty(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
  };
  std::vector<bool> retries;
  Status s = Repair([&](const Context&, bool retry) -> Result<std::optional<std::string>> {
    retries.push_back(retry);
    // Giving no code on the retry ends the run as cancelled, so the second question itself proves
    // that the early rejection was noticed.
    if (retry) return std::optional<std::string>();
    return std::optional<std::string>("wrong");
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCancelled)) << s.error().Message();
  EXPECT_EQ(retries, (std::vector<bool>{false, true}));
}

TEST_F(RepairTest, UnansweredRetryCancels) {
  Set("state", "false");
  Set("good-code", "never");
  Status s = Repair([&](const Context&, bool retry) -> Result<std::optional<std::string>> {
    if (retry) return std::optional<std::string>();
    return std::optional<std::string>("wrong");
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCancelled)) << s.error().Message();
  EXPECT_TRUE(Has("kestrova-gui: Claude sign-in prompt: the Claude sign-in was cancelled\n"));
}

TEST_F(RepairTest, WithoutAnAskerTheBrowserFinishes) {
  Set("state", "false");
  Set("mode", "browser");
  Status s = Repair();
  EXPECT_TRUE(s) << Why(s) << Log();
  std::string log = Log();
  std::string_view line = "Claude sign-in prompt: no code given; finishing in the browser";
  // Must come before the comparison below: if the line were missing, find and rfind would both
  // return npos and compare equal.
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "printed once";
}

// Each case fixes the status before the sign-in, how the sign-in ends and the status afterwards,
// then checks both the result and the exact verdict. The same kind of exit may be accepted or
// rejected depending on what the re-check finds.
TEST_F(RepairTest, ExitedRunsAreJudgedByBaselineAndReason) {
  struct Case {
    std::string name;
    std::optional<std::string> state;  // nullopt: the status is unreadable
    std::string mode;
    std::string state_after;
    bool ok;
    std::string verdict;
  } cases[] = {
      {"present baseline, clean exit with a reason, re-check proves it", "true", "exit-reason",
       "true", true, "accepted, the sign-in exited cleanly and the credential is present"},
      {"present baseline, clean exit, credential gone", "true", "exit-reason", "false", false,
       "rejected, the sign-in ended without a credential: the Claude sign-in exited before it "
       "finished: Signed in as a@example.com"},
      {"undetermined baseline, login failed", std::nullopt, "login-failed", "", false,
       "rejected, the sign-in reported a failure and the credential was not known to be absent "
       "before the repair: the Claude sign-in exited before it finished: Login FAILED: the "
       "server said no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so a nullopt state really leaves nothing for the status
    // check to read.
    fs::remove(dir_.Path() / "state");
    if (c.state) Set("state", *c.state);
    Set("mode", c.mode);
    Set("state-after", c.state_after);
    {
      // Without clearing, a verdict logged by an earlier case could satisfy the search in a later
      // one.
      std::lock_guard lock(mu_);
      log_.clear();
    }
    Status s = Repair();
    EXPECT_EQ(s.has_value(), c.ok) << Log();
    if (!s) {
      EXPECT_TRUE(s.error().Is(kErrExitedEarly));
    }
    EXPECT_TRUE(Has(c.verdict)) << Log();
  }
}

TEST_F(RepairTest, NonZeroStatusWithJsonIsAnAnswer) {
  Set("state", "nonzero-false");
  Set("mode", "exit-reason");
  Set("state-after", "nonzero-false");
  Status s = Repair();
  ASSERT_FALSE(s);
  // The logged baseline shows that the answer was used although the status command exited with a
  // failure code.
  EXPECT_TRUE(Has("baseline `claude auth status` loggedIn=false")) << Log();
}

TEST_F(RepairTest, StatusThatCannotRunRejectsAtOnce) {
  Set("state", "false");
  Set("mode", "vanish");
  // The fake removes itself once the sign-in runs, so the status check
  // cannot start; the first check may still find it.
  Status s = Repair();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Has("rejected, the status check could not be run: check Claude sign-in status: "))
      << Log();
  ExpectNoChildLeft();
}

TEST_F(RepairTest, ProgramThatCannotStartGivesNoVerdict) {
  fs::remove(claude_);
  Status s = Repair();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("start the Claude sign-in: ")) << s.error().Message();
  // The run fails before there is a sign-in to judge, so not even a verdict line is written.
  EXPECT_EQ(Log(), "");
}

TEST_F(RepairTest, NoVerdictInTimeNamesTheLastCheck) {
  Set("mode", "silent");  // no state file: every check fails, retryably
  // Ten times the 50 ms status interval, which leaves time for a failed check whose error the
  // timeout message can quote.
  timings_.overall = 500ms;
  Status s = Repair();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrTimedOut));
  EXPECT_TRUE(s.error().Message().starts_with(kErrTimedOut.Message() +
                                              " (last check: check "
                                              "Claude sign-in status: exit status 1)"))
      << s.error().Message();
  EXPECT_TRUE(Has("kestrova-gui: Claude sign-in repair: rejected, timed out after 500ms\n"));
  ExpectNoChildLeft();
}

TEST_F(RepairTest, CallerCancelKillsTheGroupAndQuits) {
  Set("state", "false");
  Set("mode", "silent");
  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the `cancel` binding.
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the run is under way.
    while (Get("login-pid").empty() || Get("status-calls").size() < 2)
      std::this_thread::sleep_for(10ms);
    cancel();
  });
  Status s = Repair({}, ctx);
  // Joined before any ASSERT, since an early return would destroy a joinable std::thread and
  // terminate the program.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrQuitting)) << s.error().Message();
  EXPECT_TRUE(Has("rejected, Kestrova is quitting"));
  ExpectNoChildLeft();
}

// A sign-in still running long after the verdict's own limit is killed.
TEST_F(RepairTest, OverdueSignInIsKilled) {
  Set("state", "false");
  Set("mode", "silent");
  // The usual order is reversed: the kill at 300 ms comes long before the 10 s limit. The result
  // is therefore an early exit and not a timeout.
  timings_.overall = 10s;
  timings_.kill_after = 300ms;
  Status s = Repair();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrExitedEarly)) << s.error().Message();
  ExpectNoChildLeft();
}

// A terminal that goes quiet without ending counts as an ended sign-in, which
// the re-checks then judge.
TEST_F(RepairTest, StalledTerminalEndsTheReading) {
  Set("state", "false");
  Set("mode", "browser");
  Set("browser-delay", "30");
  // The stall limit of 200 ms runs out well before the 10 s code grace, so silence on the terminal
  // is what ends the reading.
  timings_.stall_limit = 200ms;
  timings_.code_grace = 10s;
  Status s = Repair();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrExitedEarly)) << s.error().Message();
  EXPECT_TRUE(
      Has("kestrova-gui: the Claude sign-in terminal produced nothing for 200ms and never "
          "ended; giving up on reading it\n"))
      << Log();
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace kestrova::claudeauth
