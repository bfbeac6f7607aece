// The Claude Desktop inference shim between curl or the real Claude Code CLI
// and the fake platform's LLM gateway: who is admitted, how models are
// mapped and listed, what reaches the gateway, and the failures of the
// gateway, of the session's renewal and of a fixed port someone else holds.
#include "cli/claudedesktop/shim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/desktopcommon/claude_signin.h"
#include "cli/desktopcommon/reauth.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/test_hostile.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::claudeRejectedTokenPath;

using desktopcommon::RandomDesktopToken;
using desktopcommon::TokenFingerprint;
using desktopcommon::WithReauthLink;
namespace {

using lib::json::Value;
using Config = std::map<std::string, std::string>;
const Context kBg = Context::Background();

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

// What the fake platform logs for a secret: the first 16 hex digits of its SHA-256.
std::string Fingerprint(std::string_view secret) {
  return lib::base::HexEncode(lib::crypto::Sha256(secret)).substr(0, 16);
}

struct CurlReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl with `args` (already quoted), headers and body of the last answer.
CurlReply Curl(const std::string& args) {
  lib::testing::CommandRun run = lib::testing::RunCommand("curl -s -S -i --max-time 30 " + args);
  CurlReply r;
  size_t split = run.out.find("\r\n\r\n");
  r.headers = run.out.substr(0, split);
  if (split != std::string::npos) r.body = run.out.substr(split + 4);
  if (run.out.starts_with("HTTP/")) r.status = std::atoi(run.out.c_str() + run.out.find(' ') + 1);
  return r;
}

std::unique_ptr<gatewaycred::Credential> FixedCredential(Config config, Config presentation = {}) {
  auto cred = gatewaycred::Credential::Fixed("kvgw_fixed", "http://127.0.0.1:9/llm-gateway");
  cred->config = std::move(config);
  cred->model_presentation = std::move(presentation);
  return cred;
}

TEST(DesktopModels, ListAndMap) {
  struct Case {
    const char* name;
    Config config;
    Config presentation;
    std::vector<std::string> allowed;
    bool discovery;
    std::vector<std::string> list;
    Config map;
  };
  const Case cases[] = {
      {"suffix and presented names all reach the bare id",
       {{"model", "claude-sonnet-4-5[1m]"}},
       {{"claude-sonnet-4-5", "Sonnet"}},
       {},
       false,
       {"Sonnet[1m]"},
       {{"claude-sonnet-4-5[1m]", "claude-sonnet-4-5"},
        {"claude-sonnet-4-5", "claude-sonnet-4-5"},
        {"Sonnet[1m]", "claude-sonnet-4-5"},
        {"Sonnet", "claude-sonnet-4-5"}}},
      {"the default that sorts third swaps places with the first",
       {{"a", "m-a"}, {"b", "m-b"}, {"model", "m-c"}},
       {},
       {},
       false,
       {"m-c", "m-b", "m-a"},
       {{"m-a", "m-a"}, {"m-b", "m-b"}, {"m-c", "m-c"}}},
      {"an advisor equal to another slot is listed once",
       {{"model", "opus"}, {"advisorModel", " opus "}},
       {},
       {},
       false,
       {"opus"},
       {{"opus", "opus"}}},
      {"two models presented alike collapse into one entry",
       {{"model", "x-1"}, {"smallFastModel", "x-1"}},
       {{"x-1", "Fast"}},
       {},
       false,
       {"Fast"},
       {{"x-1", "x-1"}, {"Fast", "x-1"}}},
      {"discovery: every allowed id and the configured ids, no list",
       {{"model", "m-a[1m]"}},
       {{"m-a", "Shown"}},
       {"m-b", "m-c"},
       true,
       {},
       {{"m-a", "m-a"}, {"m-b", "m-b"}, {"m-c", "m-c"}}},
      {"discovery with nothing allowed is the ordinary mode",
       {{"model", "m-a"}},
       {},
       {},
       true,
       {"m-a"},
       {{"m-a", "m-a"}}},
  };
  for (const Case& c : cases) {
    auto cred = FixedCredential(c.config, c.presentation);
    cred->allowed_models = c.allowed;
    cred->model_discovery = c.discovery;
    DesktopModelSet got = DesktopModels(*cred);
    EXPECT_EQ(got.list, c.list) << c.name;
    EXPECT_EQ(got.map, c.map) << c.name;
    EXPECT_EQ(cred->config, c.config) << c.name << ": the configuration is never changed";
  }
}

TEST(DesktopModels, DiscoverySummaryLines) {
  auto cred = FixedCredential({{"model", "m-a[1m]"}});
  cred->allowed_models = {"m-a", "m-b"};
  cred->model_discovery = true;
  cred->warnings = {"first", "second"};
  EXPECT_EQ(ClaudeDesktopLaunchSummaryLines(*cred),
            (std::vector<std::string>{"kestrova: models - Default: m-a (1M) | Allowed: m-a, m-b",
                                      "kestrova: warning: first", "kestrova: warning: second"}));
}

// HTTP parsing trims blanks around a header value, so the exact comparison
// is shown on the check itself.
TEST(ShimBearerMatches, ExactComparison) {
  const std::string token = "kvds_" + std::string(64, 'a');
  EXPECT_TRUE(ShimBearerMatches("Bearer " + token, token));
  for (const std::string& wrong : std::vector<std::string>{
           "Bearer " + token + " ", "bearer " + token, "Bearer  " + token,
           "Bearer " + token.substr(1), "Bearer " + token.substr(0, token.size() - 1) + "b",
           "Bearer ", std::string()}) {
    EXPECT_FALSE(ShimBearerMatches(wrong, token)) << wrong;
  }
}

TEST(WithReauthLink, Sentences) {
  struct Case {
    const char* message;
    const char* link;
    const char* want;
  };
  const Case cases[] = {
      {"Sign-in failed. Run login.", "http://l",
       "Sign-in failed. Open http://l to sign in, then send your message again."},
      {"no sentence break", "http://l", "Open http://l to sign in, then send your message again."},
      {"A. B. C.", "http://l", "A. B. Open http://l to sign in, then send your message again."},
      {"Run CODEX login. Then retry.", "http://l", "Run CODEX login. Then retry."},
      {"Sign-in failed. Run login.", "", "Sign-in failed. Run login."},
  };
  for (const Case& c : cases) EXPECT_EQ(WithReauthLink(c.message, c.link), c.want) << c.message;
}

TEST(RandomDesktopToken, Form) {
  ASSERT_OK_AND_ASSIGN(std::string a, RandomDesktopToken());
  ASSERT_OK_AND_ASSIGN(std::string b, RandomDesktopToken());
  ASSERT_EQ(a.size(), 69u);
  EXPECT_TRUE(a.starts_with("kvds_"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos) << a;
  EXPECT_NE(a, b);
}

class ShimE2E : public test::platform::PlatformSuite {
 protected:
  void SetUp() override {
    PlatformSuite::SetUp();
    ASSERT_OK_AND_ASSIGN(token_, MachineToken());
  }
  void TearDown() override {
    if (shim_) EXPECT_OK(shim_->Shutdown(kBg));
    if (cred_) EXPECT_OK(cred_->Release(kBg));
  }
  void Acquire() {
    ASSERT_OK_AND_ASSIGN(
        cred_, gatewaycred::Acquire(
                   kBg, {.api_url = Platform().APIURL(),
                         .client = "claude-desktop",
                         .token = [this](const Context&) -> Result<std::string> { return token_; },
                         .http = &http_}));
    cred_->config = {{"model", "claude-sonnet-4-5[1m]"}, {"smallFastModel", "claude-haiku-4-5"}};
    cred_->model_presentation = {{"claude-sonnet-4-5", "gov-sonnet"}};
  }
  ShimOptions Options() {
    return {.gateway_url = cred_->gateway_url,
            .oauth_token = [this]() -> Result<std::string> {
              ++oauth_calls_;
              if (!oauth_error_.empty()) return lib::base::Fail(oauth_error_);
              return bearer_;
            },
            .credential = cred_.get(),
            .model_map = DesktopModels(*cred_).map,
            .warn =
                [this](std::string_view s) {
                  std::lock_guard l(mu_);
                  warned_ += s;
                },
            .ca_file = Platform().CAFile(),
            .config_dir = dir_.Path().string()};
  }
  void Launch() {
    Acquire();
    ASSERT_OK_AND_ASSIGN(shim_, ClaudeDesktopShim::Start(Options()));
  }
  // A shim whose gateway never answers, on its own listener or, with
  // `egress`, behind the egress listener.
  void StartUnreachable(gatewaycred::Credential* cred, bool egress) {
    ShimOptions o{
        .gateway_url = "http://127.0.0.1:9/gw", .credential = cred, .model_map = {{"m", "m"}}};
    if (egress) o.egress_hosts = {"x.example"};
    ASSERT_OK_AND_ASSIGN(shim_, ClaudeDesktopShim::Start(o));
  }
  int Port() const { return std::stoi(shim_->BaseURL().substr(shim_->BaseURL().rfind(':') + 1)); }
  std::string Auth() const { return ShellQuote("Authorization: Bearer " + shim_->Token()); }
  CurlReply Post(std::string_view body, std::string path = "/v1/messages") {
    return Curl(fmt::format("-H {} -H 'Content-Type: application/json' --data-binary {} {}", Auth(),
                            ShellQuote(body), ShellQuote(shim_->BaseURL() + path)));
  }
  Value Records() { return Value::parse(Platform().Admin("GET", "/records").value_or("{}")); }
  std::string Warned() {
    std::lock_guard l(mu_);
    return warned_;
  }

  std::string token_;
  std::string bearer_;
  std::string oauth_error_;
  int oauth_calls_ = 0;
  std::mutex mu_;
  std::string warned_;
  lib::testing::TempDir dir_;
  lib::net::Client http_{lib::net::ClientOptions{.ca_file = Platform().CAFile()}};
  std::unique_ptr<gatewaycred::Credential> cred_;
  std::unique_ptr<ClaudeDesktopShim> shim_;
};

TEST_F(ShimE2E, AdmitsOnlyTheExactBearer) {
  Launch();
  const std::string url = ShellQuote(shim_->BaseURL() + "/v1/models");
  struct Case {
    const char* name;
    std::string header;
  };
  const Case cases[] = {
      {"no Authorization", ""},
      {"wrong token", "Authorization: Bearer kvds_" + std::string(64, '0')},
      {"another scheme", "Authorization: Basic " + shim_->Token()},
      {"one character short", "Authorization: Bearer " + shim_->Token().substr(1)},
  };
  for (const Case& c : cases) {
    CurlReply r = Curl((c.header.empty() ? "" : "-H " + ShellQuote(c.header)) + " " + url);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "unauthorized\n") << c.name;
  }
  EXPECT_EQ(Curl("-H " + Auth() + " " + url).status, 200);
  EXPECT_EQ(Records()["llm_requests"].size(), 0u);
}

TEST_F(ShimE2E, RefusalsBeforeAndAfterTheToken) {
  Launch();
  // CONNECT without egress hosts is refused before any token check.
  CurlReply connect = Curl("-X CONNECT --request-target app.kestrova.localhost:443 " +
                           ShellQuote(shim_->BaseURL()));
  EXPECT_EQ(connect.status, 405);
  EXPECT_EQ(connect.body, "method not allowed\n");
  CurlReply head = Curl("-I -H " + Auth() + " " + ShellQuote(shim_->BaseURL() + "/v1/models"));
  EXPECT_EQ(head.status, 404);
  CurlReply other = Curl("-H " + Auth() + " " + ShellQuote(shim_->BaseURL() + "/v1/complete"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "endpoint unavailable\n");
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {R"({"model":"claude-opus-4"})", 403, "model is outside the governed desktop profile\n"},
      {R"({"model":7})", 403, "model is outside the governed desktop profile\n"},
      {R"({"messages":[]})", 403, "model is outside the governed desktop profile\n"},
      {R"({"model":"claude-sonnet-4-5")", 400, "invalid request body\n"},
      {R"(["model"])", 400, "invalid request body\n"},
  };
  for (const Case& c : cases) {
    CurlReply r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(Records()["llm_requests"].size(), 0u);
}

TEST_F(ShimE2E, ForwardsTheMappedModelUnderTheGovernedKey) {
  Launch();
  struct Case {
    const char* sent;
    const char* forwarded;
  };
  const Case cases[] = {
      {"claude-haiku-4-5[1m]", "claude-haiku-4-5"},  // only the bare id is in the map
      {"gov-sonnet", "claude-sonnet-4-5"},
      {"gov-sonnet[1m]", "claude-sonnet-4-5"},
      {"claude-sonnet-4-5[1m]", "claude-sonnet-4-5"},
  };
  for (const Case& c : cases) {
    CurlReply r = Post(fmt::format(
        R"({{"model":"{}","max_tokens":5,"messages":[{{"role":"user","content":"hi"}}]}})",
        c.sent));
    EXPECT_EQ(r.status, 200) << c.sent << r.body;
    EXPECT_EQ(Value::parse(r.body, nullptr, false).value("model", ""), c.forwarded) << r.body;
  }
  Value rec = Records();
  ASSERT_EQ(rec["llm_requests"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rec["llm_requests"][i]["model"], cases[i].forwarded);
    EXPECT_EQ(rec["llm_requests"][i]["subscriber"], false) << "no bearer without pass-through";
  }
  for (const Value& q : Requests("/v1/messages")) {
    EXPECT_EQ(q["api_key"], Fingerprint(cred_->Key())) << q.dump();
    EXPECT_FALSE(q.contains("auth")) << q.dump();
  }
  // A streamed answer comes through whole.
  CurlReply stream = Post(
      R"({"model":"gov-sonnet","stream":true,"max_tokens":5,"messages":[{"role":"user","content":"one two"}]})");
  EXPECT_EQ(stream.status, 200);
  EXPECT_NE(stream.headers.find("text/event-stream"), std::string::npos) << stream.headers;
  EXPECT_NE(stream.body.find("message_stop"), std::string::npos) << stream.body;
}

// A model request refused for its reasoning effort is asked once more at
// the nearest level the gateway named, and Claude Desktop gets that answer.
TEST_F(ShimE2E, RefusedEffortIsRetriedWithASupportedOne) {
  ASSERT_OK(PatchState(R"({"llm":{"supported_efforts":["low","medium","high"]}})"));
  Launch();
  CurlReply r = Post(R"({"model":"gov-sonnet","max_tokens":5,"output_config":{"effort":"max"},)"
                     R"("messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  Value reqs = Records()["llm_requests"];
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_EQ(reqs[0]["effort"], "max");
  EXPECT_EQ(reqs[1]["effort"], "high");
  EXPECT_EQ(reqs[1]["model"], "claude-sonnet-4-5");
  EXPECT_NE(Warned().find("retrying with \"high\""), std::string::npos) << Warned();
}

TEST_F(ShimE2E, PassesTheUserBearerThroughButNeverItsOwnToken) {
  bearer_ = "sk-ant-oat01-user-bearer";
  Launch();
  CurlReply r =
      Post(R"({"model":"gov-sonnet","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<Value> seen = Requests("/v1/messages");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["auth"]["fingerprint"], Fingerprint(bearer_)) << seen[0].dump();
  EXPECT_EQ(seen[0]["api_key"], Fingerprint(cred_->Key()));
  EXPECT_EQ(Records()["llm_requests"][0]["subscriber"], true);
}

TEST_F(ShimE2E, OAuthFailureAnswersBeforeThePathButNotForTheModelList) {
  oauth_error_ = "claude sign-in expired";
  Launch();
  CurlReply r = Curl("-H " + Auth() + " " + ShellQuote(shim_->BaseURL() + "/v1/unknown"));
  EXPECT_EQ(r.status, 401);
  Value body = Value::parse(r.body, nullptr, false);
  EXPECT_EQ(body["type"], "error") << r.body;
  EXPECT_EQ(body["error"]["type"], "authentication_error") << r.body;
  EXPECT_EQ(oauth_calls_, 1);
  EXPECT_EQ(Curl("-H " + Auth() + " " + ShellQuote(shim_->BaseURL() + "/v1/models")).status, 200);
  EXPECT_EQ(oauth_calls_, 1) << "the model list never asks for the sign-in";
}

TEST_F(ShimE2E, ModelListFromTheGatewayAndItsFallbacks) {
  Launch();
  auto list = [&](std::string query = "") {
    CurlReply r = Curl("-H " + Auth() + " " + ShellQuote(shim_->BaseURL() + "/v1/models" + query));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
    return Value::parse(r.body, nullptr, false);
  };
  // The gateway's list narrowed to the profile, the default first, entries as sent.
  ASSERT_OK(PatchState(
      R"({"llm":{"model_list":["claude-haiku-4-5","gpt-5-codex","claude-sonnet-4-5"]}})"));
  Value got = list("?limit=20");
  ASSERT_EQ(got["data"].size(), 2u) << got.dump();
  EXPECT_EQ(got["data"][0]["id"], "claude-sonnet-4-5");
  EXPECT_EQ(got["data"][0]["display_name"], "Gateway claude-sonnet-4-5");
  EXPECT_EQ(got["data"][0]["created_at"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(got["data"][1]["id"], "claude-haiku-4-5");
  EXPECT_EQ(got["first_id"], "claude-sonnet-4-5");
  EXPECT_EQ(got["last_id"], "claude-haiku-4-5");
  EXPECT_EQ(got["has_more"], false);
  std::vector<Value> seen = Requests("/v1/models");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"]["limit"], "20");
  EXPECT_EQ(seen[0]["api_key"], Fingerprint(cred_->Key()));
  EXPECT_FALSE(seen[0].contains("auth"));

  // Nothing of the gateway's list is governed: the profile's own slots.
  ASSERT_OK(PatchState(R"({"llm":{"model_list":["gpt-5-codex"]}})"));
  Value slots = list();
  EXPECT_EQ(
      slots.dump(),
      R"({"data":[{"display_name":"claude-sonnet-4-5","id":"claude-sonnet-4-5","type":"model"},)"
      R"({"display_name":"claude-haiku-4-5","id":"claude-haiku-4-5","type":"model"}],)"
      R"("first_id":"claude-sonnet-4-5","has_more":false,"last_id":"claude-haiku-4-5"})");
  // A gateway that fails gives the same fallback.
  ASSERT_OK(Fault(R"({"path":"/api/llm-gateway/v1/models","status":500,"body":"down"})"));
  EXPECT_EQ(list(), slots);
}

TEST_F(ShimE2E, GatewayDownIs502WithOneWarningAMinute) {
  lib::testing::RefusingPort refusing;
  auto cred = FixedCredential({{"model", "m"}});
  ShimOptions options{
      .gateway_url = fmt::format("http://127.0.0.1:{}/llm-gateway", refusing.port()),
      .credential = cred.get(),
      .model_map = {{"m", "m"}},
      .warn = [this](std::string_view s) {
        std::lock_guard l(mu_);
        warned_ += s;
      }};
  ASSERT_OK_AND_ASSIGN(shim_, ClaudeDesktopShim::Start(options));
  for (int i = 0; i < 3; ++i) {
    CurlReply r = Post(R"({"model":"m"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "");
  }
  std::string warned = Warned();
  const std::string line = "kestrova: upstream gateway request failed: ";
  EXPECT_NE(warned.find("\n" + line), std::string::npos) << warned;
  EXPECT_EQ(warned.find(line), warned.rfind(line)) << "one warning a minute: " << warned;
  EXPECT_OK(shim_->Shutdown(kBg));
  shim_.reset();
}

TEST_F(ShimE2E, RenewalFailureIs503) {
  auto cred =
      gatewaycred::Credential::Fixed("kvgw_fixed", "http://127.0.0.1:9/llm-gateway",
                                     std::chrono::system_clock::now() + std::chrono::minutes(1));
  ShimOptions options{.gateway_url = "http://127.0.0.1:9/llm-gateway",
                      .credential = cred.get(),
                      .model_map = {{"m", "m"}}};
  ASSERT_OK_AND_ASSIGN(shim_, ClaudeDesktopShim::Start(options));
  CurlReply r = Post(R"({"model":"m"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "governed session renewal failed\n");
  EXPECT_OK(shim_->Shutdown(kBg));
  shim_.reset();
}

TEST_F(ShimE2E, AFixedPortAlreadyHeldNamesItsHolder) {
  Launch();
  std::string held = shim_->BaseURL().substr(7);  // "127.0.0.1:N", held by this test
  ShimOptions options = Options();
  options.listen = held;
  Result<std::unique_ptr<ClaudeDesktopShim>> second = ClaudeDesktopShim::Start(options);
  ASSERT_FALSE(second.has_value());
  std::string port = held.substr(held.rfind(':') + 1);
  std::string holder = BrokerPortHolder(port);
  ASSERT_FALSE(holder.empty()) << "lsof shows this test listening";
  EXPECT_NE(holder.find(std::to_string(getpid())), std::string::npos) << holder;
  EXPECT_TRUE(second.error().Message().starts_with(fmt::format(
      "the Claude Desktop broker port {} is held by {}; Tellan refuses to launch Claude Desktop "
      "while it is taken, because Claude Desktop would send this session's requests there (",
      held, holder)))
      << second.error().Message();
  // A listen address without a port is refused as such.
  options.listen = "127.0.0.1";
  Result<std::unique_ptr<ClaudeDesktopShim>> bad = ClaudeDesktopShim::Start(options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("listen for Claude Desktop inference shim: "))
      << bad.error().Message();
}

TEST_F(ShimE2E, ARejectedSignInBecomesAnAuthenticationError) {
  bearer_ = "sk-ant-oat01-rejected";
  auto saved = claudeRejectedTokenPath;
  const std::string path = (dir_.Path() / "config" / "claude-rejected-token").string();
  claudeRejectedTokenPath = [&] { return path; };
  Launch();
  const std::string body =
      R"({"model":"gov-sonnet","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  ASSERT_OK(Fault(
      R"({"path":"/api/llm-gateway/v1/messages","status":401,"times":1,"body":"old body",)"
      R"("headers":{"x-kv-login-credential-rejected":"claude_oauth","content-encoding":"gzip"}})"));
  CurlReply r = Post(body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.find("ontent-Encoding"), std::string::npos) << r.headers;
  EXPECT_EQ(r.headers.find("ontent-encoding"), std::string::npos) << r.headers;
  Value err = Value::parse(r.body, nullptr, false);
  EXPECT_EQ(err["error"]["type"], "authentication_error") << r.body;
  EXPECT_TRUE(err["error"]["message"].get<std::string>().ends_with("then send your message again."))
      << r.body;
  EXPECT_EQ(r.body.find("old body"), std::string::npos);
  EXPECT_EQ(lib::testing::ReadFile(path), TokenFingerprint(bearer_) + "\n");

  // Served by another route: one warning for the token, however often.
  ASSERT_OK(Fault(
      R"({"path":"/api/llm-gateway/v1/messages","status":200,"times":2,"body":{"type":"message"},)"
      R"("headers":{"x-kv-login-credential-rejected":"claude_oauth"}})"));
  EXPECT_EQ(Post(body).status, 200);
  EXPECT_EQ(Post(body).status, 200);
  std::string warned = Warned();
  const std::string fallback = "a fallback route served this request";
  EXPECT_NE(warned.find(fallback), std::string::npos) << warned;
  EXPECT_EQ(warned.find(fallback), warned.rfind(fallback)) << warned;
  claudeRejectedTokenPath = saved;
}

// Bytes from the shim's listener until it closes, or nullopt when it is
// still open after `wait` (the test's own limit, never reached when it works).
std::optional<std::string> ReadUntilClosed(int port, std::string_view send,
                                           std::chrono::seconds wait) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  (void)!write(fd, send.data(), send.size());
  std::string got;
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (poll(&p, 1, static_cast<int>(wait.count() * 1000)) <= 0) {
      close(fd);
      return std::nullopt;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST_F(ShimE2E, TheEgressListenerDropsSlowHeadsAndAnswersOversizedOnes) {
  auto cred = FixedCredential({{"model", "m"}});
  ASSERT_OK_AND_ASSIGN(shim_, ClaudeDesktopShim::Start({.gateway_url = "http://127.0.0.1:9/gw",
                                                        .credential = cred.get(),
                                                        .model_map = {{"m", "m"}},
                                                        .egress_hosts = {"x.example"}}));
  int port = std::stoi(shim_->BaseURL().substr(shim_->BaseURL().rfind(':') + 1));
  // Silence: closed by the read-header time-out, with nothing said.
  EXPECT_EQ(ReadUntilClosed(port, "", std::chrono::seconds(60)), "");
  // A whole head past the cap is answered 431, as the server behind
  // answers one (under it, this one would get its 407).
  std::string large =
      "CONNECT x.example:443 HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(128 << 10, 'a') +
      "\r\nConnection: close\r\n\r\n";
  std::optional<std::string> refused = ReadUntilClosed(port, large, std::chrono::seconds(60));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 431 ")) << *refused;
  // An ordinary request still reaches the handler behind it.
  std::optional<std::string> models =
      ReadUntilClosed(port, "GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                      std::chrono::seconds(60));
  ASSERT_TRUE(models.has_value());
  EXPECT_TRUE(models->starts_with("HTTP/1.1 401 ")) << *models;
  EXPECT_OK(shim_->Shutdown(kBg));
  shim_.reset();
}

// A header longer than the HTTP parser holds is answered 431, and the
// shim goes on serving.
TEST_F(ShimE2E, AHeaderOver64KiBIs431AndTheShimGoesOn) {
  Launch();
  std::string header = (dir_.Path() / "big-header.txt").string();
  lib::testing::WriteFile(header, "Cookie: x=" + std::string(70000, 'a') + "\n");
  std::string models = ShellQuote(shim_->BaseURL() + "/v1/models");
  CurlReply big = Curl("-H @" + ShellQuote(header) + " -H " + Auth() + " " + models);
  EXPECT_EQ(big.status, 431) << big.headers;
  CurlReply next = Curl("-H " + Auth() + " " + models);
  EXPECT_EQ(next.status, 200) << next.headers;
}

// A body over 32 MiB is a bad body like any other: refused after the token
// check, on the shim's own listener and behind the egress listener alike.
TEST_F(ShimE2E, AnOversizedBodyIsInvalidAfterTheToken) {
  auto cred = FixedCredential({{"model", "m"}});
  for (bool egress : {false, true}) {
    SCOPED_TRACE(egress ? "behind the egress listener" : "the shim's own listener");
    ASSERT_NO_FATAL_FAILURE(StartUnreachable(cred.get(), egress));
    const int port = Port();
    // Only the head is sent: its length alone is over the bound.
    const std::string head = fmt::format(
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        "{}", kShimMaxBody + 1);
    std::optional<std::string> authorised = ReadUntilClosed(
        port, fmt::format(fmt::runtime(head), "Authorization: Bearer " + shim_->Token() + "\r\n"),
        std::chrono::seconds(60));
    ASSERT_TRUE(authorised.has_value());
    EXPECT_TRUE(authorised->starts_with("HTTP/1.1 400 ")) << *authorised;
    EXPECT_TRUE(authorised->ends_with("\r\n\r\ninvalid request body\n")) << *authorised;
    std::optional<std::string> stranger =
        ReadUntilClosed(port, fmt::format(fmt::runtime(head), ""), std::chrono::seconds(60));
    ASSERT_TRUE(stranger.has_value());
    EXPECT_TRUE(stranger->starts_with("HTTP/1.1 401 ")) << *stranger;
    EXPECT_TRUE(stranger->ends_with("\r\n\r\nunauthorized\n")) << *stranger;
    EXPECT_OK(shim_->Shutdown(kBg));
    shim_.reset();
  }
  EXPECT_EQ(Records()["llm_requests"].size(), 0u);
}

// The token is checked at the end of the head: a request without it is
// answered 401 and closed with its body neither waited for nor read, on
// the shim's own listener and behind the egress listener.
TEST_F(ShimE2E, TheTokenIsCheckedBeforeTheBody) {
  auto cred = FixedCredential({{"model", "m"}});
  for (bool egress : {false, true}) {
    SCOPED_TRACE(egress ? "behind the egress listener" : "the shim's own listener");
    ASSERT_NO_FATAL_FAILURE(StartUnreachable(cred.get(), egress));
    const int port = Port();
    // A length under the bound, and only part of its body.
    std::optional<std::string> stranger = ReadUntilClosed(
        port,
        fmt::format("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                    kShimMaxBody - 1, std::string(4096, '{')),
        std::chrono::seconds(30));
    ASSERT_TRUE(stranger.has_value());
    EXPECT_TRUE(stranger->starts_with("HTTP/1.1 401 ")) << *stranger;
    EXPECT_TRUE(stranger->ends_with("\r\n\r\nunauthorized\n")) << *stranger;
    EXPECT_OK(shim_->Shutdown(kBg));
    shim_.reset();
  }
}

// A listener that fails for good ends ServeEnded with the accept's failure,
// whichever listener holds the shim's address.
TEST_F(ShimE2E, AListenerThatFailsEndsServing) {
  auto cred = FixedCredential({{"model", "m"}});
  for (bool egress : {false, true}) {
    SCOPED_TRACE(egress ? "the egress listener" : "the shim's own listener");
    ASSERT_NO_FATAL_FAILURE(StartUnreachable(cred.get(), egress));
    const int port = Port();
    EXPECT_FALSE(shim_->ServeEnded().Done());
    int fd = lib::net::ListeningFd(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    EXPECT_TRUE(shim_->ServeEnded().WaitFor(std::chrono::seconds(30)));
    ASSERT_TRUE(shim_->ServeEnded().Cause().has_value());
    EXPECT_TRUE(shim_->ServeEnded().Cause()->Message().starts_with(
        fmt::format("accept tcp 127.0.0.1:{}: ", port)))
        << shim_->ServeEnded().Cause()->Message();
    shim_->Close();
    shim_.reset();
  }
}

// Each request on a connection is decided alone: a CONNECT after requests
// the shim answered (their bodies, framed either way, never read as heads)
// is the egress proxy's, once those answers are out.
TEST_F(ShimE2E, ACONNECTOnAKeptAliveConnectionIsTheProxys) {
  auto cred = FixedCredential({{"model", "m"}});
  ASSERT_OK_AND_ASSIGN(shim_, ClaudeDesktopShim::Start({.gateway_url = "http://127.0.0.1:9/gw",
                                                        .credential = cred.get(),
                                                        .model_map = {{"m", "m"}},
                                                        .egress_hosts = {"x.example"}}));
  const int port = std::stoi(shim_->BaseURL().substr(shim_->BaseURL().rfind(':') + 1));
  const std::string connect = "CONNECT x.example:443 HTTP/1.1\r\nHost: x.example:443\r\n\r\n";
  // A request without the token is answered 401 and its connection closed
  // by the shim, so the requests a CONNECT follows on a kept connection
  // carry it.
  const std::string auth = "Authorization: Bearer " + shim_->Token() + "\r\n";
  struct Case {
    std::string name, before;
    std::vector<std::string> answers;  // the shim's, before the proxy's 407
  } cases[] = {
      {"after a refused GET", "GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 401 "}},
      {"after two requests, one with a body that reads as a CONNECT",
       "GET /v1/models HTTP/1.1\r\nHost: x\r\n" + auth +
           "\r\n"
           "POST /v1/messages HTTP/1.1\r\nHost: x\r\n" +
           auth +
           "Content-Length: 19\r\n\r\n"
           "CONNECT a:443 H\r\n\r\n",
       {"HTTP/1.1 200 ", "HTTP/1.1 400 "}},
      {"after a chunked body",
       "POST /v1/messages HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\n"
           "11;ext=1\r\nCONNECT a:443 H\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n",
       {"HTTP/1.1 400 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got =
        ReadUntilClosed(port, c.before + connect, std::chrono::seconds(60));
    ASSERT_TRUE(got.has_value());
    size_t at = 0;
    for (const std::string& answer : c.answers) {
      at = got->find(answer, at);
      ASSERT_NE(at, std::string::npos) << *got;
      at += 1;
    }
    const size_t proxy = got->find("HTTP/1.1 407 Proxy Authentication Required\r\n");
    ASSERT_NE(proxy, std::string::npos) << *got;
    EXPECT_GT(proxy, at) << *got;
    EXPECT_EQ(got->find("405"), std::string::npos) << *got;
    EXPECT_TRUE(got->ends_with("proxy authentication required\n")) << *got;
  }
  EXPECT_OK(shim_->Shutdown(kBg));
  shim_.reset();
}

TEST_F(ShimE2E, ClaudeCodeGetsTheWholeStreamedAnswer) {
  Launch();
  ASSERT_OK(Platform().Admin(
      "POST", "/llm/script",
      R"({"answers":[{"model":"claude-sonnet-4-5","text":"governed hello through the shim"}]})"));
  std::string home = (dir_.Path() / "home").string();
  std::filesystem::create_directories(home);
  std::string cmd = fmt::format(
      "cd {home} && env -i PATH={path} HOME={home} CLAUDE_CONFIG_DIR={home}/.claude "
      "ANTHROPIC_BASE_URL={base} ANTHROPIC_AUTH_TOKEN={secret} ANTHROPIC_MODEL=gov-sonnet "
      "ANTHROPIC_DEFAULT_HAIKU_MODEL=claude-haiku-4-5 ANTHROPIC_SMALL_FAST_MODEL=claude-haiku-4-5 "
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 "
      "CLAUDE_CODE_MAX_RETRIES=0 "
      "timeout 90 {claude} -p 'say hello' --output-format stream-json --verbose --max-turns 1 2>&1",
      fmt::arg("home", ShellQuote(home)), fmt::arg("path", ShellQuote(std::getenv("PATH"))),
      fmt::arg("base", ShellQuote(shim_->BaseURL())),
      fmt::arg("secret", ShellQuote(shim_->Token())),
      fmt::arg("claude", ShellQuote(KESTROVA_SOURCE_DIR "/test/peers/node_modules/.bin/claude")));
  lib::testing::CommandRun run = lib::testing::RunCommand(cmd);
  ASSERT_EQ(run.status, 0) << run.out;
  std::string result;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    Value j = Value::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "result") result = j.value("result", "");
  }
  EXPECT_EQ(result, "governed hello through the shim") << run.out;
  bool mapped = false;
  Value rec = Records();
  for (const Value& r : rec["llm_requests"]) {
    if (r["stream"] == true && r["model"] == "claude-sonnet-4-5") mapped = true;
    EXPECT_NE(r["model"], "gov-sonnet");
  }
  EXPECT_TRUE(mapped) << rec.dump();
  for (const Value& q : Requests("/v1/messages")) {
    EXPECT_EQ(q["query"].value("beta", ""), "true") << q.dump();
    EXPECT_FALSE(q.contains("auth")) << "the shim token never reaches the gateway: " << q.dump();
  }
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
