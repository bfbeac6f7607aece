/*
 * Tests how leftover processes are picked, how the owner record reads and writes, and how a claim
 * on a history folder begins and ends. The selection tests give kiloLeftoverPIDs a fixed listing
 * and made-up start times, so they need no live process. The claim tests start real children from
 * a fake install folder, leave a record as a crashed launch would, and look at which children were
 * ended. The prepare tests go in from the top with made-up tokens and compare the chosen folder
 * and the printed notice. A history must be released before it is claimed again, as the lock
 * refuses a second holder.
 */
#include "cli/kilo/history.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/kilo/desktop_install.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

// POSIX leaves this declaration to the program. startApp passes it on, so the child gets the
// test's own environment.
extern char** environ;

namespace kestrova::cli::kilo {
namespace {

namespace fs = std::filesystem;
using lib::base::ScopedOverride;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

TEST(IsKiloDesktopRuntimeDir, OnlyCleanFoldersDirectlyInTmp) {
  EXPECT_TRUE(isKiloDesktopRuntimeDir("/tmp/kvkd-a1"));
  // One row per broken rule: nothing after the prefix, a folder in between, a trailing slash, a
  // relative path, a dot segment, a double slash, another parent, another prefix, no text. The
  // check matters because a claim deletes the folder that an old record names.
  for (const char* p :
       {"/tmp/kvkd-", "/tmp/x/kvkd-a1", "/tmp/kvkd-a1/", "tmp/kvkd-a1", "/tmp/./kvkd-a1",
        "/tmp//kvkd-a1", "/var/tmp/kvkd-a1", "/tmp/kvcd-a1", ""}) {
    EXPECT_FALSE(isKiloDesktopRuntimeDir(p)) << p;
  }
}

TEST(ArgvHasMarker, OnlyWholeArgumentEnds) {
  EXPECT_TRUE(argvHasMarker("code --user-data-dir=/h/kv", "--user-data-dir=/h/kv"));
  EXPECT_TRUE(argvHasMarker("code --user-data-dir=/h/kv --x", "--user-data-dir=/h/kv"));
  // The first hit is only the start of /h/kv2, so the search has to go on to the whole argument
  // behind it.
  EXPECT_TRUE(argvHasMarker("a --d=/h/kv2 --d=/h/kv", "--d=/h/kv"));
  EXPECT_FALSE(argvHasMarker("code --user-data-dir=/h/kv2", "--user-data-dir=/h/kv"));
  // kDesktopMatch leaves its marker empty, so an empty marker must not count as found.
  EXPECT_FALSE(argvHasMarker("code", ""));
}

constexpr char kApp[] = "/Applications/Kilo.app/Contents/MacOS/Kilo";

// With no marker, a process can be picked only by the recorded id, the recorded group or its
// descent from one of these.
const KiloProcessMatch kDesktopMatch{.executable = kApp, .group = "/Applications/Kilo.app"};

// Every process started before the record was written.
KiloRecordTime early() {
  // The start equals the time of writing, which the margin of one second accepts, so the start
  // time rules nothing out in tests that use this.
  const KiloTime now = std::chrono::system_clock::now();
  return {.written = now, .started = [now](pid_t) { return std::optional<KiloTime>(now); }};
}

// The rows for 200 and 1 hold the application's path only as an argument, and the last two rows
// are malformed: one has no numeric pid, the other stops after the parent. Neither kind may be
// picked or upset the parsing.
constexpr char kListing[] =
    "  100     1   100 /Applications/Kilo.app/Contents/MacOS/Kilo -psn\n"
    "  101   100   100 /Applications/Kilo.app/Contents/Frameworks/Kilo Helper --type=gpu\n"
    "  102   101   102 /bin/sh -c helper\n"
    "  150   100   100 /usr/bin/kestrova kilo-desktop-session\n"
    "  151   150   151 /usr/bin/kestrova serve\n"
    "  103     1   100 /usr/bin/unrelated-in-group\n"
    "  200     1   200 /usr/bin/vim /Applications/Kilo.app/Contents/MacOS/Kilo\n"
    "  300     1   300 /usr/bin/vim notes\n"
    "    1     0     1 /sbin/init /Applications/Kilo.app\n"
    "  abc     1     1 /Applications/Kilo.app/Contents/MacOS/Kilo\n"
    "  400     1\n";

// 100 begins with the executable, and 101 shares group 100 and names the install folder. 102 has
// its own group and a plain shell command, so it is found only through its parents, 102 to 101 to
// 100.
TEST(KiloLeftoverPIDs, RecordedApplicationGroupAndDescendants) {
  KiloDesktopHistoryState rec{
      .SupervisorPID = 90, .RuntimeDir = "/tmp/kvkd-1", .KiloPID = 100, .KiloPGID = 100};
  // 103 is in the group but names no install folder; 151 descends from the
  // own process 150, which is never listed.
  EXPECT_EQ(kiloLeftoverPIDs(kListing, rec, 150, kDesktopMatch, early()),
            (std::vector<pid_t>{100, 101, 102, 151}));

  // A reused pid: only when its command begins with the executable.
  rec = {.RuntimeDir = "/tmp/kvkd-1", .KiloPID = 300};
  EXPECT_TRUE(kiloLeftoverPIDs(kListing, rec, 150, kDesktopMatch, early()).empty());
  rec = {.RuntimeDir = "/tmp/kvkd-1", .KiloPID = 200};
  // 200 is an editor with the application's path as its argument; a search anywhere in the command
  // line would wrongly take it.
  EXPECT_TRUE(kiloLeftoverPIDs(kListing, rec, 150, kDesktopMatch, early()).empty());
}

// 10 carries the marker and 11 is its child. 12 is left out because its argument goes on after the
// marker text, /h/kv2 against /h/kv.
TEST(KiloLeftoverPIDs, RequiredMarkerOnly) {
  const std::string listing =
      "10 1 10 /code --user-data-dir=/h/kv\n"
      "11 10 10 /code-helper\n"
      "12 1 12 /code --user-data-dir=/h/kv2\n"
      "13 1 13 /Applications/Kilo.app/Contents/MacOS/Kilo\n";
  const KiloProcessMatch m{.executable = kApp,
                           .group = "/Applications/Kilo.app",
                           .marker = "--user-data-dir=/h/kv",
                           .requireMarker = true};
  // 13 is the recorded pid and group leader and runs the executable, so without requireMarker it
  // would be picked.
  KiloDesktopHistoryState rec{.KiloPID = 13, .KiloPGID = 13};
  EXPECT_EQ(kiloLeftoverPIDs(listing, rec, 1, m, early()), (std::vector<pid_t>{10, 11}));
}

TEST(KiloLeftoverPIDs, LaterStartedProcessesAreSpared) {
  const KiloTime written = std::chrono::system_clock::now();
  KiloDesktopHistoryState rec{.KiloPID = 100, .KiloPGID = 100};
  // The margin is one second: 900 ms after the record still counts, 5 s does not. An unknown start
  // time is treated like a late one, so in doubt the process lives.
  struct Case {
    std::string name;
    std::optional<KiloTime> started;
    bool killed;
  } cases[] = {
      {"before the record", written - std::chrono::hours(1), true},
      {"within a second of it", written + std::chrono::milliseconds(900), true},
      {"after it: the user's own Kilo Desktop", written + std::chrono::seconds(5), false},
      {"start time unknown", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KiloRecordTime when{.written = written, .started = [&](pid_t) { return c.started; }};
    std::vector<pid_t> got = kiloLeftoverPIDs(kListing, rec, 150, kDesktopMatch, when);
    // Descendants are reached only from an accepted process, so sparing 100 and 101 for their
    // start time empties the whole result.
    EXPECT_EQ(!got.empty(), c.killed) << got.size();
  }
  // A marked process is a leftover whatever its start time.
  const KiloProcessMatch marked{.executable = kApp, .group = "x", .marker = "--kv"};
  // Neither the executable nor the group "x" fits the command "/code --kv", which leaves the
  // marker as the only reason to pick 5, an hour after the record.
  KiloRecordTime later{.written = written, .started = [&](pid_t) {
                         return std::optional<KiloTime>(written + std::chrono::hours(1));
                       }};
  EXPECT_EQ(kiloLeftoverPIDs("5 1 5 /code --kv\n", rec, 1, marked, later), std::vector<pid_t>{5});
}

TEST(KiloHistoryState, ExactRecord) {
  // The text is compared byte for byte, so member order counts, and ids of 0 must be absent and
  // not written as 0.
  EXPECT_EQ(*encodeKiloHistoryState({.SupervisorPID = 7, .RuntimeDir = "/tmp/kvkd-x"}),
            R"({"supervisorPid":7,"runtimeDir":"/tmp/kvkd-x"})");
  EXPECT_EQ(*encodeKiloHistoryState(
                {.SupervisorPID = 7, .RuntimeDir = "/tmp/kvkd-x", .KiloPID = 9, .KiloPGID = 9}),
            R"({"supervisorPid":7,"runtimeDir":"/tmp/kvkd-x","kiloPid":9,"kiloPgid":9})");
  // A wrong outer type and a wrong member type both give nullopt, not a half-filled record.
  EXPECT_FALSE(decodeKiloHistoryState("[]").has_value());
  EXPECT_FALSE(decodeKiloHistoryState(R"({"runtimeDir":5})").has_value());
  // The unknown member "x" is passed over and the absent ids do not spoil the record.
  auto back = decodeKiloHistoryState(R"({"supervisorPid":7,"runtimeDir":"/tmp/kvkd-x","x":1})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->RuntimeDir, "/tmp/kvkd-x");
}

// A fake Kilo Desktop: a copy of sleep at the application's executable path
// in a test install folder, so its command line begins with it.
class KiloHistoryClaimTest : public ::testing::Test {
 protected:
  // The path is made canonical because the application is recognised by comparing command line
  // text: a link in the temporary path would make two spellings of one folder.
  KiloHistoryClaimTest()
      : install_(fs::canonical(tmp_.Path()) / "Kilo.app"),
        dir_seam_(KiloDesktopInstallDirSeam(), [this] { return install_.string(); }),
        history_((tmp_.Path() / "history").string()) {
    fs::create_directories(install_ / "Contents" / "MacOS");
    fs::copy_file("/bin/sleep", install_ / "Contents" / "MacOS" / "Kilo");
    // TempDir will not do here, as a recorded runtime folder counts only directly under /tmp with
    // this prefix. mkdtemp fills in the X's in place, hence the writable array.
    char old[] = "/tmp/kvkd-XXXXXX";
    old_runtime_ = ::mkdtemp(old);
  }
  // Ends what a test left running. killed() takes a child it has reaped off the list, so that
  // number is not signalled again here.
  ~KiloHistoryClaimTest() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // The claim under test may have deleted the folder already, so the result is not looked at.
    std::error_code ec;
    fs::remove_all(old_runtime_, ec);
  }
  pid_t startApp() {
    const std::string exe = (install_ / "Contents" / "MacOS" / "Kilo").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("60"), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child leader of a new group whose id is its own pid. Tests can therefore
    // record one number as both KiloPID and KiloPGID, and the child stays out of the test's own
    // group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    children_.push_back(pid);
    return pid;
  }
  // Whether `pid` was ended by SIGKILL within a few seconds.
  bool killed(pid_t pid) {
    // 200 rounds of 20 ms, about 4 s at most. WNOHANG returns 0 while the child still runs, and
    // the matching pid once it has been reaped.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children_, pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      ::usleep(20000);
    }
    return false;
  }
  // Not ended (a killed child stays a zombie until reaped, so kill(pid, 0)
  // cannot tell).
  bool running(pid_t pid) {
    ::usleep(100000);
    // 0 means the child exists and has not ended. The pause before gives a wrongly sent signal
    // time to take effect.
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  // Writes the record without taking the lock, which is the state a crashed launch leaves. Call it
  // after startApp, so that the application is older than the file.
  void writeRecord(const KiloDesktopHistoryState& s) {
    fs::create_directories(history_);
    WriteFile(fs::path(history_) / "launch.json", *encodeKiloHistoryState(s));
  }

  // The order matters: install_ is built from tmp_, and dir_seam_, whose function reads install_,
  // is destroyed before it.
  TempDir tmp_;
  fs::path install_;
  ScopedOverride<std::function<std::string()>> dir_seam_;
  std::string history_;
  std::string old_runtime_;
  std::vector<pid_t> children_;
};

TEST_F(KiloHistoryClaimTest, SecondClaimIsBusyUntilReleased) {
  std::ostringstream out;
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim first,
                       claimKiloHistory(kiloDesktopHistorySpec(), history_, "/tmp/kvkd-new", out));
  EXPECT_TRUE(fs::is_directory(fs::path(history_) / "xdg-data"));
  // Both claims come from this one process, so the lock must keep claims apart and not just
  // processes.
  auto second = claimKiloHistory(kiloDesktopHistorySpec(), history_, "/tmp/kvkd-2", out);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "Kilo Desktop is already open from Kestrova with this history. Quit it (Cmd-Q) and "
            "launch again");
  // The number is only written down, as pid and as group; no process with it is needed.
  first.record(4242);
  EXPECT_EQ(ReadFile(fs::path(history_) / "launch.json"),
            fmt::format(R"({{"supervisorPid":{},"runtimeDir":"/tmp/kvkd-new","kiloPid":4242,)"
                        R"("kiloPgid":4242}})",
                        ::getpid()));
  first.release();
  EXPECT_FALSE(fs::exists(fs::path(history_) / "launch.json"));
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim again,
                       claimKiloHistory(kiloDesktopHistorySpec(), history_, "/tmp/kvkd-3", out));
  again.release();
}

TEST_F(KiloHistoryClaimTest, CrashedLaunchIsClosed) {
  const pid_t app = startApp();
  // A file inside makes the folder non-empty, so deleting it has to be recursive.
  WriteFile(fs::path(old_runtime_) / "marker", "x");
  writeRecord(
      {.SupervisorPID = 99999, .RuntimeDir = old_runtime_, .KiloPID = app, .KiloPGID = app});
  std::ostringstream out;
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim claim,
                       claimKiloHistory(kiloDesktopHistorySpec(), history_, "/tmp/kvkd-new", out));
  EXPECT_TRUE(killed(app));
  EXPECT_FALSE(fs::exists(old_runtime_));
  EXPECT_EQ(out.str(),
            "Kestrova: closing Kilo Desktop left behind by an earlier Kestrova "
            "session (" +
                old_runtime_ + ")\n");
  // The claim has already replaced the crashed launch's record with its own. It has no Kilo ids
  // yet, since record() was not called.
  EXPECT_EQ(ReadFile(fs::path(history_) / "launch.json"),
            fmt::format(R"({{"supervisorPid":{},"runtimeDir":"/tmp/kvkd-new"}})", ::getpid()));
  claim.release();
}

TEST_F(KiloHistoryClaimTest, ALaterProcessWithTheRecordedIdIsSpared) {
  // The record is old; the process with its id started after a restart.
  writeRecord({.SupervisorPID = 99999, .RuntimeDir = old_runtime_});
  const fs::path rec = fs::path(history_) / "launch.json";
  const pid_t app = startApp();
  writeRecord(
      {.SupervisorPID = 99999, .RuntimeDir = old_runtime_, .KiloPID = app, .KiloPGID = app});
  // Puts the record ten minutes before the application's start, far outside the margin of one
  // second, although pid, group and executable all still fit.
  fs::last_write_time(rec, fs::last_write_time(rec) - std::chrono::minutes(10));
  std::ostringstream out;
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim claim,
                       claimKiloHistory(kiloDesktopHistorySpec(), history_, "/tmp/kvkd-new", out));
  EXPECT_TRUE(running(app)) << "the user's own Kilo Desktop was killed";
  // The old runtime folder goes even when the process is spared; one does not depend on the other.
  EXPECT_FALSE(fs::exists(old_runtime_));
  claim.release();
}

TEST_F(KiloHistoryClaimTest, MalformedRuntimeFoldersAreIgnored) {
  const pid_t app = startApp();
  // The recorded application is real and running and would be killed with a well-formed folder. A
  // bad folder therefore voids the whole record, ids included, while the claim itself still
  // succeeds.
  for (const std::string& dir : {std::string("/tmp/kvkd-"), old_runtime_ + "/",
                                 std::string("kvkd-x"), old_runtime_ + "/x"}) {
    SCOPED_TRACE(dir);
    writeRecord({.SupervisorPID = 99999, .RuntimeDir = dir, .KiloPID = app, .KiloPGID = app});
    std::ostringstream out;
    ASSERT_OK_AND_ASSIGN(KiloHistoryClaim claim, claimKiloHistory(kiloDesktopHistorySpec(),
                                                                  history_, "/tmp/kvkd-new", out));
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(running(app));
    claim.release();
  }
  // Two of the rows point at or into this folder, and it must survive them.
  EXPECT_TRUE(fs::exists(old_runtime_));
}

// An unsigned token with the claims the history folder is named from.
std::string tokenWith(const std::string& claims) {
  // The shape of a JWT: three parts joined by dots, with the claims in the middle as base64url.
  return "e30." + lib::base::Base64Encode(claims, lib::base::kBase64RawURL) + ".sig";
}

TEST(PrepareKiloDesktopData, SignedInIdentityGetsItsOwnHistory) {
  TempDir tmp;
  // Set before the first prepare call, so that the history root lands in the test's folder and not
  // in the user's real data.
  lib::testing::ScopedEnv env(
      {{"HOME", tmp.Path().string()}, {"XDG_DATA_HOME", (tmp.Path() / "data").string()}});
  const std::string runtime = (tmp.Path() / "run").string();
  fs::create_directories(runtime);
  std::ostringstream out;
  KiloHistoryRequest req{
      .runtimeDir = runtime,
      .apiURL = "https://App.Example.test:8443/api",
      .identity = []() -> lib::base::Result<std::string> {
        return tokenWith(R"({"internal_organization_id":"Org-1","sub":"user/42"})");
      },
      .capabilities = runtimecaps::GuardedDevelopment(),
      .out = &out};
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim claim, prepareKiloDesktopData(req));
  ASSERT_OK_AND_ASSIGN(std::string root, kiloDesktopHistorySpec().root());
  // The host and the organisation are lowercased, and the port is joined with "_". The slash in
  // "user/42" becomes "_" too, so an id cannot add a folder level.
  const fs::path history =
      fs::path(root) / "app.example.test_8443" / "org-1" / "user_42" / "gateway";
  EXPECT_EQ(claim.dir, (history / "xdg-data").string());
  EXPECT_TRUE(fs::is_directory(claim.dir));
  EXPECT_TRUE(fs::exists(history / "launch.json"));
  EXPECT_EQ(out.str(), "");
  claim.release();
  EXPECT_FALSE(fs::exists(history / "launch.json"));

  // A token without an organisation: no history, with the reason.
  req.identity = []() -> lib::base::Result<std::string> { return tokenWith(R"({"sub":"u"})"); };
  // The launch goes on without a kept history: the call succeeds and the data folder moves into
  // the runtime folder.
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim local, prepareKiloDesktopData(req));
  EXPECT_EQ(local.dir, runtime + "/xdg-data");
  EXPECT_EQ(out.str(),
            "Kestrova: Kilo Desktop history is not kept for this launch: the sign-in names no "
            "organization\n");
}

TEST(PrepareKiloDesktopData, WithoutSignInTheDataStaysInTheRuntimeFolder) {
  TempDir tmp;
  const std::string runtime = tmp.Path().string();
  std::ostringstream out;
  runtimecaps::RuntimeCapabilities caps = runtimecaps::GuardedDevelopment();
  KiloHistoryRequest req{.runtimeDir = runtime,
                         .apiURL = "https://app.example.test/api",
                         .identity = []() -> lib::base::Result<std::string> {
                           // A failing identity is not a failing launch; its text ends up as the
                           // reason in the notice.
                           return lib::base::Fail("the session has no Kestrova sign-in");
                         },
                         .capabilities = caps,
                         .out = &out};
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim claim, prepareKiloDesktopData(req));
  EXPECT_EQ(claim.dir, runtime + "/xdg-data");
  EXPECT_TRUE(fs::is_directory(claim.dir));
  EXPECT_EQ(out.str(),
            "Kestrova: Kilo Desktop history is not kept for this launch: the session has no "
            "Kestrova sign-in\n");
  // There is no record or lock behind this claim, but both functions must still be callable,
  // because a launch calls release on every way out.
  claim.record(1);
  claim.release();

  // No native client tool: no history, and no notice either.
  TempDir plain;
  std::ostringstream quiet;
  req.runtimeDir = plain.Path().string();
  req.capabilities = runtimecaps::LockedDown();
  req.out = &quiet;
  ASSERT_OK_AND_ASSIGN(KiloHistoryClaim local, prepareKiloDesktopData(req));
  EXPECT_EQ(local.dir, req.runtimeDir + "/xdg-data");
  // The identity still fails in this request, yet nothing is printed, so the missing capability
  // comes before the sign-in's reason.
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace kestrova::cli::kilo
