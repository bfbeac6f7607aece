// Which servers bypass the policy checker, how lists of tool hits are cut
// down to what the checker allows, and how a server the policy service does
// not know (unregistered, disabled, removed since the last sync) is named to
// the agent and in diagnostics. Shared by the call road, search and listing.
//
//   if (!SkipLocalPolicy(mgr, slug)) hits = FilterByPolicy(ctx, mgr, checker, std::move(hits));
//   if (err.Is(policy::ErrServerNotRegistered)) return ErrorResult(ServerUnavailableReason(err,
//   slug));
//
// Errors are compared through their wrapping chain, never by text. Safe from
// any thread: the manager and the checker guard themselves.
#ifndef KESTROVA_INTERNAL_GATEWAY_VISIBILITY_H_
#define KESTROVA_INTERNAL_GATEWAY_VISIBILITY_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/search.h"
#include "internal/policy/checker.h"
#include "internal/provider/provider.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace kestrova::gateway {

// Built-in modules that never pass the policy checker (unless a synced
// installation is registered under the same slug).
inline constexpr std::array<std::string_view, 4> kInternalModules = {"memory", "skills", "sessions",
                                                                     "utilities"};
bool IsInternalModuleSlug(std::string_view slug);

// True when the tools of `slug` are not put to the policy checker: the
// internal modules and the remote proxy's servers, but never a synced
// installation.
bool SkipLocalPolicy(const provider::Manager& mgr, const std::string& slug);

// The candidates the checker allows, in input order; one concurrent check
// per server that does not bypass it. A failing check drops only its
// server's hits (with a diagnostic line).
std::vector<ToolCandidate> FilterByPolicy(const lib::base::Context& ctx,
                                          const provider::Manager& mgr,
                                          policy::PolicyChecker* checker,
                                          std::vector<ToolCandidate> candidates);

// The administrator's reason for a disabled or removed server, if it is one.
std::optional<std::string> ServerAdminReason(const lib::base::Error& err, std::string_view slug);
// "tool \"x\" on server \"y\" is denied: ..."
std::string DeniedServerUnavailableError(const lib::base::Error& err, std::string_view tool,
                                         std::string_view slug);
std::string ServerUnavailableReason(const lib::base::Error& err, std::string_view slug);
// "disabled", "removed" or "unregistered".
std::string_view ServerPolicyStatus(const lib::base::Error& err);
std::string_view UnavailableLogLabel(const lib::base::Error& err);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_VISIBILITY_H_
