// Clock is the seam for wall time and waiting, so timed logic (back-off,
// probe schedules, time-to-live) is tested with a fake instead of sleeping.
//
//   const Clock& clock = SystemClock();
//   RETURN_IF_ERROR(clock.Sleep(ctx, std::chrono::seconds(2)));
//
// Implementations are thread-safe.
#ifndef KESTROVA_LIB_BASE_CLOCK_H_
#define KESTROVA_LIB_BASE_CLOCK_H_

#include <chrono>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::lib::base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  // Waits `d` of this clock's time; fails with the context's error first.
  virtual Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};

// The real clock.
const Clock& SystemClock();

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_CLOCK_H_
