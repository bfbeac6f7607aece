/*
 * Runs the launch, quit, reconcile and environment code against a simulated Claude Desktop. The
 * fixture replaces the seams with lambdas that read and count in its own members, while the
 * configuration is a real file in a temporary directory. Tests set those members, call the code
 * and then compare messages, counters and file contents. One test goes through the whole command
 * tree, and the last works without the fixture.
 */
#include "cli/claudedesktop/launch_first_party.h"

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/common/governance.h"
#include "cli/testkit/test_tree.h"
#include "internal/governance/scope.h"
#include "lib/platform/paths.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::claudedesktop {
namespace {

using lib::base::ScopedOverride;
using lib::base::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// if_open is not set here, so launches use its default, "quit", unless a test changes it.
const FirstPartyLaunch kLaunch{
    .program = "/opt/kestrova/bin/kestrova", .product = "kestrova", .env = "prod"};

// Claude Desktop as the seams see it: `open` answers are taken in order
// (the last one repeats), quit requests and pauses are counted.
class FirstPartyTest : public ::testing::Test {
 protected:
  // The lambdas look at the members when called, so a test can change the simulated state between
  // two calls without replacing a seam again.
  FirstPartyTest()
      : path_seam_(FirstPartyConfigPathSeam(),
                   [this]() -> lib::base::Result<std::string> { return Config(); }),
        open_seam_(ClaudeDesktopOpenSeam(),
                   [this] {
                     // open_ must hold at least one answer, since front() on an empty deque is
                     // undefined; the size check below keeps the last one in place.
                     bool v = open_.front();
                     if (open_.size() > 1) open_.pop_front();
                     return v;
                   }),
        inside_seam_(CallerInsideClaudeDesktopSeam(), [this] { return inside_; }),
        pause_seam_(FirstPartyPauseSeam(),
                    [this](std::chrono::milliseconds d) { pauses_.push_back(d.count()); }),
        launch_seam_(OpenFirstPartyClaudeDesktopSeam(),
                     [this]() -> Status {
                       ++launched_;
                       return lib::base::Ok();
                     }),
        quit_seam_(QuitClaudeDesktopAppSeam(),
                   [this]() -> Status {
                     ++quits_;
                     return quit_result_;
                   }),
        governed_seam_(KestrovaDesktopRunningSeam(), [this] { return governed_running_; }) {}

  std::string Config() const { return (dir_.Path() / "claude_desktop_config.json").string(); }
  nlohmann::json ConfigJSON() const {
    return nlohmann::json::parse(lib::testing::ReadFile(Config()));
  }

  lib::testing::TempDir dir_;
  // By default Claude Desktop is closed, no governed session runs, and a quit request succeeds.
  std::deque<bool> open_ = {false};
  bool inside_ = false, governed_running_ = false;
  // Durations in milliseconds, recorded in place of sleeping, so the 30 second timeout is tested
  // without delay.
  std::vector<long> pauses_;
  int launched_ = 0, quits_ = 0;
  Status quit_result_ = lib::base::Ok();
  std::ostringstream err_;

  // Declared after the state their lambdas use, so the overrides are destroyed before that state.
  ScopedOverride<std::function<lib::base::Result<std::string>()>> path_seam_;
  ScopedOverride<std::function<bool()>> open_seam_, inside_seam_;
  ScopedOverride<std::function<void(std::chrono::milliseconds)>> pause_seam_;
  ScopedOverride<std::function<Status()>> launch_seam_, quit_seam_;
  ScopedOverride<std::function<bool()>> governed_seam_;
};

// Starts with no configuration file at all, which the plan treats as an entry to be added.
TEST_F(FirstPartyTest, NewFileHoldsOnlyOurEntryAndClaudeDesktopOpens) {
  ASSERT_OK(RunClaudeDesktopFirstParty(err_, kLaunch));
  nlohmann::json cfg = ConfigJSON();
  ASSERT_EQ(cfg.size(), 1u);
  ASSERT_EQ(cfg["mcpServers"].size(), 1u);
  const nlohmann::json& e = cfg["mcpServers"]["kestrova"];
  EXPECT_EQ(e["command"], "/opt/kestrova/bin/kestrova");
  EXPECT_EQ(e["args"], nlohmann::json({"--product", "kestrova", "--env", "prod", "serve"}));
  EXPECT_EQ(e["env"]["KESTROVA_TELLAN_MANAGED"], "1");
  EXPECT_EQ(e["env"]["KESTROVA_GOVERNED_RUN"], "1");
  EXPECT_EQ(e["env"]["KESTROVA_HARNESS"], "claude-desktop");
  EXPECT_EQ(e["env"]["KESTROVA_RUNTIME_ENVIRONMENT_MODE"], "inherit");
  // The capabilities are JSON held in a string inside the outer JSON, hence a second parse.
  nlohmann::json caps =
      nlohmann::json::parse(e["env"]["KESTROVA_RUNTIME_CAPABILITIES"].get<std::string>());
  EXPECT_EQ(caps["preset"], "client_default");
  EXPECT_EQ(launched_, 1);
  EXPECT_EQ(quits_, 0);
  // Comparing the whole output also proves that neither the notice nor the quitting message was
  // printed.
  EXPECT_EQ(err_.str(),
            "Kestrova Claude Desktop: tool traffic only; Kestrova connector in " + Config() + "\n");
}

TEST_F(FirstPartyTest, SameEntryIsNotWrittenAndDesktopQuitOnlyForAGovernedSession) {
  ASSERT_OK(RunClaudeDesktopFirstParty(err_, kLaunch));
  const std::string before = lib::testing::ReadFile(Config());
  // Claude Desktop would answer as open, but with nothing to write and no governed session the
  // launch never asks, so no quit request follows.
  open_ = {true, false};
  ASSERT_OK(RunClaudeDesktopFirstParty(err_, kLaunch));
  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(lib::testing::ReadFile(Config()), before);

  // A governed session alone is enough to force the quit, although the entry is already right. The
  // answers run: open at first, closed after the first pause, closed again at the second look.
  governed_running_ = true;
  open_ = {true, false};
  ASSERT_OK(RunClaudeDesktopFirstParty(err_, kLaunch));
  EXPECT_EQ(quits_, 1);
  // The counter runs over all three launches of this test.
  EXPECT_EQ(launched_, 3);
  EXPECT_EQ(lib::testing::ReadFile(Config()), before);
}

TEST_F(FirstPartyTest, UsersOwnEntryStays) {
  // The text is compared byte for byte afterwards, so even reformatting the user's file would fail
  // the test.
  const std::string own = R"({"mcpServers":{"kestrova":{"command":"/usr/bin/mine"}}})";
  lib::testing::WriteFile(Config(), own);
  ASSERT_OK(RunClaudeDesktopFirstParty(err_, kLaunch));
  EXPECT_EQ(lib::testing::ReadFile(Config()), own);
  EXPECT_THAT(err_.str(), HasSubstr("kestrova: notice: Your Claude Desktop config already has its "
                                    "own kestrova connector, so Tellan left it as it is.\n"));
  EXPECT_EQ(launched_, 1);
}

TEST_F(FirstPartyTest, OpenDesktopIsQuitOrRefused) {
  const std::string refuse =
      "Claude Desktop is open: quit it and launch again, so Tellan can add the Kestrova "
      "connector before Claude Desktop starts";
  // One row per way CloseRunningClaudeDesktop can end once it finds Claude Desktop open. The
  // unsupported platform row wraps its error, which checks that the cause is still recognised
  // beneath added context.
  struct Case {
    const char* name;
    // Answers in call order. For {true, true, false} they are the initial check, the poll after
    // 250 ms, and the poll after 500 ms; the repeated false then confirms the quit.
    std::deque<bool> open;
    std::string mode = "quit";
    bool inside = false;
    Status quit = lib::base::Ok();
    std::string error;  // empty: success
    // Expected quit requests: 0 when refused beforehand, 1 when the first settles the matter, 6
    // when all 120 rounds pass.
    int quits;
  } cases[] = {
      {"refuse", {true}, "refuse", false, lib::base::Ok(), refuse, 0},
      {"inside it",
       {true},
       "quit",
       true,
       lib::base::Ok(),
       "Claude Desktop is open and this command is running inside it: quit Claude Desktop, then "
       "launch it from Kestrova Tellan or run kestrova run claude-desktop from a terminal outside "
       "it",
       0},
      {"quits", {true, true, false}, "quit", false, lib::base::Ok(), "", 1},
      {"opened again",
       {true, false, true},
       "quit",
       false,
       lib::base::Ok(),
       "Claude Desktop opened again while Tellan was waiting for it to quit: quit Claude Desktop "
       "and launch again",
       1},
      {"never quits",
       {true},
       "quit",
       false,
       lib::base::Ok(),
       "Claude Desktop did not quit within 30 seconds: quit Claude Desktop and launch again",
       6},
      {"no osascript",
       {true},
       "quit",
       false,
       lib::base::Fail(lib::base::Error::Wrap(kErrNotSupportedOnPlatform, "/usr/bin/osascript")),
       refuse,
       1},
      {"quit fails",
       {true},
       "quit",
       false,
       lib::base::Fail("boom"),
       "could not quit Claude Desktop (boom): quit Claude Desktop and launch again",
       1},
  };
  for (Case& c : cases) {
    // Each case must need a write. An entry left by the successful case would match, and the next
    // launch would skip the closing step under test.
    std::filesystem::remove(Config());
    open_ = c.open;
    inside_ = c.inside;
    quit_result_ = c.quit;
    quits_ = launched_ = 0;
    pauses_.clear();
    FirstPartyLaunch launch = kLaunch;
    launch.if_open = c.mode;
    Status st = RunClaudeDesktopFirstParty(err_, launch);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name;
      EXPECT_TRUE(std::filesystem::exists(Config())) << c.name;
      EXPECT_EQ(launched_, 1) << c.name;
    } else {
      // Must stop the test here, because reading error() below makes sense only for a failed
      // status.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
      // A failed close has to come before the merge and the opening, so there is neither a file
      // nor a launch.
      EXPECT_FALSE(std::filesystem::exists(Config())) << c.name;
      EXPECT_EQ(launched_, 0) << c.name;
    }
    EXPECT_EQ(quits_, c.quits) << c.name;
  }
}

TEST_F(FirstPartyTest, WaitsAboutThirtySecondsThenTwoMore) {
  open_ = {true};
  EXPECT_FALSE(CloseRunningClaudeDesktop(err_, "quit").has_value());
  // 120 pauses of 250 ms are 30 seconds. The 2 second pause is absent because no poll ever found
  // Claude Desktop closed.
  EXPECT_EQ(pauses_.size(), 120u);
  EXPECT_EQ(pauses_.front(), 250);
  EXPECT_THAT(err_.str(), HasSubstr("kestrova: quitting Claude Desktop so Tellan can add"));

  pauses_.clear();
  // Open at the initial check, closed at the first poll, and still closed after the longer pause,
  // which gives exactly the two pauses expected below.
  open_ = {true, false, false};
  ASSERT_OK(CloseRunningClaudeDesktop(err_, "quit"));
  EXPECT_THAT(pauses_, ElementsAre(250, 2000));
}

TEST_F(FirstPartyTest, ReconcileRemovesOurEntryOnceClaudeDesktopIsClosed) {
  // Puts our entry in the file, which the steps below first keep and finally remove.
  ASSERT_OK(RunClaudeDesktopFirstParty(err_, kLaunch));
  std::ostringstream out;
  ReconcileFirstPartyClaudeDesktop("mcp", out);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(ConfigJSON()["mcpServers"].contains("kestrova"));

  open_ = {true};
  // While Claude Desktop is open the entry must survive, and the user is told that removal is put
  // off.
  ReconcileFirstPartyClaudeDesktop("both", out);
  EXPECT_EQ(out.str(), "kestrova: Claude Desktop is running, so the Tellan connector stays in " +
                           Config() +
                           " for now; Tellan removes it on a sync after Claude Desktop quits\n");
  EXPECT_TRUE(ConfigJSON()["mcpServers"].contains("kestrova"));

  // Empties the stream so that the next comparison sees the output of one call alone.
  out.str("");
  open_ = {false};
  ReconcileFirstPartyClaudeDesktop("both", out);
  EXPECT_EQ(out.str(), "kestrova: removed the Tellan connector from " + Config() +
                           "; your organization no longer governs tool traffic only\n");
  EXPECT_FALSE(ConfigJSON()["mcpServers"].contains("kestrova"));

  out.str("");
  // The entry is already gone, so another scope outside "mcp" finds nothing to do and prints
  // nothing.
  ReconcileFirstPartyClaudeDesktop("llm", out);
  EXPECT_EQ(out.str(), "");
}

// `run claude-desktop` through the command tree: the scope decides.
TEST_F(FirstPartyTest, RunEntryFollowsTheScope) {
  // The hook below captures this by reference, so assigning a new value changes what the next run
  // sees.
  std::string scope = "mcp";
  // The hook is global. A destructor puts it back even when an ASSERT leaves the test early, so
  // later tests are unaffected.
  struct Restore {
    common::GovernanceScopeFunc saved = common::launchGovernanceScope;
    ~Restore() { common::launchGovernanceScope = saved; }
  } restore;
  common::launchGovernanceScope = [&](const lib::base::Context&, const config::Config*,
                                      std::ostream&) { return governance::Scope{scope}; };
  // The command tree runs in this process, so the fixture's seams apply and no real application is
  // opened.
  testkit::Ran ran =
      testkit::RunTree({"run", "claude-desktop", "--workspace", dir_.Path().string()});
  ASSERT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(launched_, 1);
  EXPECT_THAT(ran.err, HasSubstr("Kestrova Claude Desktop: tool traffic only; Kestrova "
                                 "connector in " +
                                 Config()));
  nlohmann::json e = ConfigJSON()["mcpServers"]["kestrova"];
  EXPECT_EQ(e["args"].back(), "serve");
  // The path comes from the running test program, so its exact value is not fixed; being absolute
  // is what can be checked.
  EXPECT_TRUE(std::filesystem::path(e["command"].get<std::string>()).is_absolute());

  // The same command now removes the entry written by the first run. It is expected to fail here,
  // and the launch count staying at 1 shows that the first party path was not taken again.
  scope = "both";
  ran = testkit::RunTree({"run", "claude-desktop", "--workspace", dir_.Path().string()});
  ASSERT_FALSE(ran.ok);
  EXPECT_THAT(ran.err, HasSubstr("kestrova: removed the Tellan connector from " + Config()));
  EXPECT_FALSE(ConfigJSON()["mcpServers"].contains("kestrova"));
  EXPECT_EQ(launched_, 1);
}

TEST(FirstPartyEnvironmentTest, KeepsNothingOfAGovernedSession) {
  // Two HOME entries and a lower-case name cover the first-match rule on macOS and the
  // case-insensitive filter elsewhere.
  const std::vector<std::string> env = {
      "PATH=/bin", "KESTROVA_X=1", "HOME=/h1", "kestrova_y=2", "CLAUDE_USER_DATA_DIR=/d",
      "HOME=/h2"};
  EXPECT_THAT(FirstPartyClaudeDesktopEnvironment(env, "darwin"), ElementsAre("HOME=/h1"));
  EXPECT_TRUE(FirstPartyClaudeDesktopEnvironment({"PATH=/bin"}, "darwin").empty());
  // Both HOME entries survive in their original order, since duplicates are not merged off macOS.
  EXPECT_THAT(FirstPartyClaudeDesktopEnvironment(env, "linux"),
              ElementsAre("PATH=/bin", "HOME=/h1", "HOME=/h2"));

  // Built from the real environment of the test process, so HOME must be set there for the size
  // check to hold.
  lib::proc::Command cmd = FirstPartyClaudeDesktopCommand();
  EXPECT_EQ(cmd.path, lib::platform::OpenTool());
  EXPECT_THAT(cmd.args, ElementsAre(lib::platform::OpenTool(), "-a", lib::platform::ClaudeApp()));
  ASSERT_EQ(cmd.env.size(), 1u);
  EXPECT_TRUE(cmd.env[0].starts_with("HOME="));
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
