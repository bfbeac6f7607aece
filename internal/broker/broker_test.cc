// The broker between a client and an in-process upstream: admission, the
// headers it forwards, streaming and hang-ups, Codex policing, Claude model
// names, sign-in failures and usage capture.
#include "internal/broker/broker.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/claudeusage/claudeusage.h"
#include "internal/codexusage/codexusage.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::broker {

namespace json = ::kestrova::lib::json;

namespace {

using namespace std::chrono_literals;
using lib::net::Header;
using lib::net::ResponseWriter;
using lib::net::ServerRequest;
const Context kBg = Context::Background();

// An upstream that records what reached it and answers as told.
class Upstream {
 public:
  Upstream() {
    server_.HandlePrefix("", "/", [this](const ServerRequest& req, ResponseWriter& w) {
      {
        std::lock_guard l(mu_);
        seen_.push_back(req);
      }
      if (handler_) return handler_(req, w);
      (void)w.Send({.status = 200,
                    .headers = {{"Content-Type", "application/json"},
                                {"anthropic-ratelimit-unified-5h-utilization", "0.25"},
                                {"anthropic-ratelimit-unified-5h-status", "allowed"}},
                    .body = R"({"ok":true})"});
    });
    EXPECT_OK(server_.Start());
  }
  std::string URL() const { return server_.URL(); }
  // Drops every connection at once, as a failing gateway would.
  void Kill() { server_.Close(); }
  std::vector<ServerRequest> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  lib::net::Handler handler_;  // set before requests

 private:
  std::mutex mu_;
  std::vector<ServerRequest> seen_;
  lib::net::Server server_{lib::net::ServerOptions{.handler_threads = 8}};
};

class BrokerTest : public ::testing::Test {
 protected:
  void StartBroker(Options o = {}) {
    if (!cred_)
      cred_ =
          gatewaycred::Credential::Fixed("gw-key", upstream_.URL() + "/llm-gateway?tenant=acme");
    o.credential = cred_.get();
    o.warn = [this](std::string_view s) {
      std::lock_guard l(mu_);
      warned_ += s;
    };
    o.clock = &clock_;
    o.config_dir = home_.Path().string();
    ASSERT_OK_AND_ASSIGN(broker_, Broker::Start(std::move(o)));
  }
  Result<lib::net::Response> Post(std::string path, std::string body,
                                  std::vector<Header> headers = {}) {
    if (headers.empty()) headers = {{"Authorization", "Bearer " + broker_->Token()}};
    return client_.Do(
        kBg,
        {.method = "POST", .url = broker_->BaseURL() + path, .headers = headers, .body = body});
  }
  std::string Warned() {
    std::lock_guard l(mu_);
    return warned_;
  }

  Upstream upstream_;
  lib::testing::TempDir home_;
  lib::testing::FakeClock clock_;
  std::unique_ptr<gatewaycred::Credential> cred_;
  std::unique_ptr<Broker> broker_;
  lib::net::Client client_;
  std::mutex mu_;
  std::string warned_;
};

TEST_F(BrokerTest, SecretHasTheLaunchShape) {
  StartBroker();
  EXPECT_TRUE(broker_->BaseURL().starts_with("http://127.0.0.1:"));
  ASSERT_EQ(broker_->Token().size(), 69u);
  EXPECT_TRUE(broker_->Token().starts_with("kvbr_"));
  EXPECT_EQ(broker_->Token().find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

TEST_F(BrokerTest, AdmitsOnlyThisLaunch) {
  StartBroker();
  broker_->Bearers().Add("  sub-token  ");
  broker_->Bearers().Add("   ");
  std::string s = broker_->Token();
  struct Case {
    std::vector<Header> headers;
    int want;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer " + s}}, 200},
      {{{"x-api-key", s}}, 200},
      {{{"Authorization", "Bearer "}, {"x-api-key", s}}, 200},
      {{{"Authorization", "Bearer sub-token"}}, 200},  // registered, stored trimmed
      {{{"Authorization", "Bearer "}}, 401},
      {{{"Authorization", "bearer sub-token"}}, 401},
      {{{"Authorization", "Bearer " + s.substr(0, 68)}}, 401},
      {{{"Authorization", "Bearer " + s + "0"}}, 401},
      {{{"x-api-key", ""}}, 401},
      {{{"X-Other", s}}, 401},
  };
  int admitted = 0;
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", "{}", c.headers));
    EXPECT_EQ(r.status, c.want) << c.headers[0].name << ": " << c.headers[0].value;
    if (c.want == 401) {
      EXPECT_EQ(
          r.body,
          R"({"error":{"message":"unauthorized","type":"authentication_error"},"type":"error"})"
          "\n");
      EXPECT_EQ(r.GetHeader("Content-Type").value_or(""), "application/json");
    } else {
      ++admitted;
    }
  }
  EXPECT_EQ(upstream_.Seen().size(), static_cast<size_t>(admitted));
}

#ifdef KESTROVA_TEST_SEAMS
// The end of serving other than through Close reaches a supervisor's watch
// with the failure; the broker's own Close, or the watch's parent ending
// first, is no failure.
TEST_F(BrokerTest, AStopOtherThanCloseIsReportedToTheWatch) {
  StartBroker();
  auto [parent, cancel] = lib::base::WithCancel(kBg);
  ServeWatch watch(parent, broker_.get());
  EXPECT_FALSE(broker_->ServeEnded().Done());
  EXPECT_FALSE(watch.Ctx().Done());
  EXPECT_EQ(watch.Failure(), std::nullopt);

  // Only this launch's secret may stop it.
  ASSERT_OK_AND_ASSIGN(lib::net::Response refused, Post(kStopServingTestPath, "listener gone",
                                                        {{"Authorization", "Bearer x"}}));
  EXPECT_EQ(refused.status, 401);
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post(kStopServingTestPath, "listener gone"));
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(watch.Ctx().WaitFor(5s));
  ASSERT_TRUE(broker_->ServeEnded().Done());
  EXPECT_EQ(broker_->ServeEnded().Cause()->Message(), "listener gone");
  ASSERT_TRUE(watch.Failure().has_value());
  EXPECT_EQ(watch.Failure()->Message(), "listener gone");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(Post("/v1/messages", "{}")) << "the server is closed once serving has ended";
  EXPECT_OK(broker_->Close());
  // A watch begun after the end sees it at once.
  ServeWatch late(kBg, broker_.get());
  EXPECT_TRUE(late.Ctx().Done());
  EXPECT_TRUE(late.Failure().has_value());
  cancel();
}
#endif

TEST_F(BrokerTest, CloseAndTheParentsEndAreNoServingFailure) {
  StartBroker();
  {
    auto [parent, cancel] = lib::base::WithCancel(kBg);
    ServeWatch watch(parent, broker_.get());
    cancel();
    EXPECT_TRUE(watch.Ctx().Done());
    EXPECT_EQ(watch.Failure(), std::nullopt);
  }
  ServeWatch watch(kBg, broker_.get());
  EXPECT_OK(broker_->Close());
  EXPECT_FALSE(broker_->ServeEnded().Done());
  EXPECT_FALSE(watch.Ctx().Done());
  EXPECT_EQ(watch.Failure(), std::nullopt);
  ServeWatch none(kBg, nullptr);
  EXPECT_FALSE(none.Ctx().Done());
  EXPECT_EQ(none.Failure(), std::nullopt);
}

TEST(ClientBearerSetTest, EmptyNeverMatches) {
  ClientBearerSet set;
  set.Add("");
  EXPECT_FALSE(set.Contains(""));
  set.Add("abc");
  EXPECT_TRUE(set.Contains("abc"));
  EXPECT_FALSE(set.Contains("ab"));
  EXPECT_FALSE(set.Contains("abcd"));
}

// The agent's headers reach the gateway as they came, except the
// credentials, which the broker replaces, and the hop-by-hop ones.
TEST_F(BrokerTest, ForwardsHeadersWithTheGatewayKey) {
  StartBroker();
  ASSERT_OK_AND_ASSIGN(lib::net::Response r,
                       client_.Do(kBg, {.method = "POST",
                                        .url = broker_->BaseURL() + "/v1/messages?beta=true",
                                        .headers = {{"Authorization", "Bearer " + broker_->Token()},
                                                    {"x-api-key", "agent-sent"},
                                                    {"anthropic-beta", "a"},
                                                    {"anthropic-beta", "b"},
                                                    {"X-Stainless-Lang", "js"},
                                                    {"Connection", "keep-alive, X-Hop"},
                                                    {"X-Hop", "1"},
                                                    {"Content-Type", "application/json"}},
                                        .body = R"({"model":"m"})"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  std::vector<ServerRequest> seen = upstream_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const ServerRequest& got = seen[0];
  EXPECT_EQ(got.target, "/llm-gateway/v1/messages?tenant=acme&beta=true");
  EXPECT_EQ(got.body, R"({"model":"m"})");
  EXPECT_FALSE(got.GetHeader("Authorization"));
  EXPECT_EQ(lib::net::FindHeaders(got.headers, "x-api-key"), std::vector<std::string>{"gw-key"});
  EXPECT_EQ(lib::net::FindHeaders(got.headers, "anthropic-beta"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.GetHeader("X-Stainless-Lang").value_or(""), "js");
  EXPECT_FALSE(got.GetHeader("X-Hop"));
  EXPECT_EQ(got.GetHeader("Host").value_or(""), upstream_.URL().substr(7));
  EXPECT_EQ(got.body.find(broker_->Token()), std::string::npos);
}

TEST_F(BrokerTest, PassesTheSubscriberSignInThrough) {
  StartBroker({.subscriber = [] {
    return Result<launch::SubscriberCredential>(
        launch::SubscriberCredential{.AccessToken = "chatgpt-token", .AccountID = "acct-1"});
  }});
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", "{}"));
  EXPECT_EQ(r.status, 200);
  const ServerRequest got = upstream_.Seen().at(0);
  EXPECT_EQ(got.GetHeader("Authorization").value_or(""), "Bearer chatgpt-token");
  EXPECT_EQ(got.GetHeader("ChatGPT-Account-Id").value_or(""), "acct-1");
  EXPECT_EQ(got.GetHeader("x-api-key").value_or(""), "gw-key");
}

// An unusable sign-in is answered in the Anthropic error shape with the
// guidance, and nothing goes upstream.
TEST_F(BrokerTest, UnusableSignInIsAnsweredWithGuidance) {
  StartBroker({.subscriber = [] {
    return Result<launch::SubscriberCredential>(
        lib::base::Fail("Codex OAuth credential has expired; run 'codex login'"));
  }});
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", "{}"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.GetHeader("Content-Type").value_or(""), "application/json");
  const std::string guidance =
      "kestrova: your Codex sign-in is not usable. Run 'codex login' in another terminal, then "
      "send your message again.";
  EXPECT_EQ(r.body, R"({"error":{"message":")" + guidance +
                        R"(","type":"authentication_error"},"type":"error"})"
                        "\n");
  EXPECT_TRUE(upstream_.Seen().empty());
  EXPECT_EQ(Warned(), "\n" + guidance + "\n\n");
}

TEST(UpstreamOAuthGuidanceTest, FirstRuleWins) {
  struct Case {
    std::string err, starts;
  };
  const std::vector<Case> cases = {
      {"Codex token expired", "kestrova: your Codex sign-in is not usable."},
      {"refresh Claude OAuth credential: boom",
       "kestrova: your Claude sign-in expired and automatic renewal failed."},
      {"Claude CLI credential refresh timed out",
       "kestrova: your Claude sign-in expired and automatic renewal failed."},
      {"claude OAuth credential not found; run", "kestrova: no usable Claude sign-in was found."},
      {"Claude CLI is unavailable; run",
       "kestrova: your Claude sign-in expired and the 'claude' CLI is not on PATH"},
      {"claude OAuth token is expired or expires", "kestrova: your Claude sign-in has expired."},
      {"disk on fire", "kestrova: upstream sign-in is unavailable (disk on fire). Re-authenticate"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(UpstreamOAuthGuidance(Error(c.err)).starts_with(c.starts)) << c.err;
  }
}

TEST_F(BrokerTest, KeyThatCannotBeRenewedIs503) {
  cred_ = gatewaycred::Credential::Fixed("k", upstream_.URL(), std::chrono::system_clock::now());
  StartBroker();
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", "{}"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "kestrova: governed session renewal failed — check network and retry\n");
  EXPECT_TRUE(upstream_.Seen().empty());
  EXPECT_NE(Warned().find("kestrova: governed session renewal failed: governed gateway session is "
                          "expiring and cannot be renewed"),
            std::string::npos)
      << Warned();
}

// The first event reaches the agent while the upstream is still answering.
TEST_F(BrokerTest, StreamsEachEventAsItArrives) {
  lib::testing::Notification release, upstream_done;
  upstream_.handler_ = [&](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    (void)w.Write("event: message_start\ndata: {}\n\n");
    release.WaitFor(30s);
    (void)w.Write("event: message_stop\ndata: {}\n\n");
    upstream_done.Notify();
  };
  StartBroker();
  std::string received;
  bool first_before_end = false;
  auto head = client_.Stream(
      kBg,
      {.method = "POST",
       .url = broker_->BaseURL() + "/v1/messages",
       .headers = {{"x-api-key", broker_->Token()}},
       .body = "{}"},
      [](const lib::net::Response&) { return true; },
      [&](std::string_view chunk) {
        received += chunk;
        if (received.find("message_start") != std::string::npos && !release.HasBeenNotified()) {
          first_before_end = !upstream_done.HasBeenNotified();
          release.Notify();
        }
        return true;
      });
  ASSERT_OK(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(first_before_end);
  EXPECT_EQ(received, "event: message_start\ndata: {}\n\nevent: message_stop\ndata: {}\n\n");
}

// When the agent hangs up, the upstream request ends too, and nothing is
// reported: the agent abandoned it.
TEST_F(BrokerTest, AgentHangUpCancelsTheUpstream) {
  lib::testing::Notification upstream_saw_cancel;
  upstream_.handler_ = [&](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    (void)w.Write("event: message_start\ndata: {}\n\n");
    if (w.Ctx().WaitFor(30s)) upstream_saw_cancel.Notify();
  };
  StartBroker();
  auto [ctx, cancel] = lib::base::WithCancel(kBg);
  auto head = client_.Stream(ctx,
                             {.method = "POST",
                              .url = broker_->BaseURL() + "/v1/messages",
                              .headers = {{"x-api-key", broker_->Token()}},
                              .body = "{}"},
                             nullptr, [&](std::string_view) {
                               cancel();
                               return true;
                             });
  EXPECT_FALSE(head);
  EXPECT_TRUE(upstream_saw_cancel.WaitFor(30s));
  ASSERT_OK(broker_->Close());
  EXPECT_EQ(Warned(), "");
}

// A failing upstream is 502 for the agent and one notice a minute for the
// user.
TEST_F(BrokerTest, FailingUpstreamWarnsOncePerMinute) {
  lib::testing::RefusingPort refusing;
  cred_ =
      gatewaycred::Credential::Fixed("k", "http://127.0.0.1:" + std::to_string(refusing.port()));
  StartBroker();
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", "{}"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "");
  }
  std::string once = Warned();
  EXPECT_TRUE(once.starts_with("\nkestrova: upstream gateway request failed: ")) << once;
  EXPECT_EQ(once.find("failed", once.find("failed") + 1), std::string::npos) << once;
  clock_.Advance(60s);
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", "{}"));
  EXPECT_EQ(r.status, 502);
  EXPECT_GT(Warned().size(), once.size());
}

// A planted subscriber token reaches only the upstream request: never a
// notice, the verbose proxy log or an answer to the agent.
TEST_F(BrokerTest, SubscriberTokenNeverInANotice) {
  const std::string planted = "sk-ant-oat01-PLANTED-in-broker";
  lib::testing::RefusingPort refusing;
  cred_ =
      gatewaycred::Credential::Fixed("k", "http://127.0.0.1:" + std::to_string(refusing.port()));
  StartBroker({.subscriber =
                   [planted] {
                     return Result<launch::SubscriberCredential>(
                         launch::SubscriberCredential{.AccessToken = planted});
                   },
               .verbose = true});
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", "{}"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(Warned().find("kestrova: proxy: "), std::string::npos) << Warned();
  EXPECT_EQ(Warned().find("PLANTED"), std::string::npos) << Warned();
  EXPECT_EQ(r.body.find("PLANTED"), std::string::npos);
}

// The upstream refusing the user's ChatGPT sign-in becomes guidance the
// agent shows, and the token is recorded as rejected; a 401 without a
// subscriber token passes as it came.
TEST_F(BrokerTest, RejectedChatGPTSignInBecomesGuidance) {
  upstream_.handler_ = [](const ServerRequest&, ResponseWriter& w) {
    (void)w.Send(
        {.status = 401, .headers = {{"Content-Type", "text/plain"}}, .body = "upstream says no"});
  };
  std::mutex rec_mu;
  std::vector<std::string> recorded;
  StartBroker({.subscriber =
                   [] {
                     return Result<launch::SubscriberCredential>(launch::SubscriberCredential{
                         .AccessToken = "chatgpt-token", .AccountID = "acct"});
                   },
               .policy = Policy{.allowed_models = {"m"}},
               .record_rejected_codex_token =
                   [&](std::string_view t) {
                     std::lock_guard l(rec_mu);
                     recorded.emplace_back(t);
                     return lib::base::Ok();
                   }});
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/responses", R"({"model":"m"})"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.GetHeader("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/codex_sign_in_rejected.json"));
  std::lock_guard l(rec_mu);
  EXPECT_EQ(recorded, std::vector<std::string>{"chatgpt-token"});
}

// Every upstream answer to a request carrying the user's Claude sign-in
// goes through the Claude answer hook with that token, before the agent sees
// any of it; what the hook returns is sent instead. A ChatGPT sign-in, or
// none, is never shown to it.
TEST_F(BrokerTest, ClaudeAnswersPassTheSignInHook) {
  upstream_.handler_ = [](const ServerRequest&, ResponseWriter& w) {
    (void)w.Send({.status = 401,
                  .headers = {{"x-kv-login-credential-rejected", "claude_oauth"}},
                  .body = "upstream says no"});
  };
  struct Case {
    std::string name;
    launch::SubscriberCredential sub;
    std::string seen;  // the token the hook got; "": not called
  };
  const std::vector<Case> cases = {
      {"Claude sign-in", {.AccessToken = "claude-token"}, "claude-token"},
      {"no sign-in", {}, ""},
      {"ChatGPT sign-in", {.AccessToken = "chatgpt-token", .AccountID = "acct"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (broker_) ASSERT_OK(broker_->Close());
    std::mutex mu;
    std::string seen;
    StartBroker(
        {.subscriber = [sub = c.sub] { return Result<launch::SubscriberCredential>(sub); },
         .observe_claude_answer = [&](const lib::net::Response& head, std::string_view bearer,
                                      const Writer& warn) -> std::optional<lib::net::Response> {
           std::lock_guard l(mu);
           seen = std::string(bearer);
           warn("hook warned");
           EXPECT_EQ(head.status, 401);
           return lib::net::Response{.status = 401, .body = "replaced"};
         }});
    ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/messages", R"({"model":"m"})"));
    EXPECT_EQ(r.status, 401);
    std::lock_guard l(mu);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(r.body == "replaced", !c.seen.empty()) << r.body;
  }
  EXPECT_NE(Warned().find("hook warned"), std::string::npos) << Warned();
}

// Codex Desktop's repair: the refusal's text goes through the guidance
// hook, and the repair page is reached without the broker's bearer, on its
// exact path only.
TEST_F(BrokerTest, CodexReauthHooks) {
  upstream_.handler_ = [](const ServerRequest&, ResponseWriter& w) {
    (void)w.Send({.status = 401, .body = "upstream says no"});
  };
  std::mutex page_mu;
  std::vector<std::string> pages;
  StartBroker(
      {.subscriber =
           [] {
             return Result<launch::SubscriberCredential>(
                 launch::SubscriberCredential{.AccessToken = "chatgpt-token", .AccountID = "acct"});
           },
       .policy = Policy{.allowed_models = {"m"}},
       .codex_reauth_guidance = [](std::string_view m) { return "linked: " + std::string(m); },
       .reauth_page =
           [&](const ServerRequest& req, ResponseWriter& w) {
             {
               std::lock_guard l(page_mu);
               pages.push_back(req.method + " " + req.path + "?" + req.query);
             }
             (void)w.Send({.status = 200, .body = "page"});
           }});
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/responses", R"({"model":"m"})"));
  EXPECT_EQ(r.status, 401);
  nlohmann::json body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["error"]["message"],
            "linked: kestrova: OpenAI rejected your ChatGPT sign-in for Codex; run 'codex login' "
            "in another terminal, then send your message again.");

  ASSERT_OK_AND_ASSIGN(
      lib::net::Response page,
      client_.Do(kBg, {.method = "GET", .url = broker_->BaseURL() + "/kestrova/reauth?token=t"}));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "page");
  ASSERT_OK_AND_ASSIGN(
      lib::net::Response other,
      client_.Do(kBg, {.method = "GET", .url = broker_->BaseURL() + "/kestrova/reauth/x"}));
  EXPECT_NE(other.body, "page") << "only the exact path bypasses the bearer check";
  std::lock_guard l(page_mu);
  EXPECT_EQ(pages, std::vector<std::string>{"GET /kestrova/reauth?token=t"});
}

TEST_F(BrokerTest, UpstreamRefusalWithoutSubscriberPassesUnchanged) {
  upstream_.handler_ = [](const ServerRequest&, ResponseWriter& w) {
    (void)w.Send(
        {.status = 401, .headers = {{"Content-Type", "text/plain"}}, .body = "upstream says no"});
  };
  StartBroker({.policy = Policy{.allowed_models = {"m"}}});
  ASSERT_OK_AND_ASSIGN(lib::net::Response r, Post("/v1/responses", R"({"model":"m"})"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "upstream says no");
}

// An upstream that fails after its answer began: the agent's stream says
// so in an error event instead of ending as if the answer were whole, and
// the user gets the notice.
TEST_F(BrokerTest, StreamCutByTheUpstreamEndsWithAnErrorEvent) {
  lib::testing::Notification started;
  upstream_.handler_ = [&](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    (void)w.Write("event: message_start\ndata: {}\n\n");
    started.Notify();
    w.Ctx().WaitFor(30s);
  };
  StartBroker();
  std::string received;
  std::thread killer([&] {
    if (started.WaitFor(30s)) upstream_.Kill();
  });
  auto head = client_.Stream(kBg,
                             {.method = "POST",
                              .url = broker_->BaseURL() + "/v1/messages",
                              .headers = {{"x-api-key", broker_->Token()}},
                              .body = "{}"},
                             nullptr, [&](std::string_view chunk) {
                               received += chunk;
                               return true;
                             });
  killer.join();
  ASSERT_OK(head);
  EXPECT_EQ(received,
            "event: message_start\ndata: {}\n\n"
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":"
            "\"kestrova: the gateway's answer was cut off; send your message again\"}}\n\n");
  EXPECT_TRUE(Warned().starts_with("\nkestrova: upstream gateway request failed: ")) << Warned();
}

TEST_F(BrokerTest, CodexPolicing) {
  StartBroker({.policy = Policy{.allowed_models = {"gpt-5-codex"}}});
  struct Case {
    std::string method, path, body;
    int want;
    std::string text;
  };
  const std::string tool_ok = R"({"type":"function","name":"mcp__kestrova__x"})";
  const std::vector<Case> cases = {
      {"POST", "/v1/responses", R"({"model":"gpt-5-codex","tools":[)" + tool_ok + "]}", 200, ""},
      {"POST", "/v1/responses/compact", R"({"model":"gpt-5-codex"})", 200, ""},
      {"POST", "/v1/responses",
       R"({"model":"gpt-5-codex","tools":[{"type":"function","function":{"name":"mcp__kestrova__y"}}]})",
       200, ""},
      {"POST", "/v1/responses/", R"({"model":"gpt-5-codex"})", 403,
       "managed Codex endpoint is not allowed"},
      {"GET", "/v1/responses", "", 403, "managed Codex endpoint is not allowed"},
      {"POST", "/v1/chat/completions", R"({"model":"gpt-5-codex"})", 403,
       "managed Codex endpoint is not allowed"},
      {"POST", "/v1/responses", "not json", 403, "managed Codex request is not valid JSON"},
      {"POST", "/v1/responses", R"({"model":7})", 403, "managed Codex request is not valid JSON"},
      {"POST", "/v1/responses", R"({"model":"GPT-5-codex"})", 403,
       "managed Codex model is not allowed"},
      {"POST", "/v1/responses", R"({"tools":[]})", 403, "managed Codex model is not allowed"},
      {"POST", "/v1/responses",
       R"({"model":"gpt-5-codex","tools":[{"type":"function","name":"mcp__kestrova__"}]})", 403,
       R"(managed Codex tool "mcp__kestrova__" is not allowed)"},
      {"POST", "/v1/responses",
       R"({"model":"gpt-5-codex","tools":[{"type":"function","name":"shell"}]})", 403,
       R"(managed Codex tool "shell" is not allowed)"},
      {"POST", "/v1/responses",
       R"({"model":"gpt-5-codex","tools":[)" + tool_ok + R"(,{"type":"web_search"}]})", 403,
       R"(managed Codex tool "" is not allowed)"},
      {"POST", "/v1/responses", R"({"model":"gpt-5-codex","tools":[{"type":"function","name":5}]})",
       403, "managed Codex tool definition is invalid"},
  };
  size_t forwarded = 0;
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(
        lib::net::Response r,
        client_.Do(kBg, {.method = c.method,
                         .url = broker_->BaseURL() + c.path,
                         .headers = {{"Authorization", "Bearer " + broker_->Token()}},
                         .body = c.body}));
    EXPECT_EQ(r.status, c.want) << c.path << " " << c.body;
    if (c.want == 403) {
      EXPECT_EQ(r.body, c.text + "\n") << c.body;
    } else {
      ++forwarded;
      EXPECT_EQ(upstream_.Seen().back().body, c.body);  // intact
    }
  }
  EXPECT_EQ(upstream_.Seen().size(), forwarded);
}

TEST_F(BrokerTest, CodexToolPrefixOfTheClient) {
  StartBroker(
      {.policy =
           Policy{.allowed_models = {"m"}, .chat_completions_only = true, .tool_prefix = "kilo_"}});
  ASSERT_OK_AND_ASSIGN(
      auto ok, Post("/v1/chat/completions",
                    R"({"model":"m","tools":[{"type":"function","function":{"name":"kilo_a"}}]})"));
  EXPECT_EQ(ok.status, 200);
  ASSERT_OK_AND_ASSIGN(
      auto no,
      Post(
          "/v1/chat/completions",
          R"({"model":"m","tools":[{"type":"function","function":{"name":"mcp__kestrova__a"}}]})"));
  EXPECT_EQ(no.status, 403);
}

TEST(ValidateCodexRequestTest, SizeLimit) {
  Policy policy{.allowed_models = {"m"}};
  std::string prefix = R"({"model":"m","pad":")";
  std::string exact = prefix + std::string(kMaxExaminedBody - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxExaminedBody);
  EXPECT_OK(ValidateCodexRequest("POST", "/v1/responses", exact, policy));
  Status over = ValidateCodexRequest("POST", "/v1/responses", exact + " ", policy);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "managed Codex request is too large");
}

// Tool definitions in the shapes Codex sends besides plain functions: an
// MCP server's tools as one namespace, and tools offered in input items.
TEST(ValidateCodexRequestTest, ToolShapes) {
  struct Case {
    std::string tools;  // the top-level "tools" member, or empty
    std::string input;  // the "input" member, or empty
    std::string want;   // the refusal, empty when the request passes
  };
  const std::string ns_ok =
      R"({"type":"namespace","name":"mcp__kestrova","description":"d","tools":[)"
      R"({"type":"function","name":"execute_tool","parameters":{}},{"type":"function","function":{"name":"help"}}]})";
  auto extra = [](const std::string& tools) {
    return R"([{"type":"additional_tools","role":"developer","id":"at_1","tools":)" + tools + "}]";
  };
  auto refused = [](const std::string& name) {
    return "managed Codex tool \"" + name + "\" is not allowed";
  };
  const std::string invalid = "managed Codex tool definition is invalid";
  const std::vector<Case> cases = {
      {"[" + ns_ok + "]", "", ""},
      {"", extra("[" + ns_ok + "]"), ""},
      {"", extra(R"([{"type":"function","name":"mcp__kestrova__x"}])"), ""},
      {"", R"("just a prompt")", ""},
      {"",
       R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"tools"}]},)"
       R"({"type":"function_call","namespace":"functions","name":"shell","arguments":"{}"},)"
       R"({"type":"message","tools":null}])",
       ""},
      {R"([{"type":"namespace","name":"mcp__kestrova"}])", "", ""},
      // The namespace must be the one the prefix names.
      {R"([{"type":"namespace","name":"functions","tools":[{"type":"function","name":"view_image"}]}])",
       "", refused("functions")},
      {R"([{"type":"namespace","name":"mcp__kestrova__evil","tools":[{"type":"function","name":"x"}]}])",
       "", refused("mcp__kestrova__evil")},
      {R"([{"type":"namespace","name":"mcp__kestrovax","tools":[]}])", "",
       refused("mcp__kestrovax")},
      {R"([{"type":"namespace","tools":[{"type":"function","name":"mcp__kestrova__x"}]}])", "",
       refused("")},
      // Inside it, only named functions.
      {R"([{"type":"namespace","name":"mcp__kestrova","tools":[{"type":"custom","name":"apply_patch"}]}])",
       "", refused("mcp__kestrova__apply_patch")},
      {R"([{"type":"namespace","name":"mcp__kestrova","tools":[{"type":"namespace","name":"x","tools":[]}]}])",
       "", refused("mcp__kestrova__x")},
      {R"([{"type":"namespace","name":"mcp__kestrova","tools":[{"type":"function"}]}])", "",
       refused("mcp__kestrova__")},
      {R"([{"type":"namespace","name":"mcp__kestrova","tools":{"type":"function","name":"x"}}])",
       "", invalid},
      {R"([{"type":"namespace","name":"mcp__kestrova","tools":[5]}])", "", invalid},
      {R"([{"type":"namespace","name":"mcp__kestrova","tools":[{"type":"function","name":7}]}])",
       "", invalid},
      // Tools in input items meet the same rule.
      {"", extra(R"([{"type":"function","name":"shell"}])"), refused("shell")},
      {"", extra(R"([{"type":"web_search"}])"), refused("")},
      {"",
       extra(
           R"([{"type":"namespace","name":"clock","tools":[{"type":"function","name":"sleep"}]}])"),
       refused("clock")},
      {"", extra(R"({"type":"function","name":"mcp__kestrova__x"})"), invalid},
      {"", extra(R"(["shell"])"), invalid},
      {"", R"([{"type":"tool_search_output","tools":[{"type":"function","name":"shell"}]}])",
       refused("shell")},
      {"", R"([{"type":"message","dynamic_tools":[{"type":"function","name":"shell"}]}])",
       refused("shell")},
      {"", R"({"type":"additional_tools","tools":[{"type":"function","name":"shell"}]})",
       refused("shell")},
      // An offering item with members the check does not know is refused.
      {"",
       R"([{"type":"additional_tools","tools":[],"functions":[{"type":"function","name":"shell"}]}])",
       invalid},
      {"",
       R"([{"type":"additional_tools","deferred":{"tools":[{"type":"function","name":"shell"}]}}])",
       invalid},
      // The top-level list is read first.
      {R"([{"type":"function","name":"shell"}])", extra(R"([{"type":"function","name":"bash"}])"),
       refused("shell")},
  };
  const Policy policy{.allowed_models = {"m"}};
  for (const Case& c : cases) {
    std::string body = R"({"model":"m")";
    if (!c.tools.empty()) body += R"(,"tools":)" + c.tools;
    if (!c.input.empty()) body += R"(,"input":)" + c.input;
    body += "}";
    SCOPED_TRACE(body);
    ASSERT_TRUE(lib::json::Check(body));
    Status st = ValidateCodexRequest("POST", "/v1/responses", body, policy);
    if (c.want.empty()) {
      EXPECT_OK(st);
    } else {
      EXPECT_EQ(st ? std::string("passed") : st.error().Message(), c.want);
    }
  }
}

TEST(ValidateCodexRequestTest, ToolsUnderOtherTopLevelNames) {
  const Policy policy{.allowed_models = {"m"}};
  Status st = ValidateCodexRequest(
      "POST", "/v1/responses",
      R"({"model":"m","additional_tools":[{"type":"function","name":"shell"}]})", policy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(managed Codex tool "shell" is not allowed)");
  st = ValidateCodexRequest("POST", "/v1/responses", R"({"model":"m","additional_tools":{}})",
                            policy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "managed Codex tool definition is invalid");
}

// A namespace passes only for the prefix ending in "__" that names it.
TEST(ValidateCodexRequestTest, NamespaceOfAnotherPrefix) {
  const std::string body =
      R"({"model":"m","tools":[{"type":"namespace","name":"kilo","tools":[{"type":"function","name":"a"}]}]})";
  Status st = ValidateCodexRequest(
      "POST", "/v1/chat/completions", body,
      {.allowed_models = {"m"}, .chat_completions_only = true, .tool_prefix = "kilo_"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(managed Codex tool "kilo" is not allowed)");
  EXPECT_OK(ValidateCodexRequest(
      "POST", "/v1/chat/completions", body,
      {.allowed_models = {"m"}, .chat_completions_only = true, .tool_prefix = "kilo__"}));
}

// The second request of a locked-down `codex exec` (Codex 0.169), as the
// fake platform recorded it: every tool is offered in an additional_tools
// item, Codex's own beside the gateway's.
class CodexBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = json::Value::parse(lib::testing::ReadFile(std::string(KESTROVA_TESTDATA_DIR) +
                                                      "/codex_locked_down_request.json"));
    ASSERT_EQ(real_["input"][0]["type"], "additional_tools");
  }
  static json::Value GatewayOnly(json::Value tools) {
    json::Value out = json::Value::array();
    for (json::Value& t : tools) {
      if (t["name"] == "mcp__kestrova") out.push_back(std::move(t));
    }
    return out;
  }
  Status Check(const json::Value& body, bool skip = false) {
    return ValidateCodexRequest("POST", "/v1/responses", body.dump(),
                                {.allowed_models = {"gpt-6-sol"}, .skip_tool_validation = skip});
  }
  json::Value real_;
};

TEST_F(CodexBodyTest, CodexsOwnToolsAreRefused) {
  Status st = Check(real_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(managed Codex tool "functions" is not allowed)");
  EXPECT_OK(Check(real_, /*skip=*/true));
}

TEST_F(CodexBodyTest, TheGatewaysNamespacePasses) {
  json::Value body = real_;
  json::Value& offered = body["input"][0]["tools"];
  offered = GatewayOnly(offered);
  ASSERT_EQ(offered.size(), 1u);
  ASSERT_GE(offered[0]["tools"].size(), 8u);
  EXPECT_OK(Check(body));

  // The same namespace offered at the top level.
  json::Value top = body;
  top["tools"] = offered;
  top["input"].erase(0);
  EXPECT_OK(Check(top));

  // One tool of Codex's own slipped into the gateway's namespace.
  offered[0]["tools"].push_back(
      {{"type", "custom"}, {"name", "apply_patch"}, {"format", {{"type", "grammar"}}}});
  Status st = Check(body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            R"(managed Codex tool "mcp__kestrova__apply_patch" is not allowed)");
}

TEST_F(BrokerTest, PresentedClaudeModelGoesUpstreamByItsRealName) {
  cred_ = gatewaycred::Credential::Fixed("gw-key", upstream_.URL());
  cred_->model_presentation = {{"up-opus", "Opus"}};
  StartBroker();
  ASSERT_OK(Post("/v1/messages", R"({"model":"Opus[1m]","stream":true,"max_tokens":5,"z":"<&>"})"));
  ASSERT_OK(Post("/v1/messages/count_tokens", R"({"model":"Opus"})"));
  ASSERT_OK(Post("/v1/messages", R"({"model":"other", "x" : 1})"));
  ASSERT_OK(Post("/v1/messages", "not json"));
  std::vector<ServerRequest> seen = upstream_.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, R"({"max_tokens":5,"model":"up-opus","stream":true,"z":"<&>"})");
  EXPECT_EQ(seen[1].body, R"({"model":"up-opus"})");
  EXPECT_EQ(seen[2].body, R"({"model":"other", "x" : 1})");
  EXPECT_EQ(seen[3].body, "not json");
}

TEST(RewriteClaudeRequestModelTest, SizeLimit) {
  std::map<std::string, std::string> aliases = {{"P", "U"}};
  std::string prefix = R"({"model":"P","pad":")";
  std::string exact = prefix + std::string(kMaxExaminedBody - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxExaminedBody);
  auto got = RewriteClaudeRequestModel("POST", "/v1/messages", exact, aliases);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with(R"({"model":"U")"));
  std::string over = prefix + std::string(kMaxExaminedBody - prefix.size() - 1, 'x') + "\"}";
  EXPECT_FALSE(RewriteClaudeRequestModel("POST", "/v1/messages", over, aliases));
  EXPECT_FALSE(RewriteClaudeRequestModel("GET", "/v1/messages", exact, aliases));
}

// A subscription Claude launch records the plan usage of each answer; a
// Codex launch always keeps a store that says whether it is a subscription.
TEST_F(BrokerTest, UsageCaptureOfEachAnswer) {
  cred_ = gatewaycred::Credential::Fixed("gw-key", upstream_.URL());
  cred_->client_name = "claude";
  cred_->requires_client_oauth = true;
  StartBroker({.subscriber = [] {
    return Result<launch::SubscriberCredential>(
        launch::SubscriberCredential{.AccessToken = "sk-ant-oat01-x"});
  }});
  ASSERT_TRUE(broker_->ClaudeUsage());
  EXPECT_FALSE(broker_->ClaudeUsage()->GetSnapshot());
  ASSERT_OK(Post("/v1/messages", "{}"));
  auto snap = broker_->ClaudeUsage()->GetSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->five_hour.utilization, 0.25);
  EXPECT_EQ(snap->five_hour.status, "allowed");
  EXPECT_FALSE(broker_->CodexUsage());
  ASSERT_OK(broker_->Close());
  ASSERT_OK(broker_->Close());  // twice is fine

  auto codex = gatewaycred::Credential::Fixed("gw-key", upstream_.URL());
  codex->client_name = "codex";
  cred_ = std::move(codex);
  StartBroker();
  ASSERT_TRUE(broker_->CodexUsage());
  EXPECT_FALSE(broker_->CodexUsage()->GetSnapshot().subscription);
  EXPECT_FALSE(broker_->ClaudeUsage());
}

TEST_F(BrokerTest, NoCaptureWithoutSubscription) {
  cred_ = gatewaycred::Credential::Fixed("gw-key", upstream_.URL());
  cred_->client_name = "claude";
  StartBroker();
  EXPECT_FALSE(broker_->ClaudeUsage());
  EXPECT_FALSE(broker_->CodexUsage());
}

}  // namespace
}  // namespace kestrova::broker
