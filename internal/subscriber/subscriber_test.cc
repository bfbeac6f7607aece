// Reading, checking and renewing the user's own sign-ins, and keeping their
// tokens out of every text: tokens planted in the stores and in the Claude
// command line's error output must never come back in an error.
#include "internal/subscriber/subscriber.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::subscriber {
namespace {

using namespace std::chrono_literals;
const Context kBg = Context::Background();
const WallTime kNow = WallTime(std::chrono::seconds(1767225600));
using Vars = std::map<std::string, std::optional<std::string>>;
constexpr char kPlanted[] = "sk-ant-oat01-PLANTED-access-4b1d";
constexpr char kPlantedRefresh[] = "sk-ant-ort01-PLANTED-refresh-77aa";

int64_t Ms(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string CredentialJSON(std::string_view access, int64_t expires_ms, std::string_view refresh) {
  return fmt::format(
      R"({{"claudeAiOauth":{{"accessToken":"{}","refreshToken":"{}","expiresAt":{},"scopes":["user:inference"]}}}})",
      access, refresh, expires_ms);
}

TEST(ValidateClaudeOAuthTokenTest, PrefixAndExpiry) {
  EXPECT_EQ(ValidateClaudeOAuthToken("  sk-ant-oat01-x \n", 0, kNow).value_or(""),
            "sk-ant-oat01-x");
  auto not_oauth = ValidateClaudeOAuthToken("sk-ant-api03-x", 0, kNow);
  ASSERT_FALSE(not_oauth);
  EXPECT_EQ(not_oauth.error().Message(),
            "claude credential is not an OAuth token; run 'claude auth login'");
  EXPECT_FALSE(ValidateClaudeOAuthToken("sk-ant-oat01-x", Ms(kNow + 1min), kNow));
  EXPECT_TRUE(ValidateClaudeOAuthToken("sk-ant-oat01-x", Ms(kNow + 1min) + 1, kNow));
}

TEST(ClaudeSubscriberScopesTest, BlanksGiveTheDefault) {
  EXPECT_EQ(ClaudeSubscriberScopes({" ", ""}), std::vector<std::string>{"user:inference"});
  EXPECT_EQ(ClaudeSubscriberScopes({" a ", "", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(ClaudeKeychainServiceTest, FolderValue) {
  auto lookup = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(ClaudeKeychainService(lookup({})), "Claude Code-credentials");
  EXPECT_EQ(ClaudeKeychainService(
                lookup({{"CLAUDE_SECURESTORAGE_CONFIG_DIR", ""}, {"CLAUDE_CONFIG_DIR", "/x"}})),
            "Claude Code-credentials");
  std::string s = ClaudeKeychainService(lookup({{"CLAUDE_CONFIG_DIR", "/x"}}));
  EXPECT_EQ(s.size(), std::string("Claude Code-credentials-").size() + 8);
  lib::testing::ScopedEnv user(Vars{{"USER", "has space"}});
  EXPECT_EQ(ClaudeKeychainAccount(), "claude-code-user");
}

TEST(TailBufferTest, KeepsTheEnd) {
  TailBuffer plain(2048);
  EXPECT_EQ(plain.Write(std::string(5000, 'x')), 5000u);
  EXPECT_EQ(plain.Tail(), std::string(2048, 'x'));
  TailBuffer lines(8);
  lines.Write("abc\ndef\ngh");
  EXPECT_EQ(lines.String(), "c\ndef\ngh");
  EXPECT_TRUE(lines.truncated());
  EXPECT_EQ(lines.Tail(), "def\ngh");
  TailBuffer none(0);
  EXPECT_EQ(none.Write("x"), 1u);
  EXPECT_TRUE(none.truncated());
}

TEST(SanitizeChildOutputTest, Cleans) {
  EXPECT_EQ(SanitizeChildOutput("a\r\n\r\n\r\nb"), "a\n\nb");
  EXPECT_EQ(SanitizeChildOutput("\x1b[31mred\x1b[0m \x1b]0;title\a\x01ok\xff"), "red ok");
}

TEST(RedactTest, BothForms) {
  // The secret as given first, then its trimmed form.
  EXPECT_EQ(RedactClaudeOAuthSecrets("a tok b tok", {" tok ", ""}), "a[redacted]b [redacted]");
}

// A store whose refresh is the Claude command line: the planted fake
// prints both tokens among terminal noise and fails.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() / "bin");
    std::filesystem::create_directories(dir_.Path() / "claude");
  }
  void FakeClaude(const std::string& script) {
    std::filesystem::path p = dir_.Path() / "bin" / "claude";
    lib::testing::WriteFile(p, "#!/bin/sh\n" + script);
    ::chmod(p.c_str(), 0755);
  }
  std::string Creds() const { return (dir_.Path() / "claude" / ".credentials.json").string(); }
  lib::testing::TempDir dir_;
  lib::testing::ScopedEnv env_{{{"PATH", (dir_.Path() / "bin").string() + ":/usr/bin:/bin"},
                                {"CLAUDE_CONFIG_DIR", (dir_.Path() / "claude").string()},
                                {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt}}};
};

TEST_F(RefreshTest, FailedRefreshNeverShowsAToken) {
  lib::testing::WriteFile(Creds(), CredentialJSON(kPlanted, Ms(kNow - 1h), kPlantedRefresh));
  FakeClaude(fmt::format("printf '\\033[31mrefresh {} with {} refused\\033[0m\\r\\n' >&2\nexit 1\n",
                         kPlantedRefresh, kPlanted));
  ASSERT_OK_AND_ASSIGN(ClaudeStore store, ClaudeOAuthCredentialStore());
  Result<std::string> got = ResolveStoredClaudeOAuthToken(kBg, store, kNow);
  ASSERT_FALSE(got);
  const std::string& text = got.error().Message();
  EXPECT_EQ(
      text,
      "refresh Claude OAuth credential: Claude CLI credential refresh failed; run 'claude auth "
      "login' (claude: refresh [redacted] with [redacted] refused)");
  EXPECT_EQ(text.find("PLANTED"), std::string::npos);
}

TEST_F(RefreshTest, BrokenStoreNeverQuotesIt) {
  lib::testing::WriteFile(
      Creds(), std::string(R"({"claudeAiOauth":{"accessToken":")") + kPlanted + "\" oops");
  ASSERT_OK_AND_ASSIGN(ClaudeStore store, ClaudeOAuthCredentialStore());
  Result<std::string> got = ResolveStoredClaudeOAuthToken(kBg, store, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("PLANTED"), std::string::npos) << got.error().Message();
}

// Concurrent callers that all see an expired token run the command line
// once; the others read the renewed token.
TEST_F(RefreshTest, OneRefreshForConcurrentCallers) {
  lib::testing::WriteFile(Creds(), CredentialJSON("sk-ant-oat01-old", Ms(kNow - 1h), "refresh-1"));
  std::string renewed = CredentialJSON("sk-ant-oat01-new", Ms(kNow + 1h), "refresh-2");
  FakeClaude(
      fmt::format("[ \"$CLAUDE_CODE_OAUTH_REFRESH_TOKEN\" = refresh-1 ] || exit 3\n"
                  "echo run >> '{}/runs'\nsleep 0.2\nprintf '%s' '{}' > "
                  "\"$CLAUDE_CONFIG_DIR/.credentials.json\"\n",
                  dir_.Path().string(), renewed));
  ASSERT_OK_AND_ASSIGN(ClaudeStore store, ClaudeOAuthCredentialStore());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (ResolveStoredClaudeOAuthToken(kBg, store, kNow).value_or("") == "sk-ant-oat01-new") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(lib::testing::ReadFile(dir_.Path() / "runs"), "run\n");
}

TEST_F(RefreshTest, StoreFailures) {
  ASSERT_OK_AND_ASSIGN(ClaudeStore store, ClaudeOAuthCredentialStore());
  auto missing = ResolveStoredClaudeOAuthToken(kBg, store, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Message(),
      "claude OAuth credential not found; run 'claude auth login' or set CLAUDE_CODE_OAUTH_TOKEN");
  lib::testing::WriteFile(Creds(), CredentialJSON("sk-ant-oat01-old", Ms(kNow - 1h), " "));
  auto no_refresh = ResolveStoredClaudeOAuthToken(kBg, store, kNow);
  ASSERT_FALSE(no_refresh);
  EXPECT_EQ(
      no_refresh.error().Message(),
      "claude OAuth token is expired and no refresh token is available; run 'claude auth login'");
  lib::testing::WriteFile(Creds(), CredentialJSON("sk-ant-oat01-old", Ms(kNow - 1h), "r"));
  env_.Set("PATH", (dir_.Path() / "nothing").string());
  auto no_cli = ResolveStoredClaudeOAuthToken(kBg, store, kNow);
  ASSERT_FALSE(no_cli);
  EXPECT_EQ(no_cli.error().Message(),
            "refresh Claude OAuth credential: Claude CLI is unavailable; run 'claude auth login' "
            "and retry");
}

TEST_F(RefreshTest, SubscriberAuthCarriesTheScopes) {
  env_.Set("CLAUDE_CODE_OAUTH_TOKEN", " sk-ant-oat01-env ");
  env_.Set("CLAUDE_CODE_OAUTH_SCOPES", " user:inference  user:profile ");
  ASSERT_OK_AND_ASSIGN(ClaudeSubscriberAuth from_env, ResolveClaudeSubscriberAuth(kBg));
  EXPECT_EQ(from_env.token, "sk-ant-oat01-env");
  EXPECT_EQ(from_env.scopes, (std::vector<std::string>{"user:inference", "user:profile"}));
  env_.Set("CLAUDE_CODE_OAUTH_TOKEN", std::nullopt);
  lib::testing::WriteFile(Creds(),
                          R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-s","scopes":[" "]}})");
  ASSERT_OK_AND_ASSIGN(ClaudeSubscriberAuth stored, ResolveClaudeSubscriberAuth(kBg));
  EXPECT_EQ(stored.token, "sk-ant-oat01-s");
  EXPECT_EQ(stored.scopes, std::vector<std::string>{"user:inference"});
}

std::string Jwt(int64_t exp) {
  std::string payload =
      lib::base::Base64Encode(fmt::format(R"({{"exp":{}}})", exp), lib::base::kBase64RawURL);
  return "eyJhbGciOiJub25lIn0." + payload + ".sig";
}

TEST(CodexTokenTest, AuthJSON) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env(Vars{{"CODEX_HOME", home.Path().string()}});
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count();
  struct Case {
    std::string file, want_err;
  };
  const std::vector<Case> cases = {
      {fmt::format(R"({{"tokens":{{"access_token":"{}","account_id":"acct"}}}})",
                   Jwt(now_s + 3600)),
       ""},
      {R"({"tokens":{"access_token":"opaque","account_id":"acct"}})", ""},
      {fmt::format(R"({{"tokens":{{"access_token":"{}","account_id":"acct"}}}})", Jwt(now_s + 90)),
       "Codex OAuth credential has expired; run 'codex login'"},
      {R"({"tokens":{"access_token":"t","account_id":"  "}})",
       "Codex OAuth credential is missing access_token or account_id; run 'codex login'"},
      {std::string(R"({"tokens":{"access_token":")") + kPlanted,
       "decode Codex OAuth credential: invalid JSON"},
  };
  for (const Case& c : cases) {
    lib::testing::WriteFile(home.Path() / "auth.json", c.file);
    auto got = ResolveCodexOAuthToken(kNow);
    if (c.want_err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->AccountID, "acct");
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
}

// A token OpenAI rejected is not read again until a new sign-in replaces
// it; with no check installed nothing counts as rejected.
TEST(CodexTokenTest, RejectedTokenIsRefused) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env(Vars{{"CODEX_HOME", home.Path().string()}});
  lib::testing::WriteFile(home.Path() / "auth.json",
                          R"({"tokens":{"access_token":"refused","account_id":"acct"}})");
  ASSERT_OK(ResolveCodexOAuthToken(kNow));
  std::vector<std::string> asked;
  SetCodexTokenRejectedCheck([&asked](std::string_view t) {
    asked.emplace_back(t);
    return t == "refused";
  });
  auto got = ResolveCodexOAuthToken(kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "OpenAI rejected the Codex OAuth credential; run 'codex login'");
  EXPECT_EQ(asked, std::vector<std::string>{"refused"}) << "the check sees the token as read";
  lib::testing::WriteFile(home.Path() / "auth.json",
                          R"({"tokens":{"access_token":"renewed","account_id":"acct"}})");
  ASSERT_OK_AND_ASSIGN(launch::SubscriberCredential renewed, ResolveCodexOAuthToken(kNow));
  EXPECT_EQ(renewed.AccessToken, "renewed");
  SetCodexTokenRejectedCheck(nullptr);
}

TEST(SessionOAuthResolverTest, WhoPassesTheSignInThrough) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env(
      {{"CODEX_HOME", home.Path().string()}, {"CLAUDE_CODE_OAUTH_TOKEN", " sk-ant-oat01-env "}});
  ASSERT_OK_AND_ASSIGN(auto none, SessionOAuthResolver(kBg, "claude", false));
  EXPECT_EQ(none().value().AccessToken, "");
  ASSERT_OK_AND_ASSIGN(auto desktop, SessionOAuthResolver(kBg, "kilo-desktop", true));
  EXPECT_EQ(desktop().value().AccessToken, "");
  ASSERT_OK_AND_ASSIGN(auto claude, SessionOAuthResolver(kBg, "claude", true));
  EXPECT_EQ(claude().value().AccessToken, "sk-ant-oat01-env");
  EXPECT_FALSE(SessionOAuthResolver(kBg, "codex", true));  // no auth.json: checked at once
}

}  // namespace
}  // namespace kestrova::subscriber
