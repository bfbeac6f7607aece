/*
 * Checks the formatters and parsers against literal texts and Unix seconds. Tests that depend on
 * local time first build a LocalZone, which sets TZ for the whole process and puts it back when
 * the test ends, so the results don't depend on the machine's own zone. Most tests are tables run
 * by one loop, with At() building the instants.
 */
#include "lib/base/timefmt.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// `nanos` counts forward from the second, also before 1970: At(-1, 999'000'000) is one millisecond
// before the epoch.
WallTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// Puts the process in a zone with summer time (no tzdata needed) for one
// test, and back afterwards.
class LocalZone {
 public:
  // Changes the environment of the whole process, so it must not overlap with other threads that
  // read or set TZ, nor with a second LocalZone that outlives it.
  explicit LocalZone(const char* tz) {
    // The text is copied because the pointer from getenv may not survive the setenv below.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ now; localtime_r isn't required to do it by itself.
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed after either branch, or later tests would still convert with this test's zone.
    tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was unset from one set to an empty string, as the two must be restored
  // differently.
  bool had_ = false;
};

// A POSIX rule, where the sign counts west of UTC: "CET-1" is one hour east. Summer time starts on
// the last Sunday of March and ends on the last Sunday of October at 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// 2025-03-04T09:20:30Z, a winter date, and 2025-07-01T12:00:00Z.
constexpr int64_t kWinter = 1741080030;
constexpr int64_t kSummer = 1751371200;

TEST(TimeFormatTest, Forms) {
  // Must stand before the table, because the formatters run while the rows are being initialized.
  LocalZone zone(kBerlin);
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {FormatRFC3339(At(kWinter, 123456789)), "2025-03-04T09:20:30Z"},
      {FormatRFC3339(At(kWinter), TimeZone::Local()), "2025-03-04T10:20:30+01:00"},
      {FormatRFC3339(At(kSummer), TimeZone::Local()), "2025-07-01T14:00:00+02:00"},
      {FormatRFC3339(At(kWinter), TimeZone::Fixed(-(5 * 3600 + 30 * 60))),
       "2025-03-04T03:50:30-05:30"},
      {FormatRFC3339Nano(At(kWinter)), "2025-03-04T09:20:30Z"},
      {FormatRFC3339Nano(At(kWinter, 500'000'000)), "2025-03-04T09:20:30.5Z"},
      {FormatRFC3339Nano(At(kWinter, 1)), "2025-03-04T09:20:30.000000001Z"},
      {FormatRFC3339Nano(At(kWinter, 120'000), TimeZone::Local()),
       "2025-03-04T10:20:30.00012+01:00"},
      {FormatRFC3339Milli(At(kWinter)), "2025-03-04T09:20:30.000Z"},
      {FormatRFC3339Milli(At(kWinter, 7'999'999), TimeZone::Local()),
       "2025-03-04T10:20:30.007+01:00"},
      {FormatRFC3339(At(0)), "1970-01-01T00:00:00Z"},
      {FormatRFC3339Nano(At(-1, 999'000'000)), "1969-12-31T23:59:59.999Z"},
      {FormatRFC3339(At(951782400)), "2000-02-29T00:00:00Z"},
      {FormatLogTime(At(kWinter)), "2025/03/04 10:20:30"},
      {FormatTimeString(At(kWinter, 5'000'000), TimeZone::Local()),
       "2025-03-04 10:20:30.005 +0100 CET"},
      {FormatTimeString(At(kSummer), TimeZone::Local()), "2025-07-01 14:00:00 +0200 CEST"},
      {FormatTimeString(At(kWinter)), "2025-03-04 09:20:30 +0000 UTC"},
      {FormatTimeString(At(kWinter), TimeZone::Fixed(3600)), "2025-03-04 10:20:30 +0100 +0100"},
  };
  // The texts are already made by now; the loop only compares them.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TimeFormatTest, LocalZoneAtUtcWritesZ) {
  // The writer goes by the offset and not by the kind of zone, so a local zone at zero also gives
  // "Z", not "+00:00".
  LocalZone zone("UTC0");
  EXPECT_EQ(FormatRFC3339(At(kWinter), TimeZone::Local()), "2025-03-04T09:20:30Z");
}

// The first three rows are one instant written with different offsets, so they must give the same
// Unix second and differ only in `offset`. The row with 13 fraction digits shows that those past
// the ninth are cut, not rounded.
TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    const char* in;
    int64_t unix_seconds;
    int64_t nanos;
    int offset;
  } cases[] = {
      {"2025-03-04T09:20:30Z", kWinter, 0, 0},
      {"2025-03-04T10:20:30+01:00", kWinter, 0, 3600},
      {"2025-03-04T03:50:30-05:30", kWinter, 0, -19800},
      {"2025-03-04T09:20:30.5Z", kWinter, 500'000'000, 0},
      {"2025-03-04T09:20:30.123456789Z", kWinter, 123456789, 0},
      {"2025-03-04T09:20:30.1234567891234Z", kWinter, 123456789, 0},
      {"2025-03-04T09:20:30,25Z", kWinter, 250'000'000, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339WithOffset(c.in);
    // ASSERT, not EXPECT: the lines below read the value, which a failed parse doesn't have.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->time, At(c.unix_seconds, c.nanos)) << c.in;
    EXPECT_EQ(got->offset_seconds, c.offset) << c.in;
  }
}

TEST(ParseRFC3339Test, RoundTripsFormat) {
  LocalZone zone(kBerlin);
  // The offsets differ by row, +01:00 in winter and +02:00 in summer, and the last instant is
  // negative, so the parser must undo each offset the formatter added. The nanosecond form is used
  // since the others would lose the fraction.
  for (WallTime t : {At(kWinter, 120'000), At(kSummer, 1), At(-86401)}) {
    auto got = ParseRFC3339(FormatRFC3339Nano(t, TimeZone::Local()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, t);
  }
}

TEST(ParseRFC3339Test, RefusesWithGoText) {
  // The middle part shared by the "cannot parse" messages; the range and extra text messages go
  // without it.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"", R"(parsing time "")" + as + R"(cannot parse "" as "2006")"},
      {"2025/03/04T09:20:30Z",
       R"(parsing time "2025/03/04T09:20:30Z")" + as + R"(cannot parse "/03/04T09:20:30Z" as "-")"},
      {"2025-03-04", R"(parsing time "2025-03-04")" + as + R"(cannot parse "" as "T")"},
      {"2025-03-04 09:20:30Z",
       R"(parsing time "2025-03-04 09:20:30Z")" + as + R"(cannot parse " 09:20:30Z" as "T")"},
      {"2025-3-04T09:20:30Z",
       R"(parsing time "2025-3-04T09:20:30Z")" + as + R"(cannot parse "3-04T09:20:30Z" as "01")"},
      {"2025-03-04T09:20:30",
       R"(parsing time "2025-03-04T09:20:30")" + as + R"(cannot parse "" as "Z07:00")"},
      {"2025-03-04T09:20:30+0100",
       R"(parsing time "2025-03-04T09:20:30+0100")" + as + R"(cannot parse "+0100" as "Z07:00")"},
      {"2025-03-04T09:20:30Zjunk",
       R"(parsing time "2025-03-04T09:20:30Zjunk": extra text: "junk")"},
      {"2025-13-04T09:20:30Z", R"(parsing time "2025-13-04T09:20:30Z": month out of range)"},
      {"2025-02-29T09:20:30Z", R"(parsing time "2025-02-29T09:20:30Z": day out of range)"},
      {"2025-03-04T24:00:00Z", R"(parsing time "2025-03-04T24:00:00Z": hour out of range)"},
      {"2025-03-04T09:60:00Z", R"(parsing time "2025-03-04T09:60:00Z": minute out of range)"},
      {"2025-03-04T09:20:60Z", R"(parsing time "2025-03-04T09:20:60Z": second out of range)"},
  };
  // Compares whole messages, which also fixes where parsing stops: "2025-3-04T09:20:30Z" fails at
  // the month, so the quoted rest begins at "3-04".
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kestrova::lib::base
