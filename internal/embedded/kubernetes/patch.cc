// patch_resource, label_resource and annotate_resource: partial changes of
// a live object that leave every other field and its owner alone.
#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "lib/base/quote.h"
#include "lib/kube/manifest.h"
#include "lib/kube/typed.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Fail;
using base::Result;

// The patch kinds the tool sends; "apply" is a server-side apply.
enum class Kind { kStrategic, kMerge, kJSON, kApply };

// Names match exactly and case matters, so "Merge" is refused with the quoted name in the message.
// An empty name selects strategic, which lets patchResource pass "" when the argument is absent.
Result<Kind> patchTypeFor(const std::string& name) {
  if (name.empty() || name == "strategic") return Kind::kStrategic;
  if (name == "merge") return Kind::kMerge;
  if (name == "json") return Kind::kJSON;
  if (name == "apply") return Kind::kApply;
  return Fail(fmt::format("patch_type must be one of strategic, merge, json, apply (got {})",
                          base::Quote(name)));
}

// The lookup uses group, version and kind together, so a built-in kind at a version missing from
// the table is refused just as a custom resource is.
bool supportsStrategicMerge(const kube::GroupVersionKind& gvk) {
  return kube::FindBuiltinKind(gvk.group, gvk.version, gvk.kind) != nullptr;
}

// One key to set (a value) or to remove (none).
using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Type names follow Go's decoding of JSON into an untyped value, where each number is a float64:
// the integer 1 is reported as float64. Null and strings both end up at "string", but
// nullableStringMap handles those two before it calls this.
std::string goTypeName(const Json& v) {
  if (v.is_number()) return "float64";
  if (v.is_boolean()) return "bool";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  return "string";
}

// Reads argument `key` as a map of edits. Both patchMetadata and the preview of the metadata tools
// use it, so what the preview calls invalid is what execution refuses. An empty object passes
// here; patchMetadata rejects it.
Result<Entries> nullableStringMap(const Json& a, const std::string& key) {
  if (!a.is_object() || !a.contains(key)) return Fail("missing required argument: " + key);
  // `a` is const, so this lookup cannot add a missing key; the contains check above has to come
  // first.
  const Json& v = a[key];
  if (!v.is_object())
    return Fail(fmt::format("argument {} must be an object whose values are strings or null", key));
  Entries out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Null is the request to remove a key. An empty string is an ordinary value and sets the key
    // to "".
    if (it.value().is_null()) {
      out.emplace_back(it.key(), std::nullopt);
    } else if (it.value().is_string()) {
      out.emplace_back(it.key(), it.value().get<std::string>());
    } else {
      // One bad value refuses the whole call, so a map is never applied in part. For labels
      // {"app": 1} the text is "argument labels[app] must be a string or null (got float64)".
      return Fail(fmt::format("argument {}[{}] must be a string or null (got {})", key, it.key(),
                              goTypeName(it.value())));
    }
  }
  return out;
}

// Wraps the edits as a JSON merge patch under metadata. With field "labels", app set to web and
// tier removed, the result is {"metadata":{"labels":{"app":"web","tier":null}}}. Keys not named in
// the patch keep their live values.
Result<std::string> metadataPatch(const std::string& field, const Entries& entries) {
  json::Value m = json::Value::object();
  // A removal must be written as an explicit null: in a merge patch a key that is left out means
  // "unchanged", not "deleted".
  for (const auto& [k, v] : entries) m[k] = v ? json::Value(*v) : json::Value(nullptr);
  return json::Marshal(json::Value{{"metadata", {{field, std::move(m)}}}});
}

// Takes its argument by value because it sorts it; the caller's entries keep their order. Sorting
// by key makes the preview text independent of input order: tier removed and app set to web reads
// "app=web, remove tier".
std::string describeEntries(Entries entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string out;
  for (const auto& [k, v] : entries) {
    if (!out.empty()) out += ", ";
    // The conditional binds more loosely than +, so each branch is a whole concatenation and `*v`
    // is read only when there is a value.
    out += v ? k + "=" + *v : "remove " + k;
  }
  return out;
}

// Calls PreviewTarget just for the namespace it writes into `ns`; the returned resource text is
// dropped here and fetched by the previews themselves. A missing name shows as <name>, since a
// preview has to render incomplete arguments too.
std::string refOf(const Json& a) {
  std::string ns;
  PreviewTarget(a, &ns);
  return ObjectRef(ns, OptionalString(a, "name").value_or("<name>"));
}

// Each part starts with a space, so the result can be appended straight to a preview, and it is
// empty when neither a context nor a dry run applies.
std::string contextAndDryRun(const Json& a) {
  std::string out;
  if (std::string kc = kubeclient::KubeContextFromArgs(a); !kc.empty()) out += " on context " + kc;
  if (Flag(a, "dry_run")) out += " (server-side dry run, nothing persisted)";
  return out;
}

// The resolved resource and the namespace a patch goes to.
Result<ArgTarget> patchTarget(KubernetesProvider& p, const Json& a, const std::string& resource) {
  // Group and version are optional and are passed as empty strings when absent, leaving the
  // resource text to identify the type.
  ASSIGN_OR_RETURN(Resolved r, ResolveTargetFor(p, kubeclient::KubeContextFromArgs(a), resource,
                                                OptionalString(a, "group").value_or(""),
                                                OptionalString(a, "version").value_or("")));
  // A namespace given for a cluster-scoped resource is dropped rather than refused: nodes with
  // namespace "default" and name node-1 is patched at /api/v1/nodes/node-1.
  std::string ns = r.namespaced ? OptionalString(a, "namespace").value_or("") : "";
  // A missing and an empty namespace are treated alike. No default is filled in, so a patch cannot
  // land in a namespace the caller did not name.
  if (r.namespaced && ns.empty())
    return Fail(fmt::format("{} is namespaced: argument namespace is required", r.gvr.resource));
  return ArgTarget{.resolved = r, .ns = ns};
}

// Runs patch_resource. Argument checks come first, so a malformed call is refused before a
// connection is looked up; then the target is resolved, a strategic patch is checked against the
// known kinds, the body is parsed, and only then is the change sent.
Result<mcp::CallToolResult> patchResource(KubernetesProvider& p, const base::Context& ctx,
                                          const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::string resource, RequireText(a, "resource"));
  ASSIGN_OR_REFUSE(std::string patch, RequireText(a, "patch"));
  // An absent patch_type becomes "", which patchTypeFor turns into strategic.
  ASSIGN_OR_REFUSE(Kind kind, patchTypeFor(OptionalString(a, "patch_type").value_or("")));
  const bool force = Flag(a, "force");
  // Checked here so that a stray force is reported instead of being silently ignored: the Patch
  // call further down has no force option to carry it.
  if (force && kind != Kind::kApply)
    return ErrorResult(
        "force is only valid with patch_type=apply; a strategic, merge or json patch cannot take "
        "ownership of another manager's fields");
  // The shared pointer keeps the connection, with its mapper and client, alive until this call
  // returns.
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  ASSIGN_OR_REFUSE(ArgTarget t, patchTarget(p, a, resource));
  // The arguments name a resource, while the table of built-in types is keyed by kind, so the
  // mapper has to translate first. The other patch types skip this lookup.
  if (kind == Kind::kStrategic) {
    // Only the built-in kinds declare the merge keys a strategic patch needs.
    Result<kube::GroupVersionKind> gvk = c->mapper->KindFor(ctx, t.resolved.gvr);
    if (!gvk)
      return ErrorResult(fmt::format("could not resolve kind for {}: {}",
                                     kube::ResourceText(t.resolved.gvr), gvk.error().Message()));
    // The message shows group/version, or the bare version for core kinds, whose group is empty:
    // example.com/v1 for a Widget, v1 for a Pod.
    if (!supportsStrategicMerge(*gvk))
      return ErrorResult(fmt::format(
          "cannot build a strategic-merge patch for {} ({}): strategic merge needs the compiled "
          "type "
          "declarations of the client's built-in kinds that describe each list's merge key, and "
          "this kind is not "
          "compiled into the client \u2014 either it is a custom resource, or it is a built-in at "
          "a version this "
          "build does not know. Use patch_type=merge for a whole-field replacement, or "
          "patch_type=json to edit "
          "one array element.",
          gvk->kind, gvk->group.empty() ? gvk->version : gvk->group + "/" + gvk->version));
  }
  // JSON is also accepted by the YAML parser, so one path serves both notations: `spec: {size: 4}`
  // becomes {"spec":{"size":4}}. Only the syntax is checked here; whether the shape suits the
  // patch type, such as an array for json, is not.
  Result<json::Value> body = kube::YAMLToJSON(patch);
  if (!body) return ErrorResult("failed to parse patch body: " + body.error().Message());
  // Encoded for every kind, although apply sends the parsed value and only the other kinds use
  // this text.
  Result<std::string> body_text = json::Marshal(*body);
  if (!body_text) return ErrorResult("failed to parse patch body: " + body_text.error().Message());
  // Server-side apply tracks field ownership under this name, so applying under a different
  // manager counts as a different owner and can conflict.
  const std::string manager =
      OptionalString(a, "field_manager").value_or(std::string(kDefaultFieldManager));
  const bool dry_run = Flag(a, "dry_run");
  // For cluster-scoped resources `t.ns` is already empty. An empty subresource stands for the
  // object itself.
  const kube::Target target{.gvr = t.resolved.gvr,
                            .namespace_ = t.ns,
                            .name = name,
                            .subresource = OptionalString(a, "subresource").value_or("")};
  // Assigned by exactly one of the two branches below before it is read.
  Result<json::Value> out;
  if (kind == Kind::kApply) {
    out = c->client->Apply(ctx, target, *body,
                           {.field_manager = manager, .force = force, .dry_run = dry_run});
  } else {
    // Apply was handled above, so the last arm means strategic. A new Kind must be added here as
    // well, or it would be sent as a strategic merge.
    const kube::PatchType type = kind == Kind::kMerge  ? kube::PatchType::kMerge
                                 : kind == Kind::kJSON ? kube::PatchType::kJSON
                                                       : kube::PatchType::kStrategicMerge;
    out = c->client->Patch(ctx, target, type, *body_text,
                           {.field_manager = manager, .dry_run = dry_run});
  }
  if (!out)
    return ErrorResult(fmt::format("failed to patch {} {}: {}", t.resolved.gvr.resource,
                                   ObjectRef(t.ns, name), out.error().Message()));
  return JsonResult(TrimObject(std::move(*out)));
}

// Shared by label_resource and annotate_resource: `field` is both the argument that is read and
// the key under metadata that is patched. It sends a merge patch, which needs no merge keys, so
// custom resources work without the kind check patchResource makes.
Result<mcp::CallToolResult> patchMetadata(KubernetesProvider& p, const base::Context& ctx,
                                          const Json& a, const std::string& field) {
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::string resource, RequireText(a, "resource"));
  ASSIGN_OR_REFUSE(Entries entries, nullableStringMap(a, field));
  // An empty map would produce a patch that changes nothing, so it is refused before any
  // connection is used.
  if (entries.empty())
    return ErrorResult(
        fmt::format("argument {} must name at least one key to set or remove", field));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  ASSIGN_OR_REFUSE(ArgTarget t, patchTarget(p, a, resource));
  Result<std::string> body = metadataPatch(field, entries);
  if (!body) return ErrorResult("failed to build patch: " + body.error().Message());
  // No subresource is set, so the patch goes to the object itself.
  Result<json::Value> out = c->client->Patch(
      ctx, {.gvr = t.resolved.gvr, .namespace_ = t.ns, .name = name}, kube::PatchType::kMerge,
      *body,
      {.field_manager =
           OptionalString(a, "field_manager").value_or(std::string(kDefaultFieldManager)),
       .dry_run = Flag(a, "dry_run")});
  if (!out)
    return ErrorResult(fmt::format("failed to patch {} on {} {}: {}", field,
                                   t.resolved.gvr.resource, ObjectRef(t.ns, name),
                                   out.error().Message()));
  return JsonResult(TrimObject(std::move(*out)));
}

// Returns only the bare properties, not a complete schema, so that each tool can add its own
// arguments before the kube context is added and the required list is set.
Json targetProps(std::string_view name_text) {
  return ObjectSchema({
      {"group", Prop("string", "API group (optional disambiguator, empty for core resources)")},
      {"version",
       Prop("string",
            "API version (optional, e.g. v1 \u2014 omit to use the server's preferred version)")},
      {"resource", Prop("string",
                        "Resource type \u2014 plural (pods), singular (pod), short name (po), Kind "
                        "(Deployment) or resource.group (deployments.apps)")},
      {"namespace", Prop("string", "Namespace (required for namespaced resources)")},
      {"name", Prop("string", name_text)},
  })["properties"];
}

// Builds either metadata tool from the same parts. `field` names the schema property, the required
// argument and the patched metadata key together, so they cannot drift apart. The lambdas copy
// `field` and `verb` because they outlive this call, while the provider is held by reference and
// must outlive the tool.
ToolSpec metadataTool(KubernetesProvider& p, std::string name, std::string field, std::string verb,
                      std::string kubectl_verb) {
  Json props = targetProps("Name of the resource");
  // The schema admits string and null values, the same two that nullableStringMap accepts when the
  // tool runs.
  props[field] = {
      {"type", "object"},
      {"description", fmt::format("Object of string values to set. A null value REMOVES that key, "
                                  "matching kubectl's `{} key-` form.",
                                  kubectl_verb)},
      {"additionalProperties", {{"type", {"string", "null"}}}}};
  props["field_manager"] =
      Prop("string", "Field manager recorded on the change (optional, default kestrova-cli)");
  props["dry_run"] = Prop(
      "boolean",
      "Send the patch as a server-side dry run; nothing is persisted (optional, default false)");
  return {.Name = std::move(name),
          .Description = fmt::format(
              "Add, change or remove {0} on an existing Kubernetes resource. Sends a merge patch "
              "against metadata.{0} only, so no other field and no other field manager's "
              "ownership is disturbed \u2014 unlike apply_resource, which claims every field in "
              "the manifest it is given.",
              field),
          .InputSchema = {{"properties", kubeclient::WithKubeContext(props)},
                          {"required", {"resource", "name", field}}},
          .Destructive = true,
          .Execute = [&p, field](const base::Context& ctx,
                                 const Json& a) { return patchMetadata(p, ctx, a, field); },
          .Preview =
              [field, verb](const Json& a) {
                std::string ns;
                std::string resource = PreviewTarget(a, &ns);
                std::string text =
                    fmt::format("{} {} {}", verb, resource, refOf(a)) + contextAndDryRun(a);
                // An invalid map does not make the preview fail: annotate_resource for node n1
                // without annotations reads "Annotate nodes n1: <invalid annotations>".
                Result<Entries> entries = nullableStringMap(a, field);
                return text +
                       (entries ? ": " + describeEntries(*entries) : ": <invalid " + field + ">");
              }};
}

}  // namespace

// Registers patch_resource, whose lambda holds `p` by reference, so the provider must outlive the
// registration. Namespace is not in the required list because whether it is needed depends on the
// resource's scope, which patchTarget learns only when the tool runs.
void RegisterPatchTools(KubernetesProvider& p) {
  Json props = targetProps("Name of the resource to patch");
  props["patch"] = Prop("string",
                        "The patch body, JSON or YAML. An object for strategic/merge/apply; a JSON "
                        "array of RFC 6902 operations for patch_type=json");
  props["patch_type"] =
      Prop("string",
           "One of: \"strategic\" (default; built-in kinds only \u2014 merges lists by key), "
           "\"merge\" (RFC 7386 JSON merge patch; the right default for CRDs), \"json\" (RFC 6902 "
           "operations, the only way to edit one array element by index), \"apply\" (server-side "
           "apply of a partial object)");
  props["subresource"] =
      Prop("string", "Subresource to patch, e.g. \"status\" or \"scale\" (optional)");
  props["field_manager"] =
      Prop("string", "Field manager recorded on the change (optional, default kestrova-cli)");
  props["force"] =
      Prop("boolean",
           "Take ownership of fields another field manager owns. Only valid for patch_type=apply "
           "(optional, default false \u2014 a conflict is surfaced rather than overwritten)");
  props["dry_run"] = Prop(
      "boolean",
      "Send the patch as a server-side dry run; nothing is persisted (optional, default false)");
  RegisterTools(
      p, {
             {.Name = "patch_resource",
              .Description =
                  "Change specific fields on an existing Kubernetes resource, leaving every other "
                  "field \u2014 and its current owner \u2014 alone. This is the tool to use for a "
                  "targeted edit of a live object, including one managed by ArgoCD or Kargo. "
                  "Prefer it over apply_resource, which is a server-side apply that claims "
                  "ownership of every field in the manifest and prunes fields this field manager "
                  "previously owned but the manifest now omits. Returns the resulting object.",
              .InputSchema = {{"properties", kubeclient::WithKubeContext(props)},
                              {"required", {"resource", "name", "patch"}}},
              .Destructive = true,
              .Execute = [&p](const base::Context& ctx,
                              const Json& a) { return patchResource(p, ctx, a); },
              .Preview =
                  [](const Json& a) {
                    // The preview validates nothing and shows the arguments as given: an unknown
                    // patch_type appears verbatim, and force is mentioned even with a type for
                    // which patchResource would refuse it.
                    std::string ns;
                    std::string resource = PreviewTarget(a, &ns);
                    std::string text = fmt::format(
                        "Patch ({}) {} {}", OptionalString(a, "patch_type").value_or("strategic"),
                        resource, refOf(a));
                    if (auto sub = OptionalString(a, "subresource")) text += " subresource " + *sub;
                    text += contextAndDryRun(a);
                    if (Flag(a, "force")) text += " (force: takes ownership of conflicting fields)";
                    // The body is shown exactly as supplied, before any YAML conversion.
                    return text + ": " + OptionalString(a, "patch").value_or("<patch>");
                  }},
         });
}

// The third argument must be the real key under metadata, since it is written into the patch
// unchanged.
void RegisterMetadataTools(KubernetesProvider& p) {
  RegisterTools(p, {
                       metadataTool(p, "label_resource", "labels", "Label", "label"),
                       metadataTool(p, "annotate_resource", "annotations", "Annotate", "annotate"),
                   });
}

}  // namespace kestrova::embedded::kubernetes
