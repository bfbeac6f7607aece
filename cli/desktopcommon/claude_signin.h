// When the gateway finds that the user's own Claude sign-in, passed through
// with a model request, was rejected: the rejected token is remembered on
// disk by its fingerprint, a refused request becomes an authentication
// error Claude shows, and a request another route served warns once. A
// monitor checks the sign-in every minute while a pass-through launch runs.
//
//   std::optional<lib::net::Response> r =
//       ObserveClaudeLoginRejected(head, bearer, [&] { return reauth.IssueLink(); }, warner);
//   std::thread t = StartClaudeOAuthMonitor(ctx, check, writer);   // joined by its owner
//
// Threading: everything here may be called from any request task at once;
// the process-wide sets decide atomically which caller warns.
#ifndef KESTROVA_CLI_DESKTOPCOMMON_CLAUDE_SIGNIN_H_
#define KESTROVA_CLI_DESKTOPCOMMON_CLAUDE_SIGNIN_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::cli::desktopcommon {

// The rejection mark on an upstream answer, and its value for Claude.
inline constexpr char kLoginRejectedHeader[] = "x-kv-login-credential-rejected";
inline constexpr char kClaudeOAuthRejected[] = "claude_oauth";
inline constexpr std::chrono::seconds kClaudeOAuthMonitorInterval{60};
inline constexpr std::chrono::seconds kClaudeOAuthMonitorMaxBackoff{900};

// The lower-case hex SHA-256 of the token.
std::string TokenFingerprint(std::string_view token);
// Writes the fingerprint and a line feed to `path` (0600), creating its
// folder (0700) first.
lib::base::Status RecordRejectedToken(const std::string& path, std::string_view token);
// Whether `path` holds the token's fingerprint; an unreadable file: no.
bool TokenRejected(const std::string& path, std::string_view token);

// "claude-rejected-token" in the configuration folder; replaceable.
extern std::function<std::string()> claudeRejectedTokenPath;
lib::base::Status RecordRejectedClaudeToken(std::string_view token);
bool ClaudeTokenRejected(std::string_view token);

using LinkFunc = std::function<std::string()>;
using WarnFunc = std::function<void(std::string_view)>;

// The answer's body replaced by an authentication error with `message`;
// the status stays.
void ReplaceWithUpstreamAuthError(lib::net::Response& answer, std::string_view message);

// For an upstream answer's head: nothing unless it carries the Claude
// rejection mark and the request passed `bearer` through. Then the token is
// recorded; a 401 gives the answer to send instead (the upstream body is
// dropped), an answer below 400 warns once per token in this process.
std::optional<lib::net::Response> ObserveClaudeLoginRejected(const lib::net::Response& head,
                                                             std::string_view bearer,
                                                             const LinkFunc& link,
                                                             const WarnFunc& warn);

// ObserveClaudeLoginRejected without a re-authentication link: the hook of
// the local inference broker (broker::Options::observe_claude_answer).
std::optional<lib::net::Response> ObserveBrokerClaudeAnswer(const lib::net::Response& head,
                                                            std::string_view bearer,
                                                            const WarnFunc& warn);

// Resolves the user's Claude sign-in; an error when it is unusable.
using OAuthCheck = std::function<lib::base::Status(const lib::base::Context&)>;
// Checks every interval of `clock` until `ctx` ends, spacing checks out
// while the sign-in stays broken, and says when it breaks and recovers.
void RunClaudeOAuthMonitor(const lib::base::Context& ctx, const OAuthCheck& check,
                           const WarnFunc& out, const lib::base::Clock& clock);
// RunClaudeOAuthMonitor on the system clock, on a thread the caller joins.
std::thread StartClaudeOAuthMonitor(const lib::base::Context& ctx, OAuthCheck check, WarnFunc out);

}  // namespace kestrova::cli::desktopcommon

#endif  // KESTROVA_CLI_DESKTOPCOMMON_CLAUDE_SIGNIN_H_
