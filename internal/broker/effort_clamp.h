// The upstream transport that retries, once, a model request the gateway
// refused for its reasoning effort ("does not support effort level 'max'.
// Supported levels: low, medium, high"), with the nearest supported level.
// Everything else passes through as it came.
#ifndef KESTROVA_INTERNAL_BROKER_EFFORT_CLAMP_H_
#define KESTROVA_INTERNAL_BROKER_EFFORT_CLAMP_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::broker {

// One upstream exchange as lib::net::Client::Stream makes it (the same type
// as the usage-capturing transports').
using UpstreamStream = std::function<lib::base::Result<lib::net::Response>(
    const lib::base::Context&, const lib::net::Request&,
    std::function<bool(const lib::net::Response&)>, std::function<bool(std::string_view)>)>;

// A refusal body is examined (and kept for the caller) up to this size.
inline constexpr size_t kMaxRefusalBody = 1u << 20;

// The level to retry with: the highest supported one below `requested`,
// else the lowest above it; nullopt when `requested` or every supported
// name is no level ("low" < "medium" < "high" < "xhigh" < "max").
std::optional<std::string> ClampEffort(std::string_view requested,
                                       const std::vector<std::string>& supported);

// The body with output_config.effort, else the top-level effort, changed
// from `from` to `to`; nullopt when neither holds `from` or the body is no
// JSON object. Members are written sorted, each value as it came.
std::optional<std::string> RewriteEffort(std::string_view body, std::string_view from,
                                         std::string_view to);

// Wraps `base`. The retry notice goes to `warn`, or standard error when
// unset.
UpstreamStream EffortClampTransport(UpstreamStream base,
                                    std::function<void(std::string_view)> warn = {});

}  // namespace kestrova::broker

#endif  // KESTROVA_INTERNAL_BROKER_EFFORT_CLAMP_H_
