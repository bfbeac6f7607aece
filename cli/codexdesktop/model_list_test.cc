/*
 * Runs the model list filter on literal JSON lines and compares the exact output text. The fixture
 * ties a guard to a list of pending ids and records its event lines, so a test first notes a
 * request and then feeds the answer. Separate tests cover the id matching, use of the pending ids
 * from two threads, and the line splitter.
 */
#include "cli/codexdesktop/model_list.h"

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/codexdesktop/guard.h"

namespace kestrova::cli::codexdesktop {
namespace {

// Allowed a and b; every event line the filter writes is kept.
class ModelListFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_.Model = "a";
    guard_.AllowedModels = {"b"};
    guard_.ModelLists = lists_;
    guard_.Events = [this](std::string_view line) { events_.emplace_back(line); };
  }
  std::string Answer(const std::string& id, const std::string& data) {
    // Members stand in the order the expected texts use, and the line feed shows that the filter
    // keeps it.
    return R"({"id":)" + id + R"(,"result":{"data":)" + data + R"(,"nextCursor":null}})" + "\n";
  }

  std::shared_ptr<CodexDesktopModelLists> lists_ = std::make_shared<CodexDesktopModelLists>();
  CodexDesktopRPCGuard guard_;
  std::vector<std::string> events_;
};

// With a and b allowed, two of the four entries go. The extra "x" shows that a kept entry is not
// rebuilt from known members.
constexpr char kFour[] =
    R"([{"id":"a","model":"a","x":1},{"id":"b","model":"b"},{"id":"c","model":"c"},{"id":"d","model":"d"}])";

TEST_F(ModelListFilter, HidesModelsTheSessionMayNotUse) {
  lists_->NoteRequest(R"({"id":7,"method":"model/list","params":{}})");
  EXPECT_EQ(
      guard_.FilterModelListLine(Answer("7", kFour)),
      R"({"id":7,"result":{"data":[{"id":"a","model":"a","x":1},{"id":"b","model":"b"}],"nextCursor":null}})"
      "\n");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "kestrova: model/list hid 2 of 4 models this session may not use\n");
  // Answered once: a second answer with that id is not touched.
  const std::string again = Answer("7", kFour);
  EXPECT_EQ(guard_.FilterModelListLine(again), again);
}

// One page at a time: a page of models the session may not use comes back
// empty, with its cursor.
TEST_F(ModelListFilter, PageWithNoUsableModelComesBackEmpty) {
  // The request's own cursor plays no part, since only the id is noted. The answer's "4" must
  // survive, or the client could not ask for the next page.
  lists_->NoteRequest(R"({"id":3,"method":"model/list","params":{"limit":2,"cursor":"2"}})");
  EXPECT_EQ(guard_.FilterModelListLine(
                R"({"id":3,"result":{"data":[{"id":"c","model":"c"},{"id":"d","model":"d"}],)"
                R"("nextCursor":"4"}})"
                "\n"),
            R"({"id":3,"result":{"data":[],"nextCursor":"4"}})"
            "\n");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "kestrova: model/list hid 2 of 2 models this session may not use\n");
}

TEST_F(ModelListFilter, LinesLeftAsTheyAre) {
  struct Case {
    const char* name;
    std::string noted;  // the request the relay forwarded
    std::string line;
  };
  // Each case stops at a different step. The error answer holds the quoted word "result" as a
  // value, so it passes the text search and is stopped by the member lookup. The number 7 and the
  // text "7" give different keys, so that answer counts as not asked for.
  const Case cases[] = {
      {"all usable", R"({"id":1,"method":"model/list"})",
       Answer("1", R"([{"id":"a","model":"a"},{"id":"b","model":"b"}])")},
      {"empty list", R"({"id":1,"method":"model/list"})", Answer("1", "[]")},
      {"no data", R"({"id":1,"method":"model/list"})", R"({"id":1,"result":{}})"},
      {"data not a list", R"({"id":1,"method":"model/list"})", Answer("1", "{}")},
      {"text id vs number", R"({"id":7,"method":"model/list"})", Answer(R"("7")", kFour)},
      {"other request", R"({"id":1,"method":"thread/list"})", Answer("1", kFour)},
      {"error answer", R"({"id":1,"method":"model/list"})",
       R"({"id":1,"error":{"code":-1,"message":"result"}})"},
      {"not json", R"({"id":1,"method":"model/list"})", "\"result\" {nope\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case, because some leave their id pending and a later case with the
    // same id would then take it.
    lists_ = std::make_shared<CodexDesktopModelLists>();
    guard_.ModelLists = lists_;
    lists_->NoteRequest(c.noted);
    EXPECT_EQ(guard_.FilterModelListLine(c.line), c.line);
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(ModelListFilter, IdsMatchByCompactText) {
  lists_->NoteRequest(R"({"id": 7 ,"method":"model/list"})");
  // An id of any JSON kind is accepted; this one is stored as {"a":1}, without the blank.
  lists_->NoteRequest(R"({"id":{"a" : 1},"method":"model/list"})");
  EXPECT_FALSE(lists_->TakeResponse(R"("7")"));
  // The blank is dropped, so this takes the 7 noted above, and the next call finds it gone.
  EXPECT_TRUE(lists_->TakeResponse(" 7"));
  EXPECT_FALSE(lists_->TakeResponse("7"));
  EXPECT_TRUE(lists_->TakeResponse(R"({"a":1})"));
  EXPECT_EQ(CodexDesktopIDKey(" [1, \"a b\"] "), R"([1,"a b"])");
  // Text that cannot be compacted serves as its own key.
  EXPECT_EQ(CodexDesktopIDKey("{bad"), "{bad");
  // No id, no method text: nothing is noted.
  lists_->NoteRequest(R"({"method":"model/list"})");
  // The method is a number, not text, so id 2 is not stored although the line has one.
  lists_->NoteRequest(R"({"id":2,"method":7})");
  EXPECT_FALSE(lists_->TakeResponse("2"));
}

TEST_F(ModelListFilter, LineForAnotherRequestLeavesPendingAlone) {
  lists_->NoteRequest(R"({"id":7,"method":"model/list"})");
  // This has a result, so it gets as far as the id check. Id 8 is not pending and 7 stays noted,
  // which the next answer proves by being changed.
  const std::string other = R"({"id":8,"result":{"text":"result"}})";
  EXPECT_EQ(guard_.FilterModelListLine(other), other);
  EXPECT_NE(guard_.FilterModelListLine(Answer("7", kFour)), Answer("7", kFour));
}

TEST_F(ModelListFilter, EntriesKeptByIdOrModel) {
  lists_->NoteRequest(R"({"id":1,"method":"model/list"})");
  // Only the second entry stays: its id is unknown but its model b is allowed. The first is
  // dropped although its model a is allowed, because its id is a number. The third names only c,
  // and the last two are not objects.
  const std::string line =
      R"({"id":1,"result":{"data":[{"id":5,"model":"a"},{"id":"unknown","model":"b"},{"model":"c"},null,"a"]}})";
  EXPECT_EQ(guard_.FilterModelListLine(line),
            R"({"id":1,"result":{"data":[{"id":"unknown","model":"b"}]}})");
}

TEST_F(ModelListFilter, UngovernedAndUntrackedPassEverything) {
  // Copies of the guard share the same pending list and event sink as the fixture's guard.
  CodexDesktopRPCGuard mcp_only = guard_;
  mcp_only.ModelLists = nullptr;  // scope "mcp": the proxy makes no lists
  lists_->NoteRequest(R"({"id":1,"method":"model/list"})");
  // Without a list the filter returns before taking the id, so id 1 is still pending for the
  // ungoverned guard below, whose answer then goes through the model check itself.
  EXPECT_EQ(mcp_only.FilterModelListLine(Answer("1", kFour)), Answer("1", kFour));
  CodexDesktopRPCGuard ungoverned = guard_;
  ungoverned.ModelUngoverned = true;
  EXPECT_EQ(ungoverned.FilterModelListLine(Answer("1", kFour)), Answer("1", kFour));
}

// The relay notes while the output task takes: every noted id is taken once.
TEST(CodexDesktopModelListsThreads, NoteAndTakeConcurrently) {
  CodexDesktopModelLists lists;
  constexpr int kIds = 2000;
  std::thread relay([&] {
    for (int i = 0; i < kIds; ++i) {
      lists.NoteRequest(R"({"method":"model/list","id":)" + std::to_string(i) + "}");
    }
  });
  int taken = 0;
  // Ids are taken in the order they are noted, and each wait ends once the relay has stored that
  // id, so the outcome does not depend on how the threads interleave.
  for (int i = 0; i < kIds; ++i) {
    while (!lists.TakeResponse(std::to_string(i))) std::this_thread::yield();
    ++taken;
  }
  relay.join();
  EXPECT_EQ(taken, kIds);
  // After the join nothing can be added, so an id found here would mean that an erase was lost.
  for (int i = 0; i < kIds; ++i) EXPECT_FALSE(lists.TakeResponse(std::to_string(i)));
}

TEST(TransformLines, EachLineOnce) {
  std::vector<std::string> seen;
  auto fn = [&](std::string_view l) {
    seen.emplace_back(l);
    return "<" + std::string(l) + ">";
  };
  // The marks around each piece show where the block was cut: the line feed stays inside its line,
  // and the unfinished "d" is passed on too.
  EXPECT_EQ(TransformLines("a\nbc\nd", fn), "<a\n><bc\n><d>");
  EXPECT_EQ(seen, (std::vector<std::string>{"a\n", "bc\n", "d"}));
  EXPECT_EQ(TransformLines("", fn), "");
  EXPECT_EQ(TransformLines("\n\n", fn), "<\n><\n>");
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
