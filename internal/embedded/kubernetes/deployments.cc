// Deployment tools over the typed client: summaries and details, create,
// a read-modify-write update, delete, scale through the scale subresource
// and kubectl's restart annotation.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Quote;
using base::Result;
using view::Member;
using view::Text;

// Turns deployment objects into result JSON and registers the tools that list, read, create,
// change, delete, scale and restart deployments. Each handler written out here checks its
// arguments before it connects, makes its API calls, and turns a failed call into an error result
// naming the deployment. Update and scale read an object, edit it and send it back, while restart
// sends a patch without reading first. Success means that the API accepted the change, not that
// the pods have caught up. The previews work from the arguments alone.
constexpr int64_t kDefaultReplicas = 1;
// The annotation kubectl rollout restart sets, so a restart made here looks the same to other
// tools.
constexpr std::string_view kRestartedAt = "kubectl.kubernetes.io/restartedAt";

// The API holds replicas in 32 bits: a larger count must be refused, not
// wrapped to another (4294967296 would scale to 0).
Result<int32_t> replicas32(const char* key, int64_t n) {
  // Both ends are allowed: 2147483647 passes and 2147483648 is refused. Negative counts within
  // range pass too and are left for the API server to judge.
  if (n < INT32_MIN || n > INT32_MAX)
    return base::Fail(fmt::format("argument {} is out of range (got {})", key, n));
  return static_cast<int32_t>(n);
}

}  // namespace

// The counts come from status, not spec, so they show what the controller last observed. Just
// after scaling from 1 to 5, replicas can still read 1.
json::Value DeploymentSummary(const json::Value& d) {
  kube::MetaView meta = kube::MetaOf(d);
  const json::Value& st = Member(d, "status");
  // An object without a creation time gets an empty age, so the key is present either way.
  return {{"age", meta.created ? kube::AgeText(*meta.created) : ""},
          {"available", view::Number(st, "availableReplicas")},
          {"name", meta.name},
          {"namespace", meta.namespace_},
          {"ready", view::Number(st, "readyReplicas")},
          {"replicas", view::Number(st, "replicas")},
          {"updated", view::Number(st, "updatedReplicas")}};
}

// Adds containers, conditions, labels and selector to the counts of the summary, and gives the
// creation time as local time instead of an age.
json::Value DeploymentDetail(const json::Value& d) {
  const json::Value& m = Member(d, "metadata");
  const json::Value& st = Member(d, "status");
  json::Value containers = json::Value::array();
  // The containers sit in the pod template, at spec.template.spec.containers. Init containers are
  // a separate list and do not appear in the result.
  for (const json::Value& c :
       Member(Member(Member(Member(d, "spec"), "template"), "spec"), "containers"))
    containers.push_back({{"image", Text(c, "image")}, {"name", Text(c, "name")}});
  json::Value conditions = json::Value::array();
  for (const json::Value& c : Member(st, "conditions"))
    conditions.push_back({{"message", Text(c, "message")},
                          {"status", Text(c, "status")},
                          {"type", Text(c, "type")}});
  const json::Value& selector = Member(Member(d, "spec"), "selector");
  // The selector is passed through whole, so matchExpressions survive next to matchLabels;
  // anything but an object becomes null.
  return {{"available", view::Number(st, "availableReplicas")},
          {"conditions", std::move(conditions)},
          {"containers", std::move(containers)},
          {"createdAt", kube::LocalTimeText(Text(m, "creationTimestamp"))},
          {"labels", view::TextMapOrNull(Member(m, "labels"))},
          {"name", Text(m, "name")},
          {"namespace", Text(m, "namespace")},
          {"ready", view::Number(st, "readyReplicas")},
          {"replicas", view::Number(st, "replicas")},
          {"selector", selector.is_object() ? selector : json::Value(nullptr)}};
}

namespace {

// The separator goes in only once out has text: a and b give "a, b", and an empty list gives an
// empty string. The preview uses it for its list of changes as well.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The image change of update_deployment on the object read, or the refusal.
base::Status setImage(json::Value& d, const std::string& ns, const std::string& name,
                      const std::string& container, const std::string& image) {
  // Points into d, so writing through it edits the object that the caller sends back. Each level
  // is tested with contains first, because operator[] on a mutable object would insert a missing
  // key and the update would then carry it.
  json::Value* list = nullptr;
  if (d.contains("spec") && d["spec"].contains("template") &&
      d["spec"]["template"].contains("spec"))
    if (auto it = d["spec"]["template"]["spec"].find("containers");
        it != d["spec"]["template"]["spec"].end() && it->is_array())
      list = &*it;
  // Filled in the order of the list, so index i in names is also index i in *list.
  std::vector<std::string> names;
  if (list)
    for (const json::Value& c : *list) names.push_back(Text(c, "name"));
  // Catches a missing list as well as an empty one; the code below relies on this when it
  // dereferences list.
  if (names.empty())
    return base::Fail(fmt::format("deployment {}/{} has no containers to update", ns, name));
  // A given name has to match exactly, even when there is just one container; otherwise the names
  // that exist are returned so the caller can correct it.
  if (!container.empty()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == container) {
        (*list)[i]["image"] = image;
        return {};
      }
    }
    return base::Fail(
        fmt::format("deployment {}/{} has no container named {}; its containers are: {}", ns, name,
                    Quote(container), joinNames(names)));
  }
  // With no name and, say, app and sidecar present, picking one would be a guess, so the call is
  // refused. With a single container, index 0 is the only choice.
  if (names.size() > 1)
    return base::Fail(
        fmt::format("deployment {}/{} has {} containers ({}): pass the container argument to say "
                    "which one's image to change",
                    ns, name, names.size(), joinNames(names)));
  (*list)[0]["image"] = image;
  return {};
}

// All edits are made on the local copy, and one Update at the end sends them together. If the
// image is accepted but the replica count is refused, neither reaches the cluster.
Result<mcp::CallToolResult> updateDeployment(KubernetesProvider& p, const base::Context& ctx,
                                             const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  CONNECT_OR_REFUSE(c, p, a);
  const std::string container = OptionalString(a, "container").value_or("");
  // The copy carries its resourceVersion, so if another writer changes the deployment before the
  // Update, the API server answers with a conflict and that change is not overwritten.
  Result<json::Value> d = c.cs->Deployments(ns).Get(ctx, name);
  if (!d)
    return ErrorResult(
        fmt::format("failed to get deployment {}/{}: {}", ns, name, d.error().Message()));
  const std::optional<std::string> image = OptionalString(a, "image");
  if (image) {
    base::Status set = setImage(*d, ns, name, container, *image);
    if (!set) return ErrorResult(set.error().Message());
  }
  // Presence is tested apart from the value, since 0 is a real request: it scales the deployment
  // down to nothing.
  const bool has_replicas = a.is_object() && a.contains("replicas");
  if (has_replicas) {
    ASSIGN_OR_REFUSE(int32_t n,
                     replicas32("replicas", Integer(a, "replicas").value_or(kDefaultReplicas)));
    (*d)["spec"]["replicas"] = n;
  }
  // A container argument alone ends up here, because it only says where an image would go.
  if (!image && !has_replicas)
    return ErrorResult("no updates specified; provide image and/or replicas");
  // The full object is sent, so the fields not edited above go back just as they were read.
  Result<json::Value> done = c.cs->Deployments(ns).Update(ctx, *d);
  if (!done)
    return ErrorResult(
        fmt::format("failed to update deployment {}/{}: {}", ns, name, done.error().Message()));
  return TextResult(fmt::format("Deployment {}/{} updated successfully.", ns, name));
}

// With image web:2 and replicas 3 for default/web this gives "Update deployment default/web: image
// -> web:2 (sole container), replicas -> 3".
std::string updatePreview(const Json& a) {
  std::string out =
      fmt::format("Update deployment {}/{}", PreviewText(a, "namespace"), PreviewText(a, "name"));
  std::vector<std::string> items;
  if (std::optional<std::string> image = OptionalString(a, "image")) {
    std::optional<std::string> container = OptionalString(a, "container");
    // Without a container name the text says sole container, matching setImage, which accepts a
    // missing name only when there is one container. The preview has not read the deployment and
    // cannot tell whether that holds.
    items.push_back(container ? fmt::format("container {} image -> {}", *container, *image)
                              : fmt::format("image -> {} (sole container)", *image));
  }
  if (a.is_object() && a.contains("replicas"))
    items.push_back(
        fmt::format("replicas -> {}", Integer(a, "replicas").value_or(kDefaultReplicas)));
  // When nothing is to change, the colon is left out with the list.
  if (!items.empty()) out += ": " + joinNames(items);
  if (std::optional<std::string> kc = OptionalString(a, "kube_context"))
    out += " on context " + *kc;
  return out;
}

}  // namespace

// The handlers keep a reference to p and run long after this method has returned, so p has to
// outlive the registered tools.
void RegisterDeploymentTools(KubernetesProvider& p) {
  const Json ns_name = KubeProps({{"namespace", Prop("string", "Namespace of the deployment")},
                                  {"name", Prop("string", "Name of the deployment")}});
  // A local, so the scale handler captures it by value; a reference would dangle once registration
  // is over.
  const kube::GroupVersionResource deployments{
      .group = "apps", .version = "v1", .resource = "deployments"};
  RegisterTools(
      p,
      {
          ListTool(p, TypedKind::kDeployment),
          GetTool(p, TypedKind::kDeployment),
          {.Name = "create_deployment",
           .Description = "Create a new deployment.",
           .InputSchema = ToolSchema(
               KubeProps({{"namespace", Prop("string", "Namespace to create the deployment in")},
                          {"name", Prop("string", "Name of the deployment")},
                          {"image", Prop("string", "Container image to deploy")},
                          {"replicas", Prop("integer", "Number of replicas (default: 1)")}}),
               {"namespace", "name", "image"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
             ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
             ASSIGN_OR_REFUSE(std::string image, RequireText(a, "image"));
             // A missing count means one replica, and the range check runs before any connection
             // is made.
             ASSIGN_OR_REFUSE(
                 int32_t replicas,
                 replicas32("replicas", Integer(a, "replicas").value_or(kDefaultReplicas)));
             CONNECT_OR_REFUSE(c, p, a);
             // One value feeds both the selector and the pod template. They must agree, as the API
             // rejects a deployment whose selector does not match its own template labels.
             const json::Value labels = {{"app", name}};
             // The container takes the deployment's name, which is then the name to pass as
             // container in update_deployment. The explicit array call matters: a one-element
             // brace list could be read as the object itself, and containers has to be a list.
             const json::Value d = {
                 {"apiVersion", "apps/v1"},
                 {"kind", "Deployment"},
                 {"metadata", {{"name", name}, {"namespace", ns}}},
                 {"spec",
                  {{"replicas", replicas},
                   {"selector", {{"matchLabels", labels}}},
                   {"template",
                    {{"metadata", {{"labels", labels}}},
                     {"spec",
                      {{"containers",
                        json::Value::array({{{"name", name}, {"image", image}}})}}}}}}}};
             Result<json::Value> made = c.cs->Deployments(ns).Create(ctx, d);
             if (!made)
               return ErrorResult(fmt::format("failed to create deployment {}/{}: {}", ns, name,
                                              made.error().Message()));
             return TextResult(fmt::format("Deployment {}/{} created with {} replicas of {}.", ns,
                                           name, replicas, image));
           },
           .Preview =
               [](const Json& a) {
                 // Applies the same default of 1 as the handler but not its range check, so a
                 // count shown here can still be refused.
                 return fmt::format("Create deployment {}/{} with {} replicas of {}",
                                    PreviewText(a, "namespace"), PreviewText(a, "name"),
                                    Integer(a, "replicas").value_or(kDefaultReplicas),
                                    PreviewText(a, "image"));
               }},
          {.Name = "update_deployment",
           .Description = "Update an existing deployment's image or replica count. On a "
                          "multi-container deployment the container argument "
                          "is required for an image change \u2014 see also set_image, which "
                          "patches instead of read-modify-write.",
           .InputSchema = ToolSchema(
               KubeProps(
                   {{"namespace", Prop("string", "Namespace of the deployment")},
                    {"name", Prop("string", "Name of the deployment")},
                    {"image", Prop("string", "New container image (optional)")},
                    {"container",
                     Prop("string",
                          "Name of the container whose image changes. Required when the deployment "
                          "has more than one container (optional otherwise)")},
                    {"replicas", Prop("integer", "New replica count (optional)")}}),
               {"namespace", "name"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return updateDeployment(p, ctx, a); },
           .Preview = updatePreview},
          DeleteTool(p, TypedKind::kDeployment),
          {.Name = "scale_deployment",
           .Description = "Scale a deployment to a specific number of replicas.",
           .InputSchema =
               ToolSchema(KubeProps({{"namespace", Prop("string", "Namespace of the deployment")},
                                     {"name", Prop("string", "Name of the deployment")},
                                     {"replicas", Prop("integer", "Target number of replicas")}}),
                          {"namespace", "name", "replicas"}),
           .Destructive = true,
           .Execute = [&p, deployments](const base::Context& ctx,
                                        const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
             ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
             // Required, with no default: unlike create and update, this tool has nothing else to
             // do. It is read in 64 bits so that replicas32 sees the full number before it is
             // narrowed.
             ASSIGN_OR_REFUSE(int64_t wanted, RequireInt(a, "replicas"));
             ASSIGN_OR_REFUSE(int32_t replicas, replicas32("replicas", wanted));
             CONNECT_OR_REFUSE(c, p, a);
             // One target serves both the read and the write. The scale subresource exposes the
             // replica count but not the pod template, so this path cannot alter images or labels.
             const kube::Target scale{
                 .gvr = deployments, .namespace_ = ns, .name = name, .subresource = "scale"};
             // Read first so that the object sent back keeps its metadata, including the
             // resourceVersion the server uses to detect a competing change.
             Result<json::Value> s = c.client->Get(ctx, scale);
             if (!s)
               return ErrorResult(
                   fmt::format("failed to get scale for {}/{}: {}", ns, name, s.error().Message()));
             (*s)["spec"]["replicas"] = replicas;
             Result<json::Value> done = c.client->Update(ctx, scale, *s);
             if (!done)
               return ErrorResult(fmt::format("failed to scale deployment {}/{}: {}", ns, name,
                                              done.error().Message()));
             return TextResult(
                 fmt::format("Deployment {}/{} scaled to {} replicas.", ns, name, replicas));
           },
           .Preview =
               [](const Json& a) {
                 // A preview has to return text, so a count that cannot be read is shown as 0; the
                 // handler refuses the same arguments.
                 Result<int64_t> n = RequireInt(a, "replicas");
                 return fmt::format("Scale deployment {}/{} to {} replicas",
                                    PreviewText(a, "namespace"), PreviewText(a, "name"),
                                    n ? *n : 0);
               }},
          {.Name = "restart_deployment",
           .Description =
               "Restart a deployment by patching its template with a restart annotation.",
           .InputSchema = ToolSchema(ns_name, {"namespace", "name"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
             ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
             CONNECT_OR_REFUSE(c, p, a);
             // The time matters only in being new: a changed annotation in the pod template makes
             // the controller roll out fresh pods, while a value equal to the stored one would
             // change nothing.
             const std::string at =
                 base::FormatRFC3339(base::SystemClock().Now(), base::TimeZone::Local());
             // Holds nothing but the path down to the one annotation. A strategic merge leaves
             // every field it does not mention alone, so the other annotations and the containers
             // stay.
             const json::Value body = {
                 {"spec",
                  {{"template",
                    {{"metadata", {{"annotations", {{std::string(kRestartedAt), at}}}}}}}}}};
             // No read comes before this and the body has no resourceVersion, so another writer's
             // change in the meantime does not cause a conflict, unlike in the update and scale
             // tools.
             Result<json::Value> done = c.cs->Deployments(ns).Patch(
                 ctx, name, kube::PatchType::kStrategicMerge, body.dump());
             if (!done)
               return ErrorResult(fmt::format("failed to restart deployment {}/{}: {}", ns, name,
                                              done.error().Message()));
             return TextResult(fmt::format("Deployment {}/{} restarted successfully.", ns, name));
           },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Restart deployment {}/{}", PreviewText(a, "namespace"),
                                    PreviewText(a, "name"));
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
