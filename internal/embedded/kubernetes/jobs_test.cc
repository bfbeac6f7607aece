#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/kube/typed.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

json cronJob(const std::string& name, std::optional<bool> suspend) {
  json cj = json::parse(
      R"({"apiVersion": "batch/v1", "kind": "CronJob", "metadata": {"name": "", "namespace": "default"},
    "spec": {"schedule": "0 3 * * *", "jobTemplate": {
      "metadata": {"labels": {"team": "data"}, "annotations": {"cronjob.kubernetes.io/instantiate": "by-template", "owner": "ops"}},
      "spec": {"backoffLimit": 2, "template": {"spec": {"restartPolicy": "Never", "containers": [{"name": "run", "image": "etl:1"}]}}}}}})");
  cj["metadata"]["name"] = name;
  if (suspend) cj["spec"]["suspend"] = *suspend;
  return cj;
}

class JobToolsTest : public KubeToolsTest {
 protected:
  json get(const std::string& res) { return json::parse(kubectl("get " + res + " -o json")); }
  Json nn(const std::string& name) { return {{"namespace", "default"}, {"name", name}}; }
};

// The Job equals the one kubectl makes from the same CronJob, name apart.
TEST_F(JobToolsTest, TriggerMakesKubectlsJob) {
  ASSERT_NE(create(cronJob("nightly", true)).find("created"), std::string::npos);
  Json args = nn("nightly");
  args["job_name"] = "run-1";
  Call r = call("trigger_cronjob", args);
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(
      r.text,
      "Job default/run-1 created from cronjob default/nightly; call get_job_status to follow it.");
  // kubectl writes its Job too (1.33 as protobuf), and the two stored Jobs
  // compare.
  const std::string kubectl_133 = "/usr/lib/google-cloud-sdk/bin/kubectl.1.33";
  ASSERT_NE(kubectl("create job twin-1 --from=cronjob/nightly", kubectl_133)
                .find("job.batch/twin-1 created"),
            std::string::npos);
  json theirs = get("job/twin-1");
  json ours = get("job/run-1");
  EXPECT_EQ(Semantic(ours["spec"]), Semantic(theirs["spec"]));
  for (const char* key : {"labels", "annotations", "ownerReferences"})
    EXPECT_EQ(ours["metadata"][key], theirs["metadata"][key]) << key;
  EXPECT_EQ(ours["metadata"]["annotations"]["cronjob.kubernetes.io/instantiate"], "by-template");
  EXPECT_FALSE(ours["metadata"]["ownerReferences"][0].contains("blockOwnerDeletion"));
  std::vector<json> posts = requests("POST", "/apis/batch/v1/namespaces/default/jobs");
  ASSERT_EQ(posts.size(), 2u);  // ours, then kubectl's
  EXPECT_FALSE(posts[0].contains("wire"));
  EXPECT_EQ(posts[1].value("wire", ""), "protobuf") << "kubectl 1.33 sends Jobs as protobuf";
  EXPECT_NE(posts[0]["query"].get<std::string>().find("fieldManager=kestrova-cli"),
            std::string::npos);

  Call again = call("trigger_cronjob", args);
  EXPECT_EQ(again.text,
            "failed to create job default/run-1 from cronjob default/nightly: jobs.batch \"run-1\" "
            "already exists");
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Call unnamed = call("trigger_cronjob", nn("nightly"));
  ASSERT_FALSE(unnamed.is_error) << unnamed.text;
  const std::string prefix = "Job default/nightly-manual-";
  ASSERT_TRUE(unnamed.text.starts_with(prefix)) << unnamed.text;
  const int64_t stamp = std::stoll(unnamed.text.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 60);
  EXPECT_EQ(call("trigger_cronjob", nn("gone")).text,
            "failed to get cronjob default/gone: cronjobs.batch \"gone\" not found");
  EXPECT_EQ(preview("trigger_cronjob", {{"name", "nightly"},
                                        {"namespace", "batch"},
                                        {"job_name", "x"},
                                        {"kube_context", "prod"}}),
            "Run cronjob batch/nightly now by creating a Job from its jobTemplate, named x on "
            "context prod");
}

TEST_F(JobToolsTest, SuspendAndResumeRefuseTheAlreadyCasesWithoutWriting) {
  ASSERT_NE(create(cronJob("unset", std::nullopt)).find("created"), std::string::npos);
  ASSERT_NE(create(cronJob("off", false)).find("created"), std::string::npos);
  ASSERT_NE(create(cronJob("on", true)).find("created"), std::string::npos);
  mark();
  EXPECT_EQ(call("suspend_cronjob", nn("on")).text, "cronjob default/on is already suspended");
  EXPECT_EQ(call("resume_cronjob", nn("off")).text, "cronjob default/off is already not suspended");
  EXPECT_TRUE(requests("PATCH", "/apis/batch/v1/namespaces/default/cronjobs/on").empty());
  EXPECT_TRUE(requests("PATCH", "/apis/batch/v1/namespaces/default/cronjobs/off").empty());
  EXPECT_EQ(
      call("suspend_cronjob", nn("unset")).text,
      "CronJob default/unset suspended; it will schedule no new Jobs until resume_cronjob runs.");
  EXPECT_EQ(get("cronjob/unset")["spec"]["suspend"], true);
  EXPECT_EQ(call("resume_cronjob", nn("on")).text,
            "CronJob default/on resumed; missed occurrences are not backfilled.");
  EXPECT_EQ(get("cronjob/on")["spec"]["suspend"], false);
  std::vector<json> p = requests("PATCH", "/apis/batch/v1/namespaces/default/cronjobs/on");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["body"], R"({"spec":{"suspend":false}})");
  EXPECT_EQ(p[0]["headers"]["content-type"], "application/strategic-merge-patch+json");
  EXPECT_NE(p[0]["query"].get<std::string>().find("fieldManager=kestrova-cli"), std::string::npos);
  EXPECT_EQ(call("suspend_cronjob", {{"name", "on"}}).text, "missing required argument: namespace");
  EXPECT_EQ(preview("suspend_cronjob",
                    {{"namespace", "batch"}, {"name", "nightly"}, {"kube_context", "prod"}}),
            "Suspend cronjob batch/nightly on context prod (it stops scheduling new Jobs)");
  EXPECT_EQ(preview("resume_cronjob", Json::object()),
            "Resume cronjob <name> (it schedules on its cron expression again)");
}

TEST_F(JobToolsTest, JobStatusReport) {
  json job = json::parse(
      R"({"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "etl", "namespace": "default"},
    "spec": {"completions": 3, "backoffLimit": 1, "selector": {"matchLabels": {"job-name": "etl"}},
             "template": {"metadata": {"labels": {"job-name": "etl"}}, "spec": {"restartPolicy": "Never", "containers": [{"name": "c", "image": "i"}]}}}})");
  ASSERT_NE(create(job).find("created"), std::string::npos);
  for (const auto& [name, phase, reason] :
       {std::tuple{"etl-a", "Failed", "Evicted"}, std::tuple{"etl-b", "Running", ""}}) {
    json pod = {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", name}, {"labels", {{"job-name", "etl"}}}}},
                {"spec", {{"containers", {{{"name", "c"}, {"image", "i"}}}}}}};
    ASSERT_NE(create(pod).find("created"), std::string::npos);
    json st = {{"phase", phase}};
    if (*reason) st["reason"] = reason;
    ASSERT_NE(kubectl(std::string("patch pod ") + name + " --subresource=status --type=merge -p '" +
                      json{{"status", st}}.dump() + "'")
                  .find("patched"),
              std::string::npos);
  }
  ASSERT_NE(create({{"apiVersion", "v1"},
                    {"kind", "Pod"},
                    {"metadata", {{"name", "other"}}},
                    {"spec", {{"containers", {{{"name", "c"}, {"image", "i"}}}}}}})
                .find("created"),
            std::string::npos);
  const json status = {{"active", 1},
                       {"failed", 1},
                       {"startTime", "2025-03-04T10:00:00Z"},
                       {"conditions",
                        {{{"type", "Failed"},
                          {"status", "True"},
                          {"reason", "BackoffLimitExceeded"},
                          {"message", "Job has reached the specified backoff limit"}}}}};
  ASSERT_NE(kubectl("patch job etl --subresource=status --type=merge -p '" +
                    json{{"status", status}}.dump() + "'")
                .find("patched"),
            std::string::npos);
  Call r = call("get_job_status", nn("etl"));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(json::parse(r.text),
            (json{{"active", 1},
                  {"backoffLimit", 1},
                  {"completions", 3},
                  {"conditions",
                   {{{"message", "Job has reached the specified backoff limit"},
                     {"reason", "BackoffLimitExceeded"},
                     {"status", "True"},
                     {"type", "Failed"}}}},
                  {"failed", 1},
                  {"name", "etl"},
                  {"namespace", "default"},
                  {"pods",
                   {{{"name", "etl-a"}, {"phase", "Failed"}, {"reason", "Evicted"}},
                    {{"name", "etl-b"}, {"phase", "Running"}}}},
                  {"podsReturned", 2},
                  {"startTime", lib::kube::LocalTimeText("2025-03-04T10:00:00Z")},
                  {"succeeded", 0}}));

  json bare = json::parse(
      R"({"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "bare", "namespace": "default"},
    "spec": {"selector": {"matchLabels": {"job-name": "bare"}}, "template": {"spec": {"containers": [{"name": "c", "image": "i"}]}}}})");
  ASSERT_NE(create(bare).find("created"), std::string::npos);
  Call b = call("get_job_status", nn("bare"));
  ASSERT_FALSE(b.is_error) << b.text;
  EXPECT_EQ(json::parse(b.text), (json{{"active", 0},
                                       {"conditions", json::array()},
                                       {"failed", 0},
                                       {"name", "bare"},
                                       {"namespace", "default"},
                                       {"pods", json::array()},
                                       {"podsReturned", 0},
                                       {"succeeded", 0}}));
  EXPECT_EQ(call("get_job_status", {{"name", "etl"}}).text, "missing required argument: namespace");
  EXPECT_EQ(call("get_job_status", nn("gone")).text,
            "failed to get job default/gone: jobs.batch \"gone\" not found");
  EXPECT_EQ(preview("get_job_status",
                    {{"namespace", "batch"}, {"name", "etl"}, {"kube_context", "prod"}}),
            "Get the status of job batch/etl");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
