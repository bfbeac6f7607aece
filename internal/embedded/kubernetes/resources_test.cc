/*
 * Drives the Kubernetes object tools by name through call() and checks the error flag and wording
 * an agent receives. The fixture holds the shared state: api_ stands for the API server and offers
 * a request log, a reset and injected faults, while kubectl() gives a second view of the same
 * objects to compare with. Objects are mostly set up through apply_resource itself, so a broken
 * apply also shows up in the get, list and replace tests. Where a test must prove that nothing was
 * sent, it reads the request log instead of trusting the reply. Later tests reach past call() to
 * the provider p_ for typed objects, previews and schemas.
 */
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/kubernetes.h"
#include "lib/base/timefmt.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "internal/embedded/kubernetes/tools_fixture.h"
#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::embedded::kubernetes {
namespace {

using lib::testing::TempDir;

class ResourceToolsTest : public KubeToolsTest {};

// The second document has no kind, so applying this text always ends in an error although c1 is
// created. Tests that use it only for setup therefore check that the reply is not empty, because
// asserting success would fail.
const char* kTwoDocs = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: c1, namespace: default}
data: {a: "1"}
---
metadata: {name: db}
)";

TEST_F(ResourceToolsTest, ApplyReportsEachDocument) {
  Call c = call("apply_resource", {{"manifest", kTwoDocs}});
  // One failed document makes the whole call an error, even though the other one was applied and
  // stays applied.
  EXPECT_TRUE(c.is_error);
  // The uid differs between runs, so the reply is checked from both ends and the part after "uid:
  // " is left open.
  EXPECT_TRUE(c.text.starts_with(
      "1 of 2 documents applied.\n  OK      document 1: ConfigMap default/c1 (uid: "))
      << c.text;
  EXPECT_TRUE(
      c.text.ends_with("\n  FAILED  document 2: <no kind> db: manifest document has no kind\n"))
      << c.text;
  // This manifest names no namespace, so the namespace argument has to supply it.
  Call dry = call("apply_resource",
                  {{"manifest", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c2}\n"},
                   {"namespace", "default"},
                   {"dry_run", true}});
  EXPECT_FALSE(dry.is_error) << dry.text;
  EXPECT_TRUE(dry.text.starts_with("1 of 1 documents validated (dry run, nothing persisted).\n"))
      << dry.text;
  // The dry run's own reply cannot prove that nothing was stored, so kubectl looks for c2
  // separately.
  EXPECT_NE(kubectl("get cm c2").find("not found"), std::string::npos);
  // Separators and comments alone yield zero documents. That is an error of its own, not a success
  // reading "0 of 0".
  Call none = call("apply_resource", {{"manifest", "---\n# nothing\n---\n"}});
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text, "manifest contains no documents");
}

// A field manager text cannot add force=true: the conflict stays.
TEST_F(ResourceToolsTest, FieldManagerCannotForce) {
  // Creates c1 with data.a set to "1" under the default field manager, kestrova-cli. The conflict
  // below needs that earlier owner.
  ASSERT_FALSE(call("apply_resource", {{"manifest", kTwoDocs}}).text.empty());
  std::string changed =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c1, namespace: default}\ndata: {a: "
      "\"2\"}\n";
  // If this text went into the query string unescaped, the server would read force=true as a
  // second parameter and the apply would win. The expected conflict shows that the whole text
  // stays one manager name.
  Call c = call("apply_resource",
                {{"manifest", changed}, {"field_manager", "kestrova-cli2&force=true"}});
  EXPECT_TRUE(c.is_error);
  EXPECT_NE(c.text.find(R"(Apply failed with 1 conflict: conflict with "kestrova-cli": .data.a)"),
            std::string::npos)
      << c.text;
  // The same change goes through once force is given as a real argument, so the missing force was
  // the only thing in the way before.
  Call forced =
      call("apply_resource", {{"manifest", changed}, {"field_manager", "other"}, {"force", true}});
  EXPECT_FALSE(forced.is_error) << forced.text;
}

TEST_F(ResourceToolsTest, GetEqualsKubectlLessManagedFields) {
  ASSERT_FALSE(call("apply_resource", {{"manifest", kTwoDocs}}).text.empty());
  // Plural, short name, Kind and singular must all resolve to the same resource and return the
  // same object.
  for (const char* resource : {"configmaps", "cm", "ConfigMap", "configmap"}) {
    Call c =
        call("get_resource", {{"resource", resource}, {"namespace", "default"}, {"name", "c1"}});
    ASSERT_FALSE(c.is_error) << c.text;
    nlohmann::json ours = nlohmann::json::parse(c.text);
    // Both sides are parsed before comparing, so key order and spacing do not matter, but an extra
    // or missing field does.
    nlohmann::json theirs = nlohmann::json::parse(kubectl("get cm c1 -n default -o json"));
    EXPECT_EQ(ours, theirs) << resource;
  }
  // A namespace is ignored for a cluster-scoped kind.
  Call node =
      call("get_resource", {{"resource", "nodes"}, {"namespace", "default"}, {"name", "node-1"}});
  EXPECT_FALSE(node.is_error) << node.text;
  Call missing =
      call("get_resource", {{"resource", "cm"}, {"namespace", "default"}, {"name", "nope"}});
  EXPECT_TRUE(missing.is_error);
  // The message uses the resolved plural, configmaps, although the call said cm.
  EXPECT_EQ(missing.text, R"(failed to get resource: configmaps "nope" not found)");
  // With no group or version given, the lookup prints both as empty, hence the bare "/," before
  // Resource=gadgets. The hint names the tool that lists what can be resolved.
  Call unknown = call("get_resource", {{"resource", "gadgets"}, {"name", "x"}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(
      unknown.text,
      R"(could not resolve resource "gadgets": no matches for /, Resource=gadgets (call kubernetes/list_api_resources to see what exists on this cluster))");
}

TEST_F(ResourceToolsTest, TraversalNameSendsNoObjectRequest) {
  Call c = call("get_resource", {{"resource", "configmaps"},
                                 {"namespace", "default"},
                                 {"name", "../../../../api/v1/namespaces/kube-system/secrets"}});
  // A slash in a name would add path segments to the request URL and so address a different
  // object. The name must be refused before a URL is built from it.
  EXPECT_TRUE(c.is_error);
  EXPECT_EQ(
      c.text,
      R"(failed to get resource: invalid resource name "../../../../api/v1/namespaces/kube-system/secrets": [may not contain '/'])");
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  // Resolving configmaps may still read discovery, so the log need not be empty. Any path with
  // /namespaces/ in it would mean that an object request went out after all.
  for (const auto& r : log) {
    std::string path = r["path"];
    EXPECT_TRUE(path == "/api" || path == "/apis" || path.find("/namespaces/") == std::string::npos)
        << path;
  }
}

TEST_F(ResourceToolsTest, CRDMadeAfterDiscoveryResolvesOnFirstCall) {
  // Makes the provider read discovery while widgets do not exist yet. Without this call the later
  // lookups could pass on a first, fresh read and would not show that an outdated catalogue gets
  // renewed.
  ASSERT_FALSE(call("get_resource", {{"resource", "nodes"}, {"name", "node-1"}})
                   .is_error);  // discovery read
  // The definition and an instance of it share one manifest, so the second document's kind has to
  // resolve straight after the first document creates it.
  Call crd = call("apply_resource", {{"manifest", R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  versions: [{name: v1, served: true, storage: true}]
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: default}
spec: {size: 3}
)"}});
  EXPECT_FALSE(crd.is_error) << crd.text;
  // wd comes only from the definition's shortNames, so short names must be picked up along with
  // the new kind.
  Call got = call("get_resource", {{"resource", "wd"}, {"namespace", "default"}, {"name", "w1"}});
  ASSERT_FALSE(got.is_error) << got.text;
  EXPECT_EQ(nlohmann::json::parse(got.text)["spec"]["size"], 3);
  Call del =
      call("delete_resource", {{"resource", "widget"}, {"namespace", "default"}, {"name", "w1"}});
  EXPECT_FALSE(del.is_error);
  // The call used the singular widget, but the reply names the plural and leaves out the
  // namespace.
  EXPECT_EQ(del.text, "Resource widgets/w1 deleted successfully.");
}

TEST_F(ResourceToolsTest, ReplaceRefusalAndConflict) {
  ASSERT_FALSE(call("apply_resource", {{"manifest", kTwoDocs}}).text.empty());
  // Clears the request log, so that the emptiness check below sees only the refused replace and
  // not the apply above.
  ASSERT_OK(api_->Reset());
  std::string no_rv = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c1, namespace: default}\n";
  // A replace without a resourceVersion could overwrite someone else's edit unnoticed, so by
  // default it is refused.
  Call refused = call("replace_resource", {{"manifest", no_rv}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.text.starts_with("manifest has no metadata.resourceVersion: "))
      << refused.text;
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  // Not even a discovery request is allowed here: the manifest check has to come before kind
  // resolution and before the read of the live object.
  EXPECT_TRUE(log.empty()) << "refused before contacting the cluster";
  ASSERT_FALSE(call("apply_resource", {{"manifest", kTwoDocs}}).text.empty());
  // The live c1 has a different resourceVersion from "1", so the server rejects this replace as
  // based on an old read.
  std::string stale =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c1, namespace: default, resourceVersion: "
      "\"1\"}\n";
  Call conflict = call("replace_resource", {{"manifest", stale}});
  EXPECT_TRUE(conflict.is_error);
  // The reply puts the advice to re-read and retry first and keeps the server's own conflict
  // message in brackets at the end.
  EXPECT_EQ(conflict.text,
            R"(conflict replacing configmaps default/c1: the object changed since )"
            R"(resourceVersion 1 was read. Re-read it with get_resource, re-apply your edit to )"
            R"(the fresh object and retry. (Operation cannot be fulfilled on configmaps "c1": )"
            R"(the object has been modified; please apply your changes to the latest version )"
            R"(and try again))");
  // The manifest refused above is accepted once the caller gives up the precondition explicitly.
  Call blind = call("replace_resource", {{"manifest", no_rv}, {"require_resource_version", false}});
  EXPECT_FALSE(blind.is_error) << blind.text;
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes

namespace kestrova::embedded::kubernetes {
namespace {

// Two maps carry app=x and one carries app=y in another namespace. The selector app=x therefore
// matches exactly two objects, which a limit of 1 splits into two pages.
const char* kThreeMaps = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: a1, namespace: default, labels: {app: x}}
data: {k: v}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: a2, namespace: default, labels: {app: x}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: a3, namespace: kube-system, labels: {app: y}}
)";

TEST_F(ResourceToolsTest, ListPagesAndProjects) {
  ASSERT_FALSE(call("apply_resource", {{"manifest", kThreeMaps}}).is_error);
  ASSERT_OK(api_->Reset());
  ASSERT_FALSE(call("apply_resource", {{"manifest", kThreeMaps}}).is_error);
  Call page1 =
      call("list_resources", {{"resource", "cm"}, {"limit", 1}, {"label_selector", "app=x"}});
  ASSERT_FALSE(page1.is_error) << page1.text;
  nlohmann::json p1 = nlohmann::json::parse(page1.text);
  EXPECT_EQ(p1["returned"], 1);
  EXPECT_EQ(p1["truncated"], true);
  ASSERT_TRUE(p1.contains("continue"));
  // The creation time varies, so it is copied from the reply into the expected value. Everything
  // else must match exactly, which proves that the summary drops a1's data and server-set metadata
  // such as uid.
  EXPECT_EQ(p1["items"][0],
            nlohmann::json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{
      "creationTimestamp":)" + p1["items"][0]["metadata"]["creationTimestamp"].dump() +
                                  R"(,"labels":{"app":"x"},"name":"a1","namespace":"default"}})"));
  // A continue token belongs to the query that produced it, so selector and limit are repeated.
  // The resource is spelled differently on purpose, since both spellings resolve to the same path.
  Call page2 = call("list_resources", {{"resource", "configmaps"},
                                       {"limit", 1},
                                       {"label_selector", "app=x"},
                                       {"continue", p1["continue"]}});
  nlohmann::json p2 = nlohmann::json::parse(page2.text);
  EXPECT_EQ(p2["items"][0]["metadata"]["name"], "a2");
  // a2 is the second of two matches, so the server sends no further token and the list counts as
  // complete although the limit was reached.
  EXPECT_EQ(p2["truncated"], false);
  EXPECT_FALSE(p2.contains("continue"));
  EXPECT_EQ(p2["note"],
            "Returned 1 items with limit=1 and no continue token from the server, so this is the "
            "complete matching set.");
  // The options reach the server as sent; no namespace lists them all.
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  // The last logged request is the one for page two. A path without a namespaces segment is how
  // the API lists across all namespaces.
  EXPECT_EQ(log.back()["path"], "/api/v1/configmaps");
  EXPECT_NE(log.back()["query"].get<std::string>().find("limit=1"), std::string::npos);

  // A large limit must come through uncapped, and the output mode is accepted in upper case. The
  // field selector leaves out a2, so a filter that got lost would show in the comparison with
  // kubectl.
  Call all = call("list_resources", {{"resource", "cm"},
                                     {"limit", 5000},
                                     {"output", "FULL"},
                                     {"namespace", "default"},
                                     {"field_selector", "metadata.name!=a2"}});
  ASSERT_FALSE(all.is_error) << all.text;
  nlohmann::json got = nlohmann::json::parse(all.text);
  EXPECT_EQ(got["limit"], 5000);
  nlohmann::json theirs = nlohmann::json::parse(
      kubectl("get cm -n default --field-selector metadata.name!=a2 -o json"));
  // The tool drops managedFields in full output too, so the field is removed from the reference
  // before the items are compared.
  for (auto& item : theirs["items"]) item["metadata"].erase("managedFields");
  EXPECT_EQ(got["items"], theirs["items"]);

  // A null argument is reported as a wrong type, not as a missing argument.
  Call bad = call("list_resources", {{"resource", nullptr}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "argument resource must be a string");
  // The fault is bound to the path of the default namespace, so the list call below must name that
  // namespace to hit it. The server's message must reach the caller behind the tool's own prefix.
  ASSERT_OK(api_->AddFault(
      R"({"path": "/api/v1/namespaces/default/configmaps", "status": 500, "message": "etcd down"})"));
  Call down = call("list_resources", {{"resource", "cm"}, {"namespace", "default"}});
  EXPECT_EQ(down.text, "failed to list resources: etcd down");
}

// A typed client's object in full form is kubectl's less the type fields
// and managedFields.
TEST_F(ResourceToolsTest, TypedFullObject) {
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Conn> c, p_->ConnFor(""));
  ASSERT_OK_AND_ASSIGN(lib::json::Value node,
                       c->cs->Nodes().Get(base::Context::Background(), "node-1"));
  nlohmann::json theirs = nlohmann::json::parse(kubectl("get node node-1 -o json"));
  theirs.erase("apiVersion");
  theirs.erase("kind");
  theirs["metadata"].erase("managedFields");
  EXPECT_EQ(FullObject(node), theirs);
  lib::kube::MetaView m = lib::kube::MetaOf(node);
  EXPECT_EQ(m.name, "node-1");
  ASSERT_TRUE(m.created.has_value());
  // The same timestamp is formatted in two ways, from the raw text and from the parsed time, and
  // both must give the same local time.
  EXPECT_EQ(lib::kube::LocalTimeText(theirs["metadata"]["creationTimestamp"].get<std::string>()),
            lib::base::FormatRFC3339(*m.created, lib::base::TimeZone::Local()));
  // An empty name would leave the path of the whole pod collection, so Get has to fail instead of
  // returning a list as if it were a pod.
  EXPECT_FALSE(c->cs->Pods("default").Get(base::Context::Background(), "").has_value());
}

// What the confirmation prompt shows; no preview contacts the cluster.
TEST_F(ResourceToolsTest, Previews) {
  const std::string deploy =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, namespace: shop}\n";
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  };
  // Previews must cope with arguments that are not validated yet. A number as resource becomes
  // <resource> and a number as name becomes nothing, a force of "true" in quotes does not count as
  // set, dry_run wins over force in the wording, and two documents cannot be previewed as one
  // replace.
  const Case cases[] = {
      {"get_resource",
       {{"resource", "pods"}, {"namespace", "shop"}, {"name", "web"}},
       "Get pods shop/web"},
      {"get_resource", {{"resource", 5}, {"name", 5}}, "Get <resource> "},
      {"list_resources", {{"resource", "pods"}}, "List pods (all namespaces or cluster-scoped)"},
      {"list_resources",
       {{"resource", "pods"}, {"namespace", "shop"}},
       "List pods in namespace shop"},
      {"delete_resource", {{"resource", "nodes"}, {"name", "n1"}}, "Delete nodes n1"},
      {"apply_resource",
       {{"dry_run", true}, {"force", true}},
       "Apply a Kubernetes manifest (server-side dry run, nothing persisted)"},
      {"apply_resource",
       {{"force", true}},
       "Apply a Kubernetes manifest, taking ownership of conflicting fields (force)"},
      {"apply_resource", {{"force", "true"}}, "Apply a Kubernetes manifest from YAML"},
      {"replace_resource",
       {{"manifest", deploy}, {"kube_context", "prod"}, {"dry_run", true}},
       "Replace Deployment shop/web wholesale on context prod (server-side dry run, nothing "
       "persisted)"},
      {"replace_resource",
       {{"manifest", "kind: Namespace\nmetadata: {name: x}\n"},
        {"require_resource_version", false}},
       "Replace Namespace x wholesale (blind overwrite: no resourceVersion precondition)"},
      {"replace_resource",
       {{"manifest", deploy + "---\n" + deploy}},
       "Replace a Kubernetes object from an unparseable manifest"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p_->PreviewTool(base::Context::Background(), c.tool, c.args), c.want)
        << c.tool << " " << c.args.dump();
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  EXPECT_TRUE(log.empty());
}

// The schemas agents see: properties in order, each with the shared
// kube_context last, the required lists and the flags.
TEST_F(ResourceToolsTest, Schemas) {
  // Everything is collected per tool name first, so the expectations below can look tools up
  // without depending on registration order.
  std::map<std::string, std::string> props, required;
  std::map<std::string, std::pair<bool, bool>> flags;
  for (const auto& t : p_->Tools()) {
    std::string names;
    // Keys are joined in iteration order with a space after each, which is why the expected
    // strings end in a space. This works only because Json keeps insertion order; a sorting map
    // would put continue first in list_resources.
    for (auto it = t.InputSchema["properties"].begin(); it != t.InputSchema["properties"].end();
         ++it)
      names += it.key() + " ";
    props[t.Name] = names;
    required[t.Name] = t.InputSchema.contains("required") ? t.InputSchema["required"].dump() : "";
    // The pair is Destructive first, then ReadOnly. The expectations further down read it in that
    // order, so (true, false) marks a tool that changes the cluster.
    flags[t.Name] = {t.Destructive, t.ReadOnly};
    // The port-forward registry's list and stop reach whatever cluster each forward does.
    if (t.Name != "list_contexts" && t.Name != "port_forward_list" &&
        t.Name != "port_forward_stop") {
      EXPECT_EQ(t.InputSchema["properties"]["kube_context"], kubeclient::KubeContextProperty())
          << t.Name;
    }
  }
  EXPECT_EQ(props["get_resource"], "group version resource namespace name kube_context ");
  EXPECT_EQ(props["list_resources"],
            "group version resource namespace label_selector field_selector limit output continue "
            "kube_context ");
  EXPECT_EQ(props["apply_resource"],
            "manifest namespace field_manager force dry_run kube_context ");
  EXPECT_EQ(props["replace_resource"],
            "manifest namespace require_resource_version field_manager dry_run kube_context ");
  EXPECT_EQ(props["delete_resource"], "group version resource namespace name kube_context ");
  EXPECT_EQ(required["list_resources"], R"(["resource"])");
  EXPECT_EQ(required["get_resource"], R"(["resource","name"])");
  EXPECT_EQ(required["apply_resource"], R"(["manifest"])");
  for (const char* t : {"get_resource", "list_resources"})
    EXPECT_EQ(flags[t], std::make_pair(false, false)) << t;
  for (const char* t : {"apply_resource", "replace_resource", "delete_resource"})
    EXPECT_EQ(flags[t], std::make_pair(true, false)) << t;
  for (const auto& t : p_->Tools()) {
    if (t.Name != "list_resources") continue;
    // The default of 200 is stated in the schema text, so changing the wording or the number has
    // to be matched here.
    EXPECT_EQ(t.InputSchema["properties"]["limit"],
              (Json{{"type", "integer"},
                    {"description", "Maximum number of items to return (optional, default 200)"}}));
    EXPECT_EQ(t.InputSchema["properties"]["output"]["description"],
              "\"summary\" (default) for a trimmed projection, or \"full\" for the whole object "
              "minus managedFields");
  }
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
