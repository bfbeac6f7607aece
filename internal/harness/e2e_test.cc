// The attribution notice against the fake platform's harness-token mint.
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/auth/credentials.h"
#include "internal/config/config.h"
#include "internal/harness/harness.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::harness {

namespace json = ::kestrova::lib::json;

namespace {

// Runs the announcement against the fake platform with a real credential file. Each test starts
// without a sign-in and calls SignIn when it needs one.
class AnnounceE2E : public test::platform::PlatformSuite {
 protected:
  void SetUp() override {
    PlatformSuite::SetUp();
    cfg_.Product = "kestrova";
    cfg_.Environment = "local";
    cfg_.Platform.APIURL = Platform().APIURL();
    cfg_.Auth.KeycloakRealmURL = Platform().RealmURL();
    cfg_.Auth.ClientID = "kestrova-cli";
  }
  // A fresh platform sign-in in the user's sealed credential file.
  void SignIn() {
    ASSERT_OK_AND_ASSIGN(std::string token, MachineToken());
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // UserSignIn in the harness code builds its path from the same product and environment, which
    // is how the announcement finds this token.
    auth::CredentialStore store(config::CredentialPath(cfg_.Product, cfg_.Environment));
    // An expiry one hour ahead keeps the token valid for the whole test.
    ASSERT_OK(store.Save({.AccessToken = token, .ExpiresAt = now + 3600, .TokenType = "Bearer"}));
  }
  std::string Announce(std::string_view harness) {
    std::ostringstream out;
    AnnounceGovernedHarnessAttribution(lib::base::Context::Background(), &cfg_, harness, out);
    return out.str();
  }
  config::Config cfg_;
  lib::testing::ScopedEnv ca_{
      {{"CURL_CA_BUNDLE", Platform().CAFile()}, {"SSL_CERT_FILE", Platform().CAFile()}}};
};

TEST_F(AnnounceE2E, AttributedOrNotOrSilent) {
  EXPECT_EQ(Announce("codex"), "");  // not signed in: nothing said, nothing asked
  EXPECT_TRUE(Requests("/identity/token/harness").empty());

  SignIn();
  EXPECT_EQ(Announce("codex"), "kestrova: tool calls attributed to agent \"Codex\"\n");
  std::vector<json::Value> mints = Requests("/identity/token/harness");
  // One announcement asks for exactly one token.
  ASSERT_EQ(mints.size(), 1u);

  std::string refused = Announce("kilo");  // no Kilo agent registered for the organisation
  // Only the fixed start and end are compared, since the text between the brackets is the error
  // message of the failed mint.
  EXPECT_TRUE(refused.starts_with("kestrova: tool calls will not be attributed to an agent ("))
      << refused;
  EXPECT_TRUE(refused.ends_with(")\n")) << refused;

  MarkRequests();
  // An empty harness returns before the sign-in manager is even created, so no request of any kind
  // is expected.
  EXPECT_EQ(Announce(""), "");
  EXPECT_EQ(Requests().size(), 0u);
}

// A platform that never answers the mint holds the launch only as long as
// its context allows.
TEST_F(AnnounceE2E, StalledMintEndsWithTheContext) {
  SignIn();
  // The answer is held back for 600 seconds, while the context below ends after 300 milliseconds,
  // well before the announcement's own limit of 10 seconds.
  ASSERT_OK_AND_ASSIGN(std::string stall,
                       Fault(R"({"path":"/api/identity/token/harness","delay_ms":600000})"));
  lib::base::ScopedContext ctx(
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::milliseconds(300)));
  std::ostringstream out;
  AnnounceGovernedHarnessAttribution(ctx.ctx(), &cfg_, "codex", out);
  // One hit proves that the request reached the stalled endpoint, so the deadline passed during
  // the wait and not before it.
  EXPECT_EQ(FaultHits(stall), 1);
  EXPECT_TRUE(out.str().starts_with("kestrova: tool calls will not be attributed to an agent ("))
      << out.str();
  EXPECT_NE(out.str().find("deadline"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kestrova::harness
