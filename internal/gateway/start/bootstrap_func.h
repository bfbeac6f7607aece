// The signature of Bootstrap as a value, so the warming and degraded
// gateways can run it and tests can hand them their own.
//
//   BootstrapFunc b = Bootstrap;
//   ASSIGN_OR_RETURN(BootstrapResult r, b(ctx, cfg, diag, std::nullopt, {}));
#ifndef KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_FUNC_H_
#define KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_FUNC_H_

#include <functional>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "internal/gateway/start/bootstrap.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

using BootstrapFunc = std::function<lib::base::Result<BootstrapResult>(
    const lib::base::Context&, const config::Config&, const BootstrapSink&,
    const std::optional<M2MOptions>&, const std::vector<BootstrapOption>&)>;

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_FUNC_H_
