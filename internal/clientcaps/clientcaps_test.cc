/*
 * Checks how one RuntimeCapabilities value becomes the settings of the agents that run under it:
 * Claude's tool policy, settings JSON and sandbox, Codex's approval policy, search mode and
 * disabled features, and the instruction text. The tests start from a preset or from Custom, which
 * edits a copy of LockedDown, and compare the derived output. Lists and JSON texts are mostly
 * compared as they stand, so their order counts as much as their content. Where a grant and a
 * block name the same tool, the cases expect the block to win.
 */
#include "internal/clientcaps/clientcaps.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace kestrova::clientcaps {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using namespace runtimecaps;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;

// Starts from LockedDown, so a case names only what it changes. `edit` is a plain function
// pointer: the lambdas passed in must not capture, and their `auto&` takes its type from this
// signature.
RuntimeCapabilities Custom(void (*edit)(RuntimeCapabilities&)) {
  RuntimeCapabilities c = LockedDown();
  c.Preset = kCustom;
  edit(c);
  return c;
}

// Member order is part of the comparison, because the expected strings below are JSON text, not
// parsed values.
std::string Compact(const json::OrderedValue& v) { return *lib::json::Marshal(v); }

TEST(ClaudePolicyTest, Table) {
  struct Case {
    const char* name;
    RuntimeCapabilities caps;
    // Compared as ordered lists, so a case also fixes the order in which the policy emits its
    // names.
    Strings tools, allowed, denied;
    // Has to be read together with `tools`: client_default has an empty tool list and true here,
    // so empty does not mean that no tool is left.
    bool unrestricted;
  } cases[] = {
      {"client_default", ClientDefault(), {}, {"mcp__kestrova__*"}, {}, true},
      {"locked_down",
       LockedDown(),
       {"mcp__kestrova__*"},
       {"mcp__kestrova__*"},
       ClaudeTools(),
       false},
      {"guarded_development",
       GuardedDevelopment(),
       {"mcp__kestrova__*", "Read", "Glob", "Grep", "Skill", "Task"},
       {"mcp__kestrova__*", "Read", "Glob", "Grep", "Skill", "Task"},
       {"Bash", "Edit", "Write", "NotebookEdit", "WebFetch", "WebSearch"},
       false},
      {"a command rule pre-approves the command, never Bash itself",
       Custom([](auto& c) {
         // The command given twice yields a single Bash(git status) rule. It lands in `allowed`
         // only; Bash itself stays out of `tools` and remains in `denied`.
         c.AllowedCommands = Strings{"git status", "git status"};
       }),
       {"mcp__kestrova__*"},
       {"mcp__kestrova__*", "Bash(git status)"},
       ClaudeTools(),
       false},
      {"blocking Bash takes its command rules with it",
       Custom([](auto& c) {
         // The shell, the tool list and the command rule all point to Bash, and one block
         // outweighs them: neither Bash nor Bash(git status) is left in the first two lists. In
         // `denied`, the tools that were never granted come first, then the blocked tool, then the
         // blocked command as Bash(rm -rf).
         c.Shell = kNative;
         c.AllowedTools = Strings{"Bash", "Read"};
         c.AllowedCommands = Strings{"git status"};
         c.BlockedTools = Strings{"Bash"};
         c.BlockedCommands = Strings{"rm -rf"};
       }),
       {"mcp__kestrova__*", "Read"},
       {"mcp__kestrova__*", "Read"},
       {"Edit", "Write", "Glob", "Grep", "NotebookEdit", "WebFetch", "WebSearch", "Skill", "Task",
        "Bash", "Bash(rm -rf)"},
       false},
      {"native network and shell, without the gateway",
       Custom([](auto& c) {
         // Native shell and network put Bash and WebFetch in `tools` but not in `allowed`, while
         // read-write files put the editing tools in both.
         c.Shell = kNative;
         c.Network = kNative;
         c.Filesystem = kReadWrite;
         c.WithoutKestrovaMCP = true;
         // Both were opened by the settings above and are taken out again. They end up last in
         // `denied`, in the order given here, after Skill and Task, which were never opened.
         c.BlockedTools = Strings{"WebSearch", "Read"};
       }),
       {"Edit", "Write", "Glob", "Grep", "NotebookEdit", "Bash", "WebFetch"},
       {"Edit", "Write", "Glob", "Grep", "NotebookEdit"},
       {"Skill", "Task", "WebSearch", "Read"},
       false},
      {"a blocked prefix is not a rule's tool",
       Custom([](auto& c) {
         // Names are matched whole: blocking "Web" removes the equal entry "Web" but leaves
         // "WebFetch", which merely starts with it.
         c.AllowedTools = Strings{"WebFetch", "Web"};
         c.BlockedTools = Strings{"Web"};
       }),
       {"mcp__kestrova__*", "WebFetch"},
       {"mcp__kestrova__*", "WebFetch"},
       {"Bash", "Read", "Edit", "Write", "Glob", "Grep", "NotebookEdit", "WebSearch", "Skill",
        "Task", "Web"},
       false},
  };
  // The name is streamed into each check because a failure in the loop would otherwise not tell
  // which case it came from.
  for (const Case& c : cases) {
    ClaudePolicy p = ClaudeCapabilityPolicy(c.caps);
    EXPECT_EQ(p.Tools, c.tools) << c.name;
    EXPECT_EQ(p.Allowed, c.allowed) << c.name;
    EXPECT_EQ(p.Denied, c.denied) << c.name;
    EXPECT_EQ(p.Unrestricted, c.unrestricted) << c.name;
  }
}

// Read-write files are enough for the sandbox's network block; Unix sockets and local binding need
// a reachable shell as well. HOME and the Docker variables point into a temporary directory, so
// the expected paths do not depend on the user's own home.
TEST(ClaudeSettingsTest, SandboxFollowsShellAndFiles) {
  TempDir home;
  fs::path config = home.Path() / "dockercfg";
  lib::testing::WriteFile(config / "contexts" / "meta" / "x" / "meta.json",
                          R"({"Endpoints":{"docker":{"Host":"unix:///ctx.sock"}}})");
  ScopedEnv env({{"HOME", home.Path().string()},
                 {"DOCKER_CONFIG", config.string()},
                 {"DOCKER_HOST", "unix:///env.sock"}});
  std::string h = home.Path().string();
  // The order is plain string order as long as the temporary home sorts between /env.sock and
  // /var/run, as a path under /tmp does.
  std::string sockets =
      R"(["/ctx.sock","/env.sock",")" + h + R"(/.colima/default/docker.sock",")" + h +
      R"(/.docker/run/docker.sock",")" + h + R"(/.lima/default/sock/docker.sock",")" + h +
      R"(/.orbstack/run/docker.sock",")" + h + R"(/.rd/docker.sock","/var/run/docker.sock"])";

  // The model is written through with its spaces, whereas the empty advisorModel falls back to the
  // trimmed model: " opus " gives "advisorModel":"opus".
  std::map<std::string, std::string> profile = {{"model", " opus "}, {"advisorModel", ""}};
  // An empty deny list is left out, not written as [].
  EXPECT_EQ(
      Compact(RuntimeClaudeSettings(&profile, ClientDefault()).ToJSON()),
      R"({"permissions":{"allow":["mcp__kestrova__*"]},"sandbox":{"network":{"allowedDomains":["*"],)"
      R"("allowedHosts":["*"],"allowUnixSockets":)" +
          sockets + R"(,"allowLocalBinding":true}},"model":" opus ","advisorModel":"opus"})");

  // Files but no shell: the network is opened, no sockets, no local binding.
  RuntimeCapabilities files = Custom([](auto& c) { c.Filesystem = kReadWrite; });
  // Without a profile the model key is still written, as an empty string, and advisorModel is left
  // out.
  EXPECT_EQ(
      Compact(RuntimeClaudeSettings(nullptr, files).ToJSON()),
      R"({"permissions":{"allow":["mcp__kestrova__*","Read","Edit","Write","Glob","Grep","NotebookEdit"],)"
      R"("deny":["Bash","WebFetch","WebSearch","Skill","Task"]},)"
      R"("sandbox":{"network":{"allowedDomains":["*"],"allowedHosts":["*"]}},"model":""})");

  // Bash granted by a rule reaches the shell, so the sockets come too.
  RuntimeCapabilities bash = Custom([](auto& c) { c.AllowedTools = Strings{"Bash"}; });
  auto sandbox = RuntimeClaudeSandbox(bash);
  // ASSERT rather than EXPECT, since the lines below dereference both.
  ASSERT_TRUE(sandbox && sandbox->Network);
  EXPECT_TRUE(sandbox->Network->AllowLocalBinding);
  EXPECT_EQ(sandbox->Network->AllowUnixSockets.front(), "/ctx.sock");

  EXPECT_FALSE(RuntimeClaudeSandbox(LockedDown()));
  // This preset grants Read, so reading alone does not bring a sandbox block.
  EXPECT_FALSE(RuntimeClaudeSandbox(GuardedDevelopment()));
  // The block on Bash cancels the native shell here too, and nothing else in this profile calls
  // for a sandbox.
  RuntimeCapabilities blocked = Custom([](auto& c) {
    c.Shell = kNative;
    c.BlockedTools = Strings{"Bash"};
  });
  EXPECT_FALSE(RuntimeClaudeSandbox(blocked));
  // Without a sandbox the key itself is absent, not null: `model` follows `permissions` directly.
  EXPECT_EQ(
      Compact(RuntimeClaudeSettings(nullptr, LockedDown()).ToJSON()),
      R"({"permissions":{"allow":["mcp__kestrova__*"],"deny":["Bash","Read","Edit","Write","Glob",)"
      R"("Grep","NotebookEdit","WebFetch","WebSearch","Skill","Task"]},"model":""})");
  RuntimeCapabilities bare = ClientDefault();
  // With the gateway entry gone there is nothing to allow or deny, yet `permissions` is still
  // written, as an empty object.
  bare.WithoutKestrovaMCP = true;
  EXPECT_TRUE(
      Compact(RuntimeClaudeSettings(nullptr, bare).ToJSON()).starts_with(R"({"permissions":{},)"));
}

TEST(CodexTest, ApprovalWebSearchAndFeatures) {
  EXPECT_EQ(CodexApprovalPolicy(ClientDefault()), "on-request");
  EXPECT_EQ(CodexWebSearchMode(ClientDefault()), "live");
  // client_default yields no list at all, which is not the same as an empty one.
  EXPECT_FALSE(RuntimeCodexDisabledFeatures(ClientDefault()).has_value());

  EXPECT_EQ(CodexApprovalPolicy(LockedDown()), "never");
  // Reading, Skill and Task are open in this preset, and approval still stays at "never".
  EXPECT_EQ(CodexApprovalPolicy(GuardedDevelopment()), "never");
  EXPECT_EQ(CodexWebSearchMode(LockedDown()), "disabled");
  EXPECT_EQ(RuntimeCodexDisabledFeatures(LockedDown()), CodexDefaultDisabledFeatures());
  // Fixed counts, so adding or removing a feature has to be matched here.
  EXPECT_EQ(CodexDefaultDisabledFeatures().size(), 26u);
  EXPECT_EQ(CodexDesktopDisabledFeatures().size(), 16u);
  // Every grouped feature is off by default; one feature belongs to no group.
  Strings grouped;
  // Both sides are sorted before the comparison, so order is ignored but repeats are not: a
  // feature placed in two groups makes the lists differ unless the defaults repeat it too.
  for (const auto& [group, features] : CodexFeatureGroups()) {
    grouped.insert(grouped.end(), features.begin(), features.end());
  }
  // It also stays disabled in `open` below, although the browser is native there.
  grouped.push_back("browser_use_full_cdp_access");
  std::sort(grouped.begin(), grouped.end());
  Strings defaults = CodexDefaultDisabledFeatures();
  std::sort(defaults.begin(), defaults.end());
  EXPECT_EQ(grouped, defaults);

  // Opening these capabilities shortens the 26 defaults to the eight features expected below.
  RuntimeCapabilities open = Custom([](auto& c) {
    c.Filesystem = kReadWrite;
    c.Shell = c.Network = c.Browser = kNative;
    c.Skills = c.Subagents = true;
    c.BlockedTools = Strings{"Hooks"};
  });
  EXPECT_EQ(RuntimeCodexDisabledFeatures(open),
            (Strings{"apps", "browser_use_full_cdp_access", "computer_use", "enable_mcp_apps",
                     "hooks", "image_generation", "plugins", "remote_plugin"}));
  // ComputerUse takes just computer_use off the list, so eight become seven. A name that is no
  // group changes nothing and raises no error.
  open.AllowedTools = Strings{"ComputerUse", "NoSuchGroup"};
  EXPECT_EQ(RuntimeCodexDisabledFeatures(open),
            (Strings{"apps", "browser_use_full_cdp_access", "enable_mcp_apps", "hooks",
                     "image_generation", "plugins", "remote_plugin"}));
  EXPECT_EQ(CodexApprovalPolicy(open), "on-request");

  // Blocking puts a group back after allowing had removed it, in row order.
  RuntimeCapabilities reblocked = Custom([](auto& c) {
    // Allowing the two groups takes out plugins, apps, enable_mcp_apps and remote_plugin. Blocking
    // Apps then brings back its three, and plugins stays enabled.
    c.AllowedTools = Strings{"Plugins", "Apps"};
    c.BlockedTools = Strings{"Apps"};
  });
  // Built from the defaults so that the untouched features keep their order: 26 less four, plus
  // the three of Apps at the end, makes 25. Features that are blocked again are appended, not put
  // back in their old place.
  Strings want = CodexDefaultDisabledFeatures();
  std::erase_if(want, [](const std::string& f) {
    return f == "plugins" || f == "apps" || f == "enable_mcp_apps" || f == "remote_plugin";
  });
  want.insert(want.end(), {"apps", "enable_mcp_apps", "remote_plugin"});
  EXPECT_EQ(RuntimeCodexDisabledFeatures(reblocked), want);

  // One allowed tool is enough to turn search to "live" and approval to "on-request".
  RuntimeCapabilities search = Custom([](auto& c) { c.AllowedTools = Strings{"WebSearch"}; });
  EXPECT_EQ(CodexWebSearchMode(search), "live");
  EXPECT_EQ(CodexApprovalPolicy(search), "on-request");
  search.BlockedTools = Strings{"WebSearch"};
  EXPECT_EQ(CodexWebSearchMode(search), "disabled");
}

// A byte count pins the length of a long text without repeating it; the em dash counts as three
// bytes in UTF-8. The checks on the beginning, middle and end then cover the wording that matters
// to each agent.
TEST(InstructionsTest, GovernedTexts) {
  std::string general = RuntimeInstructions("claude", LockedDown());
  std::string codex = RuntimeInstructions("codex", LockedDown());
  std::string kilo = RuntimeInstructions("kilo", LockedDown());
  EXPECT_EQ(general.size(), 1844u);
  EXPECT_EQ(codex.size(), 1213u);
  EXPECT_TRUE(general.starts_with(
      "You are running in Kestrova governed mode. Native shell, filesystem, and network tools are "
      "intentionally unavailable. All system operations MUST go through the Kestrova MCP server. "
      "Use "
      "mcp__kestrova__search_tools, mcp__kestrova__describe_tools, and "
      "mcp__kestrova__execute_tool. For "
      "shell commands, discover the current tool on the \"shell\" provider"))
      << general;
  EXPECT_NE(general.find(
                "git only for actions those tools don't cover.\n\nPERSISTENT MEMORY & SESSIONS: "),
            std::string::npos);
  EXPECT_TRUE(
      general.ends_with("Never rely on ad-hoc markdown files as memory \u2014 the tool surface is "
                        "stronger and integrated "
                        "with recall."));
  EXPECT_TRUE(codex.ends_with("rather than refusing the request."));
  // Kilo has its own spelling of the gateway tools, kestrova_search_tools for
  // mcp__kestrova__search_tools, so the general prefix must not appear anywhere.
  EXPECT_EQ(kilo.find("mcp__kestrova__"), std::string::npos);
  EXPECT_NE(
      kilo.find("Use kestrova_search_tools, kestrova_describe_tools, and kestrova_execute_tool."),
      std::string::npos);
  // An agent name without a text of its own gets the same text as "claude".
  EXPECT_EQ(RuntimeInstructions("other", LockedDown()), general);

  RuntimeCapabilities extra = LockedDown();
  // Text of nothing but whitespace counts as none, so the heading is not added either.
  extra.AdditionalInstructions = " \t\n ";
  EXPECT_EQ(RuntimeInstructions("codex", extra), codex);
  extra.AdditionalInstructions = "  Ask before pushing.\n";
  EXPECT_EQ(RuntimeInstructions("codex", extra),
            codex + "\n\nORGANIZATION RUNTIME INSTRUCTIONS:\nAsk before pushing.");
}

// A profile text is put together from sentences: the head, one for each restricted capability, the
// tool-call reminder for claude, and last the organization's own words.
TEST(InstructionsTest, ProfileTexts) {
  constexpr char kHead[] =
      "You are running with a Kestrova Agent Runtime profile. The Kestrova MCP server is available "
      "for "
      "policy-checked tools and confirmation flows. Use its search_tools, describe_tools, and "
      "execute_tool operations when a capability is routed through Kestrova.";
  RuntimeCapabilities guarded = GuardedDevelopment();
  // Trimmed and joined with one space, where the governed text places it under a heading.
  guarded.AdditionalInstructions = "  Be brief.  ";
  EXPECT_EQ(
      RuntimeInstructions("claude", guarded),
      std::string(kHead) +
          " Shell commands must go through the Kestrova \"shell\" provider. Network operations "
          "must "
          "go through Kestrova tools. Native filesystem access is read-only; use Kestrova tools "
          "for "
          "mutations. Never print or imitate tool-call markup; make real tool calls. Be brief.");
  EXPECT_EQ(RuntimeInstructions("claude", ClientDefault()),
            std::string(kHead) + " Never print or imitate tool-call markup; make real tool calls.");

  // Narrowed for the scope "llm": no gateway, so profile mode even with no native tool.
  RuntimeCapabilities llm = Custom([](auto& c) {
    c.WithoutKestrovaMCP = true;
    c.Shell = kDisabled;
    // A native network gets no sentence, so the expected text speaks of shell and files only.
    c.Network = kNative;
    c.Filesystem = kDisabled;
  });
  std::string llm_text =
      "You are running with a Kestrova Agent Runtime profile. Shell execution is unavailable in "
      "this "
      "profile. Native filesystem tools are unavailable.";
  EXPECT_EQ(RuntimeInstructions("codex", llm), llm_text);
  EXPECT_EQ(RuntimeInstructions("claude", llm),
            llm_text + " Never print or imitate tool-call markup; make real tool calls.");
  // Closing the network brings in its sentence, between those for shell and files.
  llm.Network = kDisabled;
  llm.Shell = kKestrova;
  EXPECT_EQ(
      RuntimeInstructions("kilo", llm),
      "You are running with a Kestrova Agent Runtime profile. Shell commands must go through the "
      "Kestrova \"shell\" provider. Network operations are unavailable in this profile. Native "
      "filesystem tools are unavailable.");
}

}  // namespace
}  // namespace kestrova::clientcaps
