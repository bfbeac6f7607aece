/*
 * Drives credential loading, token fetching and the default lookup against a fake Google server,
 * then checks both the results and the requests the fake logged. One fake serves the whole suite
 * and nothing here resets its log, so tests compare counts with one taken earlier or read the
 * newest entry. The fixture first cuts off the machine's own credentials by unsetting the lookup
 * variables and making the firmware check answer no. Tests layer their own variables and overrides
 * on top, and scope exit undoes them in reverse order.
 */
#include "lib/gcp/auth/auth.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/env.h"
#include "lib/gcp/auth/fake_google.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::gcp::auth {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

const std::vector<std::string> kScopes = {std::string(kCloudPlatformScope)};

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { google_ = new FakeGoogle(); }
  static void TearDownTestSuite() { delete google_; }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a fake that
    // did not start.
    ASSERT_TRUE(google_->Ready()) << "node or openssl missing";
    // Empties the scripted error replies, so one left by an earlier test cannot answer this test's
    // grant.
    ASSERT_TRUE(google_->Control(R"({"tokenErrors":[]})"));
  }
  // Counts since the suite began, not since the test began: take a value first and compare the
  // difference.
  size_t TokenRequests() const { return google_->LogOf("/token").size(); }

  static FakeGoogle* google_;
  // This machine is no Google Cloud machine, whatever its firmware says.
  base::ScopedOverride<std::function<bool()>> not_gce_{MachineIsGoogleCloudSeam(),
                                                       [] { return false; }};
  // nullopt unsets a variable. GCE_METADATA_HOST has to go as well, because it makes
  // OnGoogleCloud() true whatever not_gce_ answers.
  ScopedEnv env_{{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                  {"CLOUDSDK_CONFIG", std::nullopt},
                  {"GCE_METADATA_HOST", std::nullopt}}};
};
FakeGoogle* AuthTest::google_ = nullptr;

TEST_F(AuthTest, ServiceAccountKeyIsExchangedWithAVerifiedRS256Assertion) {
  size_t before = TokenRequests();
  ASSERT_OK_AND_ASSIGN(Credentials creds,
                       CredentialsFromJSON(google_->ServiceAccountKeyJSON("sa@p.iam"), kScopes));
  EXPECT_EQ(creds.project_id, "key-project");
  auto ctx = base::Context::Background();
  ASSERT_OK_AND_ASSIGN(AccessToken tok, creds.token_source->Token(ctx));
  EXPECT_THAT(tok.access_token, HasSubstr("sa-token-"));
  // Reused while valid: one grant for two calls.
  ASSERT_OK_AND_ASSIGN(AccessToken again, creds.token_source->Token(ctx));
  EXPECT_EQ(again.access_token, tok.access_token);
  auto grants = google_->LogOf("/token");
  // Fatal, because back() below needs a non-empty log. The second Token call must have added
  // nothing to it.
  ASSERT_EQ(grants.size(), before + 1);
  const auto& g = grants.back();
  // The fake's own verdict on the signature; the dump shows the whole logged request when it
  // fails.
  EXPECT_EQ(g["verified"], true) << g.dump();
  EXPECT_EQ(g["iss"], "sa@p.iam");
  EXPECT_EQ(g["scope"], kCloudPlatformScope);
  EXPECT_EQ(g["kid"], "kid-1");
}

TEST_F(AuthTest, AssertionSignedWithAnotherKeyIsRefusedAsInvalidGrant) {
  auto other = testing::TempDir();
  auto key = nlohmann::json::parse(google_->ServiceAccountKeyJSON("sa@p.iam"));
  // A key of its own, which the fake's public key does not verify.
  FakeGoogle stranger;
  ASSERT_TRUE(stranger.Ready());
  // Only the private key is swapped. It is still a well-formed key, so loading succeeds and the
  // mismatch shows up only when the assertion reaches the endpoint.
  key["private_key"] = stranger.PrivateKeyPEM();
  ASSERT_OK_AND_ASSIGN(Credentials creds, CredentialsFromJSON(key.dump(), kScopes));
  auto tok = creds.token_source->Token(base::Context::Background());
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().Message(), R"(oauth2: "invalid_grant" "Invalid JWT Signature.")");
  // The typed error carries the status and code apart from the message, so callers need not parse
  // text.
  const RetrieveError* re = tok.error().As<RetrieveError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->status, 400);
  EXPECT_EQ(re->error_code, "invalid_grant");
}

// Covers four reply shapes: a code alone, a code with a description, a body without an error code
// (status line and raw body are quoted instead), and a 200 that still fails because it holds no
// access_token.
TEST_F(AuthTest, TokenEndpointErrorsReadAsGoOauth2Words) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"status":400,"body":{"error":"invalid_grant"}})", R"(oauth2: "invalid_grant")"},
      {R"({"status":401,"body":{"error":"invalid_client","error_description":"no such client"}})",
       R"(oauth2: "invalid_client" "no such client")"},
      {R"({"status":500,"body":"oops"})",
       "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: oops"},
      {R"({"status":200,"body":{"token_type":"Bearer"}})",
       "oauth2: server response missing access_token"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(google_->Control(R"({"tokenErrors":[)" + c.reply + "]}"));
    // A new source per case starts with no cached token, so the call has to reach the endpoint and
    // meet the scripted reply.
    ASSERT_OK_AND_ASSIGN(Credentials creds,
                         CredentialsFromJSON(google_->AuthorizedUserJSON(), kScopes));
    auto tok = creds.token_source->Token(base::Context::Background());
    ASSERT_FALSE(tok.has_value()) << c.reply;
    EXPECT_EQ(tok.error().Message(), c.want);
  }
}

TEST_F(AuthTest, AuthorizedUserFileCausesARefreshGrant) {
  ASSERT_OK_AND_ASSIGN(Credentials creds,
                       CredentialsFromJSON(google_->AuthorizedUserJSON("rt-7"), kScopes));
  EXPECT_EQ(creds.type, CredentialType::kAuthorizedUser);
  EXPECT_EQ(creds.project_id, "quota-p");
  ASSERT_OK_AND_ASSIGN(AccessToken tok, creds.token_source->Token(base::Context::Background()));
  EXPECT_THAT(tok.access_token, HasSubstr("user-token-"));
  // Copies the entry, so it does not depend on how long the log returned by LogOf lives.
  const auto g = google_->LogOf("/token").back();
  EXPECT_EQ(g["grant_type"], "refresh_token");
  EXPECT_EQ(g["refresh_token"], "rt-7");
  EXPECT_EQ(g["client_id"], "cid.apps.googleusercontent.com");
}

TEST_F(AuthTest, TokenIsRenewedTenSecondsBeforeItExpires) {
  // Options keeps a bare pointer to the clock, so the clock is declared before the credentials and
  // outlives them.
  testing::FakeClock clock;
  ASSERT_OK_AND_ASSIGN(Credentials creds, CredentialsFromJSON(google_->AuthorizedUserJSON(),
                                                              kScopes, {.clock = &clock}));
  auto ctx = base::Context::Background();
  size_t before = TokenRequests();
  ASSERT_OK_AND_ASSIGN(AccessToken first, creds.token_source->Token(ctx));
  ASSERT_TRUE(first.expiry.has_value());
  // Exact equality works because the fake clock moves only through Advance.
  EXPECT_EQ(*first.expiry - clock.Now(), std::chrono::seconds(3599));
  // 3599 - 3588 leaves 11 seconds, more than the 10-second margin, so the cached token is
  // returned.
  clock.Advance(std::chrono::seconds(3588));
  ASSERT_OK_AND_ASSIGN(AccessToken same, creds.token_source->Token(ctx));
  EXPECT_EQ(same.access_token, first.access_token);
  // Now exactly 10 seconds are left, and that already counts as too few: the boundary itself
  // triggers a renewal.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_OK_AND_ASSIGN(AccessToken renewed, creds.token_source->Token(ctx));
  EXPECT_NE(renewed.access_token, first.access_token);
  // Three calls, two grants: the first and the renewal.
  EXPECT_EQ(TokenRequests(), before + 2);
}

// These all fail while loading, before a token is requested. A missing type is reported as an
// empty name, and "[1]" is valid JSON but not an object.
TEST_F(AuthTest, CredentialFilesThatCannotServeAreRefused) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"type":"external_account"})", R"(unknown credential type: "external_account")"},
      {R"({"client_email":"a@b"})", R"(unknown credential type: "")"},
      {R"({"type":"service_account","client_email":"a@b","private_key":"nope"})",
       "google: could not parse key"},
      {"[1]", "credentials file is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto creds = CredentialsFromJSON(c.json, kScopes);
    ASSERT_FALSE(creds.has_value()) << c.json;
    EXPECT_THAT(creds.error().Message(), HasSubstr(c.want));
  }
  // The file itself is fine and loads elsewhere in this suite; it is refused only because its type
  // differs from the wanted one.
  auto wrong = CredentialsFromJSONWithType(google_->AuthorizedUserJSON(),
                                           CredentialType::kServiceAccount, kScopes);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(), HasSubstr(R"(expected credential type "service_account")"));
}

TEST_F(AuthTest, DefaultCredentialsComeFromTheEnvironmentThenGcloudsFile) {
  TempDir dir;
  WriteFile(dir.Path() / "sa.json", google_->ServiceAccountKeyJSON("env@p.iam", "env-project"));
  std::filesystem::create_directories(dir.Path() / "gcloud");
  WriteFile(dir.Path() / "gcloud/application_default_credentials.json",
            google_->AuthorizedUserJSON());
  auto ctx = base::Context::Background();

  // Both sources are set at once, so getting the service account proves that the variable wins
  // over gcloud's file.
  ScopedEnv env({{"CLOUDSDK_CONFIG", (dir.Path() / "gcloud").string()},
                 {"GOOGLE_APPLICATION_CREDENTIALS", (dir.Path() / "sa.json").string()}});
  ASSERT_OK_AND_ASSIGN(Credentials from_env, FindDefaultCredentials(ctx, kScopes));
  EXPECT_EQ(from_env.type, CredentialType::kServiceAccount);
  EXPECT_EQ(from_env.project_id, "env-project");

  env.Set("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
  ASSERT_OK_AND_ASSIGN(Credentials from_gcloud, FindDefaultCredentials(ctx, kScopes));
  EXPECT_EQ(from_gcloud.type, CredentialType::kAuthorizedUser);
  // The json field holds the file's text unchanged, not a re-serialized form.
  EXPECT_EQ(from_gcloud.json, google_->AuthorizedUserJSON());

  // Without CLOUDSDK_CONFIG the file is looked for in the home folder.
  env.Set("CLOUDSDK_CONFIG", std::nullopt);
  std::string home = base::Getenv("HOME");
  std::filesystem::create_directories(home + "/.config/gcloud");
  WriteFile(home + "/.config/gcloud/application_default_credentials.json", "{broken");
  // A file that exists but does not parse ends the lookup with an error naming its path, instead
  // of being treated as absent.
  auto broken = FindDefaultCredentials(ctx, kScopes);
  std::filesystem::remove_all(home + "/.config/gcloud");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(),
              HasSubstr("google: error getting credentials using well-known file (" + home +
                        "/.config/gcloud/application_default_credentials.json)"));

  std::string fifo = (dir.Path() / "adc.fifo").string();
  // A plain blocking open of a FIFO waits for a writer, and none ever comes here, so the lookup
  // must notice the file type rather than hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  env.Set("GOOGLE_APPLICATION_CREDENTIALS", fifo);
  auto from_fifo = FindDefaultCredentials(ctx, kScopes);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_THAT(from_fifo.error().Message(), HasSubstr("read " + fifo + ": not a regular file"));

  env.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir.Path() / "missing.json").string());
  // A path named by the variable must work: a missing file is an error, not a reason to try the
  // next source.
  auto missing = FindDefaultCredentials(ctx, kScopes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(),
              HasSubstr("google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS "
                        "environment variable: open "));
}

TEST_F(AuthTest, MetadataServerIsAskedOnlyWhenNamedOrOnGoogleCloud) {
  // The default host points at the fake, so a probe that should not happen
  // is seen instead of going out to the link-local address.
  base::ScopedOverride host(DefaultMetadataHostSeam(), [] { return google_->Host(); });
  auto ctx = base::Context::Background();
  // Counts requests to every path, so a probe for something other than a token would be noticed
  // too.
  size_t before = google_->Log().size();
  // The home folder must hold no gcloud credential file here, since that is looked up before the
  // metadata server.
  auto none = FindDefaultCredentials(ctx, kScopes);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), HasSubstr("google: could not find default credentials."));
  EXPECT_EQ(google_->Log().size(), before) << "the metadata server was probed";
  EXPECT_FALSE(OnGoogleCloud());

  // The firmware check still answers no, so this shows that the variable alone is enough.
  ScopedEnv env({{"GCE_METADATA_HOST", google_->Host()}});
  ASSERT_OK_AND_ASSIGN(Credentials creds, FindDefaultCredentials(ctx, kScopes));
  EXPECT_EQ(creds.type, CredentialType::kMetadata);
  EXPECT_EQ(creds.project_id, "gce-project");
  ASSERT_OK_AND_ASSIGN(AccessToken tok, creds.token_source->Token(ctx));
  EXPECT_THAT(tok.access_token, HasSubstr("gce-token-"));
  auto asked = google_->LogOf("/computeMetadata/v1/instance/service-accounts/default/token");
  ASSERT_FALSE(asked.empty());
  // The metadata server requires the Metadata-Flavor: Google header on requests.
  EXPECT_EQ(asked.back()["metadataFlavor"], "Google");
  // The scope URL is percent-encoded as a query value: ":" becomes %3A and "/" becomes %2F.
  EXPECT_EQ(asked.back()["query"],
            "?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform");

  // The machine's own word is enough without the variable.
  env.Set("GCE_METADATA_HOST", std::nullopt);
  // Hides the fixture's "no" until the test ends. With the variable unset, the host override above
  // keeps the requests on the fake.
  base::ScopedOverride gce(MachineIsGoogleCloudSeam(), [] { return true; });
  ASSERT_OK_AND_ASSIGN(Credentials on_gce, FindDefaultCredentials(ctx, kScopes));
  EXPECT_EQ(on_gce.type, CredentialType::kMetadata);
}

TEST_F(AuthTest, ConcurrentCallersShareOneGrant) {
  ASSERT_OK_AND_ASSIGN(Credentials creds,
                       CredentialsFromJSON(google_->ServiceAccountKeyJSON("c@p.iam"), kScopes));
  size_t before = TokenRequests();
  // Sized up front so that each thread writes its own element: no lock is needed and nothing
  // reallocates.
  std::vector<std::string> got(4);
  {
    // The jthread destructors join at the end of this block, so the results and the log are read
    // only after all four threads finish.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        auto tok = creds.token_source->Token(base::Context::Background());
        // A failure stores its message in place of the token, so a mismatch below prints the
        // reason.
        got[i] = tok ? tok->access_token : tok.error().Message();
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // The callers that did not fetch must have been given the token of the one that did.
  EXPECT_EQ(TokenRequests(), before + 1);
}

}  // namespace
}  // namespace kestrova::lib::gcp::auth
