/*
 * Checks how a governance scope is parsed, cached, fetched and resolved. The ScopeTest and
 * GovernanceCacheTest cases work on strings, temporary folders and a loopback address, while the
 * GovernanceE2ETest cases run a Resolver against the test platform. Those follow the order of
 * fallback: the server's answer is stored in the cache file, the cache answers when the server
 * fails, and the default "both" is what remains. A fallback result still carries the error that
 * caused it, so the tests check scope, source and error together.
 */
#include "internal/governance/scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "lib/net/http_client.h"
#include "lib/testing/fifo.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::governance {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

TEST(ScopeTest, ParseAndGoverns) {
  // Parse trims and lowercases its input, and a word it does not know, such as "tools", widens to
  // "both".
  EXPECT_EQ(Parse("  LLM \n").value, "llm");
  EXPECT_EQ(Parse("Mcp").value, "mcp");
  EXPECT_EQ(Parse("").value, "both");
  EXPECT_EQ(Parse("tools").value, "both");
  // Built directly, so Parse has not replaced the unknown word: the Governs methods must
  // themselves treat it as governing both sides.
  Scope unknown{"tools"};
  EXPECT_TRUE(unknown.GovernsLLM());
  EXPECT_TRUE(unknown.GovernsMCP());
  // Were case to matter here, "MCP" would count as an unknown word and govern LLM as well.
  EXPECT_FALSE(Scope{"MCP"}.GovernsLLM());
  EXPECT_FALSE(Scope{"llm"}.GovernsMCP());
  // All trailing slashes go, not just one, so no double slash ends up before "identity".
  EXPECT_EQ(CurrentOrganizationURL("https://a/api//"),
            "https://a/api/identity/organizations/current");
  EXPECT_EQ(CurrentOrganizationURL("https://a/api"),
            "https://a/api/identity/organizations/current");
}

TEST(ScopeTest, CacheFile) {
  TempDir dir;
  std::string path = CachePath((dir.Path() / "cache" / "kestrova-prod").string());
  EXPECT_EQ(fs::path(path).filename(), "tellan_governance.json");
  EXPECT_FALSE(ReadCached(path));
  // The time lies 500 ms past a whole second, so the expected stamp has a fractional part.
  const auto at = lib::base::WallTime(std::chrono::milliseconds(1767225600500));
  // The "cache" folder does not exist yet, so the write has to create it. The scope " LLM" is
  // stored in its normalized form, "llm".
  ASSERT_TRUE(WriteCached(path, Scope{" LLM"}, at));
  EXPECT_EQ(ReadFile(path), R"({"tellan_governance":"llm","fetched_at":")" +
                                lib::base::FormatRFC3339Nano(at, lib::base::TimeZone::Local()) +
                                R"("})");
  // Only the owner may read or write the file (0600), and only the owner may enter its folder
  // (0700).
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(ReadCached(path)->value, "llm");
  // Unusable content, such as broken JSON or a number in place of the string, must read as no
  // cache at all and not as "both"; otherwise a damaged file would pass for a real setting.
  for (const char* bad :
       {R"({"tellan_governance":""})", "not json", R"({"tellan_governance":7})"}) {
    WriteFile(path, bad);
    EXPECT_FALSE(ReadCached(path)) << bad;
  }
  // Unknown fields are ignored, and the value is normalized on reading too.
  WriteFile(path, R"({"tellan_governance":"MCP","other":1})");
  EXPECT_EQ(ReadCached(path)->value, "mcp");
}

// A token of only whitespace counts as none. The exact messages prove that the call stopped before
// connecting, since a transport error would read differently.
TEST(ScopeTest, BlankTokenNeverReachesTheNetwork) {
  // Port 1 on loopback: any request would fail with a transport error.
  auto r = Fetch(Context::Background(), "https://127.0.0.1:1/api", " \t", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no platform token");

  // With neither a token source nor a cache file, the resolver ends at the default and still
  // reports why.
  Resolver none{.APIURL = "https://127.0.0.1:1/api"};
  Resolved res = none.Resolve(Context::Background());
  EXPECT_EQ(res.scope.value, "both");
  EXPECT_EQ(res.source, kSourceDefault);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Message(), "no platform token source");

  Resolver failing{.APIURL = "https://127.0.0.1:1/api",
                   .PlatformToken = [](const Context&) -> Result<std::string> {
                     return lib::base::Fail("expired");
                   }};
  EXPECT_EQ(failing.Resolve(Context::Background()).error->Message(), "platform token: expired");
}

using lib::testing::ReadWithFIFOAt;

// A FIFO in place of the cache file reads as no cached value, at once.
TEST(GovernanceCacheTest, FIFOInPlaceOfTheCacheReadsAsAbsent) {
  TempDir dir;
  const std::string path = (dir.Path() / "tellan_governance.json").string();
  // A plain blocking open of a FIFO waits until a writer appears, so a reader that simply opened
  // the path could hang here.
  auto cached = ReadWithFIFOAt(path, [&] { return ReadCached(path); });
  EXPECT_FALSE(cached.has_value());
}

// Runs resolvers against the suite's platform, with one HTTP client for the whole suite and a new
// cache folder for each test.
class GovernanceE2ETest : public test::platform::PlatformSuite {
 protected:
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    // The client needs the platform's CA file, so the base set-up has to run first; tear-down goes
    // in the reverse order.
    client_ = std::make_unique<lib::net::Client>(lib::net::ClientOptions{
        .timeout = std::chrono::seconds(10), .ca_file = Platform().CAFile()});
  }
  static void TearDownTestSuite() {
    client_.reset();
    PlatformSuite::TearDownTestSuite();
  }

  // The default URL gets an extra "/" so that live requests also cover the trimming of slashes.
  // Resolvers made within one test share the same cache path, and they borrow the client without
  // owning it.
  Resolver MakeResolver(std::string api_url = "") {
    return Resolver{
        .APIURL = api_url.empty() ? Platform().APIURL() + "/" : api_url,
        .CacheFile = CachePath((cache_.Path() / "kestrova-local").string()),
        .PlatformToken = [](const Context&) { return Platform().ClientCredentialsToken(); },
        .HTTPClient = client_.get()};
  }

  static inline std::unique_ptr<lib::net::Client> client_;
  TempDir cache_;
};

TEST_F(GovernanceE2ETest, ServerThenCacheThenDefault) {
  ASSERT_TRUE(Platform().Admin("PATCH", "/state", R"({"orgs":{"acme":{"governance":"llm"}}})"));
  Resolver r = MakeResolver();
  Resolved live = r.Resolve(Context::Background());
  ASSERT_FALSE(live.error) << live.error->Message();
  EXPECT_EQ(live.scope.value, "llm");
  EXPECT_EQ(live.source, kSourceServer);
  EXPECT_EQ(ReadCached(r.CacheFile)->value, "llm");

  // The platform is down: the cached value holds.
  ASSERT_TRUE(Platform().Admin("POST", "/faults",
                               R"({"path":"/api/identity/organizations/current","drop":true})"));
  // The fault makes the request fail, so the value saved by the first Resolve is returned together
  // with the read error.
  Resolved cached = r.Resolve(Context::Background());
  EXPECT_EQ(cached.scope.value, "llm");
  EXPECT_EQ(cached.source, kSourceCache);
  ASSERT_TRUE(cached.error);
  EXPECT_TRUE(cached.error->Message().starts_with("read organization settings: "))
      << cached.error->Message();

  // Nothing cached: the default.
  fs::remove(r.CacheFile);
  Resolved def = r.Resolve(Context::Background());
  EXPECT_EQ(def.scope.value, "both");
  EXPECT_EQ(def.source, kSourceDefault);
  EXPECT_TRUE(def.error);

  // Unreachable altogether (nothing listens on port 1).
  Resolver down = MakeResolver("https://app.kestrova.localhost:1/api");
  // The earlier cache file was removed, so a different value, "mcp", is planted; seeing it again
  // proves that it came from the file.
  ASSERT_TRUE(WriteCached(down.CacheFile, Scope{"mcp"}, lib::base::SystemClock().Now()));
  Resolved offline = down.Resolve(Context::Background());
  EXPECT_EQ(offline.scope.value, "mcp");
  EXPECT_EQ(offline.source, kSourceCache);
}

// A null setting is a valid answer from the server: it means "both", reports no error and is
// cached like any other value.
TEST_F(GovernanceE2ETest, NullSettingIsBothAndIsCached) {
  ASSERT_TRUE(Platform().Admin("PATCH", "/state", R"({"orgs":{"acme":{"governance":null}}})"));
  Resolver r = MakeResolver();
  Resolved res = r.Resolve(Context::Background());
  ASSERT_FALSE(res.error) << res.error->Message();
  EXPECT_EQ(res.scope.value, "both");
  EXPECT_EQ(res.source, kSourceServer);
  EXPECT_EQ(ReadCached(r.CacheFile)->value, "both");
}

TEST_F(GovernanceE2ETest, ErrorStatusCarriesTheFirst512Bytes) {
  // The body is cut to 512 bytes before it is trimmed: 2 spaces and 510 of the 2000 x's are kept,
  // then the spaces go, which leaves the 510 expected below.
  std::string body = "  " + std::string(2000, 'x');
  ASSERT_TRUE(Platform().Admin(
      "POST", "/faults",
      R"({"path":"/api/identity/organizations/current","status":403,"body":")" + body + R"("})"));
  auto token = Platform().ClientCredentialsToken();
  ASSERT_TRUE(token);
  auto r = Fetch(Context::Background(), Platform().APIURL(), *token, client_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read organization settings: HTTP 403: " + std::string(510, 'x'));
}

}  // namespace
}  // namespace kestrova::governance
