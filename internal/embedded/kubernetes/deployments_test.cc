/*
 * Runs the deployment tools against the fixture's API server and compares the text they return
 * with the state kubectl reads back afterwards. A test starts by creating the deployment web,
 * calls one tool or several on it, and then checks both the success or refusal message and the
 * stored object. Refusals matter as much as successes here: two tests send arguments that must be
 * rejected and then prove that the object is as it was. Previews are checked beside the calls they
 * describe, because they build their text from the arguments alone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/kube/typed.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

// Stored state is read through kubectl rather than through the tools, so a tool that misreports
// its own write is still caught.
class DeploymentToolsTest : public KubeToolsTest {
 protected:
  // No namespace flag is passed, so this finds only what lies in kubectl's current namespace; the
  // tests create their objects in default. If kubectl prints an error instead of JSON, the parse
  // throws and the test ends there.
  json get(const std::string& name) {
    return json::parse(kubectl("get deployment " + name + " -o json"));
  }
  // The deployment named in the arguments need not exist: the update test previews shop/web
  // without ever creating it.
  std::string preview(const std::string& tool, const Json& a) {
    return p_->PreviewTool(base::Context::Background(), tool, a);
  }
  // web with the containers app and sidecar.
  void twoContainers() {
    // A failed ASSERT leaves only this helper, not the test that called it. The tool names the
    // container after the deployment, so the first container is web.
    ASSERT_FALSE(
        call("create_deployment", {{"namespace", "default"}, {"name", "web"}, {"image", "nginx"}})
            .is_error);
    // The trailing "-" of the path appends to the list, so sidecar lands at index 1. The update
    // test relies on that order when it looks at the containers by index.
    ASSERT_NE(
        kubectl(
            R"(patch deployment web --type=json -p '[{"op":"add","path":"/spec/template/spec/containers/-","value":{"name":"sidecar","image":"envoy"}}]')")
            .find("patched"),
        std::string::npos);
    json c = get("web")["spec"]["template"]["spec"]["containers"];
    ASSERT_EQ(c.size(), 2u);
  }
};

TEST_F(DeploymentToolsTest, CreateListGetDelete) {
  // A fractional count is cut, not rounded: 2.9 becomes 2 in the message, in the preview and in
  // the stored spec.
  Call made =
      call("create_deployment",
           {{"namespace", "default"}, {"name", "web"}, {"image", "nginx:1.27"}, {"replicas", 2.9}});
  ASSERT_FALSE(made.is_error) << made.text;
  EXPECT_EQ(made.text, "Deployment default/web created with 2 replicas of nginx:1.27.");
  EXPECT_EQ(
      preview(
          "create_deployment",
          {{"namespace", "default"}, {"name", "web"}, {"image", "nginx:1.27"}, {"replicas", 2.9}}),
      "Create deployment default/web with 2 replicas of nginx:1.27");
  json d = get("web");
  EXPECT_EQ(d["spec"]["replicas"], 2);
  // The tool derives the selector and the pod labels from the name. They have to agree, since the
  // API server rejects a deployment whose selector does not match its own template.
  EXPECT_EQ(d["spec"]["selector"], (json{{"matchLabels", {{"app", "web"}}}}));
  EXPECT_EQ(d["spec"]["template"]["metadata"]["labels"], (json{{"app", "web"}}));
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"],
            (json{{{"image", "nginx:1.27"}, {"name", "web"}}}));
  // Leaving replicas out gives 1. This second deployment also gives the list below more than one
  // row.
  ASSERT_FALSE(
      call("create_deployment", {{"namespace", "default"}, {"name", "one"}, {"image", "x"}})
          .is_error);
  EXPECT_EQ(get("one")["spec"]["replicas"], 1);

  Call list = call("list_deployments", {{"namespace", "default"}});
  ASSERT_FALSE(list.is_error) << list.text;
  json items = json::parse(list.text)["items"];
  ASSERT_EQ(items.size(), 2u);
  // Row 0 is one and row 1 is web. The row shows 0 replicas although web asks for 2, so the
  // summary does not echo the spec's count. The age moves with the clock, hence it is computed
  // from the creation time and not written as a constant.
  EXPECT_EQ(items[1],
            (json{{"age", lib::kube::AgeText(
                              *lib::kube::MetaOf(*lib::json::Parse(get("web").dump())).created)},
                  {"available", 0},
                  {"name", "web"},
                  {"namespace", "default"},
                  {"ready", 0},
                  {"replicas", 0},
                  {"updated", 0}}));
  // The output argument is accepted in upper case and yields whole objects with their spec. Item 0
  // is one, which has 1 replica.
  Call full = call("list_deployments", {{"namespace", "default"}, {"output", "FULL"}});
  EXPECT_EQ(json::parse(full.text)["items"][0]["spec"]["replicas"], 1);

  Call got = call("get_deployment", {{"namespace", "default"}, {"name", "web"}});
  ASSERT_FALSE(got.is_error) << got.text;
  json g = json::parse(got.text);
  // Indexing a missing key of a non-const json yields null, so this passes whether labels is null
  // or left out. The conditions, by contrast, must be present as an empty array.
  EXPECT_EQ(g["labels"], nullptr);
  EXPECT_EQ(g["conditions"], json::array());
  EXPECT_EQ(g["containers"], (json{{{"image", "nginx:1.27"}, {"name", "web"}}}));
  EXPECT_EQ(g["selector"], (json{{"matchLabels", {{"app", "web"}}}}));

  Call del = call("delete_deployment", {{"namespace", "default"}, {"name", "web"}});
  EXPECT_EQ(del.text, "Deployment default/web deleted successfully.");
  Call gone = call("get_deployment", {{"namespace", "default"}, {"name", "web"}});
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.text, "failed to get deployment default/web: deployments.apps \"web\" not found");
}

// A count outside 32 bits is refused before anything is sent; wrapped, the
// 4294967296 of a preview would scale to 0.
TEST_F(DeploymentToolsTest, ReplicaCountsOutside32BitsAreRefused) {
  // Starting at 3 makes a wrapped write visible, because each count below would wrap to 0.
  ASSERT_FALSE(
      call("create_deployment",
           {{"namespace", "default"}, {"name", "web"}, {"image", "nginx"}, {"replicas", 3}})
          .is_error);
  struct Case {
    const char* tool;
    Json args;
  };
  // Both signs are tried, since a check of the upper bound alone would let -4294967296 through.
  // The create case uses a new name, so that a deployment made by mistake can be looked for
  // afterwards.
  const Case cases[] = {
      {"scale_deployment", {{"namespace", "default"}, {"name", "web"}, {"replicas", 4294967296LL}}},
      {"update_deployment",
       {{"namespace", "default"}, {"name", "web"}, {"replicas", 4294967296LL}}},
      {"create_deployment",
       {{"namespace", "default"}, {"name", "big"}, {"image", "nginx"}, {"replicas", 4294967296LL}}},
      {"scale_deployment",
       {{"namespace", "default"}, {"name", "web"}, {"replicas", -4294967296LL}}},
  };
  for (const Case& c : cases) {
    Call r = call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.text, "argument replicas is out of range (got " + c.args["replicas"].dump() + ")")
        << c.tool;
  }
  EXPECT_EQ(get("web")["spec"]["replicas"], 3);
  EXPECT_NE(kubectl("get deployment big").find("NotFound"), std::string::npos);
}

TEST_F(DeploymentToolsTest, ScaleGoesThroughTheScaleSubresource) {
  ASSERT_FALSE(
      call("create_deployment", {{"namespace", "default"}, {"name", "web"}, {"image", "nginx"}})
          .is_error);
  Call r = call("scale_deployment", {{"namespace", "default"}, {"name", "web"}, {"replicas", 0}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Deployment default/web scaled to 0 replicas.");
  EXPECT_EQ(get("web")["spec"]["replicas"], 0);
  // The zero must be stored explicitly: a field dropped for being zero would print an empty string
  // here.
  EXPECT_EQ(kubectl("get deployment web -o jsonpath={.spec.replicas}"), "0");
  // A preview returns plain text and has no way to report a bad argument, so the string "3" reads
  // as 0 there, while the call itself refuses it.
  EXPECT_EQ(
      preview("scale_deployment", {{"namespace", "default"}, {"name", "web"}, {"replicas", "3"}}),
      "Scale deployment default/web to 0 replicas");
  Call text =
      call("scale_deployment", {{"namespace", "default"}, {"name", "web"}, {"replicas", "3"}});
  EXPECT_EQ(text.text, "argument replicas must be an integer");
  // The message speaks of getting the scale, which shows that the tool reads the subresource
  // before it writes to it.
  Call missing =
      call("scale_deployment", {{"namespace", "default"}, {"name", "gone"}, {"replicas", 1}});
  EXPECT_EQ(missing.text,
            "failed to get scale for default/gone: deployments.apps \"gone\" not found");
  // kubectl scale reads what we wrote through the same subresource.
  const std::string scaled = kubectl("scale deployment web --replicas=4");
  EXPECT_NE(scaled.find("scaled"), std::string::npos) << scaled;
  EXPECT_EQ(get("web")["spec"]["replicas"], 4);
}

TEST_F(DeploymentToolsTest, UpdateChecksContainersAndWritesNothingOnARefusal) {
  twoContainers();
  // The server gives an object a new resourceVersion whenever its stored content changes, so
  // finding the same one after the refusals proves that none of them wrote.
  const std::string before = get("web")["metadata"]["resourceVersion"];
  struct Case {
    Json args;
    std::string error;
  };
  // The three refusals are an image with two containers to choose from, a container that does not
  // exist, and a container with nothing to change in it.
  const Case cases[] = {
      {{{"image", "nginx:2"}},
       "deployment default/web has 2 containers (web, sidecar): pass the container argument to say "
       "which one's image to change"},
      {{{"image", "nginx:2"}, {"container", "proxy"}},
       "deployment default/web has no container named \"proxy\"; its containers are: web, sidecar"},
      {{{"container", "web"}}, "no updates specified; provide image and/or replicas"},
  };
  for (const Case& c : cases) {
    Json args = {{"namespace", "default"}, {"name", "web"}};
    args.update(c.args);
    Call r = call("update_deployment", args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.error);
  }
  EXPECT_EQ(get("web")["metadata"]["resourceVersion"], before);

  // Naming the container settles which image changes: index 1 gets envoy:2 and index 0 keeps
  // nginx. The null replicas is accepted and the count still reads 1.
  Call ok = call("update_deployment", {{"namespace", "default"},
                                       {"name", "web"},
                                       {"image", "envoy:2"},
                                       {"container", "sidecar"},
                                       {"replicas", nullptr}});
  ASSERT_FALSE(ok.is_error) << ok.text;
  EXPECT_EQ(ok.text, "Deployment default/web updated successfully.");
  json d = get("web");
  EXPECT_EQ(d["spec"]["replicas"], 1);
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][1]["image"], "envoy:2");
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][0]["image"], "nginx");
  // The preview does not look at the cluster, so without a container argument it can only say that
  // the sole container is meant.
  EXPECT_EQ(preview("update_deployment", {{"namespace", "shop"},
                                          {"name", "web"},
                                          {"image", "nginx:1.27"},
                                          {"replicas", 3},
                                          {"kube_context", "prod"}}),
            "Update deployment shop/web: image -> nginx:1.27 (sole container), replicas -> 3 on "
            "context prod");
  // A null replicas is previewed as 1, not left out of the text.
  EXPECT_EQ(preview("update_deployment", {{"namespace", "shop"},
                                          {"name", "web"},
                                          {"image", "x"},
                                          {"container", "app"},
                                          {"replicas", nullptr}}),
            "Update deployment shop/web: container app image -> x, replicas -> 1");
}

TEST_F(DeploymentToolsTest, RestartPatchesKubectlsAnnotation) {
  ASSERT_FALSE(
      call("create_deployment", {{"namespace", "default"}, {"name", "web"}, {"image", "nginx"}})
          .is_error);
  Call r = call("restart_deployment", {{"namespace", "default"}, {"name", "web"}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Deployment default/web restarted successfully.");
  auto log = api_->Requests();
  ASSERT_TRUE(log.has_value());
  // Keeps the last PATCH in the log. If there was none, patch stays null and the check of its
  // method fails.
  json patch;
  for (const json& e : *log)
    if (e["method"] == "PATCH") patch = e;
  EXPECT_EQ(patch["method"], "PATCH");
  // A strategic merge adds the one annotation and leaves the rest of the pod template alone.
  EXPECT_EQ(patch["headers"]["content-type"], "application/strategic-merge-patch+json");
  json body = json::parse(patch["body"].get<std::string>());
  std::string at =
      body["spec"]["template"]["metadata"]["annotations"]["kubectl.kubernetes.io/restartedAt"];
  // Dumping the parsed body must give back the same bytes, which holds only for compact JSON with
  // sorted keys.
  EXPECT_EQ(body.dump(), patch["body"].get<std::string>());
  EXPECT_TRUE(lib::base::ParseRFC3339(at).has_value()) << at;
  // The annotation sits on the pod template, not on the deployment, because only a template change
  // starts a rollout.
  EXPECT_EQ(get("web")["spec"]["template"]["metadata"]["annotations"]
                      ["kubectl.kubernetes.io/restartedAt"],
            at);
  Call gone = call("restart_deployment", {{"namespace", "default"}, {"name", "gone"}});
  EXPECT_EQ(gone.text,
            "failed to restart deployment default/gone: deployments.apps \"gone\" not found");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
