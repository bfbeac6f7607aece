// Priority and first-class tools over fake providers: what the agent's tool
// list holds, the governed call of a top-level tool, admission within the
// budget, synchronisation onto mirrors, and the throttle of resyncs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/confirm.h"
#include "internal/embedded/filesystem/filesystem.h"
#include "internal/gateway/firstclass.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/priority.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using namespace std::chrono_literals;
using base::Context;
using policy::ToolDecision;
using testing::FakeChecker;
using testing::FakeProvider;
using testing::OnlyText;
using testing::RecordingReporter;

// tools/list as the agent gets it: through the server's filters.
std::vector<mcp::Tool> Listed(mcp::Server& server) {
  // The session needs somewhere to send messages; this one accepts and drops them, because the
  // list comes back as the answer to the request.
  auto session = std::make_shared<mcp::ServerSession>([](const Json&) { return base::Ok(); });
  auto answer = server.Handle(Context::Background(), session,
                              Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  std::vector<mcp::Tool> out;
  // A failed request reads as an empty list, so the comparison in the calling test fails and shows
  // what was expected.
  if (!answer) return out;
  for (const Json& t : (*answer)["result"]["tools"]) out.push_back(*mcp::ToolFromJson(t));
  return out;
}

std::vector<std::string> Names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

// Kept in alphabetical order, because some tests compare this list with the server's answer
// without going through With().
std::vector<std::string> MetaNames() {
  return {"confirm_action", "describe_tools", "execute_tool",     "help",
          "list_servers",   "list_tools",     "reconnect_server", "search_tools"};
}

// Sorting puts the additions where the server lists them: git__git_status lands between
// execute_tool and help, and shell__shell_info before shell_exec because '_' sorts before 'e'.
std::vector<std::string> With(std::vector<std::string> names, std::vector<std::string> more) {
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  return names;
}

// A handler of the gateway's own server, as the MCP server would call it.
base::Result<mcp::CallToolResult> Call(Gateway& g, const std::string& name, Json args) {
  // Takes the handler straight from the server's tools, past the list filter, so a test can also
  // call a tool that tools/list would hide.
  for (const mcp::ServerTool& t : g.MCPServer().Tools()) {
    if (t.tool.name == name)
      return t.handler(Context::Background(), {.name = name, .arguments = std::move(args)});
  }
  // A missing tool becomes a failed result, so ASSERT_OK_AND_ASSIGN in a test reports the name
  // that was not registered.
  return base::Fail("no tool " + name);
}

// An installed provider of the shell module. Its id is the one the fixture's checker knows for
// "shell"; without that match the governed call is refused before the tool runs.
std::shared_ptr<FakeProvider> ShellInstallation() {
  auto p =
      std::make_shared<FakeProvider>("shell", std::vector<std::string>{"shell_exec", "shell_info"});
  p->installation_id = "srv-shell";
  p->module_slug = "shell";
  p->destructive = {"shell_exec"};
  return p;
}

class PriorityTest : public ::testing::Test {
 public:
  // RefusalsOfTheGovernedCall calls this again for each case, so every piece of state that a case
  // changes has to be created anew here.
  void SetUp() override {
    store_ = embedded::NewConfirmationStore(6h, clock_);
    mgr_ = std::make_shared<provider::Manager>();
    checker_ = std::make_shared<FakeChecker>();
    // The installation ids that policy decisions are made for. They must equal the installation_id
    // of the fake providers, or calls end in the mismatch error that RefusalsOfTheGovernedCall
    // expects.
    checker_->ids = {{"shell", "srv-shell"}, {"git", "srv-git"}};
    // shell_exec needs approval by default. Tests that want a call to run at once clear the
    // decisions, since a tool without an entry is allowed.
    checker_->decisions = {{"shell/shell_exec", ToolDecision::kNeedsApproval}};
    reporter_ = std::make_shared<RecordingReporter>();
    shell_ = ShellInstallation();
  }
  // Priority tools are registered while the gateway is built, so a test must add its providers to
  // mgr_ before calling this. A provider added later can only affect the list through the filter.
  std::shared_ptr<Gateway> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithToolCallReporter(reporter_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return Gateway::New(mgr_, checker_, store_, std::move(opts));
  }

  // Declared ahead of store_, which is created with it, so that it is destroyed after the
  // fixture's handle on the store.
  lib::testing::FakeClock clock_;
  std::shared_ptr<embedded::ConfirmationStore> store_;
  std::shared_ptr<provider::Manager> mgr_;
  std::shared_ptr<FakeChecker> checker_;
  std::shared_ptr<RecordingReporter> reporter_;
  std::shared_ptr<FakeProvider> shell_;
};

TEST_F(PriorityTest, ShellExecIsTopLevelWithTheConfirmationProperties) {
  ASSERT_OK(mgr_->Add(shell_));
  auto g = Make();
  std::vector<mcp::Tool> tools = Listed(g->MCPServer());
  EXPECT_EQ(Names(tools), With(MetaNames(), {"shell_exec"}));
  const mcp::Tool& t = *std::find_if(tools.begin(), tools.end(),
                                     [](const mcp::Tool& x) { return x.name == "shell_exec"; });
  const Json& props = t.input_schema["properties"];
  EXPECT_EQ(props["confirmed"],
            (Json{{"type", "boolean"},
                  {"description",
                   "Set to true after user approval to execute this destructive operation"}}));
  EXPECT_EQ(props["confirmation_token"],
            (Json{{"type", "string"},
                  {"description", "Token from confirm_action, required when confirmed=true"}}));
  ASSERT_TRUE(t.annotations);
  EXPECT_EQ(t.annotations->read_only_hint, false);
  EXPECT_EQ(t.annotations->destructive_hint, true);
  // The hint that registration leaves unset must stay absent, not turn into false.
  EXPECT_EQ(t.annotations->idempotent_hint, std::nullopt);
  EXPECT_EQ(t.annotations->open_world_hint, true);
  // The provider's own record is untouched.
  auto own = shell_->ListTools(Context::Background());
  // shell_exec is the first tool of ShellInstallation(), hence index 0. Finding "confirmed" here
  // would mean that registration had written into the provider's schema instead of the clone's.
  EXPECT_FALSE((*own)[0].input_schema["properties"].contains("confirmed"));
}

// Registered only for a module with exactly one provider that is running
// or installed; the filter hides the name once the module has no single one.
TEST_F(PriorityTest, OnlyASingleRunningOrInstalledProvider) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<provider::ToolProvider>> providers;
    bool listed;
  };
  // Has no installation id and is never set running, so it fails both ways in which
  // registerPriorityTools accepts a provider.
  auto stopped_builtin =
      std::make_shared<FakeProvider>("shell", std::vector<std::string>{"shell_exec"});
  auto running_builtin =
      std::make_shared<FakeProvider>("shell", std::vector<std::string>{"shell_exec"});
  running_builtin->SetRunning(true);
  auto second = ShellInstallation();
  // Its slug differs from "shell" but its module is the same. Grouping goes by module, so together
  // with another shell installation it leaves the module without a single provider.
  auto other = std::make_shared<FakeProvider>("my-shell", std::vector<std::string>{"shell_exec"});
  other->installation_id = "x";
  other->module_slug = "shell";
  // Passes the single-provider and installation checks, so what keeps shell_exec off the list is
  // the search for the tool by name.
  auto lacking = std::make_shared<FakeProvider>("shell", std::vector<std::string>{"shell_info"});
  lacking->installation_id = "y";
  lacking->module_slug = "shell";
  const Case cases[] = {
      {"none", {}, false},
      {"installed", {ShellInstallation()}, true},
      {"running built-in", {running_builtin}, true},
      {"stopped built-in", {stopped_builtin}, false},
      {"two providers of the module", {second, other}, false},
      {"no such tool", {lacking}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case; otherwise the providers of earlier cases would add up and the
    // module would soon have several.
    mgr_ = std::make_shared<provider::Manager>();
    for (const auto& p : c.providers) ASSERT_OK(mgr_->Add(p));
    auto g = Make();
    std::vector<std::string> names = Names(Listed(g->MCPServer()));
    EXPECT_EQ(names, c.listed ? With(MetaNames(), {"shell_exec"}) : MetaNames());
  }
  // Registered, then the module gains a second provider: hidden from the list.
  mgr_ = std::make_shared<provider::Manager>();
  ASSERT_OK(mgr_->Add(ShellInstallation()));
  auto g = Make();
  // Added after the gateway was built, so the tool is already registered. Its absence from the
  // list below is the work of the filter, which counts providers on each listing.
  ASSERT_OK(mgr_->Add(other));
  EXPECT_EQ(Names(Listed(g->MCPServer())), MetaNames());
}

TEST_F(PriorityTest, GovernedCallApprovesOnceWithTheToolsOwnArguments) {
  ASSERT_OK(mgr_->Add(shell_));
  // The blocked pattern matters only to the last step, where an rm command must be refused; "ls"
  // does not match it and goes through the approval steps.
  auto g = Make({WithBlockedCommands({"rm:*"})});
  const Json args = {{"command", "ls"}};

  // "true" as text is no confirmation: a new preview.
  ASSERT_OK_AND_ASSIGN(auto preview,
                       Call(*g, "shell_exec", {{"command", "ls"}, {"confirmed", "true"}}));
  ASSERT_FALSE(preview.is_error) << OnlyText(preview);
  Json audit = Json::parse(OnlyText(preview));
  // The instruction has to name the promoted tool, since that is the name the agent can call
  // again. It comes from the display name passed as retry_tool.
  EXPECT_NE(audit["instruction"].get<std::string>().find(
                "then call shell_exec again with the same arguments plus confirmed=true"),
            std::string::npos)
      << audit.dump();
  const std::string id = audit["audit"]["confirmation_id"];
  // Approval takes two steps: the preview's confirmation id is exchanged for a token, under the
  // module's slug and the provider's tool name, and the token then goes into the repeated call.
  ASSERT_OK_AND_ASSIGN(auto tok,
                       g->ConfirmAction(Context::Background(), "shell", "shell_exec", id));
  const std::string token = Json::parse(OnlyText(tok))["confirmation_token"];

  // Confirming without a token is an error, not another preview. It does not use up the token
  // already issued, which the next call still spends.
  ASSERT_OK_AND_ASSIGN(auto missing,
                       Call(*g, "shell_exec", {{"command", "ls"}, {"confirmed", true}}));
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(OnlyText(missing), "confirmation_token is required when confirmed=true");

  ASSERT_OK_AND_ASSIGN(
      auto ran, Call(*g, "shell_exec",
                     {{"command", "ls"}, {"confirmed", true}, {"confirmation_token", token}}));
  EXPECT_FALSE(ran.is_error) << OnlyText(ran);
  // Exactly one call shows that neither the preview nor the attempt without a token reached the
  // provider.
  ASSERT_EQ(shell_->Calls().size(), 1u);
  EXPECT_EQ(shell_->Calls()[0].arguments, args);  // confirmation stripped
  // One report after three attempts: the preview and the refused confirmation are not reported,
  // only the call that ran.
  ASSERT_EQ(reporter_->Reports().size(), 1u);
  EXPECT_EQ(reporter_->Reports()[0].MCPServerID, "srv-shell");

  // The same arguments and token a second time: the first run used the token up, so the repeat
  // gets an error and not a second execution.
  ASSERT_OK_AND_ASSIGN(
      auto again, Call(*g, "shell_exec",
                       {{"command", "ls"}, {"confirmed", true}, {"confirmation_token", token}}));
  EXPECT_EQ(OnlyText(again),
            "confirmation token not found or expired — call confirm_action to get a new token");

  // A denied command is refused before any approval.
  ASSERT_OK_AND_ASSIGN(auto denied, Call(*g, "shell_exec", {{"command", "rm -rf /x"}}));
  EXPECT_TRUE(denied.is_error);
  EXPECT_NE(OnlyText(denied).find("denied pattern \"rm:*\""), std::string::npos);
  // Still the one call from before, so the denied command did not reach the provider.
  EXPECT_EQ(shell_->Calls().size(), 1u);
}

TEST_F(PriorityTest, RefusalsOfTheGovernedCall) {
  struct Case {
    const char* name;
    // Receives the fixture so that a case can change the checker after SetUp has rebuilt it.
    std::function<void(PriorityTest&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"blocked by policy",
       [](PriorityTest& t) { t.checker_->decisions["shell/shell_exec"] = ToolDecision::kBlocked; },
       "tool \"shell_exec\" on server \"shell\" is denied by policy"},
      {"installation the decision is not for",
       [](PriorityTest& t) { t.checker_->ids["shell"] = "srv-other"; },
       "policy decision does not match the synced installation; sync and restart the gateway"},
      {"policy error",
       [](PriorityTest& t) { t.checker_->errors.emplace("shell", base::Error("service down")); },
       "policy check failed: service down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from fresh state, so that the blocked decision of the first case does not
    // also explain the refusals of the later ones.
    SetUp();
    ASSERT_OK(mgr_->Add(shell_));
    c.setup(*this);
    // The gateway builds and registers shell_exec in all three cases, because policy is consulted
    // when the tool is called and not at registration.
    auto g = Make();
    ASSERT_OK_AND_ASSIGN(auto r, Call(*g, "shell_exec", {{"command", "ls"}}));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(OnlyText(r), c.want);
    // The message alone would not show that nothing ran; the provider must have seen no call at
    // all.
    EXPECT_TRUE(shell_->Calls().empty());
  }
}

// An installation that reports itself unavailable after the gateway bound it.
class Withdrawn final : public provider::ToolProvider, public provider::AvailabilityReporter {
 public:
  std::atomic<bool> available{true};
  int calls = 0;
  base::Result<mcp::CallToolResult> CallTool(const Context&, const provider::ToolCall&) override {
    calls++;
    return mcp::TextResult("ran");
  }
  base::Result<std::vector<mcp::Tool>> ListTools(const Context&) override {
    // Offers the tool under the name the priority entry looks for, so that registration finds it
    // and binds this provider.
    return std::vector<mcp::Tool>{mcp::NewTool("shell_exec", "")};
  }
  std::string Slug() const override { return "shell"; }
  base::Status Start(const Context&) override { return base::Ok(); }
  provider::ProviderStatus Status() const override {
    // The state stays running even after available turns false, so the refusal in the test cannot
    // come from the provider's state.
    return {.State = std::string(provider::kStateRunning)};
  }
  base::Status Stop(const Context&) override { return base::Ok(); }
  // Returning itself opts the provider into the availability check; handlePriorityTool skips that
  // check when this gives null.
  const provider::AvailabilityReporter* AsAvailabilityReporter() const override { return this; }
  bool Available() const override { return available.load(); }
};

TEST_F(PriorityTest, AWithdrawnInstallationIsRefused) {
  // Without this the fixture's decision would ask for approval, and the call could stop at a
  // preview without running. With the tool allowed, only the availability check stands in the way.
  checker_->decisions.clear();
  auto p = std::make_shared<Withdrawn>();
  ASSERT_OK(mgr_->Add(p));
  auto g = Make();
  // Changed after Make(), so the handler is already bound to this provider and has to notice the
  // change at call time.
  p->available = false;
  ASSERT_OK_AND_ASSIGN(auto r, Call(*g, "shell_exec", {{"command", "ls"}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(OnlyText(r), "Installation changed or was disabled; restart gateway");
  EXPECT_EQ(p->calls, 0);
}

// A tool router's first-class tool stays listed only while a remote proxy
// takes it; without one (first-class on) the filter hides it.
TEST_F(PriorityTest, RemoteFirstClassToolsNeedARemoteProxy) {
  ASSERT_OK(mgr_->Add(shell_));
  // The manager holds just the shell, so there is no remote proxy in either round. With
  // first-class off the filter ignores the mark and lists the tool; with it on the missing proxy
  // hides it.
  for (bool first_class : {false, true}) {
    auto g = Make({WithFirstClassTools(first_class)});
    mcp::Tool t = mcp::NewTool("github__list_issues", "");
    t.meta = Json{{"kestrova/gateway-remote", true}};
    // The handler can be null because the tool is listed here and never called.
    g->MCPServer().AddTool(t, nullptr);
    std::vector<std::string> names = Names(Listed(g->MCPServer()));
    EXPECT_EQ(std::find(names.begin(), names.end(), "github__list_issues") != names.end(),
              !first_class);
  }
}

TEST_F(PriorityTest, AllowedCallDropsAConfirmationAndRunsAtOnce) {
  checker_->decisions.clear();
  ASSERT_OK(mgr_->Add(shell_));
  auto g = Make();
  ASSERT_OK_AND_ASSIGN(
      auto r, Call(*g, "shell_exec",
                   {{"command", "ls"}, {"confirmed", true}, {"confirmation_token", "whatever"}}));
  EXPECT_FALSE(r.is_error) << OnlyText(r);
  ASSERT_EQ(shell_->Calls().size(), 1u);
  EXPECT_EQ(shell_->Calls()[0].arguments, (Json{{"command", "ls"}}));
  // Besides leaving the arguments, the confirmation must not appear in the call's scope, as no
  // approval took place.
  EXPECT_FALSE(shell_->Calls()[0].scope.Confirmation.has_value());
}

TEST(CloneMCPToolTest, CopiesWhatItShouldAndSharesNothing) {
  mcp::Tool src = mcp::NewTool("orig", "desc");
  src.input_schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  // Two ordinary keys surround the mark, so the comparison below shows that the mark alone is
  // removed and the rest of the metadata is kept.
  src.meta = Json{{"progressToken", 7}, {"kestrova/gateway-remote", true}, {"k", "v"}};
  mcp::Tool c = CloneMCPTool("new", src);
  EXPECT_EQ(c.name, "new");
  EXPECT_EQ(c.description, "desc");
  EXPECT_EQ(*c.meta, (Json{{"progressToken", 7}, {"k", "v"}}));
  AddConfirmationProperties(c);
  // Changing the clone must leave the source as it was; a shared schema would show the new
  // property here.
  EXPECT_FALSE(src.input_schema["properties"].contains("confirmed"));

  mcp::Tool raw = mcp::NewTool("r", "");
  // Names no type, so the clone has to add "object" itself. Decoding succeeds, and the raw text is
  // therefore empty in the result.
  raw.raw_input_schema = R"({"properties":{"x":{"type":"number"}}})";
  mcp::Tool decoded = CloneMCPTool("r2", raw);
  EXPECT_TRUE(decoded.raw_input_schema.empty());
  EXPECT_EQ(decoded.input_schema["type"], "object");
  // Valid JSON but not an object, so it takes the branch that keeps the raw text.
  raw.raw_input_schema = "[1,2]";
  EXPECT_EQ(CloneMCPTool("r3", raw).raw_input_schema, "[1,2]");
}

// ---- first-class tools ----

class FirstClassTest : public PriorityTest {
 public:
  void SetUp() override {
    // Has to run first: it creates the manager and the checker that the lines below add to.
    PriorityTest::SetUp();
    git_ =
        std::make_shared<FakeProvider>("git", std::vector<std::string>{"git_status", "git_push"});
    git_->installation_id = "srv-git";
    git_->module_slug = "git";
    // git_status has no entry and is allowed. One allowed and one blocked tool on the same
    // provider show that admission decides by tool, not by server.
    checker_->decisions["git/git_push"] = ToolDecision::kBlocked;
    ASSERT_OK(mgr_->Add(shell_));
    ASSERT_OK(mgr_->Add(git_));
  }
  std::shared_ptr<FakeProvider> git_;
};

TEST_F(FirstClassTest, OffListsOnlyMetaAndPriorityTools) {
  auto g = Make();
  // Without WithFirstClassTools the synchronisation adds nothing, and the resync request below is
  // turned down.
  g->SyncFirstClassTools(Context::Background());
  EXPECT_EQ(Names(Listed(g->MCPServer())), With(MetaNames(), {"shell_exec"}));
  EXPECT_FALSE(g->RequestFirstClassResync("test"));
}

TEST_F(FirstClassTest, AllowedLocalToolsWithinTheBudget) {
  // A slug no MCP tool name can carry stays behind the meta-tools.
  auto dotted = std::make_shared<FakeProvider>("my.server", std::vector<std::string>{"get"});
  dotted->installation_id = "srv-dotted";
  dotted->module_slug = "dotted";
  ASSERT_OK(mgr_->Add(dotted));
  auto g = Make({WithFirstClassTools(true)});
  g->SyncFirstClassTools(Context::Background());
  // shell_exec is a priority tool, git_push is blocked by policy.
  std::vector<mcp::Tool> tools = Listed(g->MCPServer());
  EXPECT_EQ(Names(tools),
            With(MetaNames(), {"git__git_status", "shell__shell_info", "shell_exec"}));
  auto status = std::find_if(tools.begin(), tools.end(),
                             [](const mcp::Tool& t) { return t.name == "git__git_status"; });
  // First-class tools take the confirmation properties as well, so a tool that needs approval can
  // be confirmed through its top-level name.
  EXPECT_TRUE(status->input_schema["properties"].contains("confirmation_token"));

  // The call runs the governed road under the provider's own name.
  ASSERT_OK_AND_ASSIGN(auto r, Call(*g, "git__git_status", {{"repo", "."}}));
  // The fake's answer repeats the name and arguments it was given: git_status without the git__
  // prefix.
  EXPECT_EQ(OnlyText(r), "ran git_status {\"repo\":\".\"}");

  // A budget of 0 admits no first-class tool, but shell_exec stays because priority tools are not
  // counted against it.
  auto none = Make({WithFirstClassTools(true), WithFirstClassBudget(0)});
  none->SyncFirstClassTools(Context::Background());
  EXPECT_EQ(Names(Listed(none->MCPServer())), With(MetaNames(), {"shell_exec"}));
}

// The built-in filesystem provider, running: its tools are first-class
// under "filesystem__", and a budget of 0 lists none of them.
TEST_F(FirstClassTest, FilesystemToolsByBudget) {
  auto fs = embedded::filesystem::New(store_);
  // Started before the gateway is built and synchronised, so that its tools can be offered; the
  // test stops it again at the end.
  ASSERT_OK(fs->Start(Context::Background()));
  ASSERT_OK(mgr_->Add(fs));
  checker_->ids["filesystem"] = "srv-fs";
  auto on = Make({WithFirstClassTools(true)});
  on->SyncFirstClassTools(Context::Background());
  std::vector<mcp::Tool> tools = Listed(on->MCPServer());
  auto read = std::find_if(tools.begin(), tools.end(),
                           [](const mcp::Tool& t) { return t.name == "filesystem__read_file"; });
  ASSERT_NE(read, tools.end()) << ::testing::PrintToString(Names(tools));
  EXPECT_TRUE(read->input_schema["properties"].contains("path"));
  // The provider's own property and an added one stand side by side, so adding the confirmation
  // did not replace the tool's schema.
  EXPECT_TRUE(read->input_schema["properties"].contains("confirmed"));

  auto none = Make({WithFirstClassTools(true), WithFirstClassBudget(0)});
  none->SyncFirstClassTools(Context::Background());
  for (const std::string& n : Names(Listed(none->MCPServer()))) {
    // First-class names join slug and tool with "__". No meta-tool has that in its name and
    // neither does shell_exec, so finding it would reveal an admitted first-class tool.
    EXPECT_EQ(n.find("__"), std::string::npos) << n;
  }
  ASSERT_OK(fs->Stop(Context::Background()));
}

TEST_F(FirstClassTest, SyncAppliesOnlyTheDifferenceToTheServerAndItsMirrors) {
  auto g = Make({WithFirstClassTools(true)});
  mcp::Server mirror({"mirror", "1"}, {.tools_list_changed = true});
  g->SyncFirstClassTools(Context::Background());
  // The callback makes the first copy onto the mirror and returns what it copied; later
  // synchronisations then apply their differences to the mirror too.
  auto copied = g->MirrorFirstClassTo(&mirror, [&] {
    auto tools = g->MCPServer().Tools();
    mirror.SetTools(tools);
    return tools;
  });
  EXPECT_EQ(copied.size(), g->MCPServer().Tools().size());
  // The policy now blocks git_status and allows git_push.
  checker_->decisions["git/git_status"] = ToolDecision::kBlocked;
  checker_->decisions.erase("git/git_push");
  g->SyncFirstClassTools(Context::Background());
  for (mcp::Server* s : {&g->MCPServer(), &mirror}) {
    EXPECT_EQ(Names(Listed(*s)),
              With(MetaNames(), {"git__git_push", "shell__shell_info", "shell_exec"}));
  }
  // Nothing changed: nothing is announced again.
  int notices = 0;
  auto session = std::make_shared<mcp::ServerSession>([&](const Json& m) {
    notices += m.value("method", "") == "notifications/tools/list_changed";
    return base::Ok();
  });
  // Attached after the synchronisations that changed the list, so their announcements are not
  // counted and any notice must come from the unchanged one below.
  mirror.AttachSession(session);
  (void)mirror.Handle(Context::Background(), session,
                      Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  g->SyncFirstClassTools(Context::Background());
  EXPECT_EQ(notices, 0);
  // The session's callback refers to notices, which is destroyed before the mirror, so the session
  // is detached while the counter still exists.
  mirror.DetachSession(session);
}

TEST_F(FirstClassTest, ResyncsAreSpacedThirtySecondsApart) {
  auto g = Make({WithFirstClassTools(true), WithFirstClassClock(&clock_)});
  EXPECT_TRUE(g->RequestFirstClassResync("first"));
  clock_.Advance(10s);
  EXPECT_FALSE(g->RequestFirstClassResync("second"));
  // Now 31 seconds after the accepted request but 21 after the refused one. Acceptance shows that
  // a refused request does not start the interval again.
  clock_.Advance(21s);
  EXPECT_TRUE(g->RequestFirstClassResync("third"));
  // The accepted one ran in the background and announced the tools.
  bool seen = false;
  // Waits in real time, as the background work does not follow the fake clock: at most 500 rounds
  // of 10 ms, about five seconds, ending early once the tool appears.
  for (int i = 0; i < 500 && !seen; ++i) {
    for (const auto& t : g->MCPServer().Tools()) seen |= t.tool.name == "git__git_status";
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
}

// Group costs in tokens; the name each group's one tool gets.
std::vector<FirstClassCandidate> Groups(const std::vector<std::pair<std::string, int64_t>>& costs) {
  std::vector<FirstClassCandidate> out;
  for (const auto& [name, cost] : costs) {
    mcp::Tool t = mcp::NewTool(name, "");
    const size_t base = nlohmann::json(mcp::ToJson(t)).dump().size();
    // A token counts as four bytes of the tool's JSON. For a cost of 100 and a base of 60 bytes
    // this adds 340 characters, and an 'x' takes one byte in JSON. cost * 4 must not be below the
    // base size, or the unsigned subtraction wraps around.
    t.description = std::string(static_cast<size_t>(cost * 4) - base, 'x');
    out.push_back({.group = "local:" + name, .tool = std::move(t), .handler = nullptr});
  }
  return out;
}

TEST(AdmitFirstClassToolsTest, WholeGroupsWithinTheBudget) {
  // a takes 70000. b would bring the total to 130000, above 128000, and is passed over; c brings
  // it to 120000 and fits. A group that is too large does not end the search.
  auto admitted = AdmitFirstClassTools(Groups({{"a", 70000}, {"b", 60000}, {"c", 50000}}), 128000);
  std::vector<std::string> names;
  for (const auto& [n, t] : admitted) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

  EXPECT_TRUE(AdmitFirstClassTools(Groups({{"a", 100}}), 0).empty());

  // The later of two same-named tools is skipped but its cost still counts.
  auto twice = Groups({{"x", 100}, {"x", 100}, {"y", 100}});
  // Moves the second x into a group of its own, so that the two are separate groups that happen to
  // claim the same name.
  twice[1].group = "local:other";
  twice[1].tool.description[0] = 'z';  // the later one differs
  const std::string first_description = twice[0].tool.description;
  // The first x uses 100 and the skipped one another 100, so y would need 300 of 200. If the
  // skipped tool were free, y would fit and two tools would be kept.
  auto kept = AdmitFirstClassTools(twice, 200);
  EXPECT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept.contains("x"));
  EXPECT_EQ(kept.at("x").tool.tool.description, first_description);

  // A priority tool's name never becomes first-class.
  EXPECT_TRUE(AdmitFirstClassTools(Groups({{"shell_exec", 100}}), 1000).empty());
}

TEST(FirstClassDefinitionTest, RefusesWhatCannotTakeTheConfirmationProperties) {
  mcp::Tool own = mcp::NewTool("t", "");
  // The governed call strips "confirmed" before the provider sees the arguments, so a tool with a
  // property of that name would never receive it. Such a tool is refused instead of having its
  // property replaced.
  own.input_schema["properties"] = {{"confirmed", {{"type", "boolean"}}}};
  auto declared = FirstClassLocalDefinition("s__t", own);
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().Message(), "its schema declares confirmed/confirmation_token");
  mcp::Tool raw = mcp::NewTool("t", "");
  // A schema that cannot be decoded stays raw when cloned, which leaves no properties object to
  // extend.
  raw.raw_input_schema = "not json";
  auto undecodable = FirstClassLocalDefinition("s__t", raw);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().Message(), "its input schema is not a JSON object");
  // The accepted length ends at 128 characters: 129 is refused, as are the empty name and one with
  // a dot.
  EXPECT_TRUE(IsValidMCPToolName(std::string(128, 'a')));
  EXPECT_FALSE(IsValidMCPToolName(std::string(129, 'a')));
  EXPECT_FALSE(IsValidMCPToolName("my.server__t"));
  EXPECT_FALSE(IsValidMCPToolName(""));
}

TEST(IsUnknownToolAnswerTest, ErrorsAndFlaggedResults) {
  // The phrase may stand anywhere in the message, here after a prefix. A failed call and a result
  // flagged as an error both count as such an answer.
  EXPECT_TRUE(IsUnknownToolAnswer(base::Fail("MCP error: Unknown tool x")));
  EXPECT_FALSE(IsUnknownToolAnswer(base::Fail("unknown tool x")));  // case matters
  EXPECT_TRUE(IsUnknownToolAnswer(mcp::ErrorResult("Unknown tool: a__b")));
  EXPECT_FALSE(IsUnknownToolAnswer(mcp::TextResult("Unknown tool: a__b")));  // no error flag
}

TEST_F(FirstClassTest, ConfirmWriteOperationOnlyWithARemoteProxy) {
  auto g = Make({WithFirstClassTools(true)});
  // Reads the server's own tools instead of the filtered list, so the tool has to be unregistered
  // and not merely hidden.
  for (const auto& t : g->MCPServer().Tools()) EXPECT_NE(t.tool.name, "confirm_write_operation");
}

}  // namespace
}  // namespace kestrova::gateway
