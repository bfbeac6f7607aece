/*
 * Runs the drain_node tool and a real kubectl drain against the same test API server and compares
 * what both say, send and leave behind. DrainTest supplies the manifests, the two ways to call,
 * and readers for the two results that matter: the eviction requests in the server's log and the
 * cordon flag of node-1. A typical test applies pods, drains with the tool, records the outcome,
 * then calls Reset and SetUp and repeats the same state for kubectl. The request log is shared by
 * both clients, so a test must read it before the other client runs or clear it in between.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

// Expected texts and request bodies are compared with this release, so pointing the path at
// another kubectl can change what the tests must match.
constexpr const char* kKubectl132 = "/usr/lib/google-cloud-sdk/bin/kubectl.1.32";

// Builds one pod as a YAML document bound to node-1. The text ends with a document separator, so
// results can be joined with + and followed by another manifest. The app label repeats the name,
// which lets a disruption budget select a single pod. A grace period of 0 lets an evicted pod go
// without delay.
std::string pod(const std::string& name, const std::string& owner_kind,
                const std::string& extra = "") {
  // An empty owner_kind leaves the pod without a controller, which drain refuses unless forced.
  // "DaemonSet" yields the owner name agent, which must match the DaemonSet object the tests apply
  // beside the pod. Another kind, such as "ReplicaSet", yields the owner rs; that object is not
  // created, because the reference alone counts as a controller here.
  std::string owner = owner_kind.empty()
                          ? ""
                          : ", ownerReferences: [{apiVersion: apps/v1, kind: " + owner_kind +
                                ", name: " + (owner_kind == "DaemonSet" ? "agent" : "rs") +
                                ", uid: u1, controller: true}]";
  // The extra text lands inside the braces of spec, after the containers list, so it must begin
  // with a comma, as in ", volumes: [...]".
  return "apiVersion: v1\nkind: Pod\nmetadata: {name: " + name +
         ", namespace: default, labels: {app: " + name + "}" + owner +
         "}\nspec: {nodeName: node-1, terminationGracePeriodSeconds: 0, containers: [{name: c, "
         "image: x}]" +
         extra + "}\n---\n";
}

class DrainTest : public KubeToolsTest {
 protected:
  // Tests also call this by hand after api_->Reset(), to get the fixture's starting state back.
  // The first pause is the wait before an eviction is tried again and shows up in the log as "will
  // retry after 50ms".
  void SetUp() override {
    KubeToolsTest::SetUp();
    SetDrainPausesForTest(std::chrono::milliseconds(50), std::chrono::milliseconds(20));
  }
  // ASSERT_FALSE returns from this helper alone. A failed apply marks the test as failed, but the
  // test body goes on with the next line.
  void apply(const std::string& manifest) {
    Call c = call("apply_resource", {{"manifest", manifest}});
    ASSERT_FALSE(c.is_error) << c.text;
  }
  std::string kubectl132(const std::string& args) { return kubectl(args, kKubectl132); }
  // Returns the bodies of the logged eviction requests in log order, whichever client sent them. A
  // body that is not JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> evictions() {
    std::vector<nlohmann::json> out;
    auto log = api_->Requests();
    for (const auto& r : *log) {
      if (r["path"].get<std::string>().ends_with("/eviction"))
        out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  bool schedulable() {
    // A node that was never cordoned may lack spec.unschedulable, so a missing field reads as
    // false and the node counts as schedulable.
    return !nlohmann::json::parse(kubectl("get node node-1 -o json"))["spec"].value("unschedulable",
                                                                                    false);
  }
};

// Checks that a refusal stops the drain before the first eviction but after the cordon. The first
// half uses a pod without a controller, the second a pod with emptyDir data.
TEST_F(DrainTest, RefusesAsKubectlDrainDoes) {
  apply(pod("lone", ""));
  Call r = call("drain_node", {{"name", "node-1"}});
  EXPECT_TRUE(r.is_error);
  // The doubled "cannot delete" is deliberate: kubectl prints it that way, and the search in its
  // output below proves it.
  const std::string refusal =
      "cannot delete cannot delete Pods that declare no controller (use --force to override): "
      "default/lone";
  EXPECT_EQ(r.text, "failed to drain node node-1: " + refusal + "\n");
  EXPECT_FALSE(schedulable()) << "the drain cordoned first";
  // The preview does not fail on a refusal; it puts the same text in parentheses where the pod
  // count would stand.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "drain_node", {{"name", "node-1"}}),
            "Drain node node-1: could not count the pods this would evict (" + refusal + ")");
  // Must come before kubectl runs, since its requests would land in the same log.
  EXPECT_TRUE(evictions().empty());
  std::string theirs = kubectl132("drain node-1");
  EXPECT_NE(theirs.find(refusal), std::string::npos) << theirs;

  apply(pod("cache", "ReplicaSet", ", volumes: [{name: v, emptyDir: {}}]"));
  // The pod lone is still on the node, but force lifts its refusal. That leaves the local storage
  // refusal alone, and a single refusal is printed without the square brackets used for several.
  Call two = call("drain_node", {{"name", "node-1"}, {"force", true}});
  const std::string local =
      "cannot delete Pods with local storage (use --delete-emptydir-data to override): "
      "default/cache";
  EXPECT_EQ(two.text, "failed to drain node node-1: " + local + "\n");
  theirs = kubectl132("drain node-1 --force");
  EXPECT_NE(theirs.find(local), std::string::npos) << theirs;
}

// Flags given as texts keep their defaults: DaemonSet pods stay ignored, a
// pod without a controller stays refused. A node without pods drains with
// an empty log.
TEST_F(DrainTest, TextFlagsKeepTheirDefaults) {
  // The DaemonSet object is applied too because kubectl-style drain looks up the owner of a
  // DaemonSet pod, not just the reference to it.
  apply(pod("ds-pod", "DaemonSet") +
        "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: agent, namespace: default}\nspec: "
        "{}\n");
  // The text "false" is not a boolean, so the pod is still ignored with a warning. A real false
  // makes the drain refuse, as JoinsRefusalsAsKubectlDrainDoes shows.
  Call kept = call("drain_node", {{"name", "node-1"}, {"ignore_daemonsets", "false"}});
  ASSERT_FALSE(kept.is_error) << kept.text;
  EXPECT_EQ(
      nlohmann::json::parse(kept.text)["log"],
      nlohmann::json::parse(R"(["WARNING: ignoring DaemonSet-managed Pods: default/ds-pod"])"));
  EXPECT_EQ(kubectl("get pod ds-pod -n default -o name"), "pod/ds-pod\n");

  apply(pod("lone", ""));
  // The first drain left node-1 cordoned; this puts it back to schedulable before the next one.
  ASSERT_FALSE(call("uncordon_node", {{"name", "node-1"}}).is_error);
  // Were the text "true" taken as a boolean, the pod lone would be evicted and the check that it
  // still exists would fail.
  Call refused = call("drain_node", {{"name", "node-1"}, {"force", "true"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_NE(
      refused.text.find("Pods that declare no controller (use --force to override): default/lone"),
      std::string::npos)
      << refused.text;
  EXPECT_EQ(kubectl("get pod lone -n default -o name"), "pod/lone\n");

  // Without a name the preview shows a placeholder and counts 0 pods, although node-1 still holds
  // two.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "drain_node", Json::object()),
            "Drain node <name>: 0 pod(s) would be evicted");
  // pod() binds its pods to node-1, so node-2 has nothing to evict. The empty log is a list
  // holding one empty string, not an empty list.
  Call empty = call("drain_node", {{"name", "node-2"}});
  EXPECT_EQ(nlohmann::json::parse(empty.text),
            nlohmann::json::parse(R"({"dry_run":false,"log":[""],"node":"node-2"})"));
}

// A finished pod needs no permission: no controller and emptyDir data are
// no reason to refuse it, for kubectl drain 1.32 either.
TEST_F(DrainTest, FinishedPodsNeedNoPermission) {
  // Both rounds start from the same state: round 0 drains with the tool, round 1 with kubectl.
  for (int run = 0; run < 2; ++run) {
    ASSERT_OK(api_->Reset());
    SetUp();
    apply(pod("done", "", ", volumes: [{name: v, emptyDir: {}}]"));
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Conn> c, p_->ConnFor(""));
    // The phase is patched through the status subresource after the apply, because Kubernetes does
    // not take a pod's status from an ordinary write of the object.
    ASSERT_OK(c->client->Patch(base::Context::Background(),
                               {.gvr = {"", "v1", "pods"},
                                .namespace_ = "default",
                                .name = "done",
                                .subresource = "status"},
                               lib::kube::PatchType::kMerge,
                               R"({"status":{"phase":"Succeeded"}})"));
    if (run == 0) {
      Call r = call("drain_node", {{"name", "node-1"}});
      ASSERT_FALSE(r.is_error) << r.text;
      EXPECT_EQ(nlohmann::json::parse(r.text)["log"],
                nlohmann::json::parse(R"(["evicting pod default/done"])"));
    } else {
      std::string theirs = kubectl132("drain node-1 --timeout=20s");
      EXPECT_NE(theirs.find("evicting pod default/done"), std::string::npos) << theirs;
      EXPECT_NE(theirs.find("node/node-1 drained"), std::string::npos) << theirs;
    }
    EXPECT_EQ(kubectl("get pods -n default -o name"), "") << run;
  }
}

// Every kind of refusal at once: the joined text kubectl drain gives. kubectl
// joins them in no fixed order, so each piece and the whole length are compared.
TEST_F(DrainTest, JoinsRefusalsAsKubectlDrainDoes) {
  // Each of the three pods trips a different check: lone has no controller, cache has emptyDir
  // data, and ds-pod belongs to a DaemonSet that may not be ignored this time.
  apply(pod("lone", "") + pod("cache", "ReplicaSet", ", volumes: [{name: v, emptyDir: {}}]") +
        pod("ds-pod", "DaemonSet") +
        "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: agent, namespace: default}\nspec: "
        "{}\n");
  // The order matters for drain_node, whose text is compared exactly: DaemonSet pods, then local
  // storage, then missing controllers.
  const std::vector<std::string> pieces = {
      "cannot delete DaemonSet-managed Pods (use --ignore-daemonsets to ignore): default/ds-pod",
      "cannot delete Pods with local storage (use --delete-emptydir-data to override): "
      "default/cache",
      "cannot delete cannot delete Pods that declare no controller (use --force to override): "
      "default/lone",
  };
  const std::string joined = "[" + pieces[0] + ", " + pieces[1] + ", " + pieces[2] + "]";
  Call r = call("drain_node", {{"name", "node-1"}, {"ignore_daemonsets", false}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "failed to drain node node-1: " + joined + "\n");
  EXPECT_TRUE(evictions().empty());
  ASSERT_OK(api_->Reset());
  SetUp();
  apply(pod("lone", "") + pod("cache", "ReplicaSet", ", volumes: [{name: v, emptyDir: {}}]") +
        pod("ds-pod", "DaemonSet") +
        "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: agent, namespace: default}\nspec: "
        "{}\n");
  const std::string theirs = kubectl132("drain node-1");
  const size_t open = theirs.find('[');
  ASSERT_NE(open, std::string::npos) << theirs;
  // Cuts from the opening bracket through the first closing one. With brackets at 10 and 13 the
  // length is 13 + 1 - 10 = 4. No piece contains a bracket itself, so the first closing one ends
  // the list.
  const std::string their_joined = theirs.substr(open, theirs.find("]", open) + 1 - open);
  EXPECT_EQ(their_joined.size(), joined.size()) << theirs;
  for (const std::string& p : pieces)
    EXPECT_NE(their_joined.find(p), std::string::npos) << p << "\n" << theirs;
  EXPECT_TRUE(evictions().empty());
}

// Compares the pods named by the preview with those in kubectl's server dry run, then runs the
// tool's own dry run on fresh state and checks that node and pods are untouched.
TEST_F(DrainTest, DryRunEvictsNothingAndPreviewCounts) {
  apply(pod("a", "ReplicaSet") + pod("b", "ReplicaSet") + pod("ds-pod", "DaemonSet") +
        "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: agent, namespace: default}\nspec: "
        "{}\n");
  const std::string preview = p_->PreviewTool(base::Context::Background(), "drain_node",
                                              {{"name", "node-1"}, {"dry_run", true}});
  EXPECT_EQ(preview,
            "Drain node node-1 (server-side dry run, nothing evicted): 2 pod(s) would be evicted "
            "\u2014 default/a, default/b "
            "(ignoring DaemonSet-managed Pods: default/ds-pod)");
  // The pods kubectl names in its server dry run are the ones the preview lists.
  std::string theirs = kubectl132("drain node-1 --ignore-daemonsets --dry-run=server");
  std::set<std::string> named;
  // Each pass jumps past the marker and takes the text up to the next space or newline, so
  // "evicting pod default/a (server dry run)" yields default/a. The set drops repeats and makes
  // the order irrelevant.
  for (size_t at = 0; (at = theirs.find("evicting pod ", at)) != std::string::npos;) {
    at += std::string_view("evicting pod ").size();
    named.insert(theirs.substr(at, theirs.find_first_of(" \n", at) - at));
  }
  const std::string listed =
      preview.substr(preview.find("\u2014 ") + std::string_view("\u2014 ").size());
  std::set<std::string> previewed;
  // For "default/a, default/b (ignoring ..." the first name ends at the comma at 9, so the next
  // starts at 11. The second ends at the space at 20, which stops the loop. This relies on the
  // DaemonSet note following the last name.
  for (size_t at = 0; at < listed.size();) {
    size_t end = listed.find_first_of(", ", at);
    previewed.insert(listed.substr(at, end - at));
    if (listed[end] == ' ') break;
    at = end + 2;
  }
  EXPECT_EQ(previewed, named) << theirs;
  EXPECT_NE(theirs.find("ignoring DaemonSet-managed Pods: default/ds-pod"), std::string::npos)
      << theirs;
  // Clears kubectl's dry-run evictions from the log, so the count of 2 below covers drain_node
  // alone.
  ASSERT_OK(api_->Reset());
  SetUp();
  apply(pod("a", "ReplicaSet") + pod("b", "ReplicaSet") + pod("ds-pod", "DaemonSet") +
        "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: agent, namespace: default}\nspec: "
        "{}\n");

  Call r = call("drain_node", {{"name", "node-1"}, {"dry_run", true}, {"grace_period_seconds", 7}});
  ASSERT_FALSE(r.is_error) << r.text;
  nlohmann::json got = nlohmann::json::parse(r.text);
  EXPECT_EQ(got["dry_run"], true);
  EXPECT_EQ(got["log"][0], "WARNING: ignoring DaemonSet-managed Pods: default/ds-pod");
  // A real drain cordons the node first; a dry run must leave it open.
  EXPECT_TRUE(schedulable());
  std::vector<nlohmann::json> sent = evictions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["deleteOptions"],
            nlohmann::json::parse(R"({"dryRun":["All"],"gracePeriodSeconds":7})"));
  EXPECT_NE(kubectl("get pod a -n default"), "");
  EXPECT_EQ(kubectl("get pod a -n default -o name"), "pod/a\n");
}

// Covers a real drain from start to end: warning first, evictions next, and no return until the
// pods are gone. The eviction body for pod a is then compared with kubectl's.
TEST_F(DrainTest, EvictsWaitsAndSendsKubectlsBody) {
  apply(pod("a", "ReplicaSet") + pod("lone", ""));
  Call r = call("drain_node", {{"name", "node-1"}, {"force", true}});
  ASSERT_FALSE(r.is_error) << r.text;
  nlohmann::json got = nlohmann::json::parse(r.text);
  EXPECT_EQ(got["dry_run"], false);
  std::vector<std::string> log = got["log"];
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "WARNING: deleting Pods that declare no controller: default/lone");
  // The warning must stay first, but the two evictions may be logged in either order, so the sort
  // starts after it.
  std::sort(log.begin() + 1, log.end());
  EXPECT_EQ(log[1], "evicting pod default/a");
  EXPECT_EQ(log[2], "evicting pod default/lone");
  EXPECT_EQ(kubectl("get pods -n default -o name"), "");
  EXPECT_FALSE(schedulable());
  // Read before the Reset below, which empties the log.
  std::vector<nlohmann::json> ours = evictions();

  ASSERT_OK(api_->Reset());
  apply(pod("a", "ReplicaSet"));
  kubectl132("drain node-1 --ignore-daemonsets --timeout=20s");
  std::vector<nlohmann::json> theirs = evictions();
  ASSERT_EQ(theirs.size(), 1u);
  // The tool evicted both a and lone, in no promised order, while kubectl evicted a alone; this
  // picks the body that has a counterpart.
  nlohmann::json mine = ours[0]["metadata"]["name"] == "a" ? ours[0] : ours[1];
  EXPECT_EQ(mine, theirs[0]);
}

// Grace and server dry run reach each eviction as kubectl drain 1.32 sends them.
TEST_F(DrainTest, EvictionRequestsEqualKubectlDrains) {
  struct Case {
    Json args;
    std::string flags;
  };
  // Each entry pairs the tool's arguments with the equal kubectl flags. A grace of 0 is a case of
  // its own because kubectl takes 0 as a real value and treats a negative one as unset.
  const Case cases[] = {
      {{{"grace_period_seconds", 1}}, "--grace-period=1"},
      {{{"grace_period_seconds", 0}}, "--grace-period=0"},
      {{{"dry_run", true}}, "--dry-run=server"},
      {{{"dry_run", true}, {"grace_period_seconds", 3}}, "--dry-run=server --grace-period=3"},
  };
  // Compares more than evictions() does: path and query are kept as well, so a setting sent as a
  // query parameter instead of in the body would show up as a difference.
  auto sent = [&] {
    std::vector<nlohmann::json> out;
    auto log = api_->Requests();
    for (const auto& r : *log) {
      if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/eviction"))
        out.push_back({{"path", r["path"]},
                       {"query", r["query"]},
                       {"body", nlohmann::json::parse(r["body"].get<std::string>())}});
    }
    return out;
  };
  for (const Case& c : cases) {
    ASSERT_OK(api_->Reset());
    SetUp();
    apply(pod("a", "ReplicaSet"));
    Json args = c.args;
    args["name"] = "node-1";
    Call r = call("drain_node", args);
    ASSERT_FALSE(r.is_error) << r.text;
    std::vector<nlohmann::json> ours = sent();
    ASSERT_OK(api_->Reset());
    SetUp();
    apply(pod("a", "ReplicaSet"));
    std::string out = kubectl132("drain node-1 --timeout=20s " + c.flags);
    EXPECT_EQ(ours, sent()) << c.flags << "\n" << out;
    // This looks at the node after kubectl's run: it stays schedulable exactly in the cases that
    // ask for a dry run.
    EXPECT_EQ(schedulable(), c.args.contains("dry_run")) << c.flags;
  }
}

// At kubectl's own pauses, a budget that never allows the eviction: the
// retry line and the time-out error are the ones kubectl drain 1.32 prints.
TEST_F(DrainTest, TimeOutTextsEqualKubectlDrains) {
  // Must follow the fixture's SetUp, which sets the short pauses; the 5 seconds appear in the
  // compared retry text.
  SetDrainPausesForTest(std::chrono::seconds(5), std::chrono::seconds(1));
  // The budget selects the one pod g and wants at least 1 available, so no eviction is allowed.
  const std::string state =
      pod("g", "ReplicaSet") +
      "apiVersion: policy/v1\nkind: PodDisruptionBudget\nmetadata: {name: g, namespace: "
      "default}\nspec: {minAvailable: 1, selector: {matchLabels: {app: g}}}\n";
  apply(state);
  // The 2 second limit is shorter than the 5 second pause, so time runs out during the first wait
  // and the log has a fixed length that can be compared exactly.
  Call ours = call("drain_node", {{"name", "node-1"}, {"timeout_seconds", 2}});
  EXPECT_TRUE(ours.is_error);
  const std::string retry =
      "error when evicting pods/\"g\" -n \"default\" (will retry after 5s): "
      "Cannot evict pod as it would violate the pod's disruption budget.";
  const std::string timeout =
      "error when evicting pods/\"g\" -n \"default\": global timeout reached: 2s";
  // The next try is announced before the time-out is seen, as kubectl does.
  const std::string lines = "evicting pod default/g\n" + retry + "\nevicting pod default/g\n";
  EXPECT_EQ(ours.text, "failed to drain node node-1: " + timeout + "\n" + lines);
  ASSERT_OK(api_->Reset());
  SetUp();
  SetDrainPausesForTest(std::chrono::seconds(5), std::chrono::seconds(1));
  apply(state);
  std::string theirs = kubectl132("drain node-1 --timeout=2s");
  EXPECT_NE(theirs.find(lines), std::string::npos) << theirs;
  EXPECT_NE(theirs.find(timeout), std::string::npos) << theirs;
}

// Drains twice against the same budget: first until the time limit hits, then while another thread
// lifts the budget, so that a later try succeeds.
TEST_F(DrainTest, ADisruptionBudgetMakesItRetry) {
  apply(pod("g", "ReplicaSet") +
        "apiVersion: policy/v1\nkind: PodDisruptionBudget\nmetadata: {name: g, namespace: "
        "default}\nspec: {minAvailable: 1, selector: {matchLabels: {app: g}}}\n");
  // With 50ms pauses the number of tries within 1 second varies, so just the start of the text is
  // compared.
  Call timed = call("drain_node", {{"name", "node-1"}, {"timeout_seconds", 1}});
  EXPECT_TRUE(timed.is_error);
  EXPECT_TRUE(
      timed.text.starts_with("failed to drain node node-1: error when evicting pods/\"g\" -n "
                             "\"default\": global timeout reached: 1s\n"
                             "evicting pod default/g\nerror when evicting pods/\"g\" -n "
                             "\"default\" (will retry after 50ms): "
                             "Cannot evict pod as it would violate the pod's disruption budget.\n"))
      << timed.text;
  EXPECT_EQ(kubectl("get pod g -n default -o name"), "pod/g\n");

  std::thread allow([&] {
    // At 50ms between tries, a delay of 200ms leaves room for several refused ones, so the log
    // holds a retry line before the budget opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Conn> c, p_->ConnFor(""));
    ASSERT_OK(c->client->Patch(base::Context::Background(),
                               {.gvr = {"policy", "v1", "poddisruptionbudgets"},
                                .namespace_ = "default",
                                .name = "g",
                                .subresource = "status"},
                               lib::kube::PatchType::kMerge,
                               R"({"status":{"disruptionsAllowed":1}})"));
  });
  Call r = call("drain_node", {{"name", "node-1"}});
  // The join must precede the ASSERT below: a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the whole process.
  allow.join();
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_NE(r.text.find("will retry after 50ms"), std::string::npos) << r.text;
  EXPECT_EQ(kubectl("get pods -n default -o name"), "");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
