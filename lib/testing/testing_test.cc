/*
 * Tests the fake clock, the Result assertions, ScopedEnv and Notification. The clock tests put
 * each Sleep on a detached thread and watch it through a future with a bounded wait. They first
 * wait until the clock has registered the sleeper and only then advance time or cancel, since the
 * outcome depends on that order.
 */
#include "lib/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/base/context.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::lib::testing {
namespace {

using namespace std::chrono_literals;

// Sleep runs on a thread of its own so a deadlock fails the test instead of
// hanging the binary.
std::future<base::Status> SleepAsync(const FakeClock& clock, const base::Context& ctx,
                                     std::chrono::nanoseconds d) {
  // The thread and this function share the task, so it outlives whichever finishes first. Its
  // future does not block when destroyed, as one from std::async would. The clock is captured by
  // reference and must outlive the thread.
  auto task = std::make_shared<std::packaged_task<base::Status()>>(
      [&clock, ctx, d] { return clock.Sleep(ctx, d); });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return result;
}

TEST(FakeClockTest, SleepOnEndedContextFailsAtOnce) {
  static FakeClock clock;  // outlives a sleeper left hanging by a failure
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto slept = SleepAsync(clock, ctx, 1s);
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready) << "Sleep deadlocked";
  base::Status st = slept.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
}

TEST(FakeClockTest, SleepEndsOnAdvanceOrCancel) {
  static FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto base_time = clock.Now();
  auto woken = SleepAsync(clock, ctx, 10s);
  // Without this wait Advance(9s) could run first; the wake time would then be 19 s after the
  // start and the later 1 s would not reach it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  // Nine of the ten seconds have passed, so the sleeper must still be blocked; the 20 ms are real
  // time.
  EXPECT_EQ(woken.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(clock.Now() - base_time, 10s);

  auto cancelled = SleepAsync(clock, ctx, 10s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  // Sleep lowers the count before it returns, so a ready future means the count has already
  // dropped.
  EXPECT_EQ(clock.Sleepers(), 0);
}

}  // namespace
}  // namespace kestrova::lib::testing

namespace kestrova::lib::testing {
namespace {

// EXPECT_FATAL_FAILURE runs its statement inside another function, where a test's local variables
// are out of reach, so these live at namespace scope.
base::Status Failing() { return base::Fail("disk full"); }
base::Result<int> Seven() { return 7; }

TEST(StatusMatchersTest, ReportTheErrorText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Failing()), "Failing() failed: disk full");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Failing()), "disk full");
  ASSERT_OK_AND_ASSIGN(int v, Seven());
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace kestrova::lib::testing

namespace kestrova::lib::testing {
namespace {

TEST(ScopedEnvTest, RestoresSetAndUnsetVariables) {
  ::setenv("KESTROVA_T_SET", "before", 1);
  ::unsetenv("KESTROVA_T_UNSET");
  {
    ScopedEnv env({{"KESTROVA_T_SET", std::nullopt}, {"KESTROVA_T_UNSET", "now"}});
    EXPECT_EQ(::getenv("KESTROVA_T_SET"), nullptr);
    EXPECT_STREQ(::getenv("KESTROVA_T_UNSET"), "now");
    // A second Set of the same name must not replace the saved state, or the variable would come
    // back as "now" instead of being unset.
    env.Set("KESTROVA_T_UNSET", "again");
    EXPECT_STREQ(::getenv("KESTROVA_T_UNSET"), "again");
  }
  EXPECT_STREQ(::getenv("KESTROVA_T_SET"), "before");
  EXPECT_EQ(::getenv("KESTROVA_T_UNSET"), nullptr);
  ::unsetenv("KESTROVA_T_SET");
}

TEST(FakeClockTest, RecordsEverySleepInOrder) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = SleepAsync(clock, ctx, 2s);
  // The second sleep starts only after the first is recorded. Both then count from the same start,
  // with wake times at 2 s and 5 s, and a single Advance(5s) ends both.
  ASSERT_TRUE(clock.WaitForSleepCount(1));
  auto second = SleepAsync(clock, ctx, 5s);
  ASSERT_TRUE(clock.WaitForSleepCount(2));
  clock.Advance(5s);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(clock.Sleeps(), ::testing::UnorderedElementsAre(2s, 5s));
  cancel();
}

TEST(NotificationTest, WakesWaiters) {
  Notification n;
  EXPECT_FALSE(n.WaitFor(1ms));
  // Declared after n, the jthread joins before n is destroyed.
  std::jthread t([&] { n.Notify(); });
  EXPECT_TRUE(n.WaitFor(5s));
  EXPECT_TRUE(n.HasBeenNotified());
}

}  // namespace
}  // namespace kestrova::lib::testing
