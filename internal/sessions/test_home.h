// Test fixture: a fresh home folder per test, so the configuration folder,
// the store and its lock are the test's own. The master key stays the test
// binary's KESTROVA_MASTER_KEY_FILE.
#ifndef KESTROVA_INTERNAL_SESSIONS_TEST_HOME_H_
#define KESTROVA_INTERNAL_SESSIONS_TEST_HOME_H_

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/clock.h"
#include "lib/base/seam.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"

namespace kestrova::sessions {

class HomeTest : public ::testing::Test {
 protected:
  HomeTest()
      : home_override_(lib::platform::HomeSeam(), lib::platform::HomeFunc([this] {
                         return lib::base::Result<std::string>(home_.Path().string());
                       })) {}

  std::filesystem::path ConfigDir() const { return home_.Path() / ".kestrova"; }

  lib::testing::TempDir home_;
  lib::base::ScopedOverride<lib::platform::HomeFunc> home_override_;
};

// A clock whose Sleep returns at once and moves its time on: a wait for the
// lock ends by its deadline, never by the wall clock, and every sleep is
// recorded.
class StepClock final : public lib::base::Clock {
 public:
  lib::base::WallTime Now() const override { return now_; }
  lib::base::Status Sleep(const lib::base::Context&, std::chrono::nanoseconds d) const override {
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<lib::base::WallTime::duration>(d);
    return {};
  }
  const std::vector<std::chrono::nanoseconds>& Sleeps() const { return sleeps_; }

 private:
  mutable lib::base::WallTime now_{std::chrono::seconds(1767225600)};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace kestrova::sessions

#endif  // KESTROVA_INTERNAL_SESSIONS_TEST_HOME_H_
