// The instruction text the gateway answers the agent's initialize with: what
// the gateway is, which tools are offered directly, which servers stand
// behind the meta-tools and which command-line programs they replace, and
// the rules for Kubernetes contexts and destructive operations. Two modes:
// gateway-like (the agent keeps its host's native tools) and exclusive (the
// locked-down posture, where the gateway is the execution path).
//
//   std::string text = gateway::InstructionsFor(EnabledServers(*mgr), first_class, view);
//
// Pure functions; safe from any thread.
#ifndef KESTROVA_INTERNAL_GATEWAY_INSTRUCTIONS_H_
#define KESTROVA_INTERNAL_GATEWAY_INSTRUCTIONS_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/runtime_view.h"
#include "internal/provider/provider.h"

namespace kestrova::gateway {

// The slugs of enabled servers; none means every server counts as enabled,
// an empty set that none does.
using EnabledServers = std::optional<std::set<std::string, std::less<>>>;

// Every provider registered in the manager now.
EnabledServers EnabledServersFrom(const provider::Manager& mgr);

std::string InstructionsFor(const EnabledServers& enabled, bool first_class,
                            const RuntimeView& view);

// The words of `text` wrapped at `width` code points; lines after the first
// begin with `indent`. A word longer than the width stands alone.
std::string WrapProse(std::string_view text, std::string_view indent, size_t width);
// "a", "a and b", "a, b, and c".
std::string JoinAnd(const std::vector<std::string>& items);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_INSTRUCTIONS_H_
