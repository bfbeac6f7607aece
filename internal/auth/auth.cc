/*
 * Hands out access tokens from memory, from the credential file, by refreshing, or by a
 * client-credentials login when a secret is configured. GetAccessTokenContext first tries a
 * per-thread copy without locking, then takes mu_ and works through the slower sources. Methods
 * ending in Locked expect mu_ to be held by the caller, and the refresh bookkeeping is touched
 * only there. A generation number ties the thread copies to the current token, and Logout sets it
 * to 0 to withdraw them. Failed refreshes are spaced out, and a refresh token the server rejects
 * is not sent again by the same manager.
 */
#include "internal/auth/auth.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "internal/auth/internal.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/log.h"
#include "lib/base/timefmt.h"

namespace kestrova::auth {
namespace {

using lib::base::Fail;

constexpr char kReauthHint[] =
    " -- run 'kestrova auth login' in another terminal to re-authenticate";

// Tells a final refusal of the refresh token from failures that may pass, such as a network error.
// It reads the typed error code, not the message.
bool IsInvalidGrant(const Error& err) {
  const TokenEndpointError* t = err.As<TokenEndpointError>();
  return t != nullptr && t->Code == "invalid_grant";
}

// Turns the relative lifetime into an absolute Unix time: now 1000 and a lifetime of 300 give
// 1300. The addition saturates, so a huge lifetime from the server cannot wrap into the past.
Credentials FromTokenResponse(const internal::TokenResponse& t, int64_t now) {
  return Credentials{t.AccessToken, t.RefreshToken, SaturatingAdd(now, t.ExpiresIn), t.TokenType};
}

}  // namespace

const lib::net::Client& DefaultHTTPClient() {
  static const lib::net::Client client(
      lib::net::ClientOptions{.timeout = std::chrono::seconds(10)});
  return client;
}

AuthManager::AuthManager(AuthManagerConfig config)
    : config_(std::move(config)), store_(config_.CredPath) {}

std::unique_ptr<AuthManager> NewAuthManager(AuthManagerConfig config) {
  return std::make_unique<AuthManager>(std::move(config));
}

WallTime AuthManager::Now() const {
  return (config_.TimeSource ? *config_.TimeSource : lib::base::SystemClock()).Now();
}

int64_t AuthManager::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

const lib::net::Client& AuthManager::HTTP() const {
  return config_.HTTPClient ? *config_.HTTPClient : DefaultHTTPClient();
}

// The returned function holds a plain pointer to this manager and must not be called after the
// manager is gone.
TokenFunc AuthManager::AccessTokenFunc() {
  return [this](const Context& ctx) { return GetAccessTokenContext(ctx); };
}

PlainTokenFunc AuthManager::PlainAccessTokenFunc() {
  return [this] { return GetAccessToken(); };
}

// Once fetched, the discovery document is kept for the life of the manager, so a changed token
// endpoint is not noticed until a new manager is made.
Result<OIDCDiscovery> AuthManager::EnsureOIDCLocked(const Context& ctx) {
  if (oidc_) return *oidc_;
  // A failed fetch is not remembered: the next need tries again.
  ASSIGN_OR_RETURN(OIDCDiscovery d, internal::FetchDiscovery(ctx, HTTP(), config_.RealmURL));
  oidc_ = d;
  return d;
}

void AuthManager::CacheTokenLocked(std::string token, int64_t expiry) {
  // The counter is shared by all managers because the per-thread copy is too. Numbers are
  // therefore never reused between managers, and one manager cannot take another's token for its
  // own. Counting starts at 1, as 0 means no token.
  static std::atomic<uint64_t> generations{0};
  const uint64_t generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
  // The token is published before its generation. A reader that sees the new number through its
  // acquire load is then sure to find this token or a later change, not the older one.
  cached_.store(
      std::make_shared<const CachedToken>(CachedToken{std::move(token), expiry, generation}));
  generation_.store(generation, std::memory_order_release);
}

Result<std::string> AuthManager::GetAccessTokenContext(const Context& ctx) {
  // A token more than 60 s from expiry is served from memory, the same
  // check again under the lock below.
  thread_local CachedToken seen;
  auto usable = [this](int64_t now) -> std::optional<std::string> {
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (generation == 0) {
      if (seen.generation != 0) seen = CachedToken{};  // signed out: drop this thread's copy
      return std::nullopt;
    }
    if (seen.generation != generation) {
      std::shared_ptr<const CachedToken> c = cached_.load();
      // Logout may clear the token between the two loads; the caller then goes on to the locked
      // path.
      if (!c) return std::nullopt;
      seen = *c;
    }
    // With an expiry of 1000 the token is served up to 939 and refused from 940. An expiry of 0
    // never passes this test, so such a token is read from the store again on each call.
    if (seen.token.empty() || now >= SaturatingAdd(seen.expiry, -60)) return std::nullopt;
    return seen.token;
  };
  if (auto tok = usable(NowUnix())) return *std::move(tok);
  std::lock_guard lock(mu_);
  int64_t now = NowUnix();
  // Another thread may have renewed the token while this one waited for the lock. Without this
  // second look every waiting thread would refresh in turn.
  if (auto tok = usable(now)) return *std::move(tok);
  // With a client secret the stored file is not consulted; a new login replaces an ageing token.
  if (!config_.ClientSecret.empty()) return ClientCredentialsLoginLocked(ctx);

  ASSIGN_OR_RETURN(Credentials stored, store_.Load(), "no stored credentials");
  if (!stored.RefreshToken.empty() && stored.NeedsRefresh(now)) {
    auto fresh = RefreshGuardedLocked(ctx, stored.RefreshToken);
    if (fresh) {
      CacheTokenLocked(fresh->AccessToken, fresh->ExpiresAt);
      return fresh->AccessToken;
    }
    // A failed refresh is an error only when the old token has really expired. Until then the old
    // token is still returned below, and the failure is just logged.
    if (stored.IsExpired(now)) {
      return Fail(Error::WithCauses(
          fmt::format("token refresh failed: {}{}", fresh.error().Message(), kReauthHint),
          {fresh.error()}));
    }
    lib::base::Log("[auth]",
                   fmt::format("refresh failed ({}), using existing token (expires in {}s)",
                               fresh.error().Message(), SaturatingAdd(stored.ExpiresAt, -now)));
  } else if (stored.ExpiresAt > 0 && stored.IsExpired(now)) {
    return Fail(std::string("token expired") + kReauthHint);
  }
  CacheTokenLocked(stored.AccessToken, stored.ExpiresAt);
  return stored.AccessToken;
}

Result<std::string> AuthManager::GetAccessToken() {
  return GetAccessTokenContext(Context::Background());
}

Result<std::string> AuthManager::ClientCredentialsLogin() {
  std::lock_guard lock(mu_);
  return ClientCredentialsLoginLocked(Context::Background());
}

Result<std::string> AuthManager::ClientCredentialsLoginLocked(const Context& ctx) {
  ASSIGN_OR_RETURN(OIDCDiscovery d, EnsureOIDCLocked(ctx), "OIDC discovery");
  lib::base::FormPairs form = {{"grant_type", "client_credentials"},
                               {"client_id", config_.ClientID},
                               {"client_secret", config_.ClientSecret}};
  if (!config_.Audience.empty()) form.emplace_back("audience", config_.Audience);
  ASSIGN_OR_RETURN(lib::net::Response res,
                   internal::PostForm(ctx, HTTP(), d.TokenEndpoint, std::move(form)),
                   "token request");
  if (res.status != 200)
    return Fail(
        internal::MakeTokenEndpointError("token request", res.status, d.TokenEndpoint, res.body));
  ASSIGN_OR_RETURN(internal::TokenResponse t, internal::ParseTokenResponse(res.body),
                   "parse token response");
  Credentials creds = FromTokenResponse(t, NowUnix());
  if (!config_.CredPath.empty()) {
    // A failed save is only logged, because the token is already in hand and the secret can obtain
    // another one later.
    if (auto saved = store_.Save(creds); !saved) {
      lib::base::Log(
          "[auth]",
          fmt::format("could not persist m2m credentials ({}); continuing with the in-memory token",
                      saved.error().Message()));
    }
  }
  CacheTokenLocked(creds.AccessToken, creds.ExpiresAt);
  return creds.AccessToken;
}

// Decides whether a refresh may be sent at all and records the outcome. The state belongs to one
// refresh token, so a new sign-in with a different token is neither refused nor delayed by it.
Result<Credentials> AuthManager::RefreshGuardedLocked(const Context& ctx,
                                                      const std::string& refresh_token) {
  if (refresh_token == rejected_refresh_token_) {
    return Fail(fmt::format("refresh token was rejected by {}; sign in again", config_.RealmURL));
  }
  // Inside the waiting period the last error is returned again, wrapped with the retry time, and
  // no request is made.
  if (refresh_token == refresh_failed_token_ && Now() < refresh_retry_at_ && refresh_err_) {
    return Fail(Error::Wrap(
        *refresh_err_,
        fmt::format("not retrying refresh until {}",
                    lib::base::FormatRFC3339(refresh_retry_at_, lib::base::TimeZone::Local()))));
  }
  auto fresh = RefreshTokenRequest(ctx, refresh_token);
  if (fresh) {
    refresh_failed_token_.clear();
    refresh_failures_ = 0;
    refresh_retry_at_ = WallTime{};
    refresh_err_.reset();
    return fresh;
  }
  // Retrying cannot help here, so the token is remembered as rejected and also removed from the
  // file.
  if (IsInvalidGrant(fresh.error())) {
    rejected_refresh_token_ = refresh_token;
    DropRefreshTokenLocked(refresh_token);
    return fresh;
  }
  if (ctx.Done()) return fresh;  // our caller gave up: not the service's fault
  if (refresh_token != refresh_failed_token_) {
    refresh_failed_token_ = refresh_token;
    refresh_failures_ = 0;
  }
  // The wait doubles with each failure: 2, 4, 8, 16 and 32 seconds for n from 0 to 4, then 60.
  // Testing n first also keeps the shift small however long the failures go on.
  int n = refresh_failures_++;
  std::chrono::seconds delay = n >= 5 ? std::chrono::seconds(60) : std::chrono::seconds(2 << n);
  refresh_retry_at_ = Now() + std::min(delay, std::chrono::seconds(60));
  refresh_err_ = fresh.error();
  return fresh;
}

Result<Credentials> AuthManager::RefreshTokenRequest(const Context& ctx,
                                                     const std::string& refresh_token) {
  ASSIGN_OR_RETURN(OIDCDiscovery d, EnsureOIDCLocked(ctx), "OIDC discovery");
  ASSIGN_OR_RETURN(lib::net::Response res,
                   internal::PostForm(ctx, HTTP(), d.TokenEndpoint,
                                      {{"grant_type", "refresh_token"},
                                       {"client_id", config_.ClientID},
                                       {"refresh_token", refresh_token}}),
                   "refresh request");
  if (res.status != 200)
    return Fail(internal::MakeTokenEndpointError("refresh", res.status, d.TokenEndpoint, res.body));
  ASSIGN_OR_RETURN(internal::TokenResponse t, internal::ParseTokenResponse(res.body),
                   "parse refresh response");
  Credentials creds = FromTokenResponse(t, NowUnix());
  // A server may omit the refresh token when the old one stays valid. Keeping the old one prevents
  // the save from erasing it.
  if (creds.RefreshToken.empty()) creds.RefreshToken = refresh_token;
  // Unlike in the client-credentials login, a failed save fails the refresh, and the guard then
  // counts it like any other failure.
  RETURN_IF_ERROR(store_.Save(creds), "save refreshed credentials");
  return creds;
}

void AuthManager::DropRefreshTokenLocked(const std::string& refresh_token) {
  auto stored = store_.Load();
  // Loads the file again and compares, so that a newer token saved in the meantime is left alone.
  // The access token beside it is kept and may be used until it expires.
  if (!stored || stored->RefreshToken != refresh_token) return;
  stored->RefreshToken.clear();
  if (auto saved = store_.Save(*stored); !saved) {
    lib::base::Log("[auth]", fmt::format("could not remove the rejected refresh token from {}: {}",
                                         config_.CredPath, saved.error().Message()));
  }
}

// Goes through the full token path, so it can block on the network, refresh and rewrite the
// credential file.
bool AuthManager::IsAuthenticated() {
  auto tok = GetAccessToken();
  return tok && !tok->empty();
}

Status AuthManager::Logout() {
  std::lock_guard lock(mu_);
  // Zero makes each thread drop its own copy on its next call. Holding mu_ keeps a refresh in
  // progress from storing a token halfway through the logout.
  generation_.store(0, std::memory_order_release);
  cached_.store(nullptr);
  RETURN_IF_ERROR(RememberOrganization(""));
  return store_.Clear();
}

Status AuthManager::RememberOrganization(std::string_view alias) {
  // Without a credential file nothing is persisted; the side file would
  // otherwise land in (or be read from) the working folder.
  if (config_.CredPath.empty()) return lib::base::Ok();
  std::string path = config_.CredPath + ".organization";
  if (alias.empty()) {
    // A file that is already gone counts as removed, so clearing twice succeeds.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
      return Fail(fsutil::PathError("remove", path, errno));
    return lib::base::Ok();
  }
  // O_NONBLOCK: a FIFO in the file's place fails here instead of waiting for
  // a reader; anything else that is not a regular file is refused too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("{} is not a regular file", path));
  }
  // Truncation waits until the file is known to be regular, which is why open is not given
  // O_TRUNC.
  if (::ftruncate(fd, 0) != 0) {
    // Saved first because close may overwrite errno.
    int truncate_errno = errno;
    ::close(fd);
    return Fail(fsutil::PathError("truncate", path, truncate_errno));
  }
  std::string line = std::string(alias) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int write_errno = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(line.size()))
    return Fail(fsutil::PathError("write", path, n < 0 ? write_errno : EIO));
  return lib::base::Ok();
}

}  // namespace kestrova::auth
