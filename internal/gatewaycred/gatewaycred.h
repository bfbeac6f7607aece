// The per-launch session at the platform's LLM gateway: an opaque gateway
// key with its expiry and the client settings the organisation resolved.
// The inference broker asks for the key on every model request; a key that
// expires within five minutes is renewed first (the replaced session is
// revoked), and the launch revokes the session when it ends.
//
//   ASSIGN_OR_RETURN(auto cred, Acquire(ctx, {.api_url = cfg.Platform.APIURL, .client = "claude",
//                                             .token = tokens, .http = &client}));
//   ASSIGN_OR_RETURN(std::string key, cred->CurrentKey(ctx));
//
// Threading: CurrentKey and Release may be called from any thread; they are
// serialised on the credential's lock, so concurrent callers of an expiring
// key wait for one renewal and share its key. The other members are set at
// acquisition and read-only afterwards.
#ifndef KESTROVA_INTERNAL_GATEWAYCRED_GATEWAYCRED_H_
#define KESTROVA_INTERNAL_GATEWAYCRED_GATEWAYCRED_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::secrets {
class SecretAccessor;
}

namespace kestrova::gatewaycred {

using lib::base::Clock;
using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::base::WallTime;

// The user's platform access token.
using TokenFunc = std::function<Result<std::string>(const Context&)>;

// A key this close to its expiry is renewed before use.
inline constexpr std::chrono::minutes kRenewBefore{5};
// Revocations that must not depend on the caller's context get this long.
inline constexpr std::chrono::seconds kRevokeTimeout{5};
// Error bodies are read up to this many bytes.
inline constexpr size_t kErrorBodyLimit = 2048;

struct AcquireOptions {
  // The platform API URL (trailing "/" removed here).
  std::string api_url;
  std::string client;  // "claude", "codex", "claude-desktop", ...
  TokenFunc token;
  const lib::net::Client* http = nullptr;  // required; must outlive the credential
  // Product and environment for the usage scope.
  std::string product = "kestrova";
  std::string environment = "prod";
  // Extra members of the creation body (the Codex Desktop report and
  // catalogue fields), added after `client` and `capability_schema_version`.
  std::vector<std::pair<std::string, std::string>> extra_json_fields;
  // Where the session line goes (the process's standard error).
  std::function<void(std::string_view)> notice;
  const Clock* clock = nullptr;  // nullptr: the system clock
};

// One model route of a governed session: Codex shows and sends `alias`; the
// platform's gateway answers it with `upstream_model`. A context window of 0
// is unknown.
struct CodexRouteModel {
  std::string alias;
  std::string upstream_model;
  int64_t context_window = 0;
  bool operator==(const CodexRouteModel&) const = default;
};

class Credential {
 public:
  // The key to send now, renewing the session first when it expires within
  // kRenewBefore. A failed renewal keeps the old key, id and expiry.
  Result<std::string> CurrentKey(const Context& ctx);
  // Revokes an owned session (DELETE); 200, 204 and 404 count as revoked.
  // Not owned: nothing to do. May be called again.
  Status Release(const Context& ctx);
  // "headless (no settings resolved)", the preset, or "v<N> (preset <p>)".
  std::string ProfileLabel() const;

  // Read-only after acquisition.
  std::string gateway_url;  // always on the configured API host
  std::string client_name;
  std::map<std::string, std::string> config;
  std::map<std::string, std::string> model_presentation;  // upstream -> presented
  std::vector<std::string> allowed_models;
  bool model_discovery = false;
  std::vector<CodexRouteModel> codex_models;  // cleaned
  std::vector<std::string> warnings;
  runtimecaps::RuntimeCapabilities capabilities;
  std::string resolved_profile_slug;
  uint32_t resolved_profile_version = 0;
  bool requires_client_oauth = false;
  std::string usage_scope;
  bool headless = false;

  // Under the lock (exposed for tests and the launch summary).
  std::string Key() const;
  std::string ID() const;
  std::optional<WallTime> ExpiresAt() const;
  bool Owned() const { return owned_; }
  // The user's platform access token function the session was opened with;
  // empty for headless and fixed keys.
  const TokenFunc& AccessTokenFunc() const { return token_; }

  // A credential with a fixed key that is never renewed or revoked (tests
  // and callers that hold a key of their own). With an expiry, CurrentKey
  // fails once it is near: there is nothing to renew it from.
  static std::unique_ptr<Credential> Fixed(std::string key, std::string gateway_url,
                                           std::optional<WallTime> expires_at = std::nullopt);

 private:
  friend Result<std::unique_ptr<Credential>> Acquire(const Context&, const AcquireOptions&);
  friend Result<std::unique_ptr<Credential>> AcquireHeadless(
      const Context&, std::string_view, std::string_view, std::string_view,
      std::unique_ptr<secrets::SecretAccessor>);
  Status RevokeLocked(const Context& ctx, const std::string& delete_url);

  mutable std::mutex mu_;
  std::string key_;
  std::string id_;
  std::string delete_url_;
  std::optional<WallTime> expires_at_;  // nullopt: never needs renewal
  bool owned_ = false;
  TokenFunc token_;
  const lib::net::Client* http_ = nullptr;
  std::optional<AcquireOptions> renew_;  // absent for headless and fixed keys
};

// Opens a session at "<api>/llm-gateway/user/agent-sessions".
Result<std::unique_ptr<Credential>> Acquire(const Context& ctx, const AcquireOptions& options);

// A long-lived key read from the cloud secret manager (JSON api_key and
// model): never renewed or revoked, with the locked-down envelope.
Result<std::unique_ptr<Credential>> AcquireHeadless(
    const Context& ctx, std::string_view api_url, std::string_view project,
    std::string_view secret_name, std::unique_ptr<secrets::SecretAccessor> reader);

// Acquires, runs `body`, and revokes whatever `body` returned (under a
// fresh kRevokeTimeout), joining a revocation failure after body's error.
Status WithCredential(const Context& ctx, const AcquireOptions& options,
                      const std::function<Status(Credential&)>& body);

// The API URL followed by `path` when it is a path of its own ("/..."
// but not "//..."), else followed by "/llm-gateway": model traffic never
// leaves the configured API host.
std::string TrustedGatewayURL(std::string_view api_url, std::string_view path);

// The trimmed error.message of a gateway error body, or "".
std::string GatewayErrorMessage(std::string_view body);
// "<message> (HTTP <status>)", else "HTTP <status>: <trimmed body>".
std::string GatewayHTTPError(int status, std::string_view body);
// The error for a gateway that still wants a default launch profile (400
// "no default runtime profile..."), else nullopt.
std::optional<Error> NoDefaultProfileError(int status, std::string_view body,
                                           std::string_view client);

// One line of printable ASCII: blanks folded to single spaces, everything
// else outside "!".."~" removed, cut to 512 bytes.
std::string LaunchLineText(std::string_view text);
std::vector<std::string> SanitizeLaunchWarnings(const std::vector<std::string>& warnings);
// Trimmed, without empty names, names with blanks or brackets or a "[1m]"
// suffix, and duplicates; sorted. Empty when nothing survives.
std::vector<std::string> SanitizeAllowedModels(const std::vector<std::string>& models);
// The trimmed name without a trailing "[1m]" (any case) when something
// stands before it and that is not white space.
std::string StripContextWindowSuffix(std::string_view name);
// Non-empty, without white space around it, without a "[1m]" suffix and without
// space, tab, CR, LF, "[" or "]": the form of a model id, a presented name
// or a route alias.
bool IsCleanModelID(std::string_view id);
// In order, at most 256: aliases trimmed, clean and unique; upstream models
// trimmed; a negative context window 0. Bad routes are dropped.
std::vector<CodexRouteModel> SanitizeCodexRouteModels(const std::vector<CodexRouteModel>& routes);
// Upstream -> presented names that apply to `config`'s values: keys that
// are configured ids, names clean, unique and no configured id themselves
// (the first key in sorted order keeps a shared name). Empty when nothing
// survives.
std::map<std::string, std::string> SanitizeModelPresentation(
    const std::map<std::string, std::string>& config,
    const std::map<std::string, std::string>& presentation);

// The launch summary on standard error: "kestrova: governed <client>
// session using <label> settings v<N>", the models line and the warnings.
std::string GovernedSessionLine(std::string_view client, uint32_t version);
// The cleaned name, with " (1M)" in place of a "[1m]" suffix.
std::string LaunchModelName(std::string_view name);
// `value`'s presented name, its "[1m]" suffix kept as written; `value`
// unchanged when its id has none.
std::string PresentModelValue(std::string_view value,
                              const std::map<std::string, std::string>& presentation);
// A copy of `config` with presented names in place of upstream ones (not
// for "advisorModel"), a "[1m]" suffix kept.
std::map<std::string, std::string> PresentClientConfig(
    const std::map<std::string, std::string>& config,
    const std::map<std::string, std::string>& presentation);
// "kestrova: models - Default: x | Haiku: y | Advisor: z", or "".
std::string GovernedModelsLine(std::string_view client,
                               const std::map<std::string, std::string>& config,
                               const std::map<std::string, std::string>& presentation);
std::vector<std::string> GovernedLaunchSummaryLines(const Credential& cred);
void PrintGovernedLaunchSummary(const std::function<void(std::string_view)>& writer,
                                const Credential& cred);

}  // namespace kestrova::gatewaycred

#endif  // KESTROVA_INTERNAL_GATEWAYCRED_GATEWAYCRED_H_
