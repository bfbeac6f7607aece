// AuthManager is the one place where the program obtains a platform access
// token: OpenID Connect discovery, the client-credentials and refresh-token
// grants, the browser sign-in with PKCE (pkce.h), and a cache in front of
// the sealed credential file. Platform clients never hold the manager; they
// get a token function bound to it and call it before each request.
//
//   auto mgr = NewAuthManager({.RealmURL = realm, .ClientID = "kestrova-cli", .CredPath = path});
//   TokenFunc token = mgr->AccessTokenFunc();   // mgr must outlive `token`
//
// Threading: every method may be called from any thread. One lock serialises
// the token operations, network requests included, so concurrent callers wait
// for one refresh instead of sending their own. Lock order: a
// HarnessTokenSource's lock before this one.
#ifndef KESTROVA_INTERNAL_AUTH_AUTH_H_
#define KESTROVA_INTERNAL_AUTH_AUTH_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/credentials.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::auth {

using lib::base::Clock;
using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::base::WallTime;

// A token function: the access token to send with the next request.
using TokenFunc = std::function<Result<std::string>(const Context&)>;
using PlainTokenFunc = std::function<Result<std::string>()>;

struct AuthManagerConfig {
  std::string RealmURL;
  std::string ClientID;
  // Non-empty: machine mode (client credentials); stored user tokens unused.
  std::string ClientSecret;
  // Sealed credential file; empty keeps tokens in memory only.
  std::string CredPath;
  std::string Audience;
  std::string LoginSuccessURL;
  std::string Organization;
  // Shared, not owned; null is a process-wide client with a 10 s timeout.
  const lib::net::Client* HTTPClient = nullptr;
  // Wall time for expiries and back-off; null is the system clock.
  const Clock* TimeSource = nullptr;
};

struct OIDCDiscovery {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  std::string UserinfoEndpoint;
};

// Payload of the error a token endpoint's non-200 answer gives (find it with
// err.As<TokenEndpointError>()).
struct TokenEndpointError {
  std::string Op;  // "token request" or "refresh"
  int Status = 0;
  std::string Endpoint;
  std::string Code;  // the body's "error" member, if any
  std::string Body;  // first 1024 bytes, trimmed
  std::string Text() const;
};

struct PKCEAuthFlowResult {
  std::string AuthURL;
  // Waits for the browser and finishes the sign-in; call once.
  std::function<Result<std::string>(const Context&)> WaitForCode;
};

class AuthManager {
 public:
  explicit AuthManager(AuthManagerConfig config);
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // A usable access token, refreshing or signing in as a machine as needed.
  // `ctx` bounds the network requests only.
  Result<std::string> GetAccessTokenContext(const Context& ctx);
  Result<std::string> GetAccessToken();
  // Always a fresh client-credentials grant.
  Result<std::string> ClientCredentialsLogin();
  bool IsAuthenticated();
  Status Logout();
  // Writes (or, when empty, removes) the side file CredPath + ".organization".
  Status RememberOrganization(std::string_view alias);

  // Browser sign-in (pkce_login.cc).
  Result<PKCEAuthFlowResult> PreparePKCEFlow();
  Result<std::string> PKCELogin();

  // The bound token functions; this manager must outlive them.
  TokenFunc AccessTokenFunc();
  PlainTokenFunc PlainAccessTokenFunc();

 private:
  int64_t NowUnix() const;
  WallTime Now() const;
  const lib::net::Client& HTTP() const;
  Result<OIDCDiscovery> EnsureOIDCLocked(const Context& ctx);
  Result<std::string> ClientCredentialsLoginLocked(const Context& ctx);
  Result<Credentials> RefreshGuardedLocked(const Context& ctx, const std::string& refresh_token);
  Result<Credentials> RefreshTokenRequest(const Context& ctx, const std::string& refresh_token);
  void DropRefreshTokenLocked(const std::string& refresh_token);

  // The token served from memory and its expiry; set and cleared under mu_.
  // `generation` is unique in the process, so it names both the manager and
  // the token.
  struct CachedToken {
    std::string token;
    int64_t expiry = 0;
    uint64_t generation = 0;
  };
  void CacheTokenLocked(std::string token, int64_t expiry);

  AuthManagerConfig config_;
  CredentialStore store_;
  std::mutex mu_;
  std::optional<OIDCDiscovery> oidc_;
  // Read without mu_, so callers holding a usable token never queue behind
  // one another or behind a refresh in flight. Each thread keeps its own
  // copy of the token and looks only at `generation_` while that copy is
  // current (the shared pointer's load spins under contention).
  std::atomic<std::shared_ptr<const CachedToken>> cached_;
  std::atomic<uint64_t> generation_{0};  // of cached_; 0 while none
  std::string rejected_refresh_token_;
  std::string refresh_failed_token_;
  int refresh_failures_ = 0;
  WallTime refresh_retry_at_{};
  std::optional<Error> refresh_err_;
};

std::unique_ptr<AuthManager> NewAuthManager(AuthManagerConfig config);

// Claims of an access token, read without verifying its signature.
std::string OrganizationIDFromToken(std::string_view token);  // lower case
std::string SubjectFromToken(std::string_view token);
// 1 to 100 of [A-Za-z0-9._-], the first a letter or digit.
bool IsOrganizationAlias(std::string_view text);

// The process-wide identity client (10 s overall timeout).
const lib::net::Client& DefaultHTTPClient();

}  // namespace kestrova::auth

#endif  // KESTROVA_INTERNAL_AUTH_AUTH_H_
