// Shared by the files of this folder only.
#ifndef KESTROVA_INTERNAL_AUTH_INTERNAL_H_
#define KESTROVA_INTERNAL_AUTH_INTERNAL_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/auth/auth.h"
#include "lib/base/percent.h"
#include "lib/net/http_client.h"

namespace kestrova::auth::internal {

// GET <realm>/.well-known/openid-configuration and decode it.
Result<OIDCDiscovery> FetchDiscovery(const Context& ctx, const lib::net::Client& client,
                                     std::string_view realm_url);

// Caps on what the token endpoint may send: the whole reply, and each token
// in it (real access tokens are a few KiB).
inline constexpr size_t kMaxTokenReplyBytes = 1 << 20;
inline constexpr size_t kMaxTokenBytes = 64 * 1024;

// POST an application/x-www-form-urlencoded body (keys sorted); a reply body
// above kMaxTokenReplyBytes is an error.
Result<lib::net::Response> PostForm(const Context& ctx, const lib::net::Client& client,
                                    const std::string& url, lib::base::FormPairs form);

// The error of a non-200 token endpoint answer, carrying TokenEndpointError.
Error MakeTokenEndpointError(std::string op, int status, std::string endpoint,
                             std::string_view body);

struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
};
// Decodes a 200 reply and refuses one without a usable access token (absent,
// above kMaxTokenBytes, or not a JWT).
Result<TokenResponse> ParseTokenResponse(std::string_view body);

// (organisation id, subject) as written in the token, or two empty texts.
std::pair<std::string, std::string> TokenClaims(std::string_view token);

std::string TrimSpace(std::string_view s);

// Waits of the browser sign-in; tests shorten them.
struct PKCETimings {
  std::chrono::milliseconds login{300000};
  std::chrono::milliseconds browser_wait{15000};
  std::chrono::milliseconds follow_up{5000};
  std::chrono::milliseconds shutdown{2000};
  std::chrono::milliseconds exchange{10000};
};
PKCETimings& TestPKCETimings();

// The scope the browser sign-in asks for.
std::string LoginScopes(const AuthManagerConfig& config);

}  // namespace kestrova::auth::internal

#endif  // KESTROVA_INTERNAL_AUTH_INTERNAL_H_
