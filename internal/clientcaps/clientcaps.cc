/*
 * Derives agent settings from a RuntimeCapabilities record by fixed rules in which explicit blocks
 * are applied last. On the Claude side, ClaudeCapabilityPolicy builds the tool lists,
 * RuntimeClaudeSettings takes its allow and deny lists and adds sandbox and models, and ToJSON
 * writes the result. On the Codex side, RuntimeCodexDisabledFeatures starts with a full list of
 * switched-off features and lifts whole groups from it. RuntimeInstructions picks between fixed
 * governed texts and one assembled from the record.
 */
#include "internal/clientcaps/clientcaps.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/dockerhost/dockerhost.h"
#include "internal/launch/launch.h"
#include "lib/base/env.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::clientcaps {

namespace json = ::kestrova::lib::json;

namespace {

using namespace runtimecaps;  // mode words and predicates

bool Has(const Strings& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
// Keeps the first position of a repeated entry, so list order stays that of first mention.
void AddOnce(Strings& list, const std::string& s) {
  if (!Has(list, s)) list.push_back(s);
}

std::string Join(const Strings& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every step and the loop would not
// end.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Sentences the governed texts share.
constexpr char kGovernedMode[] = "You are running in Kestrova governed mode.";
constexpr char kShellDiscovery[] =
    "For shell commands, discover the current tool on the \"shell\" provider with search_tools and "
    "describe_tools, then call execute_tool with slug=\"shell\" and that returned tool name.";
constexpr char kConfirmation[] =
    "Follow Kestrova's confirmation flow exactly when approval is required.";
constexpr char kMarkup[] = "Never print or imitate tool-call markup; make real tool calls.";
constexpr char kBundle[] =
    "For command-line tools (git, bash, jq, yq, rg, fd, curl, sed, awk) prefer the "
    "Kestrova-versioned "
    "binaries on the \"developer-bundle\" server via execute_tool over the host's copies.";
// Names developer-bundle without explaining it, so the texts place it right after kBundle.
constexpr char kGit[] =
    "Use the structured \"git\" provider for common git operations and fall back to "
    "developer-bundle's "
    "git only for actions those tools don't cover.";

// One paragraph with bare tool names such as search_tools. The prefixed names and kMarkup appear
// in the general text only.
std::string CodexGovernedText() {
  return Join(
      {kGovernedMode,
       "Native shell, unified execution, filesystem mutation, browser, computer-use, and network "
       "tools "
       "are intentionally unavailable.",
       "All system operations MUST go through the local Kestrova MCP server.",
       "Use Kestrova search_tools, describe_tools, and execute_tool.", kShellDiscovery,
       kConfirmation, "Never attempt to bypass a policy denial or confirmation requirement.",
       kBundle, kGit,
       "Codex's own permission rules may deny reading or writing the workspace; those rules cover "
       "Codex's built-in tools only.",
       "Reach workspace files through the Kestrova shell provider instead, which applies "
       "Kestrova's "
       "policy and audits every call, rather than refusing the request."},
      " ");
}

// Two paragraphs with a blank line between them. RuntimeInstructions rewrites the prefix
// mcp__kestrova__ for one client by plain text replacement, so each prefixed tool name here must
// spell it exactly so.
std::string GeneralGovernedText() {
  std::string first = Join(
      {kGovernedMode, "Native shell, filesystem, and network tools are intentionally unavailable.",
       "All system operations MUST go through the Kestrova MCP server.",
       "Use mcp__kestrova__search_tools, mcp__kestrova__describe_tools, and "
       "mcp__kestrova__execute_tool.",
       kShellDiscovery, kConfirmation, kMarkup,
       "Never attempt to bypass a policy denial or a confirmation requirement.", kBundle, kGit},
      " ");
  std::string second = Join(
      {"PERSISTENT MEMORY & SESSIONS: You are running in a Kestrova session.",
       "This session's config directory is persistent \u2014 files written there survive across "
       "invocations when the session is resumed.",
       "The memory and session tools are not always top-level: if they are listed directly (e.g. "
       "as "
       "memory__memory_save or sessions__session_list), call them directly; otherwise discover "
       "them "
       "with mcp__kestrova__search_tools and call them via mcp__kestrova__execute_tool.",
       "For durable notes across sessions, use memory_save on the \"memory\" provider (actions: "
       "remember/correct/forget/skip); for recall use memory_recall on the same provider (modes: "
       "search/typed/digest/catalog).",
       "To list or inspect sessions, use session_list and session_get on the \"sessions\" "
       "provider.",
       "Never rely on ad-hoc markdown files as memory \u2014 the tool surface is stronger and "
       "integrated with recall."},
      " ");
  return first + "\n\n" + second;
}

// Adds a sentence for each setting that restricts or reroutes something; a native mode adds none.
// With Shell at kKestrova and Network at kDisabled, the text tells the agent to use the "shell"
// provider and that network operations are unavailable.
std::string ProfileText(std::string_view client, const RuntimeCapabilities& c) {
  Strings s = {"You are running with a Kestrova Agent Runtime profile."};
  if (!c.WithoutKestrovaMCP) {
    s.push_back(
        "The Kestrova MCP server is available for policy-checked tools and confirmation flows.");
    s.push_back(
        "Use its search_tools, describe_tools, and execute_tool operations when a capability is "
        "routed through Kestrova.");
  }
  if (c.Shell == kKestrova)
    s.push_back("Shell commands must go through the Kestrova \"shell\" provider.");
  if (c.Shell == kDisabled) s.push_back("Shell execution is unavailable in this profile.");
  if (c.Network == kKestrova) s.push_back("Network operations must go through Kestrova tools.");
  if (c.Network == kDisabled) s.push_back("Network operations are unavailable in this profile.");
  if (c.Filesystem == kDisabled) s.push_back("Native filesystem tools are unavailable.");
  if (c.Filesystem == kReadOnly)
    s.push_back("Native filesystem access is read-only; use Kestrova tools for mutations.");
  if (client == "claude") s.push_back(kMarkup);
  // Instructions made up of whitespace count as none, so no stray separator is added.
  if (std::string_view extra = lib::base::TrimSpace(c.AdditionalInstructions); !extra.empty())
    s.emplace_back(extra);
  return Join(s, " ");
}

// Returns null for a name that is no group, such as "Read". The match is exact, including case,
// and the pointer stays valid because the group table is never freed.
const Strings* GroupFeatures(std::string_view group) {
  for (const auto& [name, features] : CodexFeatureGroups()) {
    if (name == group) return &features;
  }
  return nullptr;
}

// An unknown group changes nothing, so callers may pass raw tool names from the record.
void RemoveGroup(Strings& list, std::string_view group) {
  if (const Strings* f = GroupFeatures(group))
    std::erase_if(list, [&](const std::string& s) { return Has(*f, s); });
}

}  // namespace

// Allocated once on first use and never freed, so the reference stays valid even during static
// destruction at exit. The Codex lists below are held the same way.
const Strings& ClaudeTools() {
  static const Strings* tools =
      new Strings{"Bash",         "Read",     "Edit",      "Write", "Glob", "Grep",
                  "NotebookEdit", "WebFetch", "WebSearch", "Skill", "Task"};
  return *tools;
}

std::string RuntimeInstructions(std::string_view client, const RuntimeCapabilities& c) {
  // The governed texts say native tools are unavailable and send work through the MCP server. They
  // would be untrue when native tools are on or the server is left out, so those cases get the
  // profile text, which already includes the additional instructions.
  if (NativeClientToolsEnabled(c) || c.WithoutKestrovaMCP) return ProfileText(client, c);
  std::string base;
  if (client == "codex") {
    base = CodexGovernedText();
  } else if (client == "kilo") {
    // Turns mcp__kestrova__search_tools into kestrova_search_tools, for example; names without the
    // prefix stay as they are.
    base = Replace(GeneralGovernedText(), "mcp__kestrova__", "kestrova_");
  } else {
    // Also the fallback for any client name not matched above, "claude" included.
    base = GeneralGovernedText();
  }
  std::string_view extra = lib::base::TrimSpace(c.AdditionalInstructions);
  if (extra.empty()) return base;
  return base + "\n\nORGANIZATION RUNTIME INSTRUCTIONS:\n" + std::string(extra);
}

// Tools lists what the agent may use and Allowed what is approved in advance. The order matters:
// grants, then the denied remainder, then blocks. With read-only files, a native shell, "Grep"
// blocked and nothing else granted, Tools ends as the gateway rule, Read, Glob and Bash. Allowed
// is the same without Bash, and Denied is Edit, Write, NotebookEdit, WebFetch, WebSearch, Skill,
// Task and Grep.
ClaudePolicy ClaudeCapabilityPolicy(const RuntimeCapabilities& c) {
  ClaudePolicy p;
  if (!c.WithoutKestrovaMCP) p.Allowed.push_back(kGatewayRule);
  // Returns before the allowed and blocked lists are read, so here Tools and Denied stay empty and
  // Allowed holds at most the gateway rule.
  if (IsClientDefault(c)) {
    p.Unrestricted = true;
    return p;
  }
  // Tools starts with the gateway rule too, or empty when the MCP server is left out.
  p.Tools = p.Allowed;
  auto both = [&](const char* t) {
    p.Tools.push_back(t);
    p.Allowed.push_back(t);
  };
  if (c.Filesystem == kReadOnly) {
    for (const char* t : {"Read", "Glob", "Grep"}) both(t);
  } else if (c.Filesystem == kReadWrite) {
    for (const char* t : {"Read", "Edit", "Write", "Glob", "Grep", "NotebookEdit"}) both(t);
  }
  // Bash and the two web tools go into Tools alone: they are offered but not approved in advance.
  if (c.Shell == kNative) p.Tools.push_back("Bash");
  if (c.Network == kNative || c.Browser == kNative) {
    p.Tools.push_back("WebFetch");
    p.Tools.push_back("WebSearch");
  }
  if (c.Skills) both("Skill");
  if (c.Subagents) both("Task");
  // The modes above may have added the same tool already, for instance "Read" with read-only
  // files, hence AddOnce.
  for (const std::string& t : Items(c.AllowedTools)) {
    AddOnce(p.Tools, t);
    // Plain "Bash" is never pre-approved: only its command rules are.
    if (t != "Bash") AddOnce(p.Allowed, t);
  }
  // A command such as "git status" becomes the rule "Bash(git status)". This touches Allowed only
  // and does not add Bash to Tools.
  for (const std::string& cmd : Items(c.AllowedCommands)) AddOnce(p.Allowed, "Bash(" + cmd + ")");
  // Must follow every grant, since whatever Tools lacks at this point is denied. It must also
  // precede the blocks, which remove entries from Tools and add their own denials.
  for (const std::string& t : ClaudeTools()) {
    if (!Has(p.Tools, t)) p.Denied.push_back(t);
  }
  for (const std::string& t : Items(c.BlockedTools)) {
    std::erase(p.Tools, t);
    // Drops the bare tool and its forms with arguments. Blocking "Bash" removes "Bash(git
    // status)", while a rule named "BashOutput" stays because its next character is not "(".
    std::erase_if(p.Allowed, [&](const std::string& rule) {
      return rule == t || (rule.starts_with(t) && rule.size() > t.size() && rule[t.size()] == '(');
    });
    // The tool may already be denied because it was never granted, so it is not listed twice.
    AddOnce(p.Denied, t);
  }
  for (const std::string& cmd : Items(c.BlockedCommands)) AddOnce(p.Denied, "Bash(" + cmd + ")");
  return p;
}

// The keys appear in the order they are set here. With both lists empty, "permissions" is still
// written, as an empty object.
json::OrderedValue ClaudeSettings::ToJSON() const {
  json::OrderedValue permissions = json::OrderedValue::object();
  if (!Allow.empty()) permissions["allow"] = Allow;
  if (!Deny.empty()) permissions["deny"] = Deny;
  json::OrderedValue v = json::OrderedValue::object();
  v["permissions"] = permissions;
  if (Sandbox) {
    json::OrderedValue sandbox = json::OrderedValue::object();
    if (Sandbox->Network) {
      const ClaudeSandboxNetwork& n = *Sandbox->Network;
      json::OrderedValue net = json::OrderedValue::object();
      if (!n.AllowedDomains.empty()) net["allowedDomains"] = n.AllowedDomains;
      if (!n.AllowedHosts.empty()) net["allowedHosts"] = n.AllowedHosts;
      if (!n.AllowUnixSockets.empty()) net["allowUnixSockets"] = n.AllowUnixSockets;
      if (n.AllowLocalBinding) net["allowLocalBinding"] = true;
      sandbox["network"] = net;
    }
    v["sandbox"] = sandbox;
  }
  // Written even when Model is empty, unlike the advisor model.
  v["model"] = Model;
  if (!AdvisorModel.empty()) v["advisorModel"] = AdvisorModel;
  return v;
}

// Read-write files alone get a sandbox with wildcard domains and hosts. A reachable shell adds the
// Docker socket paths and local binding.
std::optional<ClaudeSandbox> RuntimeClaudeSandbox(const RuntimeCapabilities& c) {
  bool shell = ClaudeShellReachable(c);
  if (!shell && c.Filesystem != kReadWrite) return std::nullopt;
  ClaudeSandboxNetwork net{.AllowedDomains = {"*"}, .AllowedHosts = {"*"}};
  if (shell) {
    // One lookup serves both calls, so the configuration folder and the socket paths come from the
    // same environment.
    dockerhost::LookupFunc env = [](std::string_view name) { return lib::base::LookupEnv(name); };
    net.AllowUnixSockets = dockerhost::UnixSocketPaths(env, dockerhost::ConfigDir(env));
    net.AllowLocalBinding = true;
  }
  return ClaudeSandbox{.Network = std::move(net)};
}

// Carries over the policy's allow and deny lists but not Tools or Unrestricted; a caller that
// needs those must ask ClaudeCapabilityPolicy itself. With a null config both model names stay
// empty.
ClaudeSettings RuntimeClaudeSettings(const std::map<std::string, std::string>* config,
                                     const RuntimeCapabilities& c) {
  ClaudePolicy p = ClaudeCapabilityPolicy(c);
  ClaudeSettings s{.Allow = std::move(p.Allowed),
                   .Deny = std::move(p.Denied),
                   .Sandbox = RuntimeClaudeSandbox(c)};
  if (config) {
    if (auto it = config->find("model"); it != config->end()) s.Model = it->second;
    s.AdvisorModel = launch::ClaudeAdvisorModel(config);
  }
  return s;
}

// The group names are matched as text by RuntimeCodexDisabledFeatures and by the record's tool
// rules. Renaming one here would go unnoticed by the compiler and turn its RemoveGroup call into a
// no-op.
const std::vector<std::pair<std::string, Strings>>& CodexFeatureGroups() {
  static const auto* groups = new std::vector<std::pair<std::string, Strings>>{
      {"Shell",
       {"code_mode", "code_mode_host", "code_mode_only", "shell_snapshot", "shell_tool",
        "unified_exec"}},
      {"WebSearch",
       {"network_proxy", "standalone_web_search", "web_search_cached", "web_search_request"}},
      {"Browser", {"browser_use", "browser_use_external", "in_app_browser"}},
      {"ComputerUse", {"computer_use"}},
      {"Skills", {"skill_mcp_dependency_install", "workspace_dependencies"}},
      {"Subagents", {"enable_fanout", "multi_agent", "multi_agent_v2"}},
      {"Apps", {"apps", "enable_mcp_apps", "remote_plugin"}},
      {"Plugins", {"plugins"}},
      {"Hooks", {"hooks"}},
      {"ImageGeneration", {"image_generation"}},
  };
  return *groups;
}

// browser_use_full_cdp_access is in no feature group, so lifting "Browser" leaves it on the
// disabled list.
const Strings& CodexDesktopDisabledFeatures() {
  static const Strings* list = new Strings{"apps",
                                           "browser_use",
                                           "browser_use_external",
                                           "browser_use_full_cdp_access",
                                           "code_mode",
                                           "code_mode_host",
                                           "code_mode_only",
                                           "computer_use",
                                           "enable_mcp_apps",
                                           "hooks",
                                           "image_generation",
                                           "in_app_browser",
                                           "network_proxy",
                                           "plugins",
                                           "remote_plugin",
                                           "skill_mcp_dependency_install"};
  return *list;
}

// Copies the 16 desktop features and appends 10 more, giving 26. push_back does not look for
// repeats, so a name added here must not be in the desktop list already.
const Strings& CodexDefaultDisabledFeatures() {
  static const Strings* list = [] {
    auto* l = new Strings(CodexDesktopDisabledFeatures());
    for (const char* f : {"shell_snapshot", "shell_tool", "unified_exec", "workspace_dependencies",
                          "enable_fanout", "multi_agent", "multi_agent_v2", "standalone_web_search",
                          "web_search_cached", "web_search_request"}) {
      l->push_back(f);
    }
    return l;
  }();
  return *list;
}

// Either condition alone is enough for "on-request", since || binds tighter than the conditional
// operator.
std::string CodexApprovalPolicy(const RuntimeCapabilities& c) {
  return NativeExecutionEnabled(c) || IsClientDefault(c) ? "on-request" : "never";
}

// A block wins over both ways of enabling search: with Network native and "WebSearch" blocked, the
// mode is "disabled".
std::string CodexWebSearchMode(const RuntimeCapabilities& c) {
  bool live = (c.Network == kNative || Holds(c.AllowedTools, "WebSearch")) &&
              !Holds(c.BlockedTools, "WebSearch");
  return live ? "live" : "disabled";
}

// Starts with all 26 features off and lifts groups by mode, then by allowed tools. With only a
// native shell granted, the six "Shell" features go and 20 remain. If "Shell" is also blocked,
// those six return at the end of the list.
std::optional<Strings> RuntimeCodexDisabledFeatures(const RuntimeCapabilities& c) {
  if (IsClientDefault(c)) return std::nullopt;
  // A copy, because the default list is shared by every call and the steps below edit it.
  Strings list = CodexDefaultDisabledFeatures();
  if (c.Shell == kNative) RemoveGroup(list, "Shell");
  if (c.Network == kNative) RemoveGroup(list, "WebSearch");
  if (c.Browser == kNative) RemoveGroup(list, "Browser");
  if (c.Skills) RemoveGroup(list, "Skills");
  if (c.Subagents) RemoveGroup(list, "Subagents");
  // Entries that name no feature group are passed over. This is the one way to lift groups without
  // a mode of their own here, such as "Hooks" or "Plugins".
  for (const std::string& t : Items(c.AllowedTools)) RemoveGroup(list, t);
  // Runs last so that a block overrides a mode or an allowance. AddOnce matters because a group
  // that was never lifted is still in the list.
  for (const std::string& t : Items(c.BlockedTools)) {
    if (const Strings* f = GroupFeatures(t)) {
      for (const std::string& feature : *f) AddOnce(list, feature);
    }
  }
  return list;
}

}  // namespace kestrova::clientcaps
