// The Storage Insights tools: configurations, the metadata table schema and
// queries over the linked dataset.
#include <gmock/gmock.h>

#include "internal/embedded/gcloud_storage/test_util.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using OJ = json::OrderedValue;
using ::testing::HasSubstr;

// The last test compares this with the whole result text, so a change of wording in the tools has
// to be repeated here, the long dash included.
constexpr const char* kNotInitialized =
    "storage insights client not initialized — install/enable the Storage Insights API";

// StorageTest supplies the fake service (gcs_), the environment (env_) and the call helpers. Raw
// hands back the tool result itself, while Ok and Err are compared with parsed JSON and with error
// text.
class InsightsTest : public StorageTest {
 protected:
  // Gives JSON text and not an object, because execute_insights_query takes its configuration as a
  // string. The default dataset keeps a test about the name from stopping at the check for a
  // missing link.
  std::string Config(const std::string& name,
                     const std::string& dataset = "projects/9/datasets/ds") {
    return Value({{"name", name}, {"link", {{"dataset", dataset}}}}).dump();
  }
};

// Follows three configurations in two locations through listing, paging and conversion, then
// checks an empty project and a missing project.
TEST_F(InsightsTest, ListConfigsInPlainRecordForm) {
  // The service's form on purpose holds what the record form changes: numbers sent as strings, an
  // enum sent by name, unsorted labels, an update time at the epoch and a bucket entry with
  // neither name nor prefix.
  gcs_.AddInsightsConfig("p", "us-central1", "full", Value::parse(R"({
    "createTime": "2024-05-06T07:08:09.5Z", "updateTime": "1970-01-01T00:00:00Z",
    "labels": {"z": "1", "a": "2"}, "uid": "u-1", "organizationNumber": "778",
    "sourceProjects": {"projectNumbers": ["11", "12"]},
    "excludeCloudStorageLocations": {"locations": ["eu"]},
    "includeCloudStorageBuckets": {"cloudStorageBuckets": [{"bucketName": "logs"}, {"bucketPrefixRegex": "^tmp"}, {}]},
    "includeNewlyCreatedBuckets": true, "retentionPeriodDays": 30,
    "link": {"dataset": "projects/9/datasets/ds", "linked": true},
    "identity": {"name": "svc@x", "type": "IDENTITY_TYPE_PER_PROJECT"},
    "status": {"code": 5, "message": "gone", "details": [{"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "r"}]},
    "datasetConfigState": 1, "description": "all buckets"})"));
  gcs_.AddInsightsConfig("p", "eu", "bare", Value::object());
  gcs_.AddInsightsConfig("p", "eu", "org", {{"organizationScope", true}});
  // Drops whatever is logged so far, so that the request count below belongs to the listing alone.
  gcs_.ClearLog();
  // Raw is needed because the member order has to be read from the text itself. The empty location
  // stands for all locations and turns into "-" in the request path.
  mcp::CallToolResult r = Raw("list_insights_configs", {{"location", ""}});
  ASSERT_FALSE(r.is_error) << r.content.at(0).text;
  // Ordered: the records keep the message's member order.
  OJ got = OJ::parse(r.content.at(0).text);
  EXPECT_EQ(gcs_.Requests().at(0).path, "/v1/projects/p/locations/-/datasetConfigs");
  EXPECT_EQ(gcs_.Requests().size(), 2u);  // two configurations a page
  ASSERT_EQ(got["count"], 3);
  // The full configuration was added first but comes last: the two in eu precede the one in
  // us-central1.
  const OJ& full = got["configs"][2];
  // 2024-05-06T07:08:09.5Z becomes 1714979289 seconds and 500000000 nanos, "778" becomes 778 and
  // the identity type becomes 2. The epoch update time is left out, the empty bucket entry turns
  // into null, and a status detail keeps its type URL but loses its "reason".
  OJ want = {
      {"name", "projects/p/locations/us-central1/datasetConfigs/full"},
      {"create_time", {{"seconds", 1714979289}, {"nanos", 500000000}}},
      {"labels", {{"a", "2"}, {"z", "1"}}},
      {"uid", "u-1"},
      {"organization_number", 778},
      {"SourceOptions", {{"SourceProjects", {{"project_numbers", {11, 12}}}}}},
      {"CloudStorageLocations", {{"ExcludeCloudStorageLocations", {{"locations", {"eu"}}}}}},
      {"CloudStorageBuckets",
       {{"IncludeCloudStorageBuckets",
         {{"cloud_storage_buckets",
           {{{"CloudStorageBucket", {{"BucketName", "logs"}}}},
            {{"CloudStorageBucket", {{"BucketPrefixRegex", "^tmp"}}}},
            {{"CloudStorageBucket", nullptr}}}}}}}},
      {"include_newly_created_buckets", true},
      {"retention_period_days", 30},
      {"link", {{"dataset", "projects/9/datasets/ds"}, {"linked", true}}},
      {"identity", {{"name", "svc@x"}, {"type", 2}}},
      {"status",
       {{"code", 5},
        {"message", "gone"},
        {"details", {{{"type_url", "type.googleapis.com/google.rpc.ErrorInfo"}}}}}},
      {"dataset_config_state", 1},
      {"description", "all buckets"},
  };
  EXPECT_EQ(full, want);
  // A configuration with nothing set still shows its three option groups as null, while other
  // unset members, such as link and labels, are left out.
  EXPECT_EQ(got["configs"][0], OJ({{"name", "projects/p/locations/eu/datasetConfigs/bare"},
                                   {"SourceOptions", nullptr},
                                   {"CloudStorageLocations", nullptr},
                                   {"CloudStorageBuckets", nullptr}}));
  EXPECT_EQ(got["configs"][1]["SourceOptions"], OJ({{"OrganizationScope", true}}));

  // A project_id argument takes the place of the environment's project. A project without
  // configurations gives an empty array and a zero count, not an error.
  EXPECT_EQ(Ok("list_insights_configs", {{"project_id", "q"}}),
            Value({{"configs", Value::array()}, {"count", 0}}));
  // Comes last because it takes away the project that the listing above relied on.
  env_.Set("GOOGLE_CLOUD_PROJECT", std::nullopt);
  EXPECT_EQ(Err("list_insights_configs", Value::object()),
            "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set");
}

// The tool works in two steps: it fetches the configuration, then the object_metadata table of the
// dataset linked there. The failing cases tell by their message which step stopped.
TEST_F(InsightsTest, MetadataTableSchema) {
  // The three links cover a full resource name, of which only the last part "ds" is used, a bare
  // dataset id taken as it is, and no link at all.
  gcs_.AddInsightsConfig("p", "us", "c1", {{"link", {{"dataset", "projects/123/datasets/ds"}}}});
  gcs_.AddInsightsConfig("p", "us", "plain", {{"link", {{"dataset", "whole"}}}});
  gcs_.AddInsightsConfig("p", "us", "unlinked", Value::object());
  Value table = {
      {"description", "objects"},
      {"schema", {{"fields", {{{"name", "bucket"}, {"type", "STRING"}, {"mode", "REQUIRED"}}}}}}};
  gcs_.AddTable("p", "ds", "object_metadata", table);
  // This table has no description, which the tool must report as an empty string.
  gcs_.AddTable("p", "whole", "object_metadata", {{"schema", table["schema"]}});
  Value got = Ok("get_metadata_table_schema",
                 {{"dataset_config_name", "c1"}, {"dataset_config_location", "us"}});
  EXPECT_EQ(got["dataset_id"], "ds");
  EXPECT_EQ(got["description"], "objects");
  EXPECT_EQ(got["table"], "object_metadata");
  ASSERT_EQ(got["schema"].size(), 1u);
  // A schema field comes back with capitalised keys, and the mode "REQUIRED" becomes the boolean
  // Required.
  EXPECT_EQ(got["schema"][0]["Name"], "bucket");
  EXPECT_EQ(got["schema"][0]["Required"], true);
  // The table is looked up in the caller's project p, not in the project 123 named by the link.
  EXPECT_EQ(gcs_.Requests().back().path,
            "/bigquery/v2/projects/p/datasets/ds/tables/object_metadata");
  EXPECT_EQ(Ok("get_metadata_table_schema", {{"dataset_config_name", "plain"},
                                             {"dataset_config_location", "us"}})["description"],
            "");
  EXPECT_EQ(Err("get_metadata_table_schema",
                {{"dataset_config_name", "unlinked"}, {"dataset_config_location", "us"}}),
            "dataset config has no linked BigQuery dataset");
  // Only the start of the message is compared, since its end is the service's own error text.
  EXPECT_THAT(Err("get_metadata_table_schema",
                  {{"dataset_config_name", "none"}, {"dataset_config_location", "us"}}),
              HasSubstr("failed to fetch insights dataset config: HTTP 404 NOT_FOUND"));
  EXPECT_EQ(Err("get_metadata_table_schema", {{"dataset_config_location", "us"}}),
            "dataset_config_name parameter is required");
  // Here the configuration exists but its dataset has no table, so the first step passes and the
  // 404 comes from the second, with its own prefix and the dataset's name.
  gcs_.AddInsightsConfig("p", "us", "notable", {{"link", {{"dataset", "nothing"}}}});
  EXPECT_THAT(Err("get_metadata_table_schema",
                  {{"dataset_config_name", "notable"}, {"dataset_config_location", "us"}}),
              HasSubstr("failed to fetch metadata table schema for dataset nothing table "
                        "object_metadata: HTTP 404"));
}

// The cases go through the checks on the config argument: it must parse to an object, have a
// link.dataset, have a name of the right shape and have a location in that name. JSON null is no
// parse failure but counts as a configuration without a link. An empty location segment passes the
// shape check and fails the next one.
TEST_F(InsightsTest, QueryConfigRefusals) {
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {"[1]", "invalid configuration provided. Expected a JSON object string"},
      {"\"text\"", "invalid configuration provided. Expected a JSON object string"},
      {"{", "invalid configuration provided. Expected a JSON object string"},
      {"null", "the provided configuration is missing the `link.dataset` property"},
      {R"({"name": "projects/p/locations/us/datasetConfigs/c"})",
       "the provided configuration is missing the `link.dataset` property"},
      {Config("projects/p/locations"),
       "invalid configuration name format; expected "
       "`projects/{projectId}/locations/{locationId}/datasetConfigs/{datasetConfigId}`"},
      {Config("projects/p/locations//datasetConfigs/c"),
       "could not extract location from the configuration name"},
  };
  gcs_.ClearLog();
  for (const Case& c : cases)
    EXPECT_EQ(Err("execute_insights_query", {{"config", c.config}, {"query", "SELECT 1"}}), c.want)
        << c.config;
  // No request was logged, so each refusal was decided from the argument alone.
  EXPECT_TRUE(gcs_.Lines().empty());
}

// Results stop at 1000 rows, and "truncated" appears only when rows were left behind: 2500 rows
// give 1000 with the flag, exactly 1000 give 1000 without it.
TEST_F(InsightsTest, QueryRowsAreCappedAndCutOnlyWhenMoreRemain) {
  struct Case {
    int rows;
    bool pending;
    size_t want;
    bool truncated;
  } cases[] = {{2500, false, 1000, true},
               {1000, true, 1000, false},
               {3, false, 3, false},
               {0, false, 0, false}};
  for (const Case& c : cases) {
    gcs_.SetQueryRows(c.rows, c.pending);
    // Cleared in each round so that request 0 below is the job this round started.
    gcs_.ClearLog();
    // The odd casing of NAME, Link and DataSet is deliberate: the tool must find the
    // configuration's keys in any case.
    Value got = Ok("execute_insights_query",
                   {{"config", Value({{"NAME", "projects/p/locations/us-east1/datasetConfigs/c"},
                                      {"Link", {{"DataSet", "projects/9/datasets/ds"}}}})
                                   .dump()},
                    {"query", "SELECT * FROM ds.object_metadata"}});
    EXPECT_EQ(got["row_count"], c.want) << c.rows;
    EXPECT_EQ(got["rows"].size(), c.want) << c.rows;
    // The key is missing, not false, when nothing was cut.
    EXPECT_EQ(got.contains("truncated"), c.truncated) << c.rows;
    if (c.truncated) {
      EXPECT_EQ(got["truncated"], true);
    }
    if (c.want > 0) {
      EXPECT_EQ(got["rows"][0], Value({{"n", 0}, {"name", "obj-0"}}));
    }
    // The job runs in the location taken from the configuration's name. Legacy SQL has to be
    // switched off explicitly because BigQuery's REST interface defaults to it.
    Value body = Value::parse(gcs_.Requests().at(0).body);
    EXPECT_EQ(body["jobReference"]["location"], "us-east1");
    EXPECT_EQ(body["configuration"]["query"]["useLegacySql"], false);
    EXPECT_EQ(gcs_.Requests().at(0).path, "/bigquery/v2/projects/p/jobs");
  }
  // The last case above left the fake with zero rows, so this relies on the order of the cases.
  // The rows must be an empty array, not null.
  EXPECT_EQ(
      Ok("execute_insights_query", {{"config", Config("projects/p/locations/us/datasetConfigs/c")},
                                    {"query", "SELECT 1"}})["rows"],
      Value::array());
  EXPECT_THAT(
      Err("execute_insights_query",
          {{"config", Config("projects/p/locations/us/datasetConfigs/c")}, {"query", "BROKEN"}}),
      HasSubstr("query failed: HTTP 400 INVALID_ARGUMENT: Syntax error"));
}

// When the insights client cannot be opened the provider still starts. The two tools that read
// configurations refuse, while the query tool works because its configuration arrives as an
// argument.
TEST(InsightsClientTest, WithoutTheClientOnlyItsToolsAreRefused) {
  test::gcp::FakeStorage gcs;
  test::gcp::FakeStorageFixture fx(gcs);
  lib::testing::ScopedEnv env{{{"GOOGLE_CLOUD_PROJECT", "p"}}};
  // Must be in place before Start. The provider is declared after the override, the environment
  // and the fakes, so it is destroyed before them.
  base::ScopedOverride no_insights(
      InsightsOpenSeam(),
      [](lib::gcp::rest::ClientOptions)
          -> base::Result<std::shared_ptr<const lib::gcp::rest::Client>> {
        return base::Fail("storage insights unavailable");
      });
  auto p = New(nullptr);
  ASSERT_OK(p->Start(base::Context::Background()));
  EXPECT_EQ(p->Status().State, "running");
  // Arguments pass through text because the test's JSON type and the provider's are different
  // types.
  auto call = [&](const std::string& tool, json::Value args) {
    auto r = p->CallTool(base::Context::Background(),
                         {.name = tool, .arguments = Json::parse(args.dump())});
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  // Empty arguments still give the client message, so the check for the client comes before the
  // one for dataset_config_name.
  for (const char* tool : {"list_insights_configs", "get_metadata_table_schema"}) {
    auto r = call(tool, json::Value::object());
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content.at(0).text, kNotInitialized) << tool;
  }
  gcs.SetQueryRows(2);
  auto q =
      call("execute_insights_query",
           {{"config",
             R"({"name": "projects/p/locations/us/datasetConfigs/c", "link": {"dataset": "d"}})"},
            {"query", "SELECT 1"}});
  EXPECT_FALSE(q.is_error) << q.content.at(0).text;
  EXPECT_EQ(json::Value::parse(q.content.at(0).text)["row_count"], 2);
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_storage
