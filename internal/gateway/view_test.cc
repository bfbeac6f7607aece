// The runtime view read from the launch's capability envelope, and who
// bypasses the policy checker and how hits are cut down by it.
#include <gtest/gtest.h>

#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/runtime_view.h"
#include "internal/gateway/visibility.h"
#include "internal/policy/client.h"
#include "lib/base/log.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::gateway {
namespace {

using testing::FakeChecker;
using testing::FakeProvider;

// In these cases a block wins over an allowance: the fourth lists Bash in allowed_tools and gets
// native_shell=true, the fifth lists it in blocked_tools as well and gets false. native_git_loop
// has the same value as native_shell in each valid case, and native_file_tools is false where the
// filesystem is disabled.
TEST(RuntimeViewTest, ParsesModesAndDerivesFlags) {
  struct Case {
    const char* envelope;
    const char* view;  // String(), or the error
  };
  // The empty object lacks all the modes yet the error names filesystem, so that mode is checked
  // first; the second row shows that mode names are case-sensitive. exclusive is true in one row
  // only, with the filesystem disabled and the shell and network set to kestrova; skills or
  // allowed_commands beside the same four modes make it false.
  const Case cases[] = {
      {"{}", "invalid KESTROVA_RUNTIME_CAPABILITIES: filesystem mode \"\" is unsupported"},
      {R"({"filesystem":"read_only","shell":"Kestrova","network":"native","environment":"inherit"})",
       "invalid KESTROVA_RUNTIME_CAPABILITIES: shell mode \"Kestrova\" is unsupported"},
      {"[1]",
       "invalid KESTROVA_RUNTIME_CAPABILITIES: json: cannot unmarshal array into Go value "
       "of type runtimeEnvelope"},
      {R"({"filesystem":"read_only","shell":"kestrova","network":"kestrova","environment":"scrubbed","allowed_tools":["Bash"]})",
       "shell=kestrova filesystem=read_only network=kestrova environment=scrubbed "
       "native_shell=true native_file_tools=true native_git_loop=true exclusive=false"},
      {R"({"filesystem":"read_only","shell":"kestrova","network":"kestrova","environment":"scrubbed","allowed_tools":["Bash"],"blocked_tools":["Bash"]})",
       "shell=kestrova filesystem=read_only network=kestrova environment=scrubbed "
       "native_shell=false native_file_tools=true native_git_loop=false exclusive=false"},
      {R"({"filesystem":"read_only","shell":"disabled","network":"kestrova","environment":"scrubbed","allowed_tools":["bash"]})",
       "shell=disabled filesystem=read_only network=kestrova environment=scrubbed "
       "native_shell=false native_file_tools=true native_git_loop=false exclusive=false"},
      {R"({"schema_version":1,"filesystem":"disabled","shell":"kestrova","network":"kestrova","environment":"scrubbed","browser":"disabled"})",
       "shell=kestrova filesystem=disabled network=kestrova environment=scrubbed "
       "native_shell=false native_file_tools=false native_git_loop=false exclusive=true"},
      {R"({"filesystem":"disabled","shell":"kestrova","network":"kestrova","environment":"scrubbed","skills":true})",
       "shell=kestrova filesystem=disabled network=kestrova environment=scrubbed "
       "native_shell=false native_file_tools=false native_git_loop=false exclusive=false"},
      {R"({"filesystem":"disabled","shell":"kestrova","network":"kestrova","environment":"scrubbed","allowed_commands":["ls"]})",
       "shell=kestrova filesystem=disabled network=kestrova environment=scrubbed "
       "native_shell=false native_file_tools=false native_git_loop=false exclusive=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    auto v = ParseRuntimeView(c.envelope);
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.view);
  }
}

TEST(RuntimeViewTest, BlankEnvelopeDependsOnGovernance) {
  std::string notice;
  auto sink = [&](std::string_view s) { notice += s; };
  // Spaces, tabs and newlines alone count as blank. A governed run then gets the locked-down view
  // and says so, while an ungoverned one gets the native view in silence.
  ASSERT_OK_AND_ASSIGN(RuntimeView governed, ResolveRuntimeView(" \t\n", true, sink));
  EXPECT_EQ(governed, LockedDownView());
  EXPECT_EQ(notice,
            "[serve] governed run without KESTROVA_RUNTIME_CAPABILITIES; assuming the locked_down "
            "view (shell=kestrova filesystem=disabled network=kestrova environment=scrubbed "
            "native_shell=false native_file_tools=false native_git_loop=false exclusive=true)\n");
  notice.clear();
  ASSERT_OK_AND_ASSIGN(RuntimeView native, ResolveRuntimeView("", false, sink));
  EXPECT_EQ(native, NativeView());
  EXPECT_EQ(notice, "");
  // Text that is present but not JSON is an error even without governance; it does not fall back
  // to the native view.
  EXPECT_FALSE(ResolveRuntimeView("not json", false, sink).has_value());
}

class RemoteLike final : public provider::ToolProvider, public provider::ServerSlugResolver {
 public:
  base::Result<mcp::CallToolResult> CallTool(const base::Context&,
                                             const provider::ToolCall&) override {
    return mcp::TextResult("");
  }
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context&) override {
    return std::vector<mcp::Tool>{};
  }
  std::string Slug() const override { return "kestrova-remote"; }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  provider::ProviderStatus Status() const override { return {}; }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
  const provider::ServerSlugResolver* AsServerSlugResolver() const override { return this; }
  bool HasServerSlug(std::string_view s) const override { return s == "github"; }
};

TEST(VisibilityTest, WhoBypassesThePolicyChecker) {
  provider::Manager mgr;
  // The installation id makes this provider a synced one, which SkipLocalPolicy tests before it
  // looks at the name, so the result is false whatever the slug.
  auto synced_memory = std::make_shared<FakeProvider>("memory", std::vector<std::string>{"x"});
  synced_memory->installation_id = "inst-1";
  ASSERT_OK(mgr.Add(synced_memory));
  ASSERT_OK(mgr.Add(std::make_shared<FakeProvider>("skills", std::vector<std::string>{"x"})));
  ASSERT_OK(mgr.Add(std::make_shared<FakeProvider>("git", std::vector<std::string>{"x"})));
  EXPECT_FALSE(SkipLocalPolicy(mgr, "memory"));  // a synced installation under that slug
  EXPECT_TRUE(SkipLocalPolicy(mgr, "skills"));
  EXPECT_TRUE(SkipLocalPolicy(mgr, "sessions"));  // by name, even unregistered
  // git is registered but neither synced, internal nor a remote proxy, and nobody is not
  // registered at all; both fall through every test, so the checker decides.
  EXPECT_FALSE(SkipLocalPolicy(mgr, "git"));
  EXPECT_FALSE(SkipLocalPolicy(mgr, "nobody"));
}

TEST(VisibilityTest, FilterKeepsAllowedHitsInOrderAndDropsFailingServers) {
  provider::Manager mgr;
  // The provider lists no tools, yet utilities/hash is kept below: servers that skip the policy
  // have their hits allowed without asking the provider.
  ASSERT_OK(mgr.Add(std::make_shared<FakeProvider>("utilities", std::vector<std::string>{})));
  FakeChecker checker;
  // Only git/push is given a decision; the other git tools are kept below, so the fake allows what
  // it has no entry for.
  checker.decisions = {{"git/push", policy::ToolDecision::kBlocked}};
  // Two ways for a server to fail: k8s has a known administrative reason, db a plain error. Both
  // lose all their hits, but each is logged in its own words.
  checker.errors.emplace("k8s", policy::ErrServerDisabled);
  checker.errors.emplace("db", base::Error("HTTP 500"));
  std::vector<ToolCandidate> hits = {
      {.server_slug = "git", .tool_name = "status"},
      {.server_slug = "k8s", .tool_name = "get"},
      {.server_slug = "utilities", .tool_name = "hash"},
      {.server_slug = "git", .tool_name = "push"},
      {.server_slug = "db", .tool_name = "query"},
      {.server_slug = "git", .tool_name = "log"},
  };
  base::LogCapture log;
  // git, k8s and db go to the checker, each on its own thread; utilities skips it.
  auto kept = FilterByPolicy(base::Context::Background(), mgr, &checker, hits);
  std::vector<std::string> names;
  for (const auto& k : kept) names.push_back(k.server_slug + "/" + k.tool_name);
  // Of six hits, git/push falls to its decision and k8s/get and db/query to their servers' errors.
  // The three left keep the order of the input, with git's two still on either side of utilities,
  // though the check groups them by server.
  EXPECT_EQ(names, (std::vector<std::string>{"git/status", "utilities/hash", "git/log"}));
  EXPECT_NE(log.Text().find("[search] server disabled by administrator: server k8s — its tools "
                            "are omitted from results"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("[search] policy check failed for db: HTTP 500 — excluding all"),
            std::string::npos);
  EXPECT_TRUE(FilterByPolicy(base::Context::Background(), mgr, &checker, {}).empty());

  // A single server to check gets the same filtering.
  std::vector<ToolCandidate> one = {
      {.server_slug = "git", .tool_name = "push"},
      {.server_slug = "utilities", .tool_name = "hash"},
      {.server_slug = "git", .tool_name = "status"},
  };
  // utilities skips the policy, so git is the only server to check and FilterByPolicy runs that
  // check on the calling thread instead of starting one.
  names.clear();
  for (const auto& k : FilterByPolicy(base::Context::Background(), mgr, &checker, one)) {
    names.push_back(k.server_slug + "/" + k.tool_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"utilities/hash", "git/status"}));
}

TEST(VisibilityTest, TextsForUnknownServers) {
  // Wrapping keeps the error's identity, which is what Is() looks for, so the wrapped forms here
  // are still recognised as the errors they hold.
  const base::Error unregistered = base::Error::Wrap(policy::ErrServerNotRegistered, "github");
  EXPECT_EQ(ServerUnavailableReason(unregistered, "github"),
            "server \"github\" has no policy registration — it is not registered as an MCP "
            "server for this organization, so none of its tools can be listed or called");
  EXPECT_EQ(ServerPolicyStatus(unregistered), "unregistered");
  EXPECT_EQ(ServerPolicyStatus(policy::ErrServerDisabled), "disabled");
  EXPECT_EQ(ServerPolicyStatus(base::Error::Wrap(policy::ErrInstallationRemoved, "x")), "removed");
  EXPECT_EQ(UnavailableLogLabel(policy::ErrInstallationRemoved), "server removed since last sync");
  EXPECT_EQ(ServerUnavailableReason(policy::ErrServerDisabled, "k8s"),
            "k8s is disabled by your administrator; run `kestrova sync` and restart your session "
            "to refresh your tools");
}

}  // namespace
}  // namespace kestrova::gateway
