// The redirect rule of every MCP client the gateway makes over HTTP (local
// servers and the tool router): a redirect is followed only within the
// scheme and host of the chain's first request, and at most ten times.
//
//   lib::net::ClientOptions opts{.redirects = SameOriginMcpRedirects()};
//   // a refusal fails the request: "refusing cross-origin MCP redirect from ..."
#ifndef KESTROVA_INTERNAL_PROVIDER_MCPHTTP_REDIRECT_H_
#define KESTROVA_INTERNAL_PROVIDER_MCPHTTP_REDIRECT_H_

#include <string_view>

#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::provider::mcphttp {

// Redirects followed before the next one is refused.
inline constexpr int kMaxMcpRedirects = 10;

// Whether the redirect from a chain starting at `first` to `to`, after
// `followed` redirects, may be followed: "stopped after 10 redirects" or
// "refusing cross-origin MCP redirect from http://a:1 to http://b:2".
lib::base::Status CheckMcpRedirect(std::string_view first, std::string_view to, int followed);

lib::net::RedirectPolicy SameOriginMcpRedirects();

}  // namespace kestrova::provider::mcphttp

#endif  // KESTROVA_INTERNAL_PROVIDER_MCPHTTP_REDIRECT_H_
