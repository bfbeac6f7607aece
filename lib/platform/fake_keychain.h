// FakeKeychain: an in-memory Keychain for tests of any folder. It can be told
// to fail, to race (another writer acting right after a call) and to return
// bad data.
//
//   auto kc = std::make_shared<platform::FakeKeychain>();
//   platform::ScopedOverride use(platform::KeychainSeam(), kc);
//   kc->FailOn(platform::FakeKeychain::Op::kSet, platform::kErrKeychainUnavailable);
//
// Thread-safe. Hooks run outside the fake's lock, so they may call Put.
#ifndef KESTROVA_LIB_PLATFORM_FAKE_KEYCHAIN_H_
#define KESTROVA_LIB_PLATFORM_FAKE_KEYCHAIN_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/keychain.h"

namespace kestrova::lib::platform {

class FakeKeychain final : public Keychain {
 public:
  enum class Op { kGet = 0, kSet = 1, kDelete = 2 };
  using Hook =
      std::function<void(FakeKeychain&, std::string_view service, std::string_view account)>;

  base::Result<std::string> Get(std::string_view service, std::string_view account) override;
  base::Status Set(std::string_view service, std::string_view account,
                   std::string_view secret) override;
  base::Status Delete(std::string_view service, std::string_view account) override;

  // Direct access for arranging and checking; not counted, never fails.
  void Put(std::string_view service, std::string_view account, std::string_view secret);
  void Erase(std::string_view service, std::string_view account);
  std::optional<std::string> Peek(std::string_view service, std::string_view account) const;
  size_t Size() const;

  // The next `times` calls of `op` (every call when times < 0) fail with
  // `err` and change nothing. Injections for one op queue in order.
  void FailOn(Op op, base::Error err, int times = -1);
  void ClearFailures();

  // Runs `hook` once, after the next call of `op` that is not an injected
  // failure has done its work and before it returns: another process acting
  // in between.
  void AfterNext(Op op, Hook hook);
  // Shorthand: right after the next Set, another writer stores `other` under
  // the same item, so a read-back sees `other`.
  void RaceNextSet(std::string other);
  // Shorthand: right after the next Get (found or not), another writer
  // stores `other` under the same item.
  void RaceNextGet(std::string other);

  // Every Get of an existing item returns corrupt(stored) instead; an empty
  // function stops it.
  void CorruptReads(std::function<std::string(std::string_view stored)> corrupt);

  // Calls of each operation through the Keychain interface.
  int Calls(Op op) const;

 private:
  struct Failure {
    base::Error err;
    int remaining;  // < 0: forever
  };
  using ItemKey = std::pair<std::string, std::string>;

  // Counts the call and returns the injected failure, if any.
  std::optional<base::Error> Enter(Op op);
  // Takes the pending hook of `op`.
  Hook TakeHook(Op op);

  mutable std::mutex mu_;
  std::map<ItemKey, std::string> items_;
  std::vector<Failure> failures_[3];
  Hook hooks_[3];
  std::function<std::string(std::string_view)> corrupt_;
  int calls_[3] = {0, 0, 0};
};

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_FAKE_KEYCHAIN_H_
