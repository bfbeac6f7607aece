// Times in the text forms the system writes and reads: RFC 3339 (whole
// seconds, trimmed nanoseconds, fixed milliseconds), the logger's local
// "2006/01/02 15:04:05" form and the long form with zone, in UTC, the local
// zone (TZ and /etc/localtime, as the C library resolves them) or a fixed
// offset.
//
//   FormatRFC3339(now, TimeZone::Local());       // 2025-03-04T10:20:30+01:00
//   ASSIGN_OR_RETURN(WallTime t, ParseRFC3339("2025-03-04T09:20:30.5Z"));
//
// A zero offset is always written "Z". WallTime covers the years 1678 to
// 2261; callers that need the zero time print kZeroTimeRFC3339 themselves.
#ifndef KESTROVA_LIB_BASE_TIMEFMT_H_
#define KESTROVA_LIB_BASE_TIMEFMT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::base {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kZeroTimeRFC3339 = "0001-01-01T00:00:00Z";

class TimeZone {
 public:
  static TimeZone Utc() { return TimeZone(Kind::kUtc, 0); }
  static TimeZone Local() { return TimeZone(Kind::kLocal, 0); }
  // East of UTC is positive.
  static TimeZone Fixed(int offset_seconds) { return TimeZone(Kind::kFixed, offset_seconds); }

  // The offset in force at `t` and the zone's abbreviation ("CET", "UTC";
  // empty for a fixed offset).
  int OffsetAt(WallTime t, std::string* abbreviation = nullptr) const;

 private:
  enum class Kind { kUtc, kLocal, kFixed };
  TimeZone(Kind kind, int offset) : kind_(kind), offset_(offset) {}
  Kind kind_;
  int offset_;
};

// "2006-01-02T15:04:05Z07:00"; the fraction is cut off.
std::string FormatRFC3339(WallTime t, TimeZone zone = TimeZone::Utc());
// "2006-01-02T15:04:05.999999999Z07:00": the fraction only as far as it is
// not zero.
std::string FormatRFC3339Nano(WallTime t, TimeZone zone = TimeZone::Utc());
// "2006-01-02T15:04:05.000Z07:00": always three digits.
std::string FormatRFC3339Milli(WallTime t, TimeZone zone = TimeZone::Utc());
// The logger's prefix form, local time: "2006/01/02 15:04:05".
std::string FormatLogTime(WallTime t);
// The long form: "2006-01-02 15:04:05.999999999 -0700 MST". A fixed
// offset has no name and shows its offset again ("+0100 +0100").
std::string FormatTimeString(WallTime t, TimeZone zone = TimeZone::Utc());

struct ParsedTime {
  WallTime time;
  int offset_seconds;  // as written: 0 for "Z"
};

// RFC 3339, read strictly: "T" between date and time, an
// optional fraction (digits past the ninth are dropped), "Z" or ±hh:mm.
// Errors read: parsing time "x" as "2006-01-02T15:04:05Z07:00":
// cannot parse "x" as "2006", or parsing time "...": month out of range.
Result<ParsedTime> ParseRFC3339WithOffset(std::string_view s);
Result<WallTime> ParseRFC3339(std::string_view s);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_TIMEFMT_H_
