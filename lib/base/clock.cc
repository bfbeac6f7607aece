/*
 * Backs the real clock with the system's wall time and the context's own interruptible sleep.
 */
#include "lib/base/clock.h"

namespace kestrova::lib::base {
namespace {
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    return ctx.Sleep(d);
  }
};
}  // namespace

const Clock& SystemClock() {
  // Initialised once, on the first call, even when threads race.
  static const RealClock clock;
  return clock;
}

}  // namespace kestrova::lib::base
