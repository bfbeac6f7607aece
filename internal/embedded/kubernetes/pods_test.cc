/*
 * Runs the pod tools against the fixture's API and compares their text with fixed strings or with
 * what kubectl prints for the same objects. Pods are written through kubectl create, status
 * included, while log content goes in separately through api_->SetLogs under a namespace, pod and
 * container. A log test needs both, in either order, before it calls the tool. Times the API
 * assigns are read back rather than assumed.
 */
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/kube/typed.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

class PodToolsTest : public KubeToolsTest {
 protected:
  // kubectl create keeps the status we write, as a kubelet would report it.
  // An array is created in one run.
  void create(json obj) {
    // A bare JSON array is no Kubernetes object, so several pods are wrapped in a List, which
    // kubectl creates item by item from one file.
    if (obj.is_array()) obj = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", obj}};
    std::string path = (dir_->Path() / "obj.json").string();
    FILE* f = fopen(path.c_str(), "w");
    // A fatal assertion in a helper only returns from the helper. The test itself goes on, so a
    // failed create is followed by further failures that have the same cause.
    ASSERT_NE(f, nullptr);
    std::string text = obj.dump();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string out = kubectl("create --validate=false -f " + path);
    ASSERT_NE(out.find("created"), std::string::npos) << out;
  }
  // Builds a pod without sending it, so that many can be gathered into one create. The default
  // label app=web is what the selector test matches on.
  static json podObj(const std::string& ns, const std::string& name, json containers,
                     json extra_spec = json::object(), json labels = {{"app", "web"}}) {
    json spec = {{"nodeName", "node-1"}, {"containers", containers}};
    // Merges at the top level: a key in extra_spec replaces one of the same name, and new ones
    // such as initContainers are added.
    spec.update(extra_spec);
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
            {"spec", spec},
            {"status", {{"phase", "Running"}}}};
  }
  void pod(const std::string& ns, const std::string& name, json containers,
           json extra_spec = json::object()) {
    create(podObj(ns, name, containers, extra_spec));
  }
  // Sets the stored log of one container, always in the default namespace. Pods created in another
  // namespace get no log from this helper.
  void logs(const std::string& pod, const std::string& container, json lines,
            json previous = nullptr) {
    json l = {{"namespace", "default"}, {"pod", pod}, {"container", container}, {"lines", lines}};
    // Without a previous log the key is left out altogether, which is how a container that never
    // restarted is set up.
    if (!previous.is_null()) l["previous"] = previous;
    ASSERT_OK(api_->SetLogs(l));
  }
  std::string preview(const std::string& tool, const Json& a) {
    return p_->PreviewTool(base::Context::Background(), tool, a);
  }
};

// Gives each name an image derived from it, so "app" runs "img-app" and a mix-up between
// containers shows in the expected values.
json containers(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back({{"name", n}, {"image", std::string("img-") + n}});
  return out;
}

TEST_F(PodToolsTest, ListSummarisesReadinessAndRestartsOfRegularContainers) {
  // The init container is ready with 7 restarts so that it would show if it were counted: the
  // restarts would read 12 instead of 5. One regular container is ready and one is not, which
  // gives "1/2".
  create(
      {{"apiVersion", "v1"},
       {"kind", "Pod"},
       {"metadata",
        {{"name", "web"}, {"namespace", "default"}, {"creationTimestamp", "2025-03-04T10:15:00Z"}}},
       {"spec",
        {{"nodeName", "node-1"},
         {"initContainers", containers({"setup"})},
         {"containers", containers({"app", "side"})}}},
       {"status",
        {{"phase", "Running"},
         {"initContainerStatuses", {{{"name", "setup"}, {"ready", true}, {"restartCount", 7}}}},
         {"containerStatuses",
          {{{"name", "app"}, {"ready", true}, {"restartCount", 2}},
           {{"name", "side"}, {"ready", false}, {"restartCount", 3}}}}}}});
  // A pod in a second namespace shows that a list without arguments keeps to the default one;
  // exactly one item is expected below.
  ASSERT_NE(kubectl("create namespace other").find("created"), std::string::npos);
  pod("other", "elsewhere", containers({"c"}));

  Call r = call("list_pods", Json::object());
  ASSERT_FALSE(r.is_error) << r.text;
  json items = json::parse(r.text)["items"];
  ASSERT_EQ(items.size(), 1u) << r.text;
  // The age depends on the clock, so the expected text is computed from the creation time the API
  // reports, with the same function the tool uses.
  EXPECT_EQ(
      items[0],
      (json{{"age",
             lib::kube::AgeText(
                 *lib::kube::MetaOf(*lib::json::Parse(kubectl("get pod web -o json"))).created)},
            {"name", "web"},
            {"namespace", "default"},
            {"node", "node-1"},
            {"ready", "1/2"},
            {"restarts", 5},
            {"status", "Running"}}));
  EXPECT_EQ(preview("list_pods", Json::object()), "List pods in namespace \"default\"");

  // Full output returns the whole objects instead of summary rows, but with managedFields removed
  // from the metadata.
  Call full = call("list_pods", {{"namespace", "other"}, {"output", "full"}});
  ASSERT_FALSE(full.is_error) << full.text;
  json obj = json::parse(full.text)["items"][0];
  EXPECT_EQ(obj["metadata"]["name"], "elsewhere");
  EXPECT_FALSE(obj["metadata"].contains("managedFields"));
}

TEST_F(PodToolsTest, GetGivesTheDetailView) {
  // Holds details the view should drop: an init container, and a reason on the condition. Neither
  // appears in the expected object below.
  create({{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", "web"}, {"namespace", "default"}, {"labels", {{"app", "web"}}}}},
          {"spec",
           {{"nodeName", "node-2"},
            {"initContainers", containers({"setup"})},
            {"containers", containers({"app"})}}},
          {"status",
           {{"phase", "Pending"},
            {"podIP", "10.0.0.7"},
            {"conditions", {{{"type", "Ready"}, {"status", "False"}, {"reason", "x"}}}}}}});
  Call r = call("get_pod", {{"namespace", "default"}, {"name", "web"}});
  ASSERT_FALSE(r.is_error) << r.text;
  json got = json::parse(r.text);
  // The manifest sets no creation time, so the one assigned on create is read back for the
  // comparison.
  json created = json::parse(kubectl("get pod web -o json"))["metadata"]["creationTimestamp"];
  // The manifest has no annotations, and the view gives null for them, not an empty map.
  EXPECT_EQ(got, (json{{"annotations", nullptr},
                       {"conditions", {{{"status", "False"}, {"type", "Ready"}}}},
                       {"containers", {{{"image", "img-app"}, {"name", "app"}}}},
                       {"createdAt", lib::kube::LocalTimeText(created.get<std::string>())},
                       {"ip", "10.0.0.7"},
                       {"labels", {{"app", "web"}}},
                       {"name", "web"},
                       {"namespace", "default"},
                       {"node", "node-2"},
                       {"status", "Pending"}}));

  Call missing = call("get_pod", {{"namespace", "default"}, {"name", "gone"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "failed to get pod default/gone: pods \"gone\" not found");
  // A name of the wrong type leaves the place after the slash empty; a preview has to give some
  // text even for arguments the call would refuse.
  EXPECT_EQ(preview("get_pod", {{"namespace", "default"}, {"name", 3}}),
            "Get details of pod default/");
}

// Each container's stream as kubectl logs reads it, tail and all.
TEST_F(PodToolsTest, LogsEqualKubectlLogsPerContainer) {
  pod("default", "web", containers({"app", "side"}), {{"initContainers", containers({"setup"})}});
  json app = json::array(), side = json::array();
  // 150 lines are more than both the 20 asked for first and the default of 100, so each tail
  // really cuts something.
  for (int i = 0; i < 150; ++i) app.push_back("app line " + std::to_string(i) + "\n");
  side.push_back("side one\n");
  // Lacks its newline on purpose, to exercise the one the tool adds after such a stream.
  side.push_back("side two without newline");
  logs("web", "app", app);
  logs("web", "side", side);
  logs("web", "setup", {"setup done\n"});

  // Names a container as well as all_containers; all three streams are expected, so all_containers
  // wins.
  Call r = call("get_pod_logs", {{"namespace", "default"},
                                 {"name", "web"},
                                 {"tail_lines", 20},
                                 {"all_containers", true},
                                 {"container", "side"}});
  ASSERT_FALSE(r.is_error) << r.text;
  std::string want;
  // The expected text follows the tool's order, init container first, and repeats its newline rule
  // on top of what kubectl prints.
  for (const char* c : {"setup", "app", "side"}) {
    want += std::string("=== default/web [") + c + "] ===\n";
    std::string out = kubectl(std::string("logs web --tail=20 -c ") + c);
    want += out;
    if (!out.empty() && !out.ends_with('\n')) want += "\n";
  }
  EXPECT_EQ(r.text, want);
  EXPECT_NE(r.text.find("app line 149\n=== default/web [side]"), std::string::npos);
  EXPECT_EQ(r.text.find("app line 129\n"), std::string::npos);

  // The default is the first regular container and 100 lines.
  Call first = call("get_pod_logs", {{"namespace", "default"}, {"name", "web"}});
  EXPECT_EQ(first.text, "=== default/web [app] ===\n" + kubectl("logs web --tail=100 -c app"));

  // Replaces the earlier log with one line aged 600 seconds and one aged 1, so that a window of 60
  // seconds keeps only the second.
  logs("web", "side", {{{"text", "old\n"}, {"age", 600}}, {{"text", "new\n"}, {"age", 1}}});
  Call recent = call("get_pod_logs", {{"namespace", "default"},
                                      {"name", "web"},
                                      {"container", "side"},
                                      {"since_seconds", 60},
                                      {"timestamps", true}});
  const std::string want_recent = kubectl("logs web -c side --tail=100 --since=60s --timestamps");
  // Makes sure kubectl itself returned the new line. Otherwise two empty logs would compare equal
  // and prove nothing.
  EXPECT_TRUE(want_recent.ends_with("Z new\n")) << want_recent;
  EXPECT_EQ(recent.text, "=== default/web [side] ===\n" + want_recent);
}

TEST_F(PodToolsTest, LogsShareOneByteBudgetAndCountWhatTheyDrop) {
  pod("default", "web", containers({"a", "b"}));
  // 24 letters and a newline. With a budget of 10 the first stream keeps 10 bytes and drops 15,
  // which leaves nothing for the second: it is still read, and all its 25 bytes are counted as
  // dropped.
  logs("web", "a", {"aaaaaaaaaaaaaaaaaaaaaaaa\n"});  // 25 bytes
  logs("web", "b", {"bbbbbbbbbbbbbbbbbbbbbbbb\n"});
  Call r = call(
      "get_pod_logs",
      {{"namespace", "default"}, {"name", "web"}, {"all_containers", true}, {"max_bytes", 10}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text,
            "=== default/web [a] ===\naaaaaaaaaa\n[truncated 15 bytes]\n"
            "=== default/web [b] ===\n[truncated 25 bytes]\n");
}

TEST_F(PodToolsTest, LogsBySelectorCollectAtMostMaxPods) {
  // The db pod carries another label, so it must count neither among the 8 matches nor among the
  // pods collected.
  json pods =
      json::array({podObj("default", "db", containers({"c"}), json::object(), {{"app", "db"}})});
  for (int i = 0; i < 8; ++i) {
    std::string name = "web-" + std::to_string(i);
    pods.push_back(podObj("default", name, containers({"c"})));
    logs(name, "c", {name + " up\n"});
  }
  create(pods);
  // max_pods of 0 is taken as unset, so the default of 5 applies, and the first line of the text
  // must admit to the 3 pods left out.
  Call r = call("get_pod_logs",
                {{"namespace", "default"}, {"label_selector", "app=web"}, {"max_pods", 0}});
  ASSERT_FALSE(r.is_error) << r.text;
  std::string want = "[collected from 5 of 8 matching pods; raise max_pods to cover the rest]\n";
  for (int i = 0; i < 5; ++i)
    want += "=== default/web-" + std::to_string(i) + " [c] ===\nweb-" + std::to_string(i) + " up\n";
  EXPECT_EQ(r.text, want);

  // A name wins over the selector, while the preview names the selector.
  const Json both = {{"namespace", "default"}, {"name", "web-7"}, {"label_selector", "app=web"}};
  EXPECT_EQ(call("get_pod_logs", both).text, "=== default/web-7 [c] ===\nweb-7 up\n");
  EXPECT_EQ(preview("get_pod_logs", both), "Get logs from pods in default matching app=web");
  EXPECT_EQ(preview("get_pod_logs", {{"namespace", "default"}, {"name", "web-7"}}),
            "Get logs from pod default/web-7");
}

TEST_F(PodToolsTest, LogRefusals) {
  pod("default", "web", containers({"a", "b"}));
  // Only container a gets a previous log. Asking for previous logs of both then makes one stream
  // succeed and the other fail within the same call.
  logs("web", "a", {"now\n"}, json{"before the crash\n"});
  logs("web", "b", {"b now\n"});

  // One stream refused is a line of the text, not the call's failure.
  Call prev = call(
      "get_pod_logs",
      {{"namespace", "default"}, {"name", "web"}, {"all_containers", true}, {"previous", true}});
  ASSERT_FALSE(prev.is_error) << prev.text;
  EXPECT_EQ(prev.text,
            "=== default/web [a] ===\nbefore the crash\n"
            "=== default/web [b] ===\n[log read failed: previous terminated container \"b\" in pod "
            "\"web\" not found]\n");

  struct Case {
    Json args;
    std::string error;
  };
  // Each case ends before any log is read: no way to choose a pod, a pod that does not exist, a
  // selector without matches, and a missing namespace.
  const Case cases[] = {
      {{{"namespace", "default"}},
       "get_pod_logs needs either name (a single pod) or label_selector (every matching pod)"},
      {{{"namespace", "default"}, {"name", "gone"}},
       "failed to get pod default/gone: pods \"gone\" not found"},
      {{{"namespace", "default"}, {"label_selector", "app=none"}},
       "no pods in namespace default match label selector \"app=none\""},
      {{{"name", "web"}}, "missing required argument: namespace"},
  };
  for (const Case& c : cases) {
    Call r = call("get_pod_logs", c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.text, c.error) << c.args.dump();
  }
  // Added after the table because the app=none case there needs the same list request to succeed.
  ASSERT_OK(api_->AddFault(
      R"({"method": "GET", "path": "/api/v1/namespaces/default/pods", "status": 500, "message": "etcd down"})"));
  Call list = call("get_pod_logs", {{"namespace", "default"}, {"label_selector", "app=web"}});
  EXPECT_TRUE(list.is_error);
  EXPECT_EQ(list.text, "failed to list pods in default with selector \"app=web\": etcd down");
}

TEST_F(PodToolsTest, RunCreatesANeverRestartingPodAndDeleteRemovesIt) {
  Call run = call("run_pod", {{"namespace", "default"}, {"name", "once"}, {"image", "busybox"}});
  ASSERT_FALSE(run.is_error) << run.text;
  EXPECT_EQ(run.text, "Pod default/once created with image busybox.");
  json got = json::parse(kubectl("get pod once -o json"));
  EXPECT_EQ(got["spec"]["restartPolicy"], "Never");
  // The outer braces make an array of one object: the container has the pod's name and, as no
  // command was given, no command key at all.
  EXPECT_EQ(got["spec"]["containers"], (json{{{"image", "busybox"}, {"name", "once"}}}));

  Call cmd = call("run_pod", {{"namespace", "default"},
                              {"name", "job"},
                              {"image", "busybox"},
                              {"command", {"sh", "-c", "true"}}});
  ASSERT_FALSE(cmd.is_error) << cmd.text;
  // The command arrives as a list of separate arguments, not joined into one string for a shell.
  EXPECT_EQ(json::parse(kubectl("get pod job -o json"))["spec"]["containers"][0]["command"],
            (json{"sh", "-c", "true"}));
  // The name is still taken by the pod created above, so the API's conflict must come back as an
  // error result that names the pod.
  Call again = call("run_pod", {{"namespace", "default"}, {"name", "job"}, {"image", "busybox"}});
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.text, "failed to run pod default/job: pods \"job\" already exists");
  EXPECT_EQ(preview("run_pod", {{"namespace", "default"}, {"name", "job"}, {"image", "busybox"}}),
            "Run pod default/job with image busybox");

  Call del = call("delete_pod", {{"namespace", "default"}, {"name", "once"}});
  ASSERT_FALSE(del.is_error) << del.text;
  EXPECT_EQ(del.text, "Pod default/once deleted successfully.");
  // Asks kubectl rather than the tool, so the deletion is confirmed by an independent reader.
  EXPECT_NE(kubectl("get pod once").find("NotFound"), std::string::npos);
  // Deleting is not silent about an absent pod: the second call for the same name is an error.
  Call gone = call("delete_pod", {{"namespace", "default"}, {"name", "once"}});
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.text, "failed to delete pod default/once: pods \"once\" not found");
  EXPECT_EQ(preview("delete_pod", {{"namespace", "default"}, {"name", "job"}}),
            "Delete pod default/job");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
