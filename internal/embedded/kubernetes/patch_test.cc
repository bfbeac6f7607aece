/*
 * Drives the patch, label and annotate tools against a fake API server and judges them by the
 * requests in its log, mostly by comparing them with what kubectl sends for the same change. The
 * fixture seeds a ConfigMap and a Deployment through apply_resource, and those applies are PATCH
 * requests too. The helpers return the newest matching request, so a test must read the tool's
 * request before it runs kubectl. Where kubectl works out its patch from the live object, the
 * object is first put back to its earlier state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/base/percent.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::kubernetes {
namespace {

// Some tests call api_->Reset() and then SetUp() by hand to get the seeded objects back in the
// middle of a test, so SetUp has to work when run repeatedly.
class PatchToolsTest : public KubeToolsTest {
 protected:
  // The seed values matter to the tests: c1 has a tier label to remove, a keep label that no test
  // touches and a note to change, and web lists container a before b, so index 1 is b.
  void SetUp() override {
    KubeToolsTest::SetUp();
    Call c = call("apply_resource", {{"manifest", R"(apiVersion: v1
kind: ConfigMap
metadata: {name: c1, namespace: default, labels: {tier: db, keep: x}, annotations: {note: old}}
data: {a: "1"}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  replicas: 1
  template:
    spec:
      containers: [{name: a, image: nginx, ports: [{containerPort: 80}]}, {name: b, image: busybox}]
)"}});
    ASSERT_FALSE(c.is_error) << c.text;
  }
  // The body of the last request of `method`.
  nlohmann::json lastBody(const std::string& method) {
    // The log runs from oldest to newest, hence the reverse scan.
    auto log = api_->Requests();
    EXPECT_TRUE(log.has_value());
    for (auto it = log->rbegin(); it != log->rend(); ++it) {
      // The log stores the body as text, so it is parsed here; comparisons then ignore whitespace
      // and key order.
      if ((*it)["method"] == method) return nlohmann::json::parse((*it)["body"].get<std::string>());
    }
    // A JSON null when nothing matched; it equals no real patch body, and contains() on it is
    // false.
    return nullptr;
  }
  // Returns the query as logged, undecoded, which is enough for a substring search such as
  // force=false.
  std::string lastQuery(const std::string& method) {
    auto log = api_->Requests();
    for (auto it = log->rbegin(); it != log->rend(); ++it) {
      if ((*it)["method"] == method) return (*it)["query"];
    }
    return "";
  }
};

// Covers both stages of refusal: bad arguments, which must cause no traffic at all, and problems
// found after resolution, which must still cause no PATCH.
TEST_F(PatchToolsTest, RefusesBeforeAnyRequest) {
  // Drops the requests SetUp made; otherwise the empty-log check after the loop could not hold.
  ASSERT_OK(api_->Reset());
  // A complete target, so each case fails on its own extra arguments and not on a missing name or
  // resource.
  const Json target = {{"resource", "cm"}, {"namespace", "default"}, {"name", "c1"}};
  struct Case {
    std::string tool;
    Json extra;
    std::string want;
  };
  // The first case shows that type names are case-sensitive. The two with an empty extra object
  // prove that the tool's main argument is required, and the app label of 1 shows an integer
  // reported under Go's float64.
  const Case cases[] = {
      {"patch_resource",
       {{"patch", "{}"}, {"patch_type", "Merge"}},
       R"(patch_type must be one of strategic, merge, json, apply (got "Merge"))"},
      {"patch_resource",
       {{"patch", "{}"}, {"patch_type", "merge"}, {"force", true}},
       "force is only valid with patch_type=apply; a strategic, merge or json patch cannot take "
       "ownership of another manager's fields"},
      {"patch_resource", Json::object(), "missing required argument: patch"},
      {"label_resource",
       {{"labels", Json::object()}},
       "argument labels must name at least one key to set or remove"},
      {"label_resource",
       {{"labels", {{"app", 1}}}},
       "argument labels[app] must be a string or null (got float64)"},
      {"annotate_resource",
       {{"annotations", "a=b"}},
       "argument annotations must be an object whose values are strings or null"},
      {"annotate_resource", Json::object(), "missing required argument: annotations"},
  };
  for (const Case& c : cases) {
    Json args = target;
    // Extras are laid over the shared target, replacing a key of the same name.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) args[it.key()] = it.value();
    Call r = call(c.tool, args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.want);
  }
  // One check after the loop covers every case: a request from any of them would still be in the
  // log.
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  EXPECT_TRUE(log.empty()) << log.dump();

  // After resolution, still before any PATCH: a namespaced kind without a
  // namespace, and a strategic patch of a custom resource.
  EXPECT_EQ(call("patch_resource", {{"resource", "pods"}, {"name", "web"}, {"patch", "{}"}}).text,
            "pods is namespaced: argument namespace is required");
  // Defines the widgets type and creates w1, so the call below gets past resolution and fails on
  // the strategic check itself.
  ASSERT_FALSE(call("apply_resource", {{"manifest", R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget}
  versions: [{name: v1, served: true, storage: true}]
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: default}
spec: {size: 3}
)"}}).is_error);
  // No patch_type is given, so this goes down the default strategic path.
  Call crd = call("patch_resource", {{"resource", "widgets"},
                                     {"namespace", "default"},
                                     {"name", "w1"},
                                     {"patch", "spec: {size: 4}"}});
  EXPECT_TRUE(crd.is_error);
  EXPECT_TRUE(
      crd.text.starts_with("cannot build a strategic-merge patch for Widget (example.com/v1): "
                           "strategic merge needs the "))
      << crd.text;
  // An applied manifest carries a kind, while the refused body would be just {"spec":{"size":4}}.
  // Finding a kind in the newest PATCH therefore shows that the refused call sent nothing.
  EXPECT_TRUE(lastBody("PATCH").contains("kind")) << "only the applies above were sent";
  // The same body is accepted as a merge patch, which is what the refusal message suggests; size
  // goes from 3 to 4.
  Call merged = call("patch_resource", {{"resource", "widgets"},
                                        {"namespace", "default"},
                                        {"name", "w1"},
                                        {"patch", "spec: {size: 4}"},
                                        {"patch_type", "merge"}});
  ASSERT_FALSE(merged.is_error) << merged.text;
  EXPECT_EQ(nlohmann::json::parse(merged.text)["spec"]["size"], 4);
}

// What we send is what kubectl sends for the same change.
TEST_F(PatchToolsTest, BodiesEqualKubectls) {
  // One key is set and one removed in the same call, so both forms appear in a single body.
  ASSERT_FALSE(call("label_resource", {{"resource", "configmaps"},
                                       {"namespace", "default"},
                                       {"name", "c1"},
                                       {"labels", {{"app", "web"}, {"tier", nullptr}}}})
                   .is_error);
  // Has to be read now, since the kubectl commands below add PATCH requests of their own.
  nlohmann::json ours = lastBody("PATCH");
  EXPECT_EQ(ours, nlohmann::json::parse(R"({"metadata":{"labels":{"app":"web","tier":null}}})"));
  // Undoes the tool's change first. kubectl label derives its patch from the live object, so with
  // app already set and tier already gone it would not compute the same change.
  kubectl("label cm c1 -n default app- tier=db");
  kubectl("label cm c1 -n default app=web tier-");
  EXPECT_EQ(lastBody("PATCH"), ours);

  ASSERT_FALSE(call("annotate_resource", {{"resource", "cm"},
                                          {"namespace", "default"},
                                          {"name", "c1"},
                                          {"annotations", {{"note", "new"}}}})
                   .is_error);
  ours = lastBody("PATCH");
  // Puts the old note back so that the next command has a difference to send. The flag is needed
  // because kubectl refuses to change an existing annotation without it.
  kubectl("annotate cm c1 -n default --overwrite note=old");
  kubectl("annotate cm c1 -n default --overwrite note=new");
  EXPECT_EQ(lastBody("PATCH"), ours);

  // The YAML body must reach the server as JSON with "3" still a string, as ConfigMap data
  // requires.
  Call p = call("patch_resource", {{"resource", "cm"},
                                   {"namespace", "default"},
                                   {"name", "c1"},
                                   {"patch", "data:\n  a: \"3\"\n"},
                                   {"patch_type", "merge"}});
  ASSERT_FALSE(p.is_error) << p.text;
  ours = lastBody("PATCH");
  // No undo is needed here: kubectl patch sends the body it is given, whatever the live object
  // holds.
  kubectl("patch cm c1 -n default --type merge -p 'data: {a: \"3\"}'");
  EXPECT_EQ(lastBody("PATCH"), ours);
  // The result handed back to the caller leaves out the managedFields bookkeeping.
  EXPECT_EQ(nlohmann::json::parse(p.text)["metadata"].contains("managedFields"), false);

  // A server-side apply carries force=false when not forcing.
  ASSERT_FALSE(
      call("patch_resource",
           {{"resource", "cm"},
            {"namespace", "default"},
            {"name", "c1"},
            {"patch", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c1}\ndata: {b: \"1\"}\n"},
            {"patch_type", "apply"},
            {"field_manager", "mine"}})
          .is_error);
  // The parameter must be present with the value false, not merely absent.
  EXPECT_NE(lastQuery("PATCH").find("force=false"), std::string::npos) << lastQuery("PATCH");
}

// The whole PATCH request (path, content type, options, body) of each patch
// type, dry run, field manager and subresource is the one kubectl of every
// version sends for the same change. kubectl alone asks for field
// validation, which the tool leaves to the server.
TEST_F(PatchToolsTest, RequestsEqualKubectlPatchOfEveryVersion) {
  // The parts of a request that are compared. The defaulted equality covers all four members, so
  // whole requests can be checked with one EXPECT_EQ.
  struct Sent {
    std::string path, content_type;
    std::map<std::string, std::string> query;
    nlohmann::json body;
    bool operator==(const Sent&) const = default;
  };
  // Picks out the newest PATCH, skipping other methods because kubectl also reads objects around a
  // patch. Query parameters are decoded into a map, so neither their order nor their escaping
  // affects the comparison.
  auto last = [&]() -> Sent {
    base::Result<nlohmann::json> log = api_->Requests();
    if (!log) return {};
    for (auto it = log->rbegin(); it != log->rend(); ++it) {
      if ((*it)["method"] != "PATCH") continue;
      Sent s{.path = (*it)["path"], .content_type = (*it)["headers"].value("content-type", "")};
      for (auto& [k, v] : base::FormDecodeLenient((*it)["query"].get<std::string>()))
        if (k != "fieldValidation") s.query[k] = v;
      s.body = nlohmann::json::parse((*it)["body"].get<std::string>());
      return s;
    }
    ADD_FAILURE() << "no PATCH sent";
    return Sent{};
  };
  const Json deploy = {{"resource", "deployments"}, {"namespace", "default"}, {"name", "web"}};
  struct Case {
    Json args;
    std::string kubectl;
  };
  // Each case pairs tool arguments with the equivalent kubectl command. The first leaves
  // patch_type out while kubectl names strategic, which pins the tool's default; the second leaves
  // it out on both sides.
  const Case cases[] = {
      {{{"patch", "spec:\n  replicas: 2\n"}},
       "patch deployment web --type strategic -p 'spec:\n  replicas: 2\n'"},
      {{{"patch", R"({"spec":{"template":{"spec":{"containers":[{"name":"b","image":"b:2"}]}}}})"},
        {"field_manager", "mine"}},
       R"(patch deployment web --field-manager mine -p '{"spec":{"template":{"spec":{"containers":[{"name":"b","image":"b:2"}]}}}}')"},
      {{{"patch", R"([{"op":"replace","path":"/spec/replicas","value":3}])"},
        {"patch_type", "json"}},
       R"(patch deployment web --type json -p '[{"op":"replace","path":"/spec/replicas","value":3}]')"},
      {{{"patch", "spec: {paused: true}"}, {"patch_type", "merge"}, {"dry_run", true}},
       "patch deployment web --type merge --dry-run=server -p 'spec: {paused: true}'"},
      {{{"patch", R"({"status":{"observedGeneration":4}})"},
        {"patch_type", "merge"},
        {"subresource", "status"}},
       R"(patch deployment web --type merge --subresource status -p '{"status":{"observedGeneration":4}}')"},
  };
  for (const Case& c : cases) {
    Json args = deploy;
    for (auto it = c.args.begin(); it != c.args.end(); ++it) args[it.key()] = it.value();
    Call r = call("patch_resource", args);
    ASSERT_FALSE(r.is_error) << r.text;
    // Kept before the version loop, where each kubectl run becomes the newest PATCH.
    Sent ours = last();
    // Only cases that name no manager can show the default.
    if (!c.args.contains("field_manager")) {
      EXPECT_EQ(ours.query["fieldManager"], "kestrova-cli");
    }
    // Every listed version replays the same patch on the same object without a reset, which works
    // because kubectl patch sends its body regardless of the current state.
    for (const char* v : {"1.27", "1.28", "1.29", "1.30", "1.31", "1.32", "1.33"}) {
      // kubectl's own default manager is kubectl-patch; ours is named to compare the rest.
      const std::string manager =
          c.args.contains("field_manager") ? "" : " --field-manager kestrova-cli";
      // The output is kept so that a kubectl run that failed explains the mismatch in the first
      // message below.
      std::string out = kubectl("-n default " + c.kubectl + manager,
                                std::string("/usr/lib/google-cloud-sdk/bin/kubectl.") + v);
      Sent theirs = last();
      EXPECT_EQ(ours.path, theirs.path) << v << " " << c.kubectl << "\n" << out;
      EXPECT_EQ(ours.content_type, theirs.content_type) << v << " " << c.kubectl;
      EXPECT_EQ(ours.query, theirs.query) << v << " " << c.kubectl;
      EXPECT_EQ(ours.body, theirs.body) << v << " " << c.kubectl;
    }
  }

  // A cluster-scoped kind drops the namespace, as kubectl does.
  Json node = {{"resource", "nodes"},
               {"namespace", "default"},
               {"name", "node-1"},
               {"patch", R"({"metadata":{"labels":{"x":"y"}}})"},
               {"patch_type", "merge"}};
  ASSERT_FALSE(call("patch_resource", node).is_error);
  // Copied before kubectl runs, for the same reason as in the loop above.
  const Sent node_patch = last();
  EXPECT_EQ(node_patch.path, "/api/v1/nodes/node-1");
  kubectl(
      R"(patch node node-1 -n default --type merge --field-manager kestrova-cli -p '{"metadata":{"labels":{"x":"y"}}}')");
  // The namespace is given on both sides and must vanish from both paths; path, content type,
  // query and body are compared at once.
  EXPECT_EQ(node_patch, last());

  // label and annotate: the same merge patch, content type and options as
  // kubectl label and annotate.
  struct Meta {
    std::string tool;
    Json args;
    std::string kubectl;
  };
  // Between them the two cases cover setting, removing and changing a key, and a dry run for
  // metadata.
  const Meta metas[] = {
      {"label_resource",
       {{"labels", {{"app", "web"}, {"tier", nullptr}}}},
       "label cm c1 app=web tier-"},
      {"annotate_resource",
       {{"annotations", {{"note", "new"}}}, {"dry_run", true}},
       "annotate cm c1 --overwrite --dry-run=server note=new"},
  };
  for (const Meta& m : metas) {
    // The tool gets the plural name and kubectl the short name cm; both must resolve to the same
    // path.
    Json args = {{"resource", "configmaps"}, {"namespace", "default"}, {"name", "c1"}};
    for (auto it = m.args.begin(); it != m.args.end(); ++it) args[it.key()] = it.value();
    ASSERT_FALSE(call(m.tool, args).is_error);
    Sent ours = last();
    ours.query.erase("fieldManager");  // kubectl names its own manager
    EXPECT_EQ(ours.content_type, "application/merge-patch+json");
    // Back to the state the tool started from, so kubectl computes the same change.
    ASSERT_OK(api_->Reset());
    // Seeds the objects again after the reset. These applies are PATCH requests as well, so if
    // kubectl sent nothing, last() would return an apply and the comparison would fail.
    SetUp();
    kubectl("-n default " + m.kubectl);
    Sent theirs = last();
    theirs.query.erase("fieldManager");
    EXPECT_EQ(ours, theirs) << m.kubectl << " " << theirs.body.dump();
  }
}

// The fake merges the way kubectl patch --local does, for each patch type.
TEST_F(PatchToolsTest, FakeMergesAsKubectlDoes) {
  // Holds the object file that kubectl patch --local reads.
  TempDir dir;
  struct Case {
    std::string type;
    std::string patch;
  };
  // The strategic cases rely on merge keys: containers merge by name, so b is updated, c is added
  // and a stays, and ports merge by containerPort, so 80 and 443 both remain. The merge case
  // replaces the whole list, leaving only z. The json case addresses b as index 1.
  const Case cases[] = {
      {"strategic",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"b","image":"busybox:2"},{"name":"c","image":"c"}]}}}})"},
      {"strategic",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","$patch":"delete"}]}}}})"},
      {"strategic",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"a","ports":[{"containerPort":443}]}]}}}})"},
      {"merge",
       R"({"spec":{"replicas":3,"template":{"spec":{"containers":[{"name":"z","image":"z"}]}}}})"},
      {"json",
       R"([{"op":"replace","path":"/spec/template/spec/containers/1/image","value":"x"},{"op":"add","path":"/spec/paused","value":true}])"},
  };
  // Each case starts from freshly seeded objects, since the previous one changed the Deployment.
  for (const Case& c : cases) {
    ASSERT_OK(api_->Reset());
    SetUp();
    // Must be read before the tool patches the object: kubectl needs the unpatched version as its
    // input.
    std::string before = kubectl("get deploy web -n default -o json");
    lib::testing::WriteFile(dir.Path() / "d.json", before);
    // With --local kubectl computes the result from the file and leaves the server's copy alone,
    // so the tool below still patches the original.
    nlohmann::json theirs =
        nlohmann::json::parse(kubectl("patch --local -f " + (dir.Path() / "d.json").string() +
                                      " --type " + c.type + " -p '" + c.patch + "' -o json"));
    Call r = call("patch_resource", {{"resource", "deployments"},
                                     {"namespace", "default"},
                                     {"name", "web"},
                                     {"patch", c.patch},
                                     {"patch_type", c.type}});
    ASSERT_FALSE(r.is_error) << r.text;
    // Only spec is compared, because a write on the server can also change metadata such as the
    // resource version.
    EXPECT_EQ(nlohmann::json::parse(r.text)["spec"], theirs["spec"]) << c.type << " " << c.patch;
  }
}

// Previews must render for any arguments, including ones that execution refuses: force with a
// strategic patch, an unknown type, or no target at all.
TEST_F(PatchToolsTest, Previews) {
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  };
  // The label case lists tier before app, yet the expected text has app first because entries are
  // sorted by key.
  const Case cases[] = {
      {"patch_resource",
       {{"resource", "pods"},
        {"namespace", "shop"},
        {"name", "web"},
        {"subresource", "status"},
        {"kube_context", "prod"},
        {"dry_run", true},
        {"force", true},
        {"patch", "{\"a\":1}"}},
       "Patch (strategic) pods shop/web subresource status on context prod (server-side dry run, "
       "nothing persisted) (force: takes ownership of conflicting fields): {\"a\":1}"},
      {"patch_resource", {{"patch_type", "Bogus"}}, "Patch (Bogus) <resource> <name>: <patch>"},
      {"label_resource",
       {{"resource", "deployments"},
        {"namespace", "shop"},
        {"name", "web"},
        {"labels", {{"tier", nullptr}, {"app", "web"}}}},
       "Label deployments shop/web: app=web, remove tier"},
      {"annotate_resource",
       {{"resource", "nodes"}, {"name", "n1"}},
       "Annotate nodes n1: <invalid annotations>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p_->PreviewTool(base::Context::Background(), c.tool, c.args), c.want);
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
