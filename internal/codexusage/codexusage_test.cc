/*
 * Tests usage tracking from single headers and events up to a real local HTTP server and Unix
 * socket. A global environment fixes the time zone to UTC, and kStart ties the expected times to
 * the fake clock. Most tests feed a Store and then read its snapshot; the Rows test builds
 * snapshots by hand. The socket tests run the socat command, which must be installed.
 */
#include "internal/codexusage/codexusage.h"

#include <stdlib.h>
#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::codexusage {
namespace {

using lib::net::Header;
using namespace std::chrono_literals;

// The expected texts contain clock times such as "1:00pm", which would differ from one machine's
// time zone to the next. tzset makes the C library take up the changed variable.
class UtcEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registered while the program's globals are initialised, so it is in place before any test runs.
// GoogleTest takes ownership of the object; it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UtcEnv);

constexpr int64_t kStart = 1767225600;  // the fake clock's start, Thu Jan 1 2026

// Builds a rate-limit event with only a primary window. name_member is pasted in as raw JSON, so
// it must be empty or a complete member with its trailing comma. Doubled braces are fmt's escape
// for single ones.
std::string Event(std::string_view name_member, double primary) {
  return fmt::format(
      R"({{"type":"codex.rate_limits",{}"rate_limits":{{"primary":{{"used_percent":{},"window_minutes":300,"reset_at":{}}}}}}})",
      name_member, primary, kStart + 3600);
}

TEST(StoreTest, HeadersReplaceBothWindows) {
  lib::testing::FakeClock clock;
  Store store(true, clock);
  // A store that has observed nothing has no windows and writes its unset time as year 1.
  EXPECT_EQ(store.GetSnapshot().ToJson(),
            R"({"subscription":true,"observed_at":"0001-01-01T00:00:00Z"})");
  // The unreadable reset-at "x" becomes 0 and so is absent from the JSON below, yet the rest of
  // the primary window is kept.
  store.ObserveHeaders({{"x-codex-primary-used-percent", "12.5"},
                        {"x-codex-primary-window-minutes", "300"},
                        {"x-codex-primary-reset-at", "x"},
                        {"x-codex-secondary-used-percent", "40"}});
  EXPECT_EQ(
      store.GetSnapshot().ToJson(),
      R"({"subscription":true,"primary":{"used_percent":12.5,"window_minutes":300},"secondary":{"used_percent":40},"observed_at":"2026-01-01T00:00:00Z"})");
  clock.Advance(5s);
  // Only primary is reported this time, so the secondary value of 40 must go, and the time stamp
  // must move on by the 5 seconds.
  store.ObserveHeaders({{"x-codex-primary-used-percent", "13"}});
  Snapshot s = store.GetSnapshot();
  EXPECT_FALSE(s.secondary);
  EXPECT_EQ(s.primary->used_percent, 13);
  EXPECT_EQ(s.observed_at, clock.Now());
  // 101 and -1 lie just outside the range from 0 to 100, so the whole observation is ignored and
  // 13 remains.
  store.ObserveHeaders(
      {{"x-codex-primary-used-percent", "101"}, {"x-codex-secondary-used-percent", "-1"}});
  EXPECT_EQ(store.GetSnapshot().primary->used_percent, 13) << "nothing valid: nothing changes";
}

// Covers the choice of name, then the malformed events. An empty metered name falls back to
// limit_name, while a metered name of "other" refuses the event even though limit_name is "codex".
// The last cases have a wrong type, no limits, no used_percent, and no JSON at all.
TEST(StoreTest, EventsNamedForCodexOnly) {
  struct Case {
    std::string event;
    bool taken;
  } cases[] = {
      {Event(R"("limit_name":"codex","metered_limit_name":"",)", 10), true},
      {Event(R"("metered_limit_name":"  CODEX ",)", 10), true},
      {Event("", 10), true},
      {Event(R"("limit_name":"gpt-5",)", 10), false},
      {Event(R"("metered_limit_name":"other","limit_name":"codex",)", 10), false},
      {R"({"type":"codex.rate_limit","rate_limits":{"primary":{"used_percent":1}}})", false},
      {R"({"type":"codex.rate_limits"})", false},
      {R"({"type":"codex.rate_limits","rate_limits":{"primary":{"window_minutes":5}}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // A new store for each case, as a window taken in an earlier case would otherwise remain and
    // hide a refusal.
    Store store(false);
    store.ObserveEvent(c.event);
    EXPECT_EQ(store.GetSnapshot().primary.has_value(), c.taken);
  }
}

TEST(EventBodyTest, LinesAreSplitAcrossReadsAndLongOnesSkipped) {
  auto store = std::make_shared<Store>(true);
  EventBody body(store);
  // The carriage return before the newline stays in the buffered line and is trimmed before
  // parsing.
  std::string line = "data: " + Event("", 20) + "\r\n";
  // The cut falls inside the JSON, so the store can see the event only if the two parts are
  // joined.
  body.Read(line.substr(0, 30));
  EXPECT_FALSE(store->GetSnapshot().primary) << "not before its line end";
  body.Read(line.substr(30));
  EXPECT_EQ(store->GetSnapshot().primary->used_percent, 20);

  // A line past the limit is dropped to its end, then reading resumes.
  body.Read("data: " + std::string(EventBody::kMaxLine, ' '));
  // Continues the same overlong line: "data: " plus 65536 blanks already exceeds the limit by 6
  // bytes, so this text is skipped up to its newline and the value stays 20.
  body.Read(Event("", 30) + "\n");
  EXPECT_EQ(store->GetSnapshot().primary->used_percent, 20);
  // Shows that dropping ended with the previous newline, that a line without the "data:" prefix is
  // ignored, and that the space after the colon is optional.
  body.Read("event: x\ndata:" + Event("", 40) + "\n");
  EXPECT_EQ(store->GetSnapshot().primary->used_percent, 40);
}

TEST(TransportTest, SubscriptionTrafficOnly) {
  auto store = std::make_shared<Store>(true);
  std::string sse = "data: " + Event("", 55) + "\n\n";
  Transport t{
      .base = [&](const Context&, const lib::net::Request&,
                  std::function<bool(const lib::net::Response&)> on_head,
                  std::function<bool(std::string_view)> on_chunk) -> Result<lib::net::Response> {
        lib::net::Response head{.status = 200,
                                .headers = {{"Content-Type", "Text/Event-Stream; charset=utf-8"},
                                            {"x-codex-secondary-used-percent", "7"}}};
        on_head(head);
        on_chunk(sse.substr(0, 10));
        on_chunk(sse.substr(10));
        return head;
      },
      .store = store};
  std::string got;
  auto collect = [&](std::string_view c) {
    got += c;
    return true;
  };
  auto ok = [](const lib::net::Response&) { return true; };
  // Without ChatGPT-Account-Id, neither the secondary header nor the event in the body may be
  // read, although the response is the same as in the second call.
  ASSERT_TRUE(t.RoundTrip(Context::Background(), {.headers = {{"Authorization", "Bearer k"}}}, ok,
                          collect));
  EXPECT_EQ(got, sse) << "the body passes untouched";
  EXPECT_FALSE(store->GetSnapshot().primary) << "API-key traffic never reaches the store";
  EXPECT_FALSE(store->GetSnapshot().secondary);
  ASSERT_TRUE(t.RoundTrip(
      Context::Background(),
      {.headers = {{"Authorization", "Bearer k"}, {"ChatGPT-Account-Id", "acct"}}}, ok, collect));
  // The 55 comes from the body, so the stream was recognised and its two pieces were joined.
  EXPECT_EQ(store->GetSnapshot().primary->used_percent, 55);
}

TEST(RowsTest, LabelsLevelsAndNotes) {
  // Noon on the fake clock's first day, so a reset at kStart plus 13 hours reads "1:00pm" and is
  // still ahead.
  const WallTime now = WallTime(std::chrono::seconds(kStart + 12 * 3600));  // 12:00pm
  struct Case {
    Window w;
    // The cases cover a plain window, the two thresholds at exactly 90 and 100, and a reset
    // already past. 12.5 prints as "12%" because the exact half is rounded to the even digit. In
    // the last case the reset at 1:00am lies before noon, which brings the note although the
    // snapshot is only 30 seconds old.
    std::string menu;
  } cases[] = {
      {{.used_percent = 12.5, .window_minutes = 300, .reset_at = kStart + 13 * 3600},
       "5-hour  12% / Resets 1:00pm"},
      {{.used_percent = 90, .window_minutes = 90}, "90-minute  90% / Near limit"},
      {{.used_percent = 100, .window_minutes = 10080, .reset_at = kStart + 3 * 86400},
       "Weekly  100% / Resets Sun Jan 4, 12:00am / Limit reached"},
      {{.used_percent = 5, .reset_at = kStart + 3600},
       "Primary limit  5% / Resets 1:00am / As of 11:59am"},
  };
  for (const Case& c : cases) {
    Snapshot s{.primary = c.w, .observed_at = now - 30s};
    auto rows = Rows(s, now);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].menu_text, c.menu);
  }
  // One second over the 120-second limit: 12:00:00 less 2:01 is 11:57:59, shown as 11:57am. No
  // reset time is set, so age alone causes the note.
  Snapshot stale{.primary = Window{.used_percent = 1}, .observed_at = now - 121s};
  EXPECT_EQ(Rows(stale, now)[0].note, "As of 11:57am");
  // With no window at all, the connection row appears, and its note depends on the subscription
  // flag.
  EXPECT_EQ(Rows(Snapshot{.subscription = false}, now)[0].menu_text,
            "Connected through Kestrova / Plan usage is unavailable for API-key sessions.");
  EXPECT_EQ(Rows(Snapshot{.subscription = true}, now)[0].ToJson(),
            lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/connection_row.json"));
  EXPECT_TRUE(Rows(std::nullopt, now).empty());
}

TEST(ListenTest, PublishesTheSnapshot) {
  lib::testing::TempDir dir;
  auto store = std::make_shared<Store>(true);
  // An empty scope succeeds with a null pointer, hence the dereference of the Result before the
  // check.
  EXPECT_FALSE(*Listen(dir.Path().string(), "", store));
  ASSERT_OK_AND_ASSIGN(auto local, Listen((dir.Path() / "codex-usage").string(), "s", store));
  // Input from /dev/null ends at once; -t 2 makes socat wait up to two seconds for the reply after
  // that instead of its shorter default.
  std::string out =
      lib::testing::RunCommand("socat -t 2 - UNIX-CONNECT:" + local->path() + " </dev/null").out;
  // The final newline is not part of the text that Listen's callback builds; it is added on the
  // way to the socket.
  EXPECT_EQ(out,
            "{\"scope\":\"s\",\"snapshot\":{\"subscription\":true,\"observed_at\":\"0001-01-01T00:"
            "00:00Z\"}}\n");
}

// A real upstream streams the events; the socket then tells them.
TEST(ListenTest, StreamedEventsFromAnUpstreamReachTheSocket) {
  // The handler sends an unrelated event first and then writes the usage event in two parts, cut
  // after 20 bytes of its JSON. The unrelated one must pass through without touching the store.
  lib::net::Server upstream;
  upstream.Handle(
      "POST", "/v1/responses", [](const lib::net::ServerRequest&, lib::net::ResponseWriter& w) {
        (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
        (void)w.Write("event: response.created\ndata: {\"type\":\"response.created\"}\n\n");
        (void)w.Write("data: " + Event(R"("limit_name":"codex",)", 42).substr(0, 20));
        (void)w.Write(Event(R"("limit_name":"codex",)", 42).substr(20) + "\n\n");
      });
  ASSERT_OK(upstream.Start());
  lib::net::Client client;
  auto store = std::make_shared<Store>(true);
  Transport t{.base = [&](const Context& ctx, const lib::net::Request& req, auto on_head,
                          auto on_chunk) { return client.Stream(ctx, req, on_head, on_chunk); },
              .store = store};
  std::string body;
  ASSERT_TRUE(t.RoundTrip(
      Context::Background(),
      {.method = "POST",
       .url = upstream.URL() + "/v1/responses",
       .headers = {{"Authorization", "Bearer k"}, {"ChatGPT-Account-Id", "a"}}},
      [](const lib::net::Response&) { return true; },
      [&](std::string_view c) {
        body += c;
        return true;
      }));
  // The caller still receives the events that the store ignores.
  EXPECT_NE(body.find("response.created"), std::string::npos);
  lib::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto local, Listen((dir.Path() / "codex-usage").string(), "s", store));
  std::string out =
      lib::testing::RunCommand("socat -t 2 - UNIX-CONNECT:" + local->path() + " </dev/null").out;
  // The value 42 has now gone the whole way from the HTTP stream through the Transport and the
  // store to the socket.
  EXPECT_NE(out.find(R"("primary":{"used_percent":42,"window_minutes":300)"), std::string::npos)
      << out;
  // The path is copied first because local is null after the reset. Destroying the listener must
  // also remove its socket file.
  std::string path = local->path();
  local.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kestrova::codexusage
