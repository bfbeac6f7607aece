// The tools that work on any kind by group, version and resource: the
// resolution of a resource argument, get, apply, replace and delete.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/quote.h"
#include "lib/kube/manifest.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
using base::Error;
using base::Fail;
using base::Result;

// Shared through targetProps by the get, list and delete schemas, so an edit here changes the
// argument text of all three.
constexpr std::string_view kResourceDescription =
    "Resource type \u2014 plural (pods), singular (pod), short name (po), Kind (Deployment) or "
    "resource.group (deployments.apps)";

// Labels one manifest document in the apply report. The index counts from zero and is printed from
// one: index 0, kind Deployment, name web and ns "shop" give "document 1: Deployment shop/web".
// The namespace is a parameter because the one in effect may come from the tool's argument and not
// from the document.
std::string describeDoc(const json::Value& doc, const std::string& ns, size_t index) {
  std::string kind = KindText(doc);
  std::string name = MetaText(doc, "name");
  // Placeholders keep the label readable for the documents that are reported precisely because
  // their kind or name is missing.
  if (kind.empty()) kind = "<no kind>";
  if (name.empty()) name = "<no name>";
  if (!ns.empty()) return fmt::format("document {}: {} {}/{}", index + 1, kind, ns, name);
  return fmt::format("document {}: {} {}", index + 1, kind, name);
}

// Used by replaceResource and by its preview, so both accept the same manifests. What it returns
// has a non-empty kind and metadata.name, which the callers rely on without checking again.
Result<json::Value> singleDocument(const std::string& text) {
  ASSIGN_OR_RETURN(std::vector<json::Value> docs, kube::DecodeManifest(text));
  if (docs.size() > 1)
    return Fail(
        fmt::format("manifest contains {} documents; replace_resource replaces exactly one "
                    "object (use apply_resource for a multi-document manifest)",
                    docs.size()));
  if (KindText(docs[0]).empty()) return Fail("manifest document has no kind");
  if (MetaText(docs[0], "name").empty()) return Fail("manifest document has no metadata.name");
  return docs[0];
}

base::Result<mcp::CallToolResult> getResource(KubernetesProvider& p, const Json& a) {
  // Checked first, so a call without a name ends before any connection is looked up.
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  ASSIGN_OR_REFUSE(ArgTarget t, ResolveFromArgs(p, a));
  Result<json::Value> obj = c->client->Get(
      base::Context::Background(), {.gvr = t.resolved.gvr, .namespace_ = t.ns, .name = name});
  // A failed API call becomes an error result with a message in the tool's reply; the base::Result
  // itself still succeeds. The other tools here do the same.
  if (!obj) return ErrorResult("failed to get resource: " + obj.error().Message());
  return JsonResult(TrimObject(std::move(*obj)));
}

base::Result<mcp::CallToolResult> listResources(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  ASSIGN_OR_REFUSE(ArgTarget t, ResolveFromArgs(p, a));
  const kube::ListOptions opts = ListOptionsFromArgs(a);
  Result<json::Value> list = c->client->List(base::Context::Background(),
                                             {.gvr = t.resolved.gvr, .namespace_ = t.ns}, opts);
  if (!list) return ErrorResult("failed to list resources: " + list.error().Message());
  const bool full = WantFullOutput(a);
  std::vector<json::Value> items;
  // A reply whose "items" is missing or not an array is treated as an empty list, not as an error.
  if (auto it = list->find("items"); it != list->end() && it->is_array()) {
    // Items are moved out of the reply to avoid copying them. Only the elements are emptied, so
    // the list's own metadata can still be read for the continue token below.
    for (json::Value& item : *it) items.push_back(ProjectObject(std::move(item), full));
  }
  // The limit that went to the server is applied again to the collected items, and the continue
  // token goes with them so that the caller can ask for the next page.
  return JsonResult(Truncated(std::move(items), opts.limit, MetaText(*list, "continue")));
}

base::Result<mcp::CallToolResult> deleteResource(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  ASSIGN_OR_REFUSE(ArgTarget t, ResolveFromArgs(p, a));
  Result<json::Value> done = c->client->Delete(
      base::Context::Background(), {.gvr = t.resolved.gvr, .namespace_ = t.ns, .name = name});
  if (!done) return ErrorResult("failed to delete resource: " + done.error().Message());
  // Names the resolved resource and not the caller's spelling: the argument "po" with name web
  // reads "Resource pods/web deleted successfully."
  return TextResult(
      fmt::format("Resource {}/{} deleted successfully.", t.resolved.gvr.resource, name));
}

// Applies the documents one after another in manifest order. There is no rollback: a document that
// fails is recorded and the loop goes on, so earlier and later ones may still take effect. Each
// document ends up in exactly one of ok and failed.
base::Result<mcp::CallToolResult> applyResource(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_REFUSE(std::string manifest, RequireText(a, "manifest"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  // The whole text is decoded before the first write, so a manifest that does not parse is refused
  // with nothing applied.
  ASSIGN_OR_REFUSE(std::vector<json::Value> docs, kube::DecodeManifest(manifest));
  const std::string default_ns = OptionalString(a, "namespace").value_or("");
  const bool dry_run = Flag(a, "dry_run");
  const kube::ApplyOptions opts{
      .field_manager =
          OptionalString(a, "field_manager").value_or(std::string(kDefaultFieldManager)),
      .force = Flag(a, "force"),
      .dry_run = dry_run};
  // The same arguments that chose the connection also choose the context for resolving kinds, so
  // that both refer to one cluster.
  const std::string kube_context = kubeclient::KubeContextFromArgs(a);
  std::vector<std::string> ok, failed;
  for (size_t i = 0; i < docs.size(); ++i) {
    const json::Value& doc = docs[i];
    std::string kind = KindText(doc);
    if (kind.empty()) {
      failed.push_back(describeDoc(doc, "", i) + ": manifest document has no kind");
      continue;
    }
    std::string name = MetaText(doc, "name");
    if (name.empty()) {
      failed.push_back(describeDoc(doc, "", i) + ": manifest document has no metadata.name");
      continue;
    }
    std::string group, version;
    SplitAPIVersion(doc, &group, &version);
    Result<Resolved> r = ResolveTargetFor(p, kube_context, kind, group, version);
    if (!r) {
      // Whether the kind is namespaced is unknown when resolution fails, so the label shows only
      // the namespace written in the document, not the default.
      failed.push_back(describeDoc(doc, MetaText(doc, "namespace"), i) + ": " +
                       r.error().Message());
      continue;
    }
    // The document's own namespace wins over the argument, and the scope check comes last so that
    // it overrides both. With the argument "shop", a Deployment that sets none goes to shop, while
    // a ClusterRole in the same manifest gets an empty namespace.
    std::string ns = MetaText(doc, "namespace");
    if (ns.empty()) ns = default_ns;
    if (!r->namespaced) ns.clear();
    Result<json::Value> out = c->client->Apply(
        base::Context::Background(), {.gvr = r->gvr, .namespace_ = ns, .name = name}, doc, opts);
    if (!out) {
      failed.push_back(describeDoc(doc, ns, i) + ": " + out.error().Message());
      continue;
    }
    // Kind, name and uid are read from the object the server returned, while the namespace is the
    // one the request was sent with.
    ok.push_back(fmt::format("{} (uid: {})", describeDoc(*out, ns, i), MetaText(*out, "uid")));
  }
  // With three documents of which one fails, the text starts "2 of 3 documents applied." The
  // successes are listed before the failures, so lines can be out of manifest order; the document
  // number in each label ties them back.
  std::string text = fmt::format("{} of {} documents {}.\n", ok.size(), docs.size(),
                                 dry_run ? "validated (dry run, nothing persisted)" : "applied");
  for (const auto& l : ok) text += "  OK      " + l + "\n";
  for (const auto& l : failed) text += "  FAILED  " + l + "\n";
  // One failure is enough to set the flag, even when other documents were applied, so a caller
  // must read the lines to learn what changed.
  return TextResult(std::move(text), !failed.empty());
}

// Swaps the stored object for the manifest's. The checks that need only the manifest run before
// the connection is obtained, and the namespace is settled before the update so that the request
// target and the object's metadata agree.
base::Result<mcp::CallToolResult> replaceResource(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_REFUSE(std::string manifest, RequireText(a, "manifest"));
  ASSIGN_OR_REFUSE(json::Value obj, singleDocument(manifest));
  // Only an explicit boolean false lifts the requirement; a missing value, null or the string
  // "false" leaves it on. contains() has to come before the lookup, because operator[] on a const
  // JSON object must not be given an absent key.
  bool require_rv =
      !(a.is_object() && a.contains("require_resource_version") &&
        a["require_resource_version"].is_boolean() && !a["require_resource_version"].get<bool>());
  // Also quoted in the conflict message below. Lifting the requirement does not strip a version
  // the manifest does carry: it stays in obj and is sent.
  std::string rv = MetaText(obj, "resourceVersion");
  if (require_rv && rv.empty())
    return ErrorResult(
        "manifest has no metadata.resourceVersion: replacing without one blindly overwrites "
        "anything written since you last read the object. Re-read it with get_resource and keep "
        "the resourceVersion, or pass require_resource_version=false to accept the overwrite.");
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  std::string group, version;
  SplitAPIVersion(obj, &group, &version);
  ASSIGN_OR_REFUSE(Resolved r, ResolveTargetFor(p, kubeclient::KubeContextFromArgs(a),
                                                KindText(obj), group, version));
  std::string ns = MetaText(obj, "namespace");
  if (ns.empty()) ns = OptionalString(a, "namespace").value_or("");
  // Cleared before the emptiness test, so a cluster-scoped kind passes even when a namespace was
  // supplied, and a namespaced kind with none from either source is refused.
  if (!r.namespaced) ns.clear();
  if (r.namespaced && ns.empty())
    return ErrorResult(fmt::format(
        "{} is namespaced: set metadata.namespace or pass the namespace argument", r.gvr.resource));
  // Writes the decision back into the object. A ClusterRole manifest that carries namespace "shop"
  // loses the key, and a Deployment without one gains the argument's value. Indexing metadata adds
  // no new section here, since singleDocument has already found a name in it.
  if (ns.empty()) {
    obj["metadata"].erase("namespace");
  } else {
    obj["metadata"]["namespace"] = ns;
  }
  std::string name = MetaText(obj, "name");
  Result<json::Value> out = c->client->Update(
      base::Context::Background(), {.gvr = r.gvr, .namespace_ = ns, .name = name}, obj,
      {.field_manager =
           OptionalString(a, "field_manager").value_or(std::string(kDefaultFieldManager)),
       .dry_run = Flag(a, "dry_run")});
  if (!out) {
    // A conflict is told apart from other failures because the remedy differs: sending the same
    // manifest again would carry the same stale resourceVersion, so the message asks for a fresh
    // read.
    if (out.error().Is(kube::kErrConflict))
      return ErrorResult(fmt::format(
          "conflict replacing {} {}: the object changed since resourceVersion {} was read. "
          "Re-read it with get_resource, re-apply your edit to the fresh object and retry. ({})",
          r.gvr.resource, ObjectRef(ns, name), rv, out.error().Message()));
    return ErrorResult(fmt::format("failed to replace {} {}: {}", r.gvr.resource,
                                   ObjectRef(ns, name), out.error().Message()));
  }
  return JsonResult(TrimObject(std::move(*out)));
}

// Builds a full object schema only to take its "properties" out, since KubeSchema is handed the
// bare properties and adds the required names separately. The two texts vary by tool; the group,
// version and resource entries are common.
Json targetProps(std::string_view ns_text, std::string_view name_text) {
  Json props = ObjectSchema({
      {"group", Prop("string", "API group (optional, empty for core resources)")},
      {"version",
       Prop("string",
            "API version (optional, e.g. v1 \u2014 omit to use the server's preferred version)")},
      {"resource", Prop("string", kResourceDescription)},
      {"namespace", Prop("string", ns_text)},
      {"name", Prop("string", name_text)},
  })["properties"];
  return props;
}

}  // namespace

// The Execute handlers capture p by reference, so the provider must stay at the same address and
// outlive every call to them.
void RegisterResourceTools(KubernetesProvider& p) {
  // Makes the preview function for get and delete. The verb is captured by value because the
  // returned function is kept after this call ends. For verb Delete, resource pods, namespace shop
  // and name web it gives "Delete pods shop/web"; without a namespace, "Delete pods web".
  auto named = [](std::string verb) {
    return [verb](const Json& a) {
      std::string ns;
      std::string resource = PreviewTarget(a, &ns);
      // A preview has no way to refuse, so a missing name simply shows as empty text; the Execute
      // handler is what rejects the call.
      base::Result<std::string> name = RequireText(a, "name");
      std::string n = name ? *name : "";
      return ns.empty() ? fmt::format("{} {} {}", verb, resource, n)
                        : fmt::format("{} {} {}/{}", verb, resource, ns, n);
    };
  };
  // Apply, replace and delete set Destructive, while get and list leave it at its default. The
  // previews work from the arguments alone and do not touch the provider.
  RegisterTools(
      p,
      {
          {.Name = "get_resource",
           .Description = "Get a specific Kubernetes resource using the dynamic client.",
           .InputSchema =
               KubeSchema(targetProps("Namespace (optional, omit for cluster-scoped resources)",
                                      "Name of the resource"),
                          {"resource", "name"}),
           .Execute = [&p](const base::Context&, const Json& a) { return getResource(p, a); },
           .Preview = named("Get")},
          {.Name = "list_resources",
           .Description = "List Kubernetes resources of a given type using the dynamic client. "
                          "Returns a trimmed summary of at most `limit` items by default; pass "
                          "output=full for whole objects.",
           .InputSchema = KubeSchema(WithContinueArg(WithListArgs([] {
                                       // A list addresses no single object, so the shared
                                       // properties are reused with an empty name text and the
                                       // name entry is then removed.
                                       Json props = targetProps(
                                           "Namespace (optional, omit for cluster-scoped)", "");
                                       props.erase("name");
                                       return props;
                                     }())),
                                     {"resource"}),
           .Execute = [&p](const base::Context&, const Json& a) { return listResources(p, a); },
           .Preview =
               [](const Json& a) {
                 std::string ns;
                 std::string resource = PreviewTarget(a, &ns);
                 // Without resolving the kind, an empty namespace could mean either case, so the
                 // text names both.
                 return ns.empty()
                            ? fmt::format("List {} (all namespaces or cluster-scoped)", resource)
                            : fmt::format("List {} in namespace {}", resource, ns);
               }},
          {.Name = "apply_resource",
           .Description = "Apply one or more Kubernetes resources from a YAML manifest using "
                          "server-side apply. Documents separated by '---' are all applied.",
           .InputSchema = KubeSchema(
               ObjectSchema({
                   {"manifest",
                    Prop("string",
                         "YAML manifest string; may contain several '---'-separated documents")},
                   {"namespace",
                    Prop("string", "Namespace for documents that do not set one (optional)")},
                   {"field_manager",
                    Prop("string",
                         "Server-side apply field manager (optional, default kestrova-cli)")},
                   {"force", Prop("boolean",
                                  "Take ownership of fields another field manager owns (optional, "
                                  "default false)")},
                   {"dry_run", Prop("boolean",
                                    "Send the apply as a server-side dry run; nothing is persisted "
                                    "(optional, default false)")},
               })["properties"],
               {"manifest"}),
           .Destructive = true,
           .Execute = [&p](const base::Context&, const Json& a) { return applyResource(p, a); },
           .Preview = [](const Json& a) -> std::string {
             // Tested before force, so a call with both flags is described as a dry run.
             // applyResource still passes both on to the server.
             if (Flag(a, "dry_run"))
               return "Apply a Kubernetes manifest (server-side dry run, nothing persisted)";
             if (Flag(a, "force"))
               return "Apply a Kubernetes manifest, taking ownership of conflicting fields (force)";
             return "Apply a Kubernetes manifest from YAML";
           }},
          {.Name = "replace_resource",
           .Description = "Replace an existing Kubernetes resource wholesale with the object in a "
                          "manifest (kubectl replace). Every field absent from the manifest is "
                          "dropped, so prefer patch_resource for a targeted edit. The manifest's "
                          "metadata.resourceVersion is honoured for optimistic concurrency and is "
                          "required by default; a conflict means somebody else wrote first.",
           .InputSchema = KubeSchema(
               ObjectSchema({
                   {"manifest", Prop("string",
                                     "YAML or JSON manifest of exactly one object, normally a "
                                     "get_resource result you edited")},
                   {"namespace",
                    Prop("string",
                         "Namespace to use when the manifest does not set one (optional)")},
                   {"require_resource_version",
                    Prop("boolean",
                         "Refuse a manifest with no metadata.resourceVersion (optional, default "
                         "true). Setting false makes the write a blind overwrite of anything that "
                         "landed since you read the object.")},
                   {"field_manager",
                    Prop("string",
                         "Field manager recorded on the change (optional, default kestrova-cli)")},
                   {"dry_run", Prop("boolean",
                                    "Send the update as a server-side dry run; nothing is "
                                    "persisted (optional, default false)")},
               })["properties"],
               {"manifest"}),
           .Destructive = true,
           .Execute = [&p](const base::Context&, const Json& a) { return replaceResource(p, a); },
           .Preview = [](const Json& a) -> std::string {
             std::string text = "Replace ";
             std::optional<std::string> m = OptionalString(a, "manifest");
             // Runs the check that replaceResource runs, so a manifest with several documents or
             // no name also falls into the "unparseable" branch. An absent manifest is turned into
             // a failed Result to take the same path.
             Result<json::Value> doc = m ? singleDocument(*m) : Result<json::Value>(Fail("none"));
             if (doc) {
               std::string ns = MetaText(*doc, "namespace");
               // Same precedence as in replaceResource, but the kind is not resolved here, so a
               // namespace given for a cluster-scoped kind is still shown although the update
               // drops it.
               if (ns.empty()) ns = OptionalString(a, "namespace").value_or("");
               text += fmt::format("{} {} wholesale", KindText(*doc),
                                   ObjectRef(ns, MetaText(*doc, "name")));
             } else {
               text += "a Kubernetes object from an unparseable manifest";
             }
             std::string kc = kubeclient::KubeContextFromArgs(a);
             if (!kc.empty()) text += " on context " + kc;
             if (Flag(a, "dry_run")) text += " (server-side dry run, nothing persisted)";
             // Repeats the require_rv condition of replaceResource. The two must change together,
             // or the preview would misstate whether the version is required.
             if (a.is_object() && a.contains("require_resource_version") &&
                 a["require_resource_version"].is_boolean() &&
                 !a["require_resource_version"].get<bool>())
               text += " (blind overwrite: no resourceVersion precondition)";
             return text;
           }},
          {.Name = "delete_resource",
           .Description = "Delete a Kubernetes resource using the dynamic client.",
           .InputSchema = KubeSchema(targetProps("Namespace (optional, omit for cluster-scoped)",
                                                 "Name of the resource to delete"),
                                     {"resource", "name"}),
           .Destructive = true,
           .Execute = [&p](const base::Context&, const Json& a) { return deleteResource(p, a); },
           .Preview = named("Delete")},
      });
}

}  // namespace kestrova::embedded::kubernetes
