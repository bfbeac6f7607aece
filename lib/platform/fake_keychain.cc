/*
 * Keeps the items in a map and sends each interface call through the same steps: Enter counts it
 * and may return an injected failure, the map is read or changed, and a pending hook runs last.
 * One mutex guards all state but is released between the steps, which is what lets a hook call
 * back into the fake. The direct-access methods touch only the map.
 */
#include "lib/platform/fake_keychain.h"

namespace kestrova::lib::platform {
namespace {
size_t Index(FakeKeychain::Op op) { return static_cast<size_t>(op); }
}  // namespace

// Failed calls are counted too. With times = 2, the first call lowers remaining to 1, the second
// to 0 and drops the entry, and the third meets the next entry or none.
std::optional<base::Error> FakeKeychain::Enter(Op op) {
  std::lock_guard lock(mu_);
  ++calls_[Index(op)];
  auto& queue = failures_[Index(op)];
  if (queue.empty()) return std::nullopt;
  // Copied first, because the erase below destroys the entry.
  base::Error err = queue.front().err;
  // A negative count is never lowered, so that entry stays in front and hides later ones until
  // ClearFailures.
  if (queue.front().remaining > 0 && --queue.front().remaining == 0) queue.erase(queue.begin());
  return err;
}

FakeKeychain::Hook FakeKeychain::TakeHook(Op op) {
  std::lock_guard lock(mu_);
  // Emptying the slot under the lock makes the hook run once, even if it calls the same operation
  // itself.
  return std::exchange(hooks_[Index(op)], nullptr);
}

base::Result<std::string> FakeKeychain::Get(std::string_view service, std::string_view account) {
  if (auto err = Enter(Op::kGet)) return base::Fail(*err);
  base::Result<std::string> out = base::Fail(kErrKeychainNotFound);
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(ItemKey(service, account));
    // corrupt_ runs with mu_ held, so it must not call back into this fake.
    if (it != items_.end()) out = corrupt_ ? corrupt_(it->second) : it->second;
  }
  // The result is already fixed, so what the hook stores shows only in a later read.
  if (Hook h = TakeHook(Op::kGet)) h(*this, service, account);
  return out;
}

base::Status FakeKeychain::Set(std::string_view service, std::string_view account,
                               std::string_view secret) {
  if (auto err = Enter(Op::kSet)) return base::Fail(*err);
  {
    std::lock_guard lock(mu_);
    items_[ItemKey(service, account)] = std::string(secret);
  }
  if (Hook h = TakeHook(Op::kSet)) h(*this, service, account);
  return base::Ok();
}

base::Status FakeKeychain::Delete(std::string_view service, std::string_view account) {
  if (auto err = Enter(Op::kDelete)) return base::Fail(*err);
  bool found;
  {
    std::lock_guard lock(mu_);
    found = items_.erase(ItemKey(service, account)) > 0;
  }
  // Runs even when nothing was deleted; found keeps the state from before the hook.
  if (Hook h = TakeHook(Op::kDelete)) h(*this, service, account);
  if (!found) return base::Fail(kErrKeychainNotFound);
  return base::Ok();
}

void FakeKeychain::Put(std::string_view service, std::string_view account,
                       std::string_view secret) {
  std::lock_guard lock(mu_);
  items_[ItemKey(service, account)] = std::string(secret);
}

void FakeKeychain::Erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  items_.erase(ItemKey(service, account));
}

std::optional<std::string> FakeKeychain::Peek(std::string_view service,
                                              std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(ItemKey(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t FakeKeychain::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void FakeKeychain::FailOn(Op op, base::Error err, int times) {
  // A stored count of 0 would never be lowered or dropped in Enter, and so would fail forever.
  if (times == 0) return;
  std::lock_guard lock(mu_);
  failures_[Index(op)].push_back(Failure{std::move(err), times});
}

void FakeKeychain::ClearFailures() {
  std::lock_guard lock(mu_);
  for (auto& q : failures_) q.clear();
}

void FakeKeychain::AfterNext(Op op, Hook hook) {
  std::lock_guard lock(mu_);
  // Each operation has one slot: a second hook set before the call replaces the first, the Race
  // shorthands included.
  hooks_[Index(op)] = std::move(hook);
}

void FakeKeychain::RaceNextSet(std::string other) {
  AfterNext(Op::kSet, [other = std::move(other)](FakeKeychain& kc, std::string_view s,
                                                 std::string_view a) { kc.Put(s, a, other); });
}

void FakeKeychain::RaceNextGet(std::string other) {
  AfterNext(Op::kGet, [other = std::move(other)](FakeKeychain& kc, std::string_view s,
                                                 std::string_view a) { kc.Put(s, a, other); });
}

void FakeKeychain::CorruptReads(std::function<std::string(std::string_view)> corrupt) {
  std::lock_guard lock(mu_);
  corrupt_ = std::move(corrupt);
}

int FakeKeychain::Calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[Index(op)];
}

}  // namespace kestrova::lib::platform
