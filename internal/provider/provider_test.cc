/*
 * Drives the provider registry with in-memory providers and reads its behaviour back from results,
 * error texts and recorded events. FakeProvider supplies the common behaviour, and the other
 * providers override parts of it or add a capability through an As... accessor that returns the
 * object itself. Order is checked through a shared Log: providers append to it from Start and
 * Stop, and a test compares the whole list afterwards. Log and flags are set up before the manager
 * runs the providers, and the Log outlives the calls that write to it. The closing tests cover
 * Tasks, which runs functions on threads that a join collects.
 */
#include "internal/provider/provider.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/provider/tasks.h"

namespace kestrova::provider {
namespace {

using base::Context;

// The lock covers appending; tests read events directly, after the manager call that produced them
// has returned.
struct Log {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

class FakeProvider : public ToolProvider, public AvailabilityReporter {
 public:
  // A null log turns recording off, for tests that look at results rather than order.
  FakeProvider(std::string slug, Log* log) : slug_(std::move(slug)), log_(log) {}
  base::Result<mcp::CallToolResult> CallTool(const Context&, const ToolCall&) override {
    return mcp::TextResult("ok");
  }
  const AvailabilityReporter* AsAvailabilityReporter() const override { return this; }
  base::Result<std::vector<mcp::Tool>> ListTools(const Context&) override { return {}; }
  std::string Slug() const override { return slug_; }
  base::Status Start(const Context&) override {
    // The event goes in before the failure check, so a start that fails still leaves its trace, as
    // "start b" does in StartAllRollsBack.
    if (log_) log_->Add("start " + slug_);
    if (fail_start) return base::Fail("boom");
    return base::Ok();
  }
  ProviderStatus Status() const override { return {}; }
  base::Status Stop(const Context&) override {
    if (log_) log_->Add("stop " + slug_);
    if (fail_stop) return base::Fail("bad " + slug_);
    return base::Ok();
  }
  bool Available() const override { return available.load(); }

  // Atomic because ConcurrentReadersAndWriters stores it from writer threads while readers
  // resolve; the two failure flags are plain and must be set before the provider is started or
  // stopped.
  std::atomic<bool> available{true};
  bool fail_start = false;
  bool fail_stop = false;

 private:
  std::string slug_;
  Log* log_;
};

// Stops in two phases: InitiateStop begins and returns a waiter, which the manager runs later. The
// inherited Stop would log "stop", so the absence of "stop b" in the order test shows that this
// path replaces it.
class Staged : public FakeProvider, public StagedStopper {
 public:
  using FakeProvider::FakeProvider;
  StagedStopper* AsStagedStopper() override { return this; }
  StopWaiter InitiateStop() override {
    log->Add("initiate " + Slug());
    // The waiter holds a plain pointer to the provider, which must stay alive until the waiter has
    // run.
    return [this](const Context&) {
      log->Add("wait " + Slug());
      return base::Ok();
    };
  }
  // The base class keeps its own log pointer private, so this one is set separately, before
  // InitiateStop dereferences it.
  Log* log = nullptr;
};

// Claims slugs from a set guarded by its own lock, as the remote proxy does.
class Claimer : public FakeProvider, public ServerSlugResolver, public NamedProvider {
 public:
  using FakeProvider::FakeProvider;
  const ServerSlugResolver* AsServerSlugResolver() const override { return this; }
  const NamedProvider* AsNamedProvider() const override { return this; }
  bool HasServerSlug(std::string_view slug) const override {
    std::lock_guard l(mu);
    // The set has no transparent comparator, so the view is copied into a string for the lookup.
    return claims.contains(std::string(slug));
  }
  std::string Name() const override { return name; }
  mutable std::mutex mu;
  std::set<std::string> claims;
  std::string name;
};

TEST(ManagerTest, DuplicateSlugKeepsFirst) {
  Manager m;
  auto a = std::make_shared<FakeProvider>("a", nullptr);
  ASSERT_TRUE(m.Add(a));
  auto st = m.Add(std::make_shared<FakeProvider>("a", nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "duplicate provider slug: a");
  ASSERT_EQ(m.All().size(), 1u);
  // Comparing pointers shows that the first object is still registered; both carry the same slug,
  // so the slug could not tell them apart.
  EXPECT_EQ(m.Get("a"), a);
  m.Remove("zzz");  // unknown: no error
  m.Remove("a");
  EXPECT_TRUE(m.All().empty());
}

TEST(ManagerTest, UnavailableHiddenButStopped) {
  Log log;
  Manager m;
  auto a = std::make_shared<FakeProvider>("a", &log);
  auto b = std::make_shared<FakeProvider>("b", &log);
  b->available = false;
  ASSERT_TRUE(m.Add(a));
  ASSERT_TRUE(m.Add(b));
  EXPECT_EQ(m.Get("b"), nullptr);
  EXPECT_EQ(m.List().size(), 1u);
  EXPECT_EQ(m.All().size(), 2u);
  ASSERT_TRUE(m.StopAll(Context::Background()));
  // Stopping runs in reverse order of adding and includes b, although Get and List leave it out
  // while it is unavailable.
  EXPECT_EQ(log.events, (std::vector<std::string>{"stop b", "stop a"}));
}

TEST(ManagerTest, ResolveFallsThroughToClaimant) {
  Manager m;
  auto proxy = std::make_shared<Claimer>("kestrova-remote", nullptr);
  // "own" is claimed here and is also the slug of a registered provider, which sets up the
  // precedence check below.
  proxy->claims = {"github", "own"};
  auto own = std::make_shared<FakeProvider>("own", nullptr);
  ASSERT_TRUE(m.Add(own));
  ASSERT_TRUE(m.Add(proxy));
  EXPECT_EQ(m.Resolve("nobody"), nullptr);
  EXPECT_EQ(m.Resolve("github"), proxy);
  // A provider's own slug wins over a claim on it, even though the proxy claims "own" as well.
  EXPECT_EQ(m.Resolve("own"), own);
  own->available = false;  // its own provider unavailable: the claimant answers
  EXPECT_EQ(m.Resolve("own"), proxy);
  proxy->available = false;
  EXPECT_EQ(m.Resolve("github"), nullptr);
}

TEST(ManagerTest, StopAllOrderAndJoinedErrors) {
  EXPECT_TRUE(Manager().StopAll(Context::Background()));
  Log log;
  Manager m;
  auto a = std::make_shared<FakeProvider>("a", &log);
  auto b = std::make_shared<Staged>("b", &log);
  b->log = &log;
  auto c = std::make_shared<FakeProvider>("c", &log);
  ASSERT_TRUE(m.Add(a));
  ASSERT_TRUE(m.Add(b));
  ASSERT_TRUE(m.Add(c));
  ASSERT_TRUE(m.StopAll(Context::Background()));
  // Staged providers are initiated before anything else stops. The reverse walk then goes c, b, a,
  // and b's turn is its wait, so c stops while b is already winding down.
  EXPECT_EQ(log.events, (std::vector<std::string>{"initiate b", "stop c", "wait b", "stop a"}));

  Manager m2;
  auto x = std::make_shared<FakeProvider>("x", nullptr);
  auto y = std::make_shared<FakeProvider>("y", nullptr);
  auto z = std::make_shared<FakeProvider>("z", nullptr);
  y->fail_stop = z->fail_stop = true;
  ASSERT_TRUE(m2.Add(x));
  ASSERT_TRUE(m2.Add(y));
  ASSERT_TRUE(m2.Add(z));
  auto st = m2.StopAll(Context::Background());
  ASSERT_FALSE(st);
  // One failure does not end the walk: errors are joined by newlines in stop order, z before y,
  // and x adds nothing.
  EXPECT_EQ(st.error().Message(), "stop z: bad z\nstop y: bad y");
}

TEST(ManagerTest, StartAllRollsBack) {
  Log log;
  Manager m;
  auto a = std::make_shared<FakeProvider>("a", &log);
  auto b = std::make_shared<FakeProvider>("b", &log);
  auto c = std::make_shared<FakeProvider>("c", &log);
  a->fail_stop = true;
  b->fail_start = true;
  ASSERT_TRUE(m.Add(a));
  ASSERT_TRUE(m.Add(b));
  ASSERT_TRUE(m.Add(c));
  auto st = m.StartAll(Context::Background());
  ASSERT_FALSE(st);
  // The start error comes first and the rollback's own failure is appended, so neither hides the
  // other.
  EXPECT_EQ(st.error().Message(), "start b: boom\nroll back a: bad a");
  // Providers start in the order added. When b fails, c is not started, and rollback stops a but
  // not b, whose start did not succeed.
  EXPECT_EQ(log.events, (std::vector<std::string>{"start a", "start b", "stop a"}));
}

TEST(ManagerTest, ErrorIdentities) {
  EXPECT_EQ(ErrPrincipalChanged.Message(), "principal changed: synced binding changed");
  base::Error wrapped = base::Wrap(ErrPrincipalChanged, "guard");
  EXPECT_TRUE(wrapped.Is(ErrSyncedBindingChanged));
  EXPECT_TRUE(wrapped.Is(ErrPrincipalChanged));
  // The relation runs one way: a principal change counts as a binding change, but a binding change
  // is not a principal change.
  EXPECT_FALSE(base::Wrap(ErrSyncedBindingChanged, "x").Is(ErrPrincipalChanged));
}

TEST(ManagerTest, DisplayName) {
  Claimer named("slug", nullptr);
  // The name has not been set yet, so the slug stands in for it.
  EXPECT_EQ(DisplayName(named), "slug");
  named.name = "Pretty";
  EXPECT_EQ(DisplayName(named), "Pretty");
}

// Readers resolve while writers add and remove and change the claimant's
// claims and availability (guarded by the claimant's own lock, which no
// registry writer holds). Run under ThreadSanitizer to catch races.
TEST(ManagerTest, ConcurrentReadersAndWriters) {
  Manager m;
  auto proxy = std::make_shared<Claimer>("kestrova-remote", nullptr);
  ASSERT_TRUE(m.Add(proxy));
  std::atomic<bool> stop{false};
  std::atomic<int> resolved{0};
  std::vector<std::thread> threads;
  // The four readers take indices 0 to 3 of the vector; the joins at the end rely on that layout.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        if (m.Resolve("srv-1")) ++resolved;
        (void)m.List();
        (void)m.Get("p-3");
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // Both writers cycle through the same seven slugs, one step apart, so their adds and
        // removes can collide. A duplicate error from Add is therefore expected and dropped.
        std::string slug = "p-" + std::to_string((i + w) % 7);
        {
          // The same mutex that HasServerSlug takes, so a claim is not inserted while a reader
          // searches the set.
          std::lock_guard l(proxy->mu);
          proxy->claims.insert("srv-" + std::to_string(i % 3));
        }
        (void)m.Add(std::make_shared<FakeProvider>(slug, nullptr));
        m.Remove(slug);
        proxy->available = (i % 5) != 0;
      }
    });
  }
  // Writers are joined first and the flag is raised afterwards, which keeps the readers running
  // for the writers' whole span.
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (int i = 0; i < 4; ++i) threads[i].join();
  // Set again so the final lookup does not depend on which iteration stored last.
  proxy->available = true;
  EXPECT_EQ(m.Resolve("srv-1"), proxy);
  EXPECT_GT(resolved.load(), 0);
  // Every Add in a writer is followed by a Remove of the same slug on that thread, so just the
  // proxy remains.
  EXPECT_EQ(m.All().size(), 1u);
}

// Start and Stop run without the manager's lock: a provider that consults
// or changes the registry from them would deadlock otherwise.
class Reentrant : public FakeProvider {
 public:
  Reentrant(std::string slug, Manager* m) : FakeProvider(std::move(slug), nullptr), m_(m) {}
  base::Status Start(const Context&) override {
    // Start looks itself up, which also shows that the provider is registered and available by
    // then.
    return m_->Get(Slug()) ? base::Ok() : base::Fail("not registered");
  }
  base::Status Stop(const Context&) override {
    // Stop removes the provider from the registry that is stopping it, so StopAll has to cope with
    // entries disappearing while it works.
    m_->Remove(Slug());
    return base::Ok();
  }

 private:
  Manager* m_;
};

TEST(ManagerTest, StartAndStopRunOutsideTheLock) {
  Manager m;
  ASSERT_TRUE(m.Add(std::make_shared<Reentrant>("a", &m)));
  ASSERT_TRUE(m.Add(std::make_shared<Reentrant>("b", &m)));
  ASSERT_TRUE(m.StartAll(Context::Background()));
  ASSERT_TRUE(m.StopAll(Context::Background()));
  EXPECT_TRUE(m.All().empty());
}

// Capabilities come from the accessors: a wrapper may offer a synced
// installation's identity for the provider it wraps.
TEST(ManagerTest, CapabilitiesAreAskedFor) {
  class Installed : public FakeProvider, public SyncedInstallation {
   public:
    using FakeProvider::FakeProvider;
    const SyncedInstallation* AsSyncedInstallation() const override { return this; }
    std::string InstallationID() const override { return "inst-1"; }
    std::string ModuleSlug() const override { return "shell"; }
  };
  Installed installed("acme-shell", nullptr);
  FakeProvider plain("plain", nullptr);
  // The module slug "shell" is taken in place of the provider's slug "acme-shell"; a provider
  // without the capability, like plain below, falls back to its slug.
  EXPECT_EQ(ModuleSlugOf(installed), "shell");
  EXPECT_EQ(installed.AsSyncedInstallation()->InstallationID(), "inst-1");
  EXPECT_EQ(ModuleSlugOf(plain), "plain");
  EXPECT_EQ(plain.AsConfirmationInfo(), nullptr);
  EXPECT_EQ(plain.AsStagedStopper(), nullptr);
  EXPECT_TRUE(IsAvailable(plain));
  plain.available = false;
  EXPECT_FALSE(IsAvailable(plain));
}

TEST(TasksTest, JoinWaitsForTasksTheTasksStart) {
  Tasks tasks;
  std::atomic<int> ran{0};
  tasks.Spawn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Started from inside a running task, about 20 ms in, when Join is probably already waiting.
    // Join must pick up this second thread too, or the count would be 1.
    tasks.Spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ran;
    });
    ++ran;
  });
  tasks.Join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(tasks.Unjoined(), 0u);
  // After the join a task runs on the caller's thread.
  std::thread::id where;
  // The function has run by the time Spawn returns, so where can be read without any waiting.
  tasks.Spawn([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

// A long-lived provider starts many short tasks: the finished ones do not
// pile up waiting for the final join.
TEST(TasksTest, FinishedThreadsAreJoinedOnTheNextSpawn) {
  Tasks tasks;
  for (int i = 0; i < 50; ++i) {
    // The task shares ownership of the promise, because wait can return before set_value has
    // finished and the loop would then drop its own copy.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    tasks.Spawn([ran] { ran->set_value(); });
    done.wait();
    // The future is ready slightly before the thread ends; the pause lets it finish so that the
    // next Spawn can collect it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last task has no later Spawn to collect it, and one more may still be ending, hence 2 and
  // not 0.
  EXPECT_LE(tasks.Unjoined(), 2u);
  tasks.Join();
  EXPECT_EQ(tasks.Unjoined(), 0u);
}

}  // namespace
}  // namespace kestrova::provider
