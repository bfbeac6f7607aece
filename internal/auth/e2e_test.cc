// The sign-in against the fake platform's identity service (oidc-provider)
// and its harness-token mint, through a fake `xdg-open` that follows the
// sign-in link the way a browser does.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/auth/harness.h"
#include "internal/auth/test_util.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::auth {

namespace json = ::kestrova::lib::json;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ScopedMasterKey;
using namespace std::chrono_literals;

// Lower case, as `OrganizationIDFromToken` returns ids without the letters A to Z; the tests
// compare its result with this directly.
constexpr char kAcmeID[] = "5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90";

// Decodes the middle segment of a JWT without checking its signature. For `aa.bbb.c` the dots are
// at 2 and 6, so it takes 3 characters from offset 3. Bad base64 gives a null value and bad JSON a
// discarded one; calling `value()` on either throws, so a malformed token fails the test instead
// of passing as a missing claim.
json::Value Claims(const std::string& token) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  auto raw = lib::base::Base64Decode(token.substr(a + 1, b - a - 1), lib::base::kBase64RawURL);
  return raw ? json::Value::parse(*raw, nullptr, false) : json::Value();
}

// Keeps the captured output and drops the exit status: a command that fails shows up as text the
// caller's matchers do not find.
std::string RunShell(const std::string& cmd) { return lib::testing::RunCommand(cmd).out; }

// Gives each test its own folder, master key, clock and HTTP client. Managers made by one test
// share the clock and, when given `CredPath()`, the credential file, so a second manager stands
// for a later process of the same user.
class SignInE2E : public test::platform::PlatformSuite {
 protected:
  // Nothing here creates the `credentials` folder; `CredentialStore::Save` makes it on the first
  // write.
  std::string CredPath() const {
    return (tmp_.Path() / "credentials" / "kestrova-local.json").string();
  }
  // Realm, HTTP client and clock replace whatever the caller set; the client id is only filled in
  // when empty. The manager gets plain pointers to `http_` and `clock_`, so it must not outlive
  // the fixture.
  std::unique_ptr<AuthManager> Manager(AuthManagerConfig cfg = {}) {
    cfg.RealmURL = Platform().RealmURL();
    if (cfg.ClientID.empty()) cfg.ClientID = "kestrova-cli";
    cfg.HTTPClient = &http_;
    cfg.TimeSource = &clock_;
    return NewAuthManager(std::move(cfg));
  }

  // Puts a fake `xdg-open` first on PATH: it follows the sign-in link with
  // curl up to the loopback callback, then hits the callback (with the state
  // replaced when `forge` is set), hits it a second time, and loads the
  // result page, recording every answer in `out`.
  void InstallFakeBrowser(bool forge) {
    std::filesystem::path bin = tmp_.Path() / "bin";
    std::filesystem::create_directories(bin);
    out_ = tmp_.Path() / "browser";
    // Has to exist before the script runs, since the script's redirections create files in it but
    // not the folder itself.
    std::filesystem::create_directories(out_);
    // A fmt format string, so the braces of shell and curl are doubled: `%{{http_code}}` becomes
    // `%{http_code}`. The loop takes one redirect at a time, at most ten, and stops before
    // requesting the loopback address, so that the callback's own answers can be recorded. The
    // forged request goes first, while the sign-in is still waiting. `first` holds the status and
    // the redirect target separated by a space, which is why `cut` takes field 2 as the result
    // page. `finished` is touched last.
    std::string script =
        fmt::format(R"SH(#!/bin/bash
out='{out}'
ca='{ca}'
forge='{forge}'
c() {{ curl -sS --max-time 20 --cacert "$ca" -b "$out/jar" -c "$out/jar" "$@"; }}
url="$1"
echo "$url" > "$out/opened"
for i in $(seq 1 10); do
  case "$url" in http://127.0.0.1:*) break;; esac
  next=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
  [ -n "$next" ] || {{ echo "no redirect from $url" > "$out/error"; exit 1; }}
  url="$next"
done
if [ "$forge" = 1 ]; then
  forged=$(echo "$url" | sed -E 's/state=[^&]*/state=forged/')"&error=access_denied&error_description=forged+message"
  c -o "$out/forged.html" -w '%{{http_code}}' "$forged" > "$out/forged"
fi
echo "$url" > "$out/callback"
c -o "$out/first.html" -w '%{{http_code}} %{{redirect_url}}' "$url" > "$out/first"
c -o "$out/second.html" -w '%{{http_code}}' "$url" > "$out/second"
page=$(cut -d' ' -f2 "$out/first")
c -o "$out/page.html" -w '%{{http_code}}' "$page" > "$out/page"
touch "$out/finished"
)SH",
                    fmt::arg("out", out_.string()), fmt::arg("ca", Platform().CAFile()),
                    fmt::arg("forge", forge ? "1" : "0"));
    lib::testing::WriteFile(bin / "xdg-open", script);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // Copied into a string before `setenv`, which may invalidate the pointer `getenv` returned.
    // Prepending lets the fake `xdg-open` win while the script still finds curl and sed further
    // along.
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    // Without this flag `TearDown` would set PATH to an empty string in tests that never installed
    // the browser.
    path_set_ = true;
  }
  // The browser may still be writing its last answers when the sign-in returns.
  bool BrowserFinished() const {
    // Waits at most 200 × 50 ms, about 10 seconds. The marker is the script's last write, so once
    // it exists the other answers are complete.
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(out_ / "finished")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A missing file reads as empty, so a failed expectation can print what the browser left behind
  // even when it stopped early.
  std::string Out(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(out_ / name, ec) ? lib::testing::ReadFile(out_ / name) : "";
  }
  // The environment belongs to the whole process; a PATH left changed would reach the tests that
  // run after this one.
  void TearDown() override {
    if (path_set_) setenv("PATH", saved_path_.c_str(), 1);
  }

  // A signed-in user through the browser flow; returns the manager.
  std::unique_ptr<AuthManager> SignIn() {
    InstallFakeBrowser(false);
    auto mgr = Manager({.CredPath = CredPath(), .Organization = "acme"});
    auto tok = mgr->PKCELogin();
    // `EXPECT`, since gtest's `ASSERT` macros need a function returning void. A failed sign-in is
    // therefore reported here, yet the caller still receives the manager and goes on.
    EXPECT_TRUE(tok.has_value()) << tok.error().Message() << "\nbrowser: " << Out("error")
                                 << Out("first");
    return mgr;
  }

  lib::testing::TempDir tmp_;
  // Must stay below `tmp_`: members are initialised in declaration order and this one uses its
  // path.
  ScopedMasterKey key_{tmp_.Path()};
  // Starts at the present, so expiries worked out from it lie near real time; tests then move it
  // with `Advance` instead of sleeping.
  lib::testing::FakeClock clock_{lib::base::SystemClock().Now()};
  // This initialiser runs even if the platform did not start, so the CA file is asked for only
  // when it did.
  lib::net::Client http_{
      lib::net::ClientOptions{.timeout = 10s, .ca_file = Started() ? Platform().CAFile() : ""}};
  std::filesystem::path out_;
  std::string saved_path_;
  bool path_set_ = false;
};

TEST_F(SignInE2E, DiscoveryAndClientCredentials) {
  auto mgr = Manager({.ClientID = "acme-m2m", .ClientSecret = "acme-m2m-secret"});
  auto tok = mgr->GetAccessToken();
  ASSERT_OK(tok);
  EXPECT_EQ(OrganizationIDFromToken(*tok), kAcmeID);
  EXPECT_EQ(Claims(*tok).value("azp", ""), "acme-m2m");
  // The request counts below show the effect: still one discovery and one grant after two calls.
  ASSERT_OK(mgr->GetAccessToken());  // cached

  EXPECT_EQ(Requests("/.well-known/openid-configuration").size(), 1u);
  auto grants = Requests("/protocol/openid-connect/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["body"]["grant_type"], "client_credentials");
  EXPECT_EQ(grants[0]["body"]["client_id"], "acme-m2m");
  EXPECT_EQ(grants[0]["status"], 200);

  // A new manager, so the token cached above cannot hide the wrong secret.
  auto bad = Manager({.ClientID = "acme-m2m", .ClientSecret = "wrong"})->ClientCredentialsLogin();
  ASSERT_FALSE(bad.has_value());
  // `As` yields null when the error carries no `TokenEndpointError`, hence the assertion before
  // its fields are read.
  const TokenEndpointError* t = bad.error().As<TokenEndpointError>();
  ASSERT_NE(t, nullptr) << bad.error().Message();
  EXPECT_EQ(t->Status, 401);
  EXPECT_EQ(t->Code, "invalid_client");
  EXPECT_THAT(bad.error().Message(),
              StartsWith("token request failed: status 401 from " + Platform().RealmURL()));
}

TEST_F(SignInE2E, BrowserSignInThroughTheLoopbackCallback) {
  auto mgr = SignIn();
  ASSERT_TRUE(BrowserFinished()) << "the fake browser did not run to its end";
  EXPECT_THAT(Out("opened"), HasSubstr("code_challenge_method=S256"));
  EXPECT_THAT(Out("first"),
              ::testing::MatchesRegex("303 http://127\\.0\\.0\\.1:[0-9]+/callback/done"));
  // The same callback address, sent again: a code is accepted once, and the replay gets a
  // conflict.
  EXPECT_EQ(Out("second"), "409");
  EXPECT_THAT(Out("second.html"),
              HasSubstr("This sign-in link has already been used or has expired."));
  EXPECT_EQ(Out("page"), "200");
  EXPECT_THAT(Out("page.html"), HasSubstr("You&#39;re signed in to Kestrova"));

  // The organisation's user was signed in, and the next token call reads the file.
  auto tok = mgr->GetAccessToken();
  ASSERT_OK(tok);
  EXPECT_EQ(OrganizationIDFromToken(*tok), kAcmeID);
  EXPECT_EQ(SubjectFromToken(*tok), "user-alice");
  auto exchange = Requests("/protocol/openid-connect/token");
  // One request in total: the replayed callback did not redeem the code again, and the
  // `GetAccessToken` call above needed no network.
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["body"]["grant_type"], "authorization_code");

  // The file is AES-GCM sealed protobuf: Python's AESGCM and protoc read it.
  std::string key_file = getenv("KESTROVA_MASTER_KEY_FILE");
  // Pins the file layout with an independent implementation: a 12-byte nonce, then ciphertext with
  // its tag, and no associated data. A round trip through `Save` and `Load` would not notice a
  // change made to both sides. If decryption fails, the decoded text lacks the fields expected
  // below.
  std::string decoded = RunShell(fmt::format(
      "python3 -c 'import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
      "k=open(sys.argv[1],\"rb\").read(); d=open(sys.argv[2],\"rb\").read(); "
      "sys.stdout.buffer.write(AESGCM(k).decrypt(d[:12], d[12:], None))' '{}' '{}' | "
      "protoc --decode=kestrova.cli.v1.Credentials -I '{}/internal/genproto/cliv1' "
      "proto/credentials.proto",
      key_file, CredPath(), KESTROVA_SOURCE_DIR));
  EXPECT_THAT(decoded, HasSubstr("access_token: \"" + *tok + "\""));
  EXPECT_THAT(decoded, HasSubstr("refresh_token: \""));
  EXPECT_THAT(decoded, HasSubstr("token_type: \"Bearer\""));
  EXPECT_THAT(decoded, HasSubstr("expires_at: "));
}

TEST_F(SignInE2E, ForgedCallbackIsRefusedOnItsState) {
  InstallFakeBrowser(true);
  auto mgr = Manager({.CredPath = CredPath()});
  // Succeeds although the forged request carried `error=access_denied`: a callback with the wrong
  // state is answered but does not end the waiting sign-in.
  auto tok = mgr->PKCELogin();
  ASSERT_TRUE(tok.has_value()) << tok.error().Message();
  ASSERT_TRUE(BrowserFinished());
  EXPECT_EQ(Out("forged"), "400");
  EXPECT_THAT(Out("forged.html"),
              HasSubstr("The sign-in response didn&#39;t match this sign-in request."));
  // Text supplied in the forged link must not appear on the page.
  EXPECT_THAT(Out("forged.html"), ::testing::Not(HasSubstr("forged message")));
  EXPECT_THAT(Out("first"), HasSubstr("/callback/done"));
  EXPECT_TRUE(std::filesystem::exists(CredPath()));
  // The one exchange belongs to the genuine callback.
  EXPECT_EQ(Requests("/protocol/openid-connect/token").size(), 1u);
}

TEST_F(SignInE2E, RefreshRotatesAndAReusedRefreshTokenIsDropped) {
  auto mgr = SignIn();
  auto first = CredentialStore(CredPath()).Load();
  ASSERT_OK(first);
  ASSERT_FALSE(first->RefreshToken.empty());

  // Near expiry on our clock: one refresh, and the refresh token rotates.
  clock_.Advance(std::chrono::seconds(
      first->ExpiresAt -
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() -
      30));
  auto tok = mgr->GetAccessToken();
  ASSERT_OK(tok);
  EXPECT_NE(*tok, first->AccessToken);
  auto second = CredentialStore(CredPath()).Load();
  ASSERT_OK(second);
  EXPECT_NE(second->RefreshToken, first->RefreshToken);
  EXPECT_EQ(second->AccessToken, *tok);
  auto refreshes = Requests("/protocol/openid-connect/token");
  // Entry 0 is the code exchange made by `SignIn`, entry 1 the refresh.
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1]["body"]["grant_type"], "refresh_token");
  EXPECT_EQ(refreshes[1]["status"], 200);

  // A stale copy with the used refresh token: invalid_grant drops it.
  Credentials stale = *first;
  // Borrowing the later expiry makes the old access token count as valid for longer. Advancing the
  // clock by the difference of the two expiries puts it 30 seconds before this one too: with 10000
  // and 10270 it goes from 9970 to 10240.
  stale.ExpiresAt = second->ExpiresAt;
  ASSERT_OK(CredentialStore(CredPath()).Save(stale));
  // A new manager has nothing in memory from the sign-in and must take the stale record from the
  // file.
  auto fresh_mgr = Manager({.CredPath = CredPath()});
  clock_.Advance(std::chrono::seconds(second->ExpiresAt - first->ExpiresAt));
  auto still = fresh_mgr->GetAccessToken();
  ASSERT_OK(still);
  EXPECT_EQ(*still, first->AccessToken) << "the stored token is still valid";
  refreshes = Requests("/protocol/openid-connect/token");
  ASSERT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(refreshes[2]["status"], 400);
  auto dropped = CredentialStore(CredPath()).Load();
  ASSERT_OK(dropped);
  // The rejected refresh token is removed from the file as well, so a later process does not try
  // it again.
  EXPECT_EQ(dropped->RefreshToken, "");
  ASSERT_OK(fresh_mgr->GetAccessToken());
  EXPECT_EQ(Requests("/protocol/openid-connect/token").size(), 3u)
      << "no refresh without a refresh token";
}

TEST_F(SignInE2E, SealedFileOpensAgainAndNotUnderAnotherKey) {
  auto mgr = SignIn();
  auto again = Manager({.CredPath = CredPath()})->GetAccessToken();
  ASSERT_OK(again);
  // From here the session resolves another master key, while the file stays sealed under the
  // first.
  key_.Use(tmp_.Path() / "other.key", 'q');
  auto other = Manager({.CredPath = CredPath()})->GetAccessToken();
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(secureenc::ErrSealedWithDifferentKey));
  // The short hint is the one `SealedLoadError` gives when the key source is not
  // `KeyPlace::kFile`; otherwise the advice about moving the key file would come first.
  EXPECT_THAT(other.error().Message(),
              StartsWith("no stored credentials: open sealed credentials " + CredPath() +
                         ": sealed with a different master key than this session resolved (run "
                         "`kestrova auth login` "
                         "to replace them): "));
  // A file that cannot be opened stays in place, so returning to the right key can still recover
  // it.
  EXPECT_TRUE(std::filesystem::exists(CredPath()));
}

TEST_F(SignInE2E, HarnessTokens) {
  auto user = Platform().Admin("POST", "/tokens", R"({"sub":"user-alice"})");
  ASSERT_OK(user);
  std::string user_token = json::Value::parse(*user).at("access_token");
  TokenFunc user_fn = [&](const Context&) { return Result<std::string>(user_token); };
  const std::string mint_path = "/api/identity/token/harness";

  struct Case {
    std::string name, harness, fault;  // fault: JSON for /faults, or empty
    // False in every row: these refusals yield the user's own token even without degrading, unlike
    // the 503 in the next test.
    bool degrade;
    bool attributed;
    int status;          // what the mint answered
    bool retried_later;  // mints again after the 10-minute quiet period
  } cases[] = {
      {"registered agent", "claude-code", "", false, true, 200, false},
      {"no registered agent", "kilo", "", false, false, 409, true},
      {"unknown harness", "not-a-harness", "", false, false, 400, false},
      {"not permitted", "codex",
       R"({"path":"/api/identity/token/harness","status":403,"body":"no"})", false, false, 403,
       false},
      {"minting not offered (404)", "codex",
       R"({"path":"/api/identity/token/harness","status":404})", false, false, 404, true},
      {"minting not offered (405)", "codex",
       R"({"path":"/api/identity/token/harness","status":405})", false, false, 405, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case, so requests and faults of the previous one must not carry
    // over.
    ResetPlatform();
    if (!c.fault.empty()) ASSERT_OK(Fault(c.fault));
    lib::testing::FakeClock clock(lib::base::SystemClock().Now());
    std::vector<std::string> notices;
    auto src = NewHarnessTokenSource(
        Platform().APIURL(), c.harness, false, user_fn, &http_,
        [&](const std::string& n) { notices.push_back(n); }, c.degrade, &clock);
    ASSERT_NE(src, nullptr);
    auto tok = src->Token(Context::Background());
    ASSERT_OK(tok);
    if (c.attributed) {
      // Attribution changes the client in `azp`, while the subject remains the user.
      EXPECT_NE(*tok, user_token);
      EXPECT_EQ(Claims(*tok).value("azp", ""), "kestrova-agent-claude");
      EXPECT_EQ(SubjectFromToken(*tok), "user-alice");
      EXPECT_EQ(notices, std::vector<std::string>{
                             "kestrova: MCP tool calls attributed to agent \"Claude Code\""});
    } else {
      EXPECT_EQ(*tok, user_token);
      ASSERT_EQ(notices.size(), 1u);
    }
    auto mints = Requests(mint_path);
    ASSERT_EQ(mints.size(), 1u);
    EXPECT_EQ(mints[0]["status"], c.status);
    EXPECT_EQ(mints[0]["auth"]["sub"], "user-alice");
    // Quiet: no further mint within the period (or while the token is fresh).
    clock.Advance(9min);
    ASSERT_OK(src->Token(Context::Background()));
    EXPECT_EQ(Requests(mint_path).size(), 1u);
    // 9 + 2 = 11 minutes, past the 10-minute quiet period. Rows with `retried_later` mint a second
    // time; 400 and 403 do not, nor does the success, whose token is still fresh.
    clock.Advance(2min);
    ASSERT_OK(src->Token(Context::Background()));
    EXPECT_EQ(Requests(mint_path).size(), c.retried_later ? 2u : 1u);
  }
}

TEST_F(SignInE2E, HarnessTransientFailureFallsBackOnlyWhenDegrading) {
  auto user = Platform().Admin("POST", "/tokens", R"({"sub":"user-alice"})");
  ASSERT_OK(user);
  std::string user_token = json::Value::parse(*user).at("access_token");
  TokenFunc user_fn = [&](const Context&) { return Result<std::string>(user_token); };
  ASSERT_OK(Platform().Admin(
      "POST", "/faults", R"({"path":"/api/identity/token/harness","status":503,"body":"down"})"));
  lib::testing::FakeClock clock(lib::base::SystemClock().Now());
  for (bool degrade : {false, true}) {
    SCOPED_TRACE(degrade);
    // Built anew for each setting, so the failure seen by the first source does not keep the
    // second from asking.
    auto src = NewHarnessTokenSource(Platform().APIURL(), "claude-code", false, user_fn, &http_,
                                     nullptr, degrade, &clock);
    auto tok = src->Token(Context::Background());
    if (degrade) {
      ASSERT_OK(tok);
      EXPECT_EQ(*tok, user_token);
    } else {
      ASSERT_FALSE(tok.has_value());
      // Without degrading, the caller gets an error it can test for instead of a token that
      // silently lacks the attribution.
      EXPECT_TRUE(tok.error().Is(ErrHarnessAttributionUnavailable));
      EXPECT_THAT(tok.error().Message(), HasSubstr("mint harness token: HTTP 503: down"));
    }
  }
  // The fault lifted: the next mint after the back-off attributes.
  ASSERT_OK(Platform().Admin("DELETE", "/faults"));
  auto src = NewHarnessTokenSource(Platform().APIURL(), "claude-code", false, user_fn, &http_,
                                   nullptr, false, &clock);
  auto tok = src->Token(Context::Background());
  ASSERT_OK(tok);
  EXPECT_EQ(Claims(*tok).value("azp", ""), "kestrova-agent-claude");
  auto mints = Requests("/api/identity/token/harness");
  // No reset happens in this test, so the list holds both failed mints followed by the successful
  // one at index 2.
  ASSERT_EQ(mints.size(), 3u);
  EXPECT_EQ(mints[0]["status"], 503);
  EXPECT_EQ(mints[2]["status"], 200);
}

}  // namespace
}  // namespace kestrova::auth
