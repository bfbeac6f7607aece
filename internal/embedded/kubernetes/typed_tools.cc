// list_<plural>, get_<kind> and delete_<kind> of the built-in kinds with
// typed tools, once for all of them: one row per kind says its API resource,
// its scope, the texts that differ and the views list and get print.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Quote;
using base::Result;

// One row feeds the list, get and delete builders below, so adding a kind means adding a row
// rather than code. A field left out marks a tool the kind does not have: the namespace and node
// rows set no summary, and the node row sets no delete_description. The builders do not check for
// that, so each may be called only for a kind whose row fills the fields it uses.
struct KindRow {
  TypedKind kind;
  std::string_view noun;   // "pod": the tools' names and their messages
  std::string_view title;  // "Pod": leads the delete's success text
  kube::GroupVersionResource gvr;
  bool namespaced = true;
  // list_<kind>, for a namespaced kind that has one: its description, its
  // "namespace" argument's, the namespace when none is given ("" when the
  // argument is required) and what a list prints of each object.
  std::string_view list_description;
  std::string_view list_namespace_description;
  std::string_view default_namespace;
  // Called for each listed object unless the call asks for full output, so it must be set for a
  // kind given to ListTool.
  json::Value (*summary)(const json::Value& obj) = nullptr;
  std::string_view get_description;
  json::Value (*detail)(const json::Value& obj) = nullptr;  // what get prints
  std::string_view delete_description;
  // The delete's "name" argument, when it is not "Name of the <noun>".
  std::string_view delete_name_description;
  // What the delete's preview adds after the object.
  std::string_view delete_preview_tail;
};

// The tool lambdas keep references to these rows, so the table has to stay at namespace scope for
// as long as the tools can run. An empty group is the core API: pods are served under /api/v1,
// while the "apps" group puts deployments under /apis/apps/v1.
const KindRow kKinds[] = {
    {.kind = TypedKind::kNamespace,
     .noun = "namespace",
     .title = "Namespace",
     .gvr = {.group = "", .version = "v1", .resource = "namespaces"},
     .namespaced = false,
     .get_description = "Get details of a specific namespace.",
     .detail = NamespaceDetail,
     .delete_description = "Delete a namespace and all its resources.",
     .delete_name_description = "Name of the namespace to delete",
     .delete_preview_tail = " and all its resources"},
    {.kind = TypedKind::kPod,
     .noun = "pod",
     .title = "Pod",
     .gvr = {.group = "", .version = "v1", .resource = "pods"},
     .list_description = "List pods in a namespace with their status. Returns at most `limit` "
                         "pods; pass output=full for whole pod objects.",
     .list_namespace_description = "Namespace to list pods from (default: default)",
     .default_namespace = "default",
     .summary = PodSummary,
     .get_description = "Get detailed information about a specific pod.",
     .detail = PodDetail,
     .delete_description = "Delete a pod."},
    {.kind = TypedKind::kDeployment,
     .noun = "deployment",
     .title = "Deployment",
     .gvr = {.group = "apps", .version = "v1", .resource = "deployments"},
     .list_description = "List deployments in a namespace. Returns at most `limit` deployments; "
                         "pass output=full for whole deployment objects.",
     .list_namespace_description = "Namespace to list deployments from",
     .summary = DeploymentSummary,
     .get_description = "Get detailed information about a deployment.",
     .detail = DeploymentDetail,
     .delete_description = "Delete a deployment."},
    {.kind = TypedKind::kService,
     .noun = "service",
     .title = "Service",
     .gvr = {.group = "", .version = "v1", .resource = "services"},
     .list_description = "List services in a namespace. Returns at most `limit` services; pass "
                         "output=full for whole service objects.",
     .list_namespace_description = "Namespace to list services from",
     .summary = ServiceSummary,
     .get_description = "Get detailed information about a service.",
     .detail = ServiceDetail,
     .delete_description = "Delete a service."},
    {.kind = TypedKind::kNode,
     .noun = "node",
     .title = "Node",
     .gvr = {.group = "", .version = "v1", .resource = "nodes"},
     .namespaced = false,
     .get_description = "Get detailed information about a specific node.",
     .detail = NodeDetail},
};

// Returns a reference into kKinds, not a copy, which is what lets the builders' lambdas hold on to
// the row after the builder has returned.
const KindRow& rowOf(TypedKind kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return row;
  std::abort();  // every TypedKind has its row
}

// The object a call names.
struct ObjectArgs {
  std::string ns;  // "" for a cluster-scoped kind
  std::string name;
};

// "shop/web" for a namespaced kind, the name alone otherwise.
std::string refOf(const KindRow& k, const ObjectArgs& o) {
  // Failure messages use this form, with no quotes around a cluster-scoped name: "failed to get
  // node nope: ...". Previews and success texts go through shownRef instead.
  return k.namespaced ? fmt::format("{}/{}", o.ns, o.name) : o.name;
}

// "namespace" (when the kind has one), then "name"; both required.
Result<ObjectArgs> objectArgs(const KindRow& k, const Json& a) {
  // The namespace is checked first, so a call that lacks both arguments is told about the
  // namespace. For a cluster-scoped kind "namespace" is not looked at, whatever its type, and ns
  // stays empty.
  ObjectArgs o;
  if (k.namespaced) {
    ASSIGN_OR_RETURN(o.ns, RequireText(a, "namespace"));
  }
  ASSIGN_OR_RETURN(o.name, RequireText(a, "name"));
  return o;
}

// The object as previews and success texts show it: "shop/web", or a
// cluster-scoped object's name quoted.
std::string shownRef(const KindRow& k, const ObjectArgs& o) {
  return k.namespaced ? refOf(k, o) : Quote(o.name);
}

// The arguments as a preview reads them (PreviewText).
ObjectArgs previewArgs(const KindRow& k, const Json& a) {
  // A preview has no way to refuse a call, so it reads the arguments as text instead of using
  // objectArgs, which fails on a missing or mistyped one.
  return {.ns = k.namespaced ? PreviewText(a, "namespace") : "", .name = PreviewText(a, "name")};
}

// The input schema shared by get and delete. What it marks as required must match what objectArgs
// insists on: namespace and name for a namespaced kind, the name alone otherwise.
Json schemaOf(const KindRow& k, std::string_view name_description) {
  Json props = Json::object();
  std::vector<std::string> required;
  if (k.namespaced) {
    props["namespace"] = Prop("string", fmt::format("Namespace of the {}", k.noun));
    required.push_back("namespace");
  }
  props["name"] = Prop("string", name_description);
  required.push_back("name");
  return KubeSchema(std::move(props), std::move(required));
}

// Binds the row's resource to the connection and namespace of one call. The callers keep their
// shared_ptr to the Conn until the request has returned.
kube::ResourceClient clientOf(const KindRow& k, const Conn& c, const ObjectArgs& o) {
  return {*c.client, k.gvr, o.ns};
}

}  // namespace

// Builds list_<plural>. It suits only a namespaced kind with a summary: the namespace is put into
// the path, the messages and the preview without looking at k.namespaced.
ToolSpec ListTool(KubernetesProvider& p, TypedKind kind) {
  // The reference names a row of kKinds, so capturing it in the lambdas is valid after this
  // function returns. The provider is captured by reference too and must outlive the tool.
  const KindRow& k = rowOf(kind);
  // The namespace the call names, or the kind's default when it has one.
  auto nsOf = [&k](const Json& a) -> Result<std::string> {
    // Services have no default, so a call without a namespace is refused. Pods have one, so the
    // same call lists "default".
    if (k.default_namespace.empty()) return RequireText(a, "namespace");
    return OptionalString(a, "namespace").value_or(std::string(k.default_namespace));
  };
  return {
      .Name = fmt::format("list_{}", k.gvr.resource),
      .Description = std::string(k.list_description),
      .InputSchema = KubeSchema(
          WithContinueArg(WithListArgs(ObjectSchema(
              {{"namespace", Prop("string", k.list_namespace_description)}})["properties"])),
          {"namespace"}),
      .Execute = [&p, &k, nsOf](const base::Context& ctx,
                                const Json& a) -> Result<mcp::CallToolResult> {
        // The arguments are settled before a connection is asked for, so a bad call is refused
        // without any request to the server.
        ASSIGN_OR_REFUSE(std::string ns, nsOf(a));
        ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
        const kube::ListOptions opts = ListOptionsFromArgs(a);
        Result<json::Value> list = kube::ResourceClient(*c->client, k.gvr, ns).List(ctx, opts);
        // A server failure becomes an error result with the reason in its text, for example
        // "failed to list pods in default: etcd down", and not a failed Result.
        if (!list)
          return ErrorResult(fmt::format("failed to list {} in {}: {}", k.gvr.resource, ns,
                                         list.error().Message()));
        const bool full = WantFullOutput(a);
        std::vector<json::Value> items;
        // Member yields a null value when the answer has no "items", so a malformed list is not an
        // exception here.
        for (const json::Value& obj : view::Member(*list, "items"))
          items.push_back(full ? FullObject(obj) : k.summary(obj));
        // The continue token comes from the list's own metadata and is handed on with the limit,
        // so a cut-off list can be taken up again by a later call.
        return JsonResult(Truncated(std::move(items), opts.limit, MetaText(*list, "continue")));
      },
      .Preview =
          [&k](const Json& a) {
            // Follows the same choice as nsOf, except that a required namespace is read with
            // PreviewText, which does not refuse.
            const std::string ns =
                k.default_namespace.empty()
                    ? PreviewText(a, "namespace")
                    : OptionalString(a, "namespace").value_or(std::string(k.default_namespace));
            return fmt::format("List {} in namespace {}", k.gvr.resource, Quote(ns));
          },
  };
}

// Builds get_<kind>: check the arguments, connect, fetch one object and print the row's detail
// view of it. It works for both scopes, since objectArgs, clientOf and shownRef each look at
// k.namespaced.
ToolSpec GetTool(KubernetesProvider& p, TypedKind kind) {
  const KindRow& k = rowOf(kind);
  return {
      .Name = fmt::format("get_{}", k.noun),
      .Description = std::string(k.get_description),
      .InputSchema = schemaOf(k, fmt::format("Name of the {}", k.noun)),
      .Execute = [&p, &k](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        ASSIGN_OR_REFUSE(ObjectArgs o, objectArgs(k, a));
        ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
        Result<json::Value> obj = clientOf(k, *c, o).Get(ctx, o.name);
        if (!obj)
          return ErrorResult(
              fmt::format("failed to get {} {}: {}", k.noun, refOf(k, o), obj.error().Message()));
        return JsonResult(k.detail(*obj));
      },
      .Preview =
          [&k](const Json& a) {
            return fmt::format("Get details of {} {}", k.noun, shownRef(k, previewArgs(k, a)));
          },
  };
}

// Builds delete_<kind> along the same path as GetTool, but marked destructive. The row must have a
// title and a delete_description, which the node row leaves out.
ToolSpec DeleteTool(KubernetesProvider& p, TypedKind kind) {
  const KindRow& k = rowOf(kind);
  return {
      .Name = fmt::format("delete_{}", k.noun),
      .Description = std::string(k.delete_description),
      .InputSchema =
          schemaOf(k, k.delete_name_description.empty() ? fmt::format("Name of the {}", k.noun)
                                                        : std::string(k.delete_name_description)),
      .Destructive = true,
      .Execute = [&p, &k](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        ASSIGN_OR_REFUSE(ObjectArgs o, objectArgs(k, a));
        ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
        // Only success or failure matters here; the body the server answers with is not shown.
        Result<json::Value> done = clientOf(k, *c, o).Delete(ctx, o.name);
        if (!done)
          return ErrorResult(fmt::format("failed to delete {} {}: {}", k.noun, refOf(k, o),
                                         done.error().Message()));
        // Reads "Pod shop/web deleted successfully." for a namespaced kind and "Namespace "shop"
        // deleted successfully." for a cluster-scoped one.
        return TextResult(fmt::format("{} {} deleted successfully.", k.title, shownRef(k, o)));
      },
      .Preview =
          [&k](const Json& a) {
            // The tail brings its own leading space, so a row without one ends right after the
            // object: "Delete pod shop/web".
            return fmt::format("Delete {} {}{}", k.noun, shownRef(k, previewArgs(k, a)),
                               k.delete_preview_tail);
          },
  };
}

}  // namespace kestrova::embedded::kubernetes
