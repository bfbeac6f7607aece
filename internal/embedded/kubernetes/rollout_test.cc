/*
 * Runs the rollout tools and kubectl against the same cluster and holds the tools to kubectl's
 * behaviour. For status and history the two texts are compared; for undo, pause and resume,
 * kubectl acts on a "twin" object and the tool on a "web" one, and the recorded PATCH requests are
 * compared. The workloads come from two JSON builders, and a fixture adds helpers that change
 * images, write status by hand and cut a wait short. Steps inside a test depend on each other,
 * because revisions, generations and status fields build up on the same objects.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

// A pod template that uses most of what the describe layout prints.
json richTemplate(const std::string& app, const std::string& image) {
  // Both arguments are spliced into the JSON text unescaped, so they must not hold quotes or
  // backslashes. Inside the raw string \n stays as two characters and becomes a real line break
  // only when parsed, which gives the "note" annotation and the MULTI variable two lines each. The
  // memory limit and request are the same amount in two spellings: 1048576Ki is 1048576 * 1024
  // bytes, which is 1Gi.
  return json::parse(
      R"({
    "metadata": {"labels": {"app": ")" +
      app + R"(", "tier": "web"}, "annotations": {"team": "shop", "note": "line one\nline two"}},
    "spec": {
      "serviceAccountName": "runner",
      "priorityClassName": "high",
      "nodeSelector": {"disk": "ssd", "zone": "a"},
      "tolerations": [{"key": "gpu", "operator": "Exists", "effect": "NoSchedule"}, {"operator": "Exists"},
                      {"key": "b", "operator": "Equal", "value": "1", "effect": "NoExecute", "tolerationSeconds": 30}],
      "initContainers": [{"name": "init", "image": "busybox", "command": ["sh", "-c", "echo hi"]}],
      "containers": [{
        "name": "main", "image": ")" +
      image + R"(",
        "args": ["--port", "8080"],
        "ports": [{"containerPort": 8080, "protocol": "TCP"}, {"containerPort": 9090, "hostPort": 9090, "protocol": "UDP"}],
        "resources": {"limits": {"cpu": "1", "memory": "1Gi"}, "requests": {"cpu": "500m", "memory": "1048576Ki"}},
        "livenessProbe": {"httpGet": {"path": "/healthz", "port": 8080, "scheme": "HTTP"}, "initialDelaySeconds": 3, "timeoutSeconds": 1, "periodSeconds": 10, "successThreshold": 1, "failureThreshold": 3},
        "readinessProbe": {"tcpSocket": {"port": "http"}, "timeoutSeconds": 1, "periodSeconds": 5, "successThreshold": 1, "failureThreshold": 3},
        "startupProbe": {"exec": {"command": ["cat", "/tmp/ok"]}, "timeoutSeconds": 1, "periodSeconds": 5, "successThreshold": 1, "failureThreshold": 30},
        "envFrom": [{"configMapRef": {"name": "cfg"}}, {"secretRef": {"name": "sec", "optional": true}, "prefix": "S_"}],
        "env": [{"name": "PLAIN", "value": "x"}, {"name": "MULTI", "value": "a\nb"},
                {"name": "NODE", "valueFrom": {"fieldRef": {"apiVersion": "v1", "fieldPath": "spec.nodeName"}}},
                {"name": "PASS", "valueFrom": {"secretKeyRef": {"name": "db", "key": "password"}}},
                {"name": "MODE", "valueFrom": {"configMapKeyRef": {"name": "cfg", "key": "mode", "optional": true}}}],
        "volumeMounts": [{"name": "data", "mountPath": "/var/data"}, {"name": "cfg", "mountPath": "/etc/cfg", "readOnly": true, "subPath": "app.conf"}]
      }],
      "volumes": [{"name": "data", "emptyDir": {"medium": "Memory", "sizeLimit": "64Mi"}},
                  {"name": "cfg", "configMap": {"name": "cfg"}},
                  {"name": "sec", "secret": {"secretName": "sec", "optional": true}},
                  {"name": "claim", "persistentVolumeClaim": {"claimName": "pvc-1", "readOnly": true}},
                  {"name": "host", "hostPath": {"path": "/var/log", "type": "Directory"}},
                  {"name": "scratch", "emptyDir": {}}]
    }})");
}

// Wraps a pod template in an apps/v1 object in the default namespace. The selector is taken from
// the template's own labels because the API server rejects a workload whose selector does not
// match its template. The template must therefore have metadata.labels: it is const here, and
// operator[] on a const json must not be given a missing key.
json workload(const std::string& kind, const std::string& name, const json& tmpl) {
  json o = {
      {"apiVersion", "apps/v1"},
      {"kind", kind},
      {"metadata", {{"name", name}, {"namespace", "default"}}},
      {"spec", {{"selector", {{"matchLabels", tmpl["metadata"]["labels"]}}}, {"template", tmpl}}}};
  // A DaemonSet has no replica count, since it runs by node. The 3 set for the other kinds is what
  // the status numbers in the tests are measured against.
  if (kind != "DaemonSet") o["spec"]["replicas"] = 3;
  if (kind == "StatefulSet") o["spec"]["serviceName"] = name;
  return o;
}

// Fixture for the rollout tests. It shortens the polling interval so that waits can be tested in
// fractions of a second.
class RolloutToolsTest : public KubeToolsTest {
 protected:
  void SetUp() override {
    KubeToolsTest::SetUp();
    // At 20 ms a wait can look at the object several times within the 300 ms that callBriefly
    // allows, and can soon notice a status written while it runs.
    SetRolloutPollForTest(std::chrono::milliseconds(20));
  }
  // Leaves a two second interval behind, so the 20 ms one does not outlast the test.
  void TearDown() override { SetRolloutPollForTest(std::chrono::seconds(2)); }
  // Changes the pod template and so starts a new revision and raises the generation. A failed
  // ASSERT leaves only this helper, not the test that called it; the test goes on with the failure
  // recorded.
  void setImage(const std::string& res, const std::string& container, const std::string& image) {
    ASSERT_NE(kubectl("set image " + res + " " + container + "=" + image).find("image updated"),
              std::string::npos);
  }
  // Plays the controller's part by writing the status subresource. It is a merge patch, so fields
  // left out of the argument keep the value an earlier call gave them, while an array such as
  // conditions is replaced as a whole. The dump stands in single quotes on the command line, so
  // the status must not contain one.
  void setStatus(const std::string& res, const json& status) {
    const std::string out = kubectl("patch " + res + " --subresource=status --type=merge -p '" +
                                    json{{"status", status}}.dump() + "'");
    ASSERT_NE(out.find("patched"), std::string::npos) << out;
  }
  // A call whose caller gives up after a moment: a wait that has not ended
  // by then reports its time-out.
  Call callBriefly(const std::string& tool, const Json& args) {
    // The 300 ms limit sits on the caller's context, not in the tool's arguments. That is why the
    // expected messages still name the tool's own limit, such as 5m0s or 45s, although the call
    // returns far sooner.
    base::ScopedContext ctx(
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)));
    auto r = p_->CallTool(ctx.ctx(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    return {r->is_error, r->content.front().text};
  }
  // The resource is passed on as written, so tests can use short or qualified forms such as
  // "deploy", "rs" or "deployments.apps".
  Json target(const std::string& resource, const std::string& name) {
    return {{"resource", resource}, {"namespace", "default"}, {"name", name}};
  }
};

// Waiting, done and failed states of each kind: our message is kubectl's.
TEST_F(RolloutToolsTest, StatusMessagesEqualKubectls) {
  ASSERT_NE(create(workload("Deployment", "web", richTemplate("web", "nginx:1"))).find("created"),
            std::string::npos);
  ASSERT_NE(create(workload("StatefulSet", "db", richTemplate("db", "pg:1"))).find("created"),
            std::string::npos);
  ASSERT_NE(
      create(workload("DaemonSet", "agent", richTemplate("agent", "agent:1"))).find("created"),
      std::string::npos);
  // With 3 replicas and partition 1, only 3 - 1 = 2 pods have to be updated. The table below
  // therefore expects 1 updated pod to be waiting and 2 to be done.
  json partitioned = workload("StatefulSet", "part", richTemplate("part", "pg:1"));
  partitioned["spec"]["updateStrategy"] = {{"type", "RollingUpdate"},
                                           {"rollingUpdate", {{"partition", 1}}}};
  ASSERT_NE(create(partitioned).find("created"), std::string::npos);
  // Names the strategy type but gives no rollingUpdate block, unlike "part", and "db" gives no
  // strategy at all. For this one the outcome turns on the revisions: all 3 pods ready and updated
  // is still waiting while updateRevision "b" differs from currentRevision "a".
  json plain = workload("StatefulSet", "plain", richTemplate("plain", "pg:1"));
  plain["spec"]["updateStrategy"] = {{"type", "RollingUpdate"}};
  ASSERT_NE(create(plain).find("created"), std::string::npos);
  // OnDelete workloads replace pods only when someone deletes them, so kubectl has no rollout to
  // follow and reports an error. Both this set and the DaemonSet below are expected to fail rather
  // than wait.
  json ondelete = workload("StatefulSet", "od", richTemplate("od", "pg:1"));
  ondelete["spec"]["updateStrategy"] = {{"type", "OnDelete"}};
  ASSERT_NE(create(ondelete).find("created"), std::string::npos);
  json ds_ondelete = workload("DaemonSet", "od-agent", richTemplate("od-agent", "agent:1"));
  ds_ondelete["spec"]["updateStrategy"] = {{"type", "OnDelete"}};
  ASSERT_NE(create(ds_ondelete).find("created"), std::string::npos);
  struct Case {
    std::string res;
    // Merged over what the earlier rows left on the same object, so a row is read together with
    // the rows above it.
    json status;
    enum { kWaiting, kDone, kFailed } outcome;
  };
  // Rows for one object must stay in this order. For deployment/web, 1 of 3 pods is updated, then
  // 4 exist with 3 updated so one old pod remains, then 2 of 3 are available, then all 3 are. The
  // failed row comes last because its condition would stay in the status and fail the rows after
  // it. observedGeneration is 1 throughout, as writing status does not raise the generation.
  const Case cases[] = {
      {"deployment/web",
       {{"observedGeneration", 1}, {"replicas", 3}, {"updatedReplicas", 1}},
       Case::kWaiting},
      {"deployment/web",
       {{"observedGeneration", 1}, {"replicas", 4}, {"updatedReplicas", 3}},
       Case::kWaiting},
      {"deployment/web",
       {{"observedGeneration", 1},
        {"replicas", 3},
        {"updatedReplicas", 3},
        {"availableReplicas", 2}},
       Case::kWaiting},
      {"deployment/web",
       {{"observedGeneration", 1},
        {"replicas", 3},
        {"updatedReplicas", 3},
        {"availableReplicas", 3}},
       Case::kDone},
      {"deployment/web",
       {{"observedGeneration", 1},
        {"conditions",
         {{{"type", "Progressing"}, {"status", "False"}, {"reason", "ProgressDeadlineExceeded"}}}}},
       Case::kFailed},
      {"statefulset/db", {{"observedGeneration", 1}, {"readyReplicas", 1}}, Case::kWaiting},
      {"statefulset/db",
       {{"observedGeneration", 1}, {"readyReplicas", 3}, {"updatedReplicas", 3}},
       Case::kDone},
      {"statefulset/part",
       {{"observedGeneration", 1}, {"readyReplicas", 3}, {"updatedReplicas", 1}},
       Case::kWaiting},
      {"statefulset/part",
       {{"observedGeneration", 1}, {"readyReplicas", 3}, {"updatedReplicas", 2}},
       Case::kDone},
      {"statefulset/plain",
       {{"observedGeneration", 1},
        {"readyReplicas", 3},
        {"updatedReplicas", 3},
        {"updateRevision", "b"},
        {"currentRevision", "a"}},
       Case::kWaiting},
      {"statefulset/plain",
       {{"observedGeneration", 1},
        {"readyReplicas", 3},
        {"currentReplicas", 3},
        {"updateRevision", "a"},
        {"currentRevision", "a"}},
       Case::kDone},
      {"statefulset/od", {{"observedGeneration", 1}}, Case::kFailed},
      {"daemonset/agent",
       {{"observedGeneration", 1}, {"desiredNumberScheduled", 2}, {"updatedNumberScheduled", 1}},
       Case::kWaiting},
      {"daemonset/agent",
       {{"observedGeneration", 1},
        {"desiredNumberScheduled", 2},
        {"updatedNumberScheduled", 2},
        {"numberAvailable", 1}},
       Case::kWaiting},
      {"daemonset/agent",
       {{"observedGeneration", 1},
        {"desiredNumberScheduled", 2},
        {"updatedNumberScheduled", 2},
        {"numberAvailable", 2}},
       Case::kDone},
      {"daemonset/od-agent",
       {{"observedGeneration", 1}, {"desiredNumberScheduled", 2}},
       Case::kFailed},
  };
  const std::map<std::string, std::string> kinds = {
      {"deployment", "Deployment"}, {"statefulset", "StatefulSet"}, {"daemonset", "DaemonSet"}};
  for (const Case& c : cases) {
    // The status is written first and then read by kubectl and by the tool in turn, so both judge
    // the same state.
    setStatus(c.res, c.status);
    // Splits at the slash: "daemonset/od-agent" gives "daemonset" and "od-agent".
    const std::string res = c.res.substr(0, c.res.find('/')),
                      name = c.res.substr(c.res.find('/') + 1);
    // Inside this loop the name hides the workload() builder.
    const std::string workload = kinds.at(res) + " default/" + name;
    // Without --watch=false kubectl would block on the waiting rows. With it, it prints the
    // present state once, and that text is the expected message.
    std::string want = kubectl("rollout status --watch=false " + c.res);
    // Done and failed states have to come back before the 300 ms are over; only the waiting rows
    // are meant to run into the limit.
    Call got = callBriefly("rollout_status", target(res, name));
    switch (c.outcome) {
      case Case::kDone: {
        ASSERT_FALSE(got.is_error) << c.res << ": " << got.text;
        json r = json::parse(got.text);
        // Compares the whole object, so an extra or missing key fails too. The message keeps
        // kubectl's final line break, whereas the two error texts below are compared with it
        // trimmed.
        EXPECT_EQ(
            r,
            (json{{"done", true}, {"message", want}, {"timed_out", false}, {"workload", workload}}))
            << c.status;
        break;
      }
      case Case::kWaiting:
        EXPECT_TRUE(got.is_error);
        while (!want.empty() && want.back() == '\n') want.pop_back();
        EXPECT_EQ(got.text, "timed out after 5m0s waiting for " + workload +
                                " to reach generation 1; last observed: " + want)
            << c.status;
        break;
      case Case::kFailed:
        ASSERT_TRUE(want.starts_with("error: ")) << want;
        // Drops the 7 characters of "error: ", since the tool puts its own words before the
        // reason.
        want = want.substr(7);
        while (!want.empty() && want.back() == '\n') want.pop_back();
        EXPECT_EQ(got.text, "rollout of " + workload + " failed: " + want) << c.status;
        break;
    }
  }
}

// Checks what a wait accepts as proof: the controller must have observed the generation asked for,
// and the spec must have reached it.
TEST_F(RolloutToolsTest, StatusWaitsOnEvidence) {
  ASSERT_NE(create(workload("Deployment", "web", richTemplate("web", "nginx:1"))).find("created"),
            std::string::npos);
  // No observedGeneration yet: it counts as 0.
  Call unobserved = callBriefly("rollout_status", target("deploy", "web"));
  EXPECT_EQ(unobserved.text,
            "timed out after 5m0s waiting for Deployment default/web to reach generation 1; last "
            "observed: Waiting for generation 1 to be "
            "observed by the controller (observedGeneration is 0)...");
  // Completes generation 1, so the next call can only be held back by the generation it asks for.
  setStatus("deployment/web", {{"observedGeneration", 1},
                               {"replicas", 3},
                               {"updatedReplicas", 3},
                               {"availableReplicas", 3}});
  Json ahead = target("deploy", "web");
  // The spec is at generation 1, so a finished rollout is not enough: the wait is for a change
  // that has not arrived yet.
  ahead["for_generation"] = 5;
  ahead["timeout_seconds"] = 45;
  Call future = callBriefly("rollout_status", ahead);
  EXPECT_EQ(future.text,
            "timed out after 45s waiting for Deployment default/web to reach generation 5; last "
            "observed: Waiting for generation 5 to reach "
            "the API server (spec is still at generation 1)...");
  // A rollout that finishes while the call waits is reported done.
  setImage("deployment/web", "main", "nginx:2");
  // The status is written 100 ms later from a second thread, because the main thread is by then
  // blocked inside the tool call.
  std::thread stepper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setStatus("deployment/web", {{"observedGeneration", 2},
                                 {"replicas", 3},
                                 {"updatedReplicas", 3},
                                 {"availableReplicas", 3}});
  });
  Call done = call("rollout_status", target("deployments.apps", "web"));
  // The join has to come before the ASSERT. A failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the whole process.
  stepper.join();
  ASSERT_FALSE(done.is_error) << done.text;
  EXPECT_EQ(json::parse(done.text)["message"], "deployment \"web\" successfully rolled out\n");

  // ReplicaSet names are generated, so one is read from the cluster. Whichever comes first will
  // do, because the refusal depends on the kind alone.
  Call rs =
      call("rollout_status",
           target("rs", json::parse(kubectl("get rs -o json"))["items"][0]["metadata"]["name"]));
  EXPECT_EQ(rs.text,
            "rollout_status is not available for ReplicaSet: kubectl implements a rollout status "
            "viewer only for Deployment, StatefulSet and "
            "DaemonSet (no status viewer has been implemented for ReplicaSet.apps)");
  Call no_ns = call("rollout_status", {{"resource", "deploy"}, {"name", "web"}});
  EXPECT_EQ(no_ns.text, "deployments is namespaced: argument namespace is required");
  // With no arguments at all, the name is the one reported as missing.
  Call no_name = call("rollout_status", Json::object());
  EXPECT_EQ(no_name.text, "missing required argument: name");
  // The preview repeats the arguments as given: "deploy" is not resolved to its kind and -5 is not
  // rejected.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "rollout_status",
                            {{"resource", "deploy"},
                             {"namespace", "shop"},
                             {"name", "web"},
                             {"timeout_seconds", -5}}),
            "Wait for the rollout of deploy shop/web to finish (timeout -5s)");
}

// The table and one revision's template, as kubectl prints them below its
// header line.
TEST_F(RolloutToolsTest, HistoryEqualsKubectls) {
  ASSERT_NE(create(workload("Deployment", "web", richTemplate("web", "nginx:1"))).find("created"),
            std::string::npos);
  setImage("deployment/web", "main", "nginx:2");
  // The change-cause annotation fills a column of the history table that would otherwise have no
  // text to compare.
  ASSERT_NE(
      kubectl("annotate deployment web kubernetes.io/change-cause='image three'").find("annotated"),
      std::string::npos);
  setImage("deployment/web", "main", "nginx:3");
  ASSERT_NE(create(workload("StatefulSet", "db", richTemplate("db", "pg:1"))).find("created"),
            std::string::npos);
  setImage("statefulset/db", "main", "pg:2");
  ASSERT_NE(
      create(workload("DaemonSet", "agent", richTemplate("agent", "agent:1"))).find("created"),
      std::string::npos);
  struct Case {
    std::string resource, name;
    // 0 asks for the table of revisions; any other number asks for that revision's template.
    int revision;
  };
  const Case cases[] = {{"deployment", "web", 0}, {"deployment", "web", 2},
                        {"deployment", "web", 3}, {"statefulset", "db", 0},
                        {"statefulset", "db", 1}, {"daemonset", "agent", 0},
                        {"daemonset", "agent", 1}};
  for (const Case& c : cases) {
    std::string want = kubectl("rollout history " + c.resource + "/" + c.name +
                               (c.revision ? " --revision=" + std::to_string(c.revision) : ""));
    // Cuts off the header line. If there were no line break, npos + 1 would wrap round to 0 and
    // the text would stay whole.
    want = want.substr(want.find('\n') + 1);
    Json args = target(c.resource, c.name);
    if (c.revision) args["revision"] = c.revision;
    Call got = call("rollout_history", args);
    ASSERT_FALSE(got.is_error) << got.text;
    // The tool's text lacks the final line break that kubectl prints, so one is added before
    // comparing.
    EXPECT_EQ(got.text + "\n", want) << c.resource << " " << c.revision;
  }
  Json missing = target("deploy", "web");
  // Only revisions 1 to 3 were made above, so 9 cannot be found.
  missing["revision"] = 9;
  EXPECT_EQ(call("rollout_history", missing).text,
            "failed to read rollout history for Deployment default/web: unable to find the "
            "specified revision");
  ASSERT_NE(create({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}})
                .find("created"),
            std::string::npos);
  EXPECT_EQ(call("rollout_history", target("cm", "c")).text,
            "rollout_history is not available for ConfigMap: kubectl records revision history only "
            "for Deployment, StatefulSet and DaemonSet "
            "(no history viewer has been implemented for \"ConfigMap\")");
}

// Builds two sets of workloads with equal histories and rolls one back with kubectl and the other
// with the tool. The cases change both sets in step, so each comparison starts from matching
// states.
TEST_F(RolloutToolsTest, UndoSendsKubectlsPatches) {
  for (const std::string name : {"web", "twin"}) {
    // The app label is "web" for both names. A rollback patch carries the pod template, so a label
    // taken from the name would make the two bodies differ.
    ASSERT_NE(create(workload("Deployment", name, richTemplate("web", "nginx:1"))).find("created"),
              std::string::npos);
    setImage("deployment/" + name, "main", "nginx:2");
    setImage("deployment/" + name, "main", "nginx:3");
    ASSERT_NE(
        create(workload("StatefulSet", name + "-db", richTemplate("db", "pg:1"))).find("created"),
        std::string::npos);
    setImage("statefulset/" + name + "-db", "main", "pg:2");
    ASSERT_NE(
        create(workload("DaemonSet", name + "-ds", richTemplate("ds", "agent:1"))).find("created"),
        std::string::npos);
    setImage("daemonset/" + name + "-ds", "main", "agent:2");
  }
  struct Case {
    std::string resource;
    std::string flags;
    Json args;
  };
  // Order matters, as only the dry runs leave the objects unchanged. The Deployment starts at
  // nginx:3, the plain undo takes it to nginx:2, and the undo to revision 1 takes it on to
  // nginx:1. The StatefulSet's dry run likewise comes first, so that its real rollback still
  // starts from pg:2.
  const Case cases[] = {
      {"deployment", " --dry-run=server", {{"dry_run", true}}},
      {"deployment", "", Json::object()},
      {"deployment", " --to-revision=1", {{"to_revision", 1}}},
      {"statefulset", " --dry-run=server", {{"dry_run", true}}},
      {"statefulset", " --to-revision=1", {{"to_revision", 1}}},
      {"daemonset", "", Json::object()},
  };
  const std::map<std::string, std::string> suffixes = {
      {"deployment", ""}, {"statefulset", "-db"}, {"daemonset", "-ds"}};
  const std::map<std::string, std::string> kinds = {
      {"deployment", "Deployment"}, {"statefulset", "StatefulSet"}, {"daemonset", "DaemonSet"}};
  for (const Case& c : cases) {
    const std::string suffix = suffixes.at(c.resource);
    // Adding an "s" gives the plural used in the API path for all three kinds.
    const std::string path = "/apis/apps/v1/namespaces/default/" + c.resource + "s/";
    // The image changes and earlier cases patched the same paths. Marking here lets the checks
    // below expect exactly one PATCH for each object.
    mark();
    const std::string theirs = kubectl("rollout undo " + c.resource + "/twin" + suffix + c.flags);
    ASSERT_NE(theirs.find("rolled back"), std::string::npos) << theirs;
    Json args = target(c.resource, "web" + suffix);
    // Lays the case's own arguments over the common ones; an empty object adds nothing.
    args.update(c.args);
    Call ours = call("rollout_undo", args);
    ASSERT_FALSE(ours.is_error) << ours.text;
    // The text is the same for a dry run and a real rollback, so only the request's query, checked
    // below, tells them apart.
    EXPECT_EQ(ours.text, kinds.at(c.resource) + " default/web" + suffix + ": rolled back");
    std::vector<json> kubectl_patch = requests("PATCH", path + "twin" + suffix);
    std::vector<json> our_patch = requests("PATCH", path + "web" + suffix);
    ASSERT_EQ(kubectl_patch.size(), 1u) << c.resource << c.flags;
    ASSERT_EQ(our_patch.size(), 1u);
    // The content type tells the API server how to apply the patch, so equal bodies alone would
    // not prove equal effects.
    EXPECT_EQ(our_patch[0]["headers"]["content-type"], kubectl_patch[0]["headers"]["content-type"]);
    // Only the presence of dryRun=All is compared, because other query parameters may differ
    // between the two clients.
    EXPECT_EQ(our_patch[0]["query"].get<std::string>().find("dryRun=All") != std::string::npos,
              kubectl_patch[0]["query"].get<std::string>().find("dryRun=All") != std::string::npos);
    // Bodies are compared as parsed JSON passed through Semantic, so key order and spacing do not
    // matter.
    EXPECT_EQ(Semantic(json::parse(our_patch[0]["body"].get<std::string>())),
              Semantic(json::parse(kubectl_patch[0]["body"].get<std::string>())))
        << c.resource << c.flags;
  }
}

TEST_F(RolloutToolsTest, UndoRefusals) {
  ASSERT_NE(create(workload("Deployment", "web", richTemplate("web", "nginx:1"))).find("created"),
            std::string::npos);
  // There is only one revision so far, hence nothing earlier to return to.
  Call only = call("rollout_undo", target("deploy", "web"));
  EXPECT_EQ(only.text,
            "failed to roll back Deployment default/web: no rollout history found for deployment "
            "\"web\"");
  setImage("deployment/web", "main", "nginx:2");
  Json to_current = target("deploy", "web");
  // After the image change revision 2 is the current one, so this asks for the template already in
  // place: it is reported as skipped, not as a failure.
  to_current["to_revision"] = 2;
  EXPECT_EQ(
      call("rollout_undo", to_current).text,
      "Deployment default/web: skipped rollback (current template already matches revision 2)");
  Json negative = target("deploy", "web");
  negative["to_revision"] = -1;
  // For -1 the preview speaks of the previous revision, while the call itself looks for revision
  // -1 and fails.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "rollout_undo", negative),
            "Roll deploy default/web back to the previous revision");
  EXPECT_EQ(call("rollout_undo", negative).text,
            "failed to roll back Deployment default/web: unable to find specified revision -1 in "
            "history");
  // Counting starts here, so the image change above is left out and the pause is the single PATCH
  // expected. A second one would mean the refused undo had written something.
  mark();
  ASSERT_FALSE(call("rollout_pause", {{"namespace", "default"}, {"name", "web"}}).is_error);
  EXPECT_EQ(call("rollout_undo", target("deploy", "web")).text,
            "failed to roll back Deployment default/web: you cannot rollback a paused deployment; "
            "resume it first with 'kubectl rollout "
            "resume' and try again");
  EXPECT_TRUE(requests("PATCH", "/apis/apps/v1/namespaces/default/deployments/web").size() == 1)
      << "only the pause wrote";
  // A text "true" is no dry run.
  ASSERT_FALSE(call("rollout_resume", {{"namespace", "default"}, {"name", "web"}}).is_error);
  Json text_true = target("deploy", "web");
  text_true["dry_run"] = "true";
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "rollout_undo", text_true),
            "Roll deploy default/web back to the previous revision");
  // The text value is ignored and the rollback really happens, from nginx:2 back to nginx:1. The
  // image is then read through kubectl to show that the change was stored.
  EXPECT_EQ(call("rollout_undo", text_true).text, "Deployment default/web: rolled back");
  EXPECT_NE(kubectl("get deploy web -o jsonpath={.spec.template.spec.containers[0].image}")
                .find("nginx:1"),
            std::string::npos);
}

TEST_F(RolloutToolsTest, PauseAndResumeSendKubectlsPatches) {
  // Here the label may follow the name, unlike in the undo test, because pause and resume patches
  // carry no template.
  for (const std::string name : {"web", "twin"})
    ASSERT_NE(create(workload("Deployment", name, richTemplate(name, "nginx:1"))).find("created"),
              std::string::npos);
  ASSERT_NE(kubectl("rollout pause deployment/twin").find("paused"), std::string::npos);
  Call paused = call("rollout_pause", {{"namespace", "default"}, {"name", "web"}});
  EXPECT_EQ(paused.text, "Deployment default/web paused.");
  // Pausing twice is refused, and so is resuming twice below. The count of 2 patches further down
  // relies on both refusals stopping before a write.
  Call again = call("rollout_pause", {{"namespace", "default"}, {"name", "web"}});
  EXPECT_EQ(again.text, "deployment default/web is already paused");
  ASSERT_NE(kubectl("rollout resume deployment/twin").find("resumed"), std::string::npos);
  // This call names a kube context. Its patch must still appear among the recorded requests for
  // the same path.
  Call resumed = call("rollout_resume",
                      {{"namespace", "default"}, {"name", "web"}, {"kube_context", "token"}});
  EXPECT_EQ(resumed.text, "Deployment default/web resumed.");
  EXPECT_EQ(call("rollout_resume", {{"namespace", "default"}, {"name", "web"}}).text,
            "deployment default/web is not paused");
  std::vector<json> ours = requests("PATCH", "/apis/apps/v1/namespaces/default/deployments/web");
  std::vector<json> theirs = requests("PATCH", "/apis/apps/v1/namespaces/default/deployments/twin");
  // The refusals sent nothing.
  ASSERT_EQ(ours.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  // Requests are paired by position, 0 being the pause and 1 the resume, so both objects have to
  // go through the two steps in the same order.
  for (size_t i = 0; i < 2; ++i) {
    // The raw body text has to match here, which is stricter than the parsed comparison in the
    // undo test.
    EXPECT_EQ(ours[i]["body"], theirs[i]["body"]);
    EXPECT_EQ(ours[i]["headers"]["content-type"], theirs[i]["headers"]["content-type"]);
    EXPECT_NE(ours[i]["query"].get<std::string>().find("fieldManager=kestrova-cli"),
              std::string::npos);
  }
  EXPECT_EQ(ours[0]["body"], R"({"spec":{"paused":true}})");
  // Resuming sends null, which removes the field, rather than setting it to false.
  EXPECT_EQ(ours[1]["body"], R"({"spec":{"paused":null}})");
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "rollout_pause",
                            {{"namespace", "shop"}, {"name", "web"}, {"kube_context", "prod"}}),
            "Pause the rollout of deployment shop/web on context prod");
  // Without arguments the preview still gives a sentence, with <name> in place of the name and no
  // namespace.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "rollout_resume", Json::object()),
            "Resume the rollout of deployment <name>");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
