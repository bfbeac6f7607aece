#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "internal/embedded/github/internal.h"
#include "internal/embedded/github/test_fake.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

// Runs a shell command line; its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0) << cmd;
  return out;
}

std::string b64url(std::string_view s) { return base::Base64Encode(s, base::kBase64RawURL); }

base::WallTime realNow() {
  return base::WallTime(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()));
}

class AppKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    const std::string d = keys_->Path().string();
    sh(fmt::format(
        "openssl genrsa -traditional -out {0}/pkcs1.pem 2048 2>/dev/null && "
        "openssl pkcs8 -topk8 -nocrypt -in {0}/pkcs1.pem -out {0}/pkcs8.pem && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {0}/ec.pem "
        "2>/dev/null",
        d));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string KeyFile(const std::string& name) { return (keys_->Path() / name).string(); }
  static TempDir* keys_;
};
TempDir* AppKeyTest::keys_ = nullptr;

TEST_F(AppKeyTest, JWTIsOpenSSLsSignatureOverTheExactHeaderAndClaims) {
  const std::string pkcs1 = ReadFile(KeyFile("pkcs1.pem"));
  std::string one_line;
  for (char c : pkcs1) {
    if (c == '\n') {
      one_line += "\\n";
    } else {
      one_line.push_back(c);
    }
  }
  // A pinned clock: 2026-01-01T00:00:00Z.
  lib::testing::FakeClock clock(base::WallTime(std::chrono::seconds(1767225600)));
  const std::string input = b64url(R"({"typ":"JWT","alg":"RS256"})") + "." +
                            b64url(R"({"iat":1767225540,"exp":1767226140,"iss":"42"})");
  TempDir tmp;
  WriteFile(tmp.Path() / "input", input);
  const std::string want_sig = b64url(sh(fmt::format(
      "openssl dgst -sha256 -sign {} {}", KeyFile("pkcs1.pem"), (tmp.Path() / "input").string())));
  ASSERT_FALSE(want_sig.empty());
  for (const std::string& text : {pkcs1, ReadFile(KeyFile("pkcs8.pem")), one_line}) {
    ASSERT_OK_AND_ASSIGN(RsaKey key, parsePrivateKey(text));
    AppAuth auth({.app_id = 42,
                  .key = key,
                  .installation_id = 1,
                  .api_base = "https://x/",
                  .clock = &clock});
    ASSERT_OK_AND_ASSIGN(std::string jwt, auth.appJWT());
    EXPECT_EQ(jwt, input + "." + want_sig);
  }
}

TEST_F(AppKeyTest, KeyRefusals) {
  const std::string pkcs1 = ReadFile(KeyFile("pkcs1.pem"));
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"ec", ReadFile(KeyFile("ec.pem")), "GitHub App private key is not an RSA key"},
      {"no pem", "not a key at all", "GitHub App private key is not valid PEM"},
      {"garbage block", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "GitHub App private key could not be parsed as PKCS#1 or PKCS#8 RSA"},
  };
  for (const auto& c : cases) {
    auto k = parsePrivateKey(c.text);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().Message(), c.error) << c.name;
  }
  // Real line feeds: a "\n" text after the block is left alone.
  EXPECT_OK(parsePrivateKey(pkcs1 + "comment with a \\n in it\n"));
  // Any label: the first block is taken as it is.
  std::string relabelled = pkcs1;
  for (auto [from, to] : {std::pair{"BEGIN RSA PRIVATE KEY", "BEGIN SOMETHING"},
                          std::pair{"END RSA PRIVATE KEY", "END SOMETHING"}}) {
    relabelled.replace(relabelled.find(from), std::string_view(from).size(), to);
  }
  EXPECT_OK(parsePrivateKey("  \n" + relabelled));
}

// ---- Against the fake ------------------------------------------------------

class AppAuthTest : public FakeGitHubTest {
 protected:
  std::shared_ptr<AppAuth> Auth(int64_t installation_id, std::string org) {
    auto key = parsePrivateKey(ReadFile(Fake().AppKeyPKCS1()));
    EXPECT_TRUE(key);
    return std::make_shared<AppAuth>(AppAuth::Params{.app_id = Fake().AppID(),
                                                     .key = *key,
                                                     .installation_id = installation_id,
                                                     .org = std::move(org),
                                                     .api_base = Fake().PublicBase(),
                                                     .ca_file = Fake().CAFile(),
                                                     .clock = &clock_});
  }
  int Count(std::string_view method, std::string_view path_prefix) {
    int n = 0;
    for (const auto& r : Requests()) {
      if (r["method"] == method && r["path"].get<std::string>().starts_with(path_prefix)) ++n;
    }
    return n;
  }
  lib::testing::FakeClock clock_{realNow()};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AppAuthTest, LookupAndMintCarryTheJWTAndGitHubsHeaders) {
  auto auth = Auth(0, Fake().AppOrg());
  ASSERT_OK_AND_ASSIGN(std::string token, auth->Token(ctx_));
  EXPECT_THAT(token, ::testing::StartsWith("ghs_"));
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/orgs/octokit-fixture-org/installation");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["path"],
            fmt::format("/app/installations/{}/access_tokens", Fake().InstallationID()));
  ASSERT_OK_AND_ASSIGN(std::string jwt, auth->appJWT());
  for (const auto& r : log) {
    EXPECT_EQ(r["status"].get<int>() / 100, 2) << r.dump();
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + jwt);
    EXPECT_EQ(r["headers"]["accept"], "application/vnd.github+json");
    EXPECT_EQ(r["headers"]["x-github-api-version"], "2022-11-28");
    EXPECT_EQ(r["headers"]["user-agent"], "kestrova");
  }
}

TEST_F(AppAuthTest, RefreshMarginOfFiveMinutes) {
  ASSERT_OK(Fake().Settings(R"({"token_ttl_s": 360})"));
  auto auth = Auth(Fake().InstallationID(), "");
  ASSERT_OK_AND_ASSIGN(std::string first, auth->Token(ctx_));
  // 6 minutes left: reused.
  ASSERT_OK_AND_ASSIGN(std::string again, auth->Token(ctx_));
  EXPECT_EQ(again, first);
  EXPECT_EQ(Count("POST", "/app/installations/"), 1);
  // 4 minutes left: minted anew. The fake's clock moves with ours.
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_OK(Fake().Settings(R"({"clock_offset_s": 120})"));
  ASSERT_OK_AND_ASSIGN(std::string later, auth->Token(ctx_));
  EXPECT_NE(later, first);
  EXPECT_EQ(Count("POST", "/app/installations/"), 2);
  EXPECT_EQ(Count("GET", "/orgs/"), 0) << "a configured installation is never looked up";
}

TEST_F(AppAuthTest, ConcurrentCallersMintOnce) {
  auto auth = Auth(0, Fake().AppOrg());
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (auto& t : tokens) {
    threads.emplace_back([&auth, &t] {
      auto r = auth->Token(base::Context::Background());
      t = r ? *r : r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_EQ(Count("POST", "/app/installations/"), 1);
  EXPECT_EQ(Count("GET", "/orgs/"), 1);
}

TEST_F(AppAuthTest, MintNotFoundRepeatsTheLookupOnlyForAnOrg) {
  const std::string mint =
      fmt::format("/app/installations/{}/access_tokens", Fake().InstallationID());
  for (bool by_org : {true, false}) {
    SCOPED_TRACE(by_org ? "org" : "installation id");
    ASSERT_OK(Fake().Reset());
    ASSERT_OK(Fake().AddFault(fmt::format(
        R"({{"method":"POST","path":"{}","status":404,"body":{{"message":"Not Found"}},"times":1}})",
        mint)));
    auto auth = by_org ? Auth(0, Fake().AppOrg()) : Auth(Fake().InstallationID(), "");
    auto failed = auth->Token(ctx_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(),
              "minting a GitHub App installation token: HTTP 404: Not Found");
    EXPECT_EQ(auth->installationIDForTest(), by_org ? 0 : Fake().InstallationID());
    ASSERT_OK(auth->Token(ctx_));
    EXPECT_EQ(Count("GET", "/orgs/"), by_org ? 2 : 0);
  }
}

TEST_F(AppAuthTest, OversizedAnswerIsCutAndNotJSON) {
  // A valid token answer, one byte past the cap: only the cut makes it fail.
  std::string answer = R"({"token":"ghs_big","expires_at":"2030-01-01T00:00:00Z","pad":")";
  answer += std::string(kAppAnswerCap + 1 - answer.size() - 2, 'a') + "\"}";
  ASSERT_EQ(answer.size(), kAppAnswerCap + 1);
  ASSERT_OK(Fake().AddFault(json::Value{
      {"method", "POST"}, {"path", "/app/installations/*"}, {"status", 200}, {"body", answer}}
                                .dump()));
  auto auth = Auth(Fake().InstallationID(), "");
  auto r = auth->Token(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "minting a GitHub App installation token: HTTP 200: response is not valid JSON");
}

TEST_F(AppAuthTest, TransportAndReadFailures) {
  ASSERT_OK(Fake().AddFault(
      R"({"method":"POST","path":"/app/installations/*","status":201,"cut":true,"times":1})"));
  auto auth = Auth(Fake().InstallationID(), "");
  auto cut = auth->Token(ctx_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "minting a GitHub App installation token: HTTP 201: reading the response failed");
  ASSERT_OK(Fake().AddFault(R"({"method":"POST","path":"/app/installations/*","drop":true})"));
  auto dropped = auth->Token(ctx_);
  ASSERT_FALSE(dropped);
  // The transport's own failure, without the method and address in front.
  EXPECT_THAT(dropped.error().Message(),
              ::testing::StartsWith("minting a GitHub App installation token: request failed: "));
  EXPECT_THAT(dropped.error().Message(), ::testing::Not(HasSubstr("https://")));
}

TEST_F(AppAuthTest, AnswersWithoutTokenOrExpiry) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"expires_at":"2030-01-01T00:00:00Z"})",
       "minting a GitHub App installation token: response has no token"},
      {R"({"token":"ghs_x","expires_at":"soon"})",
       "minting a GitHub App installation token: response has no valid expires_at"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    ASSERT_OK(Fake().AddFault(fmt::format(
        R"({{"method":"POST","path":"/app/installations/*","status":201,"body":{}}})", c.body)));
    auto r = Auth(Fake().InstallationID(), "")->Token(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(R"({"method":"GET","path":"/orgs/*","status":200,"body":{}})"));
  auto r = Auth(0, Fake().AppOrg())->Token(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "looking up the GitHub App installation for org \"octokit-fixture-org\": response has "
            "no installation id");
}

TEST_F(AppAuthTest, TransportSendsTheTokenOnlyToTheAPIHostAndDropsItOn401) {
  auto auth = Auth(Fake().InstallationID(), "");
  auto api_host = gh::ParseURL(Fake().PublicBase())->host;
  auto authorizer = installationAuthorizer(auth, api_host);
  ASSERT_OK_AND_ASSIGN(gh::URL archive, gh::ParseURL("https://" + Fake().ArchiveHost() + "/x"));
  ASSERT_OK_AND_ASSIGN(auto none, authorizer->Authorize(ctx_, archive));
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(Requests().size(), 0u) << "no token is minted for another host";

  ASSERT_OK_AND_ASSIGN(gh::URL api, gh::ParseURL(Fake().PublicBase() + "repos/o/r"));
  ASSERT_OK_AND_ASSIGN(auto first, authorizer->Authorize(ctx_, api));
  ASSERT_TRUE(first);
  // A 401 for a token that is no longer the cached one changes nothing.
  authorizer->Rejected("Bearer ghs_stale");
  ASSERT_OK_AND_ASSIGN(auto same, authorizer->Authorize(ctx_, api));
  EXPECT_EQ(same, first);
  authorizer->Rejected(*first);
  ASSERT_OK_AND_ASSIGN(auto fresh, authorizer->Authorize(ctx_, api));
  EXPECT_NE(fresh, first);
  EXPECT_EQ(Count("POST", "/app/installations/"), 2);
}

}  // namespace
}  // namespace kestrova::embedded::github
