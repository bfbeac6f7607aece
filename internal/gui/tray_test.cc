/*
 * Checks the tray from the pure view function up to the threaded controller. ComputeTrayView is
 * run on status records made from one signed-in base, and TrayMenu is checked as a static table
 * whose order must match the TrayItem values. The controller tests then drive a TrayController
 * against FakeBar, which stores what is pushed and hands the click callback back to the test.
 * Clicks and state changes take effect on other threads, so those tests wait for a result with a
 * bound and guard shared data with mutexes.
 */
#include "internal/gui/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/gui/report.h"
#include "internal/gui/state.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

using json = nlohmann::ordered_json;

// A signed-in account with a cache, three servers and the optional apps available, with no launch,
// sync, update or usage rows. A case states only how it differs from this, so changing a member
// here shifts the expected text of many cases.
json Base() {
  return json{{"Product", "kestrova"},
              {"Environment", "prod"},
              {"Authenticated", true},
              {"HasCache", true},
              {"ServerCount", 3},
              {"tellan_governance", "both"},
              {"CodexDesktopAvailable", true},
              {"KiloDesktopAvailable", true},
              {"KiloVSCodeAvailable", true}};
}

// Makes one usage row per level and numbers the texts from zero: Rows({"ok", "warn"}) gives "row0"
// and "row1". The number lets a case prove which row landed on which menu line.
json Rows(std::initializer_list<const char*> levels, const char* text = "row") {
  json rows = json::array();
  int i = 0;
  for (const char* l : levels)
    rows.push_back({{"Level", l}, {"MenuText", text + std::to_string(i++)}});
  return rows;
}

// A view has one slot per item, placed at the item's enum value.
const TrayItemUpdate& At(const TrayView& v, TrayItem item) { return v[static_cast<int>(item)]; }

// Each case checks a single item of the computed view. Comparing whole optionals makes an empty
// expectation a real check: the view must leave that property alone, which differs from setting it
// to false or to an empty title.
TEST(TrayViewTest, Table) {
  struct Case {
    const char* name;
    // Laid over Base() member by member; left empty, the case tests the base record itself.
    json patch;
    TrayItem item;
    std::optional<std::string> title;
    std::optional<bool> visible;
    std::optional<bool> enabled;
  };
  // Two em spaces, the indent that usage lines carry in front of the row's own text.
  const std::string em = "\u2003\u2003";
  // Several cases fix which condition wins when two hold. Signed out beats syncing, a managed
  // update beats one from a package, an error row beats a warning, and a route past its first
  // attempt beats even an error row: attempt 2 reads "org API key in use", attempt 1 leaves the
  // plain title. The padded, upper-case " LLM " still replaces the server count with "signed in".
  // Codex rows show without a connection, but their title line needs one. Claude titles use a long
  // dash, Codex titles a hyphen.
  const Case cases[] = {
      {"signed in",
       {},
       TrayItem::kStatus,
       "kestrova / prod — 3 servers",
       std::nullopt,
       std::nullopt},
      {"no cache", {{"HasCache", false}}, TrayItem::kStatus, "kestrova / prod — no cache", {}, {}},
      {"llm",
       {{"tellan_governance", " LLM "}},
       TrayItem::kStatus,
       "kestrova / prod — signed in",
       {},
       {}},
      {"syncing", {{"Syncing", true}}, TrayItem::kStatus, "Syncing… (kestrova / prod)", {}, {}},
      {"signed out while syncing",
       {{"Authenticated", false}, {"Syncing", true}},
       TrayItem::kStatus,
       "Not authenticated",
       {},
       {}},
      {"log in shown signed out", {{"Authenticated", false}}, TrayItem::kLogin, {}, true, {}},
      {"log out hidden signed out", {{"Authenticated", false}}, TrayItem::kLogout, {}, false, {}},
      {"log in hidden signed in", {}, TrayItem::kLogin, {}, false, {}},
      {"log out shown signed in", {}, TrayItem::kLogout, {}, true, {}},
      {"update by package",
       {{"UpdateAvailable", true}, {"LatestVersion", "1.5.0"}, {"UpdateFromPackage", true}},
       TrayItem::kUpdate,
       "Update available: 1.5.0 — download the latest Kestrova.pkg",
       true,
       {}},
      {"update managed",
       {{"UpdateAvailable", true},
        {"LatestVersion", "1.5.0"},
        {"UpdatesManaged", true},
        {"UpdateFromPackage", true}},
       TrayItem::kUpdate,
       "Update available: 1.5.0 — your IT will install it",
       true,
       {}},
      {"update by command",
       {{"UpdateAvailable", true}, {"LatestVersion", "1.5.0"}},
       TrayItem::kUpdate,
       "Update available: 1.5.0 — run 'kestrova update-gui'",
       true,
       {}},
      {"update without version",
       {{"UpdateAvailable", true}, {"LatestVersion", ""}},
       TrayItem::kUpdate,
       {},
       false,
       {}},
      {"claude warn then error",
       {{"ClaudeUsageRows", Rows({"ok", "warn", "error"})}},
       TrayItem::kClaudeUsageTitle,
       "Claude plan usage — limit reached",
       true,
       {}},
      {"claude warn",
       {{"ClaudeUsageRows", Rows({"ok", "warn"})}},
       TrayItem::kClaudeUsageTitle,
       "Claude plan usage — near limit",
       true,
       {}},
      {"claude failed over",
       {{"ClaudeUsageRows", Rows({"ok", "error"})}, {"ClaudeUsage", {{"route", {{"attempt", 2}}}}}},
       TrayItem::kClaudeUsageTitle,
       "Claude plan usage — org API key in use",
       true,
       {}},
      {"claude failover count",
       {{"ClaudeUsageRows", Rows({"ok"})}, {"ClaudeUsage", {{"route", {{"failover_count", 1}}}}}},
       TrayItem::kClaudeUsageTitle,
       "Claude plan usage — org API key in use",
       true,
       {}},
      {"claude first attempt",
       {{"ClaudeUsageRows", Rows({"ok"})}, {"ClaudeUsage", {{"route", {{"attempt", 1}}}}}},
       TrayItem::kClaudeUsageTitle,
       "Claude plan usage",
       true,
       {}},
      {"claude none", {}, TrayItem::kClaudeUsageTitle, {}, false, {}},
      {"claude fourth of five",
       {{"ClaudeUsageRows", Rows({"ok", "ok", "ok", "ok", "ok"})}},
       TrayItem::kClaudeUsage4,
       em + "row3",
       true,
       {}},
      {"claude second of one",
       {{"ClaudeUsageRows", Rows({"ok"})}},
       TrayItem::kClaudeUsage2,
       {},
       false,
       {}},
      {"codex error",
       {{"CodexConnected", true}, {"CodexUsageRows", Rows({"warn", "error"})}},
       TrayItem::kCodexUsageTitle,
       "Codex plan usage - limit reached",
       true,
       {}},
      {"codex warn",
       {{"CodexConnected", true}, {"CodexUsageRows", Rows({"ok", "warn"})}},
       TrayItem::kCodexUsageTitle,
       "Codex plan usage - near limit",
       true,
       {}},
      {"codex not connected",
       {{"CodexUsageRows", Rows({"ok"})}},
       TrayItem::kCodexUsageTitle,
       {},
       false,
       {}},
      {"codex rows without connection",
       {{"CodexUsageRows", Rows({"ok"})}},
       TrayItem::kCodexUsage1,
       em + "row0",
       true,
       {}},
      {"codex second of three",
       {{"CodexConnected", true}, {"CodexUsageRows", Rows({"ok", "ok", "ok"})}},
       TrayItem::kCodexUsage2,
       em + "row1",
       true,
       {}},
      {"claude desktop signed out",
       {{"Authenticated", false}},
       TrayItem::kClaudeDesktop,
       "Launch Claude Desktop",
       true,
       false},
      {"claude desktop idle", {}, TrayItem::kClaudeDesktop, "Launch Claude Desktop", true, true},
      {"claude desktop installing",
       {{"Launching", true}, {"LaunchPhase", "installing_claude_code"}},
       TrayItem::kClaudeDesktop,
       "Installing Claude Code…",
       true,
       false},
      {"claude desktop login",
       {{"Launching", true}, {"LaunchPhase", "awaiting_claude_login"}},
       TrayItem::kClaudeDesktop,
       "Waiting for Claude sign-in…",
       true,
       false},
      {"claude desktop starting",
       {{"Launching", true}, {"LaunchPhase", "starting"}},
       TrayItem::kClaudeDesktop,
       "Launching Claude Desktop…",
       true,
       false},
      {"codex desktop unavailable",
       {{"CodexDesktopAvailable", false}, {"CodexLaunching", true}},
       TrayItem::kCodexDesktop,
       {},
       false,
       {}},
      {"codex desktop login",
       {{"CodexLaunching", true}, {"CodexLaunchPhase", "awaiting_codex_login"}},
       TrayItem::kCodexDesktop,
       "Waiting for ChatGPT sign-in…",
       true,
       false},
      {"codex desktop starting",
       {{"CodexLaunching", true}, {"CodexLaunchPhase", "starting"}},
       TrayItem::kCodexDesktop,
       "Launching Codex Desktop…",
       true,
       false},
      {"kilo login",
       {{"KiloLaunching", true}, {"KiloLaunchPhase", "awaiting_codex_login"}},
       TrayItem::kKiloDesktop,
       "Waiting for ChatGPT sign-in…",
       true,
       false},
      {"kilo idle signed out",
       {{"Authenticated", false}},
       TrayItem::kKiloDesktop,
       "Launch Kilo Desktop",
       true,
       false},
      {"kilo code login",
       {{"KiloVSCodeLaunching", true}, {"KiloVSCodeLaunchPhase", "awaiting_codex_login"}},
       TrayItem::kKiloVSCode,
       "Waiting for ChatGPT sign-in…",
       true,
       false},
      {"kilo code starting",
       {{"KiloVSCodeLaunching", true}, {"KiloVSCodeLaunchPhase", "starting"}},
       TrayItem::kKiloVSCode,
       "Launching Kilo Code (VS Code)…",
       true,
       false},
      {"kilo code unavailable",
       {{"KiloVSCodeAvailable", false}},
       TrayItem::kKiloVSCode,
       {},
       false,
       {}},
      {"show window untouched", {}, TrayItem::kOpen, {}, {}, {}},
      {"quit untouched", {}, TrayItem::kQuit, {}, {}, {}},
  };
  for (const Case& c : cases) {
    json s = Base();
    // Replaces whole top-level members, so a nested object such as "ClaudeUsage" must be given
    // complete in the patch.
    for (auto& [k, v] : c.patch.items()) s[k] = v;
    const TrayView view = ComputeTrayView(s);
    const TrayItemUpdate& got = At(view, c.item);
    // The case name is the only clue to which entry failed; EXPECT rather than ASSERT lets the
    // remaining entries run.
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.visible, c.visible) << c.name;
    EXPECT_EQ(got.enabled, c.enabled) << c.name;
  }
}

TEST(TrayMenuTest, ReadOnlyLinesAreDisabledAndOptionalOnesHidden) {
  int items = 0, separators = 0;
  for (const TrayMenuEntry& e : TrayMenu()) {
    // An entry without an item is a separator and has no enum value, so it must not advance the
    // item count.
    if (!e.item) {
      ++separators;
      continue;
    }
    ++items;
    int i = static_cast<int>(*e.item);
    // Read-only lines are told by position: kCodexUsage2 is the last of them. A clickable item
    // placed before it in the enum would be expected to be disabled here.
    bool read_only = i <= static_cast<int>(TrayItem::kCodexUsage2);
    EXPECT_EQ(e.enabled, !read_only) << e.title;
    // The first item must have value 0, the second 1, and so on, whatever separators lie between.
    EXPECT_EQ(items - 1, i) << e.title;  // the table is in menu order
  }
  // With the order check above, this proves that the values 0 to kTrayItemCount - 1 each occur
  // once, which code that indexes arrays by item relies on.
  EXPECT_EQ(items, kTrayItemCount);
  EXPECT_EQ(separators, 5);
}

// Records what reaches the menu.
class FakeBar : public MenuBar {
 public:
  void SetTooltip(std::string_view text) override { tooltip = text; }
  // The size is enough to tell that an icon arrived; the image itself is not compared.
  void SetIcon(std::string_view png) override { icon_bytes = png.size(); }
  void Build(const std::vector<TrayMenuEntry>& entries, std::function<void(TrayItem)> c) override {
    built = entries.size();
    // Kept so that a test can play the user. Before Build has run this is empty, and calling it
    // would throw std::bad_function_call.
    clicked = std::move(c);
  }
  void SetTitle(TrayItem item, const std::string& title) override {
    // Pushes can come from another thread while a test reads, so the maps are touched under mu.
    std::lock_guard lock(mu);
    titles[item] = title;
    // Counts repeats of the same text too, which the map alone would hide.
    ++title_pushes;
  }
  void SetVisible(TrayItem item, bool v) override {
    std::lock_guard lock(mu);
    visible[item] = v;
  }
  void SetEnabled(TrayItem item, bool e) override {
    std::lock_guard lock(mu);
    enabled[item] = e;
  }
  void Quit() override {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  }

  // Guards titles, visible, enabled, title_pushes and quit.
  std::mutex mu;
  std::condition_variable cv;
  std::string tooltip;
  size_t icon_bytes = 0, built = 0;
  std::function<void(TrayItem)> clicked;
  // Reading with operator[] adds an empty string for an item that was never pushed, which is how a
  // wait can tell that its title has not come yet.
  std::map<TrayItem, std::string> titles;
  std::map<TrayItem, bool> visible, enabled;
  int title_pushes = 0;
  bool quit = false;
};

class TrayControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the State is made, so a home directory it looks up is the
    // temporary one and not the user's.
    env_.Set("HOME", home_.Path().string());
    env_.Set("KESTROVA_PRODUCT", std::nullopt);
    state_ = State::New("v1.0.0");
    // PostMessage is shared by the whole program and this replacement captures the fixture. It
    // records the title alone and wakes a test that waits on cv_.
    PostMessage = [this](InboxMessage m) {
      std::lock_guard lock(mu_);
      posted_.push_back(m.title);
      cv_.notify_all();
    };
  }
  void TearDown() override {
    // Without this, a message posted after the test would reach into a destroyed fixture.
    PostMessage = [](InboxMessage) {};
  }

  // Clicks until the dispatcher takes it (a click while it is busy is lost).
  void ClickUntil(TrayItem item, const std::function<bool()>& done) {
    // Tests the condition before each click, so no click follows once it holds. 500 rounds of 10
    // ms give up after about five seconds without failing the test, so the caller has to assert
    // the result itself. The condition takes its own lock; holding that lock here would deadlock.
    for (int i = 0; i < 500 && !done(); ++i) {
      bar_.clicked(item);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Members are destroyed in reverse order, so state_ lets go of the State before the environment
  // and this directory go.
  lib::testing::TempDir home_;
  lib::testing::ScopedEnv env_{{}};
  std::shared_ptr<State> state_;
  // Each test keeps its controller as a local, which therefore ends before the bar it points to.
  FakeBar bar_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> posted_;
};

// Calls Refresh directly, without OnReady. The fresh home has no login, so the first pass gives
// the signed-out menu, where the Claude Desktop line keeps its label but is disabled.
TEST_F(TrayControllerTest, RefreshPushesOnlyChangedTitles) {
  TrayController tray(state_, "http://127.0.0.1:1/?t=tok", "http://127.0.0.1:1/licenses.txt?t=tok",
                      &bar_, {});
  tray.Refresh();
  EXPECT_EQ(bar_.titles[TrayItem::kStatus], "Not authenticated");
  EXPECT_TRUE(bar_.visible[TrayItem::kLogin]);
  EXPECT_FALSE(bar_.visible[TrayItem::kLogout]);
  EXPECT_FALSE(bar_.enabled[TrayItem::kClaudeDesktop]);
  EXPECT_EQ(bar_.titles[TrayItem::kClaudeDesktop], "Launch Claude Desktop");
  int pushes = bar_.title_pushes;
  // Without a first push, the equality below would hold for a controller that never pushes.
  EXPECT_GT(pushes, 0);
  tray.Refresh();
  EXPECT_EQ(bar_.title_pushes, pushes);
}

TEST_F(TrayControllerTest, ClicksRunTheirActionsAndQuitEndsTheDispatcher) {
  // The hooks do not run on the test's thread, so both lists need this lock.
  std::mutex mu;
  std::vector<std::string> shown, opened;
  TrayHooks hooks{.show_window =
                      [&](const std::string& url) {
                        std::lock_guard lock(mu);
                        shown.push_back(url);
                      },
                  .open_in_browser = [&](const std::string& url) -> lib::base::Status {
                    std::lock_guard lock(mu);
                    opened.push_back(url);
                    // Only the licenses page fails to open, so one test covers both the working
                    // path and the inbox message for a failure.
                    if (url.find("licenses") != std::string::npos)
                      return lib::base::Fail("no opener");
                    return lib::base::Ok();
                  }};
  TrayController tray(state_, "http://127.0.0.1:1/?t=tok", "http://127.0.0.1:1/licenses.txt?t=tok",
                      &bar_, hooks);
  // Hands the click callback to the bar through Build, so it must come before the first
  // ClickUntil.
  tray.OnReady();
  auto count = [&](const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v.size();
  };
  // A click may be taken twice before its action shows, so each waits for
  // its own URL rather than for a count.
  auto opened_url = [&](const std::string& url) {
    std::lock_guard lock(mu);
    return std::find(opened.begin(), opened.end(), url) != opened.end();
  };
  ClickUntil(TrayItem::kOpen, [&] { return count(shown) > 0; });
  ClickUntil(TrayItem::kOpenBrowser, [&] { return opened_url("http://127.0.0.1:1/?t=tok"); });
  ClickUntil(TrayItem::kLicenses,
             [&] { return opened_url("http://127.0.0.1:1/licenses.txt?t=tok"); });
  {
    std::unique_lock lock(mu_);
    // The URL is recorded before the hook returns its failure, so the message may still be on its
    // way. The predicate also covers one posted before the wait began.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !posted_.empty(); });
    // Stops here on a timeout, since the next line would index an empty vector.
    ASSERT_FALSE(posted_.empty());
    EXPECT_EQ(posted_[0], "Couldn't open your browser");
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shown[0], "http://127.0.0.1:1/?t=tok");
    // Repeated clicks may record a URL more than once, so only the two ends of the list are
    // certain: browser clicks came first, licenses last.
    EXPECT_EQ(opened.front(), "http://127.0.0.1:1/?t=tok");
    EXPECT_EQ(opened.back(), "http://127.0.0.1:1/licenses.txt?t=tok");
  }
  ClickUntil(TrayItem::kQuit, [&] {
    std::lock_guard lock(bar_.mu);
    return bar_.quit;
  });
  std::lock_guard lock(bar_.mu);
  EXPECT_TRUE(bar_.quit);
}

// Changes the State without calling Refresh, so the new title can only come through the
// controller's own reaction to the change.
TEST_F(TrayControllerTest, StateChangesRefreshTheMenu) {
  TrayController tray(state_, "http://127.0.0.1:1/?t=tok", "http://127.0.0.1:1/licenses.txt?t=tok",
                      &bar_, {});
  tray.OnReady();
  EXPECT_EQ(bar_.tooltip, "Kestrova");
  EXPECT_GT(bar_.icon_bytes, 0u);
  EXPECT_EQ(bar_.built, TrayMenu().size());
  // from_package selects the download wording; without it the title would name the update command.
  StalenessResult stale{.stale = true, .latest_version = "9.9.9", .from_package = true};
  state_->SetStaleness(stale);
  std::unique_lock lock(bar_.mu);
  for (int i = 0; i < 500 && bar_.titles[TrayItem::kUpdate].empty(); ++i) {
    // The lock is dropped for the sleep, or the setters could never get in and the title would
    // stay empty for all 500 rounds.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  EXPECT_EQ(bar_.titles[TrayItem::kUpdate],
            "Update available: 9.9.9 — download the latest Kestrova.pkg");
  EXPECT_TRUE(bar_.visible[TrayItem::kUpdate]);
}

}  // namespace
}  // namespace kestrova::gui
