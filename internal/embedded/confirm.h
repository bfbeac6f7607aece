// ConfirmationStore holds calls that wait for the user's approval between
// three steps: Prepare records the call and hands out a confirmation id,
// Approve turns that id into a one-time token, Consume takes the token back.
// One store per gateway, in memory only, shared by every built-in provider.
//
//   auto store = NewConfirmationStore(std::chrono::hours(6));
//   std::string id = store->Prepare("git", "git_push", args, preview, dec, rev);
//   auto token = store->Approve("git", "git_push", id);   // nullopt if refused
//   auto action = store->Consume(*token);                 // nullopt the 2nd time
//
// An entry expires when the clock is strictly after its ExpiresAt (creation
// plus the time to live; approval does not extend it). Every operation first
// removes expired entries. Thread-safe.
#ifndef KESTROVA_INTERNAL_EMBEDDED_CONFIRM_H_
#define KESTROVA_INTERNAL_EMBEDDED_CONFIRM_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/mcp/types.h"

namespace kestrova::embedded {

namespace base = ::kestrova::lib::base;
namespace mcp = ::kestrova::lib::mcp;
using Json = mcp::Json;

struct PendingAction {
  std::string ProviderSlug;
  std::string ToolName;
  // A deep copy of the call's arguments made through JSON text; null when
  // the arguments could not be copied.
  Json Args;
  std::string Preview;
  std::string DecisionID;
  std::string PolicyRevision;
  base::WallTime ExpiresAt;
  std::string ConfirmationID;
};

class ConfirmationStore {
 public:
  // `clock` must outlive the store.
  explicit ConfirmationStore(std::chrono::nanoseconds ttl,
                             const base::Clock& clock = base::SystemClock());
  ConfirmationStore(const ConfirmationStore&) = delete;
  ConfirmationStore& operator=(const ConfirmationStore&) = delete;

  // Records the call for (slug, tool), replacing an earlier one, and returns
  // a fresh confirmation id (a random UUID).
  std::string Prepare(const std::string& provider_slug, const std::string& tool_name,
                      const Json& args, const std::string& preview, const std::string& decision_id,
                      const std::string& policy_revision);
  // A one-time token for the prepared call, or nullopt when nothing live is
  // prepared or `confirmation_id` is non-empty and differs. An empty id
  // approves whatever is prepared for (slug, tool).
  std::optional<std::string> Approve(const std::string& provider_slug, const std::string& tool_name,
                                     const std::string& confirmation_id);
  // The approved action; the token is gone afterwards whatever the outcome.
  std::optional<PendingAction> Consume(const std::string& token);
  // Removes expired entries.
  void Cleanup();

  std::chrono::nanoseconds TTL() const { return ttl_; }

 private:
  void removeExpiredLocked();

  std::mutex mu_;
  std::map<std::string, PendingAction> pending_;   // by token
  std::map<std::string, PendingAction> prepared_;  // by slug NUL tool
  const std::chrono::nanoseconds ttl_;
  const base::Clock& clock_;
};

std::shared_ptr<ConfirmationStore> NewConfirmationStore(
    std::chrono::nanoseconds ttl, const base::Clock& clock = base::SystemClock());

}  // namespace kestrova::embedded

#endif  // KESTROVA_INTERNAL_EMBEDDED_CONFIRM_H_
