// The BigQuery tools against the Node fake (test/gcp), which
// @google-cloud/bigquery is checked against too: run_query's rows mean what
// the Node client decodes from the same reply, and the job tools follow
// the fake's jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_bigquery/bigquery.h"
#include "lib/json/json.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/gcp/cc/provider_peer_suite.h"

namespace kestrova::embedded::gcloud_bigquery {

namespace json = ::kestrova::lib::json;
namespace {

namespace proc = ::kestrova::lib::proc;
using json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the provider made by New against the Node fake through the shared peer suite. Call gives
// the tool's answer as parsed JSON, while last_ holds the raw text for checks that depend on key
// order.
class BigQueryPeerTest : public test::gcp::ProviderPeerSuite<&New> {
 protected:
  // Calls here pass no project_id, so they land in project p; the 404 text "Job p:US.nope" further
  // down relies on that.
  lib::testing::ScopedEnv env_{{{"GOOGLE_CLOUD_PROJECT", "p"}}};
};

TEST_F(BigQueryPeerTest, RunQueryRowsAgreeWithTheNodeClient) {
  Value got = Call("run_query", {{"query", "ALLTYPES"}});
  ASSERT_EQ(got["row_count"], 3);
  EXPECT_EQ(got["truncated"], false);
  const std::string source = KESTROVA_SOURCE_DIR;
  Value reply =
      Value::parse(lib::testing::ReadFile(source + "/test/gcp/lib/bigquery_all_types.json"));
  lib::testing::TempDir dir;
  // Holds both sides for the script: the service's reply and the rows the tool made of it. The
  // rows are parsed as OrderedValue because Value would sort each record's keys.
  const auto input = dir.Path() / "input.json";
  // The rows as the tool wrote them.
  lib::testing::WriteFile(input, R"({"reply":)" + reply.dump() + R"(,"ours":)" +
                                     json::OrderedValue::parse(last_)["rows"].dump() + "}");
  // Node has to be on the PATH; without it the test fails instead of being skipped.
  ASSERT_OK_AND_ASSIGN(std::string node, proc::LookPath("node"));
  proc::Command cmd{.path = node,
                    .args = {node, std::string(KESTROVA_TESTDATA_DIR) + "/peer_compare.mjs",
                             source + "/test/peers", input.string()},
                    .env = proc::Environ()};
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(base::Context::Background(), cmd));
  ASSERT_TRUE(r.state.Success()) << r.err.data;
  Value compared = Value::parse(r.out.data);
  EXPECT_EQ(compared["mismatches"], Value::array()) << compared.dump(2);
  // An empty mismatch list would also come from a script that compared nothing, so the number of
  // compared values is pinned too.
  EXPECT_EQ(compared["compared"], 71);
  // Every results request asked for int64 timestamps.
  int results = 0;
  for (const Value& req : fake_->Requests()) {
    if (req["path"].get<std::string>().find("/queries/") == std::string::npos) continue;
    ++results;
    EXPECT_THAT(req["query"].get<std::string>(), HasSubstr("formatOptions.useInt64Timestamp=true"));
  }
  // The loop above passes without checking anything when no path holds "/queries/", so at least
  // one such request is demanded.
  EXPECT_GT(results, 0);
}

// A result that exactly fills max_rows is whole: five rows under a limit of 5 are not truncated,
// six are. NaN has no JSON form, so it fails the entire call.
TEST_F(BigQueryPeerTest, LimitsPollingAndFailures) {
  EXPECT_EQ(Call("run_query", {{"query", "N:5"}, {"max_rows", 5}})["truncated"], false);
  EXPECT_EQ(Call("run_query", {{"query", "N:6"}, {"max_rows", 5}})["truncated"], true);
  EXPECT_EQ(Call("run_query", {{"query", "POLL"}})["row_count"], 3);
  EXPECT_THAT(Call("run_query", {{"query", "NAN"}}, true).get<std::string>(),
              StartsWith("failed to marshal response: json: unsupported value: NaN"));
  EXPECT_EQ(Call("run_query", {{"query", "FAIL"}}, true),
            "query failed: HTTP 400 INVALID_ARGUMENT: Syntax error: Unexpected identifier \"FAIL\" "
            "at [1:1]");
  // Compared as a whole object, so a dry run must answer without rows, row_count or truncated.
  Value dry = Call("run_query", {{"query", "ALLTYPES"}, {"dry_run", true}});
  EXPECT_EQ(dry, Value({{"dry_run", true}, {"job_id", ""}, {"total_bytes_processed", 1234}}));
}

// The order of calls matters: FAIL is made before SLOW, and the fake lists the newer job first,
// which is why the failed one is found at index 1 later.
TEST_F(BigQueryPeerTest, JobsFollowTheService) {
  Call("run_query", {{"query", "FAIL"}}, true);
  // The 300 ms limit ends the tool's wait but not the job, which the fake still lists as running.
  std::string text =
      Call("run_query", {{"query", "SLOW"}, {"location", "EU"}, {"timeout_ms", 300}}, true);
  EXPECT_THAT(text, StartsWith("query failed: "));
  Value jobs = Call("list_jobs", {{"state_filter", "running"}});
  ASSERT_EQ(jobs["count"], 1);
  std::string slow = jobs["jobs"][0]["id"];
  EXPECT_EQ(jobs["jobs"][0]["location"], "EU");
  // No location is passed, yet EU comes back: the tool takes it from the job it fetched.
  Value job = Call("get_job", {{"job_id", slow}});
  EXPECT_EQ(job["state"], 2);
  EXPECT_EQ(job["done"], false);
  EXPECT_EQ(job["location"], "EU");
  EXPECT_TRUE(job["err"].is_null());
  EXPECT_EQ(job["statistics"]["Details"]["StatementType"], "SELECT");
  EXPECT_EQ(Call("cancel_job", {{"job_id", slow}}),
            Value({{"cancelled_job_id", slow}, {"success", true}}));
  EXPECT_EQ(Call("get_job", {{"job_id", slow}})["state"], 3);

  Value all = Call("list_jobs", {{"state_filter", "done"}});
  // A cancelled job counts as done, so SLOW now stands beside FAIL.
  ASSERT_EQ(all["count"], 2);
  std::string failed = all["jobs"][1]["id"];
  Value f = Call("get_job", {{"job_id", failed}});
  EXPECT_EQ(f["done"], true);
  EXPECT_EQ(f["err"], Value({{"Location", "query"},
                             {"Message", "Syntax error: Unexpected identifier \"FAIL\" at [1:1]"},
                             {"Reason", "invalidQuery"}}));
  // cancel_job fetches the job before cancelling it, so an unknown id is reported as a failed
  // fetch.
  EXPECT_THAT(Call("cancel_job", {{"job_id", "nope"}}, true).get<std::string>(),
              StartsWith("failed to fetch job: HTTP 404 NOT_FOUND: Not found: Job p:US.nope"));
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_bigquery
