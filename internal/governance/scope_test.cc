#include "internal/governance/scope.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "lib/net/http_client.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace kestrova::governance {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using test::platform::FakePlatform;

TEST(ScopeTest, ParseAndGoverns) {
  EXPECT_EQ(Parse("  LLM \n").value, "llm");
  EXPECT_EQ(Parse("Mcp").value, "mcp");
  EXPECT_EQ(Parse("").value, "both");
  EXPECT_EQ(Parse("tools").value, "both");
  Scope unknown{"tools"};
  EXPECT_TRUE(unknown.GovernsLLM());
  EXPECT_TRUE(unknown.GovernsMCP());
  EXPECT_FALSE(Scope{"MCP"}.GovernsLLM());
  EXPECT_FALSE(Scope{"llm"}.GovernsMCP());
  EXPECT_EQ(CurrentOrganizationURL("https://a/api//"), "https://a/api/identity/organizations/current");
  EXPECT_EQ(CurrentOrganizationURL("https://a/api"), "https://a/api/identity/organizations/current");
}

TEST(ScopeTest, CacheFile) {
  TempDir dir;
  std::string path = CachePath((dir.Path() / "cache" / "kestrova-prod").string());
  EXPECT_EQ(fs::path(path).filename(), "tellan_governance.json");
  EXPECT_FALSE(ReadCached(path));
  const auto at = lib::base::WallTime(std::chrono::milliseconds(1767225600500));
  ASSERT_TRUE(WriteCached(path, Scope{" LLM"}, at));
  EXPECT_EQ(ReadFile(path), R"({"tellan_governance":"llm","fetched_at":")" +
                                lib::base::FormatRFC3339Nano(at, lib::base::TimeZone::Local()) + R"("})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ReadCached(path)->value, "llm");
  for (const char* bad : {R"({"tellan_governance":""})", "not json", R"({"tellan_governance":7})"}) {
    WriteFile(path, bad);
    EXPECT_FALSE(ReadCached(path)) << bad;
  }
  WriteFile(path, R"({"tellan_governance":"MCP","other":1})");
  EXPECT_EQ(ReadCached(path)->value, "mcp");
}

TEST(ScopeTest, BlankTokenNeverReachesTheNetwork) {
  // Port 1 on loopback: any request would fail with a transport error.
  auto r = Fetch(Context::Background(), "https://127.0.0.1:1/api", " \t", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no platform token");

  Resolver none{.APIURL = "https://127.0.0.1:1/api"};
  Resolved res = none.Resolve(Context::Background());
  EXPECT_EQ(res.scope.value, "both");
  EXPECT_EQ(res.source, kSourceDefault);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Message(), "no platform token source");

  Resolver failing{.APIURL = "https://127.0.0.1:1/api",
                   .PlatformToken = [](const Context&) -> Result<std::string> { return lib::base::Fail("expired"); }};
  EXPECT_EQ(failing.Resolve(Context::Background()).error->Message(), "platform token: expired");
}

class GovernanceE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto pf = FakePlatform::Start(dir_->Path() / "platform");
    ASSERT_TRUE(pf.has_value()) << pf.error().Message();
    pf_ = pf->release();
    client_ = new lib::net::Client(lib::net::ClientOptions{.timeout = std::chrono::seconds(10), .ca_file = pf_->CAFile()});
  }
  static void TearDownTestSuite() {
    delete client_;
    delete pf_;
    delete dir_;
  }
  void TearDown() override { ASSERT_TRUE(pf_->Reset().has_value()); }

  Resolver MakeResolver(std::string api_url = "") {
    return Resolver{.APIURL = api_url.empty() ? pf_->APIURL() + "/" : api_url,
                    .CacheFile = CachePath((cache_.Path() / "kestrova-local").string()),
                    .PlatformToken = [](const Context&) { return pf_->ClientCredentialsToken(); },
                    .HTTPClient = client_};
  }

  static TempDir* dir_;
  static FakePlatform* pf_;
  static lib::net::Client* client_;
  TempDir cache_;
};
TempDir* GovernanceE2ETest::dir_ = nullptr;
FakePlatform* GovernanceE2ETest::pf_ = nullptr;
lib::net::Client* GovernanceE2ETest::client_ = nullptr;

TEST_F(GovernanceE2ETest, ServerThenCacheThenDefault) {
  ASSERT_TRUE(pf_->Admin("PATCH", "/state", R"({"orgs":{"acme":{"governance":"llm"}}})"));
  Resolver r = MakeResolver();
  Resolved live = r.Resolve(Context::Background());
  ASSERT_FALSE(live.error) << live.error->Message();
  EXPECT_EQ(live.scope.value, "llm");
  EXPECT_EQ(live.source, kSourceServer);
  EXPECT_EQ(ReadCached(r.CacheFile)->value, "llm");

  // The platform is down: the cached value holds.
  ASSERT_TRUE(pf_->Admin("POST", "/faults", R"({"path":"/api/identity/organizations/current","drop":true})"));
  Resolved cached = r.Resolve(Context::Background());
  EXPECT_EQ(cached.scope.value, "llm");
  EXPECT_EQ(cached.source, kSourceCache);
  ASSERT_TRUE(cached.error);
  EXPECT_TRUE(cached.error->Message().starts_with("read organization settings: ")) << cached.error->Message();

  // Nothing cached: the default.
  fs::remove(r.CacheFile);
  Resolved def = r.Resolve(Context::Background());
  EXPECT_EQ(def.scope.value, "both");
  EXPECT_EQ(def.source, kSourceDefault);
  EXPECT_TRUE(def.error);

  // Unreachable altogether (nothing listens on port 1).
  Resolver down = MakeResolver("https://app.kestrova.localhost:1/api");
  ASSERT_TRUE(WriteCached(down.CacheFile, Scope{"mcp"}, lib::base::SystemClock().Now()));
  Resolved offline = down.Resolve(Context::Background());
  EXPECT_EQ(offline.scope.value, "mcp");
  EXPECT_EQ(offline.source, kSourceCache);
}

TEST_F(GovernanceE2ETest, NullSettingIsBothAndIsCached) {
  ASSERT_TRUE(pf_->Admin("PATCH", "/state", R"({"orgs":{"acme":{"governance":null}}})"));
  Resolver r = MakeResolver();
  Resolved res = r.Resolve(Context::Background());
  ASSERT_FALSE(res.error) << res.error->Message();
  EXPECT_EQ(res.scope.value, "both");
  EXPECT_EQ(res.source, kSourceServer);
  EXPECT_EQ(ReadCached(r.CacheFile)->value, "both");
}

TEST_F(GovernanceE2ETest, ErrorStatusCarriesTheFirst512Bytes) {
  std::string body = "  " + std::string(2000, 'x');
  ASSERT_TRUE(pf_->Admin("POST", "/faults",
                         R"({"path":"/api/identity/organizations/current","status":403,"body":")" + body + R"("})"));
  auto token = pf_->ClientCredentialsToken();
  ASSERT_TRUE(token);
  auto r = Fetch(Context::Background(), pf_->APIURL(), *token, client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read organization settings: HTTP 403: " + std::string(510, 'x'));
}

}  // namespace
}  // namespace kestrova::governance
