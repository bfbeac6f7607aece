#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "internal/desktop/connector.h"
#include "internal/desktop/desktop.h"
#include "internal/gui/state.h"
#include "lib/platform/paths.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;

// The connector entry that the tests merge into the file, so that a refresh has something to
// remove.
desktop::StdioMCPServer OurEntry() {
  return {.Command = "/usr/local/bin/kestrova",
          .Args = {"serve"},
          .Env = {{"KESTROVA_TELLAN_MANAGED", "1"}}};
}

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", root_.Path().string());
    env_.Set("KESTROVA_TEST_ROOT", root_.Path().string());
    state_ = State::New("v1");
    // The resolver reads next_ at call time, so assigning next_ is enough to script the following
    // refresh.
    state_->SetScopeResolverForTesting([this](const Context&) { return next_; });
    // Saved before the override below, so TearDown can hand the real functions to the next test.
    saved_path_ = ClaudeDesktopConfigPath;
    saved_running_ = ClaudeDesktopRunning;
    ClaudeDesktopConfigPath = [this]() -> Result<std::string> { return config_.string(); };
  }
  void TearDown() override {
    ClaudeDesktopConfigPath = saved_path_;
    ClaudeDesktopRunning = saved_running_;
  }
  // Counts the pending change signals and uses them up. A zero timeout makes WaitChanged return at
  // once, so the loop ends when none is left.
  int DrainSignals() {
    int n = 0;
    while (state_->WaitChanged(std::chrono::milliseconds(0))) ++n;
    return n;
  }

  TempDir root_;
  ScopedEnv env_{{}};
  std::shared_ptr<State> state_;
  // Scope, where it came from, and the lookup's error; std::nullopt means the lookup succeeded.
  ResolvedScope next_{"both", "server", std::nullopt};
  fs::path config_ = root_.Path() / "claude_desktop_config.json";
  std::function<Result<std::string>()> saved_path_;
  std::function<bool()> saved_running_;
};

TEST_F(ScopeTest, ChangeSignalAndKnownScope) {
  ClaudeDesktopRunning = [] { return false; };
  // Clears whatever making the State may have signalled, so the counts below belong to the
  // refreshes alone.
  DrainSignals();
  state_->RefreshScope(Context::Background());
  EXPECT_EQ(state_->CurrentScope(), "both");
  EXPECT_EQ(DrainSignals(), 0) << "an empty scope already reads both";

  // The stored scope is trimmed and in lower case: " LLM " is read back as "llm". The change from
  // "both" gives exactly one signal.
  next_ = {" LLM ", "server", std::nullopt};
  state_->RefreshScope(Context::Background());
  EXPECT_EQ(state_->CurrentScope(), "llm");
  EXPECT_EQ(DrainSignals(), 1);

  // Once known, a failed lookup keeps it.
  next_ = {"both", "default", lib::base::Error("platform down")};
  state_->RefreshScope(Context::Background());
  EXPECT_EQ(state_->CurrentScope(), "llm");
  EXPECT_EQ(DrainSignals(), 0);
}

TEST_F(ScopeTest, FailureBeforeAnySuccessStoresTheFallbackUntilASuccess) {
  ClaudeDesktopRunning = [] { return false; };
  // The lookup fails but still brings a value, here from the cache, and that value is used while
  // no lookup has succeeded.
  next_ = {"mcp", "cache", lib::base::Error("offline")};
  state_->RefreshScope(Context::Background());
  EXPECT_EQ(state_->CurrentScope(), "mcp");
  next_ = {"both", "default", lib::base::Error("offline")};
  state_->RefreshScope(Context::Background());
  EXPECT_EQ(state_->CurrentScope(), "both")
      << "a fallback is not known, so a later one replaces it";
  next_ = {"llm", "server", std::nullopt};
  state_->RefreshScope(Context::Background());
  EXPECT_EQ(state_->CurrentScope(), "llm");
}

TEST_F(ScopeTest, LLMRemovesTheEntryWhenClaudeDesktopIsClosedAndMCPLeavesIt) {
  ClaudeDesktopRunning = [] { return false; };
  // value_or(false) makes an error fail the test just as a merge that reports false does.
  ASSERT_TRUE(desktop::MergeTellanEntry(config_.string(), OurEntry()).value_or(false));
  const std::string before = ReadFile(config_);

  next_ = {"mcp", "server", std::nullopt};
  state_->RefreshScope(Context::Background());
  // Under "mcp" the file must keep the very same text, not merely an entry of the same meaning.
  EXPECT_EQ(ReadFile(config_), before);

  next_ = {"llm", "server", std::nullopt};
  ::testing::internal::CaptureStderr();
  state_->RefreshScope(Context::Background());
  std::string err = ::testing::internal::GetCapturedStderr();
  // value_or(true) makes a failed read count as "still there", so an unreadable file can't pass
  // for a removal.
  EXPECT_FALSE(desktop::HasTellanEntry(config_.string()).value_or(true));
  EXPECT_NE(err.find("kestrova: removed the Tellan connector from " + config_.string() +
                     "; the organization's Tellan setting is now llm\n"),
            std::string::npos)
      << err;
}

TEST_F(ScopeTest, ARunningClaudeDesktopKeepsTheEntryWithOneNotice) {
  ASSERT_OK_AND_ASSIGN(fs::path contents, test::desktop::MakeFakeClaudeApp(root_.Path()));
  const fs::path records = root_.Path() / "records";
  fs::create_directories(records);
  test::desktop::WriteStandInOrders(contents, "record " + records.string() + "\n");
  ASSERT_TRUE(desktop::MergeTellanEntry(config_.string(), OurEntry()).value_or(false));
  const std::string exe = lib::platform::ClaudeAppExecutable();
  // The process check, over this test's root instead of /Applications.
  ClaudeDesktopRunning = [exe] {
    // The pattern is anchored at the start and needs a space or the end after the path, so a
    // longer name that begins with the same path doesn't match. A failed lookup counts as running,
    // which keeps the entry in place.
    auto pids = desktop::MatchingPIDs("^" + exe + "( |$)");
    return !pids || !pids->empty();
  };
  auto app = lib::proc::Process::Start({.path = exe, .args = {exe}, .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(test::desktop::WaitForStandInRecord(records, (*app)->Pid()).has_value());

  next_ = {"llm", "server", std::nullopt};
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) state_->RefreshScope(Context::Background());
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string stays =
      "kestrova: the organization's Tellan setting is now llm, but Claude Desktop is running, so "
      "the Tellan connector stays in " +
      config_.string() + " until it quits\n";
  // Comparing the whole output, not searching in it, is what proves that the notice came once.
  EXPECT_EQ(err, stays) << "once over three refreshes";
  EXPECT_TRUE(desktop::HasTellanEntry(config_.string()).value_or(false));

  // The process must be gone and waited for before the next refresh, which then finds nothing
  // running and removes the entry that was held back.
  ASSERT_OK((*app)->SignalGroup(SIGKILL));
  (*app)->Wait();
  ::testing::internal::CaptureStderr();
  state_->RefreshScope(Context::Background());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kestrova: removed the Tellan connector"), std::string::npos) << err;
  EXPECT_FALSE(desktop::HasTellanEntry(config_.string()).value_or(true));
}

// With no file there is nothing to remove, so the refresh neither creates one nor prints a
// message.
TEST_F(ScopeTest, AMissingConfigurationFileIsLeftMissing) {
  ClaudeDesktopRunning = [] { return false; };
  next_ = {"llm", "server", std::nullopt};
  ::testing::internal::CaptureStderr();
  state_->RefreshScope(Context::Background());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(config_));
}

}  // namespace
}  // namespace kestrova::gui
