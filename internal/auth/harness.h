// HarnessTokenSource mints "harness" tokens that attribute the user's tool
// calls to an agent registered for the organisation (by a fixed harness key
// or by the MCP client name the agent reported), caches and renews them,
// backs off after failures, and falls back to the user's own token when the
// platform says attribution is unavailable.
//
//   auto src = NewHarnessTokenSource(api_url, "claude-code", false, mgr->AccessTokenFunc(),
//   nullptr, logf, false); TokenFunc token = HarnessTokenFunc(src.get());
//
// Threading: Token may be called from many threads; one lock serialises it,
// the user token function and the mint request included. Lock order: this
// lock before the sign-in manager's. SetClientName takes no lock.
#ifndef KESTROVA_INTERNAL_AUTH_HARNESS_H_
#define KESTROVA_INTERNAL_AUTH_HARNESS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"

namespace kestrova::auth {

extern const Error ErrHarnessNotSupported;            // mint answered 400
extern const Error ErrHarnessNotPermitted;            // 403
extern const Error ErrHarnessMintingUnsupported;      // 404 or 405
extern const Error ErrNoRegisteredAgent;              // 409
extern const Error ErrHarnessAttributionUnavailable;  // Token cannot attribute and may not degrade

struct HarnessSubject {
  std::string Harness;
  std::string ClientName;
  bool Empty() const;
  std::string Label() const;
  // {"harness": ...} or {"client_name": ...}.
  Result<std::string> Body() const;
};
HarnessSubject MakeHarnessSubject(std::string_view harness, std::string_view client_name);

struct HarnessToken {
  std::string AccessToken;
  WallTime ExpiresAt{};  // zero when the answer gave no positive expiry
  std::string Harness;
  std::string AgentID;
  std::string AgentName;
  std::string AZP;
};

// Receives each finished notice.
using LogFunc = std::function<void(const std::string& notice)>;

std::string HarnessMintURL(std::string_view api_url);
// One mint request. A null client is a process-wide one with a 30 s timeout.
Result<HarnessToken> MintHarnessToken(const Context& ctx, std::string_view api_url,
                                      const HarnessSubject& subject, const lib::net::Client* client,
                                      std::string_view user_token, const Clock* clock = nullptr);

class HarnessTokenSource {
 public:
  enum class AttributionState { kUnresolved = 0, kAttributed = 1, kUnavailable = 2 };

  HarnessTokenSource(std::string api_url, std::string harness, bool await_client, TokenFunc user,
                     const lib::net::Client* client, LogFunc logf, bool degrade,
                     const Clock* clock);
  HarnessTokenSource(const HarnessTokenSource&) = delete;
  HarnessTokenSource& operator=(const HarnessTokenSource&) = delete;

  Result<std::string> Token(const Context& ctx);
  void SetClientName(std::string_view name);

 private:
  using Duration = std::chrono::nanoseconds;
  WallTime Now() const;
  void SyncClientNameLocked();
  std::optional<HarnessSubject> ResolveSubjectLocked() const;
  bool FreshLocked(WallTime now) const;
  bool AliveLocked(WallTime now) const;
  void MarkUnavailableLocked(const Error& cause, Duration d);
  void AnnounceLocked(AttributionState s, const std::string& notice);
  Result<std::string> UnattributedLocked(const Context& ctx, const std::optional<Error>& cause);
  Result<std::string> OnVerdictLocked(const Context& ctx, const HarnessSubject& subject,
                                      const Error& err);

  const std::string api_url_;
  const std::string harness_;
  const TokenFunc user_;
  const lib::net::Client* const client_;
  const LogFunc logf_;
  const bool degrade_;
  const Clock* const clock_;
  std::atomic<std::shared_ptr<const std::string>> pending_name_;

  std::mutex mu_;
  std::string token_;
  WallTime expires_at_{};
  bool await_client_;
  std::string client_name_;
  AttributionState state_ = AttributionState::kUnresolved;
  AttributionState announced_state_ = AttributionState::kUnresolved;
  WallTime unavailable_until_{};
  std::optional<Error> prior_verdict_;
  Duration backoff_{0};
  WallTime next_retry_{};
  std::optional<Error> last_mint_err_;
};

// Null when `user` is empty, `api_url` is blank, or the trimmed harness is
// empty and `await_client` is off. A null clock is the system clock.
std::unique_ptr<HarnessTokenSource> NewHarnessTokenSource(
    std::string api_url, std::string_view harness, bool await_client, TokenFunc user,
    const lib::net::Client* client, LogFunc logf, bool degrade, const Clock* clock = nullptr);

// The token function of a source (which must outlive it); a null source
// fails with "no harness token source configured".
TokenFunc HarnessTokenFunc(HarnessTokenSource* source);

}  // namespace kestrova::auth

#endif  // KESTROVA_INTERNAL_AUTH_HARNESS_H_
