// NewPolicyChecker builds the gateway's policy checker: the service client
// behind a circuit breaker, with the signed-bundle store bound to the live
// identity as the offline fallback unless the cache is switched off.
//
//   ASSIGN_OR_RETURN(auto checker,
//                    NewPolicyChecker(root_ctx, {.PolicyURL = url, .TokenFunc = token}));
//   ToolAuthorizer* authorizer = checker->AsToolAuthorizer();
//
// The probe and refresh tasks run until `ctx` ends or the checker is
// destroyed.
#ifndef KESTROVA_INTERNAL_POLICY_FACTORY_H_
#define KESTROVA_INTERNAL_POLICY_FACTORY_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/policy/bundle.h"
#include "internal/policy/checker.h"
#include "internal/policy/client.h"

namespace kestrova::policy {

inline constexpr std::chrono::minutes kBundleRefreshInterval{5};

struct PolicyConfig {
  std::string PolicyURL;
  policy::TokenFunc TokenFunc;
  std::optional<policy::RegisteredIDs> RegisteredIDs;
  ReloadFunc ReloadRegisteredIDs;
  bool DisablePolicyCache = false;
  std::string Product;
  std::string Environment;
  // Time source of every wait and expiry check; nullptr is the system clock.
  const lib::base::Clock* Clock = nullptr;
};

// Never fails today; the Result leaves room for settings that can.
Result<std::shared_ptr<PolicyChecker>> NewPolicyChecker(const Context& ctx,
                                                        const PolicyConfig& cfg);

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_FACTORY_H_
