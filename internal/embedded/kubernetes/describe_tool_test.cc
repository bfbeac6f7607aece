/*
 * Checks describe_resource mainly by running kubectl describe on the same objects and comparing
 * the two texts, so no expected output has to be stored. Objects are loaded from JSON, the tool
 * and kubectl each describe them, and ages are masked because the two sides run at different
 * moments. Literal checks are added where a comparison would prove too little or cannot be made:
 * secrets, the local time zone, malformed objects, and custom resources, which come back as JSON
 * with their newest events. The last test covers the age format on its own.
 */
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/kube/describer.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

// Ages are relative to the moment each side ran.
std::string maskAges(std::string s) {
  // An age is one or two number and unit pairs, or <unknown>, standing between separators. In "(x2
  // over 5m)" only 5m is replaced, since x2 has no unit. The separators are captured and put back,
  // so spacing still counts in the comparison.
  static const re2::RE2 age(R"((^|[ (])(\d+[smhdy](\d+[smhd])?|<unknown>)([ )\n]|$))");
  // A match consumes the separator after it, so of two neighbouring ages one pass replaces only
  // the first: "5m 10s" becomes "<age> 10s" and needs a second pass. The loop ends because <age>
  // itself does not match.
  while (RE2::GlobalReplace(&s, age, R"(\1<age>\4)") > 0) {
  }
  return s;
}

// A file that cannot be opened gives an empty string, which then makes json::parse throw in load.
std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(KESTROVA_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The resource is what the tool is asked for, in plural, singular or short form, while kubectl
// gets the singular. The comparisons thus also cover the tool's resolving of names. An empty ns
// marks a cluster-scoped object.
struct KindCase {
  std::string resource;
  std::string ns;
  std::string name;
  const char* kubectl;  // what kubectl is asked to describe
};

class DescribeToolTest : public KubeToolsTest {
 protected:
  // kubectl reads the zone from TZ: so must we, whatever an earlier test left.
  void SetUp() override {
    tzset();
    KubeToolsTest::SetUp();
  }
  void load(const std::string& file = "describe_objects.json") {
    // Searching for "rror" catches both "error" and "Error" in what the creation printed. Other
    // tests here check their objects in the same way.
    std::string out = create(json::parse(readTestdata(file)));
    ASSERT_EQ(out.find("rror"), std::string::npos) << out;
  }
  void expectKubectlText(const std::vector<KindCase>& cases);
};

// Describes each case with the tool and with kubectl and compares the texts.
void DescribeToolTest::expectKubectlText(const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(c.kubectl) + " " + c.name);
    Json args = {{"resource", c.resource}, {"name", c.name}};
    // The argument is left out altogether for cluster-scoped kinds, as a caller would do.
    if (!c.ns.empty()) args["namespace"] = c.ns;
    Call got = call("describe_resource", args);
    // A tool error ends the whole list of cases, while a differing text further down is recorded
    // and the next case still runs.
    ASSERT_FALSE(got.is_error) << got.text;
    const std::string cmd =
        std::string("describe ") + c.kubectl + " " + c.name + (c.ns.empty() ? "" : " -n " + c.ns);
    std::string want = kubectl(cmd);
    // kubectl prints the keys of a ConfigMap or Secret, and a limit's
    // resources, in an order that changes from run to run; ours
    // are sorted. Asked a few times,
    // kubectl prints them sorted too.
    const bool map_order = std::string_view(c.kubectl) == "secret" ||
                           std::string_view(c.kubectl) == "configmap" ||
                           std::string_view(c.kubectl) == "namespace";
    // Stops at the first output that agrees, so the extra runs cost time only when the order
    // differs. A real difference survives all 30 tries and is reported below. Other kinds get no
    // second chance.
    for (int i = 0; map_order && i < 30 && maskAges(want) != maskAges(got.text); ++i)
      want = kubectl(cmd);
    EXPECT_EQ(maskAges(got.text), maskAges(want));
  }
}

TEST_F(DescribeToolTest, EachKindReadsAsKubectlDescribe) {
  load("describe_objects.json");
  // The Deployment's ReplicaSet is named by the controller of the fake.
  std::string rs = kubectl("get rs -n shop -o jsonpath={.items[0].metadata.name}");
  // An empty name means that no ReplicaSet was there to describe, and the rs case would then say
  // nothing about the tool.
  ASSERT_FALSE(rs.empty());
  expectKubectlText({
      {"pod", "shop", "web-0", "pod"},
      {"deployments", "shop", "web", "deployment"},
      {"rs", "shop", rs, "replicaset"},
      {"statefulset", "shop", "db", "statefulset"},
      {"ds", "shop", "agent", "daemonset"},
      {"jobs", "shop", "migrate", "job"},
      {"cronjob", "shop", "nightly", "cronjob"},
      {"svc", "shop", "web", "service"},
      {"nodes", "", "node-1", "node"},
      {"namespace", "", "shop", "namespace"},
      {"configmap", "shop", "cfg", "configmap"},
      {"secret", "shop", "db", "secret"},
      {"sa", "shop", "runner", "serviceaccount"},
      {"pvc", "shop", "data-db-0", "persistentvolumeclaim"},
      {"ingress", "shop", "web", "ingress"},
  });
}

// Other states of each kind: waiting and unscheduled pods, events with an
// event time and a series or no time at all, taints, roles, extended and
// huge-page resources, indexed and owned jobs, a load balancer, a pending
// claim, an ingress with only a default backend.
TEST_F(DescribeToolTest, OtherStatesReadAsKubectlDescribe) {
  load("describe_more_objects.json");
  // A rolled-out Deployment: the old ReplicaSet keeps a replica, as in the
  // middle of a rollout.
  ASSERT_EQ(
      create(
          json::parse(
              R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "api", "namespace": "shop2"},
      "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "api"}},
               "strategy": {"type": "Recreate"},
               "template": {"metadata": {"labels": {"app": "api"}}, "spec": {"containers": [{"name": "app", "image": "app:1"}]}}}})"))
          .find("rror"),
      std::string::npos);
  // The name must be read before the image changes, while this is the only ReplicaSet with the
  // label app=api. Afterwards the first item could be either of two.
  std::string old_rs = kubectl("get rs -n shop2 -l app=api -o jsonpath={.items[0].metadata.name}");
  ASSERT_FALSE(old_rs.empty());
  // A new image changes the pod template, and that is what gives the Deployment a second
  // ReplicaSet. The app before the equals sign is the container's name.
  ASSERT_NE(kubectl("set image deployment/api -n shop2 app=app:2").find("image updated"),
            std::string::npos);
  ASSERT_NE(kubectl("scale rs " + old_rs + " -n shop2 --replicas=1").find("scaled"),
            std::string::npos);
  // One whose ReplicaSet is gone.
  ASSERT_EQ(
      create(
          json::parse(
              R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "bare", "namespace": "shop2"},
      "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "bare"}},
               "template": {"metadata": {"labels": {"app": "bare"}}, "spec": {"containers": [{"name": "b", "image": "b"}]}}}})"))
          .find("rror"),
      std::string::npos);
  ASSERT_NE(kubectl("delete rs -n shop2 -l app=bare").find("deleted"), std::string::npos);
  expectKubectlText({
      {"deploy", "shop2", "api", "deployment"},
      {"deployment", "shop2", "bare", "deployment"},
      {"pods", "shop2", "pending-0", "pod"},
      {"services", "shop2", "lb", "service"},
      {"nodes", "", "node-3", "node"},
      {"nodes", "", "node-2", "node"},
      {"jobs", "shop2", "indexed", "job"},
      {"cronjobs", "shop2", "sleepy", "cronjob"},
      {"pvc", "shop2", "pending-claim", "persistentvolumeclaim"},
      {"ingresses", "shop2", "default-only", "ingress"},
      {"serviceaccounts", "shop2", "bare", "serviceaccount"},
      {"sts", "shop2", "cache", "statefulset"},
      {"replicasets", "shop2", "solo", "replicaset"},
      {"ns", "", "shop2", "namespace"},
      {"cm", "shop2", "bin", "configmap"},
      {"secrets", "shop2", "empty", "secret"},
  });
}

// A namespace's quotas (one scoped, one with a resource nothing uses yet)
// and limit ranges (a limit setting only some columns, one with several
// resources), and one with neither.
TEST_F(DescribeToolTest, NamespaceQuotasAndLimitsReadAsKubectlDescribe) {
  // The quantities are written in unusual but valid forms on purpose, so the tool must print them
  // as kubectl does: 2000m is 2 CPUs, 1048576Ki is 1Gi and 0.5Gi is 512Mi. The count/jobs.batch
  // entry has a hard limit but no used value.
  ASSERT_EQ(create(json::parse(R"({"kind": "List", "apiVersion": "v1", "items": [
    {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "budget"}},
    {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "plain"}},
    {"apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": "pods-only", "namespace": "budget"},
     "spec": {"hard": {"pods": "10"}, "scopes": ["NotTerminating", "BestEffort"]},
     "status": {"hard": {"pods": "10"}, "used": {"pods": "3"}}},
    {"apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": "compute", "namespace": "budget"},
     "spec": {"hard": {"requests.cpu": "2000m", "requests.memory": "1048576Ki", "count/jobs.batch": "5"}},
     "status": {"hard": {"requests.cpu": "2000m", "requests.memory": "1048576Ki", "count/jobs.batch": "5"},
                "used": {"requests.cpu": "500m", "requests.memory": "0.5Gi"}}},
    {"apiVersion": "v1", "kind": "LimitRange", "metadata": {"name": "defaults", "namespace": "budget"},
     "spec": {"limits": [
       {"type": "Container", "default": {"cpu": "500m", "memory": "512Mi"}, "defaultRequest": {"cpu": "0.25"},
        "max": {"cpu": "2"}, "maxLimitRequestRatio": {"memory": "2"}},
       {"type": "PersistentVolumeClaim", "min": {"storage": "1Gi"}}]}}
  ]})"))
                .find("rror"),
            std::string::npos);
  expectKubectlText({
      {"namespace", "", "budget", "namespace"},
      {"ns", "", "plain", "namespace"},
  });
  // Checks directly that the quota appears under its name, on an indented line of its own, so the
  // test does not rest on the comparison alone.
  Call got = call("describe_resource", {{"resource", "namespace"}, {"name", "budget"}});
  EXPECT_NE(got.text.find("  compute\n"), std::string::npos) << got.text;
}

// Ephemeral containers, spread constraints (by labels and by expressions,
// and none), and the volume kinds beyond the common ones: downward API
// items, NFS, CSI with and without attributes, ephemeral claims bound and
// not, with labels, annotations and a data source, and without a template.
TEST_F(DescribeToolTest, PodExtrasReadAsKubectlDescribe) {
  load("describe_pod_extras.json");
  expectKubectlText({
      {"pod", "default", "vols", "pod"},
      {"pod", "default", "vols2", "pod"},
  });
}

// Times print in the local zone: one with a half-hour offset, on both sides.
TEST_F(DescribeToolTest, TimesReadInTheLocalZone) {
  {
    // The inner block limits the changed zone to this part of the test. Setting TZ is not enough
    // for this process, because the C library picks up the new value at the tzset call.
    lib::testing::ScopedEnv tz{{{"TZ", "Asia/Kolkata"}}};
    tzset();
    load("describe_objects.json");
    expectKubectlText({
        {"pod", "shop", "web-0", "pod"},
        {"jobs", "shop", "migrate", "job"},
        {"cronjob", "shop", "nightly", "cronjob"},
        {"nodes", "", "node-1", "node"},
    });
    Call pod =
        call("describe_resource", {{"resource", "pod"}, {"namespace", "shop"}, {"name", "web-0"}});
    // Two texts that both ignored TZ would still agree, so one time is spelled out: 15:30:01 at
    // +0530 is 10:00:01 in UTC.
    EXPECT_NE(pod.text.find("Start Time:       Tue, 04 Mar 2025 15:30:01 +0530"), std::string::npos)
        << pod.text;
  }
  // Has to come after the closing brace, when the scoped variable is gone. Inside the block it
  // would only load the same zone again and leave it in place for later code in this process.
  tzset();
}

// Objects a server might send with members of the wrong type still render:
// a member that is not what the kind declares reads as absent.
TEST_F(DescribeToolTest, MistypedMembersRenderAsAbsent) {
  // Numbers such as 1e300 fit a double but no integer type, and converting them unchecked is
  // undefined behaviour in C++, so they must be caught first. The pod on-odd is not described
  // itself; it sits on odd-node so that describing the node has to cope with its CPU requests of
  // 1e400 and 9999999999999999999999.
  ASSERT_EQ(create(json::parse(R"({"kind": "List", "apiVersion": "v1", "items": [
    {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "odd", "namespace": "default", "labels": {"a": 1}, "ownerReferences": "x"},
     "spec": {"containers": [{"name": 5, "image": ["x"], "ports": [{"containerPort": -1e300}], "env": [{"name": "A", "valueFrom": 3}], "resources": {"limits": {"cpu": 2}},
                              "livenessProbe": {"httpGet": {"port": {"x": 1}}}, "volumeMounts": [{"mountPath": 1}]}, "junk"],
              "volumes": [{"name": "v", "projected": {"sources": [{"serviceAccountToken": {}}, 7]}}], "tolerations": [3, {"key": "t", "tolerationSeconds": 1e300}], "priority": "high"},
     "status": {"phase": 7, "podIPs": [1], "conditions": "no", "containerStatuses": [{"name": 5, "state": {"terminated": {"exitCode": "x"}}}]}},
    {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "odd-node"},
     "spec": {"taints": [{"key": 1}], "podCIDRs": "x"},
     "status": {"capacity": {"cpu": 4, "memory": "lots"}, "allocatable": [], "conditions": [{"type": []}], "addresses": {}, "nodeInfo": "x"}},
    {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "on-odd", "namespace": "default"},
     "spec": {"nodeName": "odd-node", "containers": [{"name": "c", "image": "i", "resources": {"requests": {"cpu": "1e400", "memory": "-1"}}}],
              "initContainers": [{"name": "i", "resources": {"requests": {"cpu": "9999999999999999999999"}}}]}, "status": {"phase": "Running"}},
    {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "odd", "namespace": "default"},
     "spec": {"replicas": "3", "selector": {"matchLabels": "app", "matchExpressions": [{"key": "k", "operator": "In", "values": "v"}]},
              "strategy": {"rollingUpdate": {"maxSurge": {}}}, "template": {"spec": {"containers": {}}}}},
    {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "odd", "namespace": "default"},
     "spec": {"ports": [{"port": 1e300, "nodePort": -1e300, "targetPort": {}}], "clusterIPs": [1, 2], "selector": []}},
    {"apiVersion": "networking.k8s.io/v1", "kind": "Ingress", "metadata": {"name": "odd", "namespace": "default"},
     "spec": {"rules": [{"http": {"paths": [{"backend": {"service": {"port": "x"}}}, 4]}}], "tls": [{"hosts": "h"}]}}]})"))
                .find("rror"),
            std::string::npos);
  // There is no comparison with kubectl here. It is enough that the call succeeds and that the
  // text begins as a description does.
  for (const auto& [resource, name] :
       std::vector<std::pair<std::string, std::string>>{{"pods", "odd"},
                                                        {"nodes", "odd-node"},
                                                        {"deployments", "odd"},
                                                        {"services", "odd"},
                                                        {"ingresses", "odd"}}) {
    Json args = {{"resource", resource}, {"name", name}};
    if (resource != "nodes") args["namespace"] = "default";
    Call got = call("describe_resource", args);
    EXPECT_FALSE(got.is_error) << resource << ": " << got.text;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(got.text.rfind("Name:", 0), 0u) << got.text;
  }
}

TEST_F(DescribeToolTest, SecretShowsSizesNeverValues) {
  load();
  Call got =
      call("describe_resource", {{"resource", "secrets"}, {"namespace", "shop"}, {"name", "db"}});
  ASSERT_FALSE(got.is_error) << got.text;
  // The size counts the characters of the plain value, 7 here, and not the longer form in which a
  // Secret's data is stored.
  EXPECT_NE(got.text.find("password:  7 bytes"), std::string::npos) << got.text;
  // Both spellings of the value are searched for, since showing either one would give it away.
  EXPECT_EQ(got.text.find("hunter2"), std::string::npos);
  EXPECT_EQ(got.text.find("aHVudGVyMg"), std::string::npos);
}

// kubectl prints the token itself for a secret of this type. The tool differs from it
// deliberately, so this kind is checked by literal text and is not among the compared cases.
TEST_F(DescribeToolTest, ServiceAccountTokenIsCountedNotShown) {
  ASSERT_EQ(
      create(
          json::parse(
              R"({"apiVersion": "v1", "kind": "Secret", "type": "kubernetes.io/service-account-token",
      "metadata": {"name": "tok", "namespace": "default", "annotations": {"kubernetes.io/service-account.name": "x"}},
      "data": {"token": "c2VjcmV0LXRva2Vu", "ca.crt": "Y2E="}})"))
          .find("rror"),
      std::string::npos);
  Call got = call("describe_resource",
                  {{"resource", "secret"}, {"namespace", "default"}, {"name", "tok"}});
  ASSERT_FALSE(got.is_error) << got.text;
  // The stored string has 16 characters and the token 12, so a count of 12 shows that the size is
  // taken after decoding.
  EXPECT_NE(got.text.find("token:   12 bytes"), std::string::npos) << got.text;
  EXPECT_EQ(got.text.find("secret-token"), std::string::npos) << got.text;
}

TEST_F(DescribeToolTest, MissingObjectAndNamespaceAreRefused) {
  Call missing = call("describe_resource",
                      {{"resource", "pods"}, {"namespace", "default"}, {"name", "ghost"}});
  EXPECT_TRUE(missing.is_error);
  // The object is named by its resolved resource and by namespace and name, followed by the
  // server's own message.
  EXPECT_EQ(missing.text, "failed to describe pods default/ghost: pods \"ghost\" not found");
  // The short name po is resolved first, which is why the refusal speaks of pods. Without a
  // namespace the tool stops there and does not guess one.
  Call no_ns = call("describe_resource", {{"resource", "po"}, {"name", "web"}});
  EXPECT_TRUE(no_ns.is_error);
  EXPECT_EQ(no_ns.text, "pods is namespaced: argument namespace is required");
}

// Holds the definition alone; the Widget is created in a second step, once the server knows the
// kind. Preserving unknown fields keeps the server from pruning spec.size, which the test reads
// back.
json crdAndWidget() {
  return json::parse(R"({"kind": "List", "apiVersion": "v1", "items": [
    {"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition", "metadata": {"name": "widgets.example.com"},
     "spec": {"group": "example.com", "scope": "Namespaced", "names": {"plural": "widgets", "singular": "widget", "kind": "Widget"},
              "versions": [{"name": "v1", "served": true, "storage": true, "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}}]})");
}

// `count` events about the object with `uid`, the i-th last seen at minute
// i; the events of another uid are added too and must never show.
json eventsFor(const std::string& uid, int count) {
  json list = {{"kind", "List"}, {"apiVersion", "v1"}, {"items", json::array()}};
  // The two extra events come last and so have the latest times. If the uid were ignored, they
  // would head the list, where the test would notice them.
  for (int i = 0; i < count + 2; ++i) {
    const bool other = i >= count;
    char when[32];
    // Minutes carry over into hours: event 249 gets 10 + 4 hours and minute 9, so 14:09. The hour
    // stays valid up to event 839, at 23:59.
    std::snprintf(when, sizeof when, "2025-03-04T%02d:%02d:00Z", 10 + i / 60, i % 60);
    // Kind, namespace and name are the same for both groups, so only the uid can separate them.
    // The reason Stale or Tick lets the test see which group a returned event came from.
    list["items"].push_back(
        {{"apiVersion", "v1"},
         {"kind", "Event"},
         {"metadata", {{"name", "e" + std::to_string(i)}, {"namespace", "default"}}},
         {"involvedObject",
          {{"kind", "Widget"},
           {"namespace", "default"},
           {"name", "w"},
           {"uid", other ? "dead" : uid}}},
         {"reason", other ? "Stale" : "Tick"},
         {"message", "tick " + std::to_string(i)},
         {"type", "Normal"},
         {"count", 1},
         {"source", {{"component", "widget-controller"}}},
         {"lastTimestamp", when}});
  }
  return list;
}

TEST_F(DescribeToolTest, CustomResourceFallsBackToObjectAndNewestEvents) {
  ASSERT_EQ(create(crdAndWidget()).find("rror"), std::string::npos);
  ASSERT_EQ(
      create(
          json::parse(
              R"({"apiVersion": "example.com/v1", "kind": "Widget", "metadata": {"name": "w", "namespace": "default"}, "spec": {"size": 3}})"))
          .find("rror"),
      std::string::npos);
  // The server assigns the uid, so the events can be built only after the Widget exists.
  std::string uid = kubectl("get widgets w -n default -o jsonpath={.metadata.uid}");
  ASSERT_FALSE(uid.empty());
  // 250 events are more than the default limit of 200, so the default cuts the list too.
  ASSERT_EQ(create(eventsFor(uid, 250)).find("rror"), std::string::npos);

  // A null limit stands for leaving the argument out. 0, -3 and the string "7" all fall back to
  // 200, and 5 cuts the list to five. With 300 all 250 events come back, yet the note still shows
  // the limit that was asked for.
  struct LimitCase {
    Json limit;
    int64_t returned;
    int64_t limit_shown;
  } limits[] = {{nullptr, 200, 200}, {0, 200, 200}, {-3, 200, 200},
                {"7", 200, 200},     {5, 5, 5},     {300, 250, 300}};
  for (const LimitCase& c : limits) {
    SCOPED_TRACE(c.limit.dump());
    Json args = {{"resource", "widgets"}, {"namespace", "default"}, {"name", "w"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    Call got = call("describe_resource", args);
    ASSERT_FALSE(got.is_error) << got.text;
    json out = json::parse(got.text);
    EXPECT_EQ(out["object"]["spec"]["size"], 3);
    // Part of the trimming: the server's field bookkeeping is dropped from the object.
    EXPECT_FALSE(out["object"]["metadata"].contains("managedFields"));
    EXPECT_EQ(out["eventsReturned"], c.returned);
    // The total does not depend on the limit, and it is 250, not 252, because the two events of
    // the other uid are not counted.
    EXPECT_EQ(out["eventsMatched"], 250);
    ASSERT_EQ(out["events"].size(), static_cast<size_t>(c.returned));
    // Newest first: the last event made is the latest seen.
    EXPECT_EQ(out["events"][0]["message"], "tick 249");
    // The event's source object is flattened to its component name.
    EXPECT_EQ(out["events"][0]["source"], "widget-controller");
    for (const json& e : out["events"]) EXPECT_EQ(e["reason"], "Tick");
    EXPECT_EQ(
        out["note"],
        "kubectl has no bespoke describer for Widget, so this is the trimmed object plus its " +
            std::to_string(c.returned) + " most recent of 250 events (limit=" +
            std::to_string(c.limit_shown) + ") rather than kubectl's rendered describe output.");
  }
}

TEST_F(DescribeToolTest, Previews) {
  EXPECT_EQ(
      preview(
          "describe_resource",
          {{"resource", "pods"}, {"namespace", "shop"}, {"name", "web"}, {"kube_context", "prod"}}),
      "Describe pods shop/web on context prod");
  // A number given as the resource counts as missing. With no namespace the name stands alone,
  // without a slash.
  EXPECT_EQ(preview("describe_resource", {{"resource", 3}}), "Describe <resource> <name>");
}

TEST(HumanDuration, ReadsAsKubectlAges) {
  using std::chrono::seconds;
  // The cases show where the format changes. One second in the future still reads as 0s, but five
  // are invalid. 119 seconds stay seconds, while 150 become 2m30s. The smaller unit disappears as
  // the age grows: 15m, 8h and 9d stand alone. Years have 365 days, so 800 days are 2 times 365
  // plus 70, or 2y70d.
  const struct {
    int64_t secs;
    const char* want;
  } cases[] = {
      {-5, "<invalid>"},      {-1, "0s"},          {0, "0s"},         {119, "119s"},
      {150, "2m30s"},         {300, "5m"},         {900, "15m"},      {3 * 3600 + 5 * 60, "3h5m"},
      {8 * 3600, "8h"},       {50 * 3600, "2d2h"}, {9 * 86400, "9d"}, {800 * 86400, "2y70d"},
      {9 * 365 * 86400, "9y"}};
  for (const auto& c : cases)
    EXPECT_EQ(lib::kube::HumanDuration(seconds(c.secs)), c.want) << c.secs;
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
