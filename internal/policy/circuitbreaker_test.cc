#include "internal/policy/circuitbreaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/policy/client.h"
#include "internal/policy/test_util.h"
#include "lib/testing/testing.h"

namespace kestrova::policy {
namespace {

namespace json = ::kestrova::lib::json;
namespace v1 = ::kestrova::internal::policy::v1;
using namespace std::chrono_literals;
using testing::RecordingClock;

const Error kOutage("connection refused");
// A scripted success.
const Error kAnswer("answer");

// A live service whose answers the test scripts; it counts every call.
class FakeService final : public PolicyChecker,
                          public ToolAuthorizer,
                          public Prober,
                          public BulkFetcher {
 public:
  ToolAuthorizer* AsToolAuthorizer() override { return this; }
  Prober* AsProber() override { return this; }
  BulkFetcher* AsBulkFetcher() override { return this; }

  Result<ToolAuthorization> AuthorizeToolCall(const Context&, std::string_view, std::string_view,
                                              const json::OrderedValue*) override {
    ++calls;
    if (auto e = next()) return lib::base::Fail(*e);
    return ToolAuthorization{
        "srv-1", ToolDecision::kAlwaysAllow, "dec-1", "rev-live", "POLICY_ALLOW", ""};
  }
  Result<bool> IsToolAllowed(const Context&, std::string_view, std::string_view,
                             const std::map<std::string, std::string>&) override {
    ++calls;
    if (auto e = next()) return lib::base::Fail(*e);
    return true;
  }
  Result<std::map<std::string, bool>> AllowedTools(const Context&, std::string_view,
                                                   const std::vector<std::string>& tools) override {
    ++calls;
    if (auto e = next()) return lib::base::Fail(*e);
    std::map<std::string, bool> m;
    for (const auto& t : tools) m[t] = true;
    return m;
  }
  Status Probe(const Context&) override {
    ++probes;
    if (healthy) return lib::base::Ok();
    return lib::base::Fail(kOutage);
  }
  Result<SignedPolicyBundle> FetchBundle(const Context& ctx, std::string_view,
                                         const std::vector<std::string>& tools) override {
    if (hold_fetches) {
      // Held until the fetch's context ends, and slow to return then.
      fetch_held.Notify();
      ctx.Wait();
      std::this_thread::sleep_for(100ms);
      held_fetch_returned = true;
      return lib::base::Fail(*ctx.Err());
    }
    std::lock_guard lock(mu);
    fetched.push_back(tools);
    return SignedPolicyBundle();
  }

  // The scripted failure of the next call, or nullptr for an answer.
  const Error* next() {
    std::lock_guard lock(mu);
    if (failing) return &kOutage;
    if (script.empty()) return nullptr;
    last = script.front();
    script.pop_front();
    return last.SameAs(kAnswer) ? nullptr : &last;
  }

  std::mutex mu;
  std::deque<Error> script;
  Error last = kAnswer;
  bool failing = false;
  std::atomic<bool> healthy{false};
  std::atomic<int> calls{0};
  std::atomic<int> probes{0};
  std::vector<std::vector<std::string>> fetched;
  std::atomic<bool> hold_fetches{false};
  lib::testing::Notification fetch_held;
  std::atomic<bool> held_fetch_returned{false};
};

class CircuitBreakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = *lib::crypto::GenerateEd25519Key();
    store_ = std::make_shared<BundleStore>(dir_.Path().string(),
                                           TrustedKeys{{"k", key_.public_key}}, &clock_);
  }
  std::shared_ptr<CircuitBreakerChecker> Make(bool disable_cache = false) {
    return NewCircuitBreakerChecker(service_, service_, store_, disable_cache, &clock_);
  }
  void SaveBundle(const std::map<std::string, CachedToolDecision>& decisions) {
    auto b = testing::MakeBundle("github", clock_.Now() + 1h, decisions);
    ASSERT_TRUE(store_->Save("github", testing::Sign(b, key_.seed, "k")).has_value());
  }
  // A call on another thread, with a context of its own so that the test
  // can end it; a test that returns early ends it too.
  struct Pending {
    Pending(std::future<Result<ToolAuthorization>> r, lib::base::CancelFunc c)
        : result(std::move(r)), cancel(std::move(c)) {}
    Pending(Pending&&) = default;
    Pending& operator=(Pending&&) = default;
    ~Pending() {
      if (cancel) cancel();
    }
    std::future<Result<ToolAuthorization>> result;
    lib::base::CancelFunc cancel;
  };
  Pending Call(CircuitBreakerChecker& c, std::string tool) {
    auto [ctx, cancel] = lib::base::WithCancel(ctx_);
    return {
        std::async(std::launch::async,
                   [&c, ctx, tool] { return c.AuthorizeToolCall(ctx, "github", tool, nullptr); }),
        cancel};
  }
  // The call's result once the test has moved the clock through its waits.
  // A call still waiting after 10 s (say, it waits more often than the test
  // expects) is cancelled and fails the test instead of hanging it.
  static Result<ToolAuthorization> Finish(Pending& p) {
    if (p.result.wait_for(10s) != std::future_status::ready) {
      p.cancel();
      ADD_FAILURE()
          << "the call still waits after the clock went through the waits the test expects";
    }
    return p.result.get();
  }
  // Runs a first call against a failing service on another thread, moving
  // the clock through its two retry waits; the breaker is open afterwards.
  Result<ToolAuthorization> FailThreeTimes(CircuitBreakerChecker& c, size_t sleeps_before = 0) {
    service_->failing = true;
    Pending p = Call(c, "list_issues");
    EXPECT_TRUE(clock_.WaitForSleepCalls(sleeps_before + 1));
    clock_.Advance(250ms);
    EXPECT_TRUE(clock_.WaitForSleepCalls(sleeps_before + 2));
    clock_.Advance(500ms);
    return Finish(p);
  }

  Context ctx_ = Context::Background();
  lib::testing::TempDir dir_;
  RecordingClock clock_;
  lib::crypto::Ed25519KeyPair key_;
  std::shared_ptr<BundleStore> store_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
};

TEST_F(CircuitBreakerTest, ThreeFailuresOpenAndCacheAnswers) {
  SaveBundle({{"list_issues", v1::CACHED_TOOL_DECISION_ALWAYS_ALLOW},
              {"delete_repo", v1::CACHED_TOOL_DECISION_NEEDS_APPROVAL},
              {"force_push", v1::CACHED_TOOL_DECISION_BLOCKED},
              {"later", v1::CACHED_TOOL_DECISION_REQUIRES_ONLINE}});
  auto c = Make();
  auto first = FailThreeTimes(*c);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(service_->calls, 3);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{250ms, 500ms}));
  EXPECT_TRUE(c->IsOpen());
  EXPECT_EQ(*first, (ToolAuthorization{"", ToolDecision::kAlwaysAllow, "", "rev-7",
                                       kReasonCachedAllowed, ""}));

  struct Case {
    const char* tool;
    ToolAuthorization want;
  };
  const ToolAuthorization unavailable{
      "", ToolDecision::kBlocked,       "",
      "", kReasonEvaluationUnavailable, "Policy evaluation is temporarily unavailable."};
  for (const Case& k :
       {Case{"delete_repo",
             {"", ToolDecision::kNeedsApproval, "", "rev-7", kReasonCachedRequiresApproval, ""}},
        Case{"force_push", unavailable}, Case{"later", unavailable},
        Case{"unknown", unavailable}}) {
    auto got = c->AuthorizeToolCall(ctx_, "github", k.tool, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, k.want) << k.tool;
  }
  // Open: nothing more reaches the service, and no more waits.
  EXPECT_EQ(service_->calls, 3);
  EXPECT_EQ(clock_.SleepCalls(), 2u);

  EXPECT_EQ(*c->IsToolAllowed(ctx_, "github", "list_issues", {}), true);
  EXPECT_EQ(*c->IsToolAllowed(ctx_, "github", "list_issues", {{"repo", "x"}}), false);
  EXPECT_EQ(*c->IsToolAllowed(ctx_, "github", "force_push", {}), false);
  EXPECT_EQ(*c->AllowedTools(ctx_, "github", {"list_issues", "delete_repo", "force_push"}),
            (std::map<std::string, bool>{{"delete_repo", true}, {"list_issues", true}}));
  EXPECT_TRUE(c->AllowedTools(ctx_, "linear", {"x"})->empty());
}

TEST_F(CircuitBreakerTest, FailsClosedWithoutUsableBundleOrWithCacheOff) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    if (disable) SaveBundle({{"list_issues", v1::CACHED_TOOL_DECISION_ALWAYS_ALLOW}});
    auto c = Make(disable);
    auto got = FailThreeTimes(*c, clock_.SleepCalls());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Decision, ToolDecision::kBlocked);
    EXPECT_EQ(got->ReasonCode, "EVALUATION_UNAVAILABLE");
    EXPECT_EQ(got->UserMessage, "Policy evaluation is temporarily unavailable.");
    EXPECT_TRUE(c->AllowedTools(ctx_, "github", {"list_issues"})->empty());
    EXPECT_FALSE(*c->IsToolAllowed(ctx_, "github", "list_issues", {}));
  }
}

TEST_F(CircuitBreakerTest, DefinitiveRefusalsNeitherRetryNorCount) {
  auto c = Make();
  for (const Error& e : {ErrPolicyRejected, ErrServerDisabled, ErrServerNotRegistered}) {
    service_->script.push_back(Error::WithCauses("wrapped", {e}));
    auto got = c->AuthorizeToolCall(ctx_, "github", "list_issues", nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(e));
    const ToolAuthorization* d = got.error().As<ToolAuthorization>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, (ToolAuthorization{"", ToolDecision::kBlocked, "", "", "POLICY_REJECTED",
                                     "Policy service rejected this call."}));
  }
  EXPECT_EQ(service_->calls, 3);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(clock_.SleepCalls(), 0u);
}

TEST_F(CircuitBreakerTest, SuccessResetsCountButLeavesOpenBreakerOpen) {
  auto c = Make();
  // Two failures, then success: the count restarts.
  service_->script = {kOutage, kOutage, kAnswer, kOutage, kOutage, kAnswer};
  Pending f = Call(*c, "a");
  clock_.WaitForSleepCalls(1);
  clock_.Advance(250ms);
  clock_.WaitForSleepCalls(2);
  clock_.Advance(500ms);
  ASSERT_EQ(Finish(f)->ReasonCode, "POLICY_ALLOW");
  f = Call(*c, "a");
  clock_.WaitForSleepCalls(3);
  clock_.Advance(250ms);
  clock_.WaitForSleepCalls(4);
  clock_.Advance(500ms);
  ASSERT_EQ(Finish(f)->ReasonCode, "POLICY_ALLOW");
  EXPECT_FALSE(c->IsOpen());

  (void)FailThreeTimes(*c, clock_.SleepCalls());
  ASSERT_TRUE(c->IsOpen());
  service_->failing = false;
  // Open means no live call at all, even though the service would answer.
  auto cached = c->AuthorizeToolCall(ctx_, "github", "a", nullptr);
  EXPECT_EQ(cached->ReasonCode, "EVALUATION_UNAVAILABLE");
  EXPECT_TRUE(c->IsOpen());
}

TEST_F(CircuitBreakerTest, ProbeScheduleWhileOpenAndNothingWhileClosed) {
  auto c = Make();
  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  c->Start(ctx);
  // Closed: the task only looks once a second.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepCalls(i));
    EXPECT_EQ(clock_.Sleeps().back(), 1s);
    clock_.Advance(1s);
  }
  ASSERT_TRUE(clock_.WaitForSleepCalls(4));
  EXPECT_EQ(service_->probes, 0);
  EXPECT_EQ(service_->calls, 0);

  // Open the breaker with the probe task asleep in its 1 s look (sleep #4).
  service_->failing = true;
  Pending f = Call(*c, "t");
  ASSERT_TRUE(clock_.WaitForSleepCalls(5));
  clock_.Advance(250ms);
  ASSERT_TRUE(clock_.WaitForSleepCalls(6));
  clock_.Advance(500ms);
  ASSERT_TRUE(Finish(f).has_value());
  ASSERT_TRUE(c->IsOpen());
  clock_.Advance(250ms);  // ends the 1 s look

  const std::chrono::nanoseconds want[] = {250ms, 500ms, 1s, 2s, 30s, 30s};
  size_t n = 7;
  int probes = 0;
  for (auto d : want) {
    ASSERT_TRUE(clock_.WaitForSleepCalls(n));
    EXPECT_EQ(clock_.Sleeps()[n - 1], d) << "wait " << n;
    EXPECT_EQ(service_->probes, probes);
    clock_.Advance(d);
    ++n;
    ++probes;
  }
  ASSERT_TRUE(clock_.WaitForSleepCalls(n));
  EXPECT_EQ(service_->probes, 6);

  // Health returns: the next probe closes the breaker.
  service_->healthy = true;
  service_->failing = false;
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.WaitForSleepCalls(n + 1));
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(clock_.Sleeps()[n], 1s);

  // A new outage starts the back-off at 250 ms again.
  service_->healthy = false;
  auto again = FailThreeTimes(*c, n + 1);
  ASSERT_TRUE(c->IsOpen());
  clock_.Advance(250ms);  // ends the 1 s look
  ASSERT_TRUE(clock_.WaitForSleepCalls(n + 4));
  EXPECT_EQ(clock_.Sleeps()[n + 3], 250ms);
  cancel();
}

TEST_F(CircuitBreakerTest, OpportunisticRefreshOncePerNewTool) {
  auto c = Make();
  std::vector<std::function<void()>> spawned;
  c->SetSpawnForTest([&](std::function<void()> task) { spawned.push_back(std::move(task)); });
  // Without a refresh task there is nothing to refresh with.
  ASSERT_TRUE(c->AuthorizeToolCall(ctx_, "github", "a", nullptr).has_value());
  EXPECT_TRUE(spawned.empty());

  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  Context done = c->StartBundleRefresh(ctx, service_, {"github", "linear"}, 5min);
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  // The pass at start found "a" known for github and fetched it.
  {
    std::lock_guard lock(service_->mu);
    EXPECT_EQ(service_->fetched, (std::vector<std::vector<std::string>>{{"a"}}));
  }
  ASSERT_TRUE(c->AuthorizeToolCall(ctx_, "github", "b", nullptr).has_value());
  ASSERT_TRUE(c->AuthorizeToolCall(ctx_, "github", "b", nullptr).has_value());
  ASSERT_TRUE(c->AuthorizeToolCall(ctx_, "github", "a", nullptr).has_value());
  ASSERT_EQ(spawned.size(), 1u);
  spawned[0]();
  {
    std::lock_guard lock(service_->mu);
    ASSERT_EQ(service_->fetched.size(), 2u);
    EXPECT_EQ(service_->fetched[1], (std::vector<std::string>{"a", "b"}));
  }
  // Every 5 minutes, a pass over the known tools.
  EXPECT_EQ(clock_.Sleeps()[0], 5min);
  clock_.Advance(5min);
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  {
    std::lock_guard lock(service_->mu);
    ASSERT_EQ(service_->fetched.size(), 3u);
  }
  cancel();
  EXPECT_TRUE(done.WaitFor(5s));
}

TEST_F(CircuitBreakerTest, CacheOffStartsNoRefresh) {
  auto c = Make(/*disable_cache=*/true);
  int spawned = 0;
  c->SetSpawnForTest([&](std::function<void()>) { ++spawned; });
  Context done = c->StartBundleRefresh(ctx_, service_, {"github"}, 5min);
  EXPECT_TRUE(done.Done());
  ASSERT_TRUE(c->AuthorizeToolCall(ctx_, "github", "a", nullptr).has_value());
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(service_->fetched.empty());
}

// A checker that plays no role beyond PolicyChecker.
class PlainChecker final : public PolicyChecker {
 public:
  Result<std::map<std::string, bool>> AllowedTools(const Context&, std::string_view,
                                                   const std::vector<std::string>&) override {
    return std::map<std::string, bool>();
  }
  Result<bool> IsToolAllowed(const Context&, std::string_view, std::string_view,
                             const std::map<std::string, std::string>&) override {
    return true;
  }
};

// The breaker plays every role itself and asks the inner checker for each
// through its accessors: what the inner one lacks is answered "unknown", or
// refused as unavailable.
TEST_F(CircuitBreakerTest, AsksTheInnerCheckerForItsRoles) {
  auto client = std::make_shared<Client>("http://127.0.0.1:1/api/policy/v1", nullptr);
  client->SetRegisteredIDs(RegisteredIDs{{"linear", "id-2"}});
  struct Case {
    const char* name;
    std::shared_ptr<PolicyChecker> inner;
    std::pair<std::string, bool> uuid;
    RegistrationStatus registration;
  };
  for (const Case& k : {
           Case{"client", client, {"id-2", true}, RegistrationRegistered},
           Case{"no resolver", service_, {"", false}, RegistrationUnknown},
           Case{"no roles", std::make_shared<PlainChecker>(), {"", false}, RegistrationUnknown},
       }) {
    SCOPED_TRACE(k.name);
    auto c = NewCircuitBreakerChecker(k.inner, nullptr, nullptr, true, &clock_);
    EXPECT_EQ(c->AsToolAuthorizer(), static_cast<ToolAuthorizer*>(c.get()));
    EXPECT_EQ(c->AsServerIDResolver(), static_cast<ServerIDResolver*>(c.get()));
    EXPECT_EQ(c->AsServerRegistrationChecker(), static_cast<ServerRegistrationChecker*>(c.get()));
    EXPECT_EQ(c->ServerUUID("linear"), k.uuid);
    EXPECT_EQ(c->ServerRegistration("linear"), k.registration);
  }

  auto asked = NewCircuitBreakerChecker(service_, nullptr, nullptr, true, &clock_);
  auto live = asked->AuthorizeToolCall(ctx_, "github", "t", nullptr);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->Decision, ToolDecision::kAlwaysAllow);
  EXPECT_EQ(service_->calls, 1);

  auto refused =
      NewCircuitBreakerChecker(std::make_shared<PlainChecker>(), nullptr, nullptr, true, &clock_);
  auto d = refused->AuthorizeToolCall(ctx_, "github", "t", nullptr);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Decision, ToolDecision::kBlocked);
  EXPECT_EQ(d->ReasonCode, kReasonEvaluationUnavailable);
}

// The destructor ends the probe task, the periodic refresh and an
// opportunistic refresh held inside a fetch, although the context they were
// started with never ends, and returns only once their threads are gone.
TEST_F(CircuitBreakerTest, DestructorEndsAndJoinsItsTasks) {
  auto [root, cancel_root] = lib::base::WithCancel(Context::Background());
  auto c = Make();
  c->Start(root);
  c->StartBundleRefresh(root, service_, {"github"}, 5min);
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));  // the probe's look and the refresh's interval
  service_->hold_fetches = true;
  // A tool not seen before starts an opportunistic refresh.
  ASSERT_TRUE(c->AuthorizeToolCall(ctx_, "github", "a", nullptr).has_value());
  ASSERT_TRUE(service_->fetch_held.WaitFor(10s));

  auto destroyed = std::async(std::launch::async, [c = std::move(c)]() mutable { c.reset(); });
  if (destroyed.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the destructor still waits for tasks whose context did not end";
    cancel_root();
  }
  destroyed.get();
  EXPECT_TRUE(service_->held_fetch_returned);
  cancel_root();
}

}  // namespace
}  // namespace kestrova::policy
