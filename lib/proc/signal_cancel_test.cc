/*
 * Raises real signals in the test process and checks who gets them: the function while the object
 * lives, the handler installed before it afterwards.
 */
#include "lib/proc/signal_cancel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrova::lib::proc {
namespace {

std::atomic<int> earlier_handler_calls{0};
void EarlierHandler(int) { earlier_handler_calls.fetch_add(1); }

TEST(SignalCancelTest, EachSignalCallsOnceAndTheEarlierHandlerComesBack) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction earlier {};
    earlier.sa_handler = EarlierHandler;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(sig, &earlier, &saved), 0);
    earlier_handler_calls = 0;
    {
      // Declared before the object, so they outlive its thread, which the destructor joins.
      std::mutex mu;
      std::condition_variable cv;
      int calls = 0;
      SignalCancel signals([&] {
        std::lock_guard lock(mu);
        ++calls;
        cv.notify_all();
      });
      ASSERT_EQ(::raise(sig), 0);
      // Destroyed before `signals`, so the mutex is free when the destructor joins a thread that
      // may still want it.
      std::unique_lock lock(mu);
      // The predicate also covers a call made before the wait began.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; })) << sig;
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(earlier_handler_calls.load(), 0) << sig;
    }
    // Gone with the value: the earlier handler takes the signal again.
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(earlier_handler_calls.load(), 1) << sig;
    ::sigaction(sig, &saved, nullptr);
  }
}

TEST(SignalCancelTest, NoSignalNoCall) {
  bool called = false;
  {
    SignalCancel signals([&] { called = true; });
  }
  // A plain bool will do, since the destructor's join comes before this read.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kestrova::lib::proc
