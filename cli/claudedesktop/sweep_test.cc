// The stale-profile sweep against real files, real processes (their start
// times from /proc) and Claude.app stand-ins, with the effective uid and
// the managed preferences swapped.
#include "cli/claudedesktop/sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/claudedesktop/instances.h"
#include "cli/claudedesktop/profile.h"
#include "cli/run/run.h"
#include "cli/testkit/test_tree.h"
#include "lib/platform/paths.h"
#include "lib/proc/procfs.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::cli::claudedesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

using Clock = std::chrono::system_clock;

// Splits the time into whole seconds and the rest: 1500 ms after the epoch becomes tv_sec 1 and
// tv_nsec 500000000. The access time is set to the same value. A failed ASSERT here leaves only
// this helper, not the calling test.
void SetModTime(const fs::path& p, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns.count() / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns.count() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Starts each test with an entry in place, no run-state file, an ordinary user, no managed
// preferences, no marked Claude Desktop and no Claude policy. Left like that, a sweep removes the
// entry, so a test changes just the condition it is about. ClaudeDesktopStartedSinceSeam is not
// replaced and looks at real processes.
class DesktopSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(WriteClaudeDesktopConfigLibrary(data_.string(), "Kestrova x",
                                              BuildClaudeDesktopProfile({.Key = "kvds_dead"})));
    fs::create_directories(fs::path(DesktopRunStateFile()).parent_path());
    fs::permissions(fs::path(DesktopRunStateFile()).parent_path().parent_path(),
                    fs::perms::owner_all);
  }
  void TearDown() override {
    for (auto& p : started_) {
      (void)p->SignalGroup(SIGKILL);
      p->Wait();
    }
  }

  // Calls the function itself and not its seam, so the result comes from the real checks even
  // where a test swaps what the reporters call.
  Result<DesktopProfileSweep> Sweep() { return SweepStaleDesktopProfile(); }
  fs::path Profile() const { return ClaudeDesktopProfilePath(data_.string()); }
  fs::path Meta() const { return data_ / "configLibrary" / "_meta.json"; }
  void WriteRunState(const std::string& content) { WriteFile(DesktopRunStateFile(), content); }

  // The fixture keeps ownership, and the returned pointer stays good until the fixture is
  // destroyed, even when started_ grows. The default environment carries no session marker, so an
  // app started with it counts as directly opened.
  lib::proc::Process* Start(const std::string& path, std::vector<std::string> args,
                            std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    auto p = lib::proc::Process::Start({.path = path, .args = std::move(args), .env = env});
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    started_.push_back(std::move(*p));
    return started_.back().get();
  }

  // Must stay the first member: the environment and data_ below are built from its path, and
  // members are initialised in the order they are declared.
  TempDir root_;
  lib::testing::ScopedEnv env_{
      {{"HOME", (root_.Path() / "home").string()}, {"KESTROVA_TEST_ROOT", root_.Path().string()}}};
  fs::path data_ = root_.Path() / "home/Library/Application Support/Claude-3p";
  // Any uid but 0 would do. Without this override a test run as root would end at "unchecked"
  // before it reached its own case.
  ScopedOverride<std::function<uid_t()>> uid_{SweepEffectiveUIDSeam(), [] { return uid_t{501}; }};
  ScopedOverride<std::function<managedprefs::Prefs()>> prefs_{SweepManagedPrefsSeam(),
                                                              [] { return managedprefs::Prefs{}; }};
  ScopedOverride<std::function<Result<std::string>()>> dir_{
      SweepThirdPartyUserDataDirSeam(), [this] { return Result<std::string>(data_.string()); }};
  // Hides marked processes from the ownership check only; KestrovaDesktopPIDs still sees them.
  ScopedOverride<std::function<bool()>> running_{KestrovaDesktopRunningSeam(),
                                                 [] { return false; }};
  ScopedOverride<std::function<bool()>> policy_{ClaudeCodePolicyInstalledSeam(),
                                                [] { return false; }};
  std::vector<std::unique_ptr<lib::proc::Process>> started_;
};

TEST_F(DesktopSweepTest, NoProfileIsNoneAndTouchesNothing) {
  fs::remove(Profile());
  WriteRunState(R"({"supervisorPid":0,"desktopPgid":0})");
  // A missing entry ends the sweep before the run state is read, so even a run state with no owner
  // stays on disk.
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  EXPECT_EQ(s.ToJSONLine(), R"({"state":"none"})");
  EXPECT_TRUE(fs::exists(Meta()));
  EXPECT_TRUE(fs::exists(DesktopRunStateFile()));
}

// The fallback profile the Claude policy installs is no leftover: every
// sweep leaves it as it is, and the command and `doctor` say so.
TEST_F(DesktopSweepTest, TheClaudePolicysFallbackIsNoLeftover) {
  // The policy's own writer: the command tree's policy code binds it.
  ASSERT_OK(WriteClaudeDesktopFallbackSeam().Get()(data_.string()));
  ScopedOverride policy(ClaudeCodePolicyInstalledSeam(),
                        std::function<bool()>([] { return true; }));
  // Taken before the first sweep and compared after the last one, so a removal followed by a fresh
  // write of different bytes would show up too.
  const std::string installed = ReadFile(Profile());
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  EXPECT_EQ(s.ToJSONLine(), R"({"state":"none"})");
  testkit::Ran ran = testkit::RunTree({"claude-desktop-sweep"});
  ASSERT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(ran.out, "{\"state\":\"none\"}\n");
  std::ostringstream doctor, quiet;
  SweepDesktopProfileQuietly(quiet);
  EXPECT_EQ(quiet.str(), "");
  WriteDesktopProfileSection(doctor);
  EXPECT_THAT(doctor.str(), HasSubstr("  Status:      none left behind\n"));
  EXPECT_EQ(ReadFile(Profile()), installed);
}

TEST_F(DesktopSweepTest, ALiveSupervisorKeepsTheProfile) {
  // This test process started before the run state was written.
  WriteRunState(fmt::format(R"({{"supervisorPid":{},"desktopPgid":7}})", ::getpid()));
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  EXPECT_EQ(s.State, "live");
  EXPECT_TRUE(fs::exists(Profile()));
  EXPECT_TRUE(fs::exists(DesktopRunStateFile()));
}

TEST_F(DesktopSweepTest, APidReusedByALaterProcessIsADeadSupervisor) {
  lib::proc::Process* later = Start("/bin/sleep", {"/bin/sleep", "30"});
  ASSERT_NE(later, nullptr);
  ASSERT_OK_AND_ASSIGN(lib::proc::ProcStat st, lib::proc::ProcReader().Stat(later->Pid()));
  const std::string state = fmt::format(R"({{"supervisorPid":{},"desktopPgid":9}})", later->Pid());
  WriteRunState(state);
  // Puts the file two seconds before the process start. The owner test then asks whether start <=
  // start - 2 s + 1 s, which is false, so the running process is not taken for the supervisor.
  SetModTime(DesktopRunStateFile(), st.start_time - std::chrono::seconds(2));
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  // The pid reported is the one recorded in the run state, although a later process holds it now.
  EXPECT_EQ(s.ToJSONLine(), fmt::format(R"({{"state":"swept","supervisorPid":{}}})", later->Pid()));
  EXPECT_FALSE(fs::exists(Profile()));
  EXPECT_FALSE(fs::exists(Meta()));
  EXPECT_FALSE(fs::exists(DesktopRunStateFile()));
  EXPECT_EQ(Describe(s), fmt::format("REMOVED a stale Kestrova Desktop profile from a dead session "
                                     "(supervisor pid {} is gone); a direct Claude Desktop launch "
                                     "no longer opens against its dead loopback port",
                                     later->Pid()));

  // Within a second of the file, the same process still counts as the owner.
  ASSERT_OK(WriteClaudeDesktopConfigLibrary(data_.string(), "Kestrova x", {}));
  WriteRunState(state);
  // Half a second before the start is inside the allowance: start <= start - 0.5 s + 1 s holds, so
  // the same pid now counts as a live supervisor.
  SetModTime(DesktopRunStateFile(), st.start_time - std::chrono::milliseconds(500));
  ASSERT_OK_AND_ASSIGN(s, Sweep());
  EXPECT_EQ(s.State, "live");
}

TEST_F(DesktopSweepTest, ARunStateWithoutAnOwnerIsRemovedWithTheProfile) {
  // A zero pid, text that does not parse, a negative pid and a pid given as a string each leave
  // supervisor at 0. The sweep goes on, leaves supervisorPid out of its JSON, and still removes
  // the file because its bytes were kept.
  for (const char* state : {R"({"supervisorPid":0,"desktopPgid":0})", "not json",
                            R"({"supervisorPid":-4})", R"({"supervisorPid":"12"})"}) {
    ASSERT_OK(WriteClaudeDesktopConfigLibrary(data_.string(), "Kestrova x", {}));
    WriteRunState(state);
    ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
    EXPECT_EQ(s.ToJSONLine(), R"({"state":"swept"})") << state;
    EXPECT_FALSE(fs::exists(Profile())) << state;
    EXPECT_FALSE(fs::exists(DesktopRunStateFile())) << state;
  }
  // No run-state file at all.
  ASSERT_OK(WriteClaudeDesktopConfigLibrary(data_.string(), "Kestrova x", {}));
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  // With no file, the first read and the re-read both give nullopt, which counts as unchanged.
  EXPECT_EQ(s.State, "swept");
}

TEST_F(DesktopSweepTest, ARunStateRewrittenDuringTheSweepStays) {
  // A session starting while the entry is retired writes its own run state.
  WriteRunState(R"({"supervisorPid":0,"desktopPgid":0})");
  // Differs from the first content only in the pid, which is enough for the byte comparison before
  // the unlink to see a new file.
  const std::string fresh = R"({"supervisorPid":1,"desktopPgid":0})";
  ScopedOverride policy(ClaudeCodePolicyInstalledSeam(),
                        std::function<bool()>([] { return true; }));
  ScopedOverride fallback(WriteClaudeDesktopFallbackSeam(),
                          std::function<lib::base::Status(const std::string&)>(
                              [&](const std::string&) -> lib::base::Status {
                                // Runs inside the retirement, after both re-reads have passed, so
                                // only the last comparison before the unlink can save the new run
                                // state. The failure returned next means no fallback is written,
                                // and the entry is simply gone.
                                WriteRunState(fresh);
                                return lib::base::Fail("no fallback here");
                              }));
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  EXPECT_EQ(s.State, "swept");
  EXPECT_EQ(ReadFile(DesktopRunStateFile()), fresh);
}

TEST_F(DesktopSweepTest, AMarkedClaudeDesktopKeepsTheProfile) {
  // There is no run-state file in this test, so the marked app alone has to keep the entry.
  ScopedOverride running(KestrovaDesktopRunningSeam(), std::function<bool()>([] { return true; }));
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  EXPECT_EQ(s.State, "live");
  EXPECT_TRUE(fs::exists(Profile()));
}

// Makes each change after the first snapshot and before the re-reads, by hanging it on the check
// for a marked Claude Desktop, which runs between them.
TEST_F(DesktopSweepTest, AFileChangedWhileLookingMeansASessionIsStarting) {
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"profile", [&] { WriteFile(Profile(), "{\"new\":1}"); }},
      {"run state", [&] { WriteRunState(R"({"supervisorPid":1234567,"desktopPgid":0})"); }},
      {"run state appears", [&] { WriteRunState("{}"); }},
  };
  for (const Case& c : cases) {
    ASSERT_OK(WriteClaudeDesktopConfigLibrary(data_.string(), "Kestrova x", {}));
    // All cases begin without a run state. In the second and third one the file therefore appears
    // during the sweep, and the pid inside it is never looked up: the difference in content is
    // what gives "live".
    fs::remove(DesktopRunStateFile());
    const std::string before_meta = ReadFile(Meta());
    // The last look before the re-reads: a session starting there.
    ScopedOverride running(KestrovaDesktopRunningSeam(), std::function<bool()>([&] {
                             c.change();
                             // Answers that no marked app runs, so the verdict must come from the
                             // re-reads and not from this check.
                             return false;
                           }));
    ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
    EXPECT_EQ(s.State, "live") << c.name;
    EXPECT_TRUE(fs::exists(Profile())) << c.name;
    // The library's index is the same as before, which shows that the retirement did not start;
    // the entry's presence alone would not tell that.
    EXPECT_EQ(ReadFile(Meta()), before_meta) << c.name;
  }
}

TEST_F(DesktopSweepTest, AsRootNothingIsRead) {
  ScopedOverride uid(SweepEffectiveUIDSeam(), std::function<uid_t()>([] { return uid_t{0}; }));
  // Set if the sweep asks for the data directory. It must stay false, because the uid check has to
  // end the sweep before any path is resolved.
  bool asked = false;
  ScopedOverride dir(SweepThirdPartyUserDataDirSeam(),
                     std::function<Result<std::string>()>([&]() -> Result<std::string> {
                       asked = true;
                       return data_.string();
                     }));
  testkit::Ran ran = testkit::RunTree({"claude-desktop-sweep"});
  ASSERT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(ran.out, "{\"state\":\"unchecked\"}\n");
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fs::exists(Profile()));
}

TEST_F(DesktopSweepTest, AManagedProfileIsNotOurs) {
  ScopedOverride prefs(SweepManagedPrefsSeam(), std::function<managedprefs::Prefs()>([] {
                         managedprefs::Prefs p;
                         // The only difference from the fixture's defaults, under which the same
                         // entry would be swept.
                         p.ClaudeDesktopManaged = true;
                         return p;
                       }));
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  EXPECT_EQ(s.State, "managed");
  EXPECT_TRUE(fs::exists(Profile()));
}

TEST_F(DesktopSweepTest, AProfileThatStaysIsAFailure) {
  // The policy's fallback writer claims success but leaves our entry.
  ScopedOverride policy(ClaudeCodePolicyInstalledSeam(),
                        std::function<bool()>([] { return true; }));
  ScopedOverride fallback(WriteClaudeDesktopFallbackSeam(),
                          std::function<lib::base::Status(const std::string&)>(
                              [](const std::string&) { return lib::base::Ok(); }));
  // The retirement believes the fallback is installed, but the bytes at the path are still the
  // session's and not the fallback's. The sweep reads them again and reports an error instead of
  // "swept".
  auto s = Sweep();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "remove stale Claude Desktop profile " + Profile().string() + ": still present");
  std::ostringstream quiet;
  // The failed sweep left the entry where it was, so this call and the command below run into the
  // same error again.
  SweepDesktopProfileQuietly(quiet);
  EXPECT_EQ(quiet.str(),
            "Kestrova: could not check for a stale Claude Desktop profile: remove stale Claude "
            "Desktop profile " +
                Profile().string() + ": still present\n");
  testkit::Ran ran = testkit::RunTree({"claude-desktop-sweep"});
  EXPECT_FALSE(ran.ok);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, HasSubstr("still present"));
  // A failed sweep is no mistake in how the command was called, so silence_usage must keep the
  // help text out of the error stream.
  EXPECT_THAT(ran.err, ::testing::Not(HasSubstr("Usage")));
}

TEST_F(DesktopSweepTest, ADirectlyOpenedClaudeDesktopMustRestart) {
  ASSERT_OK_AND_ASSIGN(fs::path contents, test::desktop::MakeFakeClaudeApp(root_.Path()));
  const fs::path records = root_.Path() / "records";
  fs::create_directories(records);
  test::desktop::WriteStandInOrders(contents, "record " + records.string() + "\n");
  // Moves the entry five seconds back, so the app started next is clearly newer than the entry and
  // must be told to restart.
  SetModTime(Profile(), Clock::now() - std::chrono::seconds(5));
  lib::proc::Process* app =
      Start(lib::platform::ClaudeAppExecutable(), {lib::platform::ClaudeAppExecutable()});
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(test::desktop::WaitForStandInRecord(records, app->Pid()).has_value());

  // `doctor` prints this section (cli/doctor_test.cc checks that).
  std::ostringstream doctor;
  // Performs the real sweep through the default seam. No run state exists, so the text names no
  // supervisor pid.
  WriteDesktopProfileSection(doctor);
  EXPECT_THAT(doctor.str(),
              HasSubstr("\nClaude Desktop session profile (Tellan's per-launch config library "
                        "entry):\n  Status:      REMOVED a stale Kestrova Desktop profile from a "
                        "dead session; a direct Claude Desktop launch no longer opens against its "
                        "dead loopback port\n  ACTION:      " +
                        std::string(kDesktopRestartAdvice) + "\n"));
  EXPECT_FALSE(fs::exists(Profile()));

  // One started before the profile was written needs nothing.
  ASSERT_OK(WriteClaudeDesktopConfigLibrary(data_.string(), "Kestrova x", {}));
  // The same app is still running, but the entry now carries a time five seconds ahead. The app's
  // start lies before it, so desktopRunning is left out.
  SetModTime(Profile(), Clock::now() + std::chrono::seconds(5));
  ASSERT_OK_AND_ASSIGN(DesktopProfileSweep s, Sweep());
  EXPECT_EQ(s.ToJSONLine(), R"({"state":"swept"})");

  // Nor does one a governed session started (it carries the marker).
  ASSERT_EQ(::kill(app->Pid(), SIGKILL), 0);
  // Waits up to 500 times 10 ms, about five seconds, for the killed app to leave the process list.
  // If it were still listed it would count as newer than the entry written next and spoil the last
  // check.
  for (int i = 0; i < 500 && !ClaudeDesktopMainPIDs().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_OK(WriteClaudeDesktopConfigLibrary(data_.string(), "Kestrova x", {}));
  SetModTime(Profile(), Clock::now() - std::chrono::seconds(5));
  // The marker in the environment is what sets this launch apart from the first one. The fixture
  // answers that no marked app runs, so the sweep gets past "live" and the exclusion of governed
  // pids is what gets tested.
  lib::proc::Process* governed =
      Start(lib::platform::ClaudeAppExecutable(), {lib::platform::ClaudeAppExecutable()},
            {"PATH=/usr/bin:/bin", "KESTROVA_DESKTOP_WORKSPACE=/work/repo"});
  ASSERT_NE(governed, nullptr);
  ASSERT_TRUE(test::desktop::WaitForStandInRecord(records, governed->Pid()).has_value());
  ASSERT_OK_AND_ASSIGN(s, Sweep());
  EXPECT_EQ(s.ToJSONLine(), R"({"state":"swept"})");
}

TEST_F(DesktopSweepTest, RunSaysWhatItSweptBeforeLaunching) {
  // Hands `run` a finished result, so the test needs neither a leftover entry nor a running app.
  ScopedOverride sweep(
      SweepStaleDesktopProfileSeam(), std::function<Result<DesktopProfileSweep>()>([] {
        return Result<DesktopProfileSweep>(
            DesktopProfileSweep{.State = "swept", .SupervisorPID = 42, .DesktopRunning = true});
      }));
  // The launch marks the error stream, so what the sweep said must come
  // before the mark.
  run::RunLaunchers saved = run::runLaunchers();
  // Stands in for the real launch and only writes a mark to the error stream, which gives the test
  // a point to measure the order against.
  run::runLaunchers().claude = [&](lib::cmdline::Command& cmd, const run::RunArgs&,
                                   const std::string&) {
    cmd.ErrOrStderr() << "<launched>";
    return lib::base::Ok();
  };
  testkit::Ran ran = testkit::RunTree({"run", "claude"});
  // Put back before the assertions, since a failed ASSERT returns at once and would leave later
  // tests with a launcher that refers to this test's locals.
  run::runLaunchers() = saved;
  const size_t launched = ran.err.find("<launched>");
  ASSERT_NE(launched, std::string::npos) << ran.err;
  // Looks only at the text before the mark. The same message printed after the launch would not be
  // found here.
  EXPECT_THAT(ran.err.substr(0, launched),
              HasSubstr("Kestrova: REMOVED a stale Kestrova Desktop profile from a dead session "
                        "(supervisor pid 42 is gone); a direct Claude Desktop launch no longer "
                        "opens against its dead loopback port\nKestrova: " +
                        std::string(kDesktopRestartAdvice) + "\n"));
}

// Covers the wording without files or processes. The state "odd" shows that an unknown one reads
// like "none".
TEST(DesktopSweepDescribe, EachState) {
  struct Case {
    DesktopProfileSweep s;
    std::string text;
  } cases[] = {
      {{.State = "live"}, "in use by a running Tellan session"},
      {{.State = "managed"},
       "not used (the managed Desktop profile is in force; Tellan does not write the config "
       "library)"},
      {{.State = "unchecked"}, "not checked as root; run `kestrova doctor` as the signed-in user"},
      {{.State = "none"}, "none left behind"},
      {{.State = "odd"}, "none left behind"},
      {{.State = "swept", .FallbackRestored = true},
       "REMOVED a stale Kestrova Desktop profile from a dead session; a direct Claude Desktop "
       "launch no longer opens against its dead loopback port; the Claude policy's fallback "
       "profile is back in place"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.s), c.text) << c.s.State;
  // Sets every field, which fixes the order of the keys as well as their names; readers of the
  // JSON line see exactly this text.
  EXPECT_EQ(
      (DesktopProfileSweep{
           .State = "swept", .SupervisorPID = 3, .FallbackRestored = true, .DesktopRunning = true})
          .ToJSONLine(),
      R"({"state":"swept","supervisorPid":3,"fallbackRestored":true,"desktopRunning":true})");
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
