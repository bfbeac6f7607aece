// The governed gateway credential against the fake platform's LLM gateway
// sessions, and its text helpers.
#include "internal/gatewaycred/gatewaycred.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/secrets/secrets.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gatewaycred {
namespace {

using nlohmann::json;
const Context kBg = Context::Background();

// The token and notice callbacks capture the fixture and http_ is passed by pointer, so a
// credential made from Options() must not outlive it. Credentials held as locals of a test body
// meet this, since the body ends before the fixture is destroyed.
class CredentialE2E : public test::platform::PlatformSuite {
 protected:
  void SetUp() override {
    PlatformSuite::SetUp();
    ASSERT_OK_AND_ASSIGN(token_, MachineToken());
  }
  AcquireOptions Options(std::string client = "claude") {
    // The extra "//" is deliberate: the session test expects gateway_url to be APIURL() +
    // "/llm-gateway" with a single slash, so Acquire has to cut trailing slashes before it joins
    // the path.
    return {.api_url = Platform().APIURL() + "//",
            .client = client,
            .token = [this](const Context&) -> Result<std::string> { return token_; },
            .http = &http_,
            .notice = [this](std::string_view s) { notices_ += s; }};
  }
  // Reads the platform's own record of sessions, so revocation is checked there and not by what
  // the credential says of itself. A failed Admin call reads as "{}" and gives an empty list, the
  // same as a platform with no sessions.
  std::vector<json> Sessions() {
    json rec = json::parse(Platform().Admin("GET", "/records").value_or("{}"));
    return rec.value("llm_sessions", std::vector<json>{});
  }
  std::string token_;
  std::string notices_;
  // Built with the fixture, before SetUp() runs, so Platform().CAFile() must already be usable at
  // that point.
  lib::net::Client http_{lib::net::ClientOptions{.ca_file = Platform().CAFile()}};
};

TEST_F(CredentialE2E, AcquiresTheSessionAndItsSettings) {
  ASSERT_OK_AND_ASSIGN(auto cred, Acquire(kBg, Options()));
  EXPECT_TRUE(cred->Key().starts_with("kvgw_"));
  EXPECT_TRUE(cred->Owned());
  EXPECT_EQ(cred->gateway_url, Platform().APIURL() + "/llm-gateway");
  EXPECT_EQ(cred->config.at("model"), "claude-sonnet-4-5");
  EXPECT_EQ(cred->allowed_models,
            (std::vector<std::string>{"claude-haiku-4-5", "claude-sonnet-4-5", "gpt-5-codex"}));
  EXPECT_FALSE(cred->requires_client_oauth);
  EXPECT_EQ(cred->ProfileLabel(), "v3 (preset guarded_development)");
  // Acquire alone gives this one notice; the models and warning lines appear only in the test that
  // goes through WithCredential.
  EXPECT_EQ(notices_, "kestrova: governed claude session using Claude Code settings v3\n");
  std::vector<nlohmann::json> creates = Requests("/llm-gateway/user/agent-sessions");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["body"],
            json::parse(R"({"client":"claude","capability_schema_version":1})"));
}

// A Codex session's model routes arrive cleaned: aliases trimmed, bad and
// repeated ones dropped, a negative context window unknown.
TEST_F(CredentialE2E, CodexModelRoutesAreCleaned) {
  ASSERT_OK_AND_ASSIGN(auto plain, Acquire(kBg, Options("codex")));
  EXPECT_EQ(plain->codex_models, (std::vector<CodexRouteModel>{{.alias = "gpt-5-codex",
                                                                .upstream_model = "gpt-5-codex",
                                                                .context_window = 272000}}));
  ASSERT_OK(plain->Release(kBg));
  // Of the four entries two survive. " team " becomes "team", "two words" has a blank inside, and
  // the second "team" repeats the trimmed first one. The window of -3 is turned into the field's
  // default, which is why the expected "acme-large" sets none.
  ASSERT_OK(PatchState(R"({"llm":{"codex_models":[
      {"alias":" team ","upstream_model":" gpt-5.5 "},
      {"alias":"two words"},{"alias":"team"},
      {"alias":"acme-large","context_window":-3}]}})"));
  ASSERT_OK_AND_ASSIGN(auto cred, Acquire(kBg, Options("codex")));
  EXPECT_EQ(cred->codex_models,
            (std::vector<CodexRouteModel>{{.alias = "team", .upstream_model = "gpt-5.5"},
                                          {.alias = "acme-large"}}));
  ASSERT_OK(cred->Release(kBg));
  // The patched routes are still in the platform's state here, so the empty list shows that a
  // claude session does not take them on.
  ASSERT_OK_AND_ASSIGN(auto claude, Acquire(kBg, Options()));
  EXPECT_TRUE(claude->codex_models.empty());
}

// A key that expires within five minutes is renewed on use; the replaced
// session is revoked, and Release revokes the current one.
TEST_F(CredentialE2E, RenewsBeforeExpiryAndRevokesAtTheEnd) {
  // A lifetime of 240 seconds is already inside the 300-second renewal window, so the key is due
  // as soon as it is made and the test needs no waiting or fake clock.
  ASSERT_OK(PatchState(R"({"llm":{"session_ttl_seconds":240}})"));
  ASSERT_OK_AND_ASSIGN(auto cred, Acquire(kBg, Options()));
  // Copied before CurrentKey, because renewal swaps the key and id inside the same Credential
  // object.
  std::string first_key = cred->Key(), first_id = cred->ID();
  ASSERT_OK_AND_ASSIGN(std::string key, cred->CurrentKey(kBg));
  EXPECT_NE(key, first_key);
  EXPECT_NE(cred->ID(), first_id);
  // The list is expected in order of creation: entry 0 is the replaced session and entry 1 the one
  // now in use.
  std::vector<json> s = Sessions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["id"], first_id);
  EXPECT_TRUE(s[0]["revoked"].get<bool>());
  EXPECT_FALSE(s[1]["revoked"].get<bool>());

  ASSERT_OK(cred->Release(kBg));
  EXPECT_TRUE(Sessions()[1]["revoked"].get<bool>());
}

// With the platform's unpatched lifetime the key is not yet due, so CurrentKey returns the held
// key. The single recorded session shows that no second one was created on the way.
TEST_F(CredentialE2E, FreshKeyIsNotRenewed) {
  ASSERT_OK_AND_ASSIGN(auto cred, Acquire(kBg, Options()));
  ASSERT_OK_AND_ASSIGN(std::string key, cred->CurrentKey(kBg));
  EXPECT_EQ(key, cred->Key());
  EXPECT_EQ(Sessions().size(), 1u);
}

// A failed renewal keeps the old session: neither replaced nor revoked.
TEST_F(CredentialE2E, FailedRenewalKeepsTheOldSession) {
  ASSERT_OK(PatchState(R"({"llm":{"session_ttl_seconds":240}})"));
  ASSERT_OK_AND_ASSIGN(auto cred, Acquire(kBg, Options()));
  std::string key = cred->Key();
  // Set only after Acquire, which posts to the same path and would otherwise take the 503 itself.
  // With "times" at 1 the fault is used up by the first renewal, so the second CurrentKey call
  // reaches the real handler.
  ASSERT_OK(Fault(R"({"path":"/api/llm-gateway/user/agent-sessions","method":"POST","status":503,
                      "body":{"error":{"message":"busy"}},"times":1})"));
  Result<std::string> renewed = cred->CurrentKey(kBg);
  ASSERT_FALSE(renewed);
  // Each layer puts its own prefix in front: the platform's "busy (HTTP 503)", then the creation
  // step, then the renewal.
  EXPECT_EQ(renewed.error().Message(),
            "renew governed gateway session: create governed gateway session: busy (HTTP 503)");
  EXPECT_EQ(cred->Key(), key);
  EXPECT_FALSE(Sessions()[0]["revoked"].get<bool>());
  ASSERT_OK_AND_ASSIGN(std::string next, cred->CurrentKey(kBg));  // the next one succeeds
  EXPECT_NE(next, key);
  EXPECT_TRUE(Sessions()[0]["revoked"].get<bool>());
}

TEST_F(CredentialE2E, CreationRefusals) {
  struct Case {
    std::string fault;
    std::string client;
    std::string want;
  };
  // A 202 is refused although it is a success status, and a plain text body is trimmed and put
  // after the status. "CODEX-DESKTOP " shows that the client name is matched without regard to
  // case or outer blanks. The last case has the same platform message but another status and
  // client, so the message alone does not bring up the upgrade advice.
  const std::vector<Case> cases = {
      {R"({"status":202,"body":{"error":{"message":"queued"}}})", "claude",
       "create governed gateway session: queued (HTTP 202)"},
      {R"({"status":502,"body":" word \n"})", "claude",
       "create governed gateway session: HTTP 502: word"},
      {R"({"status":400,"body":{"error":{"message":"no default runtime profile for x"}}})",
       "CODEX-DESKTOP ",
       "Your Kestrova gateway is out of date: it still requires a default Codex launch profile. "
       "Ask a Kestrova admin to upgrade it to a version that uses Client settings, or until then "
       "to set a default launch profile in LLM Management."},
      {R"({"status":409,"body":{"error":{"message":"no default runtime profile for x"}}})", "kilo",
       "create governed gateway session: no default runtime profile for x (HTTP 409)"},
  };
  for (const Case& c : cases) {
    // These faults carry no "times" limit, so each case starts from a reset platform to keep an
    // earlier fault from answering it.
    ResetPlatform();
    json f = json::parse(c.fault);
    f["path"] = "/api/llm-gateway/user/agent-sessions";
    ASSERT_OK(Fault(f.dump()));
    Result<std::unique_ptr<Credential>> got = Acquire(kBg, Options(c.client));
    ASSERT_FALSE(got) << c.fault;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// A session the platform made but that fails the checks is revoked.
TEST_F(CredentialE2E, InvalidAnswerIsRevoked) {
  // The answer has an id and a credential but an empty config, which is enough to fail the check.
  // The id is what makes the clean-up possible.
  ASSERT_OK(Fault(R"({"path":"/api/llm-gateway/user/agent-sessions","status":201,
                      "body":{"id":"gws-bad","credential":"k","profile":{"config":{}}}})"));
  Result<std::unique_ptr<Credential>> got = Acquire(kBg, Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "create governed gateway session: response omitted id, credential, or client "
            "configuration");
  // The caller gets an error and no Credential to release, so Acquire itself must send the DELETE,
  // and exactly once.
  std::vector<json> del = Requests("/user/agent-sessions/gws-bad");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0]["method"], "DELETE");
}

TEST_F(CredentialE2E, ReleaseStatuses) {
  ASSERT_OK_AND_ASSIGN(auto cred, Acquire(kBg, Options()));
  // The "*" stands for the session id, so the fault hits the DELETE of a single session. It
  // applies once, which lets the second Release go through.
  ASSERT_OK(Fault(R"({"path":"/api/llm-gateway/user/agent-sessions/*","status":500,
                      "body":{"error":{"message":"word"}},"times":1})"));
  Status st = cred->Release(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "word (HTTP 500)");
  ASSERT_OK(cred->Release(kBg));  // owned stays set: the DELETE is sent again
  ASSERT_OK(cred->Release(kBg));  // the platform no longer knows it: 404 counts as revoked
}

// The body's error comes back as it was, without a prefix, and the session is revoked all the
// same. A caller can therefore return early from the body without releasing anything.
TEST_F(CredentialE2E, WithCredentialRevokesAfterAFailedBody) {
  Status st =
      WithCredential(kBg, Options(), [](Credential&) { return lib::base::Fail("agent failed"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent failed");
  EXPECT_TRUE(Sessions()[0]["revoked"].get<bool>());
}

// A secret reader that answers one reference and counts its reads.
class OneSecret : public secrets::SecretAccessor {
 public:
  OneSecret(std::string ref, std::string value) : ref_(std::move(ref)), value_(std::move(value)) {}
  Result<std::string> AccessSecret(const Context&, std::string_view reference) override {
    // Matching the whole reference makes the reader check how AcquireHeadless builds the name; any
    // other project or secret gets this error.
    if (reference != ref_) return lib::base::Fail("NotFound");
    return value_;
  }

 private:
  std::string ref_, value_;
};

TEST(HeadlessTest, KeyFromTheSecretAndLockedDown) {
  const std::string ref = "projects/p1/secrets/gw/versions/latest";
  // Project "p1" and secret "gw" must become "projects/p1/secrets/gw/versions/latest", or the
  // reader fails. From the secret's JSON, "api_key" becomes the key and "model" the only config
  // entry.
  ASSERT_OK_AND_ASSIGN(auto cred, AcquireHeadless(kBg, "https://app.example.test/api/", "p1", "gw",
                                                  std::make_unique<OneSecret>(
                                                      ref, R"({"api_key":"hk","model":"m1"})")));
  EXPECT_TRUE(cred->headless);
  EXPECT_FALSE(cred->Owned());
  EXPECT_EQ(cred->config, (std::map<std::string, std::string>{{"model", "m1"}}));
  EXPECT_EQ(cred->gateway_url, "https://app.example.test/api/llm-gateway");
  // No settings come from the platform in this mode, so the capabilities are the locked-down set.
  EXPECT_EQ(cred->capabilities, runtimecaps::LockedDown());
  EXPECT_EQ(cred->ProfileLabel(), "headless (no settings resolved)");
  EXPECT_EQ(cred->CurrentKey(kBg).value_or(""), "hk");
  EXPECT_OK(cred->Release(kBg));  // nothing to revoke

  // "other" leads to a reference the reader does not hold. The first reader was moved into the
  // earlier call, so this one needs its own.
  auto missing =
      AcquireHeadless(kBg, "https://a/api", "p1", "other", std::make_unique<OneSecret>(ref, "{}"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().Message().starts_with(R"(read gateway secret "other" from project "p1": )"))
      << missing.error().Message();
}

// Only a path with exactly one leading "/" is joined to the API URL. "//evil.test/x" also starts
// with "/", but a URL parser would take what follows as a host, so it falls back to "/llm-gateway"
// like a full URL, an empty text or a bare word.
TEST(TrustedGatewayURLTest, StaysOnTheAPIHost) {
  const std::string api = "https://app.example.test/api";
  EXPECT_EQ(TrustedGatewayURL(api + "//", "/llm-gateway/v2"), api + "/llm-gateway/v2");
  EXPECT_EQ(TrustedGatewayURL(api, "https://evil.test/x"), api + "/llm-gateway");
  EXPECT_EQ(TrustedGatewayURL(api, "//evil.test/x"), api + "/llm-gateway");
  EXPECT_EQ(TrustedGatewayURL(api, ""), api + "/llm-gateway");
  EXPECT_EQ(TrustedGatewayURL(api, "llm"), api + "/llm-gateway");
}

TEST(LaunchTextTest, Cleaning) {
  // Tabs, line ends and runs of blanks each shrink to one blank. The two bytes of the accented
  // letter and the bell "\a" leave no text, so the tail after "b" ends as "c d".
  EXPECT_EQ(LaunchLineText("  a\tb\r\nc  \xc3\xa9\ad "), "a b c d");
  EXPECT_EQ(LaunchLineText(std::string(600, 'x')).size(), 512u);
  // A warning with nothing left after cleaning is dropped, not kept as an empty line.
  EXPECT_EQ(SanitizeLaunchWarnings({" \x01 ", "ok  now"}), (std::vector<std::string>{"ok now"}));
  // " b " is trimmed and then merges with "b"; "x y" falls for its blank, "m[1M]" and "[z]" for
  // their brackets. The result is sorted, so "a" comes first.
  EXPECT_EQ(SanitizeAllowedModels({" b ", "a", "b", "x y", "m[1M]", "", "[z]"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(StripContextWindowSuffix("opus[1M]"), "opus");
  // A blank before the bracket means it is no suffix, and "[1m]" alone stays because no name would
  // be left.
  EXPECT_EQ(StripContextWindowSuffix("opus [1m]"), "opus [1m]");
  EXPECT_EQ(StripContextWindowSuffix("[1m]"), "[1m]");
}

TEST(LaunchSummaryTest, ModelsLine) {
  EXPECT_EQ(LaunchModelName("opus[1M]"), "opus (1M)");
  EXPECT_EQ(LaunchModelName("opus [1m]"), "opus [1m]");
  EXPECT_EQ(LaunchModelName("[1m]"), "[1m]");
  EXPECT_EQ(LaunchModelName("  "), "");
  EXPECT_EQ(LaunchModelName("\u00a0opus\u00a0"), "opus");  // no suffix, whatever the blanks
  std::map<std::string, std::string> config = {{"model", "up-opus[1m]"},
                                               {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "up-haiku"},
                                               {"advisorModel", "up-opus"}};
  std::map<std::string, std::string> presented = {{"up-opus", "Opus"}};
  // "up-opus[1m]" is looked up without its suffix, found as "Opus" and shown as "Opus (1M)". The
  // haiku id has no presented name and stays as it is. The advisor keeps its upstream id although
  // "up-opus" has a name.
  EXPECT_EQ(GovernedModelsLine("claude", config, presented),
            "kestrova: models - Default: Opus (1M) | Haiku: up-haiku | Advisor: up-opus");
  // For codex the same input gives only the default model, under its upstream id.
  EXPECT_EQ(GovernedModelsLine("codex", config, presented),
            "kestrova: models - Default: up-opus (1M)");
  EXPECT_EQ(GovernedModelsLine("claude", {{"other", "x"}}, {}), "");
}

TEST_F(CredentialE2E, WithCredentialPrintsTheSummary) {
  ASSERT_OK(PatchState(R"({"llm":{"warnings":["  mind\tthe\u0007 gap "]}})"));
  ASSERT_OK(WithCredential(kBg, Options(), [](Credential&) { return lib::base::Ok(); }));
  EXPECT_EQ(notices_,
            "kestrova: governed claude session using Claude Code settings v3\n"
            "kestrova: models - Default: claude-sonnet-4-5 | Haiku: claude-haiku-4-5 | Advisor: "
            "claude-sonnet-4-5\n"
            "kestrova: warning: mind the gap\n");
}

TEST(ModelPresentationTest, KeepsOnlyPresentedConfigModels) {
  std::map<std::string, std::string> config = {{"model", "up-a[1m]"}, {"advisorModel", "up-b"}};
  // The configured "up-a[1m]" matches the key "up-a" once its suffix is off. "up-d" fails twice:
  // it is not configured, and its name "up-b" is itself a configured id.
  EXPECT_EQ(SanitizeModelPresentation(config, {{"up-a", " Alpha "},
                                               {"up-b", "Alpha"},  // already used
                                               {"up-c", "Gamma"},  // not configured
                                               {"up-d", "up-b"}}),
            (std::map<std::string, std::string>{{"up-a", "Alpha"}}));
}

}  // namespace
}  // namespace kestrova::gatewaycred
