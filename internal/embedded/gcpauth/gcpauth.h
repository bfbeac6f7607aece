// Google credentials for the built-in Google Cloud providers: a token source
// over the machine's application default credentials, or over the
// process-wide service-account key override (sakey.h) when one is active at
// creation. It heals itself once: a token failure that reads as a reauth
// ("invalid_grant", "invalid_rapt", "reauth") re-reads the credentials, at
// most once per 10 seconds, and retries.
//
//   ASSIGN_OR_RETURN(auto source, gcpauth::New(ctx));
//   ASSIGN_OR_RETURN(std::string user, source->PrincipalEmail(ctx));  // the database user
//
// Thread-safe: any number of threads call Token at once. The lock is held to
// read or swap the inner source and for a whole re-read, never while a token
// is fetched, so concurrent reauth failures cause one re-read.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCPAUTH_GCPAUTH_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCPAUTH_GCPAUTH_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/embedded/gcpauth/sakey.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/gcp/auth/auth.h"

namespace kestrova::embedded::gcpauth {

using lib::base::Context;
using lib::base::Result;
using lib::gcp::auth::AccessToken;
using lib::gcp::auth::Credentials;

inline constexpr std::string_view kUserinfoURL = "https://openidconnect.googleapis.com/v1/userinfo";
// At most one successful re-read per this long.
inline constexpr auto kReloadCooldown = std::chrono::seconds(10);
inline constexpr size_t kMaxUserinfoBytes = 64 << 10;

class Source final : public lib::gcp::auth::TokenSource,
                     public std::enable_shared_from_this<Source> {
 public:
  // Builds credentials the same way each time: the first call makes the
  // source's base, later ones serve a re-read.
  using LoadFn = std::function<Result<Credentials>()>;
  struct Options {
    const lib::base::Clock* clock = nullptr;  // nullptr: the system clock
    std::string userinfo_url = std::string(kUserinfoURL);
  };

  // Over `load`; fails with load's first error.
  static Result<std::shared_ptr<Source>> FromLoader(LoadFn load, Options options);

  Result<AccessToken> Token(const Context& ctx) override;
  // What the Google REST clients take: this source as the token source, with
  // the base credentials' project, JSON and universe.
  Credentials ClientOptions();
  // The principal's e-mail: a service-account key's client_email, else
  // Google's userinfo answer. Found once, then cached; failures are not.
  Result<std::string> PrincipalEmail(const Context& ctx);

 private:
  Source(LoadFn load, Credentials base, Options options);
  // True when `failed` has been replaced (by this call or another).
  bool reload(const std::shared_ptr<lib::gcp::auth::TokenSource>& failed);
  const lib::base::Clock& clock() const;

  const LoadFn load_;
  const Credentials base_;
  const Options options_;
  std::mutex mu_;
  std::shared_ptr<lib::gcp::auth::TokenSource> inner_;  // guarded by mu_
  std::optional<lib::base::WallTime> last_reload_;      // guarded by mu_
  std::string principal_;                               // guarded by mu_
};

// NewWithScopes with the cloud-platform scope.
Result<std::shared_ptr<Source>> New(const Context& ctx);
// Over the active service-account key override, else application default
// credentials. The lookup runs on its own, not under `ctx`.
Result<std::shared_ptr<Source>> NewWithScopes(const Context& ctx,
                                              std::span<const std::string> scopes);

// True for a token failure that a re-read of the credentials may heal.
bool IsReauthFailure(const lib::base::Error& err);

}  // namespace kestrova::embedded::gcpauth

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCPAUTH_GCPAUTH_H_
