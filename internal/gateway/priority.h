// Priority tools: a fixed set of built-in modules' tools that the gateway
// always offers at the top level under a promoted name, with the
// confirmation properties in their schema, and calls along the governed
// road (gateway.h's FilterUnavailablePriorityTools hides them when their
// module has no single provider). One entry today: the audited shell.
//
//   for (const PriorityToolEntry& e : PriorityTools()) {
//     mcp::Tool t = CloneMCPTool(e.PromotedName, provider_record);
//   }
//
// Internal to the gateway; constant tables and pure functions, safe from
// any thread.
#ifndef KESTROVA_INTERNAL_GATEWAY_PRIORITY_H_
#define KESTROVA_INTERNAL_GATEWAY_PRIORITY_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mcp/types.h"

namespace kestrova::gateway {

struct PriorityToolEntry {
  std::string Slug;          // the module whose provider offers the tool
  std::string ToolName;      // its name on that provider
  std::string PromotedName;  // the name the agent calls
};

const std::vector<PriorityToolEntry>& PriorityTools();
// The promoted names; first-class admission refuses tools of these names.
const std::set<std::string, std::less<>>& PriorityToolNames();

// The meta key that marks a first-class tool of the tool router.
inline constexpr std::string_view kGatewayRemoteMetaKey = "kestrova/gateway-remote";

// The provider's record under a new name: description, schema and
// annotations; a raw schema is decoded (type "object" when it names none)
// and kept raw only when it is not a JSON object; `_meta` loses the
// gateway-remote mark. The clone shares nothing with the source.
lib::mcp::Tool CloneMCPTool(std::string name, const lib::mcp::Tool& source);

// Puts "confirmed" and "confirmation_token" into the schema's properties
// (created when absent), replacing properties of those names.
void AddConfirmationProperties(lib::mcp::Tool& tool);

// True when `meta` marks a tool router's first-class tool.
bool IsGatewayRemote(const std::optional<lib::mcp::Json>& meta);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_PRIORITY_H_
