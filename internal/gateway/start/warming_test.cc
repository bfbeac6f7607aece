// The warming gateway over a bootstrap the test releases: the warming
// answers, the swap of tools and prompts with its notice, the "error"
// state, initialize's wait for instructions, first-class mirroring and
// Close.
#include "internal/gateway/start/warming.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/confirm.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/instructions.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::FakeChecker;
using testing::FakeProvider;
using testing::OnlyText;

// Compared with the answer's exact text, so the key order counts too: message, then status.
constexpr char kWarmingJSON[] =
    R"({"message":"Kestrova Gateway is still starting up (auth + sync). Retry in a few seconds.","status":"warming"})";

// One client session on a server, initialized, whose messages are kept.
class Session {
 public:
  // The session is attached before initialize, so a notice the server sends from then on is kept
  // in sent_. When the server has no instruction source yet, the constructor can block for as long
  // as kWarmingInstructionWait; setting a source first, even a null one, avoids that.
  explicit Session(mcp::Server& server, Json caps = Json::object()) : server_(server) {
    // Runs on whichever thread sends, such as the bootstrap task announcing the swap while the
    // test sits in WaitForNote, hence the lock and the wake-up.
    session_ = std::make_shared<mcp::ServerSession>([this](const Json& m) {
      std::lock_guard l(mu_);
      sent_.push_back(m);
      cv_.notify_all();
      return base::Ok();
    });
    server_.AttachSession(session_);
    // The blanks around the name are there on purpose: the observer test expects to be told
    // "agent".
    init_ = Send("initialize", Json{{"protocolVersion", "2025-11-25"},
                                    {"capabilities", std::move(caps)},
                                    {"clientInfo", {{"name", "  agent  "}, {"version", "1"}}}});
    (void)server_.Handle(ctx_, session_,
                         Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~Session() { server_.DetachSession(session_); }

  // Gives the response's result member. A null value stands both for Handle returning nothing and
  // for a response without a result, such as a JSON-RPC error, since operator[] yields null for a
  // missing key. Ids count up from 1, which initialize takes.
  Json Send(const std::string& method, Json params, const Context& ctx = Context::Background()) {
    auto r = server_.Handle(
        ctx, session_,
        Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}});
    return r ? (*r)["result"] : Json();
  }
  std::vector<std::string> ToolNames() {
    std::vector<std::string> out;
    // Kept in a named value: before C++23, looping straight over Send(...)["tools"] would read
    // from a temporary already destroyed.
    const Json listed = Send("tools/list", Json::object());
    for (const Json& t : listed["tools"]) out.push_back(t["name"]);
    return out;
  }
  // Looks through the messages kept so far before it sleeps, so a notice that came before the call
  // is found too. Nothing is removed: a second wait for the same method succeeds at once on the
  // old message. Gives up with false after five seconds.
  bool WaitForNote(const std::string& method) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] {
      for (const Json& m : sent_) {
        if (m.value("method", "") == method) return true;
      }
      return false;
    });
  }
  const Json& Init() const { return init_; }

 private:
  mcp::Server& server_;
  Context ctx_ = Context::Background();
  std::shared_ptr<mcp::ServerSession> session_;
  int id_ = 0;
  Json init_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> sent_;
};

// Alphabetical, because tests compare the whole list with tools/list as the server returns it.
std::vector<std::string> MetaNames() {
  return {"confirm_action", "describe_tools", "execute_tool",     "help",
          "list_servers",   "list_tools",     "reconnect_server", "search_tools"};
}

// Two servers, a checker and a confirmation store, from which MakeBootstrap builds the full
// gateway. The bootstrap function captures the fixture, which works because each test holds its
// warming gateway as a local: the destructor joins the task before these members go.
class WarmingTest : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = embedded::NewConfirmationStore(6h);
    mgr_ = std::make_shared<provider::Manager>();
    auto shell = std::make_shared<FakeProvider>("shell", std::vector<std::string>{"shell_exec"});
    shell->installation_id = "srv-shell";
    shell->module_slug = "shell";
    ASSERT_OK(mgr_->Add(shell));
    git_ =
        std::make_shared<FakeProvider>("git", std::vector<std::string>{"git_status", "git_push"});
    git_->installation_id = "srv-git";
    git_->module_slug = "git";
    ASSERT_OK(mgr_->Add(git_));
    checker_ = std::make_shared<FakeChecker>();
    checker_->ids = {{"shell", "srv-shell"}, {"git", "srv-git"}};
  }

  // A bootstrap that waits for `release` and then hands over a gateway
  // with one skill prompt.
  WarmingBootstrapFunc MakeBootstrap(std::vector<Option> options = {}) {
    return [this, options](const Context& ctx) -> base::Result<WarmedGateway> {
      // Waiting in 10 ms steps lets a cancelled context end the loop; otherwise the warming
      // gateway's destructor, which cancels and then joins, would hang when a test ends without
      // notifying release_.
      while (!release_.WaitFor(10ms)) {
        if (ctx.Done()) return base::Fail(*ctx.Err());
      }
      if (fail_) return base::Fail(*fail_);
      // Also kept in the fixture so that a test can resync the gateway after the swap. The task
      // writes it, so tests may read it only once WaitReady has returned true.
      full_ = Gateway::New(mgr_, checker_, store_, options);
      full_->SyncFirstClassTools(ctx);
      full_->MCPServer().AddPrompt(
          {.name = "skill_triage", .description = "Triage"},
          [](const Context&, const mcp::GetPromptRequest&) {
            return base::Result<mcp::GetPromptResult>(mcp::GetPromptResult{.description = "T"});
          });
      return WarmedGateway{.gateway = full_, .cleanup = [this] { cleanups_++; }};
    };
  }
  // True for either outcome, success or failure, within about five seconds (500 turns of 10 ms). A
  // test that needs success has to check Ready() as well.
  bool WaitReady(WarmingGateway& w) {
    for (int i = 0; i < 500; ++i) {
      if (w.Ready() || w.LastError()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<embedded::ConfirmationStore> store_;
  std::shared_ptr<provider::Manager> mgr_;
  std::shared_ptr<FakeChecker> checker_;
  std::shared_ptr<FakeProvider> git_;
  std::shared_ptr<Gateway> full_;
  lib::testing::Notification release_;
  // Set before the bootstrap starts, because the task reads it without a lock.
  std::optional<base::Error> fail_;
  // Atomic because the clean-up can run on the bootstrap task while the test polls the count.
  std::atomic<int> cleanups_{0};
};

TEST_F(WarmingTest, AnswersWarmingThenSwapsInTheFullToolsAndPrompts) {
  auto w = NewWarmingGateway(nullptr, nullptr, NativeView());
  // A null source still counts as set, so the Session below does not wait in initialize.
  w->SetInstructionSource(nullptr);
  Session s(w->MCPServer());
  EXPECT_EQ(s.Init()["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(s.Init()["capabilities"]["prompts"]["listChanged"], true);
  w->StartBackgroundBootstrap(Context::Background(), MakeBootstrap());

  EXPECT_EQ(s.ToolNames(), MetaNames());
  // Any arguments, even ones the real tool would refuse.
  Json r = s.Send("tools/call", {{"name", "execute_tool"}, {"arguments", {{"bogus", 1}}}});
  EXPECT_EQ(r["content"][0]["text"], kWarmingJSON);
  EXPECT_FALSE(r.contains("isError")) << r.dump();
  EXPECT_TRUE(s.Send("prompts/list", Json::object())["prompts"].empty());

  // The bootstrap is blocked up to here, so none of the checks above can race with the swap.
  release_.Notify();
  ASSERT_TRUE(s.WaitForNote("notifications/tools/list_changed"));
  ASSERT_TRUE(WaitReady(*w));
  // Nine names: the eight meta-tools and shell_exec. The git tools stay out, as this bootstrap
  // does not turn on WithFirstClassTools.
  std::vector<std::string> full = MetaNames();
  full.push_back("shell_exec");
  std::sort(full.begin(), full.end());
  EXPECT_EQ(s.ToolNames(), full);
  // The skill prompt came along and is served.
  EXPECT_TRUE(s.WaitForNote("notifications/prompts/list_changed"));
  Json prompts = s.Send("prompts/list", Json::object());
  ASSERT_EQ(prompts["prompts"].size(), 1u) << prompts.dump();
  EXPECT_EQ(prompts["prompts"][0]["name"], "skill_triage");
  EXPECT_EQ(s.Send("prompts/get", {{"name", "skill_triage"}})["description"], "T");
  // The real handlers answer now.
  Json listed = s.Send("tools/call", {{"name", "list_servers"}, {"arguments", Json::object()}});
  EXPECT_NE(listed["content"][0]["text"].get<std::string>().find("\"slug\":\"git\""),
            std::string::npos)
      << listed.dump();

  // The full gateway's filter came along: a second shell provider hides
  // shell_exec here too.
  auto other = std::make_shared<FakeProvider>("shell-2", std::vector<std::string>{"shell_exec"});
  other->installation_id = "srv-shell-2";
  other->module_slug = "shell";
  ASSERT_OK(mgr_->Add(other));
  EXPECT_EQ(s.ToolNames(), MetaNames());

  w->Close();
  w->Close();
  EXPECT_EQ(cleanups_.load(), 1);
}

TEST_F(WarmingTest, AFailedBootstrapAnswersErrorForGood) {
  fail_ = base::Error("m2m startup sync failed: registry down");
  auto w = NewWarmingGateway(nullptr, nullptr, NativeView());
  w->StartBackgroundBootstrap(Context::Background(), MakeBootstrap());
  release_.Notify();
  ASSERT_TRUE(WaitReady(*w));
  Session s(w->MCPServer());
  Json r = s.Send("tools/call", {{"name", "search_tools"}, {"arguments", {{"query", "x"}}}});
  EXPECT_EQ(
      r["content"][0]["text"],
      R"({"message":"Kestrova Gateway failed to start: m2m startup sync failed: registry down","status":"error"})");
  // Even a failed start comes back as an ordinary tool result; only the status and message in its
  // text tell the client.
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(s.ToolNames(), MetaNames());
  w->Close();
  EXPECT_EQ(cleanups_.load(), 0);
}

TEST_F(WarmingTest, InitializeAppendsTheSourcesInstructionsAndTellsTheObserver) {
  std::vector<std::string> seen;
  auto w = NewWarmingGateway(
      nullptr, [&](std::string_view n) { seen.emplace_back(n); }, LockedDownView());
  const std::string base_text = InstructionsFor(std::nullopt, false, LockedDownView());
  EXPECT_EQ(w->MCPServer().Instructions(), base_text);
  w->SetInstructionSource([](const Context&) -> base::Result<std::string> {
    return std::string("  From the router.  \n");
  });
  Session s(w->MCPServer());
  // The source's text is trimmed and joined to the gateway's own by one blank line.
  EXPECT_EQ(s.Init()["instructions"], base_text + "\n\nFrom the router.");
  // Has to come before the second Session, whose initialize would report "agent" again.
  EXPECT_EQ(seen, (std::vector<std::string>{"agent"}));

  // A failing source leaves the gateway's own text.
  w->SetInstructionSource([](const Context&) -> base::Result<std::string> {
    return base::Fail("no stored credentials");
  });
  Session failing(w->MCPServer());
  EXPECT_EQ(failing.Init()["instructions"], base_text);

  w->UseFirstClassInstructions(LockedDownView());
  EXPECT_EQ(w->MCPServer().Instructions(), InstructionsFor(std::nullopt, true, LockedDownView()));
}

// Without a source, initialize waits for one: a request whose context ends
// first keeps the base instructions.
TEST_F(WarmingTest, InitializeWithoutASourceEndsWithItsContext) {
  auto w = NewWarmingGateway(nullptr, nullptr, NativeView());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled before the request is sent, so the wait ends through the context and not through its
  // two-second limit.
  cancel();
  auto session = std::make_shared<mcp::ServerSession>([](const Json&) { return base::Ok(); });
  auto r = w->MCPServer().Handle(ctx, session,
                                 Json{{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"method", "initialize"},
                                      {"params", {{"protocolVersion", "2025-11-25"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["instructions"], InstructionsFor(std::nullopt, false, NativeView()));
}

TEST_F(WarmingTest, FirstClassChangesAfterTheSwapReachTheWarmingServer) {
  auto w = NewWarmingGateway(nullptr, nullptr, NativeView());
  w->SetInstructionSource(nullptr);
  w->StartBackgroundBootstrap(Context::Background(), MakeBootstrap({WithFirstClassTools(true)}));
  release_.Notify();
  ASSERT_TRUE(WaitReady(*w));
  ASSERT_TRUE(w->Ready());
  Session s(w->MCPServer());
  auto names = s.ToolNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "git__git_push"), names.end());
  // The checker's key is server/tool (git/git_push), while the first-class tool is listed as
  // server__tool (git__git_push).
  checker_->decisions["git/git_push"] = policy::ToolDecision::kBlocked;
  full_->SyncFirstClassTools(Context::Background());
  // Read with no wait for a notice: the removal must have reached the warming server by the time
  // SyncFirstClassTools returns.
  names = s.ToolNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "git__git_push"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "git__git_status"), names.end());
}

// Serving ended while the bootstrap ran: the providers it started are
// stopped when it finishes, not left running.
TEST_F(WarmingTest, CloseBeforeTheSwapStillStopsWhatTheBootstrapStarted) {
  auto w = NewWarmingGateway(nullptr, nullptr, NativeView());
  w->StartBackgroundBootstrap(Context::Background(), MakeBootstrap());
  // Close comes while the bootstrap is still blocked. For the count below to reach 1 it must not
  // cancel the task's context: the bootstrap function would then fail and hand over no clean-up.
  w->Close();
  EXPECT_EQ(cleanups_.load(), 0);
  release_.Notify();
  ASSERT_TRUE(WaitReady(*w));
  // Polled separately, because the outcome can become visible before the clean-up has run.
  for (int i = 0; i < 500 && cleanups_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cleanups_.load(), 1);
  w->Close();
  EXPECT_EQ(cleanups_.load(), 1);
}

// The bootstrap serve hands over: the options reach Bootstrap unchanged, a
// failure releases initialize's wait, and the clean-up stops the providers.
TEST_F(WarmingTest, ServesBootstrapStopsItsProvidersOnClose) {
  auto w = NewWarmingGateway(nullptr, nullptr, NativeView());
  // Starts at -1 so that a function that never ran differs from one given no options.
  int options_seen = -1;
  BootstrapFunc ok =
      [&](const Context&, const config::Config&, const BootstrapSink&,
          const std::optional<M2MOptions>& m2m,
          const std::vector<BootstrapOption>& options) -> base::Result<BootstrapResult> {
    options_seen = static_cast<int>(options.size());
    EXPECT_EQ(m2m->ClientID, "acme-m2m");
    return BootstrapResult{.Gateway = Gateway::New(mgr_, checker_, store_), .Manager = mgr_};
  };
  w->StartBackgroundBootstrap(Context::Background(),
                              WarmingBootstrap(*w, {}, nullptr, M2MOptions{.ClientID = "acme-m2m"},
                                               {WithGovernedMode(), WithDisablePolicyCache()}, ok));
  ASSERT_TRUE(WaitReady(*w));
  EXPECT_EQ(options_seen, 2);
  Session s(w->MCPServer());  // the source is set: no wait
  EXPECT_EQ(s.Init()["instructions"], InstructionsFor(std::nullopt, false, NativeView()));
  // Started by hand, since the stub bootstrap starts nothing; the change to stopped below is then
  // the work of Close.
  ASSERT_OK(git_->Start(Context::Background()));
  EXPECT_EQ(git_->Status().State, provider::kStateRunning);
  w->Close();
  EXPECT_EQ(git_->Status().State, provider::kStateStopped);

  auto failed = NewWarmingGateway(nullptr, nullptr, NativeView());
  BootstrapFunc bad = [](const Context&, const config::Config&, const BootstrapSink&,
                         const std::optional<M2MOptions>&,
                         const std::vector<BootstrapOption>&) -> base::Result<BootstrapResult> {
    return base::Fail("m2m startup sync failed: down");
  };
  failed->StartBackgroundBootstrap(Context::Background(),
                                   WarmingBootstrap(*failed, {}, nullptr, std::nullopt, {}, bad));
  ASSERT_TRUE(WaitReady(*failed));
  EXPECT_EQ(failed->LastError()->Message(), "m2m startup sync failed: down");
}

}  // namespace
}  // namespace kestrova::gateway
