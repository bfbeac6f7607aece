// Durations as text, the form every message and setting of the system
// uses: "250ms", "1.5s", "1m30s", "26h3m0s" (hours, minutes, seconds).
//
//   std::string s = FormatDuration(std::chrono::milliseconds(1500));  // "1.5s"
//   ASSIGN_OR_RETURN(std::chrono::nanoseconds d, ParseDuration("1h2m3.5s"));
#ifndef KESTROVA_LIB_BASE_DURATION_H_
#define KESTROVA_LIB_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::base {

// Hours, minutes and seconds with the largest unit first, or one smaller
// unit below a second: "0s", "1µs", "-1.5s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The reverse of FormatDuration: a signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h). Errors carry
// these texts: time: invalid duration "x", time: missing unit in duration
// "10", time: unknown unit "d" in duration "1d".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_DURATION_H_
