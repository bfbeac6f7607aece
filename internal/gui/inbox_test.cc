/*
 * Exercises the inbox from one and several threads: message trimming, dismissal, and the life of a
 * question through answer, time-out and cancel. Tests that need an open question run Ask on its
 * own thread and poll View for the prompt's id, because Ask blocks until it ends. Callback
 * counters show whether something was signalled or displayed.
 */
#include "internal/gui/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace kestrova::gui {
namespace {

using std::chrono::milliseconds;

// Counts are atomic because the callbacks run on whichever thread changed the inbox, including the
// asker's.
struct Counted {
  Inbox inbox;
  std::atomic<int> changed{0}, raised{0};
  Counted() {
    inbox.SetCallbacks([this] { changed++; }, [this] { raised++; });
  }
};

std::vector<std::string> Ids(const Inbox& inbox) {
  std::vector<std::string> ids;
  for (const InboxMessage& m : inbox.View().first) ids.push_back(m.id);
  return ids;
}

// The pending prompt once one shows (empty after 5 s).
std::string WaitPending(const Inbox& inbox) {
  // Polls because the prompt appears from another thread; 500 tries of 10 ms make the 5 s.
  for (int i = 0; i < 500; ++i) {
    if (auto p = inbox.View().second) return p->id;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return "";
}

InboxPrompt Question() {
  return {.kind = "claude_login",
          .title = "Your Claude sign-in has expired",
          .accept = "Sign in",
          .decline = "Not now"};
}

TEST(InboxTest, KeepsTheLastFiveMessages) {
  Counted c;
  const lib::base::WallTime own = std::chrono::system_clock::from_time_t(1700000000);
  // Seven posts for five places, so m1 and m2 fall out while the numbering goes on. Only the
  // seventh brings its own time; the others leave it zero and must be stamped by Post.
  for (int i = 1; i <= 7; ++i) {
    c.inbox.Post({.level = "info",
                  .text = "n" + std::to_string(i),
                  .at = i == 7 ? own : lib::base::WallTime{}});
  }
  EXPECT_EQ(Ids(c.inbox), (std::vector<std::string>{"m3", "m4", "m5", "m6", "m7"}));
  auto msgs = c.inbox.View().first;
  EXPECT_EQ(msgs.front().text, "n3");
  EXPECT_EQ(msgs.back().at, own);
  EXPECT_NE(msgs.front().at, lib::base::WallTime{});
  EXPECT_EQ(c.changed, 7);
  EXPECT_EQ(c.raised, 7);
}

TEST(InboxTest, DismissRemovesOneAndAlwaysSignals) {
  struct Case {
    std::string id;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"m2", {"m1", "m3"}},
      {"m9", {"m1", "m2", "m3"}},
      {"", {"m1", "m2", "m3"}},
  };
  for (const Case& k : cases) {
    Counted c;
    for (int i = 0; i < 3; ++i) c.inbox.Post({.level = "info", .text = "x"});
    c.inbox.Dismiss(k.id);
    EXPECT_EQ(Ids(c.inbox), k.left) << k.id;
    // Three posts and one dismissal make four changes, even when the id matched nothing. Only the
    // posts raise the window, hence three.
    EXPECT_EQ(c.changed, 4) << k.id;
    EXPECT_EQ(c.raised, 3) << k.id;
  }
}

TEST(InboxTest, OnlyThePendingPromptTakesAnAnswer) {
  Counted c;
  // Nothing has been asked yet, so a well-formed id is refused too.
  EXPECT_FALSE(c.inbox.Respond("p0123456789abcdef", true, "").has_value());
  PromptAnswer got;
  std::thread asker([&] { got = c.inbox.Ask(milliseconds(5000), nullptr, Question()); });
  const std::string id = WaitPending(c.inbox);
  EXPECT_TRUE(std::regex_match(id, std::regex("p[0-9a-f]{16}"))) << id;
  EXPECT_EQ(c.inbox.View().second->title, "Your Claude sign-in has expired");
  // An id of the right shape that is not the pending one must leave the question open, as the
  // successful answer after it shows.
  auto wrong = c.inbox.Respond("p" + std::string(16, '0'), true, "");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "that question is no longer open");
  ASSERT_TRUE(c.inbox.Respond(id, true, "code-1").has_value());
  asker.join();
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.value, "code-1");
  EXPECT_FALSE(c.inbox.View().second.has_value());
  // The first answer closed the question, so a second one with the same id is stale.
  auto again = c.inbox.Respond(id, false, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrStalePrompt));

  // The next question has a fresh id; the earlier one stays refused.
  std::thread next([&] { got = c.inbox.Ask(milliseconds(5000), nullptr, Question()); });
  // The first asker has been joined and its prompt removed, so the id found here can only belong
  // to the new question.
  const std::string id2 = WaitPending(c.inbox);
  EXPECT_NE(id2, id);
  EXPECT_FALSE(c.inbox.Respond(id, true, "").has_value());
  ASSERT_TRUE(c.inbox.Respond(id2, false, "").has_value());
  next.join();
  EXPECT_FALSE(got.accepted);
}

TEST(InboxTest, AnswerDeliveredAtTheLimitReachesTheAsker) {
  Inbox inbox;
  // The answer arrives while the prompt shows, before a wait of no time at all.
  inbox.SetCallbacks(nullptr, [&] {
    // Runs inside Ask, on the same thread, between showing the prompt and starting to wait. This
    // works because callbacks are called without the lock, and Respond signals only a change, so
    // it does not raise again.
    if (auto p = inbox.View().second) (void)inbox.Respond(p->id, true, "late");
  });
  // With a limit of zero the deadline has passed by the first check, so only an answer stored
  // beforehand can be returned.
  PromptAnswer got = inbox.Ask(milliseconds(0), nullptr, Question());
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.value, "late");
}

TEST(InboxTest, UnansweredOrCancelledEndsDeclinedAndClearsThePrompt) {
  Counted c;
  // There is no cancel signal and nobody answers, so the 50 ms limit alone ends the wait.
  PromptAnswer timed = c.inbox.Ask(milliseconds(50), nullptr, Question());
  EXPECT_FALSE(timed.accepted);
  EXPECT_FALSE(c.inbox.View().second.has_value());

  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  // Starts as accepted, so a false afterwards proves that Ask delivered a declined answer and the
  // default was not simply left alone.
  PromptAnswer got{.accepted = true};
  std::thread asker([&, ctx = ctx] { got = c.inbox.Ask(milliseconds(10000), &ctx, Question()); });
  const std::string id = WaitPending(c.inbox);
  ASSERT_FALSE(id.empty());
  cancel();
  asker.join();
  EXPECT_FALSE(got.accepted);
  EXPECT_FALSE(c.inbox.View().second.has_value());
  EXPECT_FALSE(c.inbox.Respond(id, true, "").has_value());

  // Cancelled before it asks: never shown.
  int raised = c.raised;
  // The context is already cancelled, so Ask returns before it publishes the prompt; the unchanged
  // raise count confirms that.
  EXPECT_FALSE(c.inbox.Ask(milliseconds(10000), &ctx, Question()).accepted);
  EXPECT_EQ(c.raised, raised);
}

TEST(InboxTest, CancelledWaitingAskerIsNeverShown) {
  Counted c;
  PromptAnswer first, second{.accepted = true};
  std::thread a([&] { first = c.inbox.Ask(milliseconds(10000), nullptr, Question()); });
  const std::string id = WaitPending(c.inbox);
  ASSERT_FALSE(id.empty());
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  std::atomic<bool> returned{false};
  // The second asker queues behind the first, whose question stays open throughout, so only its
  // own cancel signal can release it early.
  std::thread b([&, ctx = ctx] {
    InboxPrompt q = Question();
    q.kind = "codex_login";
    second = c.inbox.Ask(milliseconds(10000), &ctx, q);
    returned = true;
  });
  // Gives the second asker time to reach the queue; one that did not wait would have returned by
  // now.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(returned) << "the second asker did not wait";
  auto at = std::chrono::steady_clock::now();
  cancel();
  b.join();
  // One second is far above the 10 ms cancel poll and far below the 10 s limit of the first asker,
  // so it tells the two ways out apart.
  EXPECT_LT(std::chrono::steady_clock::now() - at, milliseconds(1000)) << "it waited for the first";
  EXPECT_FALSE(second.accepted);
  // The single raise belongs to the first question.
  EXPECT_EQ(c.raised, 1) << "the cancelled prompt was shown";
  EXPECT_EQ(c.inbox.View().second->id, id);
  // The first question must have survived the other's cancel and still take its answer.
  ASSERT_TRUE(c.inbox.Respond(id, true, "yes").has_value());
  a.join();
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.value, "yes");
}

}  // namespace
}  // namespace kestrova::gui
