// The governance scope of a launch: which of the model traffic and the tool
// traffic the organisation governs, resolved with the stored sign-in and
// told to the user, and the secret name of a headless run.
//
//   governance::Scope scope = common::launchGovernanceScope(ctx, &cfg, cmd.ErrOrStderr());
//   if (!common::runGatewaySecretName().empty()) { ... }  // headless
//
// launchGovernanceScope is set at program start and swapped only by tests.
#ifndef KESTROVA_CLI_COMMON_GOVERNANCE_H_
#define KESTROVA_CLI_COMMON_GOVERNANCE_H_

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/governance/scope.h"
#include "lib/base/context.h"

namespace kestrova::cli::common {

// The governance scope of a launch. Replaceable: every caller resolves the
// scope through this one value.
using GovernanceScopeFunc = std::function<governance::Scope(const lib::base::Context&,
                                                            const config::Config*, std::ostream&)>;
extern GovernanceScopeFunc launchGovernanceScope;
governance::Resolver governanceResolver(const config::Config& cfg, governance::TokenFunc token);
// Resolves the scope with the stored sign-in and tells `out` what a fetch
// failure and a partial scope mean; the caller reports `cache_error`.
governance::Resolved resolveAndTellGovernanceScope(const lib::base::Context& ctx,
                                                   const config::Config& cfg, std::ostream& out);
governance::Scope supervisorGovernanceScope(const lib::base::Context& ctx,
                                            std::string_view explicit_scope, std::ostream& out);

// The secret of a headless run: KESTROVA_RUN_GATEWAY_SECRET, else
// `run --gateway-secret`; "" for a signed-in run.
std::string runGatewaySecretName();

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_GOVERNANCE_H_
