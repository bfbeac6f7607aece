/*
 * Sets up policy checking for a gateway run. BootstrapPolicy reads the organisation's slug from
 * the user's access token, builds the service URLs from it, and creates a checker that is given a
 * token function, the registered server IDs and a way to reload them from the config cache. Every
 * token fetch made here is bounded by the same timeout.
 */
#include "internal/gateway/start/policy_bootstrap.h"

#include <fmt/format.h>

#include "internal/cache/runtime.h"
#include "internal/gateway/start/binding.h"
#include "internal/policy/factory.h"
#include "internal/toolrouter/client.h"

namespace kestrova::gateway {

using lib::base::Context;
using lib::base::Fail;
using lib::base::Result;

// Joins the parts as they are, so path must bring its own leading slash.
std::string OrgServiceURL(std::string_view slug, std::string_view mcp_domain,
                          std::string_view path) {
  return fmt::format("https://{}.{}{}", slug, mcp_domain, path);
}

Result<std::string> OrgSlugFromJWT(const std::string& token) {
  // The slug becomes a host name that receives bearer tokens: the shared
  // reader also refuses anything but one DNS label.
  return toolrouter::OrgSlugFromJWT(token);
}

// A non-empty harness replaces the user's token as the source. Otherwise the returned function
// keeps the bare auth pointer, so the manager must outlive every copy. The timeout starts afresh
// on each call, within the caller's context.
PlatformTokenFunc PolicyTokenFunc(auth::AuthManager* auth, PlatformTokenFunc harness) {
  if (harness) {
    return [harness = std::move(harness)](const Context& ctx) -> Result<std::string> {
      lib::base::ScopedContext bounded(lib::base::WithTimeout(ctx, kBindingTokenTimeout));
      return harness(bounded.ctx());
    };
  }
  return [auth](const Context& ctx) -> Result<std::string> {
    lib::base::ScopedContext bounded(lib::base::WithTimeout(ctx, kBindingTokenTimeout));
    return auth->GetAccessTokenContext(bounded.ctx());
  };
}

// Maps slug to ID. Servers without an ID are left out, and if a slug repeats, the last one with an
// ID wins.
policy::RegisteredIDs RegisteredServerIDs(const cache::ConfigBundle& bundle) {
  policy::RegisteredIDs ids;
  for (const cache::ServerDef& s : bundle.Servers) {
    if (!s.ID.empty()) ids[s.Slug] = s.ID;
  }
  return ids;
}

bool PolicyBundleCacheOff(bool disable_flag, const cache::ConfigBundle& bundle) {
  return disable_flag || bundle.Version == 3;
}

Result<PolicySetup> BootstrapPolicy(const Context& ctx, const config::Config& cfg,
                                    auth::AuthManager& auth, const cache::ConfigBundle& bundle,
                                    PlatformTokenFunc harness, bool disable_cache) {
  PlatformTokenFunc token = PolicyTokenFunc(&auth, std::move(harness));
  // Always the user's own token: the organisation is the user's.
  Result<std::string> user_token = [&] {
    // Runs on a background context, so cancelling ctx does not interrupt this fetch; only the
    // timeout ends it.
    lib::base::ScopedContext bounded(
        lib::base::WithTimeout(Context::Background(), kBindingTokenTimeout));
    return auth.GetAccessTokenContext(bounded.ctx());
  }();
  if (!user_token) {
    return Fail(Wrap(user_token.error(), "cannot build policy URL: failed to get access token"));
  }
  ASSIGN_OR_RETURN(std::string slug, OrgSlugFromJWT(*user_token), "cannot build policy URL");
  const std::string& domain = cfg.Platform.MCPDomain;
  PolicySetup out{.OrgSlug = slug,
                  .TokenFunc = token,
                  .PolicyBaseURL = OrgServiceURL(slug, domain, "/api/policy/v1"),
                  .LocalDLPBaseURL = OrgServiceURL(slug, domain, "/api/proxy/v1/local-tool-dlp")};
  const std::string cache_path = cache::CachePath(cfg.Product, cfg.Environment);
  // Captures the path by value because the checker may call this after cfg is gone. Each call
  // reads the cache from disk again, so servers synced after startup are found; a failed load is
  // returned as an error, not as an empty map.
  policy::ReloadFunc reload = [cache_path]() -> Result<policy::RegisteredIDs> {
    ASSIGN_OR_RETURN(cache::ConfigBundle b, cache::LoadConfig(cache_path));
    return RegisteredServerIDs(b);
  };
  // The checker gets the harness-aware token function, while the URL it calls came from the user's
  // own token.
  ASSIGN_OR_RETURN(out.Checker,
                   policy::NewPolicyChecker(
                       ctx, {.PolicyURL = out.PolicyBaseURL,
                             .TokenFunc = token,
                             .RegisteredIDs = RegisteredServerIDs(bundle),
                             .ReloadRegisteredIDs = std::move(reload),
                             .DisablePolicyCache = PolicyBundleCacheOff(disable_cache, bundle),
                             .Product = cfg.Product,
                             .Environment = cfg.Environment}));
  return out;
}

}  // namespace kestrova::gateway
