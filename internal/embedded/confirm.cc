/*
 * Keeps waiting calls in two maps under one mutex: prepared_ holds at most one per provider and
 * tool, pending_ holds approved ones by token. Approve moves an entry from the first to the second
 * with its ExpiresAt unchanged, and Consume takes it out. No thread runs in the background, so an
 * expired entry stays in memory until the next operation sweeps it.
 */
#include "internal/embedded/confirm.h"

#include <utility>

#include "lib/base/uuid.h"

namespace kestrova::embedded {

namespace {

// The NUL keeps pairs apart that would otherwise join to the same text, such as "a" with "bc" and
// "ab" with "c".
std::string confirmationKey(const std::string& slug, const std::string& tool) {
  std::string key = slug;
  key.push_back('\0');
  key += tool;
  return key;
}

// Through JSON text, so the copy holds JSON numbers and shares nothing.
Json deepCopy(const Json& args) {
  // dump() throws on text that is not valid UTF-8; the call is then still recorded, with null
  // arguments.
  try {
    return Json::parse(args.dump());
  } catch (const std::exception&) {
    return Json();
  }
}

}  // namespace

ConfirmationStore::ConfirmationStore(std::chrono::nanoseconds ttl, const base::Clock& clock)
    : ttl_(ttl), clock_(clock) {}

std::shared_ptr<ConfirmationStore> NewConfirmationStore(std::chrono::nanoseconds ttl,
                                                        const base::Clock& clock) {
  return std::make_shared<ConfirmationStore>(ttl, clock);
}

// The caller must hold mu_, which is not recursive, so this must not lock it again.
void ConfirmationStore::removeExpiredLocked() {
  const base::WallTime now = clock_.Now();
  std::erase_if(pending_, [&](const auto& kv) { return now > kv.second.ExpiresAt; });
  std::erase_if(prepared_, [&](const auto& kv) { return now > kv.second.ExpiresAt; });
}

std::string ConfirmationStore::Prepare(const std::string& provider_slug,
                                       const std::string& tool_name, const Json& args,
                                       const std::string& preview, const std::string& decision_id,
                                       const std::string& policy_revision) {
  // The id and the copy are made before locking, so large arguments don't hold up other callers.
  std::string id = base::NewUUIDv4();
  Json copy = deepCopy(args);
  std::lock_guard lock(mu_);
  removeExpiredLocked();
  prepared_[confirmationKey(provider_slug, tool_name)] = PendingAction{
      .ProviderSlug = provider_slug,
      .ToolName = tool_name,
      .Args = std::move(copy),
      .Preview = preview,
      .DecisionID = decision_id,
      .PolicyRevision = policy_revision,
      .ExpiresAt = clock_.Now() + std::chrono::duration_cast<base::WallTime::duration>(ttl_),
      .ConfirmationID = id,
  };
  return id;
}

std::optional<std::string> ConfirmationStore::Approve(const std::string& provider_slug,
                                                      const std::string& tool_name,
                                                      const std::string& confirmation_id) {
  std::lock_guard lock(mu_);
  removeExpiredLocked();
  auto it = prepared_.find(confirmationKey(provider_slug, tool_name));
  if (it == prepared_.end()) return std::nullopt;
  // A wrong id leaves the entry in place, and the right one can still approve it.
  if (!confirmation_id.empty() && confirmation_id != it->second.ConfirmationID) {
    return std::nullopt;
  }
  std::string token = base::NewUUIDv4();
  // The entry has to be moved before the erase, which invalidates the iterator.
  pending_.emplace(token, std::move(it->second));
  prepared_.erase(it);
  return token;
}

std::optional<PendingAction> ConfirmationStore::Consume(const std::string& token) {
  std::lock_guard lock(mu_);
  removeExpiredLocked();
  auto it = pending_.find(token);
  if (it == pending_.end()) return std::nullopt;
  PendingAction action = std::move(it->second);
  pending_.erase(it);
  // The clock may have passed ExpiresAt since the sweep above. The token is already erased by
  // then, so it cannot be tried again.
  if (clock_.Now() > action.ExpiresAt) return std::nullopt;
  return action;
}

void ConfirmationStore::Cleanup() {
  std::lock_guard lock(mu_);
  removeExpiredLocked();
}

}  // namespace kestrova::embedded
