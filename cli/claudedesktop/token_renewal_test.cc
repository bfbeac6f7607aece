// Renewal of a rejected Claude sign-in: which stored token replaces it,
// that a refresh runs under the Claude credential lock, and that many
// concurrent requests with one rejected token refresh once.
#include "cli/claudedesktop/token_renewal.h"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/desktopcommon/claude_signin.h"
#include "cli/testkit/test_tree.h"
#include "lib/base/context.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::claudeRejectedTokenPath;

using desktopcommon::RecordRejectedClaudeToken;
namespace {

using namespace std::chrono_literals;
using lib::base::Context;
using lib::base::Result;
using lib::base::Status;
using lib::base::WallTime;
using subscriber::ClaudeCredential;

const WallTime kNow{std::chrono::seconds(1767225600)};

int64_t MillisFromNow(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>((kNow + d).time_since_epoch())
      .count();
}

std::string Stored(const std::string& token, std::chrono::seconds valid_for = 3600s) {
  return fmt::format(
      R"({{"claudeAiOauth":{{"accessToken":"{}","refreshToken":"rt","expiresAt":{},"scopes":[]}}}})",
      token, MillisFromNow(valid_for));
}

// The Claude command line's store: bytes to read, and a refresh that runs a
// step of the test's choosing.
struct FakeStore {
  std::mutex mu;
  std::string bytes;
  bool load_fails = false;
  std::function<Status(FakeStore&)> on_refresh;
  std::atomic<int> refreshes{0};
  std::atomic<bool> lock_free_during_refresh{false};

  subscriber::ClaudeStore Store() {
    return {.load = [this](const Context&) -> Result<std::string> {
              std::lock_guard l(mu);
              if (load_fails) return lib::base::Fail("unreadable");
              return bytes;
            },
            .refresh = [this](const Context&, const ClaudeCredential&) -> Status {
              ++refreshes;
              // Asked from another thread: this one holds the lock if anyone does.
              bool free = std::async(std::launch::async, [] {
                            std::mutex& lock = subscriber::ClaudeCredentialLock();
                            if (!lock.try_lock()) return false;
                            lock.unlock();
                            return true;
                          }).get();
              if (free) lock_free_during_refresh = true;
              if (!on_refresh) return lib::base::Fail("refresh refused");
              return on_refresh(*this);
            }};
  }
  void Set(std::string b) {
    std::lock_guard l(mu);
    bytes = std::move(b);
  }
};

class RenewRejectedClaudeTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = claudeRejectedTokenPath;
    path_ = (dir_.Path() / "claude-rejected-token").string();
    claudeRejectedTokenPath = [this] { return path_; };
  }
  void TearDown() override {
    claudeRejectedTokenPath = saved_;
    subscriber::SetClaudeTokenRenewer(nullptr);
  }
  lib::testing::TempDir dir_;
  std::string path_;
  std::function<std::string()> saved_;
};

ClaudeCredential Current(const std::string& token, std::string refresh = "rt") {
  return {.access_token = token, .refresh_token = std::move(refresh), .expires_at_ms = 0};
}

TEST_F(RenewRejectedClaudeTokenTest, WhichTokenIsUsed) {
  struct Case {
    std::string name;
    bool rejected = true;        // the current token is recorded
    std::string refresh = "rt";  // of the current record
    std::string stored_before;   // "": the current token is stored
    bool load_fails = false;
    // Given the fresh token; unset: the refresh fails.
    std::function<Status(FakeStore&, const std::string&)> on_refresh;
    bool want_new;
    int want_refreshes;
  };
  auto renews = [](std::chrono::seconds valid) {
    return [valid](FakeStore& s, const std::string& fresh) -> Status {
      s.Set(Stored(fresh, valid));
      return lib::base::Ok();
    };
  };
  const std::vector<Case> cases = {
      {.name = "not-rejected", .rejected = false, .want_new = false, .want_refreshes = 0},
      {.name = "no-refresh-token", .refresh = " ", .want_new = false, .want_refreshes = 0},
      {.name = "signed-in-elsewhere",
       .stored_before = "other",
       .want_new = true,
       .want_refreshes = 0},
      {.name = "refreshed", .on_refresh = renews(3600s), .want_new = true, .want_refreshes = 1},
      {.name = "refresh-fails", .want_new = false, .want_refreshes = 1},
      {.name = "refreshed-but-expiring",
       .on_refresh = renews(30s),
       .want_new = false,
       .want_refreshes = 1},
      {.name = "store-unreadable",
       .load_fails = true,
       .on_refresh = renews(3600s),
       .want_new = false,
       .want_refreshes = 1},
      {.name = "renewed-token-also-rejected",
       .on_refresh = [](FakeStore& s, const std::string& fresh) -> Status {
         // Another request saw the new token refused meanwhile.
         s.Set(Stored(fresh));
         return RecordRejectedClaudeToken(fresh);
       },
       .want_new = false,
       .want_refreshes = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "sk-ant-oat-" + c.name;
    const std::string fresh = token + "-" + (c.stored_before.empty() ? "new" : c.stored_before);
    ASSERT_OK(RecordRejectedClaudeToken(c.rejected ? token : "someone-else"));
    FakeStore store;
    store.Set(Stored(c.stored_before.empty() ? token : fresh));
    store.load_fails = c.load_fails;
    if (c.on_refresh)
      store.on_refresh = [&](FakeStore& s) -> Status { return c.on_refresh(s, fresh); };
    auto [got, cred] = RenewRejectedClaudeToken(Context::Background(), token, store.Store(),
                                                Current(token, c.refresh), kNow);
    EXPECT_EQ(got, c.want_new ? fresh : token);
    EXPECT_EQ(cred.access_token, got);
    EXPECT_EQ(store.refreshes, c.want_refreshes);
    EXPECT_FALSE(store.lock_free_during_refresh);

    // A token is tried once per process, whatever came of it.
    store.on_refresh = [&](FakeStore& s) -> Status { return renews(3600s)(s, fresh); };
    store.load_fails = false;
    store.Set(Stored(token));
    ASSERT_OK(RecordRejectedClaudeToken(c.rejected ? token : "someone-else"));
    int before = store.refreshes;
    auto again = RenewRejectedClaudeToken(Context::Background(), token, store.Store(),
                                          Current(token, c.refresh), kNow);
    if (c.rejected && c.refresh != " ") {
      EXPECT_EQ(again.first, token);
      EXPECT_EQ(store.refreshes, before);
    }
  }
}

TEST_F(RenewRejectedClaudeTokenTest, StoredResolutionUsesTheInstalledRenewal) {
  const std::string token = "sk-ant-oat-resolution";
  ASSERT_OK(RecordRejectedClaudeToken(token));
  FakeStore store;
  store.Set(Stored(token));
  store.on_refresh = [](FakeStore& s) -> Status {
    s.Set(Stored("sk-ant-oat-resolution-renewed"));
    return lib::base::Ok();
  };
  subscriber::SetClaudeTokenRenewer(nullptr);
  ASSERT_OK_AND_ASSIGN(auto plain, subscriber::ResolveStoredClaudeOAuthCredential(
                                       Context::Background(), store.Store(), kNow));
  EXPECT_EQ(plain.first, token);
  EXPECT_EQ(store.refreshes, 0);

  InstallClaudeTokenRenewal();
  ASSERT_OK_AND_ASSIGN(auto renewed, subscriber::ResolveStoredClaudeOAuthCredential(
                                         Context::Background(), store.Store(), kNow));
  EXPECT_EQ(renewed.first, "sk-ant-oat-resolution-renewed");
  EXPECT_EQ(renewed.second.access_token, renewed.first);
  EXPECT_EQ(store.refreshes, 1);
}

TEST_F(RenewRejectedClaudeTokenTest, TheCommandTreeInstallsTheRenewal) {
  const std::string token = "sk-ant-oat-command-tree";
  ASSERT_OK(RecordRejectedClaudeToken(token));
  FakeStore store;
  store.Set(Stored(token));
  subscriber::SetClaudeTokenRenewer(nullptr);
  ASSERT_TRUE(testkit::RunTree({"version"}).ok);
  ASSERT_OK_AND_ASSIGN(auto found, subscriber::ResolveStoredClaudeOAuthCredential(
                                       Context::Background(), store.Store(), kNow));
  EXPECT_EQ(found.first, token);
  EXPECT_EQ(store.refreshes, 1);
}

// The launch preflight refuses a token still recorded as rejected, once the
// command tree has installed the check; another token passes.
TEST_F(RenewRejectedClaudeTokenTest, PreflightRefusesATokenStillRejected) {
  const std::string token = "sk-ant-oat-preflight";
  lib::testing::ScopedEnv env({{"CLAUDE_CODE_OAUTH_TOKEN", token}});
  ASSERT_OK(RecordRejectedClaudeToken(token));
  subscriber::SetClaudeTokenRejectedCheck(nullptr);
  EXPECT_OK(subscriber::PreflightClaudeOAuthToken(Context::Background()));
  ASSERT_TRUE(testkit::RunTree({"version"}).ok);
  auto refused = subscriber::PreflightClaudeOAuthToken(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "Anthropic rejected this Claude sign-in and renewing it failed; run 'claude auth "
            "login'");
  env.Set("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat-another");
  EXPECT_OK(subscriber::PreflightClaudeOAuthToken(Context::Background()));
}

TEST_F(RenewRejectedClaudeTokenTest, ConcurrentRejectionsRenewOnce) {
  const std::string token = "sk-ant-oat-concurrent";
  ASSERT_OK(RecordRejectedClaudeToken(token));
  FakeStore store;
  store.Set(Stored(token));  // the refresh fails: Anthropic refuses it too
  InstallClaudeTokenRenewal();
  constexpr int kRequests = 8;
  std::latch start(kRequests);
  std::vector<std::string> got(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<std::pair<std::string, ClaudeCredential>> r =
          subscriber::ResolveStoredClaudeOAuthCredential(Context::Background(), store.Store(),
                                                         kNow);
      if (r) got[i] = r->first;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(store.refreshes, 1);
  for (const std::string& g : got) EXPECT_EQ(g, token);
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
