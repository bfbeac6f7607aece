/*
 * Covers the system keychain's refusal and then the fake that other tests rely on. The fake is
 * driven both through the seam, as the program would use it, and directly, with Put and Peek
 * arranging and checking state without passing through injected failures, hooks or call counts.
 */
#include "lib/platform/keychain.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/fake_keychain.h"

namespace kestrova::lib::platform {
namespace {

using Op = FakeKeychain::Op;
using base::Error;

// No override is installed, so this reaches the system backend. Callers tell "no such item" from
// "no keychain", so the two errors must not match each other.
TEST(SystemKeychain, EverythingIsUnavailableAndNotNotFound) {
  auto kc = DefaultKeychain();
  auto get = kc->Get("kestrova", "master-key");
  auto set = kc->Set("kestrova", "master-key", "x");
  auto del = kc->Delete("kestrova", "master-key");
  for (const Error& e : {get.error(), set.error(), del.error()}) {
    EXPECT_TRUE(e.Is(kErrKeychainUnavailable)) << e.Message();
    EXPECT_FALSE(e.Is(kErrKeychainNotFound));
  }
}

TEST(FakeKeychain, StoresReplacesAndDeletes) {
  auto kc = std::make_shared<FakeKeychain>();
  ScopedOverride use(KeychainSeam(), kc);
  // The reference outlives the temporary pointer because kc still owns the object.
  Keychain& k = *DefaultKeychain();

  auto missing = k.Get("kestrova", "master-key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrKeychainNotFound));
  EXPECT_FALSE(missing.error().Is(kErrKeychainUnavailable));

  ASSERT_TRUE(k.Set("kestrova", "master-key", "one").has_value());
  ASSERT_TRUE(k.Set("kestrova", "master-key-next", "next").has_value());
  ASSERT_TRUE(k.Set("other", "master-key", "elsewhere").has_value());
  // Same service and account as the first Set, so it replaces "one" and adds no item: four Sets
  // leave three items.
  ASSERT_TRUE(k.Set("kestrova", "master-key", "two").has_value());
  EXPECT_EQ(k.Get("kestrova", "master-key").value(), "two");
  EXPECT_EQ(k.Get("kestrova", "master-key-next").value(), "next");
  EXPECT_EQ(kc->Size(), 3u);

  ASSERT_TRUE(k.Delete("kestrova", "master-key").has_value());
  EXPECT_TRUE(k.Get("kestrova", "master-key").error().Is(kErrKeychainNotFound));
  EXPECT_TRUE(k.Delete("kestrova", "master-key").error().Is(kErrKeychainNotFound));
  EXPECT_EQ(kc->Peek("other", "master-key"), std::optional<std::string>("elsewhere"));
  // The four Gets include the two that found nothing, and the Deletes below include the one that
  // failed. Peek is not counted.
  EXPECT_EQ(kc->Calls(Op::kGet), 4);
  EXPECT_EQ(kc->Calls(Op::kSet), 4);
  EXPECT_EQ(kc->Calls(Op::kDelete), 2);
}

TEST(FakeKeychain, InjectedFailuresChangeNothingAndRunOut) {
  FakeKeychain kc;
  kc.Put("s", "a", "kept");
  const Error denied("user denied access");
  // The entries for kSet queue up: calls one and two get denied, call three gets
  // kErrKeychainUnavailable, and call four works.
  kc.FailOn(Op::kSet, denied, 2);
  kc.FailOn(Op::kSet, kErrKeychainUnavailable, 1);
  kc.FailOn(Op::kDelete, denied);  // every call
  // The item exists, so the not-found error of the first Get can only come from the injection.
  kc.FailOn(Op::kGet, kErrKeychainNotFound, 1);

  EXPECT_TRUE(kc.Get("s", "a").error().Is(kErrKeychainNotFound));
  EXPECT_EQ(kc.Get("s", "a").value(), "kept");
  EXPECT_TRUE(kc.Set("s", "a", "new").error().Is(denied));
  EXPECT_TRUE(kc.Set("s", "a", "new").error().Is(denied));
  EXPECT_TRUE(kc.Set("s", "a", "new").error().Is(kErrKeychainUnavailable));
  // Peek bypasses the injections and shows that the three failed Sets wrote nothing.
  EXPECT_EQ(kc.Peek("s", "a"), std::optional<std::string>("kept"));
  EXPECT_TRUE(kc.Set("s", "a", "new").has_value());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kc.Delete("s", "a").error().Is(denied));
  EXPECT_EQ(kc.Peek("s", "a"), std::optional<std::string>("new"));
  // The injection on kDelete has no limit, so it has to be cleared before a Delete can succeed.
  kc.ClearFailures();
  EXPECT_TRUE(kc.Delete("s", "a").has_value());
}

TEST(FakeKeychain, RacesBetweenCalls) {
  FakeKeychain kc;
  // Write then read back: another process's write lands in between, once.
  kc.RaceNextSet("theirs");
  // Set still reports success: the other write lands after the store and before the return, so
  // only a read-back reveals it.
  ASSERT_TRUE(kc.Set("kestrova", "master-key", "ours").has_value());
  EXPECT_EQ(kc.Get("kestrova", "master-key").value(), "theirs");
  // The hook was used up by the first Set, so this write stays.
  ASSERT_TRUE(kc.Set("kestrova", "master-key", "ours").has_value());
  EXPECT_EQ(kc.Get("kestrova", "master-key").value(), "ours");

  // Read says not found, then another process creates the item.
  kc.RaceNextGet("created meanwhile");
  // The answer was settled before the hook stored the item; the next Get finds it.
  EXPECT_TRUE(kc.Get("kestrova", "master-key-next").error().Is(kErrKeychainNotFound));
  EXPECT_EQ(kc.Get("kestrova", "master-key-next").value(), "created meanwhile");

  // A general hook: the item comes back right after it is deleted.
  kc.AfterNext(Op::kDelete, [](FakeKeychain& k, std::string_view s, std::string_view a) {
    k.Put(s, a, "resurrected");
  });
  ASSERT_TRUE(kc.Delete("kestrova", "master-key").has_value());
  EXPECT_EQ(kc.Peek("kestrova", "master-key"), std::optional<std::string>("resurrected"));
}

TEST(FakeKeychain, BadData) {
  FakeKeychain kc;
  kc.Put("kestrova", "master-key", "c2VjcmV0");
  // Keeps three characters and adds two: "c2VjcmV0" reads as "c2V!!".
  kc.CorruptReads([](std::string_view stored) { return std::string(stored.substr(0, 3)) + "!!"; });
  EXPECT_EQ(kc.Get("kestrova", "master-key").value(), "c2V!!");
  EXPECT_TRUE(kc.Get("kestrova", "absent").error().Is(kErrKeychainNotFound));
  // The damage is done on the way out of Get, so the stored value is unchanged and reads normally
  // again once the function is removed.
  EXPECT_EQ(kc.Peek("kestrova", "master-key"), std::optional<std::string>("c2VjcmV0"));
  kc.CorruptReads(nullptr);
  EXPECT_EQ(kc.Get("kestrova", "master-key").value(), "c2VjcmV0");
}

TEST(FakeKeychain, ConcurrentWriters) {
  FakeKeychain kc;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; kc is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&kc, t] {
      for (int i = 0; i < 100; ++i) {
        std::string account = std::to_string(t) + "/" + std::to_string(i);
        ASSERT_TRUE(kc.Set("s", account, account).has_value());
        ASSERT_EQ(kc.Get("s", account).value(), account);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 100 accounts, with no two names alike, since each starts with its thread's
  // number.
  EXPECT_EQ(kc.Size(), 800u);
  EXPECT_EQ(kc.Calls(Op::kSet), 800);
}

}  // namespace
}  // namespace kestrova::lib::platform
