// The broker between real agents' traffic and the fake platform's LLM
// gateway: the Claude Code CLI answered through it, a held stream whose
// first event arrives before the upstream has finished, renewal and
// revocation of the session, and Codex policing.
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/broker/broker.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::broker {

namespace json = ::kestrova::lib::json;

namespace {

using json::Value;
// Shared by the calls here that take a context; nothing in these tests cancels through it.
const Context kBg = Context::Background();

// Makes one shell word of any text: inside single quotes only the quote itself is special, so each
// one closes the string, adds an escaped quote and reopens it. For example it's becomes 'it'\''s',
// and an empty text becomes ''.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Fixture for a broker running on a live credential. SetUp gets the machine token, but each test
// calls Launch itself, so that it can change the platform's state or choose a client and policy
// first.
class BrokerE2E : public test::platform::PlatformSuite {
 protected:
  void SetUp() override {
    PlatformSuite::SetUp();
    ASSERT_OK_AND_ASSIGN(token_, MachineToken());
  }
  // The broker goes first because it works through a raw pointer to the credential. Either pointer
  // is null when a test stopped before Launch filled it. A test may already have closed and
  // released both, so Close and Release have to succeed a second time.
  void TearDown() override {
    if (broker_) EXPECT_OK(broker_->Close());
    if (cred_) EXPECT_OK(cred_->Release(kBg));
  }
  // Acquires the credential, then starts the broker on it; the order is fixed because the broker
  // borrows cred_.get(). The token callback reads token_ at each call, and the credential borrows
  // http_, so the fixture has to outlive both objects.
  void Launch(std::string client = "claude", std::optional<Policy> policy = std::nullopt) {
    ASSERT_OK_AND_ASSIGN(
        cred_, gatewaycred::Acquire(
                   kBg, {.api_url = Platform().APIURL(),
                         .client = client,
                         .token = [this](const Context&) -> Result<std::string> { return token_; },
                         .http = &http_}));
    ASSERT_OK_AND_ASSIGN(broker_, Broker::Start({.credential = cred_.get(),
                                                 .warn =
                                                     [this](std::string_view s) {
                                                       // The notice may come from a thread other than the
                                                       // test's, so the tests take mu_ as well when they
                                                       // read warned_.
                                                       std::lock_guard l(mu_);
                                                       warned_ += s;
                                                     },
                                                 .policy = policy,
                                                 .ca_file = Platform().CAFile(),
                                                 .config_dir = dir_.Path().string()}));
  }
  // Fetches the platform's record anew on each call, so a result is a snapshot: call it again
  // after further traffic. A failed admin call reads as an empty object.
  Value Records() { return Value::parse(Platform().Admin("GET", "/records").value_or("{}")); }
  // Queues the gateway's coming answers, given as an array with one object per answer.
  void Script(const Value& answers) {
    ASSERT_OK(Platform().Admin("POST", "/llm/script", Value{{"answers", answers}}.dump()));
  }
  // Runs the Claude Code CLI in print mode against the broker.
  lib::testing::CommandRun Claude(std::string_view secret, std::string_view prompt) {
    // A home inside the temporary directory keeps the CLI's settings and state apart from those of
    // the user running the test.
    std::string home = (dir_.Path() / "home").string();
    std::filesystem::create_directories(home);
    // env -i drops the caller's environment, so just the variables listed here reach the CLI and
    // no other key or base URL can take effect. Zero retries let a refusal show at once, and
    // timeout ends a hung run with a nonzero status. Each inserted value is quoted as a shell
    // word; {home}/.claude still works because the shell joins a quoted part with the text next to
    // it. Standard error is merged into the output, so readers must expect lines that are not
    // JSON.
    std::string cmd = fmt::format(
        "cd {home} && env -i PATH={path} HOME={home} CLAUDE_CONFIG_DIR={home}/.claude "
        "ANTHROPIC_BASE_URL={base} ANTHROPIC_AUTH_TOKEN={secret} ANTHROPIC_MODEL=claude-sonnet-4-5 "
        "ANTHROPIC_DEFAULT_HAIKU_MODEL=claude-haiku-4-5 "
        "ANTHROPIC_SMALL_FAST_MODEL=claude-haiku-4-5 "
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 "
        "CLAUDE_CODE_MAX_RETRIES=0 "
        "timeout 90 {claude} -p {prompt} --output-format stream-json --verbose --max-turns 1 2>&1",
        fmt::arg("home", ShellQuote(home)), fmt::arg("path", ShellQuote(std::getenv("PATH"))),
        fmt::arg("base", ShellQuote(broker_->BaseURL())), fmt::arg("secret", ShellQuote(secret)),
        fmt::arg("claude", ShellQuote(KESTROVA_SOURCE_DIR "/test/peers/node_modules/.bin/claude")),
        fmt::arg("prompt", ShellQuote(prompt)));
    return lib::testing::RunCommand(cmd);
  }

  // The members' order matters: they are destroyed from the last to the first, so the broker goes
  // before the credential it borrows, and the credential before http_ and token_.
  std::string token_;
  // Guards warned_.
  std::mutex mu_;
  std::string warned_;
  lib::testing::TempDir dir_;
  // Trusts the platform's own CA file, which its API URL is reached with.
  lib::net::Client http_{lib::net::ClientOptions{.ca_file = Platform().CAFile()}};
  std::unique_ptr<gatewaycred::Credential> cred_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(BrokerE2E, ClaudeCodeGetsTheStreamedAnswer) {
  Launch();
  // The outer braces are the array's list, the next pair the one answer object, and the innermost
  // its key and value pairs.
  Script(Value::array(
      {{{"model", "claude-sonnet-4-5"}, {"text", "governed hello through the broker"}}}));
  lib::testing::CommandRun run = Claude(broker_->Token(), "say hello");
  ASSERT_EQ(run.status, 0) << run.out;
  std::string result;
  bool assistant = false;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is no object
    // and is skipped.
    Value j = Value::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("type", "") == "assistant") assistant = true;
    // The final text is taken from the CLI's closing result event, so the answer must have passed
    // through the whole run and not just appeared somewhere in the output.
    if (j.value("type", "") == "result") result = j.value("result", "");
  }
  EXPECT_TRUE(assistant) << run.out;
  EXPECT_EQ(result, "governed hello through the broker") << run.out;
  Value rec = Records();
  EXPECT_EQ(rec["llm_streams"]["queued"], 0) << rec.dump();  // the scripted answer was taken
  // The CLI was given the broker's token alone, yet the gateway must book each request under the
  // credential's session.
  for (const Value& r : rec["llm_requests"]) EXPECT_EQ(r["session"], cred_->ID());
}

TEST_F(BrokerE2E, ClaudeCodeWithAWrongSecretIsRefused) {
  Launch();
  // Nothing is scripted here, since the request must be turned away before it gets to the gateway.
  lib::testing::CommandRun run = Claude("kvbr_wrong", "say hello");
  EXPECT_NE(run.status, 0);
  std::string result;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    Value j = Value::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "result") result = j.value("result", "");
  }
  // The agent shows the broker's text: its error shape is Anthropic's.
  EXPECT_NE(result.find("401"), std::string::npos) << run.out;
  // Status and word are looked for in the result event, not in the raw output, so they must have
  // come through the CLI's own error handling.
  EXPECT_NE(result.find("unauthorized"), std::string::npos) << run.out;
  EXPECT_TRUE(Records()["llm_requests"].empty());
}

// The fake holds its answer after the first event; that event reaches the
// agent while the upstream is still open.
TEST_F(BrokerE2E, FirstEventArrivesBeforeTheUpstreamFinishes) {
  Launch();
  Script(Value::array({{{"text", "held answer"}, {"hold", true}}}));
  std::string received;
  // -1 means the first event has not been seen yet; it also keeps the release below from being
  // sent twice.
  int held_at_first_event = -1;
  lib::net::Client agent;
  auto head = agent.Stream(
      kBg,
      {.method = "POST",
       .url = broker_->BaseURL() + "/v1/messages",
       .headers = {{"Authorization", "Bearer " + broker_->Token()},
                   {"Content-Type", "application/json"}},
       .body = R"({"model":"claude-sonnet-4-5","stream":true,"max_tokens":5,"messages":[]})"},
      nullptr, [&](std::string_view chunk) {
        // Chunks need not end where events do, so the search runs over all the text received so
        // far.
        received += chunk;
        if (held_at_first_event < 0 && received.find("message_start") != std::string::npos) {
          // The count is read before the release. A value of 1 proves that the gateway's answer
          // was still open when the agent already had message_start.
          held_at_first_event = Records()["llm_streams"]["held"].get<int>();
          // The release is sent from inside the callback because Stream returns only once the
          // answer has ended. A broker that collected the whole answer first would never get here,
          // and the held stream would not be let go.
          EXPECT_OK(Platform().Admin("POST", "/llm/release"));
        }
        return true;
      });
  ASSERT_OK(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(held_at_first_event, 1);
  // The closing event shows that the rest of the stream followed after the release.
  EXPECT_NE(received.find("event: message_stop"), std::string::npos) << received;
  EXPECT_EQ(Records()["llm_streams"]["released"], 1);
}

// A key within five minutes of expiry is renewed on the next request; the
// fake records the replaced sessions revoked, and the last one at the end.
TEST_F(BrokerE2E, SessionRenewedBeforeExpiryAndRevokedAtTheEnd) {
  // 240 seconds is below the five-minute margin of 300, so each new key is already due for
  // renewal. This has to be set before Launch, which opens the first session.
  ASSERT_OK(PatchState(R"({"llm":{"session_ttl_seconds":240}})"));
  Launch();
  lib::net::Client agent;
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(auto r,
                         agent.Do(kBg, {.method = "POST",
                                        .url = broker_->BaseURL() + "/v1/messages",
                                        .headers = {{"x-api-key", broker_->Token()},
                                                    {"Content-Type", "application/json"}},
                                        .body = R"({"model":"claude-sonnet-4-5","messages":[]})"}));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  std::vector<Value> sessions = Records()["llm_sessions"];
  // One session from Launch and one renewal for each of the two requests: 1 + 2 = 3. The first is
  // replaced before it serves a request, so requests 0 and 1 run under sessions 1 and 2.
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_TRUE(sessions[0]["revoked"].get<bool>());
  EXPECT_TRUE(sessions[1]["revoked"].get<bool>());
  // The newest session is still in use and stays valid until the credential is released.
  EXPECT_FALSE(sessions[2]["revoked"].get<bool>());
  std::vector<Value> requests = Records()["llm_requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["session"], sessions[1]["id"]);
  EXPECT_EQ(requests[1]["session"], sessions[2]["id"]);

  // Done here and not left to TearDown, so that the record can be read after the last revocation.
  // TearDown then repeats both calls.
  ASSERT_OK(broker_->Close());
  ASSERT_OK(cred_->Release(kBg));
  EXPECT_TRUE(Records()["llm_sessions"][2]["revoked"].get<bool>());
}

TEST_F(BrokerE2E, CodexPolicingBeforeTheGateway) {
  Launch("codex", Policy{.allowed_models = {"gpt-5-codex"}});
  // This answer waits in the queue through the two refused requests and is taken by the third, the
  // first to reach the gateway.
  Script(Value::array({{{"tool", {{"name", "mcp__kestrova__help"}, {"input", Value::object()}}}}}));
  lib::net::Client agent;
  auto post = [&](std::string body) {
    return agent.Do(kBg, {.method = "POST",
                          .url = broker_->BaseURL() + "/v1/responses",
                          .headers = {{"Authorization", "Bearer " + broker_->Token()},
                                      {"Content-Type", "application/json"}},
                          .body = body});
  };
  // The model is checked against the policy's list, which holds gpt-5-codex alone.
  ASSERT_OK_AND_ASSIGN(auto model, post(R"({"model":"gpt-4o","stream":true,"input":"x"})"));
  EXPECT_EQ(model.status, 403);
  EXPECT_EQ(model.body, "managed Codex model is not allowed\n");
  // Now the model is allowed, so the refusal can come only from the tool the request declares.
  ASSERT_OK_AND_ASSIGN(
      auto tool,
      post(
          R"({"model":"gpt-5-codex","stream":true,"input":"x","tools":[{"type":"function","name":"exec_command"}]})"));
  EXPECT_EQ(tool.status, 403);
  EXPECT_EQ(tool.body, "managed Codex tool \"exec_command\" is not allowed\n");
  // Both refusals came from the broker itself: the gateway has recorded no request.
  EXPECT_TRUE(Records()["llm_requests"].empty());

  ASSERT_OK_AND_ASSIGN(
      auto ok,
      post(
          R"({"model":"gpt-5-codex","stream":true,"input":"x","tools":[{"type":"function","name":"mcp__kestrova__help"}]})"));
  EXPECT_EQ(ok.status, 200);
  // The scripted tool call comes back through the broker with its name intact.
  EXPECT_NE(ok.body.find("\"name\":\"mcp__kestrova__help\""), std::string::npos) << ok.body;
  // Usage must have been captured from the one answered request; its numbers are not compared.
  ASSERT_TRUE(broker_->CodexUsage());
}

// The gateway refuses an effort the model lacks; the broker asks again once
// with the nearest level it named, and the agent gets that answer.
TEST_F(BrokerE2E, RefusedEffortIsRetriedWithASupportedOne) {
  // Without max among the supported levels, the nearest one below it is high.
  ASSERT_OK(PatchState(R"({"llm":{"supported_efforts":["low","medium","high"]}})"));
  Launch();
  lib::net::Client agent;
  auto post = [&](std::string body) {
    return agent.Do(
        kBg, {.method = "POST",
              .url = broker_->BaseURL() + "/v1/messages",
              .headers = {{"x-api-key", broker_->Token()}, {"Content-Type", "application/json"}},
              .body = body});
  };
  // The effort stands in both places, but the retry changes just the one in output_config; the
  // top-level max is sent again as it was.
  ASSERT_OK_AND_ASSIGN(
      auto ok,
      post(R"({"model":"claude-sonnet-4-5","max_tokens":99,"effort":"max",)"
           R"("output_config":{"effort":"max"},"messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("echo: hi"), std::string::npos) << ok.body;
  Value reqs = Records()["llm_requests"];
  // The refused attempt and its retry are recorded separately, though the agent sent one request.
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_EQ(reqs[0]["effort"], "max");
  EXPECT_EQ(reqs[0]["refused"], true);
  EXPECT_EQ(reqs[1]["effort"], "high");  // the one inside output_config
  {
    // The lock is held in a scope of its own so that mu_ is free again before the next request,
    // whose warning would need it.
    std::lock_guard l(mu_);
    EXPECT_EQ(warned_, "Kestrova: model does not support effort \"max\"; retrying with \"high\"\n");
    // Emptied so that the last check speaks for the second request alone.
    warned_.clear();
  }

  // A 400 of another kind reaches the agent as the gateway wrote it.
  ASSERT_OK_AND_ASSIGN(auto other, post(R"({"model":"gpt-4o","effort":"max","messages":[]})"));
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("model gpt-4o is not allowed"), std::string::npos) << other.body;
  // Still two: the refused model added no record and caused no retry.
  EXPECT_EQ(Records()["llm_requests"].size(), 2u);
  std::lock_guard l(mu_);
  EXPECT_EQ(warned_, "");
}

}  // namespace
}  // namespace kestrova::broker
