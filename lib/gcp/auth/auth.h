// Google OAuth 2.0 credentials over REST: the credential files Google's
// tools write (service-account keys, authorized-user files from
// `gcloud auth application-default login`), the metadata server of a Google
// Cloud machine, and the application-default lookup that picks one of them.
//
//   ASSIGN_OR_RETURN(auth::Credentials creds, auth::FindDefaultCredentials(ctx,
//   {auth::kCloudPlatformScope})); ASSIGN_OR_RETURN(auth::AccessToken tok,
//   creds.token_source->Token(ctx));
//
// A service-account key is exchanged with a JWT bearer grant signed RS256 at
// the key's token_uri; an authorized-user file with a refresh grant. Tokens
// are reused until 10 seconds before they expire. The metadata server is
// asked only when GCE_METADATA_HOST names it or the machine itself says it
// is a Google Cloud machine: nothing is ever sent to the link-local address
// on other machines.
//
// Token sources are thread-safe; one fetch runs at a time per source and
// concurrent callers share its token.
#ifndef KESTROVA_LIB_GCP_AUTH_AUTH_H_
#define KESTROVA_LIB_GCP_AUTH_AUTH_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::lib::gcp::auth {

using base::Context;
using base::Error;
using base::Result;

inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kDefaultTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultUniverseDomain = "googleapis.com";
// Where the metadata server answers on a Google Cloud machine.
inline constexpr std::string_view kMetadataIP = "169.254.169.254";

struct AccessToken {
  std::string access_token;
  std::string token_type = "Bearer";
  // Unset: the token does not expire.
  std::optional<base::WallTime> expiry;
  // A refresh token the endpoint handed back with this one, if any.
  std::string refresh_token;
};

// An error reply of a token endpoint, found with Error::As<RetrieveError>().
struct RetrieveError {
  int status = 0;
  std::string error_code;  // "invalid_grant"
  std::string error_description;
  std::string body;  // capped
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<AccessToken> Token(const Context& ctx) = 0;
};

enum class CredentialType { kServiceAccount, kAuthorizedUser, kMetadata };

// What a Google REST client needs: a token source and the credentials' own
// project, JSON and universe.
struct Credentials {
  CredentialType type = CredentialType::kServiceAccount;
  std::string project_id;
  // The credential file's bytes; empty for the metadata server.
  std::string json;
  std::string universe_domain = std::string(kDefaultUniverseDomain);
  std::shared_ptr<TokenSource> token_source;
};

struct Options {
  const base::Clock* clock = nullptr;  // nullptr: the system clock
};

// Credentials from a credential file's JSON: "service_account" or
// "authorized_user" (anything else fails with `unknown credential type: "x"`).
// The private key of a service account is read here, so a bad key fails now.
Result<Credentials> CredentialsFromJSON(std::string_view json, std::span<const std::string> scopes,
                                        const Options& options = {});
// As CredentialsFromJSON, refusing every type but `want`.
Result<Credentials> CredentialsFromJSONWithType(std::string_view json, CredentialType want,
                                                std::span<const std::string> scopes,
                                                const Options& options = {});

// Application default credentials, in Google's order:
// GOOGLE_APPLICATION_CREDENTIALS, then gcloud's well-known file
// (CLOUDSDK_CONFIG or ~/.config/gcloud, "application_default_credentials.json"),
// then the metadata server when OnGoogleCloud() holds.
Result<Credentials> FindDefaultCredentials(const Context& ctx, std::span<const std::string> scopes,
                                           const Options& options = {});

// True when the metadata server may be asked: GCE_METADATA_HOST is set, or
// the machine's firmware names Google (the seam below).
bool OnGoogleCloud();
// The machine's own answer; by default the DMI product name on Linux.
base::Replaceable<std::function<bool()>>& MachineIsGoogleCloudSeam();
// The host asked when GCE_METADATA_HOST is unset (tests point it elsewhere).
base::Replaceable<std::function<std::string()>>& DefaultMetadataHostSeam();

// Token sources, for callers that build their own credentials.
std::shared_ptr<TokenSource> NewMetadataTokenSource(std::span<const std::string> scopes,
                                                    const Options& options = {});
// Hands out the cached token while it is valid for 10 more seconds and asks
// `inner` otherwise.
std::shared_ptr<TokenSource> ReuseTokenSource(std::shared_ptr<TokenSource> inner,
                                              const Options& options = {});

// The bytes a token endpoint may answer with; longer replies are errors.
inline constexpr size_t kMaxTokenReplyBytes = 1 << 20;
// The biggest credential file read.
inline constexpr size_t kMaxCredentialFileBytes = 1 << 20;

}  // namespace kestrova::lib::gcp::auth

#endif  // KESTROVA_LIB_GCP_AUTH_AUTH_H_
