/*
 * Compares the node and pod tools with what kubectl reports from the same API server: first the
 * list and detail views, then the metrics tools. Each test gets its expected values from literals,
 * from a kubectl object or from kubectl's raw output, and sets them against the text of a tool
 * call. The metrics tools have two forms, the server's own bytes while metrics are on and a
 * substitute built from node status or pod spec while they are not; api_->SetMetrics picks which
 * one a test sees. Pod metrics tests must call applyPod first, and the last test reads the request
 * log after its calls.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/base/timefmt.h"
#include "lib/kube/quantity.h"
#include "lib/kube/typed.h"

namespace kestrova::embedded::kubernetes {
namespace {

class NodeToolsTest : public KubeToolsTest {
 protected:
  // The quantities are written in forms that are not canonical, so that FallbacksWithoutMetrics
  // can see them rewritten: 0.5 becomes 500m, 131072Ki becomes 128Mi (131072 / 1024) and 1000m
  // becomes 1. The container side has no resources at all, which covers empty requests and limits.
  // A failed assertion here returns from this helper only, and the calling test goes on.
  void applyPod() {
    Call c = call("apply_resource", {{"manifest", R"(apiVersion: v1
kind: Pod
metadata: {name: web, namespace: default}
spec:
  nodeName: node-1
  containers:
  - name: app
    image: nginx
    resources: {requests: {cpu: "0.5", memory: 131072Ki}, limits: {cpu: 1000m}}
  - name: side
    image: busybox
)"}});
    ASSERT_FALSE(c.is_error) << c.text;
  }
};

// An age cannot stand as a literal in the expected JSON, so it is worked out from the creation
// time of the object kubectl returned. A node without a creation time is expected to show an empty
// age.
std::string localAge(const nlohmann::json& node) {
  lib::kube::MetaView m = lib::kube::MetaOf(node);
  return m.created ? lib::kube::AgeText(*m.created) : "";
}

TEST_F(NodeToolsTest, ListAndGetAgreeWithKubectl) {
  // Entries are paired by index, so the checks rely on kubectl and list_nodes giving the nodes in
  // the same order.
  nlohmann::json nodes = nlohmann::json::parse(kubectl("get nodes -o json"))["items"];
  nlohmann::json list = nlohmann::json::parse(call("list_nodes", Json::object()).text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], nlohmann::json::parse(R"({"age":")" + localAge(nodes[0]) + R"(",
      "allocatable":{"cpu":"3800m","memory":"15189404Ki","pods":"110"},
      "capacity":{"cpu":"4","memory":"16301468Ki","pods":"110"},
      "conditions":[{"status":"True","type":"Ready"}],
      "labels":{"kubernetes.io/hostname":"node-1"},"name":"node-1"})"));
  // No labels, no pods figure, nothing "True".
  EXPECT_EQ(list[1]["labels"], nullptr);
  // A figure the node does not report comes back as "0", so the key is present in the result
  // either way.
  EXPECT_EQ(list[1]["capacity"]["pods"], "0");
  // The list keeps conditions whose status is "True". The two that node-2 has, False and Unknown
  // as the detail below shows, are both dropped, and what remains is an empty array and not null.
  EXPECT_EQ(list[1]["conditions"], nlohmann::json::array());

  // Unlike the list, the detail view keeps conditions of any status and adds the message, as empty
  // text where there is none.
  nlohmann::json detail = nlohmann::json::parse(call("get_node", {{"name", "node-2"}}).text);
  EXPECT_EQ(detail["conditions"], nlohmann::json::parse(R"([
      {"message":"kubelet has sufficient memory available","status":"False","type":"MemoryPressure"},
      {"message":"","status":"Unknown","type":"Ready"}])"));
  EXPECT_EQ(detail["taints"], nullptr);
  EXPECT_EQ(detail["addresses"][0],
            nlohmann::json::parse(R"({"address":"10.0.0.2","type":"InternalIP"})"));
  // The time is shown in the local zone, so a literal would hold on some machines only; the same
  // helper converts kubectl's timestamp.
  EXPECT_EQ(detail["createdAt"],
            lib::kube::LocalTimeText(nodes[1]["metadata"]["creationTimestamp"].get<std::string>()));
  EXPECT_EQ(detail["nodeInfo"]["kubeletVersion"], nodes[1]["status"]["nodeInfo"]["kubeletVersion"]);
  EXPECT_EQ(call("get_node", {{"name", "nope"}}).text,
            R"(failed to get node nope: nodes "nope" not found)");
  // A preview has to give a text even when the required name is absent, so the name shows as empty
  // quotes and not as an error.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "get_node", Json::object()),
            R"(Get details of node "")");
}

// The summaries and details read every field from what kubectl get -o json
// shows of the same nodes, after kubectl has tainted, annotated and given
// one node quantities in a form that is not canonical.
TEST_F(NodeToolsTest, ViewsFollowKubectlsObjects) {
  // One taint has a value and the other only a key and an effect, so both shapes pass through the
  // taints field.
  kubectl("taint node node-1 a=1:NoSchedule b:NoExecute");
  kubectl("annotate node node-1 note=x");
  // A merge patch replaces only the keys it names and keeps the others. The values are chosen so
  // that the canonical form differs from the text sent: 2000m is 2, and 1e2 is 100.
  std::string out = kubectl(
      R"(patch node node-2 --subresource status --type merge -p '{"status":{"capacity":{"cpu":"2000m","memory":"4194304Ki"},"allocatable":{"pods":"1e2"}}}')");
  nlohmann::json nodes = nlohmann::json::parse(kubectl("get nodes -o json"))["items"];
  // If the server had stored the canonical form itself, the rest of the test would no longer show
  // that the tools convert quantities. The patch output is printed to explain a failure.
  ASSERT_EQ(nodes[1]["status"]["capacity"]["cpu"], "2000m") << out;
  // The tools show a missing map and an empty one alike, as null, so both are folded together
  // here.
  auto orNull = [](const nlohmann::json& v) {
    return v.is_object() && !v.empty() ? v : nlohmann::json();
  };
  // Rebuilds the three figures the tools show from a capacity or allocatable object. A missing one
  // becomes "0", and a present one is parsed and printed again, so "2000m" turns into "2".
  auto figures = [](const nlohmann::json& list) {
    nlohmann::json f = nlohmann::json::object();
    for (const char* k : {"cpu", "memory", "pods"}) {
      std::string q = list.value(k, "");
      f[k] = q.empty() ? "0" : lib::kube::ParseQuantity(q)->String();
    }
    return f;
  };
  nlohmann::json list = nlohmann::json::parse(call("list_nodes", Json::object()).text);
  ASSERT_EQ(list.size(), nodes.size());
  // Whole objects are compared for each node, so a field that is added, lost or renamed in a view
  // fails here as surely as a wrong value.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const nlohmann::json& n = nodes[i];
    nlohmann::json conditions = nlohmann::json::array(), all = nlohmann::json::array(),
                   addresses = nlohmann::json::array();
    // One pass builds both expected forms: the True conditions without messages for the list, and
    // the full set with messages for the detail.
    for (const auto& c : n["status"]["conditions"]) {
      if (c["status"] == "True") conditions.push_back({{"status", "True"}, {"type", c["type"]}});
      all.push_back(
          {{"message", c.value("message", "")}, {"status", c["status"]}, {"type", c["type"]}});
    }
    for (const auto& a : n["status"]["addresses"]) addresses.push_back(a);
    const nlohmann::json& info = n["status"]["nodeInfo"];
    const std::string name = n["metadata"]["name"];
    EXPECT_EQ(list[i],
              (nlohmann::json{{"age", localAge(n)},
                              {"allocatable", figures(n["status"]["allocatable"])},
                              {"capacity", figures(n["status"]["capacity"])},
                              {"conditions", conditions},
                              {"labels", orNull(n["metadata"].value("labels", nlohmann::json()))},
                              {"name", name}}));
    nlohmann::json detail = nlohmann::json::parse(call("get_node", {{"name", name}}).text);
    EXPECT_EQ(detail,
              (nlohmann::json{
                  {"addresses", addresses},
                  {"allocatable", figures(n["status"]["allocatable"])},
                  {"annotations", orNull(n["metadata"].value("annotations", nlohmann::json()))},
                  {"capacity", figures(n["status"]["capacity"])},
                  {"conditions", all},
                  {"createdAt",
                   lib::kube::LocalTimeText(n["metadata"]["creationTimestamp"].get<std::string>())},
                  {"labels", orNull(n["metadata"].value("labels", nlohmann::json()))},
                  {"name", name},
                  {"nodeInfo",
                   {{"architecture", info["architecture"]},
                    {"containerRuntimeVersion", info["containerRuntimeVersion"]},
                    {"kernelVersion", info["kernelVersion"]},
                    {"kubeletVersion", info["kubeletVersion"]},
                    {"osImage", info["osImage"]}}},
                  {"taints", n["spec"].value("taints", nlohmann::json())}}))
        << name;
    nlohmann::json fallback = {{"allocatable", figures(n["status"]["allocatable"])},
                               {"capacity", figures(n["status"]["capacity"])},
                               {"name", name},
                               {"source", "node-status"}};
    // With metrics off the tool must answer from node status. They are turned on again in each
    // pass, so the setting does not carry over to the next node.
    ASSERT_OK(api_->SetMetrics("off"));
    EXPECT_EQ(nlohmann::json::parse(call("get_node_metrics", {{"name", name}}).text), fallback);
    ASSERT_OK(api_->SetMetrics("on"));
  }
  // The loop takes its expected figures from ParseQuantity, so an error in that parser could hide
  // there. These literals check the two patched values independently of it.
  EXPECT_EQ(list[1]["capacity"]["cpu"], "2");
  EXPECT_EQ(list[1]["allocatable"]["pods"], "100");
}

TEST_F(NodeToolsTest, MetricsPassTheServersBytes) {
  applyPod();
  struct Case {
    std::string tool;
    Json args;
    std::string path;
  };
  // The name 7 is not a string, and the expected path shows it treated as absent: the tool reads
  // the whole node collection and reports no error.
  const Case cases[] = {
      {"get_node_metrics", {{"name", "node-1"}}, "/apis/metrics.k8s.io/v1beta1/nodes/node-1"},
      {"get_node_metrics", {{"name", 7}}, "/apis/metrics.k8s.io/v1beta1/nodes"},
      {"get_pod_metrics",
       {{"namespace", "default"}, {"name", "web"}},
       "/apis/metrics.k8s.io/v1beta1/namespaces/default/pods/web"},
      {"get_pod_metrics",
       {{"namespace", "default"}},
       "/apis/metrics.k8s.io/v1beta1/namespaces/default/pods"},
  };
  for (const Case& c : cases) {
    Call r = call(c.tool, c.args);
    EXPECT_FALSE(r.is_error) << r.text;
    // The texts are compared unparsed, so decoding and printing the JSON again would fail even
    // with equal values, for instance through a change of spacing or key order.
    EXPECT_EQ(r.text, kubectl("get --raw " + c.path)) << c.path;
  }
  // kubectl top of every version reads the same figures.
  nlohmann::json node = nlohmann::json::parse(call("get_node_metrics", {{"name", "node-1"}}).text);
  nlohmann::json podm = nlohmann::json::parse(
      call("get_pod_metrics", {{"namespace", "default"}, {"name", "web"}}).text);
  const std::string cpu = node["usage"]["cpu"], side_cpu = podm["containers"][1]["usage"]["cpu"];
  // The figure for side was read by position, so this confirms that the second container is the
  // one looked for in the output of kubectl top.
  ASSERT_EQ(podm["containers"][1]["name"], "side");
  // Each kubectl binary must be installed under this path. The space after the figure in the
  // expected texts makes the whole column match, not just the start of a longer value.
  for (const char* v : {"1.27", "1.28", "1.29", "1.30", "1.31", "1.32", "1.33"}) {
    const std::string bin = std::string("/usr/lib/google-cloud-sdk/bin/kubectl.") + v;
    std::string top = kubectl("top node --no-headers", bin);
    EXPECT_TRUE(top.starts_with("node-1   " + cpu + " ")) << v << "\n" << top;
    std::string pods = kubectl("top pod web -n default --containers --no-headers", bin);
    EXPECT_NE(pods.find("web   side   " + side_cpu + " "), std::string::npos) << v << "\n" << pods;
  }
}

TEST_F(NodeToolsTest, FallbacksWithoutMetrics) {
  applyPod();
  // Metrics that are switched off and metrics that answer 503 must lead to the same substitute, so
  // both modes run through identical checks.
  for (const char* mode : {"off", "503"}) {
    ASSERT_OK(api_->SetMetrics(mode));
    nlohmann::json node =
        nlohmann::json::parse(call("get_node_metrics", {{"name", "node-1"}}).text);
    EXPECT_EQ(node, nlohmann::json::parse(
                        R"({"allocatable":{"cpu":"3800m","memory":"15189404Ki","pods":"110"},
        "capacity":{"cpu":"4","memory":"16301468Ki","pods":"110"},"name":"node-1","source":"node-status"})"))
        << mode;
    nlohmann::json all = nlohmann::json::parse(call("get_node_metrics", Json::object()).text);
    // Without a name the substitute is a bare array with one entry for each of the two nodes.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["source"], "node-status");
    EXPECT_EQ(call("get_node_metrics", {{"name", "nope"}}).text,
              R"(failed to get node nope: nodes "nope" not found)");

    nlohmann::json pod = nlohmann::json::parse(
        call("get_pod_metrics", {{"namespace", "default"}, {"name", "web"}}).text);
    // The spec's quantities appear in canonical form, and the container without resources keeps
    // empty objects for both keys.
    EXPECT_EQ(pod, nlohmann::json::parse(R"({"containers":[
        {"limits":{"cpu":"1"},"name":"app","requests":{"cpu":"500m","memory":"128Mi"}},
        {"limits":{},"name":"side","requests":{}}],
        "name":"web","namespace":"default","node":"node-1","phase":"","source":"pod-spec"})"))
        << mode;
    nlohmann::json page = nlohmann::json::parse(
        call("get_pod_metrics", {{"namespace", "default"}, {"limit", 0}}).text);
    // A limit of 0 means the default of 200. The pod list is a page object with items and a limit,
    // unlike the bare array for nodes.
    EXPECT_EQ(page["limit"], 200);
    EXPECT_EQ(page["items"][0]["source"], "pod-spec");
    EXPECT_EQ(call("get_pod_metrics", {{"namespace", "default"}, {"name", "gone"}}).text,
              R"(failed to get pod default/gone: pods "gone" not found)");
  }
  // Arguments that are not given appear as placeholders in angle brackets, and a missing name
  // turns the text into one about every pod.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "get_pod_metrics", {{"name", "web"}}),
            "Read resource usage for pod <namespace>/web");
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "get_pod_metrics", Json::object()),
            "Read resource usage for every pod in namespace <namespace>");
}

// The fake resolves dot segments as a normalising proxy would, so a name
// spliced into the metrics path would read the secrets.
TEST_F(NodeToolsTest, MetricsNamesCannotLeaveTheirPaths) {
  ASSERT_FALSE(call("apply_resource", {{"manifest",
                                        "apiVersion: v1\nkind: Secret\nmetadata: {name: token, "
                                        "namespace: kube-system}\ndata: {k: c2VjcmV0}\n"}})
                   .is_error);
  ASSERT_OK(api_->Reset());
  ASSERT_FALSE(call("apply_resource", {{"manifest",
                                        "apiVersion: v1\nkind: Secret\nmetadata: {name: token, "
                                        "namespace: kube-system}\ndata: {k: c2VjcmV0}\n"}})
                   .is_error);
  // Six parent segments climb exactly from /apis/metrics.k8s.io/v1beta1/namespaces/shop/pods to
  // the root, after which the rest names the secrets collection. The node path is only four
  // segments deep, and the surplus ones stay at the root.
  const std::string evil = "../../../../../../api/v1/namespaces/kube-system/secrets";
  Call pod = call("get_pod_metrics", {{"namespace", "shop"}, {"name", evil}});
  EXPECT_TRUE(pod.is_error);
  EXPECT_EQ(pod.text, "failed to get pod shop/" + evil + ": invalid resource name \"" + evil +
                          "\": [may not contain '/']");
  Call node = call("get_node_metrics", {{"name", evil}});
  EXPECT_TRUE(node.is_error);
  EXPECT_EQ(node.text, "failed to get node " + evil + ": invalid resource name \"" + evil +
                           "\": [may not contain '/']");
  // The error texts alone do not show that nothing was sent, so the log is checked too: apart from
  // the apply, only discovery, core listing and metrics paths may occur.
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  for (const auto& r : log) {
    std::string path = r["path"];
    if (r["method"] == "PATCH") continue;  // the secret's apply above
    EXPECT_TRUE(path == "/api" || path == "/apis" || path.starts_with("/api/v1?") ||
                path == "/api/v1" || path.starts_with("/apis/metrics.k8s.io/") ||
                path.starts_with("/apis/apps") || path.starts_with("/apis/apiextensions"))
        << path;
    EXPECT_EQ(path.find("secrets"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
