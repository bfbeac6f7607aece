/*
 * Checks path expansion, error texts and the client's retry rules, the last against a local HTTP
 * server. ClientTest points EndpointSeam at a FakeService, so a client built in a test sends its
 * requests there whatever service it names. A test pushes replies, makes a call, and then compares
 * the result with the requests the fake recorded and the number of tokens handed out. The override
 * has to be active when the client is constructed, because the base URL is fixed at that moment.
 */
#include "lib/gcp/rest/rest.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::lib::gcp::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row gives either the expanded path or the quoted value that the refusal must name. A
// missing variable is reported with an empty name, just as an empty value is, so both rows expect
// "\"\"".
TEST(ExpandPathTest, Cases) {
  struct Case {
    std::string tmpl;
    std::vector<std::pair<std::string, std::string>> values;
    std::string want;  // empty: refused
    std::string refused;
  };
  const std::string inst = "/compute/v1/projects/{project}/zones/{zone}/instances/{instance}";
  // The text after the closing brace checks that a custom verb is kept with its colon unencoded,
  // while a colon inside a value becomes %3A.
  const std::string secret = "/v1/{name=projects/*/secrets/*}:access";
  // Covers the open-ended pattern: several trailing segments pass, none at all is refused, and
  // ".." is still caught in the part that "**" matches.
  const std::string any = "/v1/{parent=projects/*/**}/things";
  const Case cases[] = {
      {inst,
       {{"project", "p"}, {"zone", "us-a"}, {"instance", "vm-1"}},
       "/compute/v1/projects/p/zones/us-a/instances/vm-1"},
      // Everything but the unreserved characters is encoded.
      {inst,
       {{"project", "p"}, {"zone", "z"}, {"instance", "a b?#%:@~_."}},
       "/compute/v1/projects/p/zones/z/instances/a%20b%3F%23%25%3A%40~_."},
      {inst, {{"project", "p"}, {"zone", "z"}, {"instance", "../x"}}, "", "\"../x\""},
      {inst, {{"project", "p"}, {"zone", "z"}, {"instance", ".."}}, "", "\"..\""},
      {inst, {{"project", "p"}, {"zone", "z"}, {"instance", "."}}, "", "\".\""},
      {inst, {{"project", "p"}, {"zone", "z"}, {"instance", "a/b"}}, "", "\"a/b\""},
      {inst, {{"project", ""}, {"zone", "z"}, {"instance", "x"}}, "", "\"\""},
      {inst, {{"project", "p"}, {"zone", "z"}}, "", "\"\""},
      {secret, {{"name", "projects/p/secrets/s"}}, "/v1/projects/p/secrets/s:access"},
      {secret, {{"name", "projects/p q/secrets/s"}}, "/v1/projects/p%20q/secrets/s:access"},
      {secret, {{"name", "projects/../secrets/s"}}, "", "\"projects/../secrets/s\""},
      {secret, {{"name", "projects//secrets/s"}}, "", "\"projects//secrets/s\""},
      {secret, {{"name", "folders/p/secrets/s"}}, "", "\"folders/p/secrets/s\""},
      {secret,
       {{"name", "projects/p/secrets/s/versions/1"}},
       "",
       "\"projects/p/secrets/s/versions/1\""},
      {secret, {{"name", "projects/p/secrets"}}, "", "\"projects/p/secrets\""},
      {any, {{"parent", "projects/p/a/b"}}, "/v1/projects/p/a/b/things"},
      {any, {{"parent", "projects/p/a/.."}}, "", "\"projects/p/a/..\""},
      {any, {{"parent", "projects/p"}}, "", "\"projects/p\""},
  };
  for (const Case& c : cases) {
    auto got = ExpandPath(c.tmpl, c.values);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, since error() on the next line needs a failed result. The
      // streamed *got is evaluated only when the assertion fails.
      ASSERT_FALSE(got.has_value()) << c.tmpl << " gave " << *got;
      EXPECT_EQ(got.error().Message(), "invalid resource name " + c.refused);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ErrorFromReplyTest, Forms) {
  struct Case {
    int code;
    std::string body;
    std::string want;
  };
  // Longer than the excerpt limit and with a newline in it. The newline turns into a space, so
  // "<html> <body>" takes 13 of the 200 bytes and 187 x's are left in the expected text.
  const std::string html = "<html>\n<body>" + std::string(300, 'x') + "</body></html>";
  const Case cases[] = {
      {404, R"({"error":{"code":404,"message":"Secret [s] not found.","status":"NOT_FOUND"}})",
       "HTTP 404 NOT_FOUND: Secret [s] not found."},
      // Compute Engine's errors carry no status.
      {404,
       R"({"error":{"code":404,"message":"The resource 'projects/p/zones/z/instances/x' was not found","errors":[{"reason":"notFound"}]}})",
       "HTTP 404: The resource 'projects/p/zones/z/instances/x' was not found"},
      {502, html, "HTTP 502: <html> <body>" + std::string(200 - 13, 'x')},
      {503, "", "HTTP 503"},
      {500, R"({"error":"a string"})", R"(HTTP 500: {"error":"a string"})"},
  };
  for (const Case& c : cases) {
    base::Error err = ErrorFromReply(c.code, c.body);
    EXPECT_EQ(err.Message(), c.want);
    const ServiceError* se = err.As<ServiceError>();
    // Stops here if the payload is absent, because the next line dereferences the pointer.
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, c.code);
  }
  // A cut never splits a UTF-8 sequence.
  std::string text = std::string(199, 'a') + "\xC3\xA9";
  // The body is 201 bytes, so the cut at 200 keeps the first byte of the two-byte character. That
  // lone byte has to go, which leaves the 199 letters.
  EXPECT_EQ(ErrorFromReply(500, text).Message(), "HTTP 500: " + std::string(199, 'a'));
}

// A service that answers from a script and records what it got.
class FakeService {
 public:
  // One handler on the prefix "/" takes the requests for all paths. It shares script_ and
  // requests_ with the test's own calls to Push and Requests, so each of them takes mu_.
  FakeService() {
    server_.HandlePrefix("", "/", [this](const net::ServerRequest& r, net::ResponseWriter& w) {
      // The answer when the script has run out. A request that a test didn't plan for therefore
      // succeeds, and shows up as an unexpected success or in the request count.
      net::Response res{.status = 200, .body = "{}"};
      {
        // The inner block releases the lock before the reply is sent, so it isn't held during
        // network output.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        if (!script_.empty()) {
          res = script_.front();
          script_.pop_front();
        }
      }
      (void)w.Send(res);
    });
    EXPECT_OK(server_.Start());
  }
  void Push(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back({.status = status, .body = std::move(body)});
  }
  // Returns a copy made under the lock, so a test can inspect it while the server goes on
  // recording.
  std::vector<net::ServerRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string URL() const { return server_.URL(); }

 private:
  net::Server server_;
  std::mutex mu_;
  std::deque<net::Response> script_;
  std::vector<net::ServerRequest> requests_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Two zero pauses keep the normal count of three attempts for a read without slowing the tests.
  // The token function captures the fixture, so a client made from these options must not be used
  // after it.
  ClientOptions Options() {
    return {.service = "compute",
            .token = [this](const Context&) -> Result<std::string> {
              ++tokens_;
              return std::string("secret-token");
            },
            .read_retry_delays = std::vector<std::chrono::milliseconds>{
                std::chrono::milliseconds(0), std::chrono::milliseconds(0)}};
  }
  FakeService fake_;
  // Counts calls to the token function, which shows whether retries ask for a new token.
  std::atomic<int> tokens_{0};
  // Declared after fake_, so it is destroyed first and the lambda never outlives the server whose
  // URL it returns.
  base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>> seam_{
      EndpointSeam(), [this](std::string_view, std::string_view) { return fake_.URL(); }};
};

// Calls Endpoint directly and not through the seam, so no server is needed. The empty universe
// must give the default host.
TEST(EndpointTest, ServiceUnderUniverse) {
  EXPECT_EQ(Endpoint("compute", "googleapis.com"), "https://compute.googleapis.com");
  EXPECT_EQ(Endpoint("compute", "example.goog"), "https://compute.example.goog");
  EXPECT_EQ(Endpoint("compute", ""), "https://compute.googleapis.com");
}

// Follows one write from CallRequest to the wire. The "&" inside the filter value must arrive as
// %26, or the server would read it as the start of a second parameter.
TEST_F(ClientTest, SendsTokenQueryAndBody) {
  ClientOptions o = Options();
  o.quota_project = "quota-p";
  Client c(std::move(o));
  auto ctx = Context::Background();
  fake_.Push(200, R"({"name":"op-1"})");
  ASSERT_OK_AND_ASSIGN(std::string body,
                       c.Call(ctx, {.method = Method::kPost,
                                    .path = "/compute/v1/projects/p/zones/z/instances/i/start",
                                    .query = {{"filter", "name = \"a&b\""}},
                                    .body = "{}"}));
  EXPECT_EQ(body, R"({"name":"op-1"})");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target,
            "/compute/v1/projects/p/zones/z/instances/i/start?filter=name%20%3D%20%22a%26b%22");
  EXPECT_EQ(reqs[0].GetHeader("Authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[0].GetHeader("x-goog-user-project"), "quota-p");
  EXPECT_EQ(reqs[0].GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "{}");
}

TEST_F(ClientTest, ReadsAreRetriedOnTransientFailures) {
  Client c(Options());
  auto ctx = Context::Background();
  // Two different retryable statuses use up both pauses, so the success comes on the last attempt
  // allowed.
  fake_.Push(503, "busy");
  fake_.Push(429, "slow down");
  fake_.Push(200, "[1]");
  ASSERT_OK_AND_ASSIGN(std::string body, c.Call(ctx, {.path = "/x"}));
  EXPECT_EQ(body, "[1]");
  EXPECT_EQ(fake_.Requests().size(), 3u);
  // A fresh token for each attempt.
  EXPECT_EQ(tokens_.load(), 3);
}

TEST_F(ClientTest, ReadsGiveUpAfterTheLastAttempt) {
  Client c(Options());
  auto ctx = Context::Background();
  // One reply more than the three attempts. A fourth attempt would also get a 500, so the request
  // count below is what would reveal it.
  for (int i = 0; i < 4; ++i)
    fake_.Push(500, R"({"error":{"code":500,"message":"boom","status":"INTERNAL"}})");
  auto got = c.Call(ctx, {.path = "/x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "HTTP 500 INTERNAL: boom");
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

TEST_F(ClientTest, WritesAndClientErrorsAreNeverRetried) {
  Client c(Options());
  auto ctx = Context::Background();
  for (Method m : {Method::kPost, Method::kDelete, Method::kPatch}) {
    // The fake keeps its requests across the loop, so each method is measured against the count
    // before its own call.
    size_t before = fake_.Requests().size();
    // A single reply is enough to catch a retry: the second request would find the script empty,
    // get the default 200 and make the call succeed.
    fake_.Push(503, "busy");
    auto got = c.Call(ctx, {.method = m, .path = "/x"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "HTTP 503: busy");
    EXPECT_EQ(fake_.Requests().size(), before + 1) << MethodName(m);
  }
  size_t before = fake_.Requests().size();
  // A read this time, so it is the status and not the method that rules out a retry. The body has
  // no status field, hence the short "HTTP 404: gone".
  fake_.Push(404, R"({"error":{"code":404,"message":"gone"}})");
  auto got = c.Call(ctx, {.path = "/x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "HTTP 404: gone");
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("secret-token")));
  EXPECT_EQ(fake_.Requests().size(), before + 1);
}

TEST_F(ClientTest, TokenFailureStopsBeforeAnyRequest) {
  ClientOptions o = Options();
  // Replaces the counting token function. Call puts "get token: " in front of the error and
  // returns before it builds a request, so the fake must have recorded nothing.
  o.token = [](const Context&) -> Result<std::string> { return base::Fail("no key"); };
  Client c(std::move(o));
  auto got = c.Call(Context::Background(), {.path = "/x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "get token: no key");
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace kestrova::lib::gcp::rest
