// One capability envelope turned into what each agent understands: the
// instruction text, Claude Code's tool lists, settings and sandbox, and the
// Codex agent's approval policy, web-search mode and switched-off features.
//
//   ClaudePolicy p = ClaudeCapabilityPolicy(caps);
//   if (!p.Unrestricted) args.insert(args.end(), {"--tools", Join(p.Tools, ",")});
//   RETURN_IF_ERROR(launch::WritePrivateJSON(path, RuntimeClaudeSettings(&cfg, caps).ToJSON()));
//
// Pure functions of the record, except that the Claude sandbox reads the
// process environment and the Docker context files on each call. Safe from
// any thread.
#ifndef KESTROVA_INTERNAL_CLIENTCAPS_CLIENTCAPS_H_
#define KESTROVA_INTERNAL_CLIENTCAPS_CLIENTCAPS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/runtimecaps/capabilities.h"
#include "lib/json/json.h"

namespace kestrova::clientcaps {

namespace json = ::kestrova::lib::json;

using runtimecaps::RuntimeCapabilities;
using Strings = std::vector<std::string>;

// The gateway rule: every tool of the MCP server entry "kestrova".
inline constexpr char kGatewayRule[] = "mcp__kestrova__*";
// Claude Code's own tools, in the order the denied rules list them.
const Strings& ClaudeTools();

// The instruction text the agent ("claude", "codex", "kilo") gets as extra
// system instructions.
std::string RuntimeInstructions(std::string_view client, const RuntimeCapabilities& caps);

struct ClaudePolicy {
  Strings Tools;    // --tools
  Strings Allowed;  // --allowed-tools and the settings' "allow"
  Strings Denied;   // --disallowed-tools and the settings' "deny"
  // The client_default preset: no --tools and no --disallowed-tools.
  bool Unrestricted = false;
};
ClaudePolicy ClaudeCapabilityPolicy(const RuntimeCapabilities& caps);

struct ClaudeSandboxNetwork {
  Strings AllowedDomains;
  Strings AllowedHosts;
  Strings AllowUnixSockets;
  bool AllowLocalBinding = false;
};
struct ClaudeSandbox {
  std::optional<ClaudeSandboxNetwork> Network;
};
struct ClaudeSettings {
  Strings Allow;
  Strings Deny;
  std::optional<ClaudeSandbox> Sandbox;
  std::string Model;
  std::string AdvisorModel;
  // Claude Code's settings file: "permissions" always, empty lists, an
  // absent sandbox and an empty advisor model left out.
  json::OrderedValue ToJSON() const;
};

// Nothing when neither Claude's shell nor read-write files are granted.
std::optional<ClaudeSandbox> RuntimeClaudeSandbox(const RuntimeCapabilities& caps);
// `config` is the launch profile's configuration; null for an MCP-only launch.
ClaudeSettings RuntimeClaudeSettings(const std::map<std::string, std::string>* config,
                                     const RuntimeCapabilities& caps);

// Codex feature groups (the Codex vocabulary of tool rules) and their
// features; the 26 features off for every envelope but client_default, and
// the first 16 of them, which Codex Desktop uses alone.
const std::vector<std::pair<std::string, Strings>>& CodexFeatureGroups();
const Strings& CodexDefaultDisabledFeatures();
const Strings& CodexDesktopDisabledFeatures();

// "on-request" or "never".
std::string CodexApprovalPolicy(const RuntimeCapabilities& caps);
// "live" or "disabled".
std::string CodexWebSearchMode(const RuntimeCapabilities& caps);
// nullopt for client_default; otherwise a list, possibly empty.
std::optional<Strings> RuntimeCodexDisabledFeatures(const RuntimeCapabilities& caps);

}  // namespace kestrova::clientcaps

#endif  // KESTROVA_INTERNAL_CLIENTCAPS_CLIENTCAPS_H_
