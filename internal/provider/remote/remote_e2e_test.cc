// The tool-router client and the remote proxy against the fake platform's
// tool router (the MCP SDK's streamable-HTTP server transport).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/auth/harness.h"
#include "internal/provider/debug.h"
#include "internal/provider/remote/remote_proxy.h"
#include "internal/provider/remote/toolrouter_mcp.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "lib/mcp/client.h"
#include "lib/net/http_client.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::provider::remote {

namespace json = ::kestrova::lib::json;

namespace {

using json::Value;
using mcp::Json;

using lib::testing::RefusingPort;

// Falls back to an empty object, so lookups on a recorded request without a body give their
// defaults instead of throwing.
Value bodyOf(const Value& entry) { return entry.value("body", Value::object()); }

// The returned function owns a copy of the token and ignores the context, so it succeeds on every
// call.
MCPTokenFunc fixed(std::string token) {
  return [token](const base::Context&) -> base::Result<std::string> { return token; };
}

// Tokens are minted once per suite, while clients are made per test. Assertions are mostly drawn
// from what the platform recorded, its request list and its executions, so they show what reached
// the router and not just what the client returned.
class RemoteE2ETest : public test::platform::PlatformSuite {
 protected:
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    // Without a running platform there is nothing to mint from, so the token pointers stay null.
    if (!Started()) return;
    // This is the variable from which OpenSSL takes its default trust file; the last argument
    // replaces an inherited value.
    setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
    // An inherited proxy setting would reroute the clients built here; ProxyFromTheEnvironment
    // sets its own.
    unsetenv("KESTROVA_MCP_PROXY_URL");
    // Both tokens have the same subject. The agent token also carries an azp, and that is how
    // later tests tell from the execution records which of the two was used.
    user_ = new std::string(Mint(R"({"sub":"user-alice"})"));
    agent_ = new std::string(Mint(R"({"sub":"user-alice","azp":"kestrova-agent-claude"})"));
  }
  static void TearDownTestSuite() {
    PlatformSuite::TearDownTestSuite();
    delete user_;
    delete agent_;
    // RemoteProxyE2ETest inherits these statics and runs the setup again, so they go back to null
    // here. Deleting is harmless if setup returned early, since they are null then.
    user_ = agent_ = nullptr;
  }

  // A failed mint is reported as a test failure and yields an empty token instead of ending the
  // suite.
  static std::string Mint(const char* body) {
    auto r = Platform().Admin("POST", "/tokens", body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? Value::parse(*r).at("access_token").get<std::string>() : "";
  }
  static std::string URL() { return Platform().OrgURL("acme") + "/mcp"; }
  // The answer must be JSON, since it is parsed here. A failed request is reported and gives a
  // null Value.
  static Value Admin(std::string_view method, std::string_view path, std::string_view body = "") {
    auto r = Platform().Admin(method, path, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? Value::parse(*r) : Value();
  }
  // Requests to "/mcp" since the test began (or the last mark).
  Value MCPRequests() const {
    Value out = Value::array();
    for (Value& e : Requests("/mcp")) {
      // The path is compared for equality once more, so counts rest on exactly "/mcp" whatever the
      // filter in Requests lets through.
      if (e.value("path", "") == "/mcp") out.push_back(std::move(e));
    }
    return out;
  }
  // tools/call requests naming `tool`, and initialize requests.
  int Calls(const std::string& tool) const {
    int n = 0;
    for (const Value& e : MCPRequests()) {
      const Value b = e.value("body", Value());
      // The object test comes first because value() throws on anything else, and a request without
      // a body gives null here.
      if (b.is_object() && b.value("method", "") == "tools/call" &&
          b["params"].value("name", "") == tool)
        ++n;
    }
    return n;
  }
  // Counts attempts to open a session, one per initialize request received, whether or not the
  // request succeeded.
  int Initializes() const {
    int n = 0;
    for (const Value& e : MCPRequests()) {
      const Value b = e.value("body", Value());
      if (b.is_object() && b.value("method", "") == "initialize") ++n;
    }
    return n;
  }
  Value Executions() const { return Admin("GET", "/records").at("executions"); }
  // By default there is no fallback token, so a rejected token is not replaced by another.
  std::shared_ptr<ToolRouterClient> Client(MCPTokenFunc fallback = nullptr) const {
    return NewToolRouterClient(URL(), fixed(*user_), std::move(fallback));
  }
  // The inventory the proxy is built with. It is deliberately small: the router also offers
  // github's delete_repo, which ProjectedToolsFollowServerBindings expects although it is not
  // listed here.
  std::vector<cache::ServerDef> Servers() const {
    cache::ServerDef gh, lin;
    gh.Slug = "github", gh.Name = "GitHub", gh.ID = "acme-srv-github", gh.Runtime.Kind = "remote";
    gh.Tools = {cache::ToolDef{.Name = "list_issues"}, cache::ToolDef{.Name = "create_issue"}};
    lin.Slug = "linear", lin.Name = "Linear", lin.ID = "acme-srv-linear",
    lin.Runtime.Kind = "remote";
    lin.Tools = {cache::ToolDef{.Name = "list_tickets"}};
    return {gh, lin};
  }

  static inline std::string* user_ = nullptr;
  static inline std::string* agent_ = nullptr;
  const base::Context ctx_ = base::Context::Background();
};

// Turns a tool result into the JSON its payload holds. Errors are recorded without ending the test
// and give a null Value; the error text is read just when an expectation fails, so a good result
// is not asked for its error.
Value payloadOf(const base::Result<mcp::CallToolResult>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) return Value();
  auto p = RawPayload(&*r);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? Value::parse(*p) : Value();
}

TEST_F(RemoteE2ETest, ExecuteToolReachesRouterWithItsArguments) {
  auto tr = Client();
  Value out = payloadOf(tr->ExecuteTool(ctx_, "github", "list_issues", Json{{"repo", "acme/web"}}));
  EXPECT_EQ(out.value("output", ""), "list_issues ran on github");

  Value sent;
  for (const Value& e : MCPRequests()) {
    // Keeps the last match, which is the call itself, as the test has sent a single tools/call so
    // far.
    if (bodyOf(e).value("method", "") == "tools/call") sent = bodyOf(e)["params"];
  }
  // On the wire the tool is execute_tool; the server, the tool and its arguments travel inside the
  // arguments of that call.
  EXPECT_EQ(sent.value("name", ""), "execute_tool");
  EXPECT_EQ(
      sent["arguments"],
      Value::parse(
          R"({"server_id":"github","tool_name":"list_issues","tool_args":{"repo":"acme/web"}})"));
  Value init;
  for (const Value& e : MCPRequests()) {
    if (bodyOf(e).value("method", "") == "initialize") init = bodyOf(e)["params"];
  }
  EXPECT_EQ(init["clientInfo"], Value::parse(R"({"name":"kestrova-cli","version":"1"})"));
  EXPECT_EQ(init.value("protocolVersion", ""), std::string(mcp::kLatestProtocolVersion));

  Value ex = Executions();
  ASSERT_EQ(ex.size(), 1u);
  // The router unwraps the envelope again: the execution has the inner arguments alone.
  EXPECT_EQ(ex[0]["args"], Value::parse(R"({"repo":"acme/web"})"));
  // Answered from the session that is already open, which is why the initialize count below stays
  // at 1.
  auto instr = tr->InitializeInstructions(ctx_);
  ASSERT_TRUE(instr.has_value());
  EXPECT_EQ(*instr, "Kestrova tool router for Acme Corp. Use search_tools to find tools.");
  EXPECT_EQ(Initializes(), 1) << "one session for every call";
}

// A call whose agent attribution fails is not sent at all, not even
// unauthenticated, on a session that is already up.
TEST_F(RemoteE2ETest, UnattributableCallIsNotSent) {
  // Shared between the test and the token function, so attribution can be broken after the client
  // has opened its session.
  auto attributable = std::make_shared<std::atomic<bool>>(true);
  MCPTokenFunc token = [attributable](const base::Context&) -> base::Result<std::string> {
    if (*attributable) return *agent_;
    return base::Fail(
        base::Error::Wrap(auth::ErrHarnessAttributionUnavailable, "harness socket gone"));
  };
  // A working user token is supplied as fallback, so the refusal below shows that failed
  // attribution does not lead to the downgrade used for a rejected token.
  auto tr = NewToolRouterClient(URL(), token, fixed(*user_));
  ASSERT_TRUE(tr->ExecuteTool(ctx_, "github", "list_issues", Json::object()).has_value());
  ASSERT_EQ(Calls("execute_tool"), 1);

  *attributable = false;
  auto r = tr->ExecuteTool(ctx_, "github", "create_issue", Json{{"title", "t"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Message(),
      "kestrova: this tool call was NOT sent because it could not be attributed to your agent "
      "(harness socket gone: " +
          auth::ErrHarnessAttributionUnavailable.Message() +
          "). This is a transient CLI/platform error, not a policy decision — retry in a few "
          "seconds");
  // The message was reworded for the user, but the original cause can still be matched.
  EXPECT_TRUE(r.error().Is(auth::ErrHarnessAttributionUnavailable));
  EXPECT_EQ(Calls("execute_tool"), 1) << "nothing more reached the router";
  EXPECT_EQ(Executions().size(), 1u);
}

// The debug switch adds the transport's diagnostics, which name a token's
// length and never the token.
TEST_F(RemoteE2ETest, DebugSwitchLogsTokenLengthsNeverTokens) {
  std::mutex mu;
  std::string logged;
  // The sink refers to the two locals above, so the previous sink is restored before the text is
  // examined and the test ends.
  base::LogSink old = base::SetLogOutput([&](std::string_view line) {
    std::lock_guard l(mu);
    logged.append(line);
    logged.push_back('\n');
  });
  // Takes the text and empties the buffer, so the second check sees nothing logged before the
  // switch.
  auto collected = [&] {
    std::lock_guard l(mu);
    return std::exchange(logged, "");
  };
  const std::string attached =
      fmt::format("[remote-debug] authOpts: attached bearer token (len={})", user_->size());
  // Debugging may already be on when the test begins, so the quiet half runs just when it is off.
  if (!DebugEnabled()) {
    ASSERT_TRUE(Client()->ListServers(ctx_).has_value());
    EXPECT_EQ(collected().find("[remote-debug]"), std::string::npos) << "off unless asked for";
  }
  SetDebug();
  ASSERT_TRUE(Client()->ListServers(ctx_).has_value());
  base::SetLogOutput(old);
  const std::string text = collected();
  EXPECT_NE(text.find(attached), std::string::npos) << text;
  EXPECT_EQ(text.find(*user_), std::string::npos) << "the token itself is never logged";
}

TEST_F(RemoteE2ETest, ExpiredSessionReinitialisesOnceWithoutDuplicatingTheWrite) {
  auto tr = Client();
  // A write takes three steps: the plain call answers confirmation_required, confirming yields a
  // token, and the confirmed call carries that token. The first two run on the session that is
  // about to expire.
  Value pending = payloadOf(
      tr->ExecuteTool(ctx_, "github", "create_issue", Json{{"repo", "r"}, {"title", "t"}}));
  ASSERT_EQ(pending.value("status", ""), "confirmation_required");
  Value confirmed = payloadOf(tr->ConfirmWriteOperation(ctx_, "github", "create_issue"));
  const std::string token = confirmed.value("confirmation_token", "");
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(Initializes(), 1);

  // Ends the sessions on the router's side while the client still holds its old one, so the next
  // call meets a terminated session.
  Admin("POST", "/mcp/expire-sessions");
  lib::base::LogCapture log;
  Value out = payloadOf(tr->ExecuteToolConfirmed(ctx_, "github", "create_issue",
                                                 Json{{"repo", "r"}, {"title", "t"}}, token));
  EXPECT_EQ(out.value("output", ""), "create_issue ran on github");
  EXPECT_EQ(Initializes(), 2) << "exactly one re-initialisation";
  EXPECT_NE(log.Text().find(
                "[tool-router] session terminated; re-initializing and retrying execute_tool"),
            std::string::npos)
      << log.Text();
  Value ex = Executions();
  // One record in total: neither the unconfirmed attempt nor the one sent on the ended session ran
  // the tool.
  ASSERT_EQ(ex.size(), 1u) << ex.dump();
  EXPECT_EQ(ex[0].value("tool", ""), "create_issue");

  // A second terminated answer right after re-initialising is the error.
  Admin("POST", "/faults",
        R"({"path":"/mcp","body_contains":"list_issues","status":404,"times":2})");
  // The fault answers 404 twice, to the call and to its single retry. It matches on "list_issues",
  // so the initialize between them goes through and brings the count from 2 to 3.
  auto r = tr->ExecuteTool(ctx_, "github", "list_issues", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(mcp::kErrSessionTerminated)) << r.error().Message();
  EXPECT_EQ(Initializes(), 3);
  EXPECT_EQ(Executions().size(), 1u);
}

TEST_F(RemoteE2ETest, RejectedAttributedTokenDowngradesToTheUserToken) {
  Admin("POST", "/reject-token", R"({"azp":"kestrova-agent-claude"})");
  // The downgrade is timed by this clock, so ten minutes pass at once.
  lib::testing::FakeClock clock;
  ToolRouterClient tr(URL(), fixed(*agent_), fixed(*user_), &clock);
  {
    lib::base::LogCapture log;
    Value out = payloadOf(tr.ExecuteTool(ctx_, "github", "list_issues", Json::object()));
    EXPECT_EQ(out.value("output", ""), "list_issues ran on github");
    const std::string want = fmt::format(
        "[tool-router] attributed token rejected during initialize; retrying with the user token — "
        "tool calls are "
        "NOT agent-attributed for the next 10m0s: initialize tool-router /mcp ({}): ",
        URL());
    const std::string text = log.Text();
    // The search for the 401 starts from this position, so an earlier line that happens to mention
    // it cannot satisfy the check.
    const size_t at = text.find(want);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("unauthorized (401)", at), std::string::npos) << text;
  }
  Value ex = Executions();
  ASSERT_EQ(ex.size(), 1u);
  // The user token was minted without an azp and shows up as "kestrova-cli", which marks the call
  // as not attributed to the agent.
  EXPECT_EQ(ex[0].value("azp", ""), "kestrova-cli");

  // Ten minutes on, the attributed token is tried again.
  Admin("DELETE", "/reject-token");
  // Exactly the length of the downgrade: reaching ten minutes is enough, it need not be exceeded.
  clock.Advance(std::chrono::minutes(10));
  lib::base::LogCapture log;
  payloadOf(tr.ExecuteTool(ctx_, "github", "list_issues", Json::object()));
  EXPECT_NE(
      log.Text().find("[tool-router] retrying the agent-attributed token after a 10m0s downgrade"),
      std::string::npos)
      << log.Text();
  ex = Executions();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].value("azp", ""), "kestrova-agent-claude");

  // Without a fallback the rejection is the answer.
  Admin("POST", "/reject-token", R"({"azp":"kestrova-agent-claude"})");
  // With no second token there is nothing to fall back to, so the 401 is returned with the
  // initialize context in front.
  ToolRouterClient alone(URL(), fixed(*agent_), nullptr);
  auto r = alone.ExecuteTool(ctx_, "github", "list_issues", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(mcp::kErrUnauthorized));
  EXPECT_TRUE(
      r.error().Message().starts_with(fmt::format("initialize tool-router /mcp ({}): ", URL())))
      << r.error().Message();
}

TEST_F(RemoteE2ETest, RedirectsStayWithinTheOrigin) {
  const std::string same = URL();
  const std::string other = Platform().OrgURL("globex") + "/mcp";
  const std::string host = fmt::format("acme.kestrova.localhost");
  struct Case {
    const char* name;
    std::string location;
    // In the last case the address redirects to itself without end: ten redirects are followed and
    // the eleventh is refused. In the first case the fault is used up after one redirect and the
    // repeated request succeeds.
    int times;         // 0: every request
    std::string want;  // in the error; empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {"same origin is followed", same, 1, ""},
      {"another host is refused", other, 1,
       fmt::format(": refusing cross-origin MCP redirect from {} to {}", Platform().OrgURL("acme"),
                   Platform().OrgURL("globex"))},
      {"the eleventh redirect is refused", same, 0, ": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPlatform();
    Value fault = {
        {"host", host}, {"path", "/mcp"}, {"status", 307}, {"headers", {{"location", c.location}}}};
    // Leaving the key out makes the fault permanent, which is what 0 stands for in the table.
    if (c.times > 0) fault["times"] = c.times;
    Admin("POST", "/faults", fault.dump());
    auto r = Client()->ListServers(ctx_);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
      // The caller is told why the redirect was not followed, not just that a 307 came back.
      EXPECT_EQ(r.error().Message().find("status 307"), std::string::npos) << r.error().Message();
    }
    // Checked in every case, so a refusal that came after the other host had been contacted would
    // still fail.
    for (const Value& e : MCPRequests())
      EXPECT_NE(e.value("host", ""), "globex.kestrova.localhost");
  }
}

// A repeat is allowed when the call is a search or when the request cannot have arrived. A reset
// connection leaves open whether execute_tool ran, so sending it again could run the tool twice.
TEST_F(RemoteE2ETest, RetriesOnlyWhatIsSafe) {
  struct Case {
    const char* name;
    std::string fault;  // applied once
    std::function<base::Result<mcp::CallToolResult>(ToolRouterClient&)> call;
    std::string tool;
    // Counts requests that arrived, including one whose connection was dropped without an answer.
    int sent;  // tools/call requests for `tool`
    bool ok;
  };
  const std::vector<Case> cases = {
      {"execute_tool whose connection was reset is not sent again",
       R"({"path":"/mcp","body_contains":"execute_tool","drop":true,"times":1})",
       [&](ToolRouterClient& tr) {
         return tr.ExecuteTool(ctx_, "github", "list_issues", Json::object());
       },
       "execute_tool", 1, false},
      {"search_tools answered 502 is retried",
       R"({"path":"/mcp","body_contains":"search_tools","status":502,"body":"bad gateway","times":1})",
       [&](ToolRouterClient& tr) { return tr.SearchTools(ctx_, "issues", 0); }, "search_tools", 2,
       true},
      {"help answered 502 is not",
       R"({"path":"/mcp","body_contains":"list_servers","status":502,"body":"bad gateway","times":1})",
       [&](ToolRouterClient& tr) { return tr.ListServers(ctx_); }, "help", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPlatform();
    auto tr = Client();
    // Opens the session first, then marks the request list, so the counts below cover the faulted
    // call and its possible retry.
    ASSERT_TRUE(tr->InitializeInstructions(ctx_).has_value());
    MarkRequests();
    Admin("POST", "/faults", c.fault);
    lib::base::LogCapture log;
    auto r = c.call(*tr);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    EXPECT_EQ(Calls(c.tool), c.sent);
    // The retry notice has to appear exactly when two requests were sent, so a silent retry fails,
    // and so does a notice without one.
    EXPECT_EQ(log.Text().find("retrying once after 750ms") != std::string::npos, c.sent == 2)
        << log.Text();
  }
  EXPECT_EQ(Executions().size(), 0u);

  // Refused: nothing left this machine, so even a write is sent again.
  RefusingPort refusing;
  // With the port refusing connections, the failure happens while the session is being opened.
  // That explains why the log line below names initialize although the call was execute_tool.
  ToolRouterClient down(fmt::format("https://127.0.0.1:{}/mcp", refusing.port()), fixed(*user_),
                        nullptr);
  lib::base::LogCapture log;
  auto r = down.ExecuteTool(ctx_, "github", "create_issue", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(lib::net::kErrConnectionRefused)) << r.error().Message();
  EXPECT_NE(log.Text().find(
                "[tool-router] execute_tool failed with a transient transport error; retrying once "
                "after 750ms: initialize tool-router /mcp"),
            std::string::npos)
      << log.Text();
}

TEST_F(RemoteE2ETest, ProxyFromTheEnvironment) {
  struct Case {
    std::string proxy;
    std::string error;  // contained in the failure
  };
  RefusingPort refusing;
  const std::vector<Case> cases = {
      {"  proxy.internal:3128 ", "proxy URL must include a scheme and host"},
      {"http://", "proxy URL must include a scheme and host"},
      {fmt::format("http://127.0.0.1:{}", refusing.port()), "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    // Set just while the client is built. The call is made after the variable is gone, so the
    // setting must be taken at construction, and a bad one surfaces as an error of the first call.
    setenv("KESTROVA_MCP_PROXY_URL", c.proxy.c_str(), 1);
    auto tr = Client();
    unsetenv("KESTROVA_MCP_PROXY_URL");
    auto r = tr->ListServers(ctx_);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(MCPRequests().size(), 0u) << "nothing went around the proxy";
}

TEST_F(RemoteE2ETest, NotConnectedServersAreRefreshedOnce) {
  // Marks github as stale: the router reports it as not connected until its servers are refreshed.
  Admin("PATCH", "/state", R"({"orgs":{"acme":{"router":{"disconnected":{"github":"stale"}}}}})");
  auto tr = Client();
  lib::base::LogCapture log;
  Value out = payloadOf(tr->ExecuteTool(ctx_, "github", "list_issues", Json::object()));
  EXPECT_EQ(out.value("output", ""), "list_issues ran on github");
  EXPECT_NE(
      log.Text().find(
          "[tool-router] execute_tool reported not-connected; retrying once with refresh=true"),
      std::string::npos)
      << log.Text();

  // Made stale again so that the projected call starts from the same state as the first half.
  Admin("PATCH", "/state", R"({"orgs":{"acme":{"router":{"disconnected":{"github":"stale"}}}}})");
  // A projected tool carries the server in its name, here github__list_issues. Its retry differs
  // from that of execute_tool: the connected-server cache is refreshed first and the call is then
  // repeated.
  auto r = tr->CallProjectedTool(ctx_, "github__list_issues", Json{{"repo", "x"}});
  out = payloadOf(r);
  EXPECT_EQ(out.value("output", ""), "list_issues ran on github");
  EXPECT_NE(
      log.Text().find("[tool-router] github__list_issues reported not-connected; refreshing the "
                      "connected-server cache and retrying once"),
      std::string::npos);
  EXPECT_EQ(Calls("github__list_issues"), 2);
  // One execution for each half: the attempts answered as not connected did not run the tool.
  EXPECT_EQ(Executions().size(), 2u);
}

// ---- the remote proxy ----

class RemoteProxyE2ETest : public RemoteE2ETest {
 protected:
  // Builds and starts a proxy over Servers(). The token source is added after the caller's
  // options. The URL is given a trailing slash on purpose; the request counts, which match "/mcp"
  // exactly, hold just if the proxy drops it.
  std::shared_ptr<RemoteProxyProvider> Proxy(std::vector<RemoteProxyOption> options = {}) {
    options.push_back(WithMCPTokenSource(fixed(*user_)));
    auto p = NewRemoteProxyProvider(std::string(kRemoteProxySlug), URL() + "/", nullptr, Servers(),
                                    options);
    EXPECT_TRUE(p->Start(ctx_).has_value());
    return p;
  }
};

TEST_F(RemoteProxyE2ETest, PendingWritesAreConfirmedThroughTheirServer) {
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "router binds pending writes" : "router does not");
    ResetPlatform();
    Admin(
        "PATCH", "/state",
        fmt::format(R"({{"orgs":{{"acme":{{"router":{{"bound_pending_writes":{}}}}}}}}})", bound));
    auto p = Proxy();
    const Json args{{"repo", "acme/web"}, {"title", "bug"}};
    Value pending = payloadOf(p->CallTool(
        ctx_, {.name = "create_issue", .arguments = args, .scope = {.ServerSlug = "github"}}));
    // The router answers with an id for the pending write. The proxy remembers it along with its
    // server, which the next call depends on.
    const std::string id = pending["audit"].value("pending_write_id", "");
    ASSERT_FALSE(id.empty()) << pending.dump();
    EXPECT_EQ(p->PendingWritesForTest(), 1u);

    // The caller passes the id alone; finding the server it belongs to is left to the proxy.
    Value confirmed =
        payloadOf(p->ForwardConfirmWriteOperation(ctx_, Json{{"pending_write_id", id}}));
    const std::string token = confirmed.value("confirmation_token", "");
    ASSERT_FALSE(token.empty()) << confirmed.dump();
    // The router's setting decides which confirmation tool is used, and the other one must not be
    // tried as well.
    EXPECT_EQ(Calls("confirm_bound_pending_write"), bound ? 1 : 0);
    EXPECT_EQ(Calls("confirm_write_operation"), bound ? 0 : 1);
    for (const Value& e : MCPRequests()) {
      if (bodyOf(e).value("method", "") == "tools/call" &&
          bodyOf(e)["params"].value("name", "") == "confirm_bound_pending_write") {
        // The server_id was not in the caller's arguments: the proxy added it from the write it
        // remembered.
        EXPECT_EQ(
            bodyOf(e)["params"]["arguments"],
            Value::parse(fmt::format(R"({{"pending_write_id":"{}","server_id":"github"}})", id)));
      }
    }
    // The confirmed call names no server, yet it must still reach github with the original
    // arguments.
    Value done = payloadOf(p->CallTool(
        ctx_, {.name = "create_issue",
               .arguments = args,
               .scope = {.Confirmation = CallConfirmation{.confirmed = true, .token = token}}}));
    EXPECT_EQ(done.value("output", ""), "create_issue ran on github");
    Value ex = Executions();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0]["args"], Value::parse(R"({"repo":"acme/web","title":"bug"})"));
  }
}

TEST_F(RemoteProxyE2ETest, UnknownPendingWriteNeedsEveryServerBound) {
  // The guard reads this by reference, so the test can take linear's binding away and give it back
  // while the proxy is running.
  std::optional<base::Error> linear;
  auto p = Proxy({WithServerAvailabilityGuard([&](const cache::ServerDef& s) -> base::Status {
    if (s.Slug == "linear" && linear) return base::Fail(*linear);
    return base::Ok();
  })});
  // Set after Proxy() has returned, so the proxy starts with every server bound.
  linear = base::Error("linear binding is being checked");
  // An id the proxy does not remember could belong to any server, so one unbound server is enough
  // to hold the confirmation back.
  auto r = p->ForwardConfirmWriteOperation(ctx_, Json{{"pending_write_id", "pw-unknown"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("server \"linear\" binding unavailable"))
      << r.error().Message();
  EXPECT_EQ(Calls("confirm_write_operation"), 0);
  linear.reset();
  r = p->ForwardConfirmWriteOperation(ctx_, Json{{"pending_write_id", "pw-unknown"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Calls("confirm_write_operation"), 1) << "sent as it is once every server is bound";
  // The call itself succeeds, and the router's refusal shows up when the payload is read.
  EXPECT_FALSE(RawPayload(&*r).has_value()) << "the router does not know the id";
}

TEST_F(RemoteProxyE2ETest, ProjectedToolsFollowServerBindings) {
  auto p = Proxy({WithServerAvailabilityGuard([](const cache::ServerDef& s) -> base::Status {
    // This particular error identity is what turns into the "sync and restart the gateway" message
    // checked below.
    if (s.Slug == "linear") return base::Fail(base::Error::Wrap(ErrSyncedBindingChanged, "linear"));
    return base::Ok();
  })});
  auto tools = p->ProjectedTools(ctx_);
  ASSERT_TRUE(tools.has_value()) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  // linear's tools are missing because its guard fails. github__delete_repo is present although
  // Servers() does not list it, so the names come from the router.
  EXPECT_EQ(names, (std::vector<std::string>{"github__list_issues", "github__create_issue",
                                             "github__delete_repo"}));

  Value out =
      payloadOf(p->CallProjectedTool(ctx_, "github__list_issues", Json{{"repo", "acme/web"}}));
  EXPECT_EQ(out.value("output", ""), "list_issues ran on github");
  Value pending = payloadOf(
      p->CallProjectedTool(ctx_, "github__create_issue", Json{{"repo", "r"}, {"title", "t"}}));
  EXPECT_FALSE(pending["audit"].value("pending_write_id", "").empty());
  EXPECT_EQ(p->PendingWritesForTest(), 1u) << "a projected write of a known server is remembered";

  auto r = p->CallProjectedTool(ctx_, "linear__list_tickets", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "server \"linear\": remote inventory changed; sync and restart the gateway");
  // Refused inside the proxy: nothing about the linear call reached the router.
  EXPECT_EQ(Calls("linear__list_tickets"), 0);
  // The claim on a slug follows the binding too, so the manager would not resolve linear to this
  // proxy.
  EXPECT_FALSE(p->HasServerSlug("linear"));
  EXPECT_TRUE(p->HasServerSlug("github"));
}

TEST_F(RemoteProxyE2ETest, SearchDescribeAndServersKeepBoundServers) {
  auto p = Proxy({WithServerAvailabilityGuard([](const cache::ServerDef& s) -> base::Status {
    if (s.Slug == "linear") return base::Fail(base::Error("not now"));
    return base::Ok();
  })});
  // The router has four matches. The first page of three contains at least one linear tool, which
  // is dropped, so fewer than three are left and the rest is fetched. Two github tools remain in
  // the end, and a short result is not an error.
  auto found = p->SearchTools(ctx_, "list create", 3);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  std::vector<std::string> names;
  for (const auto& c : *found) names.push_back(c.ServerID + "/" + c.ToolName);
  EXPECT_EQ(names, (std::vector<std::string>{"github/list_issues", "github/create_issue"}));
  EXPECT_EQ((*found)[0].Description, "List the issues of a repository");
  EXPECT_EQ(Calls("search_tools"), 2) << "the second page is asked for from offset 3 of 4";

  struct PageCase {
    int limit;
    int sent;
  };
  // A limit of 0 becomes the default of 10, and 500 is cut to the maximum of 100.
  for (PageCase c : {PageCase{0, 10}, PageCase{500, 100}}) {
    MarkRequests();
    ASSERT_TRUE(p->SearchTools(ctx_, "issue", c.limit).has_value());
    Value args;
    for (const Value& e : MCPRequests()) {
      if (bodyOf(e).value("method", "") == "tools/call") args = bodyOf(e)["params"]["arguments"];
    }
    EXPECT_EQ(args.value("limit", 0), c.sent) << c.limit;
  }

  auto described = p->DescribeTools(ctx_, {{"github", "create_issue"}});
  ASSERT_TRUE(described.has_value()) << described.error().Message();
  ASSERT_EQ(described->size(), 1u);
  EXPECT_EQ((*described)[0].ServerName, "GitHub");
  EXPECT_EQ((*described)[0].InputSchema["required"], Json::parse(R"(["repo","title"])"));
  // Asking for a tool of an unbound server is an error, unlike a search, which leaves such servers
  // out quietly.
  auto refused = p->DescribeTools(ctx_, {{"linear", "create_ticket"}});
  ASSERT_FALSE(refused.has_value());

  auto servers = p->ListRemoteServers(ctx_);
  ASSERT_TRUE(servers.has_value()) << servers.error().Message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].value("server_id", ""), "github");

  auto instr = p->InitializeInstructions(ctx_);
  ASSERT_TRUE(instr.has_value());
  EXPECT_EQ(*instr, "Kestrova tool router for Acme Corp. Use search_tools to find tools.");
}

TEST_F(RemoteProxyE2ETest, ManagerResolvesRemoteSlugsWhileTheProxyIsBusy) {
  auto p = Proxy();
  Manager m;
  ASSERT_TRUE(m.Add(p).has_value());
  // Stands in for a proxy busy with a long operation. The lookup runs on another thread, so if
  // Resolve needed this lock it would block there and not here.
  std::unique_lock held(p->LockForTest());
  auto found = std::async(std::launch::async,
                          [&] { return m.Resolve("github") == p && m.Resolve("jira") == nullptr; });
  // The time limit turns a blocked lookup into a failure instead of a hang.
  const bool ready = found.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion can leave the test: the future from std::async waits for its
  // thread when destroyed, and it is destroyed before held, so a blocked lookup would hang the
  // test.
  held.unlock();
  ASSERT_TRUE(ready) << "Resolve waited for the proxy's lock";
  EXPECT_TRUE(found.get());

  // A call after Stop fails; a search after Stop opens a new session.
  ASSERT_TRUE(p->Stop(ctx_).has_value());
  auto r = p->CallTool(ctx_, {.name = "list_issues", .arguments = Json::object()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no tool-router client — run 'kestrova sync' and restart");
  // The search finds its own way to a session; calls do not, and need the Reconnect that follows.
  EXPECT_TRUE(p->SearchTools(ctx_, "issue", 1).has_value());
  ASSERT_TRUE(p->Reconnect(ctx_).has_value());
  // No server is named in the scope, so the proxy has to find github from the tool name.
  Value out = payloadOf(p->CallTool(ctx_, {.name = "list_issues", .arguments = Json::object()}));
  EXPECT_EQ(out.value("output", ""), "list_issues ran on github");
}

}  // namespace
}  // namespace kestrova::provider::remote
