#include "internal/toolrouter/client.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/net/http_server.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace kestrova::toolrouter {
namespace {

using lib::base::Base64Encode;
using lib::base::kBase64RawURL;

std::string Token(const std::string& payload, bool signature = true) {
  return "e30." + Base64Encode(payload, kBase64RawURL) + (signature ? ".sig" : "");
}

TEST(OrgSlugFromJWTTest, Table) {
  struct Case {
    std::string token;
    std::string want;  // slug, or the error text
    bool ok;
  } cases[] = {
      {Token(R"({"organization_name":"acme"})"), "acme", true},
      {Token(R"({"organization_name":"acme"})", false), "acme", true},
      {Token(R"({"organization_name":"ab","x":"y1"})"), "ab", true},  // needs padding
      {"onlyonepart", "malformed JWT", false},
      {Token(R"({"organization_name":""})"), "no organization_name claim in token", false},
      {Token(R"({"sub":"u"})"), "no organization_name claim in token", false},
      {Token(R"({"organization_name":"evil.com/x"})"),
       "organization_name claim \"evil.com/x\" is not a valid DNS label", false},
      {Token(R"({"organization_name":"a@b"})"),
       "organization_name claim \"a@b\" is not a valid DNS label", false},
      {Token(R"({"organization_name":"host:443"})"),
       "organization_name claim \"host:443\" is not a valid DNS label", false},
      {Token(R"({"organization_name":"-acme"})"),
       "organization_name claim \"-acme\" is not a valid DNS label", false},
  };
  for (const Case& c : cases) {
    auto got = OrgSlugFromJWT(c.token);
    if (c.ok) {
      ASSERT_TRUE(got) << c.token << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  auto bad = OrgSlugFromJWT("a.!!!.c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode JWT payload: "));
}

TEST(ClientTest, ArgumentChecksSendNothing) {
  int token_calls = 0;
  Client c("https://127.0.0.1:1/narvex/api", [&]() -> lib::base::Result<std::string> {
    ++token_calls;
    return std::string("t");
  });
  auto ctx = lib::base::Context::Background();
  EXPECT_EQ(c.List(ctx, "").error().Message(), "instanceID is required");
  EXPECT_EQ(c.Describe(ctx, {}).error().Message(), "at least one tool identifier is required");
  EXPECT_EQ(c.Describe(ctx, {.Tools = {{"a", "b"}, {"c", ""}}}).error().Message(),
            "tools[1]: server_id and tool_name are required");
  EXPECT_EQ(token_calls, 0);
}

// A local server stands in for the router's error replies.
TEST(ClientTest, ErrorReplyTextIsTrimmedAndTrailingSlashesIgnored) {
  lib::net::Server server;
  server.Handle("GET", "/narvex/api/tools/list",
                lib::net::Reply([](const lib::net::ServerRequest& r) {
                  EXPECT_EQ(r.target, "/narvex/api/tools/list?instance_id=my+server");
                  return lib::net::Response{.status = 404, .body = "missing\n"};
                }));
  ASSERT_TRUE(server.Start());
  Client c("http://127.0.0.1:" + std::to_string(server.Port()) + "/narvex/api//", nullptr);
  auto got = c.List(lib::base::Context::Background(), "my server");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "tool-router GET /tools/list?instance_id=my+server: HTTP 404: missing");
}

class ToolRouterPlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lib::testing::TempDir();
    auto pf = test::platform::FakePlatform::Start(dir_->Path() / "platform");
    ASSERT_TRUE(pf) << pf.error().Message();
    platform_ = pf->release();
    setenv("SSL_CERT_FILE", platform_->CAFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete dir_;
  }
  Client NewOrgClient() {
    auto token = platform_->ClientCredentialsToken();
    EXPECT_TRUE(token);
    std::string t = token.value_or("");
    auto org = OrgSlugFromJWT(t);
    EXPECT_TRUE(org) << (org ? "" : org.error().Message());
    return Client("https://" + org.value_or("x") + "." + platform_->MCPDomain() + "/narvex/api",
                  [t]() -> lib::base::Result<std::string> { return t; });
  }
  static lib::testing::TempDir* dir_;
  static test::platform::FakePlatform* platform_;
};
lib::testing::TempDir* ToolRouterPlatformTest::dir_ = nullptr;
test::platform::FakePlatform* ToolRouterPlatformTest::platform_ = nullptr;

TEST_F(ToolRouterPlatformTest, SearchListAndDescribe) {
  Client c = NewOrgClient();
  auto ctx = lib::base::Context::Background();
  auto found = c.Search(ctx, {.Query = "issue", .Limit = 5});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->Success);
  ASSERT_FALSE(found->Result.Candidates.empty());
  const Candidate& first = found->Result.Candidates.front();
  EXPECT_FALSE(first.ServerID.empty());
  EXPECT_FALSE(first.ToolName.empty());

  auto list = c.List(ctx, first.ServerID);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->Result.Tools.empty());
  EXPECT_TRUE(list->Result.Tools.front().CrudOperation.has_value());

  auto desc = c.Describe(ctx, {.Tools = {{first.ServerID, first.ToolName}}});
  ASSERT_TRUE(desc) << desc.error().Message();
  ASSERT_EQ(desc->Result.Results.size(), 1u);
  ASSERT_TRUE(desc->Result.Results[0].InputSchema.has_value());
  EXPECT_NE(desc->Result.Results[0].InputSchema->find("\"type\""), std::string::npos);

  auto missing = c.List(ctx, "no-such-server");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "tool-router GET /tools/list?instance_id=no-such-server: HTTP 404: unknown instance "
            "no-such-server");
}

}  // namespace
}  // namespace kestrova::toolrouter
