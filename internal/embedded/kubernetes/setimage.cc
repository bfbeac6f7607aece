// set_image, scale_workload and restart_workload: one container's image,
// the replica count through the scale subresource, and kubectl's restart
// annotation, on any workload kind that has them.
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"

namespace kestrova::embedded::kubernetes {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Fail;
using base::Result;

namespace {

// Changes workloads through small patches, each sent by a handler that turns tool arguments into
// one API request. The two Register functions at the end publish the tools, pairing each handler
// with a preview that words the same action from the arguments alone. The image handler reads the
// live object before it patches, because the container names to check against are in it. The scale
// and restart handlers share a shorter path: resolve the target, test its kind against a fixed
// set, get a connection, patch. A patch that fails comes back as an error result naming the
// object.
constexpr std::string_view kRestartedAt = "kubectl.kubernetes.io/restartedAt";
// Fixes the order in which kinds appear in refusal messages, since the sets below iterate
// alphabetically. A kind added to one of those sets must be added here too, or kindList leaves it
// out of the message.
const std::vector<std::string_view> kKindOrder = {"Deployment", "StatefulSet", "DaemonSet",
                                                  "ReplicaSet", "ReplicationController"};
const std::set<std::string_view> kScalableKinds = {"Deployment", "StatefulSet", "ReplicaSet",
                                                   "ReplicationController"};
// Kinds whose controllers roll out a changed pod template. ReplicaSet and ReplicationController
// are absent because they leave existing pods alone when the template changes.
const std::set<std::string_view> kRestartableKinds = {"Deployment", "StatefulSet", "DaemonSet"};

// Walks kKindOrder and keeps the members of the given set, so kRestartableKinds reads "Deployment,
// StatefulSet, DaemonSet" and not the set's own order, which would put DaemonSet first.
std::string kindList(const std::set<std::string_view>& kinds) {
  std::string out;
  for (std::string_view k : kKindOrder)
    if (kinds.contains(k)) out += (out.empty() ? "" : ", ") + std::string(k);
  return out;
}

// Both the reader (containerNames) and the writer (imagePatch) take the path from here, so the
// container that is checked and the one that is patched sit in the same place. A CronJob keeps its
// pod template one level deeper, inside the job template.
std::vector<std::string> podTemplatePath(std::string_view kind) {
  if (kind == "CronJob") return {"spec", "jobTemplate", "spec", "template"};
  return {"spec", "template"};
}

// Gives "spec.template" with no leading dot; the messages in containerNames add the dot where they
// want one.
std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& s : path) out += (out.empty() ? "" : ".") + s;
  return out;
}

// The type name of a decoded JSON value as the nested-field readers name
// it: "string", "bool", "float64", …
std::string goType(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  // Integers count as numbers too, so a stray 3 is reported as float64.
  if (v.is_number()) return "float64";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

// Steps down from the object to the pod template's container list and copies out the names. A
// missing or null step means the kind has no pod template, while a value of the wrong type is
// reported as a read error with the place where the walk stopped.
Result<std::vector<std::string>> containerNames(const json::Value& obj, std::string_view kind) {
  std::vector<std::string> path = podTemplatePath(kind);
  path.push_back("spec");
  path.push_back("containers");
  // Points into obj, so the walk copies no part of the object.
  const json::Value* cur = &obj;
  for (size_t i = 0; i < path.size(); ++i) {
    if (cur->is_null()) break;
    if (!cur->is_object()) {
      // The reported path includes the key about to be looked up. If spec were a string, the
      // failure comes at i = 1 and names .spec.template, the field that could not be reached
      // through it.
      std::vector<std::string> walked(path.begin(), path.begin() + i + 1);
      return Fail(
          fmt::format("could not read {}: .{} accessor error: {} is of the type {}, expected "
                      "map[string]interface{{}}",
                      dotted(path), dotted(walked), cur->dump(), goType(*cur)));
    }
    auto it = cur->find(path[i]);
    cur = it == cur->end() ? nullptr : &*it;
    if (!cur) break;
  }
  // A Pod ends here: it has spec.containers but no spec.template, so the walk runs out at the
  // second key.
  if (!cur || cur->is_null())
    return Fail(fmt::format("{} has no pod template at {}; set_image only works on workload kinds",
                            kind, dotted(path)));
  if (!cur->is_array())
    return Fail(fmt::format(
        "could not read {}: .{} accessor error: {} is of the type {}, expected []interface{{}}",
        dotted(path), dotted(path), cur->dump(), goType(*cur)));
  std::vector<std::string> names;
  // Entries without a string name are skipped, not treated as an error. An empty list gives no
  // names, and setImage then refuses whatever container was asked for.
  for (const json::Value& c : *cur)
    if (c.is_object() && c.contains("name") && c["name"].is_string())
      names.push_back(c["name"].get<std::string>());
  return names;
}

// Builds the patch from the inside out, starting with the pod spec. For a Deployment the loop
// wraps it in "template" and then "spec", giving
// {"spec":{"template":{"spec":{"containers":[{"image":…,"name":…}]}}}}.
std::string imagePatch(std::string_view kind, const std::string& container,
                       const std::string& image) {
  // The name must travel with the image: a strategic merge matches list items of containers by
  // name, which is what leaves the other containers and the other fields of this one as they are.
  json::Value body = {
      {"spec", {{"containers", json::Value::array({{{"image", image}, {"name", container}}})}}}};
  std::vector<std::string> path = podTemplatePath(kind);
  for (auto it = path.rbegin(); it != path.rend(); ++it) body = json::Value{{*it, std::move(body)}};
  return body.dump();
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Tolerates missing arguments, since previews call it without the checks the handlers make.
std::string targetOf(const Json& a) {
  return ObjectRef(OptionalString(a, "namespace").value_or(""),
                   OptionalString(a, "name").value_or("<name>"));
}
// The leading space is part of the result, so callers append it directly and an empty context adds
// nothing.
std::string contextPart(const Json& a) {
  std::string kc = kubeclient::KubeContextFromArgs(a);
  return kc.empty() ? "" : " on context " + kc;
}

Result<mcp::CallToolResult> setImage(KubernetesProvider& p, const base::Context& ctx,
                                     const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::string resource, RequireText(a, "resource"));
  ASSIGN_OR_REFUSE(std::string container, RequireText(a, "container"));
  ASSIGN_OR_REFUSE(std::string image, RequireText(a, "image"));
  ASSIGN_OR_REFUSE(ConnTarget t, ConnAndTargetFromArgs(p, a));
  // These references point into t, which has to stay alive until the handler returns.
  const kube::GroupVersionResource& gvr = t.target.resolved.gvr;
  const std::string& ns = t.target.ns;
  const std::shared_ptr<const Conn>& c = t.conn;
  if (t.target.resolved.namespaced && ns.empty())
    return ErrorResult(
        fmt::format("{} is namespaced: argument namespace is required", gvr.resource));
  // The resource alone does not tell where the pod template is; the kind does, and it also goes
  // into the messages.
  Result<kube::GroupVersionKind> gvk = c->mapper->KindFor(ctx, gvr);
  if (!gvk)
    return ErrorResult(fmt::format("could not resolve kind for {}: {}", kube::ResourceText(gvr),
                                   gvk.error().Message()));
  const kube::Target target{.gvr = gvr, .namespace_ = ns, .name = name};
  const std::string ref = ObjectRef(ns, name);
  Result<json::Value> obj = c->client->Get(ctx, target);
  if (!obj)
    return ErrorResult(
        fmt::format("failed to get {} {}: {}", gvr.resource, ref, obj.error().Message()));
  ASSIGN_OR_REFUSE(std::vector<std::string> names, containerNames(*obj, gvk->kind));
  // This check has to come before the patch. A strategic merge that finds no container of that
  // name adds a new list entry instead of failing.
  if (std::find(names.begin(), names.end(), container) == names.end())
    return ErrorResult(fmt::format("{} {} has no container named {}; its containers are: {}",
                                   gvk->kind, ref, base::Quote(container), joinNames(names)));
  Result<json::Value> done = c->client->Patch(
      ctx, target, kube::PatchType::kStrategicMerge, imagePatch(gvk->kind, container, image),
      {.field_manager =
           OptionalString(a, "field_manager").value_or(std::string(kDefaultFieldManager)),
       .dry_run = Flag(a, "dry_run")});
  if (!done)
    return ErrorResult(
        fmt::format("failed to set image on {} {}: {}", gvr.resource, ref, done.error().Message()));
  return JsonResult(TrimObject(std::move(*done)));
}

Result<mcp::CallToolResult> scaleWorkload(KubernetesProvider& p, const base::Context& ctx,
                                          const Json& a) {
  ASSIGN_OR_REFUSE(int64_t replicas, RequireInt(a, "replicas"));
  // Zero is accepted and scales the workload down to no pods.
  if (replicas < 0)
    return ErrorResult(fmt::format("replicas must be zero or greater (got {})", replicas));
  // The scale subresource holds 32 bits: a larger count would wrap.
  if (replicas > INT32_MAX)
    return ErrorResult(fmt::format("argument replicas is out of range (got {})", replicas));
  ASSIGN_OR_REFUSE(RolloutTarget t, ResolveRolloutTarget(p, a));
  // Stops a DaemonSet, among others, before a connection is fetched or a patch is sent.
  if (!kScalableKinds.contains(t.kind))
    return ErrorResult(fmt::format(
        "{} has no scale subresource, so scale_workload cannot resize it. Scalable kinds are: {}.",
        t.kind, kindList(kScalableKinds)));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  // Doubled braces are fmt's escape for single ones, so 3 replicas gives {"spec":{"replicas":3}}.
  const std::string body = fmt::format(R"({{"spec":{{"replicas":{}}}}})", replicas);
  Result<json::Value> done = c->client->Patch(
      ctx, {.gvr = t.gvr, .namespace_ = t.ns, .name = t.name, .subresource = "scale"},
      kube::PatchType::kMerge, body, {.field_manager = std::string(kDefaultFieldManager)});
  if (!done)
    return ErrorResult(
        fmt::format("failed to scale {} {}: {}", t.kind, t.Ref(), done.error().Message()));
  // Reports the count that was requested, once the patch is accepted; the pods may still be
  // starting or stopping.
  return TextResult(fmt::format("{} {} scaled to {} replicas.", t.kind, t.Ref(), replicas));
}

Result<mcp::CallToolResult> restartWorkload(KubernetesProvider& p, const base::Context& ctx,
                                            const Json& a) {
  ASSIGN_OR_REFUSE(RolloutTarget t, ResolveRolloutTarget(p, a));
  if (!kRestartableKinds.contains(t.kind))
    return ErrorResult(
        fmt::format("{} does not roll its pods when its template changes, so the restart "
                    "annotation would only edit the object "
                    "without restarting anything. Restartable kinds are: {}.",
                    t.kind, kindList(kRestartableKinds)));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  // The timestamp is what makes the template differ from the last one. Writing the same value
  // again would change nothing and start no rollout.
  const std::string at = base::FormatRFC3339(base::SystemClock().Now(), base::TimeZone::Local());
  // The annotation goes on the pod template's metadata, not the workload's own, because a change
  // outside the template does not trigger a rollout. The merge keeps annotations already there.
  const json::Value body = {
      {"spec",
       {{"template", {{"metadata", {{"annotations", {{std::string(kRestartedAt), at}}}}}}}}}};
  Result<json::Value> done = c->client->Patch(
      ctx, {.gvr = t.gvr, .namespace_ = t.ns, .name = t.name}, kube::PatchType::kStrategicMerge,
      body.dump(), {.field_manager = std::string(kDefaultFieldManager)});
  if (!done)
    return ErrorResult(
        fmt::format("failed to restart {} {}: {}", t.kind, t.Ref(), done.error().Message()));
  return TextResult(fmt::format("{} {} restarted; call rollout_status to wait for the new pods.",
                                t.kind, t.Ref()));
}

// Builds a full object schema but returns just its properties, so that each tool can add or
// replace entries before passing them to KubeSchema. The note is appended to the resource
// description.
Json targetProps(std::string_view resource_note) {
  return ObjectSchema(
      {{"group", Prop("string", "API group (optional disambiguator, empty for core resources)")},
       {"version",
        Prop("string",
             "API version (optional, e.g. v1 \u2014 omit to use the server's preferred version)")},
       {"resource", Prop("string",
                         "Resource type \u2014 plural (pods), singular (pod), short name (po), "
                         "Kind (Deployment) or "
                         "resource.group (deployments.apps)" +
                             std::string(resource_note))},
       {"namespace", Prop("string", "Namespace of the workload")},
       {"name", Prop("string", "Name of the workload")}})["properties"];
}
}  // namespace

// The handler captures p by reference, so the provider must outlive the tools registered on it.
void RegisterSetImageTools(KubernetesProvider& p) {
  Json props = targetProps(" \u2014 a workload kind with a pod template");
  // Replaces the shared namespace text, matching the refusal setImage gives when a namespaced
  // resource comes without one.
  props["namespace"] = Prop("string", "Namespace (required for namespaced resources)");
  props["container"] = Prop("string", "Name of the container whose image changes");
  props["image"] = Prop("string", "New image reference, e.g. ghcr.io/org/api:v2");
  props["field_manager"] =
      Prop("string", "Field manager recorded on the change (optional, default kestrova-cli)");
  props["dry_run"] = Prop(
      "boolean",
      "Send the patch as a server-side dry run; nothing is persisted (optional, default false)");
  RegisterTools(
      p,
      {
          {.Name = "set_image",
           .Description = "Change one container's image on a workload (Deployment, StatefulSet, "
                          "DaemonSet, ReplicaSet, Job or CronJob), leaving "
                          "every other field alone. The container is matched by name and an "
                          "unmatched name is an error, never a silent edit "
                          "of the first container.",
           .InputSchema = KubeSchema(props, {"resource", "name", "container", "image"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) { return setImage(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 // Placeholders such as <container> stand in for absent arguments, so a preview
                 // can be worded even for a call that setImage would refuse.
                 std::string out =
                     fmt::format("Set image on container {} of {} {} to {}",
                                 OptionalString(a, "container").value_or("<container>"),
                                 OptionalString(a, "resource").value_or("<resource>"), targetOf(a),
                                 OptionalString(a, "image").value_or("<image>"));
                 out += contextPart(a);
                 if (Flag(a, "dry_run")) out += " (server-side dry run, nothing persisted)";
                 return out;
               }},
      });
}

// Both handlers hold p by reference, as with set_image, and neither tool offers dry_run or
// field_manager: their patches use the default field manager.
void RegisterWorkloadTools(KubernetesProvider& p) {
  Json scale_props = targetProps("");
  scale_props["replicas"] = Prop("integer", "Target number of replicas");
  RegisterTools(
      p, {
             {.Name = "scale_workload",
              .Description = "Scale any workload that has a replica count \u2014 Deployment, "
                             "StatefulSet, ReplicaSet or ReplicationController \u2014 "
                             "by writing its `scale` subresource. Use this rather than "
                             "scale_deployment for anything that is not a Deployment. "
                             "DaemonSets cannot be scaled: they run one pod per matching node.",
              .InputSchema = KubeSchema(scale_props, {"resource", "name", "replicas"}),
              .Destructive = true,
              .Execute = [&p](const base::Context& ctx,
                              const Json& a) { return scaleWorkload(p, ctx, a); },
              .Preview =
                  [](const Json& a) {
                    // A count that cannot be read shows as 0 here, while scaleWorkload makes the
                    // same RequireInt call first and refuses.
                    Result<int64_t> n = RequireInt(a, "replicas");
                    return fmt::format("Scale {} {} to {} replicas",
                                       OptionalString(a, "resource").value_or("<resource>"),
                                       targetOf(a), n ? *n : 0) +
                           contextPart(a);
                  }},
             {.Name = "restart_workload",
              .Description = "Restart any rolling workload \u2014 Deployment, StatefulSet or "
                             "DaemonSet \u2014 by stamping its pod template with the "
                             "kubectl.kubernetes.io/restartedAt annotation, exactly as `kubectl "
                             "rollout restart` does. Use this rather than "
                             "restart_deployment for anything that is not a Deployment. Pair it "
                             "with rollout_status to wait for the restart to "
                             "finish.",
              .InputSchema = KubeSchema(targetProps(""), {"resource", "name"}),
              .Destructive = true,
              .Execute = [&p](const base::Context& ctx,
                              const Json& a) { return restartWorkload(p, ctx, a); },
              .Preview =
                  [](const Json& a) {
                    // The kind is not checked at this point, so this text can also appear for a
                    // workload that restartWorkload goes on to refuse.
                    return fmt::format("Restart {} {} (rolls every pod)",
                                       OptionalString(a, "resource").value_or("<resource>"),
                                       targetOf(a)) +
                           contextPart(a);
                  }},
         });
}

}  // namespace kestrova::embedded::kubernetes
