#include "cli/claudedesktop/token_renewal.h"

#include <mutex>
#include <optional>
#include <set>

#include "cli/desktopcommon/claude_signin.h"
#include "lib/base/utf8.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::ClaudeTokenRejected;
using desktopcommon::TokenFingerprint;

namespace {

using subscriber::ClaudeCredential;
using Found = std::pair<std::string, ClaudeCredential>;

// Fingerprints of the tokens whose renewal was attempted in this process.
struct AttemptedSet {
  std::mutex mu;
  std::set<std::string> fingerprints;
  bool Insert(const std::string& fp) {
    std::lock_guard l(mu);
    return fingerprints.insert(fp).second;
  }
};

AttemptedSet& Attempted() {
  static AttemptedSet* set = new AttemptedSet();
  return *set;
}

// A stored token other than `current` that is valid and not itself
// recorded as rejected, with its record.
std::optional<Found> StoredReplacement(const lib::base::Context& ctx,
                                       const subscriber::ClaudeStore& store,
                                       const std::string& current, lib::base::WallTime now) {
  lib::base::Result<std::string> bytes = store.load(ctx);
  if (!bytes) return std::nullopt;
  lib::base::Result<ClaudeCredential> cred = subscriber::DecodeClaudeOAuthCredential(*bytes);
  if (!cred) return std::nullopt;
  lib::base::Result<std::string> token =
      subscriber::ValidateClaudeOAuthToken(cred->access_token, cred->expires_at_ms, now);
  if (!token || *token == current || ClaudeTokenRejected(*token)) return std::nullopt;
  return Found{*token, *cred};
}

}  // namespace

std::pair<std::string, ClaudeCredential> RenewRejectedClaudeToken(
    const lib::base::Context& ctx, const std::string& token, const subscriber::ClaudeStore& store,
    const ClaudeCredential& current, lib::base::WallTime now) {
  const Found unchanged{token, current};
  if (!ClaudeTokenRejected(token) || lib::base::TrimSpace(current.refresh_token).empty())
    return unchanged;
  if (!Attempted().Insert(TokenFingerprint(token))) return unchanged;
  std::lock_guard lock(subscriber::ClaudeCredentialLock());
  // The user may have signed in again elsewhere meanwhile.
  if (std::optional<Found> found = StoredReplacement(ctx, store, token, now)) return *found;
  if (!store.refresh(ctx, current)) return unchanged;
  return StoredReplacement(ctx, store, token, now).value_or(unchanged);
}

void InstallClaudeTokenRenewal() {
  subscriber::SetClaudeTokenRenewer(RenewRejectedClaudeToken);
  subscriber::SetClaudeTokenRejectedCheck(ClaudeTokenRejected);
}

}  // namespace kestrova::cli::claudedesktop
