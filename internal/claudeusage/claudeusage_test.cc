/*
 * Follows a plan-usage reading from where it enters, as response headers or an account answer,
 * through the Store to the JSON, display texts and socket line made from it. Tests whose results
 * depend on time use a fake clock, so observation times and the one-minute poll interval are
 * exact. PollerTest puts a real HTTP server behind the poller; its handler and the warning
 * callback share fields with the test body under one mutex. The socket tests run on the system
 * clock and need the socat command.
 */
#include "internal/claudeusage/claudeusage.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::claudeusage {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::net::Header;
using namespace std::chrono_literals;

// Every test reads local times in UTC.
class UsageEnv : public ::testing::Environment {
 public:
  // Expected texts hold clock times such as 1:05pm, so the zone must not come from the caller's
  // environment. The 1 overwrites a TZ already set there, and tzset applies it at once, since
  // localtime_r need not reread TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Runs during static initialisation, so the environment is registered before the tests start.
// Googletest owns the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UsageEnv);

WallTime At(int64_t unix) { return WallTime(std::chrono::seconds(unix)); }
// 2026-01-01T00:00:00Z, the fake clock's start, is a Thursday.
constexpr int64_t kStart = 1767225600;

// Standard input is /dev/null and ends at once. With -t 2 socat still waits up to two seconds for
// the socket's side, which leaves time for the observation to arrive.
std::string SocatRead(const std::string& path) {
  return lib::testing::RunCommand("socat -t 2 - UNIX-CONNECT:" + path + " </dev/null").out;
}

TEST(StoreTest, HeadersAreReadWithinTheirBounds) {
  // The cases sit on both sides of the bounds: a utilization of 1 is kept and 1.2 dropped, a claim
  // of 64 characters is kept and one of 65 dropped. A bad value drops itself and not its response:
  // in the third case "half" leaves five_hour empty, yet that window still gets the response's
  // observation time.
  struct Case {
    std::string name;
    std::vector<Header> headers;
    std::string want;  // the snapshot's JSON, or "none"
  } cases[] = {
      {"both windows and a claim",
       {{"anthropic-ratelimit-unified-5h-utilization", "0.25"},
        {"anthropic-ratelimit-unified-5h-status", "allowed"},
        {"anthropic-ratelimit-unified-5h-reset", "1767240000"},
        {"anthropic-ratelimit-unified-7d-utilization", "1"},
        {"anthropic-ratelimit-unified-7d-status", "rejected"},
        {"anthropic-ratelimit-unified-representative-claim", std::string(64, 'c')}},
       R"({"five_hour":{"utilization":0.25,"status":"allowed","reset":1767240000},"seven_day":{"utilization":1,"status":"rejected"},"fable_observed_at":"0001-01-01T00:00:00Z","representative_claim":")" +
           std::string(64, 'c') +
           R"(","observed_at":"2026-01-01T00:00:00Z","five_hour_observed_at":"2026-01-01T00:00:00Z","seven_day_observed_at":"2026-01-01T00:00:00Z"})"},
      {"out-of-range values are dropped",
       {{"anthropic-ratelimit-unified-5h-utilization", "1.2"},
        {"anthropic-ratelimit-unified-7d-utilization", "NaN"},
        {"anthropic-ratelimit-unified-5h-status", "throttled"},
        {"anthropic-ratelimit-unified-5h-reset", "253402300800"},
        {"anthropic-ratelimit-unified-7d-reset", "0"},
        {"anthropic-ratelimit-unified-representative-claim", std::string(65, 'c')}},
       "none"},
      {"text is no number",
       {{"anthropic-ratelimit-unified-5h-utilization", "half"},
        {"anthropic-ratelimit-unified-7d-status", "allowed_warning"}},
       R"({"five_hour":{},"seven_day":{"status":"allowed_warning"},"fable_observed_at":"0001-01-01T00:00:00Z","observed_at":"2026-01-01T00:00:00Z","five_hour_observed_at":"2026-01-01T00:00:00Z","seven_day_observed_at":"2026-01-01T00:00:00Z"})"},
      {"route counts out of range",
       {{"x-kv-provider-route-attempt", "0"}, {"x-kv-provider-failover-count", "1001"}},
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, because a window or route left from the case before would show in
    // the JSON.
    lib::testing::FakeClock clock;
    Store store(clock);
    store.Observe(c.headers);
    auto s = store.GetSnapshot();
    EXPECT_EQ(s ? s->ToJson() : "none", c.want);
  }
}

TEST(StoreTest, RouteAloneIsAFailoverAndANewResponseReplacesTheWindows) {
  lib::testing::FakeClock clock;
  Store store(clock);
  // This response has no windows, so the snapshot exists for its route alone; attempt 2 just meets
  // the bound in FailedOver.
  store.Observe({{"x-kv-provider-route-attempt", "2"}});
  auto s = store.GetSnapshot();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->FailedOver());
  EXPECT_FALSE(s->five_hour.Present());

  store.Observe({{"anthropic-ratelimit-unified-5h-utilization", "0.5"},
                 {"anthropic-ratelimit-unified-7d-utilization", "0.7"}});
  clock.Advance(10s);
  store.Observe({{"anthropic-ratelimit-unified-5h-utilization", "0.6"}});
  s = store.GetSnapshot();
  EXPECT_EQ(s->five_hour.utilization, 0.6);
  EXPECT_FALSE(s->seven_day.Present()) << "a window missing from the response is gone";
  EXPECT_TRUE(s->FailedOver()) << "the route stays until a response carries another";

  // A newer account fetch fills the seven-day window again.
  clock.Advance(10s);
  // The clock stands at kStart + 20 s and the last headers at kStart + 10 s, so this fetch is the
  // newer source. It moves both seven_day_observed_at and observed_at to its own time.
  store.SetAccount(
      {.seven_day = Window{.utilization = 0.8, .status = "allowed"}, .fetched_at = clock.Now()});
  s = store.GetSnapshot();
  EXPECT_EQ(s->seven_day.utilization, 0.8);
  EXPECT_EQ(s->seven_day_observed_at, clock.Now());
  EXPECT_EQ(s->observed_at, clock.Now());
  // An older fetch does not replace a present header window.
  store.SetAccount({.five_hour = Window{.utilization = 0.1}, .fetched_at = At(kStart)});
  EXPECT_EQ(store.GetSnapshot()->five_hour.utilization, 0.6);
}

TEST(ScopeTest, KeyOfTheClaims) {
  // Payload {"iss": "https://id.example", "sub": "user-1", "organization_name": "acme"};
  // the key was computed with Python's hashlib over the compact array.
  const std::string token =
      "h.eyJpc3MiOiAiaHR0cHM6Ly9pZC5leGFtcGxlIiwgInN1YiI6ICJ1c2VyLTEiLCAib3JnYW5pemF0aW9uX25hbWUi"
      "OiAiYWNtZSJ9.s";
  // The fixed digest pins how the claims are joined. Publisher and companion meet by comparing
  // scopes for equality, so programs that join them differently would not find each other.
  EXPECT_EQ(Scope("kestrova", "prod", token),
            "fb8276139ff66497007bace2734182375ca4bbb71196c01c0332e14700b5f4b3");
  // Two parts where a token has three. A failure gives the empty key and not an error, and Listen
  // publishes nothing for an empty scope.
  EXPECT_EQ(Scope("kestrova", "prod", "a.b"), "");
  // {"sub": "user-1"}: no organisation.
  EXPECT_EQ(Scope("kestrova", "prod", "h.eyJzdWIiOiAidXNlci0xIn0.s"), "");
  EXPECT_EQ(Scope("kestrova", "prod", "h.!!!.s"), "");
}

TEST(PresentationTest, DisplayAndRows) {
  const WallTime now = At(kStart + 12 * 3600);  // Thu Jan 1, 12:00pm
  Snapshot s;
  // 95 percent warns even though the status is allowed. The reset is 13:05 on the same day as now,
  // so it is shown without a weekday.
  s.five_hour = {.utilization = 0.95, .status = "allowed", .reset = kStart + 13 * 3600 + 5 * 60};
  s.seven_day = {.utilization = 0.4, .reset = kStart + 36 * 3600};  // Fri 12:00pm
  // Ten seconds is recent enough that no "as of" is added; the 300 seconds further down are not.
  s.five_hour_observed_at = s.seven_day_observed_at = s.observed_at = now - 10s;
  Display d = DisplayLine(s, now);
  // A reset on another day has its date in this line, Fri Jan 2, while the menu rows below give
  // the weekday alone.
  EXPECT_EQ(d.text,
            "Claude: 5h 95% (near limit) · resets 1:05pm · 7d 40% · resets Fri Jan 2, 12:00pm");
  EXPECT_EQ(d.level, "warn");
  std::vector<Row> rows = Rows(s, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(
      rows[0].ToJson(),
      R"({"Kind":"quota","Label":"5-hour","Utilization":0.95,"Reset":"Resets 1:05pm","Status":"Near limit","Level":"warn","MenuText":"5-hour  95% ⚠ · resets 1:05pm"})");
  EXPECT_EQ(rows[1].menu_text, "Weekly · all models  40% · resets Fri 12:00pm");

  // Failed over and stale: the route row and "as of".
  s.five_hour.status = "rejected";
  // observed_at stays ten seconds old and the route is five seconds old, yet the texts say
  // 11:55am, which is 12:00 less 300 seconds: age is judged by the windows' own times.
  s.five_hour_observed_at = s.seven_day_observed_at = now - 300s;
  s.route = Route{.attempt = 2, .observed_at = now - 5s};
  d = DisplayLine(s, now);
  EXPECT_EQ(d.level, "error");
  EXPECT_EQ(d.text,
            "Claude: 5h 95% (limit reached) · resets 1:05pm · 7d 40% · resets Fri Jan 2, 12:00pm · "
            "org API key in use until 1:05pm · as of 11:55am");
  rows = Rows(s, now);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].note, "As of 11:55am");
  // The route row follows the quota rows and has neither utilization nor note. Its 1:05pm is the
  // reset of the five-hour window, the one that is rejected.
  EXPECT_EQ(rows[2], (Row{.kind = "route",
                          .label = "Org API key in use",
                          .reset = "Plan resets 1:05pm",
                          .status = "Claude plan limit reached",
                          .level = "error",
                          .menu_text = "Org API key in use ⚠ · until 1:05pm"}));

  EXPECT_EQ(DisplayLine(Snapshot{}, now).text, "");
  EXPECT_TRUE(Rows(std::nullopt, now).empty());
}

// A fake LLM gateway's account endpoint.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle(
        "GET", "/v1/claude/account-usage",
        [this](const lib::net::ServerRequest& r, lib::net::ResponseWriter& w) {
          std::string body;
          int status;
          {
            // The answer is copied under the lock and sent after its release, so a slow connection
            // does not hold up the test body or the warning callback.
            std::lock_guard lock(mu_);
            requests_.push_back(r);
            body = answer_;
            status = status_;
          }
          (void)w.Send(
              {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body});
          ++served_;
        });
    ASSERT_OK(server_.Start());
    store_ = std::make_shared<Store>(clock_);
    // The two extra slashes must vanish from the endpoint, which LimitsFillTheirSlots checks. The
    // callback may run while the test body reads warnings_, hence the lock.
    poller_ =
        std::make_unique<AccountPoller>(store_, server_.URL() + "//", [this](std::string_view l) {
          std::lock_guard lock(mu_);
          warnings_ += l;
        });
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Refreshes and waits until the poller has handled the answer, which ends
  // in a warning or a new observation. The handler's count comes as soon as
  // the answer is handed to the connection, before the poller has read it,
  // and closing the poller then would cancel that read.
  void Fetch() {
    int before = served_;
    // Both marks are taken before Refresh. Taken after it, they could already include a quick
    // answer, and the loop would wait for a change that had happened.
    const std::string seen = Observed();
    const size_t warned = WarningsSize();
    poller_->Refresh("tok", "gw-key");
    bool handled = false;
    for (int i = 0; i < 5000 && !handled; ++i) {
      std::this_thread::sleep_for(2ms);
      handled = WarningsSize() != warned || Observed() != seen;
    }
    // An ASSERT in a helper returns from the helper alone. The test goes on, so it has to check
    // what it needs itself.
    ASSERT_TRUE(handled) << "the poller never handled its answer";
    ASSERT_GT(served_, before);
    // Observation times are part of the text from Observed, so moving the clock makes the next
    // answer visible there even when its limits are the same.
    clock_.Advance(61s);
    // The poller writes after the answer; a second refresh queues behind it.
    poller_->Close();
    // A closed poller ignores Refresh, so the next Fetch needs a new one. The store is shared and
    // keeps its readings across the change.
    poller_ = std::make_unique<AccountPoller>(store_, server_.URL(), [this](std::string_view l) {
      std::lock_guard lock(mu_);
      warnings_ += l;
    });
  }
  // Empties the buffer as it reads, so a case sees its own warnings and not those before it.
  std::string Warnings() {
    std::lock_guard lock(mu_);
    return std::exchange(warnings_, "");
  }
  size_t WarningsSize() {
    std::lock_guard lock(mu_);
    return warnings_.size();
  }
  // The empty string stands for no snapshot, so an answer that clears the store counts as a change
  // too.
  std::string Observed() {
    std::optional<Snapshot> s = store_->GetSnapshot();
    return s ? s->ToJson() : "";
  }

  lib::net::Server server_;
  lib::testing::FakeClock clock_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<AccountPoller> poller_;
  std::mutex mu_;
  std::vector<lib::net::ServerRequest> requests_;
  std::string answer_ = R"({"limits":[]})";
  int status_ = 200;
  std::string warnings_;
  // Atomic because the wait loops read it without mu_ while the handler counts.
  std::atomic<int> served_{0};
};

TEST_F(PollerTest, LimitsFillTheirSlots) {
  EXPECT_EQ(poller_->endpoint(), server_.URL() + "/v1/claude/account-usage");
  // The 100 percent entry ends as rejected though its severity says warning, and its reset loses
  // the half second. For weekly_scoped the model name decides: fable fills the slot, Other does
  // not. The session and monthly entries and the extra member alter none of the results below and
  // bring no warning.
  Answer(200, R"({"limits":[
      {"kind":"five_hour","percent":100,"severity":"warning","resets_at":"2026-01-01T05:00:00.5Z"},
      {"kind":"weekly_all","percent":95},
      {"kind":"weekly_scoped","percent":50,"scope":{"model":{"display_name":"fable"}}},
      {"kind":"weekly_scoped","percent":70,"scope":{"model":{"display_name":"Other"}}},
      {"kind":"session","percent":20,"scope":{}},
      {"kind":"monthly","percent":1}],"extra":true})");
  Fetch();
  auto s = store_->GetSnapshot();
  ASSERT_TRUE(s) << Warnings();
  EXPECT_EQ(s->five_hour.status, "rejected");
  EXPECT_EQ(s->five_hour.reset, kStart + 5 * 3600);
  EXPECT_EQ(s->seven_day.status, "allowed");
  EXPECT_EQ(s->seven_day.Level(), "warn");
  ASSERT_TRUE(s->fable);
  EXPECT_EQ(s->fable->utilization, 0.5);
  EXPECT_EQ(Warnings(), "");
  // Locked only now because Warnings takes the same mutex, which is not recursive; an earlier lock
  // would deadlock there.
  std::lock_guard lock(mu_);
  ASSERT_EQ(requests_.size(), 1u);
  const auto& r = requests_[0];
  // The first argument of Refresh becomes the bearer token and the second the x-api-key value.
  // Both are strings, so the compiler would not notice them swapped.
  EXPECT_EQ(r.GetHeader("Authorization"), "Bearer tok");
  EXPECT_EQ(r.GetHeader("x-api-key"), "gw-key");
  EXPECT_EQ(r.GetHeader("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(r.GetHeader("Accept"), "application/json");
  EXPECT_EQ(r.GetHeader("User-Agent"), "kestrova-tellan");
}

TEST_F(PollerTest, BadAnswersWarnAndKeepTheLastObservation) {
  Answer(200, R"({"limits":[{"kind":"weekly_all","percent":30}]})");
  Fetch();
  ASSERT_TRUE(store_->GetSnapshot());
  // The answer padded with 70000 spaces is valid JSON as a whole, but reading stops before the
  // object begins, so the parser meets the end of input. A reset in 1969 is refused, as its Unix
  // seconds are negative.
  struct Case {
    int status;
    std::string body;
    std::string warning;
  } cases[] = {
      {500, "{}", "account endpoint returned HTTP 500"},
      {200, R"({"limits":[{"kind":"five_hour"}]})",
       "limit \"five_hour\" had an unusable percent or reset"},
      {200, R"({"limits":[{"kind":"five_hour","percent":5,"resets_at":"1969-12-31T00:00:00Z"}]})",
       "limit \"five_hour\" had an unusable percent or reset"},
      {200, R"({"limits":null})", "account response carried no limits array"},
      {200, std::string(70000, ' ') + R"({"limits":[]})",
       "account response was unreadable (unexpected end of JSON input)"},
      {200, R"({"limits":[{"kind":"five_hour","percent":"x"}]})",
       "account response was unreadable (json: cannot unmarshal string into Go struct field "
       "accountLimit.limits.percent of type float64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body);
    Fetch();
    EXPECT_EQ(Warnings(), "kestrova: Claude plan usage not refreshed: " + c.warning + "\n");
    EXPECT_EQ(store_->GetSnapshot()->seven_day.utilization, 0.3);
  }
  // Only scoped limits: an empty observation replaces the last one.
  Answer(200,
         R"({"limits":[{"kind":"weekly_scoped","percent":1,"scope":{"model":{"display_name":"X"}}},
                            {"kind":"other","percent":1,"scope":{}}]})");
  Fetch();
  EXPECT_EQ(Warnings(),
            "kestrova: Claude plan usage not refreshed: no recognised quota in 2 limit(s)\n");
  // Unlike the failures above, this answer could be read, so it replaces the 0.3; with no headers
  // observed, nothing is left to show.
  EXPECT_FALSE(store_->GetSnapshot());
}

TEST_F(PollerTest, RefreshesAtMostOnceAMinute) {
  // The first call starts a fetch, the second falls within the same minute, and the third also has
  // an empty token, so one request arrives.
  poller_->Refresh("tok", "key");
  poller_->Refresh("tok", "key");
  poller_->Refresh("", "key");
  for (int i = 0; i < 500 && served_ == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(served_, 1);
  // 59 s is still inside the minute; the 2 s added further down make it 61.
  clock_.Advance(59s);
  poller_->Refresh("tok", "key");
  // Nothing may follow; give a wrongly queued fetch time to show.
  for (int i = 0; i < 100 && served_ == 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(served_, 1);
  clock_.Advance(2s);
  poller_->Refresh("tok", "key");
  for (int i = 0; i < 500 && served_ == 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(served_, 2);
  poller_->Close();
  poller_->Refresh("tok", "key");  // closed: nothing
  EXPECT_EQ(served_, 2);
}

TEST(TransportTest, OnlyAuthorisedRequestsAreObserved) {
  lib::testing::FakeClock clock;
  auto store = std::make_shared<Store>(clock);
  Transport t{
      .base = [](const Context&, const lib::net::Request&,
                 std::function<bool(const lib::net::Response&)> on_head,
                 std::function<bool(std::string_view)> on_chunk) -> Result<lib::net::Response> {
        lib::net::Response head{.status = 429,
                                .headers = {{"anthropic-ratelimit-unified-5h-utilization", "0.5"}}};
        // Either callback may be null, as in the calls below, and a false from on_head ends the
        // exchange before the body.
        if (on_head && !on_head(head)) return head;
        if (on_chunk) on_chunk("body");
        return head;
      },
      .store = store};
  std::string body;
  // The fake upstream answers both calls alike, so it is the missing Authorization header that
  // keeps the store empty here. The body must still come through.
  auto r = t.RoundTrip(Context::Background(), {.url = "http://up/v1/messages"}, nullptr,
                       [&](std::string_view c) {
                         body += c;
                         return true;
                       });
  ASSERT_TRUE(r);
  EXPECT_EQ(body, "body");
  EXPECT_FALSE(store->GetSnapshot()) << "no Authorization: not observed";
  r = t.RoundTrip(Context::Background(),
                  {.url = "http://up/v1/messages", .headers = {{"Authorization", "Bearer t"}}},
                  nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  ASSERT_TRUE(store->GetSnapshot()) << "observed whatever the status";
}

// Headers from a real upstream, read through the transport, reach the socket.
TEST(LocalTest, UpstreamHeadersReachTheSocket) {
  lib::net::Server upstream;
  upstream.Handle("POST", "/v1/messages", lib::net::Reply([](const lib::net::ServerRequest&) {
                    return lib::net::Response{
                        .status = 200,
                        .headers = {{"anthropic-ratelimit-unified-5h-utilization", "0.42"},
                                    {"anthropic-ratelimit-unified-5h-status", "allowed"}},
                        .body = "{}"};
                  }));
  ASSERT_OK(upstream.Start());
  lib::net::Client client;
  // This store uses the system clock, so observation times differ from run to run and the check
  // below stops before them.
  auto store = std::make_shared<Store>();
  Transport t{.base = [&](const Context& ctx, const lib::net::Request& req, auto on_head,
                          auto on_chunk) { return client.Stream(ctx, req, on_head, on_chunk); },
              .store = store};
  ASSERT_TRUE(t.RoundTrip(Context::Background(),
                          {.method = "POST",
                           .url = upstream.URL() + "/v1/messages",
                           .headers = {{"Authorization", "Bearer t"}}},
                          nullptr, nullptr));
  lib::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto local, Listen((dir.Path() / "usage").string(), "s", store));
  std::string line = SocatRead(local->path());
  EXPECT_NE(
      line.find(R"({"scope":"s","snapshot":{"five_hour":{"utilization":0.42,"status":"allowed"})"),
      std::string::npos)
      << line;
}

TEST(LocalTest, EachConnectionReadsOneObservation) {
  lib::testing::TempDir dir;
  std::string folder = (dir.Path() / "usage").string();
  // The result is a success holding a null pointer, so a caller has to test the pointer as well as
  // the status.
  EXPECT_FALSE(*Listen(folder, "", std::make_shared<Store>()));
  EXPECT_FALSE(*Listen(folder, "scope", nullptr));
  auto store = std::make_shared<Store>();
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<Local> local, Listen(folder, "the-scope", store));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(local->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(fs::path(local->path()).filename().string().size(), 16u + 5u);

  // A store without readings still answers, with a null snapshot, which ReadObservations skips.
  EXPECT_EQ(SocatRead(local->path()), "{\"scope\":\"the-scope\",\"snapshot\":null}\n");
  // Added after Listen, so the next read shows that the observation is built per connection and
  // not once at the start.
  store->Observe({{"anthropic-ratelimit-unified-7d-status", "allowed"}});
  std::string line = SocatRead(local->path());
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  // ReadOne stops at the first newline, so one inside the JSON would cut the message short.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  auto j = json::Value::parse(line);
  EXPECT_EQ(j["snapshot"]["seven_day"]["status"], "allowed");

  std::string path = local->path();
  local->Close();
  EXPECT_FALSE(fs::exists(path));
  // A second Close must do nothing, since the destructor calls it once more anyway.
  local->Close();
}

}  // namespace
}  // namespace kestrova::claudeusage
