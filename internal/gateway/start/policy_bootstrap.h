// The policy step of the bootstrap: from the signed-in user's token the
// organisation slug and its service addresses, the token source of every
// platform client of the gateway, the synced servers' ids for the policy
// client, and whether the checker may fall back to cached signed bundles.
//
//   ASSIGN_OR_RETURN(gateway::PolicySetup p, gateway::BootstrapPolicy(ctx, cfg, auth, bundle, {},
//   false)); gw = Gateway::New(mgr, p.Checker, store, {...});
//
// The token function is called later from request tasks and background
// tasks; the sign-in manager and the harness source guard themselves.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_POLICY_BOOTSTRAP_H_
#define KESTROVA_INTERNAL_GATEWAY_START_POLICY_BOOTSTRAP_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/cache/config.h"
#include "internal/config/config.h"
#include "internal/policy/checker.h"
#include "internal/policy/client.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

using PlatformTokenFunc = std::function<lib::base::Result<std::string>(const lib::base::Context&)>;

struct PolicySetup {
  std::shared_ptr<policy::PolicyChecker> Checker;
  std::string OrgSlug;
  PlatformTokenFunc TokenFunc;  // policy client, audit reporter, local DLP
  std::string PolicyBaseURL;
  std::string LocalDLPBaseURL;
};

// "https://<slug>.<mcp_domain><path>".
std::string OrgServiceURL(std::string_view slug, std::string_view mcp_domain,
                          std::string_view path);

// The "organization_name" claim, signature unchecked.
lib::base::Result<std::string> OrgSlugFromJWT(const std::string& token);

// The harness source when given, else the sign-in manager's token; each
// fetch is bounded by kBindingTokenTimeout on top of the caller's context,
// so a hanging refresh cannot stall a tool call.
PlatformTokenFunc PolicyTokenFunc(auth::AuthManager* auth, PlatformTokenFunc harness);

// Server slug -> id of every server of the bundle that has an id.
policy::RegisteredIDs RegisteredServerIDs(const cache::ConfigBundle& bundle);

// The sync writes version 3 for every bundle it stores; only a cache with
// another version keeps signed bundles for offline decisions.
bool PolicyBundleCacheOff(bool disable_flag, const cache::ConfigBundle& bundle);

lib::base::Result<PolicySetup> BootstrapPolicy(const lib::base::Context& ctx,
                                               const config::Config& cfg, auth::AuthManager& auth,
                                               const cache::ConfigBundle& bundle,
                                               PlatformTokenFunc harness, bool disable_cache);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_POLICY_BOOTSTRAP_H_
