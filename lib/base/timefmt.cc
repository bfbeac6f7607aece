/*
 * Formatting turns a WallTime into whole seconds and nanoseconds, asks the zone for its offset at
 * that instant, adds the offset and breaks the sum into calendar fields as if it were UTC. Parsing
 * goes the other way: it eats the text from the front, field by field, builds a day number,
 * subtracts the written offset and returns both the instant and that offset. Division is floored
 * on both the date and the fraction path, so times before 1970 come out right. The process state
 * used here is the C library's time zone, read when a local offset is asked for.
 */
#include "lib/base/timefmt.h"

#include <time.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "lib/base/time_quote.h"

namespace kestrova::lib::base {

namespace {

using internal::TimeQuote;

// Quoted in the parse errors; the formatters don't read it, so changing it changes messages, not
// output.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // The shift by 399 makes the division floor for negative years, so yoe stays in 0..399: year -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 moves day 0 to 1970-01-01. That date has era 4 and
  // doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Calendar fields with month and day counted from 1. It holds no zone; the caller has already
// added the offset.
struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // C++ division rounds toward zero, so a negative remainder borrows a day: -1 gives rem 86399 and
  // day -1, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month number counted from March as 0, so January is 10 and February 11.
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so they get one added back.
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

struct Split {
  int64_t seconds;  // floor
  int64_t nanos;    // 0..999999999
};

// Floors so that nanos is never negative: one millisecond before the epoch is -1'000'000 ns and
// becomes seconds -1, nanos 999'000'000. The fraction can then be printed as it is.
Split SplitTime(WallTime t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return {s, n};
}

enum class Fraction { kNone, kTrimmed, kMillis };

// Digits are cut, never rounded: 7'999'999 ns prints as ".007" in the millisecond form. Rounding
// up could carry into the seconds, which the caller has already written.
std::string FormatFraction(int64_t nanos, Fraction f) {
  switch (f) {
    case Fraction::kNone: return "";
    case Fraction::kMillis: return fmt::format(".{:03d}", nanos / 1'000'000);
    case Fraction::kTrimmed: {
      // Zero must leave here: the loop below would strip all nine digits and then call back() on
      // an empty string.
      if (nanos == 0) return "";
      // Padding to nine digits keeps the leading zeros that carry the value: 120'000 is
      // "000120000", trimmed to "00012".
      std::string digits = fmt::format("{:09d}", nanos);
      while (digits.back() == '0') digits.pop_back();
      return "." + digits;
    }
  }
  return "";
}

// The sign is written apart because fmt counts it in the width: {:04d} would turn -5 into "-005",
// not "-0005".
std::string FormatYear(int64_t year) {
  return year >= 0 ? fmt::format("{:04d}", year) : fmt::format("-{:04d}", -year);
}

std::string FormatRFC3339With(WallTime t, TimeZone zone, Fraction f) {
  const Split sp = SplitTime(t);
  const int offset = zone.OffsetAt(t);
  // The offset is whole seconds, so it moves the calendar fields and leaves sp.nanos valid as the
  // fraction.
  const Civil c = CivilFromSeconds(sp.seconds + offset);
  std::string out = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", FormatYear(c.year),
                                c.month, c.day, c.hour, c.minute, c.second);
  out += FormatFraction(sp.nanos, f);
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first, as division of a negative offset would give negative parts:
    // -19800 becomes 19800 and prints "-05:30".
    const int abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

// False past the end as well, so callers can probe an index without checking the length.
bool IsDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1..12, since it indexes the table; the parser refuses other months before it
// gets here.
unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// One or two digits; two required when `fixed`.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  // The view is advanced only on success, so a failed field is still whole for the error message.
  if (!IsDigit(*s, 0)) return false;
  if (!IsDigit(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

}  // namespace

int TimeZone::OffsetAt(WallTime t, std::string* abbreviation) const {
  switch (kind_) {
    case Kind::kUtc:
      if (abbreviation) *abbreviation = "UTC";
      return 0;
    case Kind::kFixed:
      if (abbreviation) abbreviation->clear();
      return offset_;
    case Kind::kLocal: {
      // Uses the floored second, so an instant just before a zone change isn't rounded into the
      // new offset, even before 1970.
      const time_t secs = static_cast<time_t>(SplitTime(t).seconds);
      struct tm tm {};
      // A time the C library can't convert is treated as UTC, offset and name alike, so the two
      // always agree.
      if (localtime_r(&secs, &tm) == nullptr) {
        if (abbreviation) *abbreviation = "UTC";
        return 0;
      }
      if (abbreviation) *abbreviation = tm.tm_zone ? tm.tm_zone : "";
      return static_cast<int>(tm.tm_gmtoff);
    }
  }
  return 0;
}

std::string FormatRFC3339(WallTime t, TimeZone zone) {
  return FormatRFC3339With(t, zone, Fraction::kNone);
}

std::string FormatRFC3339Nano(WallTime t, TimeZone zone) {
  return FormatRFC3339With(t, zone, Fraction::kTrimmed);
}

std::string FormatRFC3339Milli(WallTime t, TimeZone zone) {
  return FormatRFC3339With(t, zone, Fraction::kMillis);
}

std::string FormatLogTime(WallTime t) {
  const int offset = TimeZone::Local().OffsetAt(t);
  const Civil c = CivilFromSeconds(SplitTime(t).seconds + offset);
  return fmt::format("{}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", FormatYear(c.year), c.month, c.day,
                     c.hour, c.minute, c.second);
}

std::string FormatTimeString(WallTime t, TimeZone zone) {
  const Split sp = SplitTime(t);
  std::string name;
  const int offset = zone.OffsetAt(t, &name);
  const Civil c = CivilFromSeconds(sp.seconds + offset);
  const int abs = offset < 0 ? -offset : offset;
  const std::string numeric =
      fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  // A fixed offset has no abbreviation, so the number stands in for the name.
  if (name.empty()) name = numeric;
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", FormatYear(c.year), c.month,
                     c.day, c.hour, c.minute, c.second,
                     FormatFraction(sp.nanos, Fraction::kTrimmed), numeric, name);
}

Result<ParsedTime> ParseRFC3339WithOffset(std::string_view s) {
  // `s` shrinks as fields are read; the messages quote the whole input from here.
  const std::string_view orig = s;
  auto cannot = [&](std::string_view value, std::string_view elem) {
    return Fail("parsing time " + TimeQuote(orig) + " as " + TimeQuote(kLayout) +
                ": cannot parse " + TimeQuote(value) + " as " + TimeQuote(elem));
  };
  auto range = [&](std::string_view what) {
    return Fail("parsing time " + TimeQuote(orig) + ": " + std::string(what) + " out of range");
  };
  // Consumes the character only if it matches, so on failure `s` still starts at the text the
  // error must show.
  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  // Needs exactly four digits before the rest is looked at; a fifth one fails at the "-" that
  // follows.
  if (s.size() < 4 || !IsDigit(s, 0) || !IsDigit(s, 1) || !IsDigit(s, 2) || !IsDigit(s, 3)) {
    return cannot(s, "2006");
  }
  const int64_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!literal('-')) return cannot(s, "-");
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view hold = s;
  if (!GetNum(&s, true, &month)) return cannot(hold, "01");
  // Checked at once, and needed before DaysIn uses the month as an index.
  if (month < 1 || month > 12) return range("month");
  if (!literal('-')) return cannot(s, "-");
  hold = s;
  if (!GetNum(&s, true, &day)) return cannot(hold, "02");
  if (!literal('T')) return cannot(s, "T");
  hold = s;
  // The strict reading wants two digits here too.
  if (!GetNum(&s, true, &hour)) return cannot(hold, "15");
  if (hour >= 24) return range("hour");
  if (!literal(':')) return cannot(s, ":");
  hold = s;
  if (!GetNum(&s, true, &minute)) return cannot(hold, "04");
  if (minute >= 60) return range("minute");
  if (!literal(':')) return cannot(s, ":");
  hold = s;
  if (!GetNum(&s, true, &second)) return cannot(hold, "05");
  if (second >= 60) return range("second");
  int64_t nanos = 0;
  // A point or comma counts as a fraction only with a digit after it; otherwise it is left for the
  // zone check, which refuses it.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
    std::size_t n = 1;
    while (IsDigit(s, n)) ++n;
    // Only nine digits count; the rest are read and dropped.
    std::size_t used = n > 10 ? 10 : n;
    // Runs nine times whatever the length, filling with zeros: ".5" gives 5 and then eight zeros,
    // 500'000'000.
    for (std::size_t i = 1; i < 10; ++i) {
      nanos = nanos * 10 + (i < used ? s[i] - '0' : 0);
    }
    s.remove_prefix(n);
  }
  int offset = 0;
  hold = s;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    // The length test comes first because s[3] is read next. "+0100" has five characters and fails
    // here.
    if (s.size() < 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) {
      return cannot(hold, "Z07:00");
    }
    // Separate views, so `s` keeps the sign and the whole zone until both numbers are read.
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    int oh = 0, om = 0;
    if (!GetNum(&hh, true, &oh) || !GetNum(&mm, true, &om)) {
      return cannot(hold, "Z07:00");
    }
    if (oh > 24) return range("time zone offset hour");
    if (om > 60) return range("time zone offset minute");
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
    s.remove_prefix(6);
  }
  if (!s.empty()) {
    return Fail("parsing time " + TimeQuote(orig) + ": extra text: " + TimeQuote(s));
  }
  // Tested after the whole text has been read, so a later syntax error is reported before a bad
  // day.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year)) {
    return range("day");
  }
  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // WallTime counts nanoseconds in 64 bits.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // Must come before the sum below, which is in 64-bit nanoseconds and could overflow. The one
  // second taken off the limit leaves room for the fraction. kZeroTimeRFC3339 is well formed but
  // is refused here.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Fail("parsing time " + TimeQuote(orig) + ": time out of the supported range");
  }
  const auto since = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return ParsedTime{WallTime(std::chrono::duration_cast<WallTime::duration>(since)), offset};
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  ASSIGN_OR_RETURN(ParsedTime p, ParseRFC3339WithOffset(s));
  return p.time;
}

}  // namespace kestrova::lib::base
