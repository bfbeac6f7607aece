// The discovery meta-tools over local fakes: list_servers, list_tools,
// help, reconnect_server without a remote proxy, search_tools and
// describe_tools with every argument shape.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/embedded.h"
#include "internal/embedded/utilities/utilities.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/policy/client.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::gateway {
namespace {

using base::Context;
using testing::FakeChecker;
using testing::FakeProvider;
using testing::OnlyText;

// Runs the discovery meta-tools through HandleToolCall, and some also through ListToolsAPI,
// SearchToolsAPI and DescribeToolsAPI, and mostly compares exact answer text. SetUp puts four fake
// providers into one Manager, gives the checker one blocked tool and one server it fails for, and
// builds the Gateway on both. The manager and checker are shared with the gateway, so a test can
// add a provider or an error after SetUp and see it in its next call. gtest builds a new fixture
// for each test, so such changes do not carry over.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k8s_ = std::make_shared<FakeProvider>(
        "kubernetes", std::vector<std::string>{"get_pod_logs", "list_pods", "delete_pod"});
    auto policy = std::make_shared<FakeProvider>(
        "iam", std::vector<std::string>{"list_policies", "get_policy", "list_roles"});
    auto memory =
        std::make_shared<FakeProvider>("memory", std::vector<std::string>{"recall", "remember"});
    auto unknown = std::make_shared<FakeProvider>("ghost", std::vector<std::string>{"haunt"});
    // The order of these Add calls matters: list_servers is expected to answer in it, kubernetes
    // first and ghost last, not alphabetically.
    ASSERT_OK(mgr_->Add(k8s_));
    ASSERT_OK(mgr_->Add(policy));
    ASSERT_OK(mgr_->Add(memory));
    ASSERT_OK(mgr_->Add(unknown));
    // Decisions are keyed "slug/tool". This one hides a single kubernetes tool, so the listings
    // below show two of its three.
    checker_->decisions = {{"kubernetes/delete_pod", policy::ToolDecision::kBlocked}};
    // Errors are keyed by slug alone and hit the whole server. Wrapping ErrServerNotRegistered is
    // what earns ghost its "no policy registration" answers; a plain error, as used for iam in
    // ListTools, gives a different result.
    checker_->errors.emplace("ghost", base::Error::Wrap(policy::ErrServerNotRegistered, "ghost"));
    g_ = Gateway::New(mgr_, checker_, embedded::NewConfirmationStore(std::chrono::hours(6)));
  }

  mcp::CallToolResult Call(const std::string& name, Json args) {
    auto r = g_->HandleToolCall(ctx_, {.name = name, .arguments = std::move(args)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.value_or(mcp::ErrorResult("protocol error"));
  }

  Context ctx_ = Context::Background();
  // Initialised with the fixture object, so the manager and checker already exist when SetUp fills
  // them.
  std::shared_ptr<provider::Manager> mgr_ = std::make_shared<provider::Manager>();
  std::shared_ptr<FakeChecker> checker_ = std::make_shared<FakeChecker>();
  // Kept as a member so that a test can switch its running state; SetUp hands the other providers
  // to the manager and drops its own pointers.
  std::shared_ptr<FakeProvider> k8s_;
  std::shared_ptr<Gateway> g_;
};

TEST_F(DiscoveryTest, ListServersCountsAllowedToolsAndNamesUnknownServers) {
  // Just kubernetes is started. The stopped iam and memory must still report their tool counts, so
  // counting does not depend on the running state.
  k8s_->SetRunning(true);
  auto r = Call("list_servers", Json::object());
  ASSERT_FALSE(r.is_error);
  // The comparison is on raw text, so it pins key order too: normal entries start with slug, while
  // the entry for the unregistered server has its keys in alphabetical order. kubernetes counts 3
  // tools minus the blocked delete_pod, which gives 2.
  EXPECT_EQ(OnlyText(r),
            R"([{"slug":"kubernetes","status":"running","tool_count":2},)"
            R"({"slug":"iam","status":"stopped","tool_count":3},)"
            R"({"slug":"memory","status":"stopped","tool_count":2},)"
            R"({"policy_status":"unregistered","reason":"server \"ghost\" has no policy )"
            R"(registration — it is not registered as an MCP server for this organization, so )"
            R"(none of its tools can be listed or called","slug":"ghost","status":"stopped",)"
            R"("tool_count":0}])");
}

TEST_F(DiscoveryTest, ListTools) {
  struct Case {
    Json args;
    bool is_error;
    std::string text;
  };
  // A server argument of the wrong type is answered like an absent one. The kubernetes case also
  // shows that a blocked tool is left out silently, with no hint in the list.
  const std::vector<Case> cases = {
      {{{"server", 7}}, true, "server parameter is required"},
      {Json::object(), true, "server parameter is required"},
      {{{"server", "nowhere"}}, true, "server \"nowhere\" not found"},
      {{{"server", "kubernetes"}},
       false,
       R"([{"name":"get_pod_logs","description":"the get_pod_logs tool"},)"
       R"({"name":"list_pods","description":"the list_pods tool"}])"},
      {{{"server", "ghost"}},
       true,
       "server \"ghost\" has no policy registration — it is not registered as an MCP server for "
       "this organization, so none of its tools can be listed or called"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = Call("list_tools", c.args);
    EXPECT_EQ(r.is_error, c.is_error);
    EXPECT_EQ(OnlyText(r), c.text);
  }
  // A checker failure other than a missing registration closes the listing instead of failing the
  // call: iam has three tools, yet the answer is an empty list without is_error.
  checker_->errors.emplace("iam", base::Error("HTTP 500"));
  auto closed = Call("list_tools", {{"server", "iam"}});
  EXPECT_FALSE(closed.is_error);
  EXPECT_EQ(OnlyText(closed), "[]");
  // The direct API takes the slug as a plain argument and must list both memory tools, which have
  // no decision set against them.
  auto listed = g_->ListToolsAPI(ctx_, "memory");
  ASSERT_OK(listed);
  EXPECT_EQ(Json::parse(OnlyText(*listed)).size(), 2u);
}

TEST_F(DiscoveryTest, HelpTopicsAreExact) {
  const std::string overview = OnlyText(Call("help", Json::object()));
  // rfind with position 0 can match only at the very start, so comparing with 0 is a starts-with
  // test. The longer help texts are checked by their opening words.
  EXPECT_EQ(overview.rfind("Kestrova Gateway — universal AGGREGATOR MCP server for AI agents.", 0),
            0u);
  EXPECT_NE(overview.find(
                "  list_servers    List every connected server and its tool count (START HERE)\n"),
            std::string::npos);
  // Topics match exactly. A different case, a trailing space or a non-string value falls back to
  // the overview rather than to an error.
  EXPECT_EQ(OnlyText(Call("help", {{"topic", "Auth"}})), overview);
  EXPECT_EQ(OnlyText(Call("help", {{"topic", "auth "}})), overview);
  EXPECT_EQ(OnlyText(Call("help", {{"topic", 3}})), overview);
  EXPECT_EQ(OnlyText(Call("help", {{"topic", "auth"}})).rfind("Authentication:", 0), 0u);
  EXPECT_EQ(OnlyText(Call("help", {{"topic", "workflow"}})).rfind("Recommended workflow", 0), 0u);
  EXPECT_EQ(OnlyText(Call("help", {{"topic", "servers"}})).rfind("Server types in Kestrova:", 0),
            0u);
  EXPECT_EQ(OnlyText(Call("help", {{"topic", "getting_started"}}))
                .rfind("Getting started with Kestrova Gateway:", 0),
            0u);
}

TEST_F(DiscoveryTest, ReconnectWithoutRemoteProxy) {
  // The call names no server, and the expected answer is about the missing proxy, so that
  // condition is reported ahead of any complaint about arguments.
  auto r = Call("reconnect_server", Json::object());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(OnlyText(r), "no remote proxy provider configured — nothing to reconnect");
}

// Reduces a search answer to "slug/tool" strings in the order received, so index 0 is the best
// hit. An answer that is not JSON makes parse throw, which fails the test.
std::vector<std::string> Hits(const mcp::CallToolResult& r) {
  std::vector<std::string> out;
  for (const auto& h : Json::parse(OnlyText(r))) {
    out.push_back(h["server_slug"].get<std::string>() + "/" + h["tool_name"].get<std::string>());
  }
  return out;
}

TEST_F(DiscoveryTest, SearchRanksFiltersAndLimits) {
  // "logging" does not occur literally in get_pod_logs, yet that tool must come first, ahead of
  // list_pods, which shares just the pod part.
  auto pods = Call("search_tools", {{"query", "pod logging"}});
  ASSERT_FALSE(pods.is_error) << OnlyText(pods);
  auto hits = Hits(pods);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0], "kubernetes/get_pod_logs");
  // Denied by policy, and a server policy does not know: never hits.
  for (const auto& h : hits) {
    EXPECT_NE(h, "kubernetes/delete_pod");
    EXPECT_NE(h.rfind("ghost/", 0), 0u);
  }
  // Singular and plural must give the same hits in the same order. The check after it is needed
  // because two empty lists would also be equal.
  EXPECT_EQ(Hits(Call("search_tools", {{"query", "policies"}})),
            Hits(Call("search_tools", {{"query", "policy"}})));
  EXPECT_FALSE(Hits(Call("search_tools", {{"query", "policy"}})).empty());
  auto err = Call("search_tools", {{"query", 5}});
  EXPECT_TRUE(err.is_error);
  EXPECT_EQ(OnlyText(err), "query parameter is required");
  // A query of punctuation alone is still a string, so it finds nothing instead of being refused
  // as missing.
  EXPECT_EQ(OnlyText(Call("search_tools", {{"query", "!!!"}})), "[]");
}

TEST_F(DiscoveryTest, SearchLimit) {
  // Thirty servers with one matching tool each give more hits than the largest limit tried, so the
  // size of each answer is set by the limit and not by a shortage of matches.
  for (int i = 0; i < 30; ++i) {
    ASSERT_OK(mgr_->Add(std::make_shared<FakeProvider>("srv" + std::to_string(i),
                                                       std::vector<std::string>{"widget_tool"})));
  }
  checker_->ids.clear();
  struct Case {
    Json limit;
    size_t hits;
  };
  // Zero, negative, non-numeric and absent limits all fall back to 10. A numeric string is
  // accepted, and a fraction is cut, not rounded: 25.9 gives 25.
  for (const Case& c : {Case{0, 10}, Case{-3, 10}, Case{"abc", 10}, Case{25, 25}, Case{"25", 25},
                        Case{25.9, 25}, Case{nullptr, 10}}) {
    SCOPED_TRACE(c.limit.dump());
    Json args = {{"query", "widget"}};
    // A null case stands for leaving the argument out, so it tests an absent limit, not an
    // explicit null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(Hits(Call("search_tools", args)).size(), c.hits);
  }
  ASSERT_OK_AND_ASSIGN(auto api, g_->SearchToolsAPI(ctx_, "widget", 0));
  EXPECT_EQ(Hits(api).size(), 10u);
}

// RegisterTool takes a handler with each definition. The search test never runs the tool, so this
// one has no behaviour worth checking.
class NoopHandler final : public embedded::ToolHandler {
 public:
  base::Result<mcp::CallToolResult> Execute(const Context&, const Json&) override {
    return mcp::TextResult("ok");
  }
  std::string Preview(const Context&, const Json&) override { return ""; }
};

// A minimal built-in module whose tools go through BaseProvider's own registration, unlike the
// fixed lists given to FakeProvider. Its display name differs from its slug, so the test can tell
// server_name from server_slug.
class Almanac final : public embedded::BaseProvider {
 public:
  Almanac() : BaseProvider("almanac", "The Almanac", nullptr) {}
  embedded::Manifest Manifest() const override {
    return StandardManifest("almanac", "almanac", false);
  }
  base::Status Start(const Context&) override { return base::Ok(); }
  base::Status Stop(const Context&) override { return base::Ok(); }
};

// A built-in module is searched through its shared list: its display name,
// its descriptions, and a tool registered later all reach the next search.
TEST_F(DiscoveryTest, SearchReadsABuiltInModulesCurrentTools) {
  auto almanac = std::make_shared<Almanac>();
  almanac->RegisterTool({.Name = "tide_table", .Description = "Predicted tides for a harbour"},
                        std::make_shared<NoopHandler>());
  ASSERT_OK(mgr_->Add(almanac));
  // "harbour" appears in the description but not in the tool name, so this hit needs the
  // description to be searched too.
  auto found = Json::parse(OnlyText(Call("search_tools", {{"query", "harbour tides"}})));
  ASSERT_FALSE(found.empty()) << found.dump();
  EXPECT_EQ(found[0]["server_slug"], "almanac");
  EXPECT_EQ(found[0]["server_name"], "The Almanac");
  EXPECT_EQ(found[0]["tool_name"], "tide_table");
  EXPECT_EQ(found[0]["description"], "Predicted tides for a harbour");

  // The empty answer before registration gives the later check its meaning: the same query must
  // then find the new tool, so the earlier search may not have frozen the module's tool list.
  EXPECT_EQ(Hits(Call("search_tools", {{"query", "moon phase"}})), std::vector<std::string>{});
  almanac->RegisterTool({.Name = "moon_phase", .Description = "The moon's phase on a date"},
                        std::make_shared<NoopHandler>());
  EXPECT_EQ(Hits(Call("search_tools", {{"query", "moon phase"}})),
            std::vector<std::string>{"almanac/moon_phase"});
}

TEST_F(DiscoveryTest, DescribeToolsArgumentShapes) {
  const std::string known =
      R"([{"slug":"kubernetes","tool":"list_pods","description":"the list_pods tool",)"
      R"("input_schema":{"type":"object"}}])";
  // Seven spellings of one reference must give identical text: an object, the whole array as a
  // JSON string (Json without parse makes a string), "slug/tool", "slug.tool", the keys server_id
  // and tool_name, a blank slug that yields to server_slug with spaces trimmed from the tool, and
  // an object encoded as a string inside the array.
  for (const Json& tools :
       {Json::parse(R"([{"slug":"kubernetes","tool":"list_pods"}])"),
        Json(R"([{"slug":"kubernetes","tool":"list_pods"}])"),
        Json::parse(R"(["kubernetes/list_pods"])"), Json::parse(R"(["kubernetes.list_pods"])"),
        Json::parse(R"([{"server_id":"kubernetes","tool_name":"list_pods"}])"),
        Json::parse(R"([{"slug":"  ","server_slug":"kubernetes","tool":" list_pods "}])"),
        Json::parse(R"(["{\"slug\":\"kubernetes\",\"tool\":\"list_pods\"}"])")}) {
    SCOPED_TRACE(tools.dump());
    auto r = Call("describe_tools", {{"tools", tools}});
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(OnlyText(r), known);
  }
  ASSERT_OK_AND_ASSIGN(auto api,
                       g_->DescribeToolsAPI(ctx_, {{.Slug = "kubernetes", .Tool = "list_pods"}}));
  EXPECT_EQ(OnlyText(api), known);
  // Null and an empty array both ask for nothing and succeed with an empty list. Leaving the key
  // out altogether is an error, as DescribeToolsRefusals checks.
  EXPECT_EQ(OnlyText(Call("describe_tools", {{"tools", nullptr}})), "[]");
  EXPECT_EQ(OnlyText(Call("describe_tools", {{"tools", Json::array()}})), "[]");
}

TEST_F(DiscoveryTest, DescribeToolsRefusals) {
  const std::string tail =
      R"(. Expected an array of {"slug", "tool"} objects, e.g. {"tools": [{"slug": "kubernetes", "tool": "list_pods"}]})";
  struct Case {
    Json args;
    std::string text;
  };
  // One malformed element refuses the whole call, and the message gives its zero-based index:
  // "a/b" and "c/d" are well formed, so the third string is reported as tools[2]. Keys found in a
  // bad object are listed sorted, "b" before "name", and an empty object reports "none".
  const std::vector<Case> cases = {
      {Json::object(), "tools parameter is required"},
      {{{"tools", "not json"}},
       "invalid tools parameter: tools must be an array, got a string" + tail},
      {{{"tools", 3}}, "invalid tools parameter: tools must be an array, got a number" + tail},
      {{{"tools", {"a/b", "c/d", "/list_pods"}}},
       "invalid tools parameter: tools[2]: got the string \"/list_pods\"; expected an object with "
       "\"slug\" and \"tool\"" +
           tail},
      {{{"tools", {"kubernetes/"}}},
       "invalid tools parameter: tools[0]: got the string \"kubernetes/\"; expected an object with "
       "\"slug\" and \"tool\"" +
           tail},
      {{{"tools", {"kubernetes"}}},
       "invalid tools parameter: tools[0]: got the string \"kubernetes\"; expected an object with "
       "\"slug\" and \"tool\"" +
           tail},
      {{{"tools", {{{"name", "x"}, {"b", 1}}}}},
       "invalid tools parameter: tools[0]: object is missing a non-empty string \"slug\" and "
       "\"tool\" (got keys \"b\", \"name\")" +
           tail},
      {{{"tools", {Json::object()}}},
       "invalid tools parameter: tools[0]: object is missing a non-empty string \"slug\" and "
       "\"tool\" (got keys none)" +
           tail},
      {{{"tools", {{{"slug", "k"}}}}},
       "invalid tools parameter: tools[0]: object is missing a non-empty string \"tool\" (got keys "
       "\"slug\")" +
           tail},
      {{{"tools", {true}}},
       "invalid tools parameter: tools[0]: got a boolean; expected an object with \"slug\" and "
       "\"tool\"" +
           tail},
      {{{"tools", {"{nope"}}},
       "invalid tools parameter: tools[0]: got a string that is not a valid JSON object: "
       "\"{nope\"" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = Call("describe_tools", c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(OnlyText(r), c.text);
  }
}

TEST_F(DiscoveryTest, DescribeToolsReportsEachProblemInItsEntry) {
  // These references are all well formed, so each problem is reported in its own entry and the
  // call succeeds. memory is not running, yet its tool is still described.
  auto r = Call("describe_tools",
                {{"tools",
                  {"kubernetes/list_pods", "kubernetes/nope", "nowhere/x", "kubernetes/delete_pod",
                   "ghost/haunt", "memory/recall", "a.b.c"}}});
  ASSERT_FALSE(r.is_error);
  Json entries = Json::parse(OnlyText(r));
  // Fatal on mismatch, because the checks below index entries by request position.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0]["input_schema"], Json({{"type", "object"}}));
  EXPECT_EQ(entries[1]["description"], "tool \"nope\" not found on server \"kubernetes\"");
  EXPECT_TRUE(entries[1]["input_schema"].is_null());
  EXPECT_EQ(entries[2]["description"], "server \"nowhere\" not found");
  EXPECT_EQ(entries[3]["description"],
            "tool \"delete_pod\" on server \"kubernetes\" is denied by policy");
  EXPECT_TRUE(entries[3]["input_schema"].is_null());
  EXPECT_EQ(entries[4]["description"],
            "tool \"haunt\" on server \"ghost\" is denied: server has no policy registration");
  EXPECT_EQ(entries[5]["description"], "the recall tool");
  // The split is at the first dot, so "a.b.c" becomes slug "a" and tool "b.c", and a tool name may
  // itself contain dots.
  EXPECT_EQ(entries[6]["slug"], "a");
  EXPECT_EQ(entries[6]["tool"], "b.c");
}

}  // namespace
}  // namespace kestrova::gateway
