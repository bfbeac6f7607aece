/*
 * Pins FormatDuration and ParseDuration to tables of exact values and texts, then to each other.
 * The last test parses what the formatter wrote, so a change to the notation on one side alone
 * shows up there. Both ends of the 64-bit nanosecond range are covered for formatting and for
 * parsing.
 */
#include "lib/base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude of kMin is one more than kMax, so negating it as an int64_t overflows; the rows
// that use it catch code that does so.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below a second one unit with a fraction is expected, so 2'200'000 ns is 2.2ms. From a minute up
// the lower units stay even at zero, so one minute is 1m0s.
TEST(FormatDurationTest, MatchesGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00B5s"},
      {microseconds(1), "1\u00B5s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(2'200'000), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(26) + minutes(3), "26h3m0s"},
      {hours(2), "2h0m0s"},
      {minutes(1), "1m0s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

// Units may come in any order and their terms add up: 10.5s4m is 4m10.5s. 9007199254740993 is 2^53
// + 1, which a double cannot hold, so whole numbers must be read as integers. The exact value of
// 0.3333333333333333333h lies just under 20 minutes, so cutting it off would give one nanosecond
// too few.
TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100'001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00B5s", microseconds(12)},
      {"12\u03BCs", microseconds(12)},
      {"300ms", milliseconds(300)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"-1.5h", minutes(-90)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"10.5s4m", minutes(4) + milliseconds(10'500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops before got is dereferenced below; the error is read only when this check fails.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// The limit rows lie one nanosecond outside the range. In 9223372036854ms775us808ns each term fits
// and only the sum, 9223372036854775808, is too large. The \xff literals are split because a hex
// escape would otherwise take the following f's as its own digits.
TEST(ParseDurationTest, RefusesWithGoText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5sec", R"(time: unknown unit "sec" in duration "1.5sec")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"1\xb5s", R"(time: unknown unit "\xb5s" in duration "1\xb5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseDurationTest, RoundTripsFormat) {
  // 61'000'000'001 is written as 1m1.000000001s and -93'784'000'000'005 as -26h3m4.000000005s, so
  // zeros inside a fraction must survive both ways.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1'234'567},
                    int64_t{61'000'000'001}, int64_t{-93'784'000'000'005}, kMax, kMin}) {
    auto got = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->count(), n);
  }
}

}  // namespace
}  // namespace kestrova::lib::base
