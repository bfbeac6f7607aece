/*
 * Runs the node tools against a test API server and checks them against the real kubectl: the tool
 * calls are made first, the server is reset, and the equivalent kubectl commands are run from the
 * same starting state. Cordoning is compared by the PATCH requests recorded by the server,
 * tainting by the taints left on the node. Injected 409 answers cover the conflict retry. The
 * order of calls inside each test matters, because later steps depend on the node state left by
 * earlier ones and the request log grows until the next reset.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

// Adds helpers that read the server's request log and the node's stored state. The log helpers
// return everything recorded since the last reset, in order, so tests can assert on counts and
// positions.
class NodeOpsTest : public KubeToolsTest {
 protected:
  std::vector<nlohmann::json> patches() {
    std::vector<nlohmann::json> out;
    auto log = api_->Requests();
    EXPECT_TRUE(log.has_value());
    for (const auto& r : *log) {
      if (r["method"] == "PATCH")
        out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  // Each PATCH as {path, query, content type, body}.
  std::vector<nlohmann::json> patchRequests() {
    std::vector<nlohmann::json> out;
    auto log = api_->Requests();
    EXPECT_TRUE(log.has_value());
    for (const auto& r : *log) {
      if (r["method"] != "PATCH") continue;
      // Path, query and content type are kept along with the body, so a difference in the dry-run
      // parameter or the patch type fails the comparison even when the bodies agree.
      out.push_back({{"path", r["path"]},
                     {"query", r["query"]},
                     {"type", r["headers"].value("content-type", "")},
                     {"body", nlohmann::json::parse(r["body"].get<std::string>())}});
    }
    return out;
  }
  // Reads through kubectl and not through the tool's own reply, so the check is independent of the
  // code being tested. A node without taints gives null.
  nlohmann::json taints(const std::string& node) {
    nlohmann::json n = nlohmann::json::parse(kubectl("get node " + node + " -o json"));
    return n["spec"].value("taints", nlohmann::json());
  }
  // Takes its argument by value, so the caller's list keeps its order.
  static nlohmann::json sorted(nlohmann::json list) {
    std::sort(list.begin(), list.end());
    return list;
  }
};

TEST_F(NodeOpsTest, CordonSendsKubectlsBodies) {
  EXPECT_EQ(call("cordon_node", {{"name", "node-1"}, {"dry_run", true}}).text,
            "Node node-1 cordoned.");
  // The dry run reported success but must not have changed the node. If it had, the next call
  // would answer "already cordoned" and the patch count below would be short.
  EXPECT_EQ(nlohmann::json::parse(kubectl("get node node-1 -o json"))["spec"].value("unschedulable",
                                                                                    false),
            false);
  EXPECT_EQ(call("cordon_node", {{"name", "node-1"}}).text, "Node node-1 cordoned.");
  EXPECT_EQ(call("cordon_node", {{"name", "node-1"}}).text,
            "Node node-1 is already cordoned; nothing to do.");
  EXPECT_EQ(call("uncordon_node", {{"name", "node-1"}}).text, "Node node-1 uncordoned.");
  EXPECT_EQ(call("uncordon_node", {{"name", "node-1"}}).text,
            "Node node-1 is already uncordoned; nothing to do.");
  std::vector<nlohmann::json> ours = patchRequests();
  // Five calls lead to three patches: the dry run, the cordon and the uncordon. The two repeated
  // calls are answered from the read alone.
  ASSERT_EQ(ours.size(), 3u);
  // Clears the recorded requests and the node state, so the log afterwards holds just kubectl's
  // three patches and the indexes line up with ours.
  ASSERT_OK(api_->Reset());
  kubectl("cordon node-1 --dry-run=server");
  kubectl("cordon node-1");
  kubectl("uncordon node-1");
  std::vector<nlohmann::json> theirs = patchRequests();
  ASSERT_EQ(theirs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ours[i], theirs[i]) << i;
  EXPECT_EQ(call("cordon_node", {{"name", "nope"}}).text,
            R"(failed to get node nope: nodes "nope" not found)");
  EXPECT_EQ(
      p_->PreviewTool(base::Context::Background(), "uncordon_node", {{"kube_context", "prod"}}),
      "Mark node <name> schedulable again on context prod");
}

// Our tool and kubectl taint, step for step, leave the same taints. kubectl
// puts a new or replaced taint first; ours keeps a replaced taint in its
// place and appends a new one, so the lists are compared as sets.
TEST_F(NodeOpsTest, TaintLeavesWhatKubectlLeaves) {
  struct Step {
    Json args;
    std::string kubectl;
    std::string error;  // our error text, when the step is refused
  };
  // A step has either a kubectl command or an error text, not both. The replay loop relies on this
  // to pair the snapshots with the commands. The steps build on each other: after the fourth,
  // node-1 holds a=2:NoSchedule, b:PreferNoSchedule and a:PreferNoSchedule, and the "a-" step then
  // leaves b alone.
  const Step steps[] = {
      {{{"key", "a"}, {"value", "1"}, {"effect", "NoSchedule"}}, "a=1:NoSchedule", ""},
      {{{"key", "b"}, {"effect", "PreferNoSchedule"}}, "b:PreferNoSchedule", ""},
      {{{"key", "a"}, {"effect", "PreferNoSchedule"}}, "a:PreferNoSchedule", ""},
      // Same key and effect, another value: replaced in place.
      {{{"key", "a"}, {"value", "2"}, {"effect", "NoSchedule"}}, "--overwrite a=2:NoSchedule", ""},
      {{{"key", "a"}, {"value", "2"}, {"effect", "NoSchedule"}},
       "",
       "node node-1 already matches that request; nothing to change"},
      {{{"key", "a"}, {"effect", "noschedule"}},
       "",
       R"(unknown taint effect "noschedule": use NoSchedule, PreferNoSchedule or NoExecute)"},
      {{{"key", "a"}, {"effect", "noschedule"}, {"remove", true}},
       "",
       R"(unknown taint effect "noschedule": use NoSchedule, PreferNoSchedule or NoExecute)"},
      {{{"key", "c"}}, "", "effect is required when adding a taint"},
      // A key alone removes it under every effect.
      {{{"key", "a"}, {"remove", true}}, "a-", ""},
      {{{"key", "a"}, {"remove", true}},
       "",
       "node node-1 already matches that request; nothing to change"},
      {{{"key", "b"}, {"effect", "PreferNoSchedule"}, {"remove", true}, {"value", "v"}},
       "b:PreferNoSchedule-",
       ""},
  };
  std::vector<nlohmann::json> ours;
  for (const Step& s : steps) {
    Json args = s.args;
    args["name"] = "node-1";
    Call r = call("taint_node", args);
    // A refused step takes no snapshot, so ours gains one entry for each step that has a kubectl
    // command.
    if (!s.error.empty()) {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.text, s.error);
      continue;
    }
    ASSERT_FALSE(r.is_error) << r.text;
    ours.push_back(taints("node-1"));
    if (s.kubectl == "--overwrite a=2:NoSchedule") {
      // Replaced at its old place, the first.
      EXPECT_EQ(ours.back()[0],
                nlohmann::json::parse(R"({"effect":"NoSchedule","key":"a","value":"2"})"));
    }
  }
  // These checks use node-2, which keeps them apart from the sequence on node-1.
  Call last = call("taint_node", {{"name", "node-2"}, {"key", "x"}, {"effect", "NoSchedule"}});
  EXPECT_EQ(nlohmann::json::parse(last.text)["taint"], "x:NoSchedule");
  // A replaced value reads "added" too.
  last = call("taint_node",
              {{"name", "node-2"}, {"key", "x"}, {"value", "v"}, {"effect", "NoSchedule"}});
  EXPECT_EQ(nlohmann::json::parse(last.text),
            nlohmann::json::parse(R"({"action":"added","node":"node-2","taint":"x=v:NoSchedule",
      "taints":[{"effect":"NoSchedule","key":"x","value":"v"}]})"));
  // The stored value is "v" but the request says "shown": the taint is removed regardless, and the
  // reply repeats the value from the request.
  last =
      call("taint_node", {{"name", "node-2"}, {"key", "x"}, {"value", "shown"}, {"remove", true}});
  nlohmann::json removed = nlohmann::json::parse(last.text);
  EXPECT_EQ(removed,
            nlohmann::json::parse(
                R"({"action":"removed","node":"node-2","taint":"x=shown","taints":null})"));
  // Removing the last taint sends an explicit empty array, while the reply to the caller shows
  // null.
  EXPECT_EQ(patches().back()["spec"]["taints"], nlohmann::json::array());

  ASSERT_OK(api_->Reset());
  size_t i = 0;
  // Replays the accepted steps with kubectl on a fresh server. The index i advances once per
  // command, so each state is compared with the snapshot taken after the matching tool call, not
  // just the final one.
  for (const Step& s : steps) {
    if (s.kubectl.empty()) continue;
    kubectl("taint node node-1 " + s.kubectl);
    EXPECT_EQ(sorted(taints("node-1")), sorted(ours[i++])) << s.kubectl;
  }
}

// The patch carries the resourceVersion it was computed from; a conflict
// makes the tool read the node again and recompute, once.
TEST_F(NodeOpsTest, TaintRetriesOnceAfterAConflict) {
  // This fault applies to a single request: the first patch gets the 409 and the retry reaches the
  // server.
  ASSERT_OK(api_->AddFault(
      R"({"method": "PATCH", "path": "/api/v1/nodes/node-1", "status": 409, "reason": "Conflict",
                               "message": "Operation cannot be fulfilled on nodes \"node-1\": the object has been modified"})"));
  Call r = call("taint_node", {{"name", "node-1"}, {"key", "a"}, {"effect", "NoSchedule"}});
  EXPECT_FALSE(r.is_error) << r.text;
  std::vector<nlohmann::json> sent = patches();
  // Two patches prove that the tool tried again after the conflict and stopped once it had
  // succeeded.
  ASSERT_EQ(sent.size(), 2u);
  nlohmann::json node = nlohmann::json::parse(kubectl("get node node-1 -o json"));
  EXPECT_TRUE(sent[1]["metadata"].contains("resourceVersion"));
  // With "times" set to 2 both attempts conflict, so the tool gives up and reports the server's
  // message instead of trying a third time.
  ASSERT_OK(api_->AddFault(
      R"({"method": "PATCH", "path": "/api/v1/nodes/node-1", "status": 409, "reason": "Conflict", "message": "modified", "times": 2})"));
  Call twice = call("taint_node", {{"name", "node-1"}, {"key", "b"}, {"effect", "NoSchedule"}});
  EXPECT_EQ(twice.text, "failed to taint node node-1: modified");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
