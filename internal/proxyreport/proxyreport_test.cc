/*
 * Checks the warner, the abandoned-request test, the error report and the diagnostic log by
 * collecting what they write in a local string or counter. A fake clock drives the interval, so no
 * test sleeps.
 */
#include "internal/proxyreport/proxyreport.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::proxyreport {
namespace {

using namespace std::chrono_literals;

TEST(ThrottledWarnerTest, OneMessagePerInterval) {
  lib::testing::FakeClock clock;
  std::string out;
  ThrottledWarner warn([&](std::string_view s) { out += s; }, kWarnInterval, clock);
  warn("first");  // the first one is written at once
  clock.Advance(59s);
  warn("second");
  // 59 s + 1 s is exactly the 60 s interval, which already lets the next notice through. The
  // suppressed "second" must not have restarted the count.
  clock.Advance(1s);
  warn("third");
  EXPECT_EQ(out, "\nfirst\n\n\nthird\n\n");
}

TEST(ThrottledWarnerTest, ConcurrentFailuresPrintOnce) {
  lib::testing::FakeClock clock;
  std::mutex mu;
  int written = 0;
  ThrottledWarner warn(
      [&](std::string_view) {
        // The counter has its own lock, so a warner that let two writers in would show up as a
        // wrong count rather than a data race.
        std::lock_guard l(mu);
        ++written;
      },
      kWarnInterval, clock);
  std::vector<std::thread> threads;
  // The clock stands still, so all eight calls fall into one interval.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { warn("x"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written, 1);
}

TEST(ProxyClientGoneTest, CancellationOrEndedRequest) {
  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  EXPECT_FALSE(ProxyClientGone(ctx, Error("connection refused")));
  EXPECT_TRUE(ProxyClientGone(ctx, Error::Wrap(lib::base::kCanceled, "Post \"x\"")));
  cancel();
  // Once the context has ended, the kind of error no longer matters, nor whether there is one.
  EXPECT_TRUE(ProxyClientGone(ctx, Error("connection refused")));
  EXPECT_TRUE(ProxyClientGone(ctx, std::nullopt));
}

TEST(ReportProxyErrorTest, SilentForAbandonedRequests) {
  lib::testing::FakeClock clock;
  std::string out;
  ThrottledWarner warn([&](std::string_view s) { out += s; }, kWarnInterval, clock);
  auto [gone, cancel] = lib::base::WithCancel(Context::Background());
  cancel();
  ReportProxyError(warn, gone, Error("reset"));
  EXPECT_EQ(out, "");
  // Same clock reading as the silent call: this notice appears only if the abandoned request left
  // the interval unused.
  ReportProxyError(warn, Context::Background(), Error("connection refused"));
  EXPECT_EQ(out, "\nkestrova: upstream gateway request failed: connection refused\n\n");
}

TEST(ProxyErrorLogTest, QuietUnlessVerbose) {
  std::string out;
  ProxyErrorLog([&](std::string_view s) { out += s; }, false)("boom");
  EXPECT_EQ(out, "");
  ProxyErrorLog([&](std::string_view s) { out += s; }, true)("boom");
  EXPECT_TRUE(out.starts_with("kestrova: proxy: ")) << out;
  EXPECT_TRUE(out.ends_with(" boom\n")) << out;
}

}  // namespace
}  // namespace kestrova::proxyreport
