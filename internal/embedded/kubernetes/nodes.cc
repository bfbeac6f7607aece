// Node tools: summaries, one node in detail, and node usage from the
// metrics API with the node's own figures when that API does not answer.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Result;
using view::Member;
using view::Text;

const kube::GroupVersionResource kNodeMetrics{
    .group = "metrics.k8s.io", .version = "v1beta1", .resource = "nodes"};

// The short form used by list_nodes; NodeDetail gives the fuller one with addresses, annotations,
// taints and node info.
json::Value nodeSummary(const json::Value& node) {
  const json::Value& m = Member(node, "metadata");
  const json::Value& st = Member(node, "status");
  json::Value conditions = json::Value::array();
  for (const json::Value& c : Member(st, "conditions")) {
    // Conditions that hold are kept and the rest dropped. A node with Ready True and
    // MemoryPressure False lists just Ready, and one whose Ready is False or Unknown shows no
    // Ready entry at all.
    if (Text(c, "status") == "True")
      conditions.push_back({{"status", "True"}, {"type", Text(c, "type")}});
  }
  kube::MetaView meta = kube::MetaOf(node);
  // Without a creation time the age is an empty string, so the key is present either way.
  return {{"age", meta.created ? kube::AgeText(*meta.created) : ""},
          {"allocatable", view::CpuMemoryPods(Member(st, "allocatable"))},
          {"capacity", view::CpuMemoryPods(Member(st, "capacity"))},
          {"conditions", std::move(conditions)},
          {"labels", view::TextMapOrNull(Member(m, "labels"))},
          {"name", Text(m, "name")}};
}

}  // namespace

// Defined outside the unnamed namespaces, so it has external linkage, unlike the helpers around
// it. It copies selected fields into a fixed shape instead of returning the raw object.
json::Value NodeDetail(const json::Value& node) {
  const json::Value& m = Member(node, "metadata");
  const json::Value& st = Member(node, "status");
  json::Value addresses = json::Value::array();
  for (const json::Value& a : Member(st, "addresses"))
    addresses.push_back({{"address", Text(a, "address")}, {"type", Text(a, "type")}});
  json::Value conditions = json::Value::array();
  // Here conditions are kept whatever their status, with their message, so a failing one and its
  // reason can be seen; nodeSummary filters them.
  for (const json::Value& c : Member(st, "conditions"))
    conditions.push_back({{"message", Text(c, "message")},
                          {"status", Text(c, "status")},
                          {"type", Text(c, "type")}});
  const json::Value& info = Member(st, "nodeInfo");
  // Stays null unless the node has at least one taint, so a missing list and an empty one look the
  // same to the caller. The taint tool reports an empty list in the same way.
  json::Value taints = nullptr;
  const json::Value& spec_taints = Member(Member(node, "spec"), "taints");
  if (spec_taints.is_array() && !spec_taints.empty()) {
    taints = json::Value::array();
    for (const json::Value& t : spec_taints) {
      json::Value out = {{"effect", Text(t, "effect")}, {"key", Text(t, "key")}};
      // The optional fields are added when they have text, so a taint without a value has no
      // "value" key instead of an empty one.
      if (!Text(t, "value").empty()) out["value"] = Text(t, "value");
      if (!Text(t, "timeAdded").empty()) out["timeAdded"] = Text(t, "timeAdded");
      taints.push_back(std::move(out));
    }
  }
  return {{"addresses", std::move(addresses)},
          {"allocatable", view::CpuMemoryPods(Member(st, "allocatable"))},
          {"annotations", view::TextMapOrNull(Member(m, "annotations"))},
          {"capacity", view::CpuMemoryPods(Member(st, "capacity"))},
          {"conditions", std::move(conditions)},
          {"createdAt", kube::LocalTimeText(Text(m, "creationTimestamp"))},
          {"labels", view::TextMapOrNull(Member(m, "labels"))},
          {"name", Text(m, "name")},
          {"nodeInfo",
           {{"architecture", Text(info, "architecture")},
            {"containerRuntimeVersion", Text(info, "containerRuntimeVersion")},
            {"kernelVersion", Text(info, "kernelVersion")},
            {"kubeletVersion", Text(info, "kubeletVersion")},
            {"osImage", Text(info, "osImage")}}},
          {"taints", std::move(taints)}};
}

namespace {

// Stands in for the metrics reply when the metrics API fails. The "source" entry tells the caller
// that these are the node's capacity and allocatable amounts, not measured usage.
json::Value capacityFallback(const json::Value& node) {
  const json::Value& st = Member(node, "status");
  return {{"allocatable", view::CpuMemoryPods(Member(st, "allocatable"))},
          {"capacity", view::CpuMemoryPods(Member(st, "capacity"))},
          {"name", Text(Member(node, "metadata"), "name")},
          {"source", "node-status"}};
}

}  // namespace

// The callbacks hold p by reference, so the provider must outlive the registered tools. The two
// tools spelled out here read from the cluster and, unlike the node maintenance tools, do not set
// the destructive mark.
void RegisterNodeTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "list_nodes",
           .Description = "List all nodes in the cluster with their status.",
           .InputSchema = KubeSchema(Json::object()),
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
             Result<json::Value> list = c->cs->Nodes().List(ctx);
             if (!list) return ErrorResult("failed to list nodes: " + list.error().Message());
             // Starting from an array makes a cluster without nodes answer with an empty list and
             // not null.
             json::Value out = json::Value::array();
             for (const json::Value& n : Member(*list, "items")) out.push_back(nodeSummary(n));
             return JsonResult(out);
           },
           .Preview = FixedPreview("List all nodes in the cluster")},
          GetTool(p, TypedKind::kNode),
          {.Name = "get_node_metrics",
           .Description = "Get resource metrics for a node. Uses metrics-server if available, "
                          "otherwise falls back to node capacity/allocatable.",
           .InputSchema = KubeSchema(ObjectSchema(
               {{"name",
                 Prop("string",
                      "Name of the node (optional, all nodes if omitted)")}})["properties"]),
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
             // An omitted name becomes an empty string, which stands for all nodes both in the
             // metrics request and in the choice of fallback below.
             const std::string name = OptionalString(a, "name").value_or("");
             // The metrics API's error is never shown: any failure means the
             // node's own figures.
             Result<std::string> raw = c->client->GetRaw(ctx, {.gvr = kNodeMetrics, .name = name});
             // The metrics body is passed on as received, so its shape is that of the metrics API
             // and differs from the fallback objects.
             if (raw) return TextResult(std::move(*raw));
             if (!name.empty()) {
               // A node name that does not exist also fails in the metrics request and ends up
               // here, so the caller sees the error from this read.
               Result<json::Value> node = c->cs->Nodes().Get(ctx, name);
               if (!node)
                 return ErrorResult(
                     fmt::format("failed to get node {}: {}", name, node.error().Message()));
               return JsonResult(capacityFallback(*node));
             }
             // The fallback for all nodes is an array with one object per node, whereas a named
             // node gives a single object.
             Result<json::Value> list = c->cs->Nodes().List(ctx);
             if (!list) return ErrorResult("failed to list nodes: " + list.error().Message());
             json::Value out = json::Value::array();
             for (const json::Value& n : Member(*list, "items")) out.push_back(capacityFallback(n));
             return JsonResult(out);
           },
           .Preview =
               [](const Json& a) {
                 // Works on the optional itself, so the wording depends on whether a name was
                 // passed. The explicit std::string gives both branches of the conditional the
                 // same type.
                 std::optional<std::string> n = OptionalString(a, "name");
                 return n ? "Get metrics for node " + base::Quote(*n)
                          : std::string("Get metrics for all nodes");
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
