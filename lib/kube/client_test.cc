/*
 * Runs the client against an in-process HTTP server that records each request it gets and answers
 * from a replaceable function. The tests therefore check both the returned value or error and what
 * really went over the wire: method, path, query, headers and body. Where a call must be refused
 * before sending, the proof is an empty or shorter list of recorded requests. The credential tests
 * swap in a fake exec runner, and one also a fake clock, so no process is started and no real time
 * passes.
 */
#include "lib/kube/client.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/percent.h"
#include "lib/base/timefmt.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::kube {
namespace {

using base::Result;

// No group is set, which means the core API: paths begin with /api/v1 and not with /apis and a
// group name.
const GroupVersionResource kPods{.version = "v1", .resource = "pods"};
const GroupVersionResource kConfigMaps{.version = "v1", .resource = "configmaps"};

// A server that records every request and answers from `answer`.
class ClientTest : public ::testing::Test {
 protected:
  // The lock is held while answer_ runs, so an answer_ that called Seen() would deadlock on the
  // non-recursive mutex. A test must install its own answer_ before it sends the first request.
  void SetUp() override {
    server_.HandlePrefix("", "/", net::Reply([this](const net::ServerRequest& r) {
                           std::lock_guard<std::mutex> lock(mu_);
                           seen_.push_back(r);
                           return answer_(r);
                         }));
    ASSERT_OK(server_.Start());
  }

  // Returns a copy taken under the lock, so assertions on it can't race with the handler. Requests
  // made later don't show up in it; call it again for those.
  std::vector<net::ServerRequest> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // Any host in `cfg` is overwritten with the test server's URL. The check is an EXPECT because
  // gtest's ASSERT macros return without a value and can't be used in a function that returns one.
  std::unique_ptr<Client> NewClient(RESTConfig cfg = {}, ClientOptions opts = {}) {
    cfg.host = server_.URL();
    Result<std::unique_ptr<Client>> c = Client::New(std::move(cfg), std::move(opts));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  base::Context ctx_ = base::Context::Background();
  std::mutex mu_;
  std::vector<net::ServerRequest> seen_;
  // Every request succeeds with the same Pod unless a test replaces this. Tests of lists, patches
  // and creates can keep it because they look at the request and not at the returned object.
  std::function<net::Response(const net::ServerRequest&)> answer_ = [](const net::ServerRequest&) {
    return net::Response{.status = 200, .body = R"({"kind":"Pod","metadata":{"name":"web"}})"};
  };
  // Declared last so that it is destroyed first, before the mutex, the record and the answer
  // function that its handler uses.
  net::Server server_;
};

// A name with slashes and a namespace of ".." could both lead the URL to another resource. The
// error must quote the refused value, and the empty record shows that neither call reached the
// server.
TEST_F(ClientTest, RefusedNameSendsNothing) {
  auto client = NewClient();
  Result<json::Value> got =
      client->Get(ctx_, {.gvr = kPods,
                         .namespace_ = "default",
                         .name = "../../../../api/v1/namespaces/kube-system/secrets"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().Message(),
      R"(invalid resource name "../../../../api/v1/namespaces/kube-system/secrets": [may not contain '/'])");
  Result<json::Value> ns = client->List(ctx_, {.gvr = kPods, .namespace_ = ".."});
  ASSERT_FALSE(ns.has_value());
  EXPECT_TRUE(Seen().empty());
}

// Pasted raw into a query, this field manager would end at the "&" and add a second parameter,
// force=true. Encoded, it has to come back from decoding as one value.
TEST_F(ClientTest, FieldManagerCannotAddForce) {
  auto client = NewClient();
  json::Value cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}};
  ASSERT_OK(client->Apply(ctx_, {.gvr = kConfigMaps, .namespace_ = "ns", .name = "c"}, cm,
                          {.field_manager = "kestrova-cli&force=true"}));
  ASSERT_OK(client->Apply(ctx_, {.gvr = kConfigMaps, .namespace_ = "ns", .name = "c"}, cm,
                          {.field_manager = "m", .force = true, .dry_run = true}));
  std::vector<net::ServerRequest> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].path, "/api/v1/namespaces/ns/configmaps/c");
  EXPECT_EQ(seen[0].GetHeader("Content-Type"), "application/apply-patch+yaml");
  ASSERT_OK_AND_ASSIGN(base::FormPairs q0, base::FormDecode(seen[0].query));
  // The whole text is the manager's value, and the only force parameter is the client's own. It is
  // sent even when false.
  EXPECT_EQ(q0, (base::FormPairs{{"fieldManager", "kestrova-cli&force=true"}, {"force", "false"}}));
  ASSERT_OK_AND_ASSIGN(base::FormPairs q1, base::FormDecode(seen[1].query));
  EXPECT_EQ(q1, (base::FormPairs{{"dryRun", "All"}, {"fieldManager", "m"}, {"force", "true"}}));
  // Compared as parsed JSON, so the order of keys and the white space in the body don't matter.
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), cm);
}

// Each patch type must choose its own media type, and the body must arrive as the text given. The
// two calls at the end have a target of the wrong shape and must fail without a request.
TEST_F(ClientTest, PatchTypesAndSubresourceCreate) {
  auto client = NewClient();
  const Target web{.gvr = kPods, .namespace_ = "ns", .name = "web"};
  ASSERT_OK(client->Patch(ctx_, web, PatchType::kStrategicMerge, R"({"a":1})",
                          {.field_manager = "m&dryRun=All"}));
  ASSERT_OK(client->Patch(ctx_, web, PatchType::kMerge, "{}", {.dry_run = true}));
  ASSERT_OK(client->Patch(ctx_, web, PatchType::kJSON, "[]"));
  Target eviction = web;
  eviction.subresource = "eviction";
  ASSERT_OK(client->Create(ctx_, eviction, {{"kind", "Eviction"}}));
  // A create goes to the collection or to a subresource; a target with a name but no subresource
  // is neither. The patch after it fails for the opposite reason, as it has no name.
  EXPECT_FALSE(client->Create(ctx_, web, {{"kind", "Pod"}}).has_value());
  EXPECT_FALSE(
      client->Patch(ctx_, {.gvr = kPods, .namespace_ = "ns"}, PatchType::kMerge, "{}").has_value());
  std::vector<net::ServerRequest> seen = Seen();
  // Three patches and the eviction. The two refused calls would make it six if they were sent.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].GetHeader("Content-Type"), "application/strategic-merge-patch+json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  ASSERT_OK_AND_ASSIGN(base::FormPairs q0, base::FormDecode(seen[0].query));
  EXPECT_EQ(q0, (base::FormPairs{{"fieldManager", "m&dryRun=All"}}));
  EXPECT_EQ(seen[1].GetHeader("Content-Type"), "application/merge-patch+json");
  // Compared undecoded, which also shows that an empty field manager adds no parameter at all.
  EXPECT_EQ(seen[1].query, "dryRun=All");
  EXPECT_EQ(seen[2].GetHeader("Content-Type"), "application/json-patch+json");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].path, "/api/v1/namespaces/ns/pods/web/eviction");
}

// Without a namespace the path has no namespaces segment, which lists the whole cluster. The unset
// field selector must not appear in the query, and "&x=1" must stay inside the continue token.
TEST_F(ClientTest, ListQueryAndPaths) {
  auto client = NewClient();
  ASSERT_OK(client->List(
      ctx_, {.gvr = {.group = "apps", .version = "v1", .resource = "deployments"}},
      {.label_selector = "app=web,tier in (a,b)", .limit = 200, .continue_token = "tok&x=1"}));
  ASSERT_OK(client->Discovery(ctx_, "", "v1"));
  ASSERT_OK(client->APIGroups(ctx_));
  std::vector<net::ServerRequest> seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/apis/apps/v1/deployments");
  ASSERT_OK_AND_ASSIGN(base::FormPairs q, base::FormDecode(seen[0].query));
  EXPECT_EQ(q, (base::FormPairs{{"labelSelector", "app=web,tier in (a,b)"},
                                {"limit", "200"},
                                {"continue", "tok&x=1"}}));
  EXPECT_EQ(seen[1].path, "/api/v1");
  EXPECT_EQ(seen[2].path, "/apis");
}

// Impersonation has to be sent along with each kind of credential, and also with none. Basic joins
// the user and the password with a colon, here u:p, before the Base64 step.
TEST_F(ClientTest, CredentialsAndImpersonation) {
  struct Case {
    RESTConfig cfg;
    std::string want_auth;
  };
  const Case cases[] = {
      {{.bearer_token = "tok"}, "Bearer tok"},
      {{.username = "u", .password = "p"}, "Basic dTpw"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Drops the previous case's request, so the size check below counts this case alone.
    seen_.clear();
    RESTConfig cfg = c.cfg;
    cfg.impersonate = {.user = "jane", .groups = {"g1", "g2"}, .extra = {{"scopes", {"view"}}}};
    ASSERT_OK(NewClient(cfg)->Get(ctx_, {.gvr = kPods, .namespace_ = "a", .name = "web"}));
    std::vector<net::ServerRequest> seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].GetHeader("Authorization").value_or(""), c.want_auth);
    EXPECT_EQ(seen[0].GetHeader("Impersonate-User"), "jane");
    // Several groups travel as repeated headers, one group each, in the configured order.
    EXPECT_EQ(net::FindHeaders(seen[0].headers, "Impersonate-Group"),
              (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(seen[0].GetHeader("Impersonate-Extra-scopes"), "view");
    EXPECT_EQ(seen[0].GetHeader("Accept"), "application/json");
  }
}

// The error's message must be the Status's own message, without the surrounding JSON or an added
// prefix, and must still match kErrNotFound.
TEST_F(ClientTest, StatusErrorsKeepServerText) {
  answer_ = [](const net::ServerRequest&) {
    return net::Response{
        .status = 404,
        .body =
            R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"pods \"web\" not found","reason":"NotFound","details":{"name":"web","kind":"pods"},"code":404})"};
  };
  Result<json::Value> got =
      NewClient()->Get(ctx_, {.gvr = kPods, .namespace_ = "a", .name = "web"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(pods "web" not found)");
  EXPECT_TRUE(got.error().Is(kErrNotFound));
}

// Each run of the plug-in gives a new token, t1, t2 and so on, valid for ten minutes on the fake
// clock. The server accepts t2 alone, so the token shows which run a request used.
TEST_F(ClientTest, ExecCredentialCachedToExpiryAndRerunOnceAfter401) {
  testing::FakeClock clock;
  std::atomic<int> runs = 0;
  std::string good = "t2";
  ClientOptions opts{
      .exec_runner = [&](const base::Context&, const kubeconfig::ExecConfig&,
                         const kubeconfig::ClientConfig&) -> Result<kubeconfig::ExecCredential> {
        int n = ++runs;
        return kubeconfig::ExecCredential{
            .token = "t" + std::to_string(n),
            .expiration_timestamp = base::FormatRFC3339(clock.Now() + std::chrono::minutes(10))};
      },
      .clock = &clock,
  };
  // A request without an Authorization header gets 401 too, so success proves that the current
  // token was sent.
  answer_ = [&](const net::ServerRequest& r) {
    if (r.GetHeader("Authorization") != "Bearer " + good) return net::Response{.status = 401};
    return net::Response{.status = 200, .body = "{}"};
  };
  auto client = NewClient({.exec = kubeconfig::ExecConfig{.command = "plugin"}}, opts);
  const Target t{.gvr = kPods, .namespace_ = "a", .name = "web"};
  // t1 is refused: one rerun gives t2.
  ASSERT_OK(client->Get(ctx_, t));
  EXPECT_EQ(runs, 2);
  // Cached while it lasts.
  ASSERT_OK(client->Get(ctx_, t));
  EXPECT_EQ(runs, 2);
  // Expired: run again (t3, refused, then t4, refused): one rerun, no loop.
  clock.Advance(std::chrono::minutes(11));
  Result<json::Value> got = client->Get(ctx_, t);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrUnauthorized));
  EXPECT_EQ(runs, 4);
  // Refused t1, accepted t2, cached t2, then refused t3 and t4: five requests for four runs.
  EXPECT_EQ(Seen().size(), 5u);
}

// When the plug-in fails, the call must end with its error behind a "getting credentials: "
// prefix. It must not go on to send the request without a credential.
TEST_F(ClientTest, FailedExecSendsNothing) {
  ClientOptions opts{
      .exec_runner = [](const base::Context&, const kubeconfig::ExecConfig&,
                        const kubeconfig::ClientConfig&) -> Result<kubeconfig::ExecCredential> {
        return base::Fail("exit status 1");
      }};
  auto client = NewClient({.exec = kubeconfig::ExecConfig{.command = "plugin"}}, opts);
  Result<json::Value> got = client->Get(ctx_, {.gvr = kPods, .name = "x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "getting credentials: exit status 1");
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace kestrova::lib::kube
