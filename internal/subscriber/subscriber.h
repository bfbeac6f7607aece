// The user's own Claude and Codex sign-ins, read where the Claude and Codex
// command lines keep them, for a launch whose organisation wants them passed
// through to the gateway. An expired Claude token is renewed by letting the
// Claude command line refresh it, once for all concurrent callers. Tokens
// never appear in an error text: the Claude command line's error output is
// cut, cleaned and has both tokens replaced before it reaches a message.
//
//   ASSIGN_OR_RETURN(launch::SubscriberLoader loader,
//                    SessionOAuthResolver(ctx, "claude", cred.requires_client_oauth));
//
// Nothing is cached between calls: each resolution reads the environment
// and files again. Every function may be called from any thread.
#ifndef KESTROVA_INTERNAL_SUBSCRIBER_SUBSCRIBER_H_
#define KESTROVA_INTERNAL_SUBSCRIBER_SUBSCRIBER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/launch/launch.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::subscriber {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::base::WallTime;

// The prefix the Claude service gives its OAuth access tokens.
inline constexpr std::string_view kClaudeOAuthPrefix = "sk-ant-oat";
inline constexpr size_t kChildErrorTail = 2048;

// The inner record of the Claude command line's stored credential.
struct ClaudeCredential {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at_ms = 0;  // 0: not recorded
  std::vector<std::string> scopes;
};

struct ClaudeSubscriberAuth {
  std::string token;
  std::vector<std::string> scopes;
};

// The store's two halves: read the stored bytes, and renew the stored
// credential (the Claude command line writes it back).
struct ClaudeStore {
  std::function<Result<std::string>(const Context&)> load;
  std::function<Status(const Context&, const ClaudeCredential&)> refresh;
};

Result<ClaudeCredential> DecodeClaudeOAuthCredential(std::string_view bytes);
// The trimmed token, or why it cannot be used (expires within a minute of
// `now`).
Result<std::string> ValidateClaudeOAuthToken(std::string_view token, int64_t expires_at_ms,
                                             WallTime now);
std::vector<std::string> ClaudeSubscriberScopes(const std::vector<std::string>& scopes);

// The process-wide Claude credential lock: held while an expired stored
// token is refreshed and while a rejected one is renewed, so the two never
// run the Claude command line together.
std::mutex& ClaudeCredentialLock();

// Given a valid stored token and the record it came from, the token to use
// and its record: a renewed one when the model provider had rejected this
// one. The command line installs its renewal once at start; with none
// installed the stored token is used as found.
using ClaudeTokenRenewer = std::function<std::pair<std::string, ClaudeCredential>(
    const Context&, const std::string& token, const ClaudeStore& store,
    const ClaudeCredential& current, WallTime now)>;
void SetClaudeTokenRenewer(ClaudeTokenRenewer renewer);
// Whether the model provider rejected a token (recorded by the command
// line, which installs the check once at start); with none installed no
// token counts as rejected.
using ClaudeTokenRejectedCheck = std::function<bool(std::string_view token)>;
void SetClaudeTokenRejectedCheck(ClaudeTokenRejectedCheck check);

// The usable stored token: valid as read (through the installed renewer),
// else refreshed under the Claude credential lock (a caller that waited
// reads again first).
Result<std::string> ResolveStoredClaudeOAuthToken(const Context& ctx, const ClaudeStore& store,
                                                  WallTime now);
// The usable token with the stored record it came from.
Result<std::pair<std::string, ClaudeCredential>> ResolveStoredClaudeOAuthCredential(
    const Context& ctx, const ClaudeStore& store, WallTime now);
// CLAUDE_CODE_OAUTH_TOKEN, else the Claude command line's store.
Result<std::string> ResolveClaudeOAuthToken(const Context& ctx);
// The token with its scopes: CLAUDE_CODE_OAUTH_SCOPES (words) beside the
// variable, else the stored record's; the default scope when none remain.
Result<ClaudeSubscriberAuth> ResolveClaudeSubscriberAuth(const Context& ctx);

// The Claude configuration folder and whether CLAUDE_CONFIG_DIR named it.
Result<std::pair<std::string, bool>> ClaudeConfigDir();
// ".credentials.json" there, refreshed by "claude auth login --claudeai".
Result<ClaudeStore> ClaudeOAuthCredentialStore();
Status RefreshClaudeOAuthCredential(const Context& ctx, const std::string& dir, bool from_env,
                                    const ClaudeCredential& cred);
std::string ClaudeKeychainService(
    const std::function<std::optional<std::string>(std::string_view)>& lookup);
std::string ClaudeKeychainAccount();

// The last `limit` bytes of a child's output; Write never fails.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  size_t Write(std::string_view bytes);
  const std::string& String() const { return data_; }
  // After truncation, without the first (incomplete) line.
  std::string Tail() const;
  bool truncated() const { return truncated_; }

 private:
  size_t limit_;
  std::string data_;
  bool truncated_ = false;
};
// Terminal control sequences, invalid UTF-8 and control characters
// removed; line ends made "\n"; at most two in a row.
std::string SanitizeChildOutput(std::string_view text);
std::string RedactClaudeOAuthSecrets(std::string text, const std::vector<std::string>& secrets);

// Whether OpenAI rejected a ChatGPT token (recorded by the Codex Desktop
// session, which installs the check); with none installed no token counts
// as rejected.
using CodexTokenRejectedCheck = std::function<bool(std::string_view token)>;
void SetCodexTokenRejectedCheck(CodexTokenRejectedCheck check);

// "auth.json" of the Codex home: the access token and ChatGPT account id. A
// token the installed check reports as rejected is refused.
Result<launch::SubscriberCredential> ResolveCodexOAuthToken(WallTime now);
// The `exp` of a three-part JWT, or nullopt.
std::optional<WallTime> JwtExpiry(std::string_view token);

// The loader of a governed launch: none unless the organisation wants the
// sign-in passed through; "claude" checks its sign-in first, "codex" and
// "kilo" theirs.
Result<launch::SubscriberLoader> SessionOAuthResolver(const Context& ctx, std::string_view client,
                                                      bool requires_client_oauth);
// A headless run passes CLAUDE_CODE_OAUTH_TOKEN through when it is set.
launch::SubscriberLoader HeadlessOAuth(const Context& ctx);
// The usable token, refused when even after its renewal it is one the model
// provider rejected.
Status PreflightClaudeOAuthToken(const Context& ctx);

}  // namespace kestrova::subscriber

#endif  // KESTROVA_INTERNAL_SUBSCRIBER_SUBSCRIBER_H_
