/*
 * Checks the set_image, scale_workload and restart_workload tools by comparing their effect with
 * that of kubectl. A test creates two objects that differ only in name, changes "ours" through the
 * tool and "twin" through the matching kubectl command, and expects equal specs. The fake server's
 * request log then shows how a change was sent: path, patch type, body and query. For refused
 * calls, a mark set after the setup separates the setup's writes from the tool's requests, which
 * may only be reads.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

// Has an init container and two regular ones, so tests can tell the two lists apart and see that
// changing one container leaves its neighbour as it was.
json podTemplate() {
  return {{"metadata", {{"labels", {{"app", "x"}}}}},
          {"spec",
           {{"initContainers", {{{"name", "init"}, {"image", "busybox"}}}},
            {"containers",
             {{{"name", "app"}, {"image", "app:1"}, {"ports", {{{"containerPort", 80}}}}},
              {{"name", "sidecar"}, {"image", "envoy:1"}}}}}}};
}
// Builds the smallest object of each kind that the tools can work on. The selector repeats the
// template's label app=x, since Kubernetes requires the two to match.
json workload(const std::string& kind, const std::string& name) {
  json o = {{"apiVersion", kind == "CronJob" ? "batch/v1" : "apps/v1"},
            {"kind", kind},
            {"metadata", {{"name", name}, {"namespace", "default"}}}};
  if (kind == "CronJob") {
    // A CronJob holds its pod template two levels deeper, at spec.jobTemplate.spec.template, and
    // Kubernetes accepts only Never or OnFailure as the restart policy of a job's pods.
    json t = podTemplate();
    t["spec"]["restartPolicy"] = "Never";
    o["spec"] = {{"schedule", "0 * * * *"}, {"jobTemplate", {{"spec", {{"template", t}}}}}};
  } else {
    o["spec"] = {{"selector", {{"matchLabels", {{"app", "x"}}}}}, {"template", podTemplate()}};
    // A DaemonSet runs one pod per eligible node and has no replicas field.
    if (kind != "DaemonSet") o["spec"]["replicas"] = 2;
  }
  return o;
}

// The objects live in the default namespace, which the kubectl calls here use without naming it.
class WorkloadToolsTest : public KubeToolsTest {
 protected:
  json get(const std::string& res) { return json::parse(kubectl("get " + res + " -o json")); }
  // Two identical objects: ours changed by the tool, twin by kubectl.
  void twins(const std::string& kind) {
    for (const std::string name : {"ours", "twin"})
      ASSERT_NE(create(workload(kind, name)).find("created"), std::string::npos);
  }
};

// Four kinds are enough to cover both places where a pod template can sit: spec.template, and the
// nested one of a CronJob.
TEST_F(WorkloadToolsTest, SetImageLeavesWhatKubectlLeaves) {
  const std::pair<std::string, std::string> kinds[] = {{"Deployment", "deployment"},
                                                       {"StatefulSet", "statefulset"},
                                                       {"DaemonSet", "daemonset"},
                                                       {"CronJob", "cronjob"}};
  for (const auto& [kind, res] : kinds) {
    twins(kind);
    Call r = call("set_image", {{"resource", res},
                                {"namespace", "default"},
                                {"name", "ours"},
                                {"container", "sidecar"},
                                {"image", "envoy:2"}});
    ASSERT_FALSE(r.is_error) << r.text;
    // The tool returns the changed object as JSON. It must match what the server stored, but
    // without managedFields, which are bulky bookkeeping.
    json returned = json::parse(r.text);
    EXPECT_FALSE(returned["metadata"].contains("managedFields"));
    const std::string out = kubectl("set image " + res + "/twin sidecar=envoy:2");
    ASSERT_NE(out.find("image updated"), std::string::npos) << out;
    json ours = get(res + "/ours"), twin = get(res + "/twin");
    EXPECT_EQ(ours["spec"], twin["spec"]) << kind;
    EXPECT_EQ(returned["spec"], ours["spec"]) << kind;
  }
  // The CronJob stands for the other kinds here, as its patch has the longest path. One call must
  // send exactly one patch.
  std::vector<json> patches = requests("PATCH", "/apis/batch/v1/namespaces/default/cronjobs/ours");
  ASSERT_EQ(patches.size(), 1u);
  // The body is compared as text, so key order counts. It names only the sidecar: a strategic
  // merge patch matches containers by name and leaves app alone, whereas a plain merge patch would
  // replace the whole list.
  EXPECT_EQ(
      patches[0]["body"],
      R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":{"containers":[{"image":"envoy:2","name":"sidecar"}]}}}}}})");
  EXPECT_EQ(patches[0]["headers"]["content-type"], "application/strategic-merge-patch+json");
  EXPECT_NE(patches[0]["query"].get<std::string>().find("fieldManager=kestrova-cli"),
            std::string::npos);
}

TEST_F(WorkloadToolsTest, SetImageRefusesBeforeWriting) {
  twins("Deployment");
  ASSERT_NE(create({{"apiVersion", "v1"},
                    {"kind", "Pod"},
                    {"metadata", {{"name", "p"}}},
                    {"spec", {{"containers", {{{"name", "c"}, {"image", "i"}}}}}}})
                .find("created"),
            std::string::npos);
  // Without a jobTemplate this CronJob has the right kind but no containers to change, so the tool
  // has to look at the object and not just at its kind.
  json bare = {{"apiVersion", "batch/v1"},
               {"kind", "CronJob"},
               {"metadata", {{"name", "bare"}}},
               {"spec", {{"schedule", "* * * * *"}}}};
  ASSERT_NE(create(bare).find("created"), std::string::npos);
  // Set after the last create, so that the POSTs of the setup are not counted as writes by the
  // tool.
  mark();
  struct Case {
    Json args;
    std::string error;
  };
  // The first row names an init container, which set_image does not accept: the error lists the
  // regular containers only. The Pod row fails because a Pod keeps its containers at
  // spec.containers, with no template around them.
  const Case cases[] = {
      {{{"resource", "deploy"},
        {"namespace", "default"},
        {"name", "ours"},
        {"container", "init"},
        {"image", "x"}},
       "Deployment default/ours has no container named \"init\"; its containers are: app, sidecar"},
      {{{"resource", "pods"},
        {"namespace", "default"},
        {"name", "p"},
        {"container", "c"},
        {"image", "x"}},
       "Pod has no pod template at spec.template.spec.containers; set_image only works on workload "
       "kinds"},
      {{{"resource", "cronjobs"},
        {"namespace", "default"},
        {"name", "bare"},
        {"container", "c"},
        {"image", "x"}},
       "CronJob has no pod template at spec.jobTemplate.spec.template.spec.containers; set_image "
       "only works on workload kinds"},
      {{{"resource", "deploy"}, {"name", "ours"}, {"container", "app"}, {"image", "x"}},
       "deployments is namespaced: argument namespace is required"},
      {{{"resource", "deploy"}, {"namespace", "default"}, {"name", "ours"}, {"image", "x"}},
       "missing required argument: container"},
      {{{"resource", "deploy"},
        {"namespace", "default"},
        {"name", "gone"},
        {"container", "app"},
        {"image", "x"}},
       "failed to get deployments default/gone: deployments.apps \"gone\" not found"},
  };
  for (const Case& c : cases) {
    Call r = call("set_image", c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.error);
  }
  auto log = api_->Requests();
  ASSERT_TRUE(log.has_value());
  for (const json& e : *log) {
    // Sequence numbers above the mark belong to the refused calls. They may read the object to
    // find the reason, but a method other than GET would mean a write was tried.
    if (e["seq"].get<size_t>() > mark_) {
      EXPECT_EQ(e["method"], "GET") << e["path"];
    }
  }
}

TEST_F(WorkloadToolsTest, SetImageDryRunPersistsNothing) {
  twins("Deployment");
  const Json args = {{"resource", "deploy"}, {"namespace", "default"}, {"name", "ours"},
                     {"container", "app"},   {"image", "app:9"},       {"dry_run", true},
                     {"field_manager", ""}};
  EXPECT_EQ(preview("set_image", args),
            "Set image on container app of deploy default/ours to app:9 (server-side dry run, "
            "nothing persisted)");
  Call r = call("set_image", args);
  ASSERT_FALSE(r.is_error) << r.text;
  // The reply shows the object as it would be, with app:9, while a fresh read still gives app:1.
  // Index 0 is the app container of podTemplate.
  EXPECT_EQ(json::parse(r.text)["spec"]["template"]["spec"]["containers"][0]["image"], "app:9");
  EXPECT_EQ(get("deploy/ours")["spec"]["template"]["spec"]["containers"][0]["image"], "app:1");
  std::vector<json> patches =
      requests("PATCH", "/apis/apps/v1/namespaces/default/deployments/ours");
  ASSERT_EQ(patches.size(), 1u);
  // The patch is sent even in a dry run; dryRun=All is what tells the server to process it without
  // storing the result.
  EXPECT_NE(patches[0]["query"].get<std::string>().find("dryRun=All"), std::string::npos);
  EXPECT_NE(patches[0]["query"].get<std::string>().find("fieldManager=kestrova-cli"),
            std::string::npos);
  EXPECT_EQ(preview("set_image", Json::object()),
            "Set image on container <container> of <resource> <name> to <image>");
}

// Each scalable kind ends as `kubectl scale` leaves it.
TEST_F(WorkloadToolsTest, ScaleLeavesWhatKubectlScaleLeaves) {
  twins("Deployment");
  for (const std::string name : {"ours", "twin"}) {
    // A ReplicaSet has the same apiVersion, selector, template and replicas as the Deployment
    // built here, so only the kind needs changing.
    json rs = workload("Deployment", "rs-" + name);
    rs["kind"] = "ReplicaSet";
    ASSERT_NE(create(rs).find("created"), std::string::npos);
  }
  for (const auto& [res, prefix] :
       {std::pair<std::string, std::string>{"deployment", ""}, {"replicaset", "rs-"}}) {
    Call r = call(
        "scale_workload",
        {{"resource", res}, {"namespace", "default"}, {"name", prefix + "ours"}, {"replicas", 5}});
    ASSERT_FALSE(r.is_error) << r.text;
    ASSERT_NE(kubectl("scale " + res + "/" + prefix + "twin --replicas=5").find("scaled"),
              std::string::npos);
    EXPECT_EQ(get(res + "/" + prefix + "ours")["spec"], get(res + "/" + prefix + "twin")["spec"])
        << res;
    // Equal specs alone would also pass if both commands had done nothing, as both objects start
    // with 2 replicas.
    EXPECT_EQ(get(res + "/" + prefix + "ours")["spec"]["replicas"], 5) << res;
  }
}

TEST_F(WorkloadToolsTest, ScaleGoesThroughTheSubresource) {
  twins("StatefulSet");
  // A fraction is cut off, not rounded: 4.7 becomes 4 in the reply, in the patch body and in the
  // stored spec.
  Call r =
      call("scale_workload",
           {{"resource", "sts"}, {"namespace", "default"}, {"name", "ours"}, {"replicas", 4.7}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "StatefulSet default/ours scaled to 4 replicas.");
  ASSERT_NE(kubectl("scale statefulset/twin --replicas=4").find("scaled"), std::string::npos);
  EXPECT_EQ(get("sts/ours")["spec"], get("sts/twin")["spec"]);
  // Looked up before the next scaling adds a second patch to the same path. The path ends in
  // /scale, so the change goes to the subresource and not to the object itself.
  std::vector<json> patches =
      requests("PATCH", "/apis/apps/v1/namespaces/default/statefulsets/ours/scale");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["body"], R"({"spec":{"replicas":4}})");
  EXPECT_EQ(patches[0]["headers"]["content-type"], "application/merge-patch+json");
  // Zero is a valid size and must not be taken for a missing argument.
  ASSERT_FALSE(
      call("scale_workload",
           {{"resource", "sts"}, {"namespace", "default"}, {"name", "ours"}, {"replicas", 0}})
          .is_error);
  EXPECT_EQ(get("sts/ours")["spec"]["replicas"], 0);

  ASSERT_NE(create(workload("DaemonSet", "agent")).find("created"), std::string::npos);
  mark();
  struct Case {
    Json args;
    std::string error;
  };
  // The empty call complains about replicas, though resource and name are missing too. 4294967296
  // is 2^32, which would turn into 0 if cut to 32 bits and so scale the workload down to nothing;
  // it has to be refused instead.
  const Case cases[] = {
      {Json::object(), "missing required argument: replicas"},
      {{{"resource", "sts"}, {"namespace", "default"}, {"name", "ours"}, {"replicas", -1}},
       "replicas must be zero or greater (got -1)"},
      {{{"resource", "sts"}, {"namespace", "default"}, {"name", "ours"}, {"replicas", "3"}},
       "argument replicas must be an integer"},
      {{{"resource", "sts"},
        {"namespace", "default"},
        {"name", "ours"},
        {"replicas", 4294967296LL}},
       "argument replicas is out of range (got 4294967296)"},
      {{{"resource", "ds"}, {"namespace", "default"}, {"name", "agent"}, {"replicas", 1}},
       "DaemonSet has no scale subresource, so scale_workload cannot resize it. Scalable kinds "
       "are: Deployment, StatefulSet, ReplicaSet, "
       "ReplicationController."},
  };
  for (const Case& c : cases) EXPECT_EQ(call("scale_workload", c.args).text, c.error);
  auto log = api_->Requests();
  for (const json& e : *log) {
    if (e["seq"].get<size_t>() > mark_) {
      EXPECT_EQ(e["method"], "GET") << e["path"];
    }
  }
  // Still the 0 set before the mark, so none of the refused sizes got through.
  EXPECT_EQ(get("sts/ours")["spec"]["replicas"], 0);
  EXPECT_EQ(preview("scale_workload", Json::object()), "Scale <resource> <name> to 0 replicas");
  EXPECT_EQ(preview("scale_workload", {{"resource", "sts"},
                                       {"namespace", "db"},
                                       {"name", "pg"},
                                       {"replicas", 3},
                                       {"kube_context", "prod"}}),
            "Scale sts db/pg to 3 replicas on context prod");
}

TEST_F(WorkloadToolsTest, RestartStampsTheTemplateAsKubectlDoes) {
  const std::string key = "kubectl.kubernetes.io/restartedAt";
  // Outlives the loop: it ends up with the stamp of the last kind, DaemonSet, whose patch body is
  // checked afterwards.
  std::string at;
  for (const auto& [kind, res] : {std::pair<std::string, std::string>{"StatefulSet", "statefulset"},
                                  {"Deployment", "deployment"},
                                  {"DaemonSet", "daemonset"}}) {
    twins(kind);
    Call r = call("restart_workload",
                  {{"resource", res + "s"}, {"namespace", "default"}, {"name", "ours"}});
    ASSERT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(r.text,
              kind + " default/ours restarted; call rollout_status to wait for the new pods.");
    ASSERT_NE(kubectl("rollout restart " + res + "/twin").find("restarted"), std::string::npos);
    json ours = get(res + "/ours")["spec"], twin = get(res + "/twin")["spec"];
    at = ours["template"]["metadata"]["annotations"][key];
    // The two stamps are taken at different moments and may differ, so only their length is
    // compared, as a sign of the same time format. They are then erased from these local copies so
    // that the rest of the specs can be compared in full.
    EXPECT_EQ(at.size(), twin["template"]["metadata"]["annotations"][key].get<std::string>().size())
        << at;
    ours["template"]["metadata"]["annotations"].erase(key);
    twin["template"]["metadata"]["annotations"].erase(key);
    EXPECT_EQ(ours, twin) << kind;
    // Frees both names, as Deployments called ours and twin are created again after the loop.
    for (const std::string name : {"ours", "twin"})
      ASSERT_NE(kubectl("delete " + res + " " + name).find("deleted"), std::string::npos);
  }
  std::vector<json> patches = requests("PATCH", "/apis/apps/v1/namespaces/default/daemonsets/ours");
  ASSERT_EQ(patches.size(), 1u);
  // The patch carries the annotation and nothing else. Changing the pod template is what makes the
  // controller replace the pods.
  EXPECT_EQ(
      patches[0]["body"],
      R"({"spec":{"template":{"metadata":{"annotations":{"kubectl.kubernetes.io/restartedAt":")" +
          at + R"("}}}}})");
  EXPECT_EQ(patches[0]["headers"]["content-type"], "application/strategic-merge-patch+json");

  twins("Deployment");
  // No ReplicaSet is created directly in this test, so the name is that of one made on behalf of a
  // Deployment.
  const std::string rs_name =
      json::parse(kubectl("get rs -o json"))["items"][0]["metadata"]["name"];
  mark();
  EXPECT_EQ(
      call("restart_workload", {{"resource", "rs"}, {"namespace", "default"}, {"name", rs_name}})
          .text,
      "ReplicaSet does not roll its pods when its template changes, so the restart annotation "
      "would only edit the object without "
      "restarting anything. Restartable kinds are: Deployment, StatefulSet, DaemonSet.");
  auto log = api_->Requests();
  for (const json& e : *log) {
    if (e["seq"].get<size_t>() > mark_) {
      EXPECT_EQ(e["method"], "GET") << e["path"];
    }
  }
  EXPECT_EQ(preview("restart_workload", Json::object()),
            "Restart <resource> <name> (rolls every pod)");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
