#include "internal/gui/state.h"

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

TEST(StateTest, ChangeSignalHoldsFourAndNeverBlocks) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env({{"HOME", home.Path().string()}});
  auto st = State::New("v1");
  for (int i = 0; i < 10; ++i) st->NotifyChanged();
  EXPECT_EQ(st->PendingSignalsForTesting(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(st->WaitChanged(std::chrono::milliseconds(0)));
  EXPECT_FALSE(st->WaitChanged(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace kestrova::gui
