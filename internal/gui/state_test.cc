#include "internal/gui/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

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

// The state's end waits for the tasks it keeps: a task still running when
// the owner lets go has finished by the time the state is gone.
TEST(StateTest, TheEndJoinsTheTasksItKeeps) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env({{"HOME", home.Path().string()}});
  auto st = State::New("v1");
  std::weak_ptr<State> weak = st;
  lib::testing::Notification release;
  std::atomic<bool> finished{false};
  st->Track(std::thread([&] {
    release.WaitFor(std::chrono::seconds(60));
    finished = true;
  }));
  bool finished_when_gone = false;
  std::thread owner([&] {
    st.reset();
    finished_when_gone = finished;
  });
  for (int i = 0; i < 6000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
  release.Notify();
  owner.join();
  EXPECT_TRUE(finished_when_gone) << "the state ended before its task";
}

// A task holding the last reference ends the state on its own thread, which
// cannot wait for itself; nothing aborts and the thread is joined later.
TEST(StateTest, ATaskThatEndsTheStateIsJoinedLater) {
  lib::testing::TempDir home;
  lib::testing::ScopedEnv env({{"HOME", home.Path().string()}});
  auto st = State::New("v1");
  lib::testing::Notification release, ended;
  State* raw = st.get();
  raw->Track(std::thread([keep = std::move(st), &release, &ended]() mutable {
    release.WaitFor(std::chrono::seconds(60));
    keep.reset();  // the last reference: the state ends here
    ended.Notify();
  }));
  release.Notify();
  EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(60)));
  // Another state's end joins the parked thread.
  State::New("v2").reset();
}

}  // namespace
}  // namespace kestrova::gui
