/*
 * Exercises the confirmation store through its public methods with a fake clock, so expiry is
 * tested without waiting. The cases cover a call's whole path from Prepare to Consume, the
 * replacing of an earlier call, and the exact moment of expiry.
 */
#include "internal/embedded/confirm.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/testing/testing.h"

namespace kestrova::embedded {
namespace {

using namespace std::chrono_literals;

TEST(ConfirmationStoreTest, OneTimeTokens) {
  lib::testing::FakeClock clock;
  ConfirmationStore store(6h, clock);
  Json args = {{"path", "/tmp/x"}, {"n", 3}};
  std::string id = store.Prepare("git", "git_push", args, "push main", "dec-1", "rev-7");
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(
      RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  args["n"] = 4;  // the caller's later changes do not reach the store

  // These two refusals must leave the prepared entry untouched, or the correct approval after them
  // would fail.
  EXPECT_FALSE(store.Approve("git", "git_pull", id));
  EXPECT_FALSE(store.Approve("git", "git_push", "wrong-id"));
  auto token = store.Approve("git", "git_push", id);
  ASSERT_TRUE(token);
  EXPECT_NE(*token, id);
  EXPECT_FALSE(store.Approve("git", "git_push", id)) << "the prepared entry is gone";

  auto action = store.Consume(*token);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->ProviderSlug, "git");
  EXPECT_EQ(action->ToolName, "git_push");
  EXPECT_EQ(action->Args, (Json{{"path", "/tmp/x"}, {"n", 3}}));
  EXPECT_EQ(action->Preview, "push main");
  EXPECT_EQ(action->DecisionID, "dec-1");
  EXPECT_EQ(action->PolicyRevision, "rev-7");
  EXPECT_EQ(action->ConfirmationID, id);
  EXPECT_FALSE(store.Consume(*token)) << "a token is usable once";
}

TEST(ConfirmationStoreTest, NewerPrepareReplacesAndEmptyIdApproves) {
  lib::testing::FakeClock clock;
  ConfirmationStore store(6h, clock);
  std::string first = store.Prepare("s", "t", Json::object(), "", "", "");
  std::string second = store.Prepare("s", "t", Json::object(), "", "", "");
  EXPECT_FALSE(store.Approve("s", "t", first));
  EXPECT_TRUE(store.Approve("s", "t", second));
  // The approval above used up the entry, so even an empty id finds nothing.
  EXPECT_FALSE(store.Approve("s", "t", ""));
  store.Prepare("s", "t", Json::object(), "", "", "");
  EXPECT_TRUE(store.Approve("s", "t", ""));
}

TEST(ConfirmationStoreTest, ExpiryOnTheClock) {
  lib::testing::FakeClock clock;
  ConfirmationStore store(1s, clock);
  // Valid at exactly ExpiresAt, gone just after; approval does not extend it.
  std::string id = store.Prepare("s", "t", Json::object(), "", "", "");
  // The clock now equals ExpiresAt, and the store compares with a strict "greater than".
  clock.Advance(1s);
  auto token = store.Approve("s", "t", id);
  ASSERT_TRUE(token);
  ASSERT_TRUE(store.Consume(*token));

  id = store.Prepare("s", "t", Json::object(), "", "", "");
  token = store.Approve("s", "t", id);
  ASSERT_TRUE(token);
  clock.Advance(2s);
  EXPECT_FALSE(store.Consume(*token));
  // Back before the expiry time, the token would be valid again had the entry been kept; a refusal
  // here proves it was erased.
  clock.Advance(-2s);
  EXPECT_FALSE(store.Consume(*token)) << "an expired token is removed";

  id = store.Prepare("s", "t", Json::object(), "", "", "");
  // One millisecond past the one-second life, the least that shows the sweep removing it at this
  // clock step.
  clock.Advance(1001ms);
  store.Cleanup();
  // Turning the clock back rules out Approve's own sweep as the reason for the refusal.
  clock.Advance(-1001ms);
  EXPECT_FALSE(store.Approve("s", "t", id)) << "cleanup removed the expired entry";
}

}  // namespace
}  // namespace kestrova::embedded
