#include "lib/base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::lib::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelReachesChildrenAndAllWaiters) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> woke = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, c = child] {
      c.Wait();
      ++woke;
    });
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 0);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  child_cancel();  // harmless after the fact
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ScopedContextTest, CancelsWhenTheScopeEnds) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context inner = Context::Background();
  {
    ScopedContext scoped(WithTimeout(parent, 1h));
    inner = scoped.ctx();
    EXPECT_FALSE(inner.Done());
  }
  EXPECT_TRUE(inner.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ScopedContextTest, EarlyCancelEndsItOnce) {
  int calls = 0;
  {
    ScopedContext scoped({Context::Background(), [&] { ++calls; }});
    scoped.Cancel();
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  Status s = ctx.Sleep(10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kDeadlineExceeded));
  EXPECT_EQ(s.error().Message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
}

TEST(ContextTest, OnDoneFiresFromTimerWithoutWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  cancel();
}

// The deadline thread waits for the first deadline it saw: one sooner than
// that wakes it, one later is found when it wakes by itself.
TEST(ContextTest, DeadlinesFireWhateverTheThreadWaitsFor) {
  std::atomic<bool> near_fired = false, later_fired = false;
  auto [far, far_cancel] = WithTimeout(Context::Background(), 1h);
  auto far_reg = far.OnDone([] {});  // the thread waits an hour
  auto [near, near_cancel] = WithTimeout(Context::Background(), 20ms);
  auto near_reg = near.OnDone([&] { near_fired = true; });
  auto [gone, gone_cancel] = WithTimeout(Context::Background(), 30ms);
  auto gone_reg = gone.OnDone([] {});
  gone_cancel();
  auto [later, later_cancel] = WithTimeout(Context::Background(), 60ms);
  auto later_reg = later.OnDone([&] { later_fired = true; });
  for (int i = 0; i < 500 && !(near_fired && later_fired); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(near_fired);
  EXPECT_TRUE(later_fired);
  EXPECT_FALSE(far.Done());
  far_cancel();
  near_cancel();
  later_cancel();
}

TEST(ContextTest, StoppedRegistrationDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_FALSE(fired);
  bool late = false;
  auto reg2 = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);  // already done: runs at once
}

TEST(ContextTest, CauseIsKeptAndErrStaysCanceled) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, child_cancel] = WithCancel(ctx);
  Error why("Parent process exited, shutting down...");
  cancel(why);
  EXPECT_TRUE(ctx.Err()->Is(kCanceled));
  EXPECT_TRUE(ctx.Cause()->Is(why));
  EXPECT_TRUE(child.Cause()->Is(why));
  child_cancel();
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  child_cancel();
  cancel();
}

// A derived context whose deadline is its parent's has no timer of its own:
// the parent's ends it, and with it whatever waits on it, when nobody looks.
TEST(ContextTest, TheParentsDeadlineEndsDerivedContextsNobodyLooksAt) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, child_cancel] = WithCancel(parent);
  auto [grandchild, grandchild_cancel] = WithTimeout(child, 1h);
  std::promise<void> fired;
  auto reg = grandchild.OnDone([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(kDeadlineExceeded));
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  grandchild_cancel();
  child_cancel();
  cancel();
}

// Contexts derived and dropped (not cancelled) take themselves off their
// parent, which still ends the ones alive.
TEST(ContextTest, DroppedChildrenLeaveTheirParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    auto [grandchild, grandchild_cancel] = WithCancel(child);
    if (i % 2 == 0) child_cancel();
  }
  auto [kept, kept_cancel] = WithCancel(parent);
  int fired = 0;
  auto reg = kept.OnDone([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(kept.Err()->Is(kCanceled));
  kept_cancel();
}

// A callback may own the last handle of a context derived from the one it is
// registered on; dropping it while stopping must not take the parent's lock
// a second time.
TEST(ContextTest, StoppingRegistrationThatOwnsDerivedContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::promise<bool> stopped;
  auto done = stopped.get_future();
  std::thread stopper([&stopped, parent = parent] {
    Context::Registration reg;
    {
      auto [child, child_cancel] = WithCancel(parent);
      reg = parent.OnDone([child = child] { (void)child.Done(); });
    }
    stopped.set_value(reg.Stop());
  });
  if (done.wait_for(5s) != std::future_status::ready) {
    stopper.detach();  // a deadlocked thread cannot be joined
    FAIL() << "Stop deadlocked";
  }
  stopper.join();
  EXPECT_TRUE(done.get());
  cancel();
}

// Cancelling (or dropping) a context with a far deadline gives its memory
// back at once instead of at the deadline.
TEST(ContextTest, EndedContextsLetGoOfTheirTimers) {
  auto in_use = [] { return mallinfo2().uordblks; };
  auto [warm, warm_cancel] = WithTimeout(Context::Background(), 1h);  // starts the timer
  warm_cancel();
  size_t before = in_use();
  for (int i = 0; i < 20000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    if (i % 2 == 0) cancel();  // the rest are only dropped
  }
  size_t after = in_use();
  // Each one kept would hold a few hundred bytes: several megabytes in all.
  EXPECT_LT(after > before ? after - before : 0, 1u << 20);
}

// Death tests below pick their own style; the others keep the default.
class DeathTestStyle {
 public:
  explicit DeathTestStyle(const char* style) : saved_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, style);
  }
  ~DeathTestStyle() { GTEST_FLAG_SET(death_test_style, saved_); }

 private:
  std::string saved_;
};

// Exits while a deadline callback runs on the timer thread: the exit must
// wait for the callback, which prints last. In each child SIGALRM ends an
// exit that hangs.
void ExitDuringACallback() {
  alarm(10);
  auto soon = WithTimeout(Context::Background(), 100ms);
  std::atomic<bool> started{false};
  auto reg = soon.first.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    std::fputs("callback finished\n", stderr);
  });
  while (!started) std::this_thread::yield();
  std::exit(0);
}

// A deadline callback that ends the program: the timer thread cannot join
// itself.
void ExitFromACallback() {
  alarm(10);
  auto soon = WithTimeout(Context::Background(), 10ms);
  auto reg = soon.first.OnDone([] { std::exit(0); });
  for (;;) pause();
}

// Exits while the timer thread waits for a deadline an hour off: the exit
// must wake it.
void ExitWhileTheTimerWaits() {
  alarm(10);
  auto far = WithTimeout(Context::Background(), 1h);
  auto reg = far.first.OnDone([] {});  // which takes the timer
  std::this_thread::sleep_for(50ms);   // the thread is inside its wait by now
  std::exit(0);
}

TEST(ContextDeathTest, ExitJoinsTheDeadlineThread) {
  DeathTestStyle style("threadsafe");
  EXPECT_EXIT(ExitDuringACallback(), ::testing::ExitedWithCode(0), "callback finished");
  EXPECT_EXIT(ExitWhileTheTimerWaits(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ExitFromACallback(), ::testing::ExitedWithCode(0), "");
}

// Voluntary context switches of every thread but this one (the deadline
// thread is the only other one while the test runs).
long OtherThreadsSwitches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == std::to_string(getpid())) continue;
    FILE* f = std::fopen((task.path() / "status").c_str(), "r");
    if (!f) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long n = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) total += n;
    }
    std::fclose(f);
  }
  return total;
}

// A request's timeout that ends before the next one of the same length is
// added (an audit send's, one per call) never wakes the deadline thread. In
// a process of its own: a sooner deadline left queued would hide a wake-up.
void EqualTimeoutsInTurn() {
  alarm(10);
  auto [warm, warm_cancel] = WithTimeout(Context::Background(), 5s);
  auto warm_reg = warm.OnDone([] {});  // starts the thread
  warm_cancel();
  std::this_thread::sleep_for(20ms);  // it waits for warm's deadline now
  const long before = OtherThreadsSwitches();
  for (int i = 0; i < 5000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto reg = ctx.OnDone([] {});  // a request's abort: this one takes the timer
    cancel();
  }
  std::this_thread::sleep_for(20ms);
  const long woken = OtherThreadsSwitches() - before;
  std::fprintf(stderr, "woken %ld times\n", woken);
  std::exit(woken < 50 ? 0 : 1);
}

TEST(ContextDeathTest, EqualTimeoutsInTurnDoNotWakeTheDeadlineThread) {
  DeathTestStyle style("threadsafe");
  EXPECT_EXIT(EqualTimeoutsInTurn(), ::testing::ExitedWithCode(0), "woken");
}

}  // namespace
}  // namespace kestrova::lib::base
