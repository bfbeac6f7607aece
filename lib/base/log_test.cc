/*
 * Runs the logger with a fixed zone and a fake clock, so whole output lines can be compared
 * exactly. Most tests read through a LogCapture or a stream, while the last one redirects the real
 * standard error descriptor. The captures are locals of the test bodies and so end before TearDown
 * resets the clock.
 */
#include "lib/base/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::lib::base {
namespace {

// 2025-03-04T09:20:30Z; 10:20:30 in the zone below.
constexpr int64_t kWinter = 1741080030;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX notation the sign is reversed: CET-1 is one hour ahead of UTC, so 09:20:30Z prints
    // as 10:20:30.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    SetLogClock(&clock_);
  }
  void TearDown() override {
    // The logger keeps only a pointer, so it must let go before clock_ is destroyed with the
    // fixture.
    SetLogClock(nullptr);
    unsetenv("TZ");
    tzset();
  }
  lib::testing::FakeClock clock_{WallTime(std::chrono::seconds(kWinter))};
};

TEST_F(LoggerTest, PrefixesLocalTimeAndTag) {
  LogCapture capture;
  Logf("[serve] listening on {} ({} tools)", "stdio", 12);
  Log("[sync]", "done\n");
  LogLine("");
  // Moves the prefix to 11:20:30; the 999 milliseconds must be dropped, not rounded up.
  clock_.Advance(std::chrono::hours(1) + std::chrono::milliseconds(999));
  Log("", "plain");
  // Only the start of a call gets a prefix, not the line after an inner break.
  Log("[policy]", "two\nlines");
  LogTagf("[audit]", "{} of {}", 3, "4");
  EXPECT_EQ(capture.Text(),
            "2025/03/04 10:20:30 [serve] listening on stdio (12 tools)\n"
            "2025/03/04 10:20:30 [sync] done\n"
            "2025/03/04 10:20:30 \n"
            "2025/03/04 11:20:30 plain\n"
            "2025/03/04 11:20:30 [policy] two\nlines\n"
            "2025/03/04 11:20:30 [audit] 3 of 4\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  LogCapture capture;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogTagf("[worker]", "thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(capture.Text());
  std::string line;
  // next[t] is the line number expected from thread t. Threads may interleave, but each must count
  // from 0 to 199 without a gap.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "2025/03/04 10:20:30 [worker] thread %d line %d", &t, &i),
              2)
        << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, StreamForTests) {
  std::ostringstream out;
  SetLogOutputForTest(&out);
  Logf("[governedenv] mode {}", "\"x\"");
  SetLogOutputForTest(nullptr);
  EXPECT_EQ(out.str(), "2025/03/04 10:20:30 [governedenv] mode \"x\"\n");
}

TEST_F(LoggerTest, WritesToStandardErrorByDefault) {
  lib::testing::TempDir dir;
  const std::string path = (dir.Path() / "stderr.txt").string();
  // Empties the stdio buffer first, so that earlier output does not land in the file.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDERR_FILENO);
  Log("[bootstrap]", "ready");
  // Restored before the output is checked, so a failure is reported on the real standard error.
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);
  std::ifstream got(path);
  std::stringstream text;
  text << got.rdbuf();
  EXPECT_EQ(text.str(), "2025/03/04 10:20:30 [bootstrap] ready\n");
}

}  // namespace
}  // namespace kestrova::lib::base
