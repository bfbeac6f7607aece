/*
 * Runs the provider against an in-process fake of the four services and checks both directions:
 * the request each tool sends and the text it returns. Answer plays the services, FakeApi records
 * what arrives, and the fixture starts a new provider for each test while one fake serves the
 * whole suite. Most tests walk a table of arguments and expected request lines, taking each
 * recorded request out with Sent before the next call. Because recorded requests accumulate, a
 * test that ends by asserting that nothing was sent must first clear or consume the earlier ones.
 */
#include "internal/embedded/gcloud_observability/observability.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_observability {

namespace json = ::kestrova::lib::json;
namespace {

using gcloud_frame::testing::FakeApi;
using gcloud_frame::testing::GoogleError;
using gcloud_frame::testing::Reply;
using gcloud_frame::testing::Request;
using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Loads the descriptors on first use and keeps them for the whole process; the released pointer is
// never deleted, so no destructor runs at exit while the fake might still use it.
const gcloud_frame::Api& Protos() {
  static auto* api = gcloud_frame::Api::Load(gen::googleapis::kObservabilityDescriptorSet,
                                             gen::googleapis::kObservabilityDescriptorSetSize)
                         .release();
  return *api;
}

// The four services of project "p". Entries come 2 to a page; the token
// names the next entry.
Reply Answer(const Request& r) {
  // The routes are tried from top to bottom, so exact paths have to stand above the prefix matches
  // that would otherwise take them.
  if (r.method == "POST" && r.path == "/v2/entries:list") {
    // Parses the body strictly as the declared request message, so a misspelt or wrongly typed
    // member in the tool's JSON gets a 400 and fails the test that sent it.
    auto req = Protos().New("google.logging.v2.ListLogEntriesRequest");
    if (!req || !lib::gcp::protojson::ParseStrict(r.body, req->get()).has_value())
      return GoogleError(400, "INVALID_ARGUMENT", "bad body");
    Value b = Value::parse(r.body);
    if (b.value("filter", "") == "bad")
      return GoogleError(400, "INVALID_ARGUMENT", "unparseable filter");
    // The token is the index of the first entry to return; without one the page starts at 0.
    int start = b.contains("pageToken") ? std::stoi(b["pageToken"].get<std::string>()) : 0;
    // Raw text, so the payload's member order and number texts are the fake's own.
    std::string page = R"({"entries":[)";
    // There are three entries in all. Start 0 yields e0 and e1, and start 2 yields only e2,
    // because the bound is the smaller of 4 and 3.
    for (int i = start; i < std::min(start + 2, 3); ++i) {
      if (i > start) page += ",";
      page +=
          R"({"insertId":"e)" + std::to_string(i) +
          R"(","severity":"ERROR","jsonPayload":{"zeta":"<z>","alpha":1.50,"mid":{"b":2,"a":1}},)"
          R"("labels":{"b":"2","a":"1"},"logName":"projects/p/logs/app","receiveTimestamp":"",)"
          R"("resource":{"type":"k8s_container","labels":{}},"sourceLocation":{"line":"9007199254740993"}})";
    }
    page += "]";
    // From start 0 the next index 2 is below 3, so token "2" is added; from start 2 the next would
    // be 4 and the page ends without a token.
    if (start + 2 < 3) page += R"(,"nextPageToken":")" + std::to_string(start + 2) + "\"";
    return {200, page + "}"};
  }
  // Only the entries call may be a POST; a tool that used another method by mistake would get a
  // 405 here.
  if (r.method != "GET") return GoogleError(405, "UNIMPLEMENTED", "no");
  // Both members are present but empty, to show that the reply text drops them. It has to precede
  // the general /v2/ route.
  if (r.path == "/v2/projects/empty/logs") return {200, R"({"logNames":[],"nextPageToken":""})"};
  // Buckets, views, sinks and scopes get this log-name reply as well, so tests of those tools can
  // rely on the request line but not on the content.
  if (r.path.starts_with("/v2/")) return {200, R"({"logNames":["projects/p/logs/app"]})"};
  if (r.path == "/v3/projects/p/timeSeries" && r.Param("filter").find("bad") != std::string::npos)
    return GoogleError(400, "INVALID_ARGUMENT", "Field filter had an invalid value");
  // The integer is larger than a signed 64-bit value can be, so it survives only if it is carried
  // as text; the second point is a zero that must not vanish.
  if (r.path == "/v3/projects/p/timeSeries")
    return {
        200,
        R"({"timeSeries":[{"points":[{"value":{"int64Value":"12345678901234567890"}},{"value":{"doubleValue":0}}]}],"unit":"1"})"};
  // The other monitoring lists answer with an empty object, which is enough to check their
  // requests.
  if (r.path.starts_with("/v3/")) return {200, "{}"};
  // The span id is the largest unsigned 64-bit value, the labels arrive out of order and the
  // parent id is zero; the trace test checks what becomes of each.
  if (r.path == "/v1/projects/p/traces/t1")
    return {
        200,
        R"({"projectId":"p","traceId":"t1","spans":[{"spanId":"18446744073709551615","name":"root","labels":{"z":"1","a":"2"},"parentSpanId":"0"}]})"};
  if (r.path == "/v1/projects/p/traces") return {200, R"({"traces":[]})"};
  // The zero affectedUsersCount is there to be dropped, next to a count of 42 that must stay.
  if (r.path.starts_with("/v1beta1/"))
    return {
        200,
        R"({"errorGroupStats":[{"count":"42","affectedUsersCount":"0","group":{"groupId":"g"}}],"timeRangeBegin":"2026-01-01T00:00:00Z"})"};
  // Puts the path in the message, so a failure shows which address the tool asked for.
  return GoogleError(404, "NOT_FOUND", "no " + r.path);
}

// The fake is shared by the suite and its record is wiped before each test; the provider is a
// member and therefore new for each test.
class ObservabilityTest : public ::testing::Test {
 protected:
  // The fake has to exist before a fixture object is built, because fx_ binds to *fake_ while its
  // members are initialised.
  static void SetUpTestSuite() { fake_ = new FakeApi(Answer); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // Clears before starting, so requests left over from the previous test do not count in this
    // one.
    fake_->Clear();
    ASSERT_OK(p_->Start(base::Context::Background()));
  }

  // The call's text; the error flag as expected.
  std::string Call(const std::string& tool, Value args, bool want_error = false) {
    auto r = p_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    // A failed tool call still arrives as a value with is_error set. An error in the Result itself
    // fails the test, and the early return avoids reading a result that is not there.
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    // Checks the flag both ways: an unexpected success fails a refusal test just as an unexpected
    // error fails a normal one. The text is printed to show the cause.
    EXPECT_EQ(r->is_error, want_error)
        << tool << " " << args.dump() << ": " << r->content.at(0).text;
    return r->content.at(0).text;
  }
  // The one request the last call sent.
  Request Sent() {
    auto all = fake_->Requests();
    // Exactly one request is allowed, so a tool that sent two or none is noticed. The record is
    // then cleared so the next call in a loop starts from zero.
    EXPECT_EQ(all.size(), 1u);
    fake_->Clear();
    // EXPECT does not stop the test, so the list may be empty here, and back() on an empty vector
    // is undefined.
    return all.empty() ? Request{} : all.back();
  }
  Value SentBody() { return Value::parse(Sent().body); }

  static FakeApi* fake_;
  // Declared before p_ so that it is set up before the provider is created and torn down after the
  // provider is gone.
  gcloud_frame::testing::FakeApiFixture fx_{*fake_};
  std::shared_ptr<EmbeddedProvider> p_ = New(nullptr);
};
FakeApi* ObservabilityTest::fake_ = nullptr;

// Uses a second provider that has not been started, to show that the slug, manifest and tool list
// are available without credentials, and the fixture's own one for the refusal after Stop.
TEST_F(ObservabilityTest, ToolsInOrderNoneFlaggedAndAStoppedProviderRefuses) {
  auto fresh = New(nullptr);
  EXPECT_EQ(fresh->Slug(), "gcloud-observability");
  EXPECT_EQ(fresh->Status().State, "stopped");
  std::vector<std::string> names;
  for (const auto& t : fresh->Manifest().Meta.CLIConfig.Tools) {
    names.push_back(t.Name);
    // Neither flag is set on these tools, although they only list and get; a change to the flags
    // has to be made here as well.
    EXPECT_FALSE(t.Destructive) << t.Name;
    EXPECT_FALSE(t.ReadOnly) << t.Name;
  }
  // The order follows the registrations: logging, monitoring, trace, then error reporting. The
  // numeric indexes used below depend on it.
  EXPECT_THAT(names, ElementsAre("list_log_entries", "list_log_names", "list_buckets", "list_views",
                                 "list_sinks", "list_log_scopes", "list_metric_descriptors",
                                 "list_time_series", "list_alert_policies", "list_alerts",
                                 "list_traces", "get_trace", "list_group_stats"));
  EXPECT_EQ(fresh->Manifest().Description,
            "Query Google Cloud Logging, Monitoring, Trace, and Error Reporting");
  ASSERT_OK_AND_ASSIGN(auto listed, fresh->ListTools(base::Context::Background()));
  EXPECT_THAT(
      listed.at(0).input_schema["properties"]["filter"]["description"].get<std::string>(),
      HasSubstr("(https://cloud.google.com/logging/docs/view/logging-query-language). Examples: "));
  // Index 12 is the last of the thirteen tools, list_group_stats; index 7 below is
  // list_time_series.
  EXPECT_THAT(listed.at(12).description,
              HasSubstr("statistics.\n\nDO NOT use this for generic error searches \u2014 use"));
  // The nested interval keeps its own required list, separate from that of the whole tool.
  EXPECT_EQ(listed.at(7).input_schema["required"], Value({"name", "filter", "interval"}));
  EXPECT_EQ(listed.at(7).input_schema["properties"]["interval"]["required"], Value({"endTime"}));

  // p_ was started in SetUp, so taking the credentials away now only affects the start of the
  // fresh provider.
  fx_.DropCredentials();
  auto failed = fresh->Start(base::Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(fresh->Status().State, "error");
  // Only the beginning is compared, because the text in the parentheses is the underlying cause.
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith(
                  "Google Cloud auth not configured: run `gcloud auth application-default login` "
                  "or set GOOGLE_APPLICATION_CREDENTIALS to a service-account key path ("));

  ASSERT_OK(p_->Stop(base::Context::Background()));
  // The arguments are valid, so the refusal can only come from the stopped state.
  EXPECT_EQ(Call("list_log_names", {{"parent", "projects/p"}}, true),
            "gcloud-observability is not started");
  // Stopping removes the clients, not the description: all tools remain in the manifest.
  EXPECT_EQ(p_->Manifest().Meta.CLIConfig.Tools.size(), 13u);
  // Nothing was sent by this test at all, which also shows that neither starting nor the refused
  // call reaches the services.
  EXPECT_TRUE(fake_->Requests().empty());
}

// Calls racing a Stop either finish or find the provider stopped.
TEST_F(ObservabilityTest, CallsDuringStop) {
  std::vector<std::thread> calls;
  // Atomic because eight threads add to them at once.
  std::atomic<int> done{0}, stopped{0};
  for (int i = 0; i < 8; ++i) {
    calls.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = p_->CallTool(base::Context::Background(),
                              {.name = "list_log_names", .arguments = {{"parent", "projects/p"}}});
        // Such a call is counted nowhere, so the total at the end would fall short and the test
        // fail.
        if (!r) continue;
        if (!r->is_error) ++done;
        // Only this exact refusal counts as stopped. A call cut off midway with some other error
        // text adds to neither counter.
        if (r->is_error && r->content.at(0).text == "gcloud-observability is not started")
          ++stopped;
      }
    });
  }
  // Stops while the threads are still calling; how many calls get in first varies from run to run.
  ASSERT_OK(p_->Stop(base::Context::Background()));
  for (auto& t : calls) t.join();
  // Eight threads with five calls each make 40. Only the sum is fixed, not its split, and it is
  // read after the joins, when no thread can still change it.
  EXPECT_EQ(done + stopped, 40);
}

// Compares the whole JSON body, so an extra member fails a case just as a wrong value does.
TEST_F(ObservabilityTest, ListLogEntriesBody) {
  struct Case {
    Value args;
    Value body;
  };
  // A braced list with one string becomes a JSON array holding that string, not the string itself.
  const Value names = {"projects/p"};
  // The page sizes trace PageSize: 0, -3 and the text "100" give 50, 501 is capped at 500, 500
  // stays, and 12.9 is cut to 12. Empty texts behave as if the member were missing.
  const Case cases[] = {
      {{{"resourceNames", names}},
       {{"resourceNames", names}, {"orderBy", "timestamp asc"}, {"pageSize", 50}}},
      {{{"resourceNames", names},
        {"pageSize", 0},
        {"orderBy", ""},
        {"filter", ""},
        {"pageToken", ""}},
       {{"resourceNames", names}, {"orderBy", "timestamp asc"}, {"pageSize", 50}}},
      {{{"resourceNames", names}, {"pageSize", -3}},
       {{"resourceNames", names}, {"orderBy", "timestamp asc"}, {"pageSize", 50}}},
      {{{"resourceNames", names}, {"pageSize", "100"}},
       {{"resourceNames", names}, {"orderBy", "timestamp asc"}, {"pageSize", 50}}},
      {{{"resourceNames", names}, {"pageSize", 501}},
       {{"resourceNames", names}, {"orderBy", "timestamp asc"}, {"pageSize", 500}}},
      {{{"resourceNames", names}, {"pageSize", 500}},
       {{"resourceNames", names}, {"orderBy", "timestamp asc"}, {"pageSize", 500}}},
      {{{"resourceNames", names}, {"pageSize", 12.9}},
       {{"resourceNames", names}, {"orderBy", "timestamp asc"}, {"pageSize", 12}}},
      {{{"resourceNames", {"projects/a", 7, "", "folders/f"}},
        {"orderBy", "timestamp desc"},
        {"filter", "severity=\"ERROR\""},
        {"pageToken", "1"}},
       {{"resourceNames", {"projects/a", "", "folders/f"}},
        {"orderBy", "timestamp desc"},
        {"filter", "severity=\"ERROR\""},
        {"pageSize", 50},
        {"pageToken", "1"}}},
      {{{"resourceNames", names}, {"orderBy", "insertId"}},
       {{"resourceNames", names}, {"orderBy", "insertId"}, {"pageSize", 50}}},
  };
  for (const Case& c : cases) {
    Call("list_log_entries", c.args);
    // SentBody takes the request out of the record, so each case sees only its own.
    Value body = SentBody();
    EXPECT_EQ(body, c.body) << c.args.dump();
    EXPECT_FALSE(body.contains("projectIds"));
  }
  // An empty array, a bare string, an array without texts and null all end up as no names, and so
  // share one message.
  for (Value bad : {Value::array(), Value("projects/p"), Value({1, 2}), Value(nullptr)}) {
    EXPECT_EQ(Call("list_log_entries", {{"resourceNames", bad}}, true),
              "resourceNames parameter is required");
  }
  EXPECT_EQ(Call("list_log_entries", Value::object(), true), "resourceNames parameter is required");
  // Must stand before the next call, which does reach the fake and is refused there and not by the
  // tool.
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_EQ(Call("list_log_entries", {{"resourceNames", names}, {"filter", "bad"}}, true),
            "failed to list log entries: HTTP 400 INVALID_ARGUMENT: unparseable filter");
}

// Reads the first page as raw text to check its layout, then follows its token to the last page.
TEST_F(ObservabilityTest, ListLogEntriesReplyAndPaging) {
  std::string first = Call("list_log_entries", {{"resourceNames", {"projects/p"}}});
  Value page = Value::parse(first);
  EXPECT_EQ(page["nextPageToken"], "2");
  ASSERT_EQ(page["entries"].size(), 2u);
  // The payload as received, the record sorted, empties gone, the 64-bit
  // line a text, "<" escaped.
  EXPECT_THAT(
      first,
      HasSubstr(
          "      \"insertId\": \"e0\",\n      \"jsonPayload\": {\n        \"zeta\": "
          "\"\\u003cz\\u003e\",\n        \"alpha\": 1.50,\n        \"mid\": {\n"
          "          \"b\": 2,\n          \"a\": 1\n        }\n      },\n"
          "      \"labels\": {\n        \"a\": \"1\",\n        \"b\": \"2\"\n      },\n"
          "      \"logName\": \"projects/p/logs/app\",\n      \"resource\": {\n"
          "        \"type\": \"k8s_container\"\n      },\n      \"severity\": \"ERROR\",\n"
          "      \"sourceLocation\": {\n        \"line\": \"9007199254740993\"\n      }\n    },"));
  // The first page's request is still recorded, and SentBody accepts only one.
  fake_->Clear();
  Value next = Value::parse(
      Call("list_log_entries", {{"resourceNames", {"projects/p"}}, {"pageToken", "2"}}));
  EXPECT_EQ(SentBody()["pageToken"], "2");
  ASSERT_EQ(next["entries"].size(), 1u);
  EXPECT_EQ(next["entries"][0]["insertId"], "e2");
  // The last page has no token, which is how the agent knows to stop.
  EXPECT_FALSE(next.contains("nextPageToken"));
}

// Checks how a parent and a page become a request line, and then which parents are refused before
// one is sent.
TEST_F(ObservabilityTest, ParentToolsPathsAndRefusals) {
  struct Case {
    const char* tool;
    Value args;
    const char* line;
  };
  // The sizes 900 and 3.7 come out as 500 and 3, and an empty pageToken leaves no parameter. The
  // parent's form is not tied to projects: organizations and billingAccounts work in the same way.
  const Case cases[] = {
      {"list_log_names", {{"parent", "projects/p"}}, "GET /v2/projects/p/logs?pageSize=50"},
      {"list_log_names",
       {{"parent", "organizations/o"}, {"pageSize", 900}, {"pageToken", "t"}},
       "GET /v2/organizations/o/logs?pageSize=500&pageToken=t"},
      {"list_buckets",
       {{"parent", "projects/p/locations/-"}, {"pageToken", ""}},
       "GET /v2/projects/p/locations/-/buckets?pageSize=50"},
      {"list_views",
       {{"parent", "projects/p/locations/global/buckets/_Default"}, {"pageSize", 3.7}},
       "GET /v2/projects/p/locations/global/buckets/_Default/views?pageSize=3"},
      {"list_sinks",
       {{"parent", "billingAccounts/b"}},
       "GET /v2/billingAccounts/b/sinks?pageSize=50"},
      {"list_log_scopes",
       {{"parent", "projects/p/locations/global"}},
       "GET /v2/projects/p/locations/global/logScopes?pageSize=50"},
      // Each segment is encoded: a query cannot be smuggled in.
      {"list_log_names",
       {{"parent", "projects/p?x=1#y"}},
       "GET /v2/projects/p%3Fx%3D1%23y/logs?pageSize=50"},
  };
  for (const Case& c : cases) {
    Call(c.tool, c.args);
    EXPECT_EQ(Sent().Line(), c.line) << c.tool;
  }
  // The service answered with an empty list and an empty token; both are dropped, which leaves
  // just the braces.
  EXPECT_EQ(Call("list_log_names", {{"parent", "projects/empty"}}), "{}");
  // The call above succeeded and was recorded, so it has to be cleared for the check at the end to
  // mean anything.
  fake_->Clear();
  // A missing argument and one that is present but empty or of the wrong type have different
  // messages.
  EXPECT_EQ(Call("list_sinks", Value::object(), true), "parent parameter is required");
  EXPECT_EQ(Call("list_views", {{"parent", 42}}, true), "parent must be a non-empty string");
  EXPECT_EQ(Call("list_buckets", {{"parent", ""}}, true), "parent must be a non-empty string");
  // The four cover a "..", a ".", an empty segment in the middle and one left by a trailing slash.
  // Each is refused while the path is expanded, and the message quotes the whole value.
  for (const char* bad : {"projects/p/../../x", "projects/./p", "projects//p", "projects/p/"}) {
    EXPECT_EQ(Call("list_log_names", {{"parent", bad}}, true),
              std::string("failed to list log names: invalid resource name \"") + bad + "\"");
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

// Previews are shown before arguments are checked, so missing and mistyped values must yield a
// sentence and not an error.
TEST_F(ObservabilityTest, Previews) {
  struct Case {
    const char* tool;
    Value args;
    const char* text;
  };
  // A number among the resource names is skipped, and a parent of 5 reads as empty. The filter is
  // quoted and its own quotes escaped, while names and parents appear bare.
  const Case cases[] = {
      {"list_log_entries", Value::object(), "Will list log entries with filter=\"\" in []"},
      {"list_log_entries",
       {{"filter", "severity=\"ERROR\""}, {"resourceNames", {"projects/a", 3, "projects/b"}}},
       "Will list log entries with filter=\"severity=\\\"ERROR\\\"\" in [projects/a projects/b]"},
      {"list_buckets", Value::object(), "Will list log buckets for parent="},
      {"list_log_scopes",
       {{"parent", "projects/p/locations/global"}},
       "Will list log scopes for parent=projects/p/locations/global"},
      {"list_time_series",
       {{"name", "projects/p"}, {"filter", "metric.type=\"x\""}},
       "Will list time series for projects/p with filter=\"metric.type=\\\"x\\\"\""},
      {"list_alerts", {{"parent", 5}}, "Will list alerts for "},
      {"get_trace", {{"traceId", "t1"}}, "Will get trace t1 in project "},
      {"list_traces", {{"projectId", "p"}}, "Will list traces for project p"},
      {"list_group_stats",
       {{"projectName", "projects/p"}},
       "Will list error group stats for projects/p"},
  };
  for (const Case& c : cases) {
    // Goes through the confirmation interface and not CallTool, so only the preview text is made.
    EXPECT_EQ(p_->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.text)
        << c.tool;
  }
}

// Covers the query each monitoring tool builds, the refusals of list_time_series in the order of
// its checks, and the reply text.
TEST_F(ObservabilityTest, MonitoringQueries) {
  struct Case {
    const char* tool;
    Value args;
    const char* line;
  };
  const Value interval = {{"endTime", "2026-01-02T00:00:00Z"}};
  // Expected lines have their parameters sorted by name, although the tools append pageSize first,
  // so a new case has to be written sorted. The first case also shows an orderBy being dropped,
  // and 1500 becomes 500 for policies but 1000 for alerts.
  const Case cases[] = {
      {"list_metric_descriptors",
       {{"name", "projects/p"}, {"filter", "metric.type : \"cpu\""}, {"orderBy", "x"}},
       "GET /v3/projects/p/metricDescriptors?filter=metric.type%20%3A%20%22cpu%22&pageSize=50"},
      {"list_alert_policies",
       {{"name", "projects/p"}, {"pageSize", 1500}, {"orderBy", "name"}},
       "GET /v3/projects/p/alertPolicies?orderBy=name&pageSize=500"},
      {"list_alerts", {{"parent", "projects/p"}}, "GET /v3/projects/p/alerts?pageSize=20"},
      {"list_alerts",
       {{"parent", "projects/p"},
        {"pageSize", 1500},
        {"filter", "state=\"OPEN\""},
        {"pageToken", "k"}},
       "GET /v3/projects/p/alerts?filter=state%3D%22OPEN%22&pageSize=1000&pageToken=k"},
      {"list_time_series",
       {{"name", "projects/p"}, {"filter", "f"}, {"interval", interval}},
       "GET "
       "/v3/projects/p/timeSeries?filter=f&interval.endTime=2026-01-02T00%3A00%3A00Z&pageSize=50"},
      {"list_time_series",
       {{"name", "folders/f"},
        {"filter", "f"},
        {"pageSize", 600},
        {"pageToken", "n"},
        {"interval", {{"endTime", "e"}, {"startTime", "s"}}},
        {"aggregation", {{"alignmentPeriod", "60s"}, {"perSeriesAligner", "ALIGN_MEAN"}}}},
       "GET "
       "/v3/folders/f/"
       "timeSeries?aggregation.alignmentPeriod=60s&aggregation.perSeriesAligner=ALIGN_MEAN"
       "&filter=f&interval.endTime=e&interval.startTime=s&pageSize=500&pageToken=n"},
      {"list_time_series",
       {{"name", "projects/p"},
        {"filter", "f"},
        {"interval", {{"endTime", "e"}, {"startTime", ""}}},
        {"aggregation", {{"alignmentPeriod", ""}, {"perSeriesAligner", 3}}}},
       "GET /v3/projects/p/timeSeries?filter=f&interval.endTime=e&pageSize=50"},
      {"list_time_series",
       {{"name", "projects/p"}, {"filter", "f"}, {"interval", interval}, {"aggregation", "60s"}},
       "GET "
       "/v3/projects/p/timeSeries?filter=f&interval.endTime=2026-01-02T00%3A00%3A00Z&pageSize=50"},
  };
  for (const Case& c : cases) {
    Call(c.tool, c.args);
    EXPECT_EQ(Sent().Line(), c.line) << c.tool << " " << c.args.dump();
  }

  // Each row supplies a little more than the one before, so each check is reached in turn: name,
  // filter, interval, then endTime. An interval given as text, as an array or not at all gives one
  // and the same message.
  const std::pair<Value, const char*> refusals[] = {
      {Value::object(), "name parameter is required"},
      {{{"name", "projects/p"}}, "filter parameter is required"},
      {{{"name", "projects/p"}, {"filter", 3}}, "filter must be a non-empty string"},
      {{{"name", "projects/p"}, {"filter", "f"}},
       "interval parameter is required and must be an object"},
      {{{"name", "projects/p"}, {"filter", "f"}, {"interval", "1h"}},
       "interval parameter is required and must be an object"},
      {{{"name", "projects/p"}, {"filter", "f"}, {"interval", {1}}},
       "interval parameter is required and must be an object"},
      {{{"name", "projects/p"}, {"filter", "f"}, {"interval", Value::object()}},
       "endTime parameter is required"},
      {{{"name", "projects/p"}, {"filter", "f"}, {"interval", {{"endTime", 5}}}},
       "endTime must be a non-empty string"},
  };
  for (const auto& [args, text] : refusals)
    EXPECT_EQ(Call("list_time_series", args, true), text) << args.dump();
  // Sent emptied the record after each case above, so this proves that none of the refusals
  // reached the fake.
  EXPECT_TRUE(fake_->Requests().empty());

  // This filter passes the tool's own check, as it is non-empty text, so the message is the
  // service's, placed behind the action.
  EXPECT_EQ(
      Call("list_time_series", {{"name", "projects/p"}, {"filter", "bad"}, {"interval", interval}},
           true),
      "failed to list time series: HTTP 400 INVALID_ARGUMENT: Field filter had an invalid value");
  // A zero point stays; a 64-bit value stays a text.
  EXPECT_EQ(
      Call("list_time_series", {{"name", "projects/p"}, {"filter", "f"}, {"interval", interval}}),
      "{\n  \"timeSeries\": [\n    {\n      \"points\": [\n        {\n          \"value\": {\n"
      "            \"int64Value\": \"12345678901234567890\"\n          }\n        },\n        {\n"
      "          \"value\": {\n            \"doubleValue\": 0\n          }\n        }\n      ]\n   "
      " }\n  ],\n"
      "  \"unit\": \"1\"\n}");
  // The empty reply is printed as bare braces, not as an empty text.
  EXPECT_EQ(Call("list_alerts", {{"parent", "projects/p"}}), "{}");
}

// Covers the requests of the trace and error tools, two replies in full, and ids that would change
// the path.
TEST_F(ObservabilityTest, TraceAndErrorReporting) {
  struct Case {
    const char* tool;
    Value args;
    const char* line;
  };
  // A caller's view of COMPLETE is still sent as ROOTSPAN, whereas PERIOD_2_HOURS, which is not in
  // the schema's enum, goes out unchanged. The sizes 9000 and 700 are both capped at 500, and
  // get_trace has no page at all.
  const Case cases[] = {
      {"list_traces", {{"projectId", "p"}}, "GET /v1/projects/p/traces?pageSize=50&view=ROOTSPAN"},
      {"list_traces",
       {{"projectId", "p"},
        {"view", "COMPLETE"},
        {"pageSize", 9000},
        {"filter", "latency:1s"},
        {"orderBy", "start desc"},
        {"startTime", "s"},
        {"endTime", "e"},
        {"pageToken", "t"}},
       "GET "
       "/v1/projects/p/"
       "traces?endTime=e&filter=latency%3A1s&orderBy=start%20desc&pageSize=500&pageToken=t"
       "&startTime=s&view=ROOTSPAN"},
      {"get_trace", {{"projectId", "p"}, {"traceId", "t1"}}, "GET /v1/projects/p/traces/t1"},
      {"list_group_stats",
       {{"projectName", "projects/p"}},
       "GET "
       "/v1beta1/projects/p/"
       "groupStats?order=COUNT_DESC&pageSize=20&timeRange.period=PERIOD_6_HOURS"},
      {"list_group_stats",
       {{"projectName", "projects/p/locations/global"},
        {"timeRangePeriod", "PERIOD_2_HOURS"},
        {"order", "LAST_SEEN_DESC"},
        {"pageSize", 700},
        {"pageToken", "t"}},
       "GET "
       "/v1beta1/projects/p/locations/global/"
       "groupStats?order=LAST_SEEN_DESC&pageSize=500&pageToken=t"
       "&timeRange.period=PERIOD_2_HOURS"},
  };
  for (const Case& c : cases) {
    Call(c.tool, c.args);
    // Sent also clears the record, which keeps the cases apart.
    EXPECT_EQ(Sent().Line(), c.line) << c.tool;
  }
  // The labels are now sorted, the parent id of zero is gone and the largest span id is still
  // exact, being a text throughout.
  EXPECT_EQ(Call("get_trace", {{"projectId", "p"}, {"traceId", "t1"}}),
            "{\n  \"projectId\": \"p\",\n  \"spans\": [\n    {\n      \"labels\": {\n        "
            "\"a\": \"2\",\n"
            "        \"z\": \"1\"\n      },\n      \"name\": \"root\",\n"
            "      \"spanId\": \"18446744073709551615\"\n    }\n  ],\n  \"traceId\": \"t1\"\n}");
  // The zero user count is dropped while the count of 42 stays a text, as 64-bit values do in this
  // JSON form.
  EXPECT_EQ(Call("list_group_stats", {{"projectName", "projects/p"}}),
            "{\n  \"errorGroupStats\": [\n    {\n      \"count\": \"42\",\n      \"group\": {\n"
            "        \"groupId\": \"g\"\n      }\n    }\n  ],\n  \"timeRangeBegin\": "
            "\"2026-01-01T00:00:00Z\"\n}");
  // The two replies above each left a request behind, which would spoil the emptiness check below.
  fake_->Clear();
  // projectId is asked for first, so with no arguments at all only that one is named.
  EXPECT_EQ(Call("get_trace", Value::object(), true), "projectId parameter is required");
  EXPECT_EQ(Call("get_trace", {{"projectId", "p"}}, true), "traceId parameter is required");
  EXPECT_EQ(Call("list_group_stats", {{"projectName", 1}}, true),
            "projectName must be a non-empty string");
  // An id is one segment: it can neither climb nor add one.
  EXPECT_EQ(Call("get_trace", {{"projectId", "p"}, {"traceId", ".."}}, true),
            "failed to get trace: invalid resource name \"..\"");
  // Here the slash is refused and not kept, in contrast to the parent and name arguments, which
  // may span several segments.
  EXPECT_EQ(Call("list_traces", {{"projectId", "p/traces/x"}}, true),
            "failed to list traces: invalid resource name \"p/traces/x\"");
  // Placed before the last call, which is valid in form and does reach the fake.
  EXPECT_TRUE(fake_->Requests().empty());
  // The fake knows only trace t1, so this id falls through to its final 404, whose message repeats
  // the path that was asked for.
  EXPECT_EQ(Call("get_trace", {{"projectId", "p"}, {"traceId", "missing"}}, true),
            "failed to get trace: HTTP 404 NOT_FOUND: no /v1/projects/p/traces/missing");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_observability
