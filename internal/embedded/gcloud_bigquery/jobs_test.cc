// The query and job tools against an in-process BigQuery that keeps jobs
// and serves canned results per query text, in the service's encodings.
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_bigquery/bigquery.h"
#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery {

namespace json = ::kestrova::lib::json;
namespace {

using gcloud_frame::testing::FakeApi;
using gcloud_frame::testing::GoogleError;
using gcloud_frame::testing::JsonReply;
using gcloud_frame::testing::Reply;
using gcloud_frame::testing::Request;
using json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One inserted job as the fake remembers it, kept in jobs_ under its id. It starts RUNNING and
// becomes DONE at insert for "FAIL" and dry runs, when its rows are first served, or on a cancel.
struct Job {
  std::string project, location, query, state = "RUNNING";
  int polls = 0;  // getQueryResults answers "not complete" this many times
  bool failed = false;
  bool dry_run = false;
};

// A result: schema fields and rows as getQueryResults writes them.
struct Canned {
  // The query's text picks which of these is served, so the text is both the SQL sent and the key
  // of the expected answer.
  Value fields;
  Value rows = Value::array();
};

Value F(const char* name, const char* type, const char* mode = "NULLABLE") {
  // nlohmann reads a braced list of string-keyed pairs as an object, so this is one schema field
  // and not an array of arrays.
  return {{"name", name}, {"type", type}, {"mode", mode}};
}
// Wraps a cell the way the service does, as {"v": ...}. Scalars go in as text, even numbers and
// booleans, and nullptr stands for SQL NULL. The tool has to turn "-42" back into the number -42
// by the column's type.
Value V(Value v) { return {{"v", std::move(v)}}; }

// Every column type, encoded as the service does with int64 timestamps.
Canned AllTypes() {
  Value range = F("r", "RANGE");
  range["rangeElementType"] = {{"type", "TIMESTAMP"}};
  Value rec = F("rec", "RECORD");
  // "y" stands before "x" on purpose for the sorting check: the expected text has
  // {"x":7,"y":"in"}, which a tool that kept schema order would not produce.
  rec["fields"] = {F("y", "STRING"), F("x", "INTEGER")};
  Canned c{.fields = {F("s", "STRING"), F("i", "INTEGER"), F("f", "FLOAT"), F("b", "BOOLEAN"),
                      F("by", "BYTES"), F("n", "NUMERIC"), F("bn", "BIGNUMERIC"), F("d", "DATE"),
                      F("t", "TIME"), F("dt", "DATETIME"), F("ts", "TIMESTAMP"),
                      F("iv", "INTERVAL"), range, rec, F("rep", "INTEGER", "REPEATED"),
                      F("g", "GEOGRAPHY"), F("j", "JSON"), F("nul", "STRING")}};
  // Ordinary values. The expected text shows the conversions: NUMERIC "1.25" becomes the fraction
  // "5/4", "-0.125" becomes "-1/8", and the timestamp 1700000000123456 is in microseconds, so it
  // comes out as 2023-11-14T22:13:20.123456Z.
  c.rows.push_back({{"f",
                     {V("text"), V("-42"), V("2.5"), V("true"), V("AAH/"), V("1.25"), V("-0.125"),
                      V("2024-02-29"), V("12:34:56.123456789"), V("2024-01-02T03:04:05.5"),
                      V("1700000000123456"), V("1-2 3 4:5:6.5"), V("[1704067200000000, UNBOUNDED)"),
                      V(Value{{"f", {V("in"), V("7")}}}), V(Value::array()), V("POINT(1 2)"),
                      V(R"({"z":1,"a":[2]})"), V(nullptr)}}});
  // Edge values: NULLs, the epoch, the years 1 and 9999, a range open at both ends, and a repeated
  // column with two elements. Empty BYTES must stay "" and not turn into null, and "42.000"
  // reduces to "42".
  c.rows.push_back({{"f",
                     {V(nullptr), V("0"), V("-1e-300"), V("false"), V(""), V("7"), V("42.000"),
                      V("0001-01-01"), V("00:00:00"), V("9999-12-31T23:59:59.999999"), V("0"),
                      V("0-0 0 0:0:0"), V("[UNBOUNDED, UNBOUNDED)"), V(nullptr),
                      V(Value{V("1"), V("2")}), V(nullptr), V(nullptr), V(nullptr)}}});
  return c;
}

// One column n counting from 0, so the last of k rows read holds k - 1. The tests use that to show
// that the rows are the first ones and in order.
Canned Numbers(int n) {
  Canned c{.fields = {F("n", "INTEGER")}};
  for (int i = 0; i < n; ++i) c.rows.push_back({{"f", {V(std::to_string(i))}}});
  return c;
}

// The fake and its state are static because Answer is called without a fixture object; SetUp puts
// the state back before each test. A test drives the provider through Call, then checks with Sent
// which requests reached the fake.
class JobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeApi([](const Request& r) { return Answer(r); });
  }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // Members are built before SetUp runs, so env_ has already put TZ in place. tzset makes the C
    // library take it up, which the +01:00 times in GetJobOfAFailedJob rely on.
    tzset();
    std::lock_guard lock(mu_);
    // jobs_ and order_ are cleared together: the list route looks up each id of order_ with
    // jobs_.at, which throws on an id that is missing.
    jobs_.clear();
    order_.clear();
    // Larger than any result in these tests, so answers come in one page unless a test calls Page.
    page_ = 100000;
    omit_total_ = omit_token_ = overserve_ = false;
    release_ = std::make_shared<lib::testing::Notification>();
    // Query texts served from this table. "N:<count>" and "POLL" are resolved in Answer instead;
    // other text that reaches the results route makes canned_.at throw.
    canned_ = {{"ALLTYPES", AllTypes()}, {"NONE", Numbers(0)}};
    // The service writes a FLOAT NaN as the text "NaN". It reads back as a valid float, and the
    // failure comes later, since JSON has no way to write it.
    Value nan = F("x", "FLOAT");
    canned_["NAN"] = Canned{.fields = {nan}, .rows = {{{"f", {V("NaN")}}}}};
    // No rows are needed here: the column type in the schema is enough to make the read fail.
    canned_["UUIDCOL"] = Canned{.fields = {F("u", "UUID")}};
    // Many tests take Sent(...)[0] as their own first request, so requests from the previous test
    // must be gone.
    fake_->Clear();
  }
  void TearDown() override { tzset(); }

  // Cuts a path into project and the rest, which keeps its leading slash:
  // "/bigquery/v2/projects/envp/jobs" gives {"envp", "/jobs"}. The path must be at least as long
  // as the prefix, or substr throws.
  static std::pair<std::string, std::string> Split(const std::string& path) {
    const std::string prefix = "/bigquery/v2/projects/";
    std::string rest = path.substr(prefix.size());
    std::string project = rest.substr(0, rest.find('/'));
    return {project, rest.substr(project.size())};
  }

  static Value Reference(const std::string& id, const Job& j) {
    return {{"projectId", j.project}, {"jobId", id}, {"location", j.location}};
  }
  // Failure is separate from state: a failed job is DONE and also carries errorResult, so a reader
  // has to look at both.
  static Value Status(const Job& j) {
    Value s = {{"state", j.state}};
    if (j.failed) {
      s["errorResult"] = {{"reason", "invalidQuery"},
                          {"location", "query"},
                          {"message", "Syntax error: Unexpected identifier"}};
      s["errors"] = {s["errorResult"]};
    }
    return s;
  }
  // 64-bit numbers are written as text, as the service does. Times are in milliseconds, and
  // endTime appears once the job is DONE. The plan stage has no start time, which lets
  // GetJobOfAFailedJob check how an absent time is shown.
  static Value Statistics(const Job& j) {
    Value s = {
        {"creationTime", "1700000000123"},
        {"startTime", "1700000001000"},
        {"totalBytesProcessed", "1234"},
        {"totalSlotMs", "15"},
        {"query",
         {{"totalBytesProcessed", "1234"},
          {"cacheHit", true},
          {"statementType", "SELECT"},
          {"queryPlan",
           {{{"name", "S00: Input"}, {"id", "0"}, {"waitMsAvg", "2"}, {"readRatioMax", 0.5}}}},
          {"referencedTables", {{{"projectId", "p"}, {"datasetId", "d"}, {"tableId", "t"}}}}}}};
    if (j.state == "DONE") s["endTime"] = "1700000002000";
    return s;
  }

  // Routes one request by method and path tail, changing the stored jobs as it goes. The order
  // matters: the held start comes first because it must wait without the lock, and the refused
  // project comes before the routes so that it applies to them all.
  static Reply Answer(const Request& r) {
    // The body is searched as raw text because it is parsed further down, under the lock. Waiting
    // with mu_ held would block other requests and any test that sets the fake's state.
    if (r.path.ends_with("/jobs") && r.method == "POST" &&
        r.body.find("SLOWSTART") != std::string::npos) {
      std::shared_ptr<lib::testing::Notification> release;
      {
        // The copy keeps this notification alive through the wait, even if a later SetUp puts a
        // new one into release_ meanwhile.
        std::lock_guard lock(mu_);
        release = release_;
      }
      (void)release->WaitFor(std::chrono::seconds(30));
    }
    // Held until the reply is built, so the references and iterators into jobs_ below stay valid
    // and each request sees a consistent state.
    std::lock_guard lock(mu_);
    auto [project, tail] = Split(r.path);
    if (project == "denied")
      return GoogleError(403, "PERMISSION_DENIED", "Access Denied: Project denied");
    // The caller chooses the job id. Without a location the job lands in "US", and Reference
    // reports that back, so the client learns a location it did not send.
    if (r.method == "POST" && tail == "/jobs") {
      Value body = Value::parse(r.body);
      Value ref = body["jobReference"];
      std::string id = ref["jobId"];
      Job j{.project = project,
            .location = ref.value("location", "US"),
            .query = body["configuration"]["query"]["query"],
            .dry_run = body["configuration"].value("dryRun", false)};
      // The insert itself succeeds. The error text that run_query reports comes from the results
      // route, which answers 400 for a failed job.
      if (j.query == "FAIL") {
        j.state = "DONE";
        j.failed = true;
      }
      // Two "not complete" answers and then the rows make three results requests, the number
      // WaitsForTheJob counts.
      if (j.query.starts_with("POLL")) j.polls = 2;
      if (j.dry_run) j.state = "DONE";
      jobs_[id] = j;
      // The map sorts by id, so the order of insertion has to be kept apart for the list route.
      order_.push_back(id);
      Value reply = {{"jobReference", Reference(id, j)}, {"status", Status(j)}};
      // "DRYNOSTATS" leaves the estimate out of the start reply, which forces the tool to read it
      // from the job itself.
      if (j.dry_run && j.query != "DRYNOSTATS")
        reply["statistics"] = {{"totalBytesProcessed", "1234"}};
      return JsonReply(reply);
    }
    if (r.method == "GET" && tail.starts_with("/queries/")) {
      // "/queries/" is nine characters long; what follows is the job id.
      auto it = jobs_.find(tail.substr(9));
      if (it == jobs_.end()) return GoogleError(404, "NOT_FOUND", "Not found: Job");
      Job& j = it->second;
      if (j.failed)
        return GoogleError(400, "INVALID_ARGUMENT", "Syntax error: Unexpected identifier");
      // "POLL" counts down 2, 1, 0 and then falls through to its rows. "SLOW" matches by its text,
      // so its count may go below zero without effect and the job stays incomplete until the
      // caller gives up.
      if (j.query == "SLOW" || j.polls > 0) {
        --j.polls;
        return JsonReply({{"jobComplete", false}, {"jobReference", Reference(it->first, j)}});
      }
      j.state = "DONE";
      std::string q = j.query.starts_with("POLL") ? "ALLTYPES" : j.query;
      // "N:12" builds twelve numbered rows on the spot; other text is looked up in the table.
      Canned c = q.starts_with("N:") ? Numbers(std::stoi(q.substr(2))) : canned_.at(q);
      // The page token is the index of the next row as text, so no paging state is kept between
      // requests.
      size_t start = r.Param("pageToken").empty() ? 0 : std::stoul(r.Param("pageToken"));
      // A page holds the smaller of what was asked and page_. With ten rows, page_ 2 and a limit
      // of 5, the asks of 5, 3 and 1 return 2, 2 and 1 rows. Unless overserve_ is set, maxResults
      // must be present, since stoul throws on empty text.
      size_t size =
          overserve_ ? c.rows.size() : std::min<size_t>(std::stoul(r.Param("maxResults")), page_);
      size_t end = std::min(c.rows.size(), start + size);
      Value page = {{"jobComplete", true},
                    {"jobReference", Reference(it->first, j)},
                    {"schema", {{"fields", c.fields}}}};
      // The total counts the whole result, not this page, so it can show on the first page that
      // rows lie beyond the limit.
      if (!omit_total_) page["totalRows"] = std::to_string(c.rows.size());
      // An empty result has no "rows" key at all, and the tool still has to answer with an empty
      // array.
      if (end > start)
        page["rows"] = Value(std::vector<Value>(c.rows.begin() + start, c.rows.begin() + end));
      if (end < c.rows.size() && !omit_token_) page["pageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    if (r.method == "GET" && tail == "/jobs") {
      std::vector<std::string> ids;
      for (const std::string& id : order_) {
        std::string want = r.Param("stateFilter");
        std::string state = jobs_.at(id).state;
        // Jobs hold "RUNNING" while the filter is sent as "running", so the state is lowered
        // before the two are compared.
        std::transform(state.begin(), state.end(), state.begin(), ::tolower);
        if (want.empty() || want == state) ids.push_back(id);
      }
      // Tokens index the list after filtering, so a client must send the same filter with every
      // page.
      size_t start = r.Param("pageToken").empty() ? 0 : std::stoul(r.Param("pageToken"));
      size_t size = std::min<size_t>(
          r.Param("maxResults").empty() ? 1000 : std::stoul(r.Param("maxResults")), page_);
      size_t end = std::min(ids.size(), start + size);
      Value page = {{"kind", "bigquery#jobList"}};
      // Entries carry just the reference. The "jobs" key comes into being with the first push, so
      // an empty list has none.
      for (size_t i = start; i < end; ++i)
        page["jobs"].push_back({{"jobReference", Reference(ids[i], jobs_.at(ids[i]))}});
      if (end < ids.size()) page["nextPageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    if (tail.starts_with("/jobs/")) {
      std::string id = tail.substr(6);
      // The cancel route shares the "/jobs/" prefix, so its seven-character suffix is cut off
      // before the id is looked up.
      bool cancel = id.ends_with("/cancel");
      if (cancel) id.resize(id.size() - 7);
      auto it = jobs_.find(id);
      // A request without a location finds the job anywhere; a wrong location gives the same 404
      // as an unknown id.
      if (it == jobs_.end() ||
          (!r.Param("location").empty() && r.Param("location") != it->second.location))
        return GoogleError(404, "NOT_FOUND", "Not found: Job " + project + ":" + id);
      Job& j = it->second;
      // Cancelling makes the job DONE without an error, and get_job then reports state 3.
      if (cancel && r.method == "POST") {
        j.state = "DONE";
        return JsonReply({{"kind", "bigquery#jobCancelResponse"},
                          {"job", {{"jobReference", Reference(id, j)}}}});
      }
      if (r.method == "GET") {
        Value job = {{"status", Status(j)}, {"statistics", Statistics(j)}};
        // Any field mask yields just status and statistics, so a client that sends one cannot
        // count on the reference or the query text in the reply.
        if (r.Param("fields").empty()) {
          job["jobReference"] = Reference(id, j);
          job["configuration"] = {{"query", {{"query", j.query}}}};
        }
        return JsonReply(job);
      }
    }
    return GoogleError(404, "NOT_FOUND", "no route: " + r.Line());
  }

  // Runs a tool and checks that it succeeded or failed as expected. A success is parsed as JSON;
  // an error comes back as a JSON string, so tests can compare it directly with a literal. The raw
  // text stays in last_ for checks of key order and layout.
  Value Call(EmbeddedProvider& p, const std::string& tool, Value args, bool want_error = false) {
    auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->is_error, want_error) << r->content.at(0).text.substr(0, 300);
    last_ = r->content.at(0).text;
    return want_error ? Value(last_) : Value::parse(last_);
  }
  // The path is matched by substring, in the order of the recorded requests. "/jobs" with POST
  // therefore also matches cancels, while "/jobs/" with GET matches reads of a single job but not
  // the list.
  std::vector<Request> Sent(const std::string& method, const std::string& path_part) {
    std::vector<Request> out;
    for (const Request& r : fake_->Requests())
      if (r.method == method && r.path.find(path_part) != std::string::npos) out.push_back(r);
    return out;
  }
  // Caps the pages of both results and job lists. SetUp lifts the cap again for the next test.
  void Page(size_t n) {
    std::lock_guard lock(mu_);
    page_ = n;
  }

  static inline FakeApi* fake_ = nullptr;
  // Guards the static state below, which both the tests and Answer touch. Do not hold it across a
  // tool call, because Answer needs it to reply.
  static inline std::mutex mu_;
  static inline std::map<std::string, Job> jobs_;
  static inline std::vector<std::string> order_;
  static inline std::map<std::string, Canned> canned_;
  static inline size_t page_ = 100000;
  // Results pages that tell of further rows in only one way.
  static inline bool omit_total_ = false, omit_token_ = false, overserve_ = false;
  // Each test's own: a notified one would let a later slow start through.
  static inline std::shared_ptr<lib::testing::Notification> release_ =
      std::make_shared<lib::testing::Notification>();
  // SetUpTestSuite has created the fake by the time a test object is built, so the dereference is
  // valid.
  gcloud_frame::testing::FakeApiFixture fx_{*fake_};
  // Declared ahead of p_ because members are built in order: the environment is set before the
  // provider starts, and it is still set when the provider is destroyed.
  lib::testing::ScopedEnv env_{{{"GOOGLE_CLOUD_PROJECT", "envp"}, {"TZ", "Europe/Berlin"}}};
  std::shared_ptr<EmbeddedProvider> p_ = [] {
    auto p = New(nullptr);
    EXPECT_OK(p->Start(base::Context::Background()));
    return p;
  }();
  std::string last_;
};

TEST_F(JobsTest, RunQueryEveryColumnType) {
  Value got = Call(*p_, "run_query", {{"query", "ALLTYPES"}});
  // The job runs under an id of ours, with standard SQL and nothing else set.
  auto inserts = Sent("POST", "/jobs");
  ASSERT_EQ(inserts.size(), 1u);
  Value body = Value::parse(inserts[0].body);
  std::string id = body["jobReference"]["jobId"];
  EXPECT_THAT(id, StartsWith("kestrova_"));
  // The whole body is compared, so an unasked location or dryRun key would fail here too.
  EXPECT_EQ(
      body,
      Value({{"jobReference", {{"projectId", "envp"}, {"jobId", id}}},
             {"configuration", {{"query", {{"query", "ALLTYPES"}, {"useLegacySql", false}}}}}}));
  for (const Request& r : Sent("GET", "/queries/")) {
    // Without this option timestamps would not arrive as the whole microseconds that AllTypes
    // serves.
    EXPECT_EQ(r.Param("formatOptions.useInt64Timestamp"), "true");
    EXPECT_EQ(r.Param("location"), "US");  // as the start reported it
  }
  EXPECT_EQ(got["job_id"], id);
  EXPECT_EQ(got["row_count"], 2);
  EXPECT_EQ(got["truncated"], false);
  // Keys sorted at every level, values by type.
  EXPECT_EQ(
      json::OrderedValue::parse(last_)["rows"].dump(),
      R"j([{"b":true,"bn":"-1/8","by":"AAH/","d":"2024-02-29","dt":"2024-01-02T03:04:05.500000000",)j"
      R"j("f":2.5,"g":"POINT(1 2)","i":-42,"iv":{"Years":1,"Months":2,"Days":3,"Hours":4,"Minutes":5,)j"
      R"j("Seconds":6,"SubSecondNanos":500000000},"j":"{\"z\":1,\"a\":[2]}","n":"5/4","nul":null,)j"
      R"j("r":{"start":"2024-01-01T00:00:00Z","end":null},"rec":{"x":7,"y":"in"},"rep":[],"s":"text",)j"
      R"j("t":"12:34:56.123456789","ts":"2023-11-14T22:13:20.123456Z"},)j"
      R"j({"b":false,"bn":"42","by":"","d":"0001-01-01","dt":"9999-12-31T23:59:59.999999000","f":-1e-300,)j"
      R"j("g":null,"i":0,"iv":{"Years":0,"Months":0,"Days":0,"Hours":0,"Minutes":0,"Seconds":0,)j"
      R"j("SubSecondNanos":0},"j":null,"n":"7","nul":null,"r":{"start":null,"end":null},"rec":null,)j"
      R"j("rep":[1,2],"s":null,"t":"00:00:00","ts":"1970-01-01T00:00:00Z"}])j");
  // The envelope's keys sorted, two blanks of indentation.
  EXPECT_THAT(last_, StartsWith("{\n  \"job_id\": "));
}

TEST_F(JobsTest, RowLimitAndTruncation) {
  // A limit that is zero, negative, text or too large for an integer falls back to 1000. A
  // fraction is cut, 12.9 to 12, and 10000 is lowered to 5000. After a short page the next ask
  // shrinks to what is still missing, which gives 5, 3, 1.
  struct Case {
    // Null means the argument is left out of the call.
    Value max_rows;
    int total;
    size_t page;
    int want_rows;
    bool want_truncated;
    std::vector<std::string> want_asks;  // maxResults of each results request
  } cases[] = {
      {nullptr, 3, 100000, 3, false, {"1000"}},
      {nullptr, 0, 100000, 0, false, {"1000"}},
      {5, 5, 100000, 5, false, {"5"}},  // exactly the limit: nothing left out
      {5, 6, 100000, 5, true, {"5"}},
      {5, 10, 2, 5, true, {"5", "3", "1"}},
      {6, 6, 2, 6, false, {"6", "4", "2"}},
      {0, 2, 100000, 2, false, {"1000"}},
      {-5, 2, 100000, 2, false, {"1000"}},
      {12.9, 20, 100000, 12, true, {"12"}},
      {"50", 2, 100000, 2, false, {"1000"}},
      {10000, 5001, 100000, 5000, true, {"5000"}},
      {1e30, 2, 100000, 2, false, {"1000"}},
      {-1e30, 2, 100000, 2, false, {"1000"}},
      {Value::parse("18446744073709551615"), 2, 100000, 2, false, {"1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_rows.dump() + " of " + std::to_string(c.total));
    Page(c.page);
    // Asks are compared per case, so requests of the previous case must not be counted.
    fake_->Clear();
    Value args = {{"query", "N:" + std::to_string(c.total)}};
    if (!c.max_rows.is_null()) args["max_rows"] = c.max_rows;
    Value got = Call(*p_, "run_query", args);
    EXPECT_EQ(got["row_count"], c.want_rows);
    ASSERT_TRUE(got["rows"].is_array());
    ASSERT_EQ(got["rows"].size(), size_t(c.want_rows));
    // back() on an empty array is undefined, so the last row is checked only if there is one.
    if (c.want_rows > 0) {
      EXPECT_EQ(got["rows"].back()["n"], c.want_rows - 1);
    }
    EXPECT_EQ(got["truncated"], c.want_truncated);
    std::vector<std::string> asks;
    for (const Request& r : Sent("GET", "/queries/")) asks.push_back(r.Param("maxResults"));
    EXPECT_EQ(asks, c.want_asks);
  }
}

// Each sign of rows beyond the limit, alone, marks the result cut; none
// marks a result of exactly the limit.
TEST_F(JobsTest, TruncationFromEachSignOfMoreRows) {
  struct Case {
    const char* name;
    bool omit_total, omit_token, overserve;
  } cases[] = {
      {"token only", true, false, false},
      {"total only", false, true, false},
      {"rows past the ask only", true, true, true},
  };
  for (const Case& c : cases) {
    // Five rows fill the limit exactly and must not count as cut; eight must, whichever sign is
    // left.
    for (int total : {5, 8}) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(total));
      {
        // The inner scope releases the lock before the call below, which could not be answered
        // otherwise.
        std::lock_guard lock(mu_);
        omit_total_ = c.omit_total;
        omit_token_ = c.omit_token;
        overserve_ = c.overserve;
      }
      Value got =
          Call(*p_, "run_query", {{"query", "N:" + std::to_string(total)}, {"max_rows", 5}});
      EXPECT_EQ(got["row_count"], 5);
      ASSERT_EQ(got["rows"].size(), 5u);
      // When the fake hands over eight rows for an ask of five, the tool has to drop the surplus:
      // the last row kept is number 4.
      EXPECT_EQ(got["rows"].back()["n"], 4);
      EXPECT_EQ(got["truncated"], total > 5);
    }
  }
}

TEST_F(JobsTest, WaitsForTheJob) {
  Value got = Call(*p_, "run_query", {{"query", "POLL"}, {"location", "EU"}});
  EXPECT_EQ(got["row_count"], 2);
  EXPECT_EQ(Sent("GET", "/queries/").size(), 3u);
  EXPECT_EQ(Value::parse(Sent("POST", "/jobs")[0].body)["jobReference"]["location"], "EU");
  EXPECT_EQ(Sent("GET", "/queries/")[0].Param("location"), "EU");
}

TEST_F(JobsTest, TimeLimitEndsTheWaitNotTheJob) {
  std::string text = Call(*p_, "run_query", {{"query", "SLOW"}, {"timeout_ms", 200}}, true);
  EXPECT_THAT(text, StartsWith("query failed: "));
  EXPECT_THAT(text, HasSubstr("deadline exceeded"));
  // The service was told not to hold a poll past the limit.
  for (const Request& r : Sent("GET", "/queries/")) EXPECT_LE(std::stoi(r.Param("timeoutMs")), 200);
  EXPECT_TRUE(Sent("POST", "/cancel").empty());
  std::string id = Value::parse(Sent("POST", "/jobs")[0].body)["jobReference"]["jobId"];
  Value job = Call(*p_, "get_job", {{"job_id", id}});
  // The tool reports states as numbers: RUNNING is 2 and DONE is 3.
  EXPECT_EQ(job["state"], 2);
  EXPECT_EQ(job["done"], false);
  EXPECT_TRUE(job["err"].is_null());
}

// A time limit too long for the clock saturates: it neither wraps into
// the past nor refuses.
TEST_F(JobsTest, HugeTimeLimitSaturates) {
  // 9'000'000'000'000'000 ms would be 9e21 ns, while an int64 ends near 9.2e18. Large negative
  // values must not end the wait at once either.
  for (Value ms : {Value(INT64_MAX), Value(9'000'000'000'000'000), Value(1e300), Value(-1e300)}) {
    Value got = Call(*p_, "run_query", {{"query", "N:2"}, {"timeout_ms", ms}});
    EXPECT_EQ(got["row_count"], 2) << ms;
  }
}

// Here the limit runs out while the insert is still unanswered, so the error speaks of starting
// the query; in TimeLimitEndsTheWaitNotTheJob the job exists and the text is "query failed".
TEST_F(JobsTest, TimeLimitBeforeTheStart) {
  std::string text;
  std::thread call([&] {
    auto r = p_->CallTool(
        base::Context::Background(),
        {.name = "run_query", .arguments = {{"query", "SLOWSTART"}, {"timeout_ms", 100}}});
    if (r) text = r->content.at(0).text;
  });
  // Joining before Notify shows that the call returned by its own limit and not because the fake
  // replied. Notify then frees the held request without its 30-second wait.
  call.join();
  release_->Notify();
  EXPECT_THAT(text, StartsWith("failed to start query: "));
  EXPECT_THAT(text, HasSubstr("deadline exceeded"));
}

TEST_F(JobsTest, QueryFailures) {
  // The three fail at different stages: fetching the results, writing the finished answer as JSON,
  // and reading rows by their schema. The prefix of the error tells them apart.
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"FAIL", "query failed: HTTP 400 INVALID_ARGUMENT: Syntax error: Unexpected identifier"},
      {"NAN", "failed to marshal response: json: unsupported value: NaN"},
      {"UUIDCOL", "failed reading rows: unrecognized type: UUID"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*p_, "run_query", {{"query", c.query}}, true), c.want);
}

TEST_F(JobsTest, DryRun) {
  Value got =
      Call(*p_, "run_query", {{"query", "ALLTYPES"}, {"dry_run", true}, {"use_legacy_sql", true}});
  Value body = Value::parse(Sent("POST", "/jobs")[0].body);
  EXPECT_EQ(body["configuration"]["dryRun"], true);
  EXPECT_EQ(body["configuration"]["query"]["useLegacySql"], true);
  // Comparing the whole answer also shows that a dry run returns no rows, row_count or truncated
  // key.
  EXPECT_EQ(got, Value({{"dry_run", true},
                        {"job_id", body["jobReference"]["jobId"]},
                        {"total_bytes_processed", 1234}}));
  EXPECT_TRUE(Sent("GET", "/queries/").empty());
  // A start reply without the estimate: the job's status is asked for.
  fake_->Clear();
  got = Call(*p_, "run_query", {{"query", "DRYNOSTATS"}, {"dry_run", true}});
  EXPECT_EQ(got["total_bytes_processed"], 1234);
  ASSERT_EQ(Sent("GET", "/jobs/").size(), 1u);
  EXPECT_EQ(Sent("GET", "/jobs/")[0].Param("fields"), "status%2Cstatistics");
  // The text "true" is not a flag.
  fake_->Clear();
  Call(*p_, "run_query", {{"query", "NONE"}, {"dry_run", "true"}, {"use_legacy_sql", "true"}});
  body = Value::parse(Sent("POST", "/jobs")[0].body);
  EXPECT_FALSE(body["configuration"].contains("dryRun"));
  EXPECT_EQ(body["configuration"]["query"]["useLegacySql"], false);
}

TEST_F(JobsTest, GetJobOfAFailedJob) {
  Call(*p_, "run_query", {{"query", "FAIL"}}, true);
  std::string id = Value::parse(Sent("POST", "/jobs")[0].body)["jobReference"]["jobId"];
  Value job = Call(*p_, "get_job", {{"job_id", id}, {"location", "US"}});
  EXPECT_EQ(job["job_id"], id);
  EXPECT_EQ(job["location"], "US");
  EXPECT_EQ(job["state"], 3);
  EXPECT_EQ(job["done"], true);
  EXPECT_EQ(job["err"], Value({{"Location", "query"},
                               {"Message", "Syntax error: Unexpected identifier"},
                               {"Reason", "invalidQuery"}}));
  // OrderedValue keeps the keys as they were written, which the order check below needs.
  json::OrderedValue stats = json::OrderedValue::parse(last_)["statistics"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "CreationTime", "StartTime", "EndTime", "TotalBytesProcessed", "Details",
                      "TotalSlotDuration", "ReservationUsage", "ReservationID", "NumChildJobs",
                      "ParentJobID", "ScriptStatistics", "TransactionInfo", "SessionInfo",
                      "FinalExecutionDuration", "Edition", "CompletionRatio"}));
  // Times in the local zone, durations in nanoseconds.
  EXPECT_EQ(stats["CreationTime"], "2023-11-14T23:13:20.123+01:00");
  // totalSlotMs is "15", and 15 ms are 15,000,000 ns. In the same way waitMsAvg "2" becomes
  // 2,000,000.
  EXPECT_EQ(stats["TotalSlotDuration"], 15000000);
  EXPECT_EQ(stats["Details"]["CacheHit"], true);
  EXPECT_EQ(stats["Details"]["TotalBytesProcessed"], 1234);
  EXPECT_EQ(stats["Details"]["QueryPlan"][0]["WaitAvg"], 2000000);
  EXPECT_EQ(stats["Details"]["QueryPlan"][0]["ReadRatioMax"], 0.5);
  // The fake's plan stage has no start time, and an absent time is written as the first instant of
  // year 1 and not as null.
  EXPECT_EQ(stats["Details"]["QueryPlan"][0]["StartTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(stats["Details"]["ReferencedTables"][0].dump(),
            R"({"ProjectID":"p","DatasetID":"d","TableID":"t"})");
  EXPECT_TRUE(stats["Details"]["Schema"].is_null());
  // The status is read a second time, with the location the service gave.
  auto gets = Sent("GET", "/jobs/");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].Param("location"), "US");
  EXPECT_EQ(gets[1].Param("fields"), "status%2Cstatistics");
  // A location the job is not in is part of the lookup.
  EXPECT_THAT(Call(*p_, "get_job", {{"job_id", id}, {"location", "EU"}}, true).get<std::string>(),
              StartsWith("failed to fetch job: HTTP 404 NOT_FOUND: Not found: Job envp:"));
}

TEST_F(JobsTest, CancelJob) {
  EXPECT_EQ(Call(*p_, "cancel_job", {{"job_id", "nope"}}, true),
            "failed to fetch job: HTTP 404 NOT_FOUND: Not found: Job envp:nope");
  // cancel_job fetches the job first, so an unknown id ends there and no cancel is sent.
  EXPECT_TRUE(Sent("POST", "/cancel").empty());
  Call(*p_, "run_query", {{"query", "SLOW"}, {"timeout_ms", 50}, {"location", "EU"}}, true);
  std::string id = Value::parse(Sent("POST", "/jobs")[0].body)["jobReference"]["jobId"];
  EXPECT_EQ(Call(*p_, "cancel_job", {{"job_id", id}}),
            Value({{"cancelled_job_id", id}, {"success", true}}));
  auto cancels = Sent("POST", "/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].path, "/bigquery/v2/projects/envp/jobs/" + id + "/cancel");
  // The call gave no location; "EU" can only have come from the job that was fetched first.
  EXPECT_EQ(cancels[0].Param("location"), "EU");
  EXPECT_EQ(Call(*p_, "get_job", {{"job_id", id}})["state"], 3);
}

TEST_F(JobsTest, ListJobs) {
  // Dry runs are DONE at insert and need no results request, so they fill the list cheaply. The
  // "SLOW" query after them is the one job left RUNNING.
  for (int i = 0; i < 230; ++i) Call(*p_, "run_query", {{"query", "NONE"}, {"dry_run", true}});
  Call(*p_, "run_query", {{"query", "SLOW"}, {"timeout_ms", 1}}, true);
  Page(100);
  // The default is 50 and the cap 200, so 500 asks for 200, gets a page of 100 and asks for the
  // other 100. A filter that is not one of the lower-case names, such as "DONE" or 3, is dropped
  // without an error.
  struct Case {
    Value args;
    size_t want;
    std::string filter;
    std::vector<std::string> asks;
  } cases[] = {
      {Value::object(), 50, "", {"50"}},
      {{{"max_results", 0}}, 50, "", {"50"}},
      {{{"max_results", 500}}, 200, "", {"200", "100"}},
      {{{"max_results", 1e300}}, 50, "", {"50"}},
      {{{"state_filter", "running"}}, 1, "running", {"50"}},
      {{{"state_filter", "done"}, {"max_results", 7}}, 7, "done", {"7"}},
      {{{"state_filter", "DONE"}}, 50, "", {"50"}},
      {{{"state_filter", 3}}, 50, "", {"50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    fake_->Clear();
    Value got = Call(*p_, "list_jobs", c.args);
    EXPECT_EQ(got["count"], c.want);
    ASSERT_EQ(got["jobs"].size(), c.want);
    EXPECT_EQ(got["jobs"][0]["location"], "US");
    EXPECT_THAT(got["jobs"][0]["id"].get<std::string>(), StartsWith("kestrova_"));
    std::vector<std::string> asks;
    std::string seen;
    for (const Request& r : fake_->Requests()) {
      // Collected for the failure message alone.
      seen += r.Line() + "\n";
      // The insert of the query that timed out after 1 ms may reach the
      // fake only now: it left before the call gave up on it.
      if (r.method != "GET" || !r.path.ends_with("/jobs")) continue;
      asks.push_back(r.Param("maxResults"));
      EXPECT_EQ(r.Param("stateFilter"), c.filter);
      EXPECT_EQ(r.Param("allUsers"), "");
    }
    EXPECT_EQ(asks, c.asks) << seen;
  }
  // 231 jobs, page after page: each once, in the service's order.
  Value all = Call(*p_, "list_jobs", {{"max_results", 200}});
  // A set, so a job repeated across the two pages would leave fewer than 200 ids.
  std::set<std::string> ids;
  for (const Value& j : all["jobs"]) ids.insert(j["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(Call(*p_, "list_jobs", {{"project_id", "denied"}}, true),
            "failed to list jobs: HTTP 403 PERMISSION_DENIED: Access Denied: Project denied");
  // The slash would change the path that is requested, so the name is refused with an error of the
  // tool's own instead of an HTTP one.
  EXPECT_EQ(Call(*p_, "list_jobs", {{"project_id", "x/y"}}, true),
            "failed to list jobs: invalid resource name \"x/y\"");
}

TEST_F(JobsTest, ArgumentsAndProject) {
  // A missing argument and one that is empty or of the wrong type give different messages.
  struct Case {
    const char* tool;
    Value args;
    const char* want;
  } cases[] = {
      {"run_query", Value::object(), "query parameter is required"},
      {"run_query", {{"query", ""}}, "query must be a non-empty string"},
      {"get_job", {{"job_id", 5}}, "job_id must be a non-empty string"},
      {"cancel_job", Value::object(), "job_id parameter is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*p_, c.tool, c.args, true), c.want) << c.tool;
  // Both query and job_id are passed below, so the missing project is the one thing left for the
  // tools to complain about.
  env_.Set("GOOGLE_CLOUD_PROJECT", std::nullopt);
  for (const char* tool : {"run_query", "list_jobs", "get_job", "cancel_job"})
    EXPECT_EQ(Call(*p_, tool, {{"query", "NONE"}, {"job_id", "j"}}, true),
              "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set");
  // Covers the argument errors above as well: these checks come before any request is sent.
  EXPECT_TRUE(fake_->Requests().empty());
  Call(*p_, "run_query", {{"query", "NONE"}, {"project_id", "own"}});
  EXPECT_EQ(Sent("POST", "/jobs")[0].path, "/bigquery/v2/projects/own/jobs");
}

TEST_F(JobsTest, ToolsAndPreviews) {
  ASSERT_OK_AND_ASSIGN(auto listed, p_->ListTools(base::Context::Background()));
  // The job tools follow seven others in the list, hence the indexes from 7 to 10.
  ASSERT_EQ(listed.size(), 11u);
  std::vector<std::string> names;
  for (size_t i = 7; i < 11; ++i) names.push_back(listed[i].name);
  EXPECT_EQ(names, (std::vector<std::string>{"run_query", "list_jobs", "get_job", "cancel_job"}));
  EXPECT_EQ(listed[7].input_schema["properties"]["max_rows"]["description"],
            "Optional. Max rows to return (default 1000, max 5000).");
  EXPECT_EQ(listed[7].input_schema["properties"]["timeout_ms"]["description"],
            "Optional. Max wait time in ms (default 60000).");
  EXPECT_EQ(listed[7].input_schema["required"], Value({"query"}));
  EXPECT_EQ(listed[8].input_schema["properties"]["state_filter"]["enum"],
            Value({"running", "pending", "done"}));
  EXPECT_EQ(listed[9].input_schema["required"], Value({"job_id"}));
  // The preview names the project but leaves the query text out. It does not check arguments: a
  // dry run without a query still gets its line, and a job_id that is not text shows as empty.
  struct Case {
    const char* tool;
    Value args;
    const char* want;
  } cases[] = {
      {"run_query", {{"query", "SELECT secret"}}, "Will run query in project envp"},
      {"run_query", {{"dry_run", true}, {"project_id", "q"}}, "Will dry-run query in project q"},
      {"list_jobs", Value::object(), "Will list jobs in project envp"},
      {"get_job", {{"job_id", "j1"}}, "Will get job j1"},
      {"cancel_job", {{"job_id", 7}}, "Will cancel job "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p_->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.want);
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_bigquery
