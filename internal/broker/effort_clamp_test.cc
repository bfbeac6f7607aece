/*
 * Checks the choice of level and the rewriting of the body with tables, then runs the transport
 * against a scripted upstream in memory. Exchange joins the two sides: FakeUpstream keeps the
 * requests that were sent, and Seen keeps what the caller was shown. The transport tests compare
 * these, because a refusal that was retried must show upstream but not to the caller. Replies are
 * used in order, one for each send.
 */
#include "internal/broker/effort_clamp.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"

namespace kestrova::broker {
namespace {

using lib::base::Result;
using lib::net::Request;
using lib::net::Response;

// The xhigh row has stray spaces and a level on each side: the lower one, high, wins over max.
// Names outside the known levels give no result, whether asked or supported.
TEST(ClampEffortTest, Table) {
  struct Case {
    std::string asked;
    std::vector<std::string> supported;
    std::optional<std::string> want;
  } cases[] = {
      {"max", {"low", "medium", "high"}, "high"},
      {"low", {"high", "xhigh"}, "high"},  // nothing below: the lowest above
      {"medium", {"fast", "deep"}, std::nullopt},
      {"ultra", {"low", "high"}, std::nullopt},
      {"xhigh", {" low", " max", "high "}, "high"},
      {"high", {"high"}, std::nullopt},  // the asked level itself is no way out
      {"max", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampEffort(c.asked, c.supported), c.want) << c.asked;
}

// The expected bodies have their members sorted. The long number must come back digit for digit,
// which it would not if it passed through a double.
TEST(RewriteEffortTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"inside output_config first", R"({"output_config":{"effort":"max","x":1},"effort":"max"})",
       R"({"effort":"max","output_config":{"effort":"high","x":1}})"},
      {"top level", R"({"model":"m","effort":"max","n":12345678901234567890})",
       R"({"effort":"high","model":"m","n":12345678901234567890})"},
      {"output_config holds another level: the top-level one",
       R"({"output_config":{"effort":"low"},"effort":"max"})",
       R"({"effort":"high","output_config":{"effort":"low"}})"},
      {"another level", R"({"effort":"medium"})", std::nullopt},
      {"not a text", R"({"effort":["max"]})", std::nullopt},
      {"no effort", R"({"model":"m"})", std::nullopt},
      {"not an object", R"(["effort","max"])", std::nullopt},
      {"not JSON", "effort=max", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteEffort(c.body, "max", "high"), c.want) << c.name;
}

// The level list ends at the quote that closes the JSON message, which is where the match must
// stop.
constexpr char kRefusal[] =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"m does not support effort level 'max'. Supported levels: low, medium, high"}})";

// A scripted upstream: each exchange answers the next reply and records the
// request it got.
struct Reply {
  int status = 200;
  // Each string is delivered in its own on_chunk call, so a test decides where a body is split.
  std::vector<std::string> chunks;
  bool fail = false;  // a transport failure before any head
};

// The function from Func points back to this object, which must outlive it and must not be moved
// meanwhile.
struct FakeUpstream {
  std::vector<Reply> replies;
  std::vector<Request> got;

  UpstreamStream Func() {
    return [this](const lib::base::Context&, const Request& req,
                  std::function<bool(const Response&)> on_head,
                  std::function<bool(std::string_view)> on_chunk) -> Result<Response> {
      // Recorded before anything can fail, so got.size() also counts sends that got no answer.
      got.push_back(req);
      // One send more than was scripted becomes an error and not a read past the end of replies.
      if (got.size() > replies.size()) return lib::base::Fail("no more replies");
      const Reply& r = replies[got.size() - 1];
      if (r.fail) return lib::base::Fail("connection reset");
      size_t total = 0;
      for (const std::string& c : r.chunks) total += c.size();
      // Announces the length of all chunks, even if the reader stops early; the transport has to
      // correct it when it cuts a body.
      Response head{.status = r.status, .headers = {{"Content-Length", std::to_string(total)}}};
      if (!on_head(head)) return head;
      for (const std::string& c : r.chunks) {
        // Stopping early is no failure here: the head is still returned as the result.
        if (!on_chunk(c)) break;
      }
      return head;
    };
  }
};

// Heads are kept in a list so that a second one shown to the caller would be noticed;
// content_length is that of the latest head.
struct Seen {
  std::vector<int> heads;
  std::string body;
  std::string content_length;
  std::string warned;
};

// Builds a new wrapper for each exchange and accepts every head and chunk. The callbacks write
// into seen by reference.
Result<Response> Exchange(FakeUpstream& up, const Request& req, Seen& seen) {
  UpstreamStream clamp =
      EffortClampTransport(up.Func(), [&](std::string_view line) { seen.warned += line; });
  return clamp(
      lib::base::Context::Background(), req,
      [&](const Response& head) {
        seen.heads.push_back(head.status);
        seen.content_length = head.GetHeader("Content-Length").value_or("");
        return true;
      },
      [&](std::string_view chunk) {
        seen.body += chunk;
        return true;
      });
}

// The header is filled in before the body is moved, since the members of a braced list are
// evaluated in order.
Request Post(std::string body) {
  return {.method = "POST",
          .url = "https://gw.test/v1/messages",
          .headers = {{"Content-Length", std::to_string(body.size())}},
          .body = std::move(body)};
}

// The refusal arrives in two pieces, which have to be joined before it is searched. The retry's
// body is one byte longer, 29 instead of 28, so a copied Content-Length would be wrong.
TEST(EffortClampTransportTest, RefusedEffortIsRetriedOnceWithTheNearestLevel) {
  FakeUpstream up{.replies = {{.status = 400,
                               .chunks = {std::string(kRefusal).substr(0, 40),
                                          std::string(kRefusal).substr(40)}},
                              {.status = 200, .chunks = {"second"}}}};
  Seen seen;
  ASSERT_OK_AND_ASSIGN(Response res, Exchange(up, Post(R"({"effort":"max","model":"m"})"), seen));
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(up.got.size(), 2u);
  EXPECT_EQ(up.got[1].body, R"({"effort":"high","model":"m"})");
  EXPECT_EQ(lib::net::FindHeader(up.got[1].headers, "Content-Length"),
            std::to_string(up.got[1].body.size()));
  // One head only: the caller never learns of the first 400.
  EXPECT_EQ(seen.heads, std::vector<int>{200});
  EXPECT_EQ(seen.body, "second");
  EXPECT_EQ(seen.warned,
            "Kestrova: model does not support effort \"max\"; retrying with \"high\"\n");
}

// Each row gives the number of sends and what the caller must see. In the first five rows the
// first answer is passed on, held or not; the last two do retry, and differ in whether the retry
// got an answer that could replace the first.
TEST(EffortClampTransportTest, AnswersThatAreNotRetried) {
  const std::string other400 = R"({"error":{"message":"model m is not allowed"}})";
  struct Case {
    const char* name;
    Request req;
    std::vector<Reply> replies;
    size_t sends;
    std::vector<int> heads;
    std::string body;
  } cases[] = {
      {"GET",
       {.method = "GET", .url = "https://gw.test/v1/models"},
       {{.status = 400, .chunks = {kRefusal}}},
       1,
       {400},
       kRefusal},
      {"POST without body",
       {.method = "POST", .url = "https://gw.test/v1/x"},
       {{.status = 400, .chunks = {kRefusal}}},
       1,
       {400},
       kRefusal},
      {"400 without the pattern",
       Post(R"({"effort":"max"})"),
       {{.status = 400, .chunks = {other400}}},
       1,
       {400},
       other400},
      {"other status",
       Post(R"({"effort":"max"})"),
       {{.status = 500, .chunks = {"a", kRefusal}}},
       1,
       {500},
       std::string("a") + kRefusal},
      {"the body asks another level",
       Post(R"({"effort":"medium"})"),
       {{.status = 400, .chunks = {kRefusal}}},
       1,
       {400},
       kRefusal},
      {"the retry is refused again: its answer stands",
       Post(R"({"effort":"max"})"),
       {{.status = 400, .chunks = {kRefusal}}, {.status = 400, .chunks = {"again"}}},
       2,
       {400},
       "again"},
      {"the retry cannot be sent: the first answer",
       Post(R"({"effort":"max"})"),
       {{.status = 400, .chunks = {kRefusal}}, {.fail = true}},
       2,
       {400},
       kRefusal},
  };
  for (Case& c : cases) {
    FakeUpstream up{.replies = c.replies};
    Seen seen;
    Result<Response> res = Exchange(up, c.req, seen);
    // True for the failed retry as well: the held 400 is the result, not the transport's error.
    EXPECT_TRUE(res.has_value()) << c.name;
    EXPECT_EQ(up.got.size(), c.sends) << c.name;
    // The count above is checked without ending the test, so the index needs its own guard.
    if (!up.got.empty()) {
      // The first send must carry the caller's body unchanged.
      EXPECT_EQ(up.got[0].body, c.req.body) << c.name;
    }
    EXPECT_EQ(seen.heads, c.heads) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    // A notice appears exactly when there was a second send.
    EXPECT_EQ(seen.warned.empty(), c.sends == 1) << c.name;
  }
}

// The body has 1,048,586 bytes. After the first chunk of 1,000 there is room for 1,047,576 of the
// remaining 1,047,586, so the last 10 are dropped and the length shown to the caller is lowered to
// match.
TEST(EffortClampTransportTest, LongRefusalIsCutAtOneMebibyte) {
  std::string big(kMaxRefusalBody + 10, 'x');
  FakeUpstream up{.replies = {{.status = 400, .chunks = {big.substr(0, 1000), big.substr(1000)}}}};
  Seen seen;
  ASSERT_OK(Exchange(up, Post(R"({"effort":"max"})"), seen));
  EXPECT_EQ(seen.body.size(), kMaxRefusalBody);
  EXPECT_EQ(seen.content_length, std::to_string(kMaxRefusalBody));
}

// With no head there is no refusal to hold, so the error comes back as it was and the caller's
// callbacks are not run.
TEST(EffortClampTransportTest, FailedFirstSendIsTheAnswer) {
  FakeUpstream up{.replies = {{.fail = true}}};
  Seen seen;
  Result<Response> res = Exchange(up, Post(R"({"effort":"max"})"), seen);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "connection reset");
  EXPECT_TRUE(seen.heads.empty());
}

}  // namespace
}  // namespace kestrova::broker
