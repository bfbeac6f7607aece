// A gateway assembled over real providers (shell, git, utilities, the npm
// MCP server "everything") and the fake platform's policy, DLP and audit
// services: what the platform decides reaches the agent with the gateway's
// texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/cache/config.h"
#include "internal/embedded/confirm.h"
#include "internal/embedded/git/git.h"
#include "internal/embedded/shell/shell.h"
#include "internal/embedded/utilities/utilities.h"
#include "internal/gateway/firstclass.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/localdlp/localdlp.h"
#include "internal/policy/audit_reporter.h"
#include "internal/policy/factory.h"
#include "internal/provider/local/local.h"
#include "internal/provider/remote/remote_proxy.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using testing::FakeProvider;
using testing::OnlyText;

// Built from the source directory, not the working directory. Assemble hands it to `node` as the
// script to run, so the npm package has to be installed under test/peers.
const fs::path kEverything = fs::path(KESTROVA_SOURCE_DIR) /
                             "test/peers/node_modules/@modelcontextprotocol/server-everything/"
                             "dist/index.js";

// Waits (real time, up to 10 s) for `cond`; the audit is sent from a task.
bool Eventually(const std::function<bool()>& cond) {
  // `cond` is tried before the first sleep, so a condition that already holds costs no wait. The
  // 10 s are sleep alone (1000 times 10 ms); time spent inside `cond`, such as a query to the
  // platform, comes on top.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Running out of tries is only reported, so a caller has to assert on the result.
  return false;
}

// The platform and the machine token are shared by the whole suite, while each test gets its own
// context, confirmation store and manager. A test patches the platform's state, assembles a
// gateway over it, then compares what the agent would read.
class GatewayE2ETest : public test::platform::PlatformSuite {
 protected:
  // Hides the base class's static function of the same name, so it has to call it itself, and
  // first: Platform() and MachineToken() are used right after.
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    if (!Started()) return;
    // OpenSSL-based clients find their trust roots through this variable, and the fake platform
    // has its own CA. The last argument replaces a value already set, and the setting lasts for
    // the whole process.
    setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
    // A failure is not reported here: token_ stays empty and the check in SetUp stops the test.
    if (auto t = MachineToken(); t) token_ = *t;
  }

  // Sets the state the tests start from: git_push blocked, shell_exec held for approval, no
  // decision for the tools of "everything". A test that needs something else patches on top of
  // this.
  void SetUp() override {
    PlatformSuite::SetUp();
    ASSERT_FALSE(token_.empty());
    // The organisation's inventory holds the local servers under these ids.
    ASSERT_OK(PatchState(R"({"orgs":{"acme":{
      "servers":[{"id":"acme-srv-shell","slug":"shell","name":"Shell","runtime":{"kind":"embedded"}},
                 {"id":"acme-srv-git","slug":"git","name":"Git","runtime":{"kind":"embedded"}},
                 {"id":"acme-srv-everything","slug":"everything","name":"Everything",
                  "runtime":{"kind":"managed_local_mcp"}}],
      "policy":{"decisions":{"git/git_push":"BLOCKED","shell/shell_exec":"NEEDS_APPROVAL"}}}}})"));
  }

  // ctx_ is cancelled first, so StopAll gets a background context; with ctx_ it would start out
  // already cancelled. mgr_ is null when the test ended before a manager was made.
  void TearDown() override {
    cancel_();
    if (mgr_) (void)mgr_->StopAll(Context::Background());
  }

  // Root of the organisation's services; policy, DLP, audit and the remote proxy each add their
  // own path to it.
  static std::string Org() { return Platform().OrgURL("acme"); }

  // The order of the Add calls is part of the contract: list_servers answers in that order, and
  // the remote test counts on the five providers here taking places 0 to 4. What a test adds to
  // mgr_ later comes after them.
  std::shared_ptr<Gateway> Assemble(std::vector<Option> extra = {}) {
    // token_ is static, so the lambda needs no capture and reads the value when it is called.
    auto token = [](const Context&) -> base::Result<std::string> { return token_; };
    // "gone" is registered here but missing from the inventory SetUp writes; that mismatch is what
    // makes it a removed server in DisabledAndRemovedServers. With the policy cache disabled, a
    // decision is not answered from an earlier one.
    auto checker = policy::NewPolicyChecker(
        ctx_, {.PolicyURL = Org() + "/api/policy/v1",
               .TokenFunc = token,
               .RegisteredIDs = policy::RegisteredIDs{{"shell", "acme-srv-shell"},
                                                      {"git", "acme-srv-git"},
                                                      {"everything", "acme-srv-everything"},
                                                      {"gone", "acme-srv-gone"}},
               .DisablePolicyCache = true});
    // The ASSERT macros return without a value and so need a void function; this one returns the
    // gateway, hence EXPECT throughout.
    EXPECT_TRUE(checker.has_value());
    // The DLP client's token function takes no context, so the lambda above does not fit, though
    // both return the same token.
    auto dlp =
        std::make_shared<localdlp::Client>(Org() + "/api/proxy/v1/local-tool-dlp",
                                           []() -> base::Result<std::string> { return token_; });
    // Kept in the fixture as well as in the gateway, so a test can add providers after assembly
    // and TearDown can stop them.
    mgr_ = std::make_shared<provider::Manager>();
    EXPECT_OK(mgr_->Add(embedded::utilities::New(store_)));
    EXPECT_OK(mgr_->Add(embedded::shell::New(store_)));
    EXPECT_OK(mgr_->Add(embedded::git::New(store_)));
    // The one provider here that runs as a separate process, `node <script> stdio`; "everything"
    // calls therefore pass through a real MCP exchange.
    EXPECT_OK(mgr_->Add(provider::local::NewLocalMcpProvider(
        ctx_, nullptr,
        {.Slug = "everything",
         .Name = "Everything",
         .Type = "local",
         .Transport = {
             .Type = "stdio", .Command = "node", .Args = {kEverything.string(), "stdio"}}})));
    EXPECT_OK(mgr_->Add(std::make_shared<FakeProvider>("gone", std::vector<std::string>{"x"})));
    std::vector<Option> opts = {WithLocalDLP(dlp), WithAuditReporter(policy::NewAuditReporter(
                                                       Org() + "/api/policy/v1", token))};
    // The test's own options go behind the standard ones; they are moved because `extra` was taken
    // by value.
    for (auto& o : extra) opts.push_back(std::move(o));
    return Gateway::New(mgr_, *checker, store_, std::move(opts));
  }

  std::vector<nlohmann::json> AuditReports() {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests("/api/policy/v1/audit/tool-call")) out.push_back(r);
    return out;
  }

  // Static because SetUpTestSuite, which fills it, is static and runs once for all tests.
  static inline std::string token_;
  // Has to stay above ctx_ and cancel_: members are initialised in the order of declaration, and
  // both are copied out of this pair.
  std::pair<Context, base::CancelFunc> root_ = base::WithCancel(Context::Background());
  Context ctx_ = root_.first;
  base::CancelFunc cancel_ = root_.second;
  // One store for the gateway and the embedded providers. The remote test also asks it directly,
  // to show that a remote write left nothing in it.
  std::shared_ptr<embedded::ConfirmationStore> store_ =
      embedded::NewConfirmationStore(std::chrono::hours(6));
  // Null until Assemble runs, or until a test sets its own manager as the first-class test does.
  std::shared_ptr<provider::Manager> mgr_;
};

// SetUp has no decision for echo, so the call runs at once, without a preview.
TEST_F(GatewayE2ETest, AllowedCallRunsAndIsAudited) {
  auto g = Assemble();
  const Json args = {{"message", "hello"}};
  ASSERT_OK_AND_ASSIGN(auto r, g->ExecuteTool(ctx_, "everything", "echo", &args));
  ASSERT_FALSE(r.is_error) << OnlyText(r);
  EXPECT_EQ(OnlyText(r), "Echo: hello");
  nlohmann::json report;
  // Each try fetches and parses the platform's records anew. `report` is filled as a side effect
  // and stays null until a record for echo turns up, which is what ends the wait.
  ASSERT_TRUE(Eventually([&] {
    auto records = nlohmann::json::parse(*Platform().Admin("GET", "/records"));
    for (const auto& a : records["audit"]) {
      if (a["report"]["tool_name"] == "echo") report = a["report"];
    }
    return !report.is_null();
  }));
  // The whole set of keys is compared, not just the expected ones, so a field added to the report,
  // for instance the call's arguments, fails the test until it is listed here.
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "execution_time", "mcp_server_id",
                                            "mcp_server_name", "policy_revision", "status",
                                            "tool_name"}));
  // The report carries the gateway's slug, not the platform id "acme-srv-everything" that the
  // checker was given for it.
  EXPECT_EQ(report["mcp_server_id"], "everything");
  EXPECT_EQ(report["status"], "success");
  EXPECT_EQ(report["policy_revision"], "rev-1");
  EXPECT_TRUE(report["execution_time"].is_number());
}

// Covers the two decisions SetUp installs. The approval takes three steps, each needing the answer
// of the one before: the first call returns a preview with a confirmation id, ConfirmAction turns
// the id into a token, and ExecuteToolConfirmed runs the call with that token.
TEST_F(GatewayE2ETest, PlatformDecisionsBlockAndHoldForApproval) {
  auto g = Assemble();
  // A refusal by policy is a successful Result whose content is marked is_error, so ASSERT_OK
  // passes and the agent gets a text to read.
  ASSERT_OK_AND_ASSIGN(auto blocked, g->ExecuteTool(ctx_, "git", "git_push", nullptr));
  EXPECT_TRUE(blocked.is_error);
  EXPECT_EQ(OnlyText(blocked), "git_push is blocked by your organization's policy");

  const Json args = {{"command", "echo approved-run"}};
  ASSERT_OK_AND_ASSIGN(auto preview, g->ExecuteTool(ctx_, "shell", "shell_exec", &args));
  // Being held is not an error: the agent receives the preview as an ordinary answer.
  ASSERT_FALSE(preview.is_error) << OnlyText(preview);
  const std::string id = Json::parse(OnlyText(preview))["audit"]["confirmation_id"];
  ASSERT_OK_AND_ASSIGN(auto tok, g->ConfirmAction(ctx_, "shell", "shell_exec", id));
  const std::string token = Json::parse(OnlyText(tok))["confirmation_token"];
  // Takes the same arguments as the previewed call, together with the token.
  ASSERT_OK_AND_ASSIGN(auto ran,
                       g->ExecuteToolConfirmed(ctx_, "shell", "shell_exec", &args, token));
  EXPECT_FALSE(ran.is_error) << OnlyText(ran);
  EXPECT_NE(OnlyText(ran).find("approved-run"), std::string::npos) << OnlyText(ran);
}

// The platform is patched to ALWAYS_ALLOW so that the blocked pattern alone decides. Under SetUp's
// NEEDS_APPROVAL the harmless command at the end would come back as a preview instead of running.
TEST_F(GatewayE2ETest, DeniedCommandOfTheLaunchProfile) {
  ASSERT_OK(PatchState(
      R"({"orgs":{"acme":{"policy":{"decisions":{"shell/shell_exec":"ALWAYS_ALLOW"}}}}})"));
  auto g = Assemble({WithBlockedCommands({"rm:*"})});
  // `rm` is the second command of the line, so the pattern "rm:*" has to be matched against each
  // part of `ls && rm ...`; a look at the first word alone would find `ls`.
  const Json denied = {{"command", "ls && rm -rf ~/work"}};
  ASSERT_OK_AND_ASSIGN(auto r, g->ExecuteTool(ctx_, "shell", "shell_exec", &denied));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(OnlyText(r),
            "This command is blocked by your organization's Kestrova launch profile (denied "
            "pattern \"rm:*\"). Do not retry it or work around it; tell the user the command is "
            "blocked and ask an admin if it is needed.");
  // The counterpart on the same gateway: a command outside the pattern runs at once, so the option
  // does not close the shell as a whole.
  const Json fine = {{"command", "echo ok"}};
  ASSERT_OK_AND_ASSIGN(auto ok, g->ExecuteTool(ctx_, "shell", "shell_exec", &fine));
  EXPECT_FALSE(ok.is_error) << OnlyText(ok);
}

// Two ways a server can be denied, with different texts: git is in the inventory but disabled,
// while "gone" is known to the checker and absent from the inventory.
TEST_F(GatewayE2ETest, DisabledAndRemovedServers) {
  ASSERT_OK(PatchState(R"({"orgs":{"acme":{"disabled_servers":["git"]}}})"));
  auto g = Assemble();
  // The path need not be a repository, as the expected answer is the denial and not git's output.
  const Json args = {{"repo_path", "/tmp"}};
  ASSERT_OK_AND_ASSIGN(auto disabled, g->ExecuteTool(ctx_, "git", "git_status", &args));
  EXPECT_EQ(OnlyText(disabled),
            "tool \"git_status\" on server \"git\" is denied: git is disabled by your "
            "administrator; run `kestrova sync` and restart your session to refresh your tools");
  ASSERT_OK_AND_ASSIGN(auto removed, g->ExecuteTool(ctx_, "gone", "x", nullptr));
  EXPECT_EQ(OnlyText(removed),
            "tool \"x\" on server \"gone\" is denied: gone is no longer available — it was "
            "removed, unpublished or reconnected since your last sync; run `kestrova sync` and "
            "restart your session to refresh your tools");
}

// The three stages share a gateway and depend on their order: the faked reply is good for one
// call, the second call meets the service's own rules, and the last runs after those rules are
// patched.
TEST_F(GatewayE2ETest, DataLossPreventionRewritesRefusesAndFailsClosed) {
  auto g = Assemble();
  // The service rewrites the input: the provider gets the rewritten text.
  ASSERT_OK(Fault(R"({"path":"/api/proxy/v1/local-tool-dlp/tool-input","status":200,"times":1,
                      "headers":{"x-kestrova-local-tool-dlp":"1"},
                      "body":"{\"action\":\"rewrite\",\"arguments\":{\"message\":\"[scrubbed]\"},\"result\":null}"})"));
  // The echo shows what the provider was given: "[scrubbed]" stands only in the faked reply, so
  // seeing it proves that the rewritten arguments replaced these.
  const Json rewritten = {{"message", "my password is hunter2"}};
  ASSERT_OK_AND_ASSIGN(auto r1, g->ExecuteTool(ctx_, "everything", "echo", &rewritten));
  EXPECT_EQ(OnlyText(r1), "Echo: [scrubbed]");

  // A secret in the input is refused; the service's own text comes back.
  const Json secret = {{"message", "sk-live-123"}};
  // The one-time fault is used up, so this call reaches the fake service itself.
  ASSERT_OK_AND_ASSIGN(auto r2, g->ExecuteTool(ctx_, "everything", "echo", &secret));
  EXPECT_TRUE(r2.is_error);
  EXPECT_EQ(OnlyText(r2), "Blocked by DLP: the input of echo contains a secret (sk-live-...)");

  // Outputs holding one are rewritten.
  ASSERT_OK(PatchState(R"({"orgs":{"acme":{"dlp":{"input_markers":[]}}}})"));
  // With no input markers left, the same arguments pass the input scan and the provider echoes
  // them. The output scan then has to turn "Echo: sk-live-123" into "Echo: [REDACTED]", and a
  // rewritten output is not an error.
  ASSERT_OK_AND_ASSIGN(auto r3, g->ExecuteTool(ctx_, "everything", "echo", &secret));
  EXPECT_FALSE(r3.is_error);
  EXPECT_EQ(OnlyText(r3), "Echo: [REDACTED]");
}

// The gateway asks the service what applies before it scans. When that first question fails, the
// call is withheld rather than run unscanned.
TEST_F(GatewayE2ETest, DataLossPreventionDownWithholdsTheCall) {
  ASSERT_OK(Fault(R"({"path":"/api/proxy/v1/local-tool-dlp/resolve","status":503,"body":"down"})"));
  auto g = Assemble();
  const Json args = {{"message", "hello"}};
  ASSERT_OK_AND_ASSIGN(auto r, g->ExecuteTool(ctx_, "everything", "echo", &args));
  EXPECT_TRUE(r.is_error);
  // rfind with position 0 is a starts-with test. Only the gateway's own words are fixed; the cause
  // after the colon is left open.
  EXPECT_EQ(OnlyText(r).rfind("Tool call 'echo' withheld — DLP could not be evaluated: ", 0), 0u)
      << OnlyText(r);
  // The arguments were not sent to the scan either: the call ended at the resolve step.
  EXPECT_TRUE(Requests("/api/proxy/v1/local-tool-dlp/tool-input").empty());
}

// The remote proxy over the fake tool router beside local providers: search
// interleaves, list_servers shows the router's servers in the proxy's place,
// describe_tools asks the router, and remote writes are confirmed there.
TEST_F(GatewayE2ETest, RemoteServersThroughTheToolRouter) {
  ASSERT_OK(PatchState(R"({"orgs":{"acme":{
    "servers":[{"id":"acme-srv-github","slug":"github","name":"GitHub","runtime":{"kind":"remote"}},
               {"id":"acme-srv-linear","slug":"linear","name":"Linear","runtime":{"kind":"remote"}},
               {"id":"acme-srv-git","slug":"git","name":"Git","runtime":{"kind":"embedded"}}]}}})"));
  // The remote proxy acts for a user, so it gets a token of its own, apart from the machine token
  // that the policy, DLP and audit clients use.
  auto user = Platform().Admin("POST", "/tokens", R"({"sub":"user-alice"})");
  ASSERT_TRUE(user.has_value());
  const std::string user_token = nlohmann::json::parse(*user).at("access_token");
  // These are the synced definitions the proxy falls back on when the router fails. The number of
  // tools in each matters below: two for github and one for linear are the expected tool_count
  // values.
  cache::ServerDef gh, lin;
  gh.Slug = "github", gh.Name = "GitHub", gh.ID = "acme-srv-github", gh.Runtime.Kind = "remote";
  gh.Tools = {cache::ToolDef{.Name = "list_issues", .Description = "List the issues"},
              cache::ToolDef{.Name = "create_issue", .Description = "Open a new issue"}};
  lin.Slug = "linear", lin.Name = "Linear", lin.ID = "acme-srv-linear", lin.Runtime.Kind = "remote";
  lin.Tools = {cache::ToolDef{.Name = "list_tickets"}};
  auto remote = provider::remote::NewRemoteProxyProvider(
      "kestrova-remote", Org() + "/mcp/", nullptr, {gh, lin},
      {provider::remote::WithMCPTokenSource(
          [user_token](const Context&) -> base::Result<std::string> { return user_token; })});
  ASSERT_OK(remote->Start(ctx_));
  // Both providers are added after the gateway exists; it shares mgr_ and sees them when a call
  // comes in. They take the places behind "gone", the proxy before "memory".
  auto g = Assemble();
  auto notes = std::make_shared<FakeProvider>("memory", std::vector<std::string>{"issue_notes"});
  ASSERT_OK(mgr_->Add(remote));
  ASSERT_OK(mgr_->Add(notes));

  // Goes in by the gateway's own tool names, as an agent does. A failed Result is recorded as a
  // test failure and replaced by an error answer, so the following lines have something to read.
  auto call = [&](const std::string& name, Json args) {
    auto r = g->HandleToolCall(ctx_, {.name = name, .arguments = std::move(args)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.value_or(mcp::ErrorResult("protocol error"));
  };

  // Remote, local, remote: the tool router's hits have no score.
  Json hits = Json::parse(OnlyText(call("search_tools", {{"query", "issue"}})));
  std::vector<std::string> order;
  for (const auto& h : hits)
    order.push_back(h["server_slug"].get<std::string>() + "/" + h["tool_name"].get<std::string>());
  // Guards the begin() + 3 below, which would run past the end of a shorter list. Further hits may
  // follow and are not checked.
  ASSERT_GE(order.size(), 3u) << hits.dump();
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"github/list_issues", "memory/issue_notes",
                                      "github/create_issue"}));
  EXPECT_FALSE(hits[0].contains("score"));
  EXPECT_GT(hits[1]["score"].get<double>(), 0);

  // The router's server objects stand where the proxy is registered.
  Json servers = Json::parse(OnlyText(call("list_servers", Json::object())));
  std::vector<std::string> slugs;
  for (const auto& s : servers) slugs.push_back(s["slug"]);
  // The proxy's own slug does not appear: at its place, index 5, stand github and linear, and
  // "memory" moves behind them.
  EXPECT_EQ(slugs, (std::vector<std::string>{"utilities", "shell", "git", "everything", "gone",
                                             "github", "linear", "memory"}));
  EXPECT_EQ(servers[5]["server_name"], "GitHub");
  EXPECT_EQ(servers[5]["tool_count"], 2);

  // Asked under the proxy's slug, the answer still names the server that owns the tool. The
  // definitions above carry no schema, so the required "repo" must come from the router.
  Json described =
      Json::parse(OnlyText(call("describe_tools", {{"tools", {"kestrova-remote/list_issues"}}})));
  EXPECT_EQ(described[0]["slug"], "github");
  EXPECT_EQ(described[0]["input_schema"]["required"], Json({"repo"}));
  // The raw text is compared, so the order of the fields counts too.
  EXPECT_EQ(OnlyText(call("list_tools", {{"server", "github"}})),
            R"([{"name":"list_issues","description":"List the issues"},)"
            R"({"name":"create_issue","description":"Open a new issue"}])");
  // The proxy's slug is not a server with tools of its own; the answer is an empty list and not an
  // error.
  EXPECT_EQ(OnlyText(call("list_tools", {{"server", "kestrova-remote"}})), "[]");

  // Remote calls take no local approval and leave no local audit.
  const Json repo = {{"repo", "acme/app"}};
  // No provider is registered as "github"; the gateway has to find the proxy that serves this
  // slug.
  ASSERT_OK_AND_ASSIGN(auto listed, g->ExecuteTool(ctx_, "github", "list_issues", &repo));
  EXPECT_FALSE(listed.is_error) << OnlyText(listed);
  auto reconnect = call("reconnect_server", Json::object());
  EXPECT_EQ(
      OnlyText(reconnect),
      R"({"message":"Reconnected to platform tool-router. Subsequent tool calls will use a fresh session.","ok":true})");
  // A remote write is held by the tool router, confirmed there, and the
  // confirmed call carries the router's token.
  const Json issue = {{"repo", "acme/app"}, {"title", "bug"}};
  ASSERT_OK_AND_ASSIGN(auto held, g->ExecuteTool(ctx_, "github", "create_issue", &issue));
  EXPECT_NE(OnlyText(held).find("confirmation_required"), std::string::npos) << OnlyText(held);
  EXPECT_TRUE(store_->Approve("github", "create_issue", "") == std::nullopt);  // nothing local
  ASSERT_OK_AND_ASSIGN(auto confirmed, g->ConfirmAction(ctx_, "github", "create_issue", ""));
  // The router's answer holds the token under "result", whereas the local approval of shell_exec
  // has it at the top level.
  const std::string router_token = Json::parse(OnlyText(confirmed))["result"]["confirmation_token"];
  ASSERT_OK_AND_ASSIGN(
      auto created, g->ExecuteToolConfirmed(ctx_, "github", "create_issue", &issue, router_token));
  // The fake router's answer names the tool and the server, which shows where the confirmed call
  // ended up.
  EXPECT_NE(OnlyText(created).find("create_issue ran on github"), std::string::npos)
      << OnlyText(created);

  // The router cannot describe: the cached definition stands in, marked stale.
  ASSERT_OK(
      Fault(R"({"path":"/mcp","body_contains":"describe_tools","status":503,"body":"down"})"));
  Json cached = Json::parse(OnlyText(call("describe_tools", {{"tools", {"github/list_issues"}}})));
  EXPECT_EQ(cached[0]["description"],
            "[cached schema — live lookup unavailable, may be stale] List the issues");
  EXPECT_EQ(cached[0]["slug"], "github");
  // close_issue is not among gh's tools, so there is no cached definition to stand in and the
  // router's failure is told in the description.
  Json missing = Json::parse(OnlyText(call("describe_tools", {{"tools", {"github/close_issue"}}})));
  EXPECT_EQ(missing[0]["description"].get<std::string>().rfind("tool-router describe failed: ", 0),
            0u)
      << missing.dump();

  // The router cannot list its servers: the synced ones stand in.
  ASSERT_OK(Fault(R"({"path":"/mcp","body_contains":"list_servers","status":503,"body":"down"})"));
  Json fallback = Json::parse(OnlyText(call("list_servers", Json::object())));
  // Still eight entries at the same places: five from Assemble, two synced servers and "memory".
  // The indexes below rely on it.
  ASSERT_EQ(fallback.size(), 8u) << fallback.dump();
  // Whole objects are compared: a synced entry has slug, status and tool_count but no server_name,
  // unlike the live one above.
  EXPECT_EQ(fallback[5], Json::parse(R"({"slug":"github","status":"running","tool_count":2})"));
  EXPECT_EQ(fallback[6], Json::parse(R"({"slug":"linear","status":"running","tool_count":1})"));

  // A skill gets a failed Result here, not an answer marked is_error as with a policy denial.
  auto skill = g->DispatchSkillToolCall(ctx_, "github", "list_issues", Json::object());
  ASSERT_FALSE(skill.has_value());
  EXPECT_EQ(
      skill.error().Message().rfind(
          "tool \"list_issues\" on remote server \"github\" cannot be called from inside a skill",
          0),
      0u);
}

// With first-class tools on, the tool router's own server__tool surface is
// announced as it is, marked as the router's, called through the router,
// and its previewed writes confirmed with confirm_write_operation.
TEST_F(GatewayE2ETest, RemoteFirstClassToolsThroughTheToolRouter) {
  ASSERT_OK(PatchState(R"({"orgs":{"acme":{
    "servers":[{"id":"acme-srv-github","slug":"github","name":"GitHub","runtime":{"kind":"remote"}},
               {"id":"acme-srv-linear","slug":"linear","name":"Linear","runtime":{"kind":"remote"}}]}}})"));
  auto user = Platform().Admin("POST", "/tokens", R"({"sub":"user-alice"})");
  ASSERT_TRUE(user.has_value());
  const std::string user_token = nlohmann::json::parse(*user).at("access_token");
  // No tools are listed in these definitions, so the names found below must have come from the
  // router.
  cache::ServerDef gh, lin;
  gh.Slug = "github", gh.Name = "GitHub", gh.ID = "acme-srv-github", gh.Runtime.Kind = "remote";
  lin.Slug = "linear", lin.Name = "Linear", lin.ID = "acme-srv-linear", lin.Runtime.Kind = "remote";
  auto remote = provider::remote::NewRemoteProxyProvider(
      "kestrova-remote", Org() + "/mcp/", nullptr, {gh, lin},
      {provider::remote::WithMCPTokenSource(
          [user_token](const Context&) -> base::Result<std::string> { return user_token; })});
  ASSERT_OK(remote->Start(ctx_));
  // Assemble is not used: the manager holds the proxy alone, and the gateway has no policy
  // checker. Setting mgr_ lets TearDown stop the proxy.
  mgr_ = std::make_shared<provider::Manager>();
  ASSERT_OK(mgr_->Add(remote));
  auto g = Gateway::New(mgr_, nullptr, store_, {WithFirstClassTools(true)});
  // Has to run before the tools are read: it fetches the router's list and announces it on the
  // gateway's MCP server.
  g->SyncFirstClassTools(ctx_);

  std::map<std::string, mcp::ServerTool> tools;
  // A pair builds its key before its value, so the name is copied before `t` is moved from.
  for (mcp::ServerTool& t : g->MCPServer().Tools()) tools.emplace(t.tool.name, std::move(t));
  for (const char* name :
       {"github__list_issues", "github__create_issue", "github__delete_repo",
        "linear__list_tickets", "linear__create_ticket", "confirm_write_operation"}) {
    EXPECT_TRUE(tools.contains(name)) << name;
  }
  // Refers into the map, so `tools` has to keep this entry while `listed` is in use.
  const mcp::Tool& listed = tools.at("github__list_issues").tool;
  ASSERT_TRUE(listed.meta.has_value());
  EXPECT_EQ((*listed.meta)["kestrova/gateway-remote"], true);
  // The slug again, not the platform id "acme-srv-github".
  EXPECT_EQ((*listed.meta)["kestrova/server_id"], "github");
  EXPECT_EQ(listed.input_schema["required"], Json({"repo"}));

  // Calls the announced handler directly, without an MCP transport in between. at() throws for a
  // name that was not announced.
  auto call = [&](const std::string& name, Json args) {
    auto r = tools.at(name).handler(ctx_, {.name = name, .arguments = std::move(args)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.value_or(mcp::ErrorResult("protocol error"));
  };
  auto ran = call("github__list_issues", {{"repo", "acme/app"}});
  EXPECT_FALSE(ran.is_error) << OnlyText(ran);
  EXPECT_NE(OnlyText(ran).find("list_issues ran on github"), std::string::npos) << OnlyText(ran);

  auto held = call("github__create_issue", {{"repo", "acme/app"}, {"title", "bug"}});
  const std::string pending =
      Json::parse(OnlyText(held))["result"]["audit"]["pending_write_id"].get<std::string>();
  ASSERT_FALSE(pending.empty()) << OnlyText(held);
  // Only the id goes back, not the repo and title: the router holds the pending write itself.
  auto confirmed = call("confirm_write_operation", {{"pending_write_id", pending}});
  EXPECT_FALSE(confirmed.is_error) << OnlyText(confirmed);
  // The gateway reported nothing of its own: the router governs these.
  EXPECT_TRUE(Requests("/api/policy/v1/audit/tool-call").empty());

  // The router cannot list: the previous projected tools stay announced.
  ASSERT_OK(Fault(R"({"path":"/mcp","body_contains":"tools/list","status":503,"body":"down"})"));
  // The second sync fails to list. It has to come after the successful one, which left the tools
  // that are to be kept.
  g->SyncFirstClassTools(ctx_);
  bool still = false;
  for (const auto& t : g->MCPServer().Tools()) still |= t.tool.name == "github__list_issues";
  EXPECT_TRUE(still);
}

}  // namespace
}  // namespace kestrova::gateway
