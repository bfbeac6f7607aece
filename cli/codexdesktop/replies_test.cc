/*
 * Drives the reply writer through a recording output that keeps each write apart, so the tests can
 * assert how bytes are grouped into writes as well as what they add up to. Small hand-cut pieces
 * cover pending lines, the queue, the transform and the kept error, and a table covers the refusal
 * answer. One test replaces the recorder with a real pipe and two writing threads, to check that
 * no line is ever split. The diagnostics writer gets a short check of its own.
 */
#include "cli/codexdesktop/replies.h"

#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;
using ::testing::ElementsAre;

// The application's output: every write recorded apart, failing on demand.
struct Recorder {
  std::vector<std::string> writes;
  // While set, the output returns an error and records nothing. Tests flip it between calls to
  // break and restore the output under a live writer.
  bool fail = false;
  // The returned function holds a pointer to this recorder, so the recorder must be declared
  // before the writer that uses it and must not move.
  CodexDesktopOutput Output() {
    return [this](std::string_view b) -> Status {
      if (fail) return Fail("write |1: broken pipe");
      writes.emplace_back(b);
      return Ok();
    };
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

TEST(CodexDesktopReplyWriterTest, RepliesWaitForALineBoundary) {
  {
    Recorder r;
    CodexDesktopReplyWriter w(r.Output());
    // "abc" has no line feed, so it is held back and the reply queues behind it. "def\n" then
    // completes the line, which goes out as one write, and the queued reply follows as a second.
    ASSERT_OK(w.Write("abc"));
    ASSERT_OK(w.Reply("R"));
    EXPECT_TRUE(r.writes.empty());
    ASSERT_OK(w.Write("def\n"));
    EXPECT_THAT(r.writes, ElementsAre("abcdef\n", "R\n"));
  }
  {
    Recorder r;
    CodexDesktopReplyWriter w(r.Output());
    // One piece both ends a line and starts another: "a\n" goes out at once, "b" stays pending.
    // The reply must therefore wait, although the last thing written did end in a line feed.
    ASSERT_OK(w.Write("a\nb"));
    EXPECT_THAT(r.writes, ElementsAre("a\n"));
    ASSERT_OK(w.Reply("R"));
    EXPECT_THAT(r.writes, ElementsAre("a\n"));
    ASSERT_OK(w.Write("c\n"));
    EXPECT_THAT(r.writes, ElementsAre("a\n", "bc\n", "R\n"));
  }
  {
    Recorder r;
    CodexDesktopReplyWriter w(r.Output());
    ASSERT_OK(w.Reply("now"));
    // An empty message is still a line, so its line feed is written.
    ASSERT_OK(w.Reply(""));
    EXPECT_THAT(r.writes, ElementsAre("now\n", "\n"));
  }
}

TEST(CodexDesktopReplyWriterTest, FlushWritesTheTailThenTheQueue) {
  // With replies waiting, the tail gets a line feed so that R1 starts on a line of its own. With
  // none it stays "tail", byte for byte as it came.
  struct Case {
    std::vector<std::string> replies;
    std::vector<std::string> want;
  } cases[] = {
      {{"R1", "R2"}, {"tail\n", "R1\n", "R2\n"}},
      {{}, {"tail"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    // The X would show up in the recorded tail if Flush ever passed it to the transform.
    CodexDesktopReplyWriter w(r.Output(), [](std::string_view l) { return "X" + std::string(l); });
    ASSERT_OK(w.Write("tail"));
    for (const auto& reply : c.replies) ASSERT_OK(w.Reply(reply));
    ASSERT_OK(w.Flush());
    // The tail is no whole line and never goes through the transform.
    EXPECT_EQ(r.writes, c.want);
  }
}

TEST(CodexDesktopReplyWriterTest, TransformSeesEachWholeLine) {
  Recorder r;
  std::vector<std::string> seen;
  CodexDesktopReplyWriter w(r.Output(), [&](std::string_view l) {
    seen.emplace_back(l);
    return l == "b\n" ? std::string("B\n") : std::string(l);
  });
  ASSERT_OK(w.Write("a\nb"));
  // This piece ends the pending "b", holds all of "c\n" and leaves "d" pending. The transform sees
  // "b\n" and "c\n" apart, yet both go out in one write, "B\nc\n". "d" is never seen, since no
  // line feed follows.
  ASSERT_OK(w.Write("\nc\nd"));
  EXPECT_THAT(seen, ElementsAre("a\n", "b\n", "c\n"));
  EXPECT_THAT(r.writes, ElementsAre("a\n", "B\nc\n"));
}

TEST(CodexDesktopReplyWriterTest, FirstFailureIsKeptForEverything) {
  Recorder r;
  CodexDesktopReplyWriter w(r.Output());
  ASSERT_OK(w.Write("x"));
  // Queued behind "x", so the failing write below leaves both a line and a reply undelivered.
  ASSERT_OK(w.Reply("queued"));
  r.fail = true;
  auto first = w.Write("\n");
  ASSERT_FALSE(first.has_value());
  r.fail = false;  // the output would work again; the writer stays broken
  auto again = w.Write("y\n");
  ASSERT_FALSE(again.has_value());
  // SameAs checks that the first error itself comes back, not a new one with similar text.
  EXPECT_TRUE(again.error().SameAs(first.error()));
  auto reply = w.Reply("R");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().SameAs(first.error()));
  auto flush = w.Flush();
  ASSERT_FALSE(flush.has_value());
  EXPECT_TRUE(flush.error().SameAs(first.error()));
  // Neither the line nor the queued reply is tried again once the output recovers.
  EXPECT_TRUE(r.writes.empty());
}

TEST(CodexDesktopDenialReplyTest, Table) {
  const CodexDesktopDenial denial{.Method = "x", .Reason = "r"};
  // A raw string, so the backslashes are the JSON escapes expected in the reply. The two closing
  // braces end the error object and then the reply.
  const std::string msg = R"("message":"Blocked by Kestrova: Codex app-server method \"x\" r"}})";
  // The id comes back with its type kept and its spaces dropped: 7 stays a number, "7" a string.
  // 12345678901234567890 is above the signed 64-bit range and beyond what a double holds exactly,
  // so it must be copied digit for digit. The rows without an answer cover a null or absent id, an
  // array, a bare null, a cut-off object and an empty line.
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"id":7,"method":"x"})", R"({"id":7,"error":{"code":-32600,)" + msg},
      {R"({"id":"7","method":"x"})", R"({"id":"7","error":{"code":-32600,)" + msg},
      {R"({"id": { "a" : [1, 2] },"method":"x"})",
       R"({"id":{"a":[1,2]},"error":{"code":-32600,)" + msg},
      {R"({"id":12345678901234567890})",
       R"({"id":12345678901234567890,"error":{"code":-32600,)" + msg},
      {R"({"id":null,"method":"x"})", std::nullopt},
      {R"({"id": null ,"method":"x"})", std::nullopt},
      {R"({"method":"x"})", std::nullopt},
      {R"([{"id":7}])", std::nullopt},
      {"null", std::nullopt},
      {"{\"id\":7", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexDesktopDenialReply(c.line, denial), c.want) << c.line;
  // HTML-sensitive characters of a reason are escaped as the app-server's
  // JSON writer escapes them, and the reply still reads back.
  auto html = CodexDesktopDenialReply(R"({"id":1})", {.Method = "<a>", .Reason = "&"});
  ASSERT_TRUE(html.has_value());
  // Parsing undoes the escapes, so this compares the decoded text and not the escaped form.
  EXPECT_EQ(nlohmann::json::parse(*html)["error"]["message"],
            "Blocked by Kestrova: Codex app-server method \"<a>\" &");
}

// An app-server line stream cut into random pieces, with replies injected
// from another task meanwhile: every line the application receives is one
// JSON object, all output lines arrive in order, and every reply arrives.
TEST(CodexDesktopReplyWriterTest, ConcurrentRepliesNeverSplitALine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Has to run while the writers do: the stream is over 200 KB, and a full pipe would block them.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  std::string stream;
  // The text length cycles from 0 to 96, so line ends fall at varying places within the pieces.
  for (int i = 0; i < 2000; ++i) {
    stream += R"({"jsonrpc":"2.0","method":"item/delta","params":{"n":)" + std::to_string(i) +
              R"(,"text":")" + std::string(static_cast<size_t>(i % 97), 'x') + "\"}}\n";
  }
  {
    CodexDesktopReplyWriter w(CodexDesktopFdOutput(fds[1]),
                              [](std::string_view l) { return std::string(l); });
    std::thread replier([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_OK(w.Reply(R"({"id":)" + std::to_string(i) + R"(,"error":{"code":-32600}})"));
      }
    });
    // The fixed seed repeats the same cuts on each run; only the thread timing varies. Pieces are
    // 1 to 300 bytes, so one may hold a fragment or several lines.
    std::mt19937 rng(7);
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::min<size_t>(stream.size() - at, rng() % 300 + 1);
      ASSERT_OK(w.Write(std::string_view(stream).substr(at, n)));
      at += n;
    }
    // All replies must be handed over before Flush, which marks the end of the stream.
    replier.join();
    ASSERT_OK(w.Flush());
  }
  ::close(fds[1]);
  // Returns only because the write end was closed first: that is what makes read give 0 and end
  // the loop.
  reader.join();
  ::close(fds[0]);
  std::istringstream lines(received);
  std::string line;
  int outputs = 0, replies = 0;
  while (std::getline(lines, line)) {
    // With exceptions off, a broken line parses to a discarded value, which is no object, so the
    // assertion can print the line.
    auto v = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(v.is_object()) << line;
    // Only replies carry an id. Each kind is checked against its own counter, as the order between
    // the two is left to thread timing.
    if (v.contains("id")) {
      EXPECT_EQ(v["id"], replies++);
    } else {
      EXPECT_EQ(v["params"]["n"], outputs++);
    }
  }
  // The order checks alone would miss lines lost at the very end; the totals catch them.
  EXPECT_EQ(outputs, 2000);
  EXPECT_EQ(replies, 500);
}

TEST(CodexDesktopSyncWriterTest, PassesTheOutputsResult) {
  Recorder r;
  CodexDesktopSyncWriter w(r.Output());
  ASSERT_OK(w.Write("one\n"));
  // The failure must reach the caller, and the output must hold only the first line.
  r.fail = true;
  EXPECT_FALSE(w.Write("two\n").has_value());
  EXPECT_THAT(r.writes, ElementsAre("one\n"));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
