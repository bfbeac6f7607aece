/*
 * Builds one service client, gives it the configured server table and reload function, and hands
 * it to a circuit breaker together with an optional bundle store. The breaker is started before
 * the bundle refresh, and both get the caller's context.
 */
#include "internal/policy/factory.h"

#include <utility>
#include <vector>

#include "internal/policy/circuitbreaker.h"
#include "lib/base/log.h"

namespace kestrova::policy {

Result<std::shared_ptr<PolicyChecker>> NewPolicyChecker(const Context& ctx,
                                                        const PolicyConfig& cfg) {
  auto client = NewClient(cfg.PolicyURL, cfg.TokenFunc, ClientOptions{.clock = cfg.Clock});
  client->SetRegisteredIDs(cfg.RegisteredIDs);
  client->SetRegisteredIDsReloader(cfg.ReloadRegisteredIDs);
  lib::base::Logf("[policy] using remote policy service: {}", cfg.PolicyURL);

  std::shared_ptr<BundleStore> store;
  if (!cfg.DisablePolicyCache) {
    // Either setting alone is enough to choose the directory for the pair; the default directory
    // is used only when both are empty.
    std::string dir = !cfg.Product.empty() || !cfg.Environment.empty()
                          ? BundleCacheDir(cfg.Product, cfg.Environment)
                          : DefaultBundleCacheDir();
    store = std::make_shared<BundleStore>(std::move(dir), cfg.Environment, cfg.Clock);
    // A bundle fetched for one user or agent client stops being usable as
    // soon as the access token belongs to another.
    store->BindIdentityFunc(
        [token = cfg.TokenFunc](const Context& c) { return ActivePolicyIdentity(c, token); });
  }

  auto checker = NewCircuitBreakerChecker(client, client, store, cfg.DisablePolicyCache, cfg.Clock);
  checker->Start(ctx);
  if (!cfg.DisablePolicyCache) {
    std::vector<std::string> slugs;
    // Without a table no slugs are known here, so the refresh starts with an empty list.
    if (cfg.RegisteredIDs.has_value()) {
      for (const auto& [slug, id] : *cfg.RegisteredIDs) slugs.push_back(slug);
    }
    checker->StartBundleRefresh(ctx, client, std::move(slugs), kBundleRefreshInterval);
  }
  return std::shared_ptr<PolicyChecker>(checker);
}

}  // namespace kestrova::policy
