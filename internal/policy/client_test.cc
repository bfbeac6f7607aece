/*
 * Checks the client's registration table, its reading of authorization replies and the body it
 * sends, without the fake platform. The table tests give the client an address on port 1 of the
 * loopback host, and what they assert comes from the table, the reload function or a refusal made
 * before a request. The reply and request tests run an HTTP server inside the process and build
 * the client only after the server has started, because the URL needs its port. No test here
 * supplies a token function.
 */
#include "internal/policy/client.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/policy/internal.h"
#include "internal/policy/test_util.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/net/http_server.h"

namespace kestrova::policy {
namespace {

namespace json = ::kestrova::lib::json;
using namespace std::chrono_literals;

TEST(ClientTableTest, WithoutTableEverySlugIsItsOwnID) {
  Client c("http://127.0.0.1:1/api/policy/v1", nullptr);
  // Without a table there is no separate id to report, so the bool is false, and registration is
  // unknown rather than refused.
  EXPECT_EQ(c.ServerUUID("github"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(c.ServerRegistration("github"), RegistrationUnknown);
  // An entry whose id equals its slug, like github, counts as registered but yields no UUID. The
  // id of linear differs from its slug, so it is returned with true.
  c.SetRegisteredIDs(RegisteredIDs{{"github", "github"}, {"linear", "id-2"}});
  EXPECT_FALSE(c.ServerUUID("github").second);
  EXPECT_EQ(c.ServerUUID("linear"), (std::pair<std::string, bool>{"id-2", true}));
  EXPECT_EQ(c.ServerRegistration("github"), RegistrationRegistered);
}

TEST(ClientTableTest, ReloadsAreThrottledAlsoAfterFailure) {
  testing::RecordingClock clock;
  Client c("http://127.0.0.1:1/api/policy/v1", nullptr, ClientOptions{.clock = &clock});
  c.SetRegisteredIDs(RegisteredIDs{{"github", "id-1"}});
  int reloads = 0;
  bool fail = true;
  c.SetRegisteredIDsReloader([&]() -> Result<RegisteredIDs> {
    ++reloads;
    if (fail) return lib::base::Fail("sealed cache unreadable");
    return RegisteredIDs{{"github", "id-1"}, {"linear", "id-2"}};
  });
  // The first lookup of the missing slug runs the reload, which fails, so the answer stays
  // unknown. The second lookup falls inside the throttle window and leaves the count at 1.
  EXPECT_EQ(c.ServerRegistration("linear"), RegistrationUnknown);
  EXPECT_EQ(c.ServerUUID("linear").second, false);
  EXPECT_EQ(reloads, 1);
  // The window is 5 s and its end is inclusive: at 4999 ms the lookup does not reload, at 5000 ms
  // it does.
  clock.Advance(4999ms);
  EXPECT_EQ(c.ServerRegistration("linear"), RegistrationUnknown);
  EXPECT_EQ(reloads, 1);
  clock.Advance(1ms);
  fail = false;
  EXPECT_EQ(c.ServerRegistration("linear"), RegistrationRegistered);
  EXPECT_EQ(reloads, 2);
  // Absent right after a successful reload: not registered, without reloading.
  EXPECT_EQ(c.ServerRegistration("jira"), RegistrationNotRegistered);
  EXPECT_EQ(reloads, 2);
}

TEST(ClientTableTest, UnregisteredSlugIsRefusedBeforeAnyRequest) {
  Client c("http://127.0.0.1:1/api/policy/v1", nullptr);
  // An empty table is not the same as no table: here every slug is unregistered, while without a
  // table requests go out under the bare slug.
  c.SetRegisteredIDs(RegisteredIDs{});
  auto r = c.IsToolAllowed(Context::Background(), "github", "t", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrServerNotRegistered));
  EXPECT_EQ(r.error().Message(), "policy: server has no MCP server registration: github");
  // An empty tool list gives an empty map even for an unregistered slug, not an error.
  EXPECT_TRUE(c.AllowedTools(Context::Background(), "github", {})->empty());
  EXPECT_EQ(c.FetchBundle(Context::Background(), "github", {"t"}).error().Message(),
            "fetch bundle: slug \"github\" not in registered server IDs");
  // A disabled server also counts as not registered, so a caller that tests only for the broader
  // error catches both.
  EXPECT_TRUE(ErrServerDisabled.Is(ErrServerNotRegistered));
  EXPECT_NE(ErrInstallationRemoved.As<ServerUnavailable>(), nullptr);
  EXPECT_EQ(ErrServerDisabled.Message(), "policy: server is disabled by an administrator");
}

// A policy service whose authorize replies are `body_`, and a client of it.
class ClientReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads body_ at each request, so a test changes the reply by assigning body_
    // before its next call.
    server_.Handle("POST", "/api/policy/v1/authorize/tool-calls",
                   lib::net::Reply([this](const lib::net::ServerRequest&) {
                     return lib::net::Response{.status = 200, .body = body_};
                   }));
    ASSERT_TRUE(server_.Start());
    client_.emplace("http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/policy/v1",
                    nullptr);
  }

  // Declared before server_ and so destroyed after it, since the server's handler reads this
  // string.
  std::string body_;
  const Context ctx_ = Context::Background();
  Client& c() { return *client_; }

 private:
  lib::net::Server server_;
  std::optional<Client> client_;
};

// The service's authorization replies, read leniently (undeclared members
// skipped, null as absent), and a member of the wrong type fails naming its
// path.
TEST_F(ClientReplyTest, AuthorizationRepliesAreReadLenientlyAndFailWithThePath) {
  body_ =
      R"({"trace":{"id":[1]},"decisions":[{"request_id":"cli-tool-call","decision":"NEEDS_APPROVAL",
             "reason_code":null,"policy_revision":"rev-2","extra":true}]})";
  auto ok = c().AuthorizeToolCall(ctx_, "github", "t", nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Decision, ToolDecision::kNeedsApproval);
  EXPECT_EQ(ok->PolicyRevision, "rev-2");
  EXPECT_EQ(ok->ReasonCode, "");

  // The last three bodies parse and fail later. A null element reads as a decision with empty
  // fields, so it is refused for the unknown decision \"\".
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"[]",
       "parse authorization response: json: cannot unmarshal array into Go value of type "
       "policy.authorizeResponse"},
      {R"({"decisions":{}})",
       "parse authorization response: json: cannot unmarshal object into Go struct field "
       "authorizeResponse.decisions of type []policy.Decision"},
      {R"({"decisions":["x"]})",
       "parse authorization response: json: cannot unmarshal string into Go struct field "
       "authorizeResponse.decisions of type policy.Decision"},
      {R"({"decisions":[{"request_id":"cli-tool-call","decision":7}]})",
       "parse authorization response: json: cannot unmarshal number into Go struct field "
       "Decision.decisions.decision of type string"},
      {R"({"decisions":[{"request_id":"cli-tool-call","decision":"MAYBE"}]})",
       "policy service returned unknown decision \"MAYBE\""},
      {R"({"decisions":[null]})", "policy service returned unknown decision \"\""},
      {R"({"decisions":[]})", "policy service returned a malformed decision set"},
  };
  for (const Case& k : cases) {
    body_ = k.body;
    auto got = c().AuthorizeToolCall(ctx_, "github", "t", nullptr);
    // The word \"accepted\" stands for a success, so a reply that wrongly passes shows up as a
    // text mismatch.
    EXPECT_EQ(got.has_value() ? "accepted" : got.error().Message(), k.want) << k.body;
  }
}

// A 200 reply over the cap fails the request instead of being read whole.
TEST_F(ClientReplyTest, AReplyOverTheCapFails) {
  const std::string decisions =
      R"({"decisions":[{"request_id":"cli-tool-call","decision":"ALWAYS_ALLOW"}],"pad":")";
  for (size_t size : {size_t{1024}, kMaxReplyBytes + 1}) {
    SCOPED_TRACE(size);
    // The 2 is the closing quote and brace, so the body is exactly `size` bytes long. The padding
    // sits in an undeclared member, which leaves size as the only difference between the two
    // replies.
    body_ = decisions + std::string(size - decisions.size() - 2, 'x') + "\"}";
    auto got = c().AuthorizeToolCall(ctx_, "github", "t", nullptr);
    if (size <= kMaxReplyBytes) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Decision, ToolDecision::kAlwaysAllow);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(lib::net::kErrBodyTooLarge)) << got.error().Message();
    }
  }
}

// The arguments reach the service with every object's members sorted,
// whatever order the agent wrote them in; arrays keep theirs.
TEST(ClientRequestTest, ArgumentsAreSentWithSortedMembers) {
  std::string sent;
  lib::net::Server server;
  server.Handle("POST", "/api/policy/v1/authorize/tool-calls",
                lib::net::Reply([&](const lib::net::ServerRequest& r) {
                  sent = r.body;
                  return lib::net::Response{.status = 200,
                                            .body =
                                                R"({"decisions":[{"request_id":"cli-tool-call",)"
                                                R"("decision":"ALWAYS_ALLOW"}]})"};
                }));
  ASSERT_TRUE(server.Start());
  Client c("http://127.0.0.1:" + std::to_string(server.Port()) + "/api/policy/v1", nullptr);

  auto args = json::ParseOrdered(R"({"z":1,"b":{"y":[{"k":2,"c":3},"s"],"a":null},"a":true})");
  ASSERT_TRUE(args.has_value());
  ASSERT_TRUE(c.AuthorizeToolCall(Context::Background(), "github", "t", &*args).has_value());
  // Parsed with the order-keeping parser again, because one that sorts members would hide the
  // order in which they were sent.
  auto body = json::ParseOrdered(sent);
  ASSERT_TRUE(body.has_value()) << sent;
  auto text = json::Marshal((*body)["calls"][0]["arguments"]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":true,"b":{"a":null,"y":[{"c":3,"k":2},"s"]},"z":1})");
}

}  // namespace
}  // namespace kestrova::policy
