/*
 * Checks slug extraction from tokens, the client's handling of arguments and replies, and a full
 * round trip against a test platform. The slug and argument tests need no server. Tests of error
 * and odd replies run a local HTTP server whose body the test picks, so they can pin exact error
 * texts. The platform suite chains the calls: a search result supplies the ids for the list and
 * describe calls.
 */
#include "internal/toolrouter/client.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/net/http_server.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::toolrouter {
namespace {

using lib::base::Base64Encode;
using lib::base::kBase64RawURL;

// Joins a fixed first part, the encoded payload and a dummy signature. The code under test reads
// neither the first part nor the signature; without the latter the token has a single dot, which
// must still be accepted.
std::string Token(const std::string& payload, bool signature = true) {
  return "e30." + Base64Encode(payload, kBase64RawURL) + (signature ? ".sig" : "");
}

// The rejected names each carry a character or position that would change or break the host name
// built from the slug: a dot and slash, an "@", a port, a leading hyphen. A claim of the wrong
// type gives a parse error, while a null claim or null payload counts as a missing claim.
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
      {Token(R"({"organization_name":7})"),
       "parse JWT claims: json: cannot unmarshal number into Go struct field "
       "jwtClaims.organization_name of "
       "type string",
       false},
      {Token(R"(["acme"])"),
       "parse JWT claims: json: cannot unmarshal array into Go value of type toolrouter.jwtClaims",
       false},
      {Token("null"), "no organization_name claim in token", false},
      {Token(R"({"organization_name":null})"), "no organization_name claim in token", false},
  };
  for (const Case& c : cases) {
    auto got = OrgSlugFromJWT(c.token);
    // The ASSERTs stop the test before a value is read from a failed result, or an error from a
    // good one.
    if (c.ok) {
      ASSERT_TRUE(got) << c.token << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // The payload "!!!" is padded to "!!!=" and then fails because "!" is not in the base64url
  // alphabet. Only the prefix is compared, as the rest of the text belongs to the decoder.
  auto bad = OrgSlugFromJWT("a.!!!.c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode JWT payload: "));
}

// The token function counts its calls, and Send calls it before any network use, so a count of
// zero shows that no request was started. The address therefore needs no server behind it.
TEST(ClientTest, ArgumentChecksSendNothing) {
  int token_calls = 0;
  Client c("https://127.0.0.1:1/narvex/api", [&]() -> lib::base::Result<std::string> {
    ++token_calls;
    return std::string("t");
  });
  auto ctx = lib::base::Context::Background();
  EXPECT_EQ(c.List(ctx, "").error().Message(), "instanceID is required");
  EXPECT_EQ(c.Describe(ctx, {}).error().Message(), "at least one tool identifier is required");
  // The first identifier is complete and the second lacks a tool name, so the expected index 1
  // shows that the position is zero-based and that checking goes past the first entry.
  EXPECT_EQ(c.Describe(ctx, {.Tools = {{"a", "b"}, {"c", ""}}}).error().Message(),
            "tools[1]: server_id and tool_name are required");
  EXPECT_EQ(token_calls, 0);
}

// A local server stands in for the router's error replies.
TEST(ClientTest, ErrorReplyTextIsTrimmedAndTrailingSlashesIgnored) {
  lib::net::Server server;
  server.Handle("GET", "/narvex/api/tools/list",
                lib::net::Reply([](const lib::net::ServerRequest& r) {
                  // The handler sees the target as sent, so this checks both the joined path and
                  // the encoding of the space.
                  EXPECT_EQ(r.target, "/narvex/api/tools/list?instance_id=my+server");
                  return lib::net::Response{.status = 404, .body = "missing\n"};
                }));
  ASSERT_TRUE(server.Start());
  // Without the trimming of slashes the path would be "/narvex/api///tools/list", which differs
  // from the one registered above. The null token function covers a client that sends no
  // Authorization header.
  Client c("http://127.0.0.1:" + std::to_string(server.Port()) + "/narvex/api//", nullptr);
  auto got = c.List(lib::base::Context::Background(), "my server");
  ASSERT_FALSE(got);
  // The error text holds the path after the base URL, query included, but not the host, so it does
  // not vary with the server's port. The newline that ended the body is gone.
  EXPECT_EQ(got.error().Message(),
            "tool-router GET /tools/list?instance_id=my+server: HTTP 404: missing");
}

// A local router whose every reply is `body`, for the client's reading of
// replies the platform does not send.
class ReplyTest : public ::testing::Test {
 protected:
  // The handlers read body_ when a request arrives, not when they are registered, so a test can
  // assign a new reply between two calls on the same client.
  void SetUp() override {
    for (const char* path : {"/api/tools/search", "/api/tools/describe"}) {
      server_.Handle("POST", path, lib::net::Reply([this](const lib::net::ServerRequest&) {
                       return lib::net::Response{.status = 200, .body = body_};
                     }));
    }
    server_.Handle("GET", "/api/tools/list",
                   lib::net::Reply([this](const lib::net::ServerRequest&) {
                     return lib::net::Response{.status = 200, .body = body_};
                   }));
    ASSERT_TRUE(server_.Start());
  }
  // The port is known only once the server has started, so this may be called after SetUp but not
  // before.
  Client NewClient() {
    return Client("http://127.0.0.1:" + std::to_string(server_.Port()) + "/api", nullptr);
  }

  // Declared before server_ so that it is destroyed after it: the handlers refer to body_ through
  // this fixture.
  std::string body_;
  lib::net::Server server_;
};

TEST_F(ReplyTest, UnknownMembersSkippedNullsAbsentObjectsKeptSorted) {
  Client c = NewClient();
  auto ctx = lib::base::Context::Background();
  // Covers several lenient rules in one reply: "Success" matches the declared "success" despite
  // its capital, undeclared "trace", "extra" and "next" are skipped, and nulls stand for a
  // version, a limit, a rank and a whole candidate.
  body_ = R"({"trace":{"x":[1]},"Success":true,"version":null,"result":{"candidates":[
      {"type":"tool","rank":3,"server_id":"s1","tool_name":"t","server_connected":true,
       "annotations":{"z":1,"a":{"y":null,"b":[2]}},"extra":"x"},
      null,
      {"rank":null,"annotations":null}],"total":2,"limit":null,"next":"c"}})";
  auto found = c.Search(ctx, {.Query = "q"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->Success);
  EXPECT_FALSE(found->Version.has_value());
  EXPECT_EQ(found->Result.Total, 2);
  EXPECT_EQ(found->Result.Limit, 0);
  // The null element still counts: it becomes a candidate with default values, so the later ones
  // keep their positions.
  ASSERT_EQ(found->Result.Candidates.size(), 3u);
  const Candidate& first = found->Result.Candidates[0];
  EXPECT_EQ(first.Type, "tool");
  EXPECT_EQ(first.Rank, 3);
  EXPECT_EQ(first.ServerID, "s1");
  EXPECT_TRUE(first.ServerConnected);
  // Keys are sorted at both levels, and the null inside the annotations survives, because the rule
  // that treats null as absent covers declared members and not the content of a free-form object.
  EXPECT_EQ(first.Annotations, R"({"a":{"b":[2],"y":null},"z":1})");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(found->Result.Candidates[i].Rank, 0) << i;
    EXPECT_FALSE(found->Result.Candidates[i].Annotations.has_value()) << i;
  }

  body_ = R"({"success":true,"version":"v2","result":{"name":"gh","slug":null,"tools":[
      {"tool_name":"a","crud_operation":"read","risk_level":2,"audit":false},{"tool_name":"b"}]}})";
  auto list = c.List(ctx, "gh");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Version, "v2");
  EXPECT_EQ(list->Result.Name, "gh");
  EXPECT_FALSE(list->Result.Slug.has_value());
  ASSERT_EQ(list->Result.Tools.size(), 2u);
  EXPECT_EQ(list->Result.Tools[0].CrudOperation, "read");
  EXPECT_EQ(list->Result.Tools[0].RiskLevel, 2);
  // Comparing the optional with false passes only if a value is present, so this tells
  // "audit":false from a missing member, the case checked on the next line.
  EXPECT_EQ(list->Result.Tools[0].Audit, false);
  EXPECT_FALSE(list->Result.Tools[0].Paywalled.has_value());
  EXPECT_FALSE(list->Result.Tools[1].CrudOperation.has_value());
  EXPECT_FALSE(list->Result.Tools[1].RiskLevel.has_value());

  // A null reply is a reply with every member absent.
  body_ = "null";
  // The arguments must be valid here, or Describe would fail before it reads the reply.
  auto empty = c.Describe(ctx, {.Tools = {{"s", "t"}}});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_FALSE(empty->Success);
  EXPECT_TRUE(empty->Result.Results.empty());
}

// Pins the full error text for each kind of bad reply. The text names the innermost record and
// then the path from the top, without array positions: a bad rank in the second candidate reads
// "Candidate.result.candidates.rank".
TEST_F(ReplyTest, MalformedRepliesFailWithTheMemberPath) {
  struct Case {
    std::string body;
    std::string err;  // after "decode response: "
  };
  // The cases cover wrong types at each depth, numbers that do not fit an int (1.5 and 1e400), and
  // broken JSON. The broken "trace" case shows that an undeclared member is skipped by type but
  // must still be valid JSON.
  const Case search[] = {
      {"[]", "json: cannot unmarshal array into Go value of type toolrouter.Response"},
      {R"("ok")", "json: cannot unmarshal string into Go value of type toolrouter.Response"},
      {R"({"success":"yes"})",
       "json: cannot unmarshal string into Go struct field Response.success of type bool"},
      {R"({"result":[]})",
       "json: cannot unmarshal array into Go struct field Response.result of type "
       "toolrouter.SearchData"},
      {R"({"result":{"candidates":{}}})",
       "json: cannot unmarshal object into Go struct field SearchData.result.candidates of type "
       "[]toolrouter.Candidate"},
      {R"({"result":{"candidates":["x"]}})",
       "json: cannot unmarshal string into Go struct field SearchData.result.candidates of type "
       "toolrouter.Candidate"},
      {R"({"result":{"candidates":[{"rank":1},{"rank":"2"}]}})",
       "json: cannot unmarshal string into Go struct field Candidate.result.candidates.rank of "
       "type int"},
      {R"({"result":{"candidates":[{"rank":1.5}]}})",
       "json: cannot unmarshal number 1.5 into Go struct field Candidate.result.candidates.rank of "
       "type int"},
      {R"({"result":{"total":1e400}})",
       "json: cannot unmarshal number 1e400 into Go struct field SearchData.result.total of type "
       "int"},
      {R"({"result":{"candidates":[{"annotations":[1]}]}})",
       "json: cannot unmarshal array into Go struct field Candidate.result.candidates.annotations "
       "of type "
       "map[string]interface {}"},
      // The first wrong member in the text, wherever it sits in the record.
      {R"({"result":{"total":"1"},"success":"yes"})",
       "json: cannot unmarshal string into Go struct field SearchData.result.total of type int"},
      {R"({"success":true)", "unexpected end of JSON input"},
      {R"({"success":true,"trace":[1,}})", "invalid character '}' looking for beginning of value"},
      {R"({"success":true} {})", "invalid character '{' after top-level value"},
  };
  Client c = NewClient();
  auto ctx = lib::base::Context::Background();
  for (const Case& k : search) {
    body_ = k.body;
    auto got = c.Search(ctx, {.Query = "q"});
    // A reply that is wrongly accepted shows up as "accepted" in the comparison, so error() is not
    // called on a good result and the loop goes on to the next case.
    EXPECT_EQ(got ? "accepted" : got.error().Message(), "decode response: " + k.err) << k.body;
  }
  const Case list[] = {
      {R"({"result":{"tools":[{"risk_level":"high"}]}})",
       "json: cannot unmarshal string into Go struct field ToolListItem.result.tools.risk_level of "
       "type int"},
      {R"({"result":{"slug":7}})",
       "json: cannot unmarshal number into Go struct field ListData.result.slug of type string"},
  };
  for (const Case& k : list) {
    body_ = k.body;
    auto got = c.List(ctx, "gh");
    EXPECT_EQ(got ? "accepted" : got.error().Message(), "decode response: " + k.err) << k.body;
  }
  // The schema is sent as a string holding JSON and not as an object; the client must refuse it,
  // not unpack it.
  body_ = R"({"result":{"results":[{"inputSchema":"{}"}]}})";
  auto got = c.Describe(ctx, {.Tools = {{"s", "t"}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "decode response: json: cannot unmarshal string into Go struct field "
            "ToolDetail.result.results.inputSchema of type map[string]interface {}");
}

class ToolRouterPlatformTest : public test::platform::PlatformSuite {
 protected:
  // Runs the base setup first, because Platform() is used only once Started() reports true. The
  // variable points OpenSSL at the platform's own CA file and is set before any test builds a
  // client, so that its HTTPS certificate can be verified.
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    if (Started()) setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
  }
  // Uses EXPECT with fallback values because ASSERT returns void and cannot be used in a function
  // that returns a Client. After a failure the test goes on with a placeholder host and fails
  // again at its first request.
  Client NewOrgClient() {
    auto token = Platform().ClientCredentialsToken();
    EXPECT_TRUE(token);
    std::string t = token.value_or("");
    auto org = OrgSlugFromJWT(t);
    EXPECT_TRUE(org) << (org ? "" : org.error().Message());
    // The lambda holds its own copy of the token, since t is gone once this function returns.
    return Client("https://" + org.value_or("x") + "." + Platform().MCPDomain() + "/narvex/api",
                  [t]() -> lib::base::Result<std::string> { return t; });
  }
};

TEST_F(ToolRouterPlatformTest, SearchListAndDescribe) {
  Client c = NewOrgClient();
  auto ctx = lib::base::Context::Background();
  auto found = c.Search(ctx, {.Query = "issue", .Limit = 5});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->Success);
  ASSERT_FALSE(found->Result.Candidates.empty());
  // Refers into found, which stays alive to the end of the test. Taking the ids from the search
  // keeps the test free of fixed server and tool names.
  const Candidate& first = found->Result.Candidates.front();
  EXPECT_FALSE(first.ServerID.empty());
  EXPECT_FALSE(first.ToolName.empty());

  auto list = c.List(ctx, first.ServerID);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->Result.Tools.empty());
  EXPECT_TRUE(list->Result.Tools.front().CrudOperation.has_value());

  auto desc = c.Describe(ctx, {.Tools = {{first.ServerID, first.ToolName}}});
  ASSERT_TRUE(desc) << desc.error().Message();
  // One identifier was asked for, so exactly one result must come back.
  ASSERT_EQ(desc->Result.Results.size(), 1u);
  ASSERT_TRUE(desc->Result.Results[0].InputSchema.has_value());
  // InputSchema is JSON text and not a parsed value, so a plain substring search is enough to see
  // that a real schema arrived.
  EXPECT_NE(desc->Result.Results[0].InputSchema->find("\"type\""), std::string::npos);

  // An unknown server is an HTTP error, not an empty list, and the platform's own message ends up
  // in the error text.
  auto missing = c.List(ctx, "no-such-server");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "tool-router GET /tools/list?instance_id=no-such-server: HTTP 404: unknown instance "
            "no-such-server");
}

}  // namespace
}  // namespace kestrova::toolrouter
