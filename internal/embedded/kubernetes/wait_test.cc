/*
 * Drives the wait_for_condition tool against a fake API server and checks the text its waits end
 * with. Waits that end by themselves are called directly; those that need a change or a cancel
 * midway go through callWhile, which acts from a second thread while the tool blocks. That thread
 * learns from the fake's request log that a watch is open. Where a case has a kubectl counterpart,
 * kubectl wait runs against the same server and must succeed or fail as the tool does.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/base/percent.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;

// Helpers that use ASSERT return void, as gtest requires, and a failed ASSERT leaves only the
// helper, not the test that called it.
class WaitToolTest : public KubeToolsTest {
 protected:
  // A pod whose status reports Ready as given.
  void pod(const std::string& name, const std::string& ready,
           const std::string& labels = "{app: web}") {
    // The name is quoted because a bare comma would end the value in a YAML flow mapping, and
    // a,b=c must stay one name.
    Call c = call("apply_resource",
                  {{"manifest", "apiVersion: v1\nkind: Pod\nmetadata: {name: \"" + name +
                                    "\", namespace: default, labels: " + labels +
                                    "}\nspec: {containers: [{name: app, image: nginx}]}\n"}});
    ASSERT_FALSE(c.is_error) << c.text;
    setReady(name, ready);
  }
  void setReady(const std::string& name, const std::string& ready) {
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Conn> c, p_->ConnFor(""));
    // The extra braces make conditions a list of one object. A JSON merge patch replaces a list as
    // a whole, so Ready is then the pod's sole condition.
    nlohmann::json patch = {
        {"status",
         {{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", ready}}}}}}};
    ASSERT_OK(c->client->Patch(
        base::Context::Background(),
        {.gvr = {"", "v1", "pods"}, .namespace_ = "default", .name = name, .subresource = "status"},
        kube::PatchType::kMerge, patch.dump()));
  }
  std::string rvOf(const std::string& name) {
    return nlohmann::json::parse(
        kubectl("get pod " + name + " -n default -o json"))["metadata"]["resourceVersion"];
  }
  // The call with a context that `act` may cancel (run on its own thread
  // once the watch is open).
  Call callWhile(const Json& args,
                 const std::function<void(const std::function<void()>& cancel)>& act) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The captures by reference hold because the thread is joined before this function returns.
    std::thread t([&, cancel = cancel] {
      // The watch is open once the fake has logged it.
      for (int i = 0; i < 500; ++i) {
        auto log = api_->Requests();
        bool open = false;
        if (log) {
          for (const auto& r : *log)
            open |= r["query"].get<std::string>().find("watch=true") != std::string::npos;
        }
        if (open) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Runs even if about five seconds of polling (500 rounds of 10 ms) showed no watch, so a
      // cancel still reaches a blocked call.
      act(cancel);
    });
    auto r = p_->CallTool(ctx, {.name = "wait_for_condition", .arguments = args});
    t.join();
    cancel();
    EXPECT_TRUE(r.has_value());
    return {r->is_error, r->content.front().text};
  }
  // Gives the status from std::system, of which callers use only whether it is 0. The shell splits
  // args at spaces.
  int kubectlWait(const std::string& args) {
    std::string cmd =
        "KUBECONFIG=" + *kubeconfig_ + " kubectl wait -n default " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
};

// The pods have their final state before the calls. The rows cover a condition and a deletion,
// each by name and by selector, then a time-out and two refused argument sets.
TEST_F(WaitToolTest, EndsOnEvidence) {
  pod("web", "True");
  pod("cold", "False", "{app: cold}");
  struct Case {
    Json args;
    bool is_error;
    std::string want;
    std::string kubectl;  // the same wait by kubectl, which must agree on success
  };
  // The short name po is reported as pods, while ready matches the Ready condition but is echoed
  // in the caller's spelling. Deletion of something that was never there succeeds at once, as it
  // does for kubectl.
  const Case cases[] = {
      {{{"resource", "pods"}, {"namespace", "default"}, {"name", "web"}, {"condition", "Ready"}},
       false,
       "pods default/web: web reports Ready=True",
       "--for=condition=Ready pod/web --timeout=5s"},
      {{{"resource", "po"},
        {"namespace", "default"},
        {"label_selector", "app=web"},
        {"condition", "ready"}},
       false,
       "pods namespace default matching app=web: web reports ready=True",
       "--for=condition=ready pod -l app=web --timeout=5s"},
      {{{"resource", "pods"}, {"namespace", "default"}, {"name", "gone"}, {"condition", "Delete"}},
       false,
       "pods default/gone: gone is already gone",
       "--for=delete pod/gone --timeout=5s"},
      {{{"resource", "pods"},
        {"namespace", "default"},
        {"label_selector", "app=none"},
        {"condition", "delete"}},
       false,
       "pods namespace default matching app=none: nothing matches app=none any more",
       "--for=delete pod -l app=none --timeout=5s"},
      {{{"resource", "pods"},
        {"namespace", "default"},
        {"name", "cold"},
        {"condition", "Ready"},
        {"timeout_seconds", 1}},
       true,
       "timed out after 1s waiting for condition Ready of pods default/cold; last observed: cold "
       "reports Ready=False",
       "--for=condition=Ready pod/cold --timeout=1s"},
      {{{"resource", "pods"}, {"condition", "Ready"}},
       true,
       "one of name or label_selector is required",
       ""},
      {{{"resource", "pods"}, {"name", "web"}}, true, "missing required argument: condition", ""},
  };
  for (const Case& c : cases) {
    Call r = call("wait_for_condition", c.args);
    EXPECT_EQ(r.is_error, c.is_error) << c.want;
    EXPECT_EQ(r.text, c.want);
    if (!c.kubectl.empty()) {
      EXPECT_EQ(kubectlWait(c.kubectl) == 0, !c.is_error) << c.kubectl;
    }
  }
  // Without a namespace every namespace is watched and the target is the name alone.
  EXPECT_EQ(
      call("wait_for_condition", {{"resource", "pods"}, {"name", "web"}, {"condition", "Ready"}})
          .text,
      "pods web: web reports Ready=True");
}

TEST_F(WaitToolTest, GuardsAgainstTheStateBeforeTheAction) {
  pod("web", "True");
  // The pod is already Ready when rv is read. A watch from rv leaves that state out, so a caller
  // who has just triggered an action is not told Ready on the strength of what came before it.
  const std::string rv = rvOf("web");
  // Nothing changes after rv: no event counts, until the call ends.
  Call stale = callWhile({{"resource", "pods"},
                          {"namespace", "default"},
                          {"name", "web"},
                          {"condition", "Ready"},
                          {"since_resource_version", rv}},
                         [](const std::function<void()>& cancel) { cancel(); });
  // A cancelled call gives the time-out text, naming the configured limit of 5m0s and not the time
  // spent, so the test need not wait for it.
  EXPECT_TRUE(stale.is_error);
  EXPECT_EQ(stale.text,
            "timed out after 5m0s waiting for condition Ready of pods default/web; last observed: "
            "no matching event seen yet");
  // A time-out of 0 or below is the default one.
  for (int t : {0, -5}) {
    Call r = callWhile({{"resource", "pods"},
                        {"namespace", "default"},
                        {"name", "web"},
                        {"condition", "Ready"},
                        {"since_resource_version", rv},
                        {"timeout_seconds", t}},
                       [](const std::function<void()>& cancel) { cancel(); });
    EXPECT_EQ(r.text, stale.text) << t;
  }

  // A change after rv that is still Ready ends the wait.
  Call fresh = callWhile({{"resource", "pods"},
                          {"namespace", "default"},
                          {"name", "web"},
                          {"condition", "Ready"},
                          {"since_resource_version", rv}},
                         [&](const std::function<void()>&) { setReady("web", "True"); });
  EXPECT_EQ(fresh.text, "pods default/web: web reports Ready=True");

  ASSERT_FALSE(call("apply_resource", {{"manifest", R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec: {replicas: 1}
)"}}).is_error);
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Conn> c, p_->ConnFor(""));
  // Available=True is set first and stays, so only the generation can hold the wait back.
  ASSERT_OK(c->client->Patch(
      base::Context::Background(),
      {.gvr = {"apps", "v1", "deployments"},
       .namespace_ = "default",
       .name = "web",
       .subresource = "status"},
      kube::PatchType::kMerge,
      R"({"status":{"observedGeneration":0,"conditions":[{"type":"Available","status":"True"}]}})"));
  // Each spec change raises metadata.generation by one: replicas go from 1 to 2 to 3, and the
  // generation from 1 to 3.
  for (int g : {1, 2}) {
    ASSERT_OK(c->client->Patch(
        base::Context::Background(),
        {.gvr = {"apps", "v1", "deployments"}, .namespace_ = "default", .name = "web"},
        kube::PatchType::kMerge, "{\"spec\":{\"replicas\":" + std::to_string(g + 1) + "}}"));
  }
  // The merge patch touches observedGeneration alone and keeps the conditions. Available=True
  // therefore speaks for generation 2, which is short of the 3 asked for.
  ASSERT_OK(c->client->Patch(base::Context::Background(),
                             {.gvr = {"apps", "v1", "deployments"},
                              .namespace_ = "default",
                              .name = "web",
                              .subresource = "status"},
                             kube::PatchType::kMerge, R"({"status":{"observedGeneration":2}})"));
  Call gen = callWhile({{"resource", "deploy"},
                        {"namespace", "default"},
                        {"name", "web"},
                        {"condition", "Available"},
                        {"min_generation", 3},
                        {"timeout_seconds", 45}},
                       [](const std::function<void()>& cancel) { cancel(); });
  EXPECT_EQ(gen.text,
            "timed out after 45s waiting for condition Available of deployments default/web; last "
            "observed: web has observedGeneration 2, waiting for 3");
}

TEST_F(WaitToolTest, DeletionAndClosedWatches) {
  pod("web", "False");
  // The pod exists when the wait starts, hence "was deleted" here and not "already gone".
  Call deleted = callWhile(
      {{"resource", "pods"}, {"namespace", "default"}, {"name", "web"}, {"condition", "delete"}},
      [&](const std::function<void()>&) { kubectl("delete pod web -n default"); });
  EXPECT_EQ(deleted.text, "pods default/web: web was deleted");

  pod("web", "False");
  Call before = callWhile(
      {{"resource", "pods"}, {"namespace", "default"}, {"name", "web"}, {"condition", "Available"}},
      [&](const std::function<void()>&) {
        // With a condition other than delete, the deletion is kept as the last observation and the
        // closed watch ends the wait. Closing first would leave the deletion unseen.
        kubectl("delete pod web -n default");
        ASSERT_OK(api_->CloseWatches());
      });
  EXPECT_TRUE(before.is_error);
  EXPECT_EQ(before.text,
            "the watch on pods default/web closed before condition Available was observed; last "
            "observed: web was deleted before Available became True");

  pod("web", "False");
  const std::string rv = rvOf("web");
  // Moves the pod past rv, so that after Compact the version is too old to watch from. The server
  // then answers with an error event, and the tool ends with it as the last observation.
  setReady("web", "False");
  ASSERT_OK(api_->Compact());
  Call expired = call("wait_for_condition", {{"resource", "pods"},
                                             {"namespace", "default"},
                                             {"name", "web"},
                                             {"condition", "Ready"},
                                             {"since_resource_version", rv}});
  EXPECT_EQ(expired.text,
            "the watch on pods default/web closed before condition Ready was observed; last "
            "observed: the watch reported an error event");
}

// Both waits open while the state is not yet met, then one change: our tool
// and kubectl wait end alike, on that change.
TEST_F(WaitToolTest, AgreesWithKubectlWaitOnAChange) {
  auto watches = [&] {
    size_t n = 0;
    auto log = api_->Requests();
    for (const auto& r : *log)
      n += r["query"].get<std::string>().find("watch=true") != std::string::npos;
    return n;
  };
  struct Case {
    Json args;
    std::string kubectl;
    std::function<void()> change;
    std::string want;
  };
  const Case cases[] = {
      {{{"resource", "pods"}, {"namespace", "default"}, {"name", "web"}, {"condition", "Ready"}},
       "--for=condition=Ready pod/web",
       [&] { setReady("web", "True"); },
       "pods default/web: web reports Ready=True"},
      {{{"resource", "pods"},
        {"namespace", "default"},
        {"label_selector", "app=web"},
        {"condition", "delete"}},
       "--for=delete pod -l app=web",
       [&] { kubectl("delete pod web -n default --wait=false"); },
       "pods namespace default matching app=web: web was deleted"},
  };
  for (const Case& c : cases) {
    // Each case starts on a reset server with a pod that is not Ready, so nothing left by the case
    // before can satisfy a wait.
    ASSERT_OK(api_->Reset());
    SetUp();
    pod("web", "False");
    // Starts at -1 so that only a real exit status of 0 passes; it is read after k is joined.
    int theirs = -1;
    std::thread k([&] { theirs = kubectlWait(c.kubectl + " --timeout=30s"); });
    // callWhile goes on at the first watch, which may be kubectl's, so the change is held back
    // until there are two. The limit of 1000 rounds of 10 ms, about ten seconds, stays within
    // kubectl's 30.
    Call ours = callWhile(c.args, [&](const std::function<void()>&) {
      for (int i = 0; i < 1000 && watches() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GE(watches(), 2u) << "kubectl wait never watched";
      c.change();
    });
    k.join();
    EXPECT_FALSE(ours.is_error) << ours.text;
    EXPECT_EQ(ours.text, c.want);
    EXPECT_EQ(theirs, 0) << c.kubectl;
  }
}

// A name is one value of the field selector, escaped as its grammar wants:
// it cannot end the term or add another.
TEST_F(WaitToolTest, NameIsEscapedInTheFieldSelector) {
  // Comma and equals sign are syntax in a field selector: unescaped, metadata.name=a,b=c would
  // read as the two terms metadata.name=a and b=c.
  pod("a,b=c", "True");
  Call r = call(
      "wait_for_condition",
      {{"resource", "pods"}, {"namespace", "default"}, {"name", "a,b=c"}, {"condition", "Ready"}});
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "pods default/a,b=c: a,b=c reports Ready=True");
  // Read straight after the call, so the last entry is the tool's own request.
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  std::string query = log.back()["query"];
  ASSERT_OK_AND_ASSIGN(base::FormPairs q, base::FormDecode(query));
  EXPECT_EQ(q[0],
            (std::pair<std::string, std::string>{"fieldSelector", "metadata.name=a\\,b\\=c"}));
}

TEST_F(WaitToolTest, Preview) {
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "wait_for_condition",
                            {{"resource", "pods"},
                             {"namespace", "prod"},
                             {"name", "web"},
                             {"condition", "Ready"},
                             {"timeout_seconds", 0}}),
            "Wait up to 0s for condition Ready of pods prod/web");
  // DELETE is matched in any case and worded as deletion. The default of 300s is the 5m0s of the
  // time-out text, and a missing resource shows as a placeholder.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "wait_for_condition",
                            {{"condition", "DELETE"}, {"label_selector", "app=x"}}),
            "Wait up to 300s for deletion of <resource> all namespaces matching app=x");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
