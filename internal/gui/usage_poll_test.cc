/*
 * Checks how State takes usage readings from local publishers, keeps those of the signed-in
 * account, and signals a change. In the fixture's tests SignIn comes first, because Key derives
 * the account's scope from the token it stores; Publish then serves a snapshot under a scope, and
 * a refresh makes State read it. Drain goes before a refresh whose signals are counted, so that
 * the count belongs to that refresh. The plain tests call the member and fingerprint functions
 * directly, with fixed scopes and one clock reading.
 */
#include "internal/gui/usage_poll.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "internal/auth/credentials.h"
#include "internal/config/config.h"
#include "internal/gui/state.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::base::WallTime;

// Joins a fixed header, the base64url claims without padding, and an empty third segment after the
// last dot. `sub` goes into the JSON unescaped, so it must hold no quote or backslash. It is the
// only part that varies, so it alone sets two accounts' tokens apart.
std::string Token(const std::string& sub) {
  std::string claims = R"({"iss":"https://id.test","sub":")" + sub +
                       R"(","organization_name":"acme","exp":4102444800})";
  return "eyJhbGciOiJub25lIn0." + lib::base::Base64Encode(claims, lib::base::kBase64RawURL) + ".";
}

// Member order matters: members are destroyed in reverse, so the publishers close first, then the
// state goes, and the temporary home that holds their folders goes last.
class UsagePollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i + 1);
    lib::testing::WriteFile(home_.Path() / "master.key", key);
    env_.Set("HOME", home_.Path().string());
    env_.Set("KESTROVA_MASTER_KEY_FILE", (home_.Path() / "master.key").string());
    env_.Set("KESTROVA_PRODUCT", std::nullopt);
    env_.Set("KESTROVA_ENVIRONMENT", std::nullopt);
    // Comes after the environment names this test's key file and before State is built, so neither
    // works with a key cached earlier.
    secureenc::ResetCache();
    state_ = State::New("v1.0.0");
    auto snap = state_->Snapshot();
    // Taken from State itself, so the credential path in SignIn and the scope in Key are for the
    // same pair that State uses.
    product_ = snap["Product"];
    environment_ = snap["Environment"];
    fs::create_directories(home_.Path() / ".kestrova" / "usage");
    fs::create_directories(home_.Path() / ".kestrova" / "codex-usage");
  }
  void TearDown() override { secureenc::ResetCache(); }

  // Sets token_ for Key as well as storing the credential. A failed ASSERT_OK returns from this
  // helper only; the test body goes on.
  void SignIn(const std::string& sub) {
    token_ = Token(sub);
    auth::CredentialStore store(config::CredentialPath(product_, environment_));
    ASSERT_OK(store.Save({.AccessToken = token_, .ExpiresAt = 4102444800, .TokenType = "Bearer"}));
  }
  // Computed from token_ at each call, so it is the account's scope only after SignIn. Logging out
  // through State does not change it.
  std::string Key() const { return claudeusage::Scope(product_, environment_, token_); }

  // A publisher in the product's folder serving `snapshot` for `scope`.
  void Publish(const std::string& folder, const std::string& scope, const std::string& snapshot) {
    // `snapshot` is spliced in as ready JSON, without quotes; `scope` is quoted but not escaped.
    std::string text = "{\"scope\":\"" + scope + "\",\"snapshot\":" + snapshot + "}";
    // The callback outlives this call, so it holds its own copy of the text.
    auto l = claudeusage::Local::Listen((home_.Path() / ".kestrova" / folder).string(),
                                        [text] { return text; });
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    publishers_.push_back(std::move(*l));
  }
  int Signals() { return state_->PendingSignalsForTesting(); }
  void Drain() {
    // With a zero wait each call returns at once; the loop ends at the first one that reports no
    // change.
    while (state_->WaitChanged(std::chrono::milliseconds(0))) {
    }
  }

  lib::testing::TempDir home_;
  lib::testing::ScopedEnv env_{{}};
  std::shared_ptr<State> state_;
  std::string product_, environment_, token_;
  std::vector<std::unique_ptr<claudeusage::Local>> publishers_;
};

// Uses one time for both the snapshot and its window, so the two cannot disagree about which
// reading is newer.
claudeusage::Snapshot FiveHour(double utilization, WallTime at) {
  claudeusage::Snapshot s;
  s.five_hour = {.utilization = utilization, .status = "allowed", .reset = 4102444800};
  s.observed_at = at;
  s.five_hour_observed_at = at;
  return s;
}

TEST_F(UsagePollTest, SignedInAccountsObservationShowsAndSignalsOnce) {
  SignIn("user-1");
  WallTime now = lib::base::SystemClock().Now();
  Publish("usage", Key(), FiveHour(0.25, now).ToJson());
  // Another account's newer, fuller reading is not ours.
  Publish("usage", claudeusage::Scope(product_, environment_, Token("user-2")),
          FiveHour(0.97, now + std::chrono::seconds(1)).ToJson());
  Drain();
  state_->RefreshClaudeUsage(lib::base::Context::Background());
  EXPECT_EQ(Signals(), 1);
  auto s = state_->Snapshot();
  ASSERT_TRUE(s.contains("ClaudeUsage")) << s.dump();
  // The other account's 0.97 is a second newer, so a choice by time or by size would show it; 0.25
  // means the scope decided.
  EXPECT_EQ(s["ClaudeUsage"]["five_hour"]["utilization"], 0.25);
  ASSERT_TRUE(s.contains("ClaudeUsageRows"));
  EXPECT_FALSE(s["ClaudeUsageRows"].empty());
  EXPECT_TRUE(s.contains("ClaudeUsageText"));
  EXPECT_EQ(s["CodexConnected"], false);
  EXPECT_FALSE(s.contains("CodexUsage"));
  // Sorted by name, ClaudeUsage would come before CodexConnected, so this also pins the order in
  // which members are added.
  EXPECT_EQ(s.begin().key(), "CodexConnected");

  // The same reading again: stored, no signal.
  Drain();
  state_->RefreshClaudeUsage(lib::base::Context::Background());
  EXPECT_EQ(Signals(), 0);

  // The account signs out: the key is empty, nothing is read, and what was
  // shown goes with a signal.
  ASSERT_OK(state_->Logout());
  // Signals raised by the logout itself are dropped here, so the one counted below comes from the
  // refresh.
  Drain();
  state_->RefreshClaudeUsage(lib::base::Context::Background());
  EXPECT_EQ(Signals(), 1);
  EXPECT_FALSE(state_->Snapshot().contains("ClaudeUsage"));
}

TEST(UsageMembersTest, OnlyTheCurrentAccountsUsageIsIncluded) {
  WallTime now = lib::base::SystemClock().Now();
  const std::string mine(64, 'a'), theirs(64, 'b');
  // Each half carries its own scope, so a single call shows one half kept and the other left out.
  UsageRecord rec{.claude = FiveHour(0.25, now),
                  .claude_scope = mine,
                  .codex = codexusage::Snapshot{.subscription = true, .observed_at = now},
                  .codex_scope = theirs};
  nlohmann::ordered_json s;
  AddUsageMembers(s, rec, mine, now);
  EXPECT_TRUE(s.contains("ClaudeUsage"));
  EXPECT_TRUE(s.contains("ClaudeUsageRows"));
  // Written even when the Codex half is left out: false, not absent.
  EXPECT_EQ(s["CodexConnected"], false);
  EXPECT_FALSE(s.contains("CodexUsage"));
  EXPECT_FALSE(s.contains("CodexUsageRows"));
  // The first round has both halves under a foreign scope. In the second, the record's scopes and
  // the current one are all empty: they are equal, yet must not count as a match.
  for (const std::string& other : {theirs, std::string()}) {
    rec.codex_scope = other;
    rec.claude_scope = other;
    nlohmann::ordered_json t;
    AddUsageMembers(t, rec, other.empty() ? std::string() : mine, now);
    EXPECT_EQ(t.dump(), R"({"CodexConnected":false})") << other;
  }
}

TEST_F(UsagePollTest, CodexPublisherShowsAsConnected) {
  SignIn("user-1");
  codexusage::Snapshot c{
      .subscription = true,
      .primary =
          codexusage::Window{.used_percent = 40, .window_minutes = 300, .reset_at = 4102444800},
      .observed_at = lib::base::SystemClock().Now()};
  Publish("codex-usage", Key(), c.ToJson());
  Drain();
  state_->RefreshCodexUsage(lib::base::Context::Background());
  EXPECT_EQ(Signals(), 1);
  auto s = state_->Snapshot();
  EXPECT_EQ(s["CodexConnected"], true);
  ASSERT_TRUE(s.contains("CodexUsageRows")) << s.dump();
  // A percentage, unlike Claude's utilization, which is a fraction such as 0.25.
  EXPECT_EQ(s["CodexUsage"]["primary"]["used_percent"], 40);
}

TEST_F(UsagePollTest, UnderMcpPollsDoNothingAndTheStoredUsageStays) {
  SignIn("user-1");
  Publish("usage", Key(), FiveHour(0.25, lib::base::SystemClock().Now()).ToJson());
  state_->RefreshClaudeUsage(lib::base::Context::Background());
  std::string scope = "mcp";
  // Captures `scope` by reference, so assigning "both" later changes what the next RefreshScope
  // gets.
  state_->SetScopeResolverForTesting([&](const Context&) { return ResolvedScope{.scope = scope}; });
  state_->RefreshScope(lib::base::Context::Background());
  ASSERT_EQ(state_->CurrentScope(), "mcp");
  EXPECT_FALSE(state_->Snapshot().contains("ClaudeUsage"));  // not shown under "mcp"
  // With the publishers gone, a poll that did run under "mcp" would drop the stored reading. It
  // must still be there when the scope becomes "both".
  publishers_.clear();
  Drain();
  state_->RefreshClaudeUsage(lib::base::Context::Background());
  EXPECT_EQ(Signals(), 0);
  scope = "both";
  state_->RefreshScope(lib::base::Context::Background());
  auto s = state_->Snapshot();
  ASSERT_TRUE(s.contains("ClaudeUsage")) << s.dump();
  // A poll under "both" finds no publisher and drops it.
  state_->RefreshClaudeUsage(lib::base::Context::Background());
  EXPECT_FALSE(state_->Snapshot().contains("ClaudeUsage"));
}

TEST(UsageFingerprintTest, ChangesOnlyWithWhatIsShown) {
  WallTime now = lib::base::SystemClock().Now();
  const std::string key(64, 'a');
  // The explicit length keeps the NUL, where a plain C string would end: four letters and the NUL
  // make 5, and the key brings the total to 69.
  EXPECT_EQ(UsageFingerprint(std::nullopt, key, now), std::string("none\0", 5) + key);
  EXPECT_NE(UsageFingerprint(FiveHour(0.25, now), key, now),
            UsageFingerprint(FiveHour(0.5, now), key, now));
  // The key is part of the fingerprint, so a change of account counts even when neither has usage
  // to show.
  EXPECT_NE(UsageFingerprint(std::nullopt, key, now),
            UsageFingerprint(std::nullopt, std::string(64, 'b'), now));
  // An invalid Codex window shows nothing: the same as a connection
  // without windows, which still differs from no connection (its heading
  // and "Connected through Kestrova" row show).
  codexusage::Snapshot bad{
      .subscription = true, .primary = codexusage::Window{.used_percent = 140}, .observed_at = now};
  codexusage::Snapshot bare{.subscription = true, .observed_at = now};
  EXPECT_EQ(CodexUsageFingerprint(bad, key, now), CodexUsageFingerprint(bare, key, now));
  EXPECT_NE(CodexUsageFingerprint(bare, key, now), CodexUsageFingerprint(std::nullopt, key, now));
  codexusage::Snapshot good{
      .subscription = true, .primary = codexusage::Window{.used_percent = 14}, .observed_at = now};
  EXPECT_NE(CodexUsageFingerprint(good, key, now), CodexUsageFingerprint(std::nullopt, key, now));
}

}  // namespace
}  // namespace kestrova::gui
