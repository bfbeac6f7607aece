// Renewal of a Claude sign-in the model provider rejected: when the stored
// credential resolution finds a valid-looking token that was recorded as
// rejected, a different stored token is taken if the user signed in again
// elsewhere, else the stored credential is refreshed once and read again.
// Each token is tried once per process, whether or not that works, so a
// burst of requests with one rejected token runs at most one refresh.
//
//   InstallClaudeTokenRenewal();  // once, before any command runs
//   auto [token, cred] = RenewRejectedClaudeToken(ctx, token, store, cred, now);
//
// Threading: may be called from any request task at once; the renewal
// itself holds the process-wide Claude credential lock.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_TOKEN_RENEWAL_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_TOKEN_RENEWAL_H_

#include <string>
#include <utility>

#include "internal/subscriber/subscriber.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace kestrova::cli::claudedesktop {

// The token to use and its record: the current ones unless a replacement
// was found. Never fails: an unreadable store or a failed refresh keeps the
// current token, which the caller then reports.
std::pair<std::string, subscriber::ClaudeCredential> RenewRejectedClaudeToken(
    const lib::base::Context& ctx, const std::string& token, const subscriber::ClaudeStore& store,
    const subscriber::ClaudeCredential& current, lib::base::WallTime now);

// Makes RenewRejectedClaudeToken the stored credential resolution's renewer,
// and ClaudeTokenRejected the launch preflight's check.
void InstallClaudeTokenRenewal();

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_TOKEN_RENEWAL_H_
