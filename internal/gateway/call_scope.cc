/*
 * Tracks the open scope in a thread-local pointer and keeps values by owner address in a short,
 * linearly searched list.
 */
#include "internal/gateway/call_scope.h"

namespace kestrova::gateway {
namespace {

thread_local CallScope* current_scope = nullptr;

}  // namespace

CallScope::CallScope(Mode mode)
    : owns_(mode == kFresh || current_scope == nullptr), previous_(current_scope) {
  if (owns_) current_scope = this;
}

// Writes back the saved pointer, so scopes must end in reverse order on the thread that opened
// them.
CallScope::~CallScope() {
  if (owns_) current_scope = previous_;
}

CallScope* CallScope::Current() { return current_scope; }

std::shared_ptr<const void> CallScope::Find(const void* owner) const {
  for (const auto& [who, value] : kept_) {
    if (who == owner) return value;
  }
  return nullptr;
}

void CallScope::Keep(const void* owner, std::shared_ptr<const void> value) {
  for (auto& [who, kept] : kept_) {
    if (who == owner) {
      kept = std::move(value);
      return;
    }
  }
  kept_.emplace_back(owner, std::move(value));
}

}  // namespace kestrova::gateway
