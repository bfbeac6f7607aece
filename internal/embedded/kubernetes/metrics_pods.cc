// Pod usage from the metrics API, or what the pods declare (requests and
// limits, marked "pod-spec") when that API cannot be read.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Result;
using view::Member;
using view::Text;

const kube::GroupVersionResource kPodMetrics{
    .group = "metrics.k8s.io", .version = "v1beta1", .resource = "pods"};

json::Value podResourceSummary(const json::Value& pod) {
  const json::Value& m = Member(pod, "metadata");
  json::Value containers = json::Value::array();
  for (const json::Value& c : Member(Member(pod, "spec"), "containers")) {
    const json::Value& res = Member(c, "resources");
    containers.push_back({{"limits", view::QuantityMap(Member(res, "limits"))},
                          {"name", Text(c, "name")},
                          {"requests", view::QuantityMap(Member(res, "requests"))}});
  }
  return {{"containers", std::move(containers)},
          {"name", Text(m, "name")},
          {"namespace", Text(m, "namespace")},
          {"node", Text(Member(pod, "spec"), "nodeName")},
          {"phase", Text(Member(pod, "status"), "phase")},
          {"source", "pod-spec"}};
}

}  // namespace

void RegisterPodMetricsTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "get_pod_metrics",
           .Description =
               "Read live pod CPU and memory usage from metrics.k8s.io, the way `kubectl top pod` "
               "does. Omit name to get every pod in the namespace. If metrics-server is not "
               "installed the tool falls back to the pods' declared requests and limits and says "
               "so \u2014 those are what was asked for, not what is being used.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"namespace", Prop("string", "Namespace to read")},
                     {"name",
                      Prop("string",
                           "Name of a single pod (optional; omit for every pod in the namespace)")},
                 })["properties"])},
                {"required", {"namespace"}}},
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
             const std::string name = OptionalString(a, "name").value_or("");
             ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
             // The path is built from checked segments: a name cannot walk out
             // of the metrics API into another resource.
             Result<std::string> raw =
                 c->client->GetRaw(ctx, {.gvr = kPodMetrics, .namespace_ = ns, .name = name});
             if (raw) return TextResult(std::move(*raw));
             if (!name.empty()) {
               Result<json::Value> pod = c->cs->Pods(ns).Get(ctx, name);
               if (!pod)
                 return ErrorResult(fmt::format("failed to get pod {}: {}", ObjectRef(ns, name),
                                                pod.error().Message()));
               return JsonResult(podResourceSummary(*pod));
             }
             const kube::ListOptions opts = ListOptionsFromArgs(a);
             Result<json::Value> list = c->cs->Pods(ns).List(ctx, opts);
             if (!list)
               return ErrorResult(fmt::format("failed to list pods in namespace {}: {}", ns,
                                              list.error().Message()));
             std::vector<json::Value> items;
             for (const json::Value& pod : Member(*list, "items"))
               items.push_back(podResourceSummary(pod));
             return JsonResult(
                 Truncated(std::move(items), opts.limit, MetaText(*list, "continue")));
           },
           .Preview =
               [](const Json& a) {
                 std::string ns = OptionalString(a, "namespace").value_or("<namespace>");
                 std::optional<std::string> name = OptionalString(a, "name");
                 return name ? "Read resource usage for pod " + ObjectRef(ns, *name)
                             : "Read resource usage for every pod in namespace " + ns;
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
