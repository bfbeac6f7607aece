// Test helpers of this folder: a clock that records every wait it is asked
// for, and signed bundles made in-process.
#ifndef KESTROVA_INTERNAL_POLICY_TEST_UTIL_H_
#define KESTROVA_INTERNAL_POLICY_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/policy/bundle.h"
#include "lib/crypto/crypto.h"
#include "lib/testing/testing.h"

namespace kestrova::policy::testing {

// A fake clock (time moves only by Advance) that also records the length of
// every Sleep, in call order, so a test can tell exactly which wait a task is
// in before moving time. A sleep's wake time is fixed in the same step that
// records it, so an Advance right after WaitForSleepCalls always counts.
// (lib/testing's FakeClock cannot be wrapped for this without that race.)
class RecordingClock final : public lib::base::Clock {
 public:
  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    // Registered before the lock: on an ended context the callback runs at
    // once, on this thread, and takes the lock itself.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const WallTime wake = now_ + std::chrono::duration_cast<WallTime::duration>(d);
    sleeps_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= wake || ctx.Done(); });
    if (now_ < wake) return lib::base::Fail(*ctx.Err());
    return lib::base::Ok();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
    cv_.notify_all();
  }
  // Waits (real time, up to 5 s) until n Sleep calls have been made; false on
  // time-out.
  bool WaitForSleepCalls(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeps_.size() >= n; });
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  size_t SleepCalls() const {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime now_{std::chrono::seconds(1767225600)};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

inline google::protobuf::Timestamp ToTimestamp(WallTime t) {
  google::protobuf::Timestamp ts;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int>(ns % 1000000000));
  return ts;
}

// A bundle for `slug` bound to user "user-1", client "client-1", org "org-1",
// with one decision per tool.
inline PolicyBundle MakeBundle(const std::string& slug, WallTime expires,
                               const std::map<std::string, CachedToolDecision>& decisions) {
  PolicyBundle b;
  b.set_mcp_server_id("srv-" + slug);
  b.set_server_slug(slug);
  *b.mutable_issued_at() = ToTimestamp(expires - std::chrono::hours(1));
  *b.mutable_expires_at() = ToTimestamp(expires);
  for (const auto& [name, d] : decisions) {
    (*b.mutable_tool_decisions())[name] = d;
    b.add_tool_names(name);
  }
  b.set_organization_id("org-1");
  b.set_user_id("user-1");
  b.set_external_user_id("user-1");
  b.set_agent_client_id("client-1");
  b.set_policy_revision("rev-7");
  return b;
}

inline SignedPolicyBundle SignBytes(const std::string& bytes, const std::string& seed,
                                    const std::string& key_id) {
  SignedPolicyBundle s;
  s.set_bundle(bytes);
  s.set_signature(*lib::crypto::Ed25519Sign(seed, bytes));
  s.set_key_id(key_id);
  return s;
}

inline SignedPolicyBundle Sign(const PolicyBundle& b, const std::string& seed,
                               const std::string& key_id) {
  return SignBytes(b.SerializeAsString(), seed, key_id);
}

}  // namespace kestrova::policy::testing

#endif  // KESTROVA_INTERNAL_POLICY_TEST_UTIL_H_
