// The self-healing token source and the principal lookup.
#include "internal/embedded/gcpauth/gcpauth.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/log.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::embedded::gcpauth {
namespace {

using lib::base::Error;
using lib::base::Fail;
namespace gauth = lib::gcp::auth;

// Hands out Google access tokens and replaces its credentials when they fail in a way that a new
// login would cure. Token asks the current inner source; on such a failure it calls reload, which
// runs the stored loader again, and then retries once. PrincipalEmail finds out who the credential
// belongs to and remembers the answer. The mutex guards the inner source, the reload time and the
// remembered email, but is not held during token or userinfo requests. New and NewWithScopes
// choose the loader.
const lib::net::Client& UserinfoClient() {
  static const lib::net::Client client(
      lib::net::ClientOptions{.timeout = std::chrono::seconds(10)});
  return client;
}

}  // namespace

// Decides by the text alone, in lower case, so "Reauthentication is needed" matches through
// "reauth". Other failures, such as a network error, cause no reload.
bool IsReauthFailure(const Error& err) {
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("invalid_rapt") != std::string::npos ||
         text.find("reauth") != std::string::npos ||
         text.find("invalid_grant") != std::string::npos;
}

// inner_ is taken from base_, because the parameter has been moved from by then. This relies on
// base_ being declared before inner_.
Source::Source(LoadFn load, Credentials base, Options options)
    : load_(std::move(load)),
      base_(std::move(base)),
      options_(std::move(options)),
      inner_(base_.token_source) {}

// Loads once up front, so a missing credential shows here and no Source exists without one. The
// result is held by a shared_ptr, which ClientOptions needs for shared_from_this.
Result<std::shared_ptr<Source>> Source::FromLoader(LoadFn load, Options options) {
  ASSIGN_OR_RETURN(Credentials base, load());
  return std::shared_ptr<Source>(new Source(std::move(load), std::move(base), std::move(options)));
}

const lib::base::Clock& Source::clock() const {
  return options_.clock ? *options_.clock : lib::base::SystemClock();
}

Result<AccessToken> Source::Token(const Context& ctx) {
  // Copies the pointer under the lock and asks for the token outside it. The copy keeps the source
  // alive if another thread replaces it meanwhile, and tells reload which source failed.
  std::shared_ptr<gauth::TokenSource> inner;
  {
    std::lock_guard lock(mu_);
    inner = inner_;
  }
  auto first = inner->Token(ctx);
  if (first || !IsReauthFailure(first.error())) return first;
  // If no newer source could be had, the caller gets the original failure.
  if (!reload(inner)) return first;
  {
    std::lock_guard lock(mu_);
    inner = inner_;
  }
  auto second = inner->Token(ctx);
  if (!second) {
    // The text carries both failures, and the first is kept as the cause.
    return Fail(Error::WithCauses(
        fmt::format("{} (retry after re-reading application default credentials also failed: {})",
                    first.error().Message(), second.error().Message()),
        {first.error()}));
  }
  lib::base::LogLine(
      "gcpauth: recovered from a Google credential reauth failure by re-reading application "
      "default credentials");
  return second;
}

bool Source::reload(const std::shared_ptr<gauth::TokenSource>& failed) {
  std::lock_guard lock(mu_);
  // If two callers fail with the same source, the first one in replaces it. The second then finds
  // a different inner_ and goes straight to its retry without loading again.
  if (inner_ != failed) return true;
  auto now = clock().Now();
  // Limits how often credentials are loaded anew. A failed load sets no time, so only a successful
  // one starts the wait.
  if (last_reload_ && now - *last_reload_ < kReloadCooldown) return false;
  // Runs under the lock, so there is one load at a time and other callers wait for its outcome.
  auto fresh = load_();
  if (!fresh) {
    lib::base::Logf("gcpauth: could not re-read application default credentials: {}",
                    fresh.error().Message());
    return false;
  }
  inner_ = fresh->token_source;
  last_reload_ = now;
  return true;
}

// Copies the loaded credentials but puts this object in as their token source, so clients built
// from them get the reload as well.
Credentials Source::ClientOptions() {
  Credentials out = base_;
  out.token_source = shared_from_this();
  return out;
}

Result<std::string> Source::PrincipalEmail(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!principal_.empty()) return principal_;
  }
  std::string email;
  // A service-account key names its own email, which saves the request. Text that does not parse
  // is no error here; it just leads to the userinfo lookup.
  if (auto v = lib::json::Parse(base_.json); v && v->is_object()) {
    auto type = v->find("type");
    auto mail = v->find("client_email");
    if (type != v->end() && *type == "service_account" && mail != v->end() && mail->is_string())
      email = mail->get<std::string>();
  }
  if (email.empty()) {
    ASSIGN_OR_RETURN(AccessToken tok, Token(ctx),
                     "fetch Google access token to identify the principal");
    std::string body;
    ASSIGN_OR_RETURN(lib::net::Response head,
                     UserinfoClient().Stream(
                         ctx,
                         {.url = options_.userinfo_url,
                          .headers = {{"Authorization", "Bearer " + tok.access_token}}},
                         [](const lib::net::Response&) { return true; },
                         [&](std::string_view chunk) {
                           // Takes no more than the room left under the limit, and returning false
                           // stops the stream once it is full. body.size() never passes the limit,
                           // so the subtraction cannot wrap.
                           body.append(chunk.substr(0, kMaxUserinfoBytes - body.size()));
                           return body.size() < kMaxUserinfoBytes;
                         }),
                     "look up Google principal email");
    if (head.status != 200)
      return Fail(fmt::format(
          "look up Google principal email: userinfo returned HTTP {} (set the database user "
          "explicitly, e.g. KESTROVA_PG_USER, if this credential has no email scope)",
          head.status));
    ASSIGN_OR_RETURN(lib::json::Value reply, lib::json::Parse(body),
                     "decode Google userinfo response");
    // A reply that is not an object gives end() on both sides of the comparison and falls through
    // to the error below.
    if (auto it = reply.is_object() ? reply.find("email") : reply.end();
        it != reply.end() && it->is_string())
      email = it->get<std::string>();
    if (email.empty())
      return Fail(
          "the Google userinfo response carried no email (set the database user explicitly, "
          "e.g. KESTROVA_PG_USER)");
  }
  // Callers that arrive together may each do the lookup; the last one to finish sets the
  // remembered value. Failures are not remembered.
  std::lock_guard lock(mu_);
  principal_ = email;
  return email;
}

Result<std::shared_ptr<Source>> New(const Context& ctx) {
  const std::string scopes[] = {std::string(gauth::kCloudPlatformScope)};
  return NewWithScopes(ctx, scopes);
}

Result<std::shared_ptr<Source>> NewWithScopes(const Context&, std::span<const std::string> scopes) {
  // The loader runs again on later reloads, when the caller's span may be gone, so it needs its
  // own copy.
  std::vector<std::string> owned(scopes.begin(), scopes.end());
  Source::LoadFn load;
  // An active override key comes before the default credentials. The loader holds a copy of it, so
  // a reload builds from that same key.
  if (auto key = ActiveOverrideKeyJSON()) {
    load = [key = *key, owned]() -> Result<Credentials> {
      auto creds =
          gauth::CredentialsFromJSONWithType(key, gauth::CredentialType::kServiceAccount, owned);
      if (!creds) return Fail("build credentials from service-account key");
      return creds;
    };
    return Source::FromLoader(std::move(load), {});
  }
  // Shared by all copies of the loader, so the wording changes from "resolve" to "re-resolve"
  // after the first run, whether that run succeeded or not.
  auto first = std::make_shared<bool>(true);
  load = [owned, first]() -> Result<Credentials> {
    // The lookup is the process's own business, not the caller's request.
    auto creds = gauth::FindDefaultCredentials(Context::Background(), owned);
    if (!creds)
      return Fail(
          Error::Wrap(creds.error(), std::exchange(*first, false)
                                         ? "resolve Google application default credentials"
                                         : "re-resolve Google application default credentials"));
    *first = false;
    return creds;
  };
  return Source::FromLoader(std::move(load), {});
}

}  // namespace kestrova::embedded::gcpauth
