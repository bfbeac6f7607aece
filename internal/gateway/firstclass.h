// First-class tools: tools offered directly in the agent's tool list beside
// the meta-tools, under "<server slug>__<tool>" with their full schema.
// Local ones come from the gateway's own providers and are called along the
// governed road; remote ones are the tool router's own "server__tool"
// surface, marked with the meta key "kestrova/gateway-remote", and are
// governed by the router. Candidates are admitted whole server by whole
// server within a token budget; whatever is left out stays reachable
// through the meta-tools.
//
//   gw = Gateway::New(mgr, checker, store, {WithFirstClassTools(true), WithFirstClassBudget(n)});
//   gw->SyncFirstClassTools(ctx);   // once after New; again after a reconnect
//
// Internal to the gateway. FirstClassState is the one part of a Gateway
// written after New: `mu` is held for a whole synchronisation (and by the
// warming gateway's copy), so two never overlap.
#ifndef KESTROVA_INTERNAL_GATEWAY_FIRSTCLASS_H_
#define KESTROVA_INTERNAL_GATEWAY_FIRSTCLASS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/tasks.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/server.h"
#include "lib/mcp/types.h"

namespace kestrova::gateway {

inline constexpr std::string_view kFirstClassSeparator = "__";
inline constexpr std::chrono::seconds kFirstClassListingDeadline{5};
inline constexpr std::chrono::seconds kFirstClassResyncSpacing{30};
inline constexpr std::chrono::seconds kFirstClassResyncDeadline{60};
inline constexpr int64_t kDefaultFirstClassBudget = 128000;

// A name the MCP tool pattern accepts: 1 to 128 of [A-Za-z0-9_-].
bool IsValidMCPToolName(std::string_view name);

// One tool waiting for admission; `group` is "local:<slug>" or
// "remote:<server>".
struct FirstClassCandidate {
  std::string group;
  lib::mcp::Tool tool;
  lib::mcp::ToolHandler handler;
};

struct AdmittedTool {
  lib::mcp::ServerTool tool;
  std::string encoded;  // the definition's JSON, keys sorted
};

// Walks the candidates into groups (first-appearance order), costs each at
// its definitions' encoded bytes / 4, and admits whole groups while the
// running total stays within the budget; a later group may still fit after
// one was left out. A name already admitted, or a priority tool's name, is
// skipped (its group's cost still counts).
std::map<std::string, AdmittedTool> AdmitFirstClassTools(
    std::vector<FirstClassCandidate> candidates, int64_t budget);

// The local record announced as `name`: the clone plus the confirmation
// properties. Fails for a schema that is not a JSON object or that declares
// confirmed/confirmation_token itself.
lib::base::Result<lib::mcp::Tool> FirstClassLocalDefinition(const std::string& name,
                                                            const lib::mcp::Tool& tool);

// The tool router's answer naming a tool it does not know.
bool IsUnknownToolAnswer(const lib::base::Result<lib::mcp::CallToolResult>& answer);

// confirm_write_operation, which confirms a previewed remote write.
lib::mcp::Tool ConfirmWriteOperationTool();

struct FirstClassState {
  FirstClassState();
  // Cancels a resync's context and joins its task.
  void Shutdown();

  std::mutex mu;
  std::map<std::string, std::string> registered;  // name -> announced encoding
  std::vector<lib::mcp::Tool> remote;             // the last good router listing
  std::vector<lib::mcp::Server*> mirrors;

  std::mutex resync_mu;
  std::optional<lib::base::WallTime> last_resync;

  // Resyncs descend from this, never from a request.
  lib::base::Context ctx = lib::base::Context::Background();
  lib::base::CancelFunc cancel = [] {};
  provider::Tasks tasks;
};

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_FIRSTCLASS_H_
