#include "internal/embedded/gcpauth/gcpauth.h"

#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/embedded/gcpauth/sakey.h"
#include "lib/base/log.h"
#include "lib/gcp/auth/fake_google.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::gcpauth {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::gcp::auth::FakeGoogle;
using lib::testing::FakeClock;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace gauth = lib::gcp::auth;

const std::vector<std::string> kScopes = {std::string(gauth::kCloudPlatformScope)};

class GcpauthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { google_ = new FakeGoogle(); }
  static void TearDownTestSuite() { delete google_; }
  void SetUp() override {
    ASSERT_TRUE(google_->Ready()) << "node or openssl missing";
    ASSERT_TRUE(google_->Control(
        R"({"tokenErrors":[],"userExpiresIn":3599,"userinfo":{"status":200,"email":"user@example.com"}})"));
    WriteFile(dir_.Path() / "adc.json", google_->AuthorizedUserJSON());
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
    std::filesystem::create_directories(dir_.Path() / "tmp");
    env_.Set("TMPDIR", (dir_.Path() / "tmp").string());
  }
  size_t TokenRequests() const { return google_->LogOf("/token").size(); }
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.Path() / "tmp"))
      out.push_back(e.path().filename().string());
    return out;
  }
  // A source over the authorized-user file, with a clock and a load count.
  std::shared_ptr<Source> CountingSource(FakeClock* clock, std::atomic<int>* loads,
                                         std::atomic<bool>* fail_load = nullptr) {
    auto src = Source::FromLoader(
        [this, clock, loads, fail_load]() -> lib::base::Result<Credentials> {
          ++*loads;
          if (fail_load && *fail_load) return Fail("adc file vanished");
          return gauth::CredentialsFromJSON(google_->AuthorizedUserJSON(), kScopes,
                                            gauth::Options{.clock = clock});
        },
        {.clock = clock, .userinfo_url = google_->Base() + "/v1/userinfo"});
    return src ? *src : nullptr;
  }

  static FakeGoogle* google_;
  TempDir dir_;
  ScopedEnv env_{{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                  {"CLOUDSDK_CONFIG", std::nullopt},
                  {"GCE_METADATA_HOST", std::nullopt}}};
  lib::base::ScopedOverride<std::function<bool()>> not_gce_{gauth::MachineIsGoogleCloudSeam(),
                                                            [] { return false; }};
};
FakeGoogle* GcpauthTest::google_ = nullptr;

TEST_F(GcpauthTest, OneInvalidGrantLeadsToExactlyOneHeal) {
  ASSERT_OK_AND_ASSIGN(auto source, New(lib::base::Context::Background()));
  auto ctx = lib::base::Context::Background();
  ASSERT_TRUE(google_->Control(R"({"tokenErrors":[{"error":"invalid_grant"}]})"));
  size_t before = TokenRequests();
  lib::base::LogCapture log;
  ASSERT_OK_AND_ASSIGN(AccessToken tok, source->Token(ctx));
  EXPECT_THAT(tok.access_token, HasSubstr("user-token-"));
  // The failed grant and the one after the re-read: nothing more.
  EXPECT_EQ(TokenRequests(), before + 2);
  EXPECT_THAT(log.Text(), HasSubstr("gcpauth: recovered from a Google credential reauth failure "
                                    "by re-reading application default credentials"));

  // One heal: the recovery is logged once.
  std::string text = log.Text();
  EXPECT_EQ(text.find("gcpauth: recovered"), text.rfind("gcpauth: recovered"));
}

TEST_F(GcpauthTest, ReReadsAtMostOncePerCooldown) {
  FakeClock clock;
  std::atomic<int> loads = 0;
  auto source = CountingSource(&clock, &loads);
  ASSERT_NE(source, nullptr);
  auto ctx = lib::base::Context::Background();
  // Tokens that are stale at once, so every call asks the endpoint.
  ASSERT_TRUE(google_->Control(R"({"userExpiresIn":5,"tokenErrors":[{"error":"invalid_grant"}]})"));
  ASSERT_OK(source->Token(ctx));
  EXPECT_EQ(loads, 2);

  // 5 seconds later the new inner source fails too: no second re-read.
  ASSERT_TRUE(google_->Control(
      R"({"tokenErrors":[{"error":"invalid_grant","error_description":"late"}]})"));
  clock.Advance(std::chrono::seconds(5));
  auto refused = source->Token(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), R"(oauth2: "invalid_grant" "late")");
  EXPECT_EQ(loads, 2);

  clock.Advance(kReloadCooldown);
  ASSERT_TRUE(google_->Control(R"({"tokenErrors":[{"error":"INVALID_GRANT"}]})"));
  ASSERT_OK(source->Token(ctx));
  EXPECT_EQ(loads, 3) << "upper-case invalid_grant is a reauth failure too";
}

TEST_F(GcpauthTest, FailedReReadLogsAndReturnsTheTokenErrorWithoutStartingTheCooldown) {
  FakeClock clock;
  std::atomic<int> loads = 0;
  std::atomic<bool> fail_load = false;
  auto source = CountingSource(&clock, &loads, &fail_load);
  ASSERT_NE(source, nullptr);
  fail_load = true;
  auto ctx = lib::base::Context::Background();
  lib::base::LogCapture log;
  ASSERT_TRUE(google_->Control(R"({"tokenErrors":[{"error":"invalid_rapt"}]})"));
  auto first = source->Token(ctx);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), R"(oauth2: "invalid_rapt")");
  EXPECT_THAT(log.Text(),
              HasSubstr("gcpauth: could not re-read application default credentials: adc file "
                        "vanished"));
  // No cool-down began: the next reauth failure re-reads at once.
  fail_load = false;
  ASSERT_TRUE(google_->Control(R"({"tokenErrors":[{"error":"invalid_rapt"}]})"));
  ASSERT_OK(source->Token(ctx));
  EXPECT_EQ(loads, 3);
}

TEST_F(GcpauthTest, SecondFailureAfterTheReReadNamesBoth) {
  FakeClock clock;
  std::atomic<int> loads = 0;
  auto source = CountingSource(&clock, &loads);
  ASSERT_TRUE(google_->Control(
      R"({"tokenErrors":[{"error":"invalid_grant"},{"status":503,"body":"down"}]})"));
  auto tok = source->Token(lib::base::Context::Background());
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().Message(),
            "oauth2: \"invalid_grant\" (retry after re-reading application default credentials "
            "also failed: oauth2: cannot fetch token: 503 Service Unavailable\nResponse: down)");
  EXPECT_NE(tok.error().As<gauth::RetrieveError>(), nullptr);
}

TEST_F(GcpauthTest, OtherFailuresPassThroughWithoutReRead) {
  FakeClock clock;
  std::atomic<int> loads = 0;
  auto source = CountingSource(&clock, &loads);
  ASSERT_TRUE(google_->Control(R"({"tokenErrors":[{"error":"invalid_client"}]})"));
  size_t before = TokenRequests();
  auto tok = source->Token(lib::base::Context::Background());
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().Message(), R"(oauth2: "invalid_client")");
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(TokenRequests(), before + 1);
}

// Fails with invalid_grant until every caller is inside, so both see the
// same failed source.
class RendezvousSource final : public gauth::TokenSource {
 public:
  explicit RendezvousSource(std::latch* all_in) : all_in_(all_in) {}
  lib::base::Result<AccessToken> Token(const Context&) override {
    all_in_->arrive_and_wait();
    return Fail("oauth2: \"invalid_grant\"");
  }

 private:
  std::latch* all_in_;
};
class OkSource final : public gauth::TokenSource {
 public:
  lib::base::Result<AccessToken> Token(const Context&) override {
    return AccessToken{.access_token = "fresh"};
  }
};

TEST_F(GcpauthTest, ConcurrentReauthFailuresCauseOneReRead) {
  std::latch all_in(2);
  std::atomic<int> loads = 0;
  auto src = Source::FromLoader(
      [&]() -> lib::base::Result<Credentials> {
        int n = ++loads;
        Credentials c;
        if (n == 1)
          c.token_source = std::make_shared<RendezvousSource>(&all_in);
        else
          c.token_source = std::make_shared<OkSource>();
        return c;
      },
      {});
  ASSERT_TRUE(src.has_value());
  std::string got[2];
  {
    std::jthread a([&] {
      auto t = (*src)->Token(lib::base::Context::Background());
      got[0] = t ? t->access_token : t.error().Message();
    });
    std::jthread b([&] {
      auto t = (*src)->Token(lib::base::Context::Background());
      got[1] = t ? t->access_token : t.error().Message();
    });
  }
  EXPECT_EQ(got[0], "fresh");
  EXPECT_EQ(got[1], "fresh");
  EXPECT_EQ(loads, 2);
}

TEST_F(GcpauthTest, PrincipalEmailFromTheKeyOrFromUserinfo) {
  auto ctx = lib::base::Context::Background();
  auto sa = Source::FromLoader(
      [&] {
        return gauth::CredentialsFromJSON(google_->ServiceAccountKeyJSON("sa@p.iam"), kScopes);
      },
      {.userinfo_url = google_->Base() + "/v1/userinfo"});
  ASSERT_TRUE(sa.has_value());
  size_t before = google_->LogOf("/v1/userinfo").size();
  ASSERT_OK_AND_ASSIGN(std::string sa_email, (*sa)->PrincipalEmail(ctx));
  EXPECT_EQ(sa_email, "sa@p.iam");
  EXPECT_EQ(google_->LogOf("/v1/userinfo").size(), before);

  FakeClock clock;
  std::atomic<int> loads = 0;
  auto user = CountingSource(&clock, &loads);
  ASSERT_OK_AND_ASSIGN(std::string email, user->PrincipalEmail(ctx));
  EXPECT_EQ(email, "user@example.com");
  auto asked = google_->LogOf("/v1/userinfo");
  ASSERT_EQ(asked.size(), before + 1);
  EXPECT_THAT(asked.back()["authorization"].get<std::string>(), HasSubstr("Bearer user-token-"));
  ASSERT_OK_AND_ASSIGN(std::string cached, user->PrincipalEmail(ctx));
  EXPECT_EQ(cached, email);
  EXPECT_EQ(google_->LogOf("/v1/userinfo").size(), before + 1);
}

TEST_F(GcpauthTest, PrincipalEmailFailuresTellHowToNameTheUser) {
  auto ctx = lib::base::Context::Background();
  // A service-account key without client_email falls back to userinfo.
  auto key = nlohmann::json::parse(google_->ServiceAccountKeyJSON("x@p.iam"));
  key["client_email"] = "";
  auto no_email = Source::FromLoader(
      [&]() -> lib::base::Result<Credentials> {
        // The key's JSON, with tokens the fake hands out without an issuer.
        auto c = gauth::CredentialsFromJSON(google_->AuthorizedUserJSON(), kScopes);
        if (c) c->json = key.dump();
        return c;
      },
      {.userinfo_url = google_->Base() + "/v1/userinfo"});
  ASSERT_TRUE(no_email.has_value());
  ASSERT_TRUE(google_->Control(R"({"userinfo":{"status":403}})"));
  auto denied = (*no_email)->PrincipalEmail(ctx);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(),
            "look up Google principal email: userinfo returned HTTP 403 (set the database user "
            "explicitly, e.g. KESTROVA_PG_USER, if this credential has no email scope)");

  ASSERT_TRUE(google_->Control(R"({"userinfo":{"status":200,"email":""}})"));
  auto empty = (*no_email)->PrincipalEmail(ctx);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "the Google userinfo response carried no email (set the database user explicitly, "
            "e.g. KESTROVA_PG_USER)");
}

TEST_F(GcpauthTest, DefaultCredentialsMissingIsWorded) {
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
  auto src = New(lib::base::Context::Background());
  ASSERT_FALSE(src.has_value());
  EXPECT_THAT(src.error().Message(),
              HasSubstr("resolve Google application default credentials: google: could not find "
                        "default credentials."));
}

TEST_F(GcpauthTest, ServiceAccountKeyIsCheckedInOrder) {
  auto good = nlohmann::json::parse(google_->ServiceAccountKeyJSON("k@p.iam"));
  auto with = [&](const char* key, nlohmann::json value) {
    auto k = good;
    k[key] = value;
    return k.dump();
  };
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"{not json", "service-account key is not valid JSON"},
      {with("type", "authorized_user"),
       R"(service-account key must have "type": "service_account")"},
      {with("client_email", ""), "service-account key has no client_email"},
      {with("private_key", ""), "service-account key has no private_key"},
      {with("private_key", "MIIEv..."), "service-account key private_key is not PEM-encoded"},
      {with("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "service-account key was rejected by the Google credentials parser"},
  };
  for (const auto& c : cases) {
    auto key = UseServiceAccountKey(c.key);
    ASSERT_FALSE(key.has_value()) << c.want;
    EXPECT_EQ(key.error().Message(), c.want);
  }
  EXPECT_THAT(TempEntries(), IsEmpty());
  EXPECT_THAT(GcloudEnv(), IsEmpty());
}

TEST_F(GcpauthTest, OverrideKeyFolderIsPrivateAndOneAtATime) {
  mode_t old_mask = ::umask(0);
  auto key = UseServiceAccountKey(google_->ServiceAccountKeyJSON("k@p.iam", "kp"));
  ::umask(old_mask);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ((*key)->ClientEmail(), "k@p.iam");
  EXPECT_EQ((*key)->ProjectID(), "kp");

  auto entries = TempEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], ::testing::StartsWith("kestrova-gcloud-sa-"));
  std::string dir = (dir_.Path() / "tmp" / entries[0]).string();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/key.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lib::testing::ReadFile(dir + "/key.json"),
            google_->ServiceAccountKeyJSON("k@p.iam", "kp"));
  EXPECT_THAT(GcloudEnv(), ::testing::ElementsAre(
                               "CLOUDSDK_CONFIG=" + dir,
                               "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE=" + dir + "/key.json"));

  // Sources made now use the key, not the application default credentials.
  ASSERT_OK_AND_ASSIGN(auto source, New(lib::base::Context::Background()));
  ASSERT_OK_AND_ASSIGN(AccessToken tok, source->Token(lib::base::Context::Background()));
  EXPECT_THAT(tok.access_token, HasSubstr("sa-token-"));
  EXPECT_EQ(google_->LogOf("/token").back()["iss"], "k@p.iam");

  auto second = UseServiceAccountKey(google_->ServiceAccountKeyJSON("other@p.iam"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "a service-account key override is already active");
  EXPECT_EQ(TempEntries().size(), 1u);

  ASSERT_OK((*key)->Close());
  EXPECT_THAT(TempEntries(), IsEmpty());
  EXPECT_THAT(GcloudEnv(), IsEmpty());
  ASSERT_OK((*key)->Close());

  ASSERT_OK_AND_ASSIGN(auto next, UseServiceAccountKey(google_->ServiceAccountKeyJSON("o@p.iam")));
  EXPECT_EQ(next->ClientEmail(), "o@p.iam");
  ASSERT_OK(next->Close());
}

}  // namespace
}  // namespace kestrova::embedded::gcpauth
