/*
 * Checks how a VS Code launch on a profile is described, refused, found and stopped. The first
 * tests compare plain values: arguments, the history's match and the refusal text. The process
 * test starts real shells that carry the profile argument, polls until the listing shows them,
 * stops them and then reaps them, which works because they are children of the test itself. The
 * last test replaces the process listing through its seam to see how a failure is reported.
 */
#include "cli/kilo/vscode_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/kilo/vscode.h"
#include "lib/base/seam.h"
#include "lib/platform/paths.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::kilo {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::testing::TempDir;

TEST(KiloVSCodeLaunchArgs, ProfileFlagsThenWorkspace) {
  EXPECT_EQ(kiloVSCodeLaunchArgs("/h/user-data", "/work/app"),
            (std::vector<std::string>{"--user-data-dir=/h/user-data", "--force-disable-user-env",
                                      "--disable-telemetry", "--new-window", "/work/app"}));
}

TEST(KiloVSCodeHistory, MarkerNamesTheAliasOfALongProfile) {
  TempDir tmp;
  // The alias path is built from the home folder, so the test supplies one of its own.
  ScopedOverride home(KiloVSCodeHomeSeam(),
                      [&]() -> Result<std::string> { return (tmp.Path() / "h").string(); });
  const KiloHistorySpec spec = kiloVSCodeHistorySpec();
  EXPECT_EQ(spec.dirs, (std::vector<std::string>{"user-data", "xdg-data"}));

  const KiloProcessMatch short_one = spec.match("/short");
  EXPECT_EQ(short_one.marker, "--user-data-dir=/short/user-data");
  EXPECT_TRUE(short_one.requireMarker);
  EXPECT_EQ(short_one.executable, lib::platform::VSCodeAppExecutable());

  // The profile path becomes 1 + 90 + 10 = 101 bytes, too long to be used directly, while
  // "/short/user-data" has only 16.
  const std::string long_history = "/" + std::string(90, 'h');
  const std::string alias = kiloVSCodeUserDataAlias(long_history + "/user-data");
  // Without this check the last comparison would also pass if no alias had been chosen at all.
  ASSERT_NE(alias, long_history + "/user-data");
  EXPECT_EQ(spec.match(long_history).marker, "--user-data-dir=" + alias);
}

TEST(KiloVSCodeLaunchRefusal, OnlyWithNativeTools) {
  EXPECT_OK(kiloVSCodeLaunchRefusal(runtimecaps::ClientDefault()));
  auto st = kiloVSCodeLaunchRefusal(runtimecaps::LockedDown());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "Kilo Code in VS Code cannot be locked down yet: VS Code can open any folder from "
            "inside the window, and Kilo loads MCP servers and instructions from that folder that "
            "Kestrova cannot switch off. Ask your Kestrova admin to allow native tools in the Kilo "
            "Code client settings, or run `kestrova run kilo` from a checked workspace instead");
}

// A stand-in for a VS Code on a profile: a shell carrying the profile
// argument, in a process group of its own, with a helper child.
pid_t startOnProfile(const std::string& user_data) {
  const pid_t pid = ::fork();
  // Parent and child both call setpgid, because either may run first. Whichever wins, the group
  // exists when this function returns, and later kills of -pid depend on that.
  if (pid == 0) {
    ::setpgid(0, 0);
    // After `-c` and its script, sh takes the next argument as $0, so the profile shows on the
    // command line without changing what runs. `wait` keeps the shell alive beside its sleep, and
    // that sleep lacks the argument, so it can only be found as a descendant.
    const std::string arg = "--user-data-dir=" + user_data;
    ::execl("/bin/sh", "sh", "-c", "sleep 60 & wait", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// Polls (real processes take a moment to exec and fork) until `want`
// processes are on the profile.
std::vector<pid_t> waitForOpen(const std::string& user_data, size_t want) {
  std::vector<pid_t> got;
  // The limit is 500 rounds of 10 ms, about 5 s. A listing error only costs a round, and on
  // timeout the last list seen is returned for the caller to check.
  for (int i = 0; i < 500; ++i) {
    Result<std::vector<pid_t>> open = kiloVSCodeOpenPIDs(user_data);
    if (open && open->size() == want) return *open;
    if (open) got = *open;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

// Reaps the child once it is gone; false when it was not killed or still
// runs after 5 s (then it is killed, so no test leaves it behind).
bool killedBySigkill(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(KiloVSCodeProcesses, FoundByTheWholeProfileArgumentAndStopped) {
  TempDir tmp;
  const std::string profile = (tmp.Path() / "user-data").string();
  const pid_t launched = startOnProfile(profile);
  const pid_t by_hand = startOnProfile(profile);
  // This profile begins with the whole of the first one's path, so a match on a mere prefix would
  // wrongly take it in.
  const pid_t other = startOnProfile(profile + "-other");

  std::vector<pid_t> open = waitForOpen(profile, 4);
  ASSERT_EQ(open.size(), 4u) << "two shells and their helpers";
  EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
  EXPECT_NE(std::find(open.begin(), open.end(), launched), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), by_hand), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), other), open.end());

  stopKiloVSCodeLaunch(launched, profile);
  // Killed children stay in the process table until waitpid collects them, so both are reaped
  // before the profile is checked for being empty.
  EXPECT_TRUE(killedBySigkill(launched));
  EXPECT_TRUE(killedBySigkill(by_hand)) << "a marked process outside the group goes too";
  EXPECT_TRUE(waitForOpen(profile, 0).empty());
  EXPECT_EQ(::kill(other, 0), 0) << "another profile's VS Code is left alone";

  ::kill(-other, SIGKILL);
  EXPECT_TRUE(killedBySigkill(other));
}

TEST(KiloVSCodeProcesses, ListingFailureIsNamed) {
  // The text before the colon in the expected message is added by kiloVSCodeOpenPIDs; the rest is
  // the listing's own error.
  ScopedOverride fail(KiloProcessListingSeam(),
                      []() -> Result<std::string> { return lib::base::Fail("no /proc"); });
  Result<std::vector<pid_t>> got = kiloVSCodeOpenPIDs("/p");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "inspect VS Code processes: no /proc");
}

}  // namespace
}  // namespace kestrova::cli::kilo
