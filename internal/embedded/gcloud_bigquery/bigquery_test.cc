/*
 * Drives the dataset and table tools against a fake BigQuery whose replies are computed in Answer
 * from a small State. A test sets the state with Set, makes calls through Call, then checks the
 * answer, the requests recorded in fake_, or the raw text in last_. State is shared by the
 * requests and read under mu_, and the recorded requests pile up until Clear, so tests that count
 * them clear first. One project, "slow", parks its request on two notifications so that Stop can
 * be tried in the middle of a call. The rest covers client caching, missing credentials, the
 * manifest and the preview texts.
 */
#include "internal/embedded/gcloud_bigquery/bigquery.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/base/log.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery {

namespace json = ::kestrova::lib::json;
namespace {

using gcloud_frame::testing::FakeApi;
using gcloud_frame::testing::FakeApiSuite;
using gcloud_frame::testing::GoogleError;
using gcloud_frame::testing::JsonReply;
using gcloud_frame::testing::Reply;
using gcloud_frame::testing::Request;
using json::Value;
using ::testing::HasSubstr;

// BigQuery for any project: `datasets` datasets (at most `serve` a page
// whatever is asked), dataset "full" holding a table, table "t" with a
// schema and "bare" without; dataset "many" holds `tables` tables, paged
// as the datasets are. `overserve` answers every item at once.
struct State {
  // Also the total that decides whether a page carries a nextPageToken.
  int datasets = 3;
  // Upper bound on a page, which lets a test force several pages even though the tool asks for
  // 1000 at once.
  int serve = 1000;
  int tables = 0;
  // Ignores maxResults and serve. The reply then has no page token, so a tool can learn of extra
  // items only by counting them.
  bool overserve = false;
  // Makes reading dataset "full" fail with 503 while creating it still works, which separates the
  // two steps of create_dataset.
  bool fail_get = false;
};

// The suite base is befriended so that it can reach the protected members, Answer among them.
class BigQueryTest : public FakeApiSuite<BigQueryTest, State, &New> {
  friend FakeApiSuite;

 protected:
  // Routes on method and path and answers 404 for whatever it doesn't know. It is static, so what
  // it reads besides the request has to be static as well.
  static Reply Answer(const Request& r) {
    // Waits before taking mu_, since a request parked with the lock held would block the others. A
    // test using project "slow" must set both pointers first, as they are null otherwise. The 30
    // second bound keeps a failed test from hanging for good.
    if (r.path == "/bigquery/v2/projects/slow/datasets/full") {
      arrived_->Notify();
      (void)release_->WaitFor(std::chrono::seconds(30));
    }
    std::lock_guard lock(mu_);
    const std::string prefix = "/bigquery/v2/projects/";
    if (r.path.rfind(prefix, 0) != 0) return GoogleError(404, "NOT_FOUND", "no route");
    // "/bigquery/v2/projects/envp/datasets/full" leaves "envp/datasets/full", which splits into
    // project "envp" and tail "/datasets/full". The tail keeps its slash, and the routes below
    // match on it.
    std::string rest = r.path.substr(prefix.size());
    std::string project = rest.substr(0, rest.find('/'));
    std::string tail = rest.substr(project.size());
    if (r.method == "GET" && tail == "/datasets") {
      // The page token is simply the index of the next item in decimal; no token means the first
      // page.
      int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
      int size = r.Param("maxResults").empty() ? 50 : std::stoi(r.Param("maxResults"));
      // With 1001 datasets and serve 300 the pages end at 300, 600 and 900. The tool then asks for
      // the last 100, so the fourth ends at min(1001, 1000, 1200) = 1000 and still carries token
      // "1000".
      int end = state_.overserve ? state_.datasets
                                 : std::min({state_.datasets, start + size, start + state_.serve});
      Value items = Value::array();
      for (int i = start; i < end; ++i)
        items.push_back(
            {{"datasetReference", {{"projectId", project}, {"datasetId", "d" + std::to_string(i)}}},
             {"kind", "bigquery#dataset"}});
      Value page = {{"kind", "bigquery#datasetList"}};
      if (!items.empty()) page["datasets"] = items;  // the service leaves the list out when empty
      // Sent only while items remain. A list of exactly 1000 therefore ends without a token, which
      // is how the tool knows that nothing was left out.
      if (end < state_.datasets) page["nextPageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    // The creationTime of "0" is there for the lifecycle test, which expects it to come out as the
    // zero time, 0001-01-01T00:00:00Z.
    if (r.method == "GET" && tail == "/datasets/full") {
      if (state_.fail_get) return GoogleError(503, "UNAVAILABLE", "try later");
      return JsonReply({{"datasetReference", {{"projectId", project}, {"datasetId", "full"}}},
                        {"id", project + ":full"},
                        {"location", "EU"},
                        {"creationTime", "0"}});
    }
    if (r.method == "POST" && tail == "/datasets") {
      // Parsed with exceptions off: a malformed body becomes a discarded value and gets a 400
      // instead of throwing inside the handler.
      Value body = Value::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.contains("datasetReference"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      if (body["datasetReference"].value("datasetId", "") == "taken")
        return GoogleError(409, "ALREADY_EXISTS", "Already Exists: Dataset p:taken");
      // Echoes the body, which has no "id". A FullID in the tool's answer must therefore come from
      // the metadata read that follows the create.
      return JsonReply(body);
    }
    // Acts as a dataset that still holds a table: it goes only when the request says
    // deleteContents=true.
    if (r.method == "DELETE" && tail == "/datasets/full") {
      if (r.Param("deleteContents") != "true")
        return GoogleError(400, "RESOURCE_IN_USE", "Dataset p:full is still in use");
      // Success has no body at all, so the tool must not need JSON in the reply.
      return {204, ""};
    }
    if (r.method == "GET" && tail == "/datasets/full/tables")
      return JsonReply({{"tables",
                         {{{"tableReference",
                            {{"projectId", project}, {"datasetId", "full"}, {"tableId", "t"}}}}}}});
    // Pages like the dataset list, but sends "tables" even when it is empty.
    if (r.method == "GET" && tail == "/datasets/many/tables") {
      int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
      int size = r.Param("maxResults").empty() ? 50 : std::stoi(r.Param("maxResults"));
      int end = state_.overserve ? state_.tables
                                 : std::min({state_.tables, start + size, start + state_.serve});
      Value page = {{"tables", Value::array()}};
      for (int i = start; i < end; ++i)
        page["tables"].push_back({{"tableReference",
                                   {{"projectId", project},
                                    {"datasetId", "many"},
                                    {"tableId", "t" + std::to_string(i)}}}});
      if (end < state_.tables) page["nextPageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    // numRows is a string, as the REST API writes 64-bit integers; the tools are expected to
    // answer the number 7.
    if (r.method == "GET" && tail == "/datasets/full/tables/t")
      return JsonReply({{"type", "TABLE"},
                        {"numRows", "7"},
                        {"description", "rows"},
                        {"schema", {{"fields", {{{"name", "a"}, {"type", "STRING"}}}}}}});
    // Has no schema, to show that describe_table_schema then answers null and not an empty list.
    if (r.method == "GET" && tail == "/datasets/full/tables/bare")
      return JsonReply({{"type", "TABLE"}, {"numRows", "0"}});
    // Datasets "gone" and "none" end here. The message repeats the path, so a test can see which
    // resource the tool asked for.
    return GoogleError(404, "NOT_FOUND", "Not found: " + r.path);
  }

  // Both point at locals of StopDuringCall and are null outside it.
  static inline lib::testing::Notification* arrived_ = nullptr;
  static inline lib::testing::Notification* release_ = nullptr;
  // The project used when a call names none; "envp" is easy to tell from the projects the tests
  // name themselves.
  lib::testing::ScopedEnv env_{{{"GOOGLE_CLOUD_PROJECT", "envp"}}};
};

// An empty string, a number and a missing project_id all fall back to the environment; only a
// non-empty string names a project.
TEST_F(BigQueryTest, ProjectRule) {
  auto p = Started();
  struct Case {
    Value project;
    std::string path;
  } cases[] = {
      {"own", "/bigquery/v2/projects/own/datasets/full"},
      {"", "/bigquery/v2/projects/envp/datasets/full"},
      {42, "/bigquery/v2/projects/envp/datasets/full"},
      {nullptr, "/bigquery/v2/projects/envp/datasets/full"},
  };
  for (const Case& c : cases) {
    fake_->Clear();
    Value args = {{"dataset_id", "full"}};
    // A null case stands for leaving the argument out, not for sending null.
    if (!c.project.is_null()) args["project_id"] = c.project;
    Call(*p, "get_dataset", args);
    ASSERT_EQ(fake_->Requests().size(), 1u) << c.project;
    EXPECT_EQ(fake_->Requests()[0].path, c.path);
  }
  // No project anywhere: refused before the other arguments are read.
  env_.Set("GOOGLE_CLOUD_PROJECT", std::nullopt);
  fake_->Clear();
  // dataset_id is missing as well, so getting the project message shows which check runs first.
  EXPECT_EQ(Call(*p, "get_dataset", Value::object(), true),
            "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set");
  EXPECT_EQ(Call(*p, "list_datasets", {{"project_id", ""}}, true),
            "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set");
  EXPECT_TRUE(fake_->Requests().empty());
}

// A missing argument and one of the wrong type or empty get different messages. The last case has
// dataset_id but no table_id, so the second argument is named once the first is accepted.
TEST_F(BigQueryTest, RequiredArguments) {
  auto p = Started();
  struct Case {
    const char* tool;
    Value args;
    const char* want;
  } cases[] = {
      {"get_dataset", Value::object(), "dataset_id parameter is required"},
      {"get_dataset", {{"dataset_id", 42}}, "dataset_id must be a non-empty string"},
      {"delete_dataset", {{"dataset_id", ""}}, "dataset_id must be a non-empty string"},
      {"get_table", Value::object(), "dataset_id parameter is required"},
      {"describe_table_schema", {{"dataset_id", "full"}}, "table_id parameter is required"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(*p, c.tool, c.args, true), c.want) << c.tool << " " << c.args;
  // Bad arguments are refused before anything goes to the service.
  EXPECT_TRUE(fake_->Requests().empty());
}

// Covers an empty list, a short one, and totals at and above the 1000 cap, with pages smaller than
// the cap in two of the cases.
TEST_F(BigQueryTest, ListDatasetsCapAndTruncation) {
  auto p = Started();
  struct Case {
    int datasets;
    int serve;
    int want_count;
    bool want_truncated;
  } cases[] = {
      {0, 1000, 0, false},      {3, 1000, 3, false},
      {1000, 300, 1000, false},  // exactly the cap: nothing left out
      {1001, 300, 1000, true},  {2500, 1000, 1000, true},
  };
  for (const Case& c : cases) {
    Set({.datasets = c.datasets, .serve = c.serve});
    fake_->Clear();
    Value got = Call(*p, "list_datasets", Value::object());
    EXPECT_EQ(got["count"], c.want_count) << c.datasets;
    ASSERT_TRUE(got["datasets"].is_array()) << c.datasets;
    EXPECT_EQ(got["datasets"].size(), size_t(c.want_count));
    // When nothing was cut the key is absent, not false, so a client has to test for its presence.
    EXPECT_EQ(got.contains("truncated"), c.want_truncated) << c.datasets;
    if (c.want_truncated) {
      EXPECT_EQ(got["truncated"], true);
    }
    // Each page asks only for what is still missing.
    int held = 0;
    // For 1001 datasets at 300 a page the requests ask for 1000, 700, 400 and 100. held mirrors
    // what the tool has after each page, so asking for a full page again would fail here.
    for (const Request& r : fake_->Requests()) {
      EXPECT_EQ(r.Param("maxResults"), std::to_string(1000 - held)) << c.datasets;
      held += std::min(c.serve, 1000 - held);
    }
  }
  Set({.datasets = 2});
  EXPECT_EQ(
      Call(*p, "list_datasets", Value::object()).dump(),
      R"({"count":2,"datasets":[{"dataset_id":"d0","project_id":"envp"},{"dataset_id":"d1","project_id":"envp"}]})");
  // The raw text is indented by two spaces; the dump above is compact only because the answer was
  // parsed and written again.
  EXPECT_EQ(last_.substr(0, 14), "{\n  \"count\": 2");
}

// Both lists stop at 1000 and say so only when more was to come: told by a
// further page, or by a service that answered past what was asked.
TEST_F(BigQueryTest, ListsMarkOnlyACutThatLeftItemsOut) {
  // serve is 0 in the overserve cases because Answer doesn't use it there. In the last one 1001
  // items arrive in a single page without a token, so the tool must notice the surplus itself.
  auto p = Started();
  struct Case {
    int items;
    int serve;
    bool overserve;
    bool want_truncated;
  } cases[] = {
      {1000, 400, false, false}, {1001, 400, false, true}, {1001, 1000, false, true},
      {1000, 0, true, false},    {1001, 0, true, true},
  };
  for (const char* tool : {"list_datasets", "list_tables"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool) + " " + std::to_string(c.items) +
                   (c.overserve ? " at once" : ""));
      Set({.datasets = c.items, .serve = c.serve, .tables = c.items, .overserve = c.overserve});
      // One argument list does for both tools: list_datasets still succeeds with a dataset_id it
      // has no need of.
      Value got = Call(*p, tool, {{"dataset_id", "many"}});
      const char* key = std::string(tool) == "list_tables" ? "tables" : "datasets";
      EXPECT_EQ(got["count"], 1000);
      ASSERT_EQ(got[key].size(), 1000u);
      EXPECT_EQ(got.contains("truncated"), c.want_truncated);
      if (c.want_truncated) {
        EXPECT_EQ(got["truncated"], true);
      }
    }
  }
}

// Only the JSON boolean true turns the option on. The string "true" and the number 1 send no "all"
// parameter, which Param gives back as an empty string.
TEST_F(BigQueryTest, IncludeHiddenOnlyForTrue) {
  auto p = Started();
  for (auto [value, want] : std::vector<std::pair<Value, std::string>>{
           {true, "true"}, {"true", ""}, {1, ""}, {false, ""}}) {
    fake_->Clear();
    Call(*p, "list_datasets", {{"include_hidden", value}});
    ASSERT_EQ(fake_->Requests().size(), 1u);
    EXPECT_EQ(fake_->Requests()[0].Param("all"), want) << value;
  }
}

TEST_F(BigQueryTest, DatasetLifecycle) {
  auto p = Started();
  // The empty description is passed on purpose: the body checked below must not contain it.
  Value made =
      Call(*p, "create_dataset", {{"dataset_id", "full"}, {"location", "EU"}, {"description", ""}});
  EXPECT_EQ(made["FullID"], "envp:full");
  EXPECT_EQ(made["CreationTime"], "0001-01-01T00:00:00Z");
  // The first recorded request is the POST; the read that fills in the metadata comes after it.
  Value body = Value::parse(fake_->Requests()[0].body);
  EXPECT_EQ(body,
            Value::parse(
                R"({"datasetReference":{"datasetId":"full","projectId":"envp"},"location":"EU"})"));
  EXPECT_EQ(Call(*p, "create_dataset", {{"dataset_id", "taken"}}, true),
            "failed to create dataset: HTTP 409 ALREADY_EXISTS: Already Exists: Dataset p:taken");
  // The create succeeds and the read after it fails. The message has to say that the dataset
  // exists, or a caller would try to create it again.
  Set({.fail_get = true});
  EXPECT_THAT(Call(*p, "create_dataset", {{"dataset_id", "full"}}, true),
              HasSubstr("dataset created but failed to fetch metadata: HTTP 503 UNAVAILABLE"));
  Set({});
  // The string "true" does not count as consent to delete the contents, so the parameter isn't
  // sent and the service refuses.
  EXPECT_EQ(Call(*p, "delete_dataset", {{"dataset_id", "full"}, {"delete_contents", "true"}}, true),
            "failed to delete dataset: HTTP 400 RESOURCE_IN_USE: Dataset p:full is still in use");
  EXPECT_EQ(Call(*p, "delete_dataset", {{"dataset_id", "full"}, {"delete_contents", true}}).dump(),
            R"({"deleted":"full","success":true})");
  // With delete_contents set the error prefix changes too, so the message shows which kind of
  // delete was tried.
  EXPECT_EQ(Call(*p, "delete_dataset", {{"dataset_id", "gone"}, {"delete_contents", true}}, true),
            "failed to delete dataset (with contents): HTTP 404 NOT_FOUND: Not found: "
            "/bigquery/v2/projects/envp/datasets/gone");
  EXPECT_EQ(Call(*p, "get_dataset", {{"dataset_id", "gone"}}, true),
            "failed to fetch dataset metadata: HTTP 404 NOT_FOUND: Not found: "
            "/bigquery/v2/projects/envp/datasets/gone");
}

TEST_F(BigQueryTest, Tables) {
  auto p = Started();
  EXPECT_EQ(Call(*p, "list_tables", {{"dataset_id", "full"}}).dump(),
            R"({"count":1,"tables":[{"dataset_id":"full","project_id":"envp","table_id":"t"}]})");
  EXPECT_THAT(Call(*p, "list_tables", {{"dataset_id", "none"}}, true).get<std::string>(),
              HasSubstr("failed to list tables: HTTP 404 NOT_FOUND"));
  Value t = Call(*p, "get_table", {{"dataset_id", "full"}, {"table_id", "t"}});
  EXPECT_EQ(t["NumRows"], 7);
  EXPECT_EQ(t["Schema"][0]["Name"], "a");
  // Called for its raw text in last_: parsing that as OrderedValue keeps the column record's key
  // order, which Value would lose by sorting.
  Call(*p, "describe_table_schema", {{"dataset_id", "full"}, {"table_id", "t"}});
  // Result keys sorted, the column record in its own order.
  EXPECT_EQ(
      json::OrderedValue::parse(last_).dump(),
      R"({"description":"rows","num_rows":7,"schema":[{"Name":"a","Description":"","Repeated":false,)"
      R"("Required":false,"Type":"STRING","PolicyTags":null,"Schema":null,"MaxLength":0,"Precision":0,)"
      R"("Scale":0,"DefaultValueExpression":"","Collation":"","RangeElementType":null,"RoundingMode":"",)"
      R"("TimestampPrecision":0}],"table_id":"t"})");
  EXPECT_TRUE(
      Call(*p, "describe_table_schema", {{"dataset_id", "full"}, {"table_id", "bare"}})["schema"]
          .is_null());
  // Only the prefix is checked: an id with a slash must fail as a table fetch and not reach some
  // other resource.
  EXPECT_THAT(Call(*p, "get_table", {{"dataset_id", "full"}, {"table_id", "a/b"}}, true),
              HasSubstr("failed to fetch table metadata: "));
}

// Before Start the calls still work, on plain ADC, and each new project's
// client is announced once: the cache keeps one client per project.
TEST_F(BigQueryTest, ClientPerProjectAndNoStart) {
  // A null confirmation store is enough here, as these calls go straight to the tools.
  auto p = New(nullptr);
  {
    base::LogCapture log;
    Call(*p, "get_dataset", {{"project_id", "a"}, {"dataset_id", "full"}});
    // The same project again: it reuses the cached client and logs nothing, so three calls leave
    // two lines.
    Call(*p, "get_dataset", {{"project_id", "a"}, {"dataset_id", "full"}});
    Call(*p, "get_dataset", {{"project_id", "b"}, {"dataset_id", "full"}});
    std::string text = log.Text();
    EXPECT_THAT(
        text, HasSubstr("gcloud-bigquery: building a BigQuery client for project \"a\" without the "
                        "self-healing credential"));
    EXPECT_THAT(text, HasSubstr("for project \"b\""));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
  // Started: the clients ride on the self-healing source, no line.
  ASSERT_OK(p->Start(base::Context::Background()));
  EXPECT_EQ(p->Status().State, "running");
  // Stopped so that the next block can start the provider again with the log captured from the
  // beginning.
  ASSERT_OK(p->Stop(base::Context::Background()));
  {
    base::LogCapture log;
    ASSERT_OK(p->Start(base::Context::Background()));
    Call(*p, "get_dataset", {{"project_id", "a"}, {"dataset_id", "full"}});
    // Silence is the proof: a client built without the self-healing credential would have logged a
    // line.
    EXPECT_EQ(log.Text(), "");
    // Stop empties the cache: the next call makes a new client.
    ASSERT_OK(p->Stop(base::Context::Background()));
    EXPECT_EQ(p->Status().State, "stopped");
    // A client left in the cache by Stop would be reused without a word, so the line shows that it
    // was built anew.
    Call(*p, "get_dataset", {{"project_id", "a"}, {"dataset_id", "full"}});
    EXPECT_THAT(log.Text(), HasSubstr("for project \"a\""));
  }
}

// Stop while a call is on the wire: the call keeps its client and ends
// with the service's answer.
TEST_F(BigQueryTest, StopDuringCall) {
  // Set up before the call starts, because Answer uses the pointers as soon as the request for
  // "slow" arrives.
  lib::testing::Notification arrived, release;
  arrived_ = &arrived;
  release_ = &release;
  auto p = Started();
  mcp::CallToolResult got;
  std::thread call([&] {
    auto r = p->CallTool(
        base::Context::Background(),
        {.name = "get_dataset", .arguments = {{"project_id", "slow"}, {"dataset_id", "full"}}});
    // If CallTool itself fails, got stays empty and the check on its content size reports it.
    if (r) got = *r;
  });
  // Once this fires the request is on the wire and the call holds its client, so the Stop below
  // really falls in the middle of it.
  ASSERT_TRUE(arrived.WaitFor(std::chrono::seconds(30)));
  // Runs before release is given. A Stop that waited for running calls would sit here until
  // Answer's 30 second wait ran out.
  ASSERT_OK(p->Stop(base::Context::Background()));
  release.Notify();
  call.join();
  // Cleared after the join, when no request can use them, because the notifications die with this
  // function.
  arrived_ = release_ = nullptr;
  ASSERT_EQ(got.content.size(), 1u);
  EXPECT_FALSE(got.is_error) << got.content[0].text;
  EXPECT_EQ(Value::parse(got.content[0].text)["FullID"], "slow:full");
}

// A failed Start leaves the provider in state "error" but still callable; the call then reports
// its own failure to build a client.
TEST_F(BigQueryTest, StartWithoutCredentials) {
  fx_.DropCredentials();
  auto p = New(nullptr);
  auto st = p->Start(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("Google Cloud auth not configured"));
  EXPECT_EQ(p->Status().State, "error");
  EXPECT_THAT(Call(*p, "get_dataset", {{"dataset_id", "full"}}, true),
              HasSubstr("failed to create BigQuery client: "));
}

// Needs no Start: the manifest, the tool list and the previews are there as soon as the provider
// is made.
TEST_F(BigQueryTest, ManifestAndPreviews) {
  auto p = New(nullptr);
  auto m = p->Manifest();
  EXPECT_EQ(m.Slug, "gcloud-bigquery");
  EXPECT_EQ(m.Description, "Query and manage BigQuery datasets, tables, and jobs");
  std::vector<std::string> names, destructive;
  ASSERT_OK_AND_ASSIGN(auto listed, p->ListTools(base::Context::Background()));
  for (const auto& t : listed) {
    names.push_back(t.name);
    // Annotations and the hints in them are both optional, and an unset hint counts as false.
    if (t.annotations && t.annotations->destructive_hint.value_or(false))
      destructive.push_back(t.name);
    EXPECT_FALSE(t.annotations && t.annotations->read_only_hint.value_or(false)) << t.name;
  }
  // The order is part of the check: dataset and table tools first, then the four job tools.
  EXPECT_EQ(names, (std::vector<std::string>{"list_datasets", "get_dataset", "create_dataset",
                                             "delete_dataset", "list_tables", "get_table",
                                             "describe_table_schema", "run_query", "list_jobs",
                                             "get_job", "cancel_job"}));
  EXPECT_EQ(destructive,
            (std::vector<std::string>{"create_dataset", "delete_dataset", "cancel_job"}));
  EXPECT_THAT(listed.at(0).description, HasSubstr("[ALWAYS use these tools for Google BigQuery."));
  struct Case {
    const char* tool;
    Value args;
    const char* want;
  } cases[] = {
      {"list_datasets", Value::object(), "Will list datasets in project envp"},
      {"create_dataset",
       {{"dataset_id", "d"}, {"project_id", "q"}},
       "Will create dataset d in project q"},
      {"delete_dataset",
       {{"dataset_id", "d"}, {"delete_contents", true}},
       "Will delete dataset d (with contents)"},
      {"delete_dataset", {{"dataset_id", 5}}, "Will delete dataset "},
      {"get_table", {{"dataset_id", "d"}, {"table_id", "t"}}, "Will get table d.t"},
      {"describe_table_schema", {{"dataset_id", "d"}}, "Will describe schema of d."},
  };
  // Previews don't validate. A dataset_id of 5 reads as empty text and a missing table_id leaves
  // "d.", so a preview can be shown even for arguments the tool would refuse.
  for (const Case& c : cases)
    EXPECT_EQ(p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.want);
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_bigquery
