// Namespace and service tools over the typed clients: compact views of the
// objects, plain creates and deletes without options.
#include <charconv>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Quote;
using base::Result;
using view::Member;
using view::Number;
using view::Text;
using view::TextMapOrNull;

// intstr's IntValue: a port number, or a port name read as a number (0
// when it is not one).
int64_t targetPortNumber(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) return 0;
  std::string s = v.get<std::string>();
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      n > std::numeric_limits<int32_t>::max() || n < std::numeric_limits<int32_t>::min())
    return 0;
  return n;
}

std::string createdAt(const json::Value& obj) {
  return kube::LocalTimeText(Text(Member(obj, "metadata"), "creationTimestamp"));
}

json::Value servicePorts(const json::Value& svc, bool detail) {
  json::Value ports = json::Value::array();
  const json::Value& list = Member(Member(svc, "spec"), "ports");
  if (!list.is_array()) return ports;
  for (const json::Value& p : list) {
    json::Value out = json::Value::object();
    if (detail) {
      out["name"] = Text(p, "name");
      out["nodePort"] = Number(p, "nodePort");
    }
    out["port"] = Number(p, "port");
    out["protocol"] = Text(p, "protocol");
    out["targetPort"] = targetPortNumber(Member(p, "targetPort"));
    ports.push_back(std::move(out));
  }
  return ports;
}

}  // namespace

json::Value ServiceSummary(const json::Value& svc) {
  const json::Value& m = Member(svc, "metadata");
  const json::Value& spec = Member(svc, "spec");
  return {{"clusterIP", Text(spec, "clusterIP")},
          {"name", Text(m, "name")},
          {"namespace", Text(m, "namespace")},
          {"ports", servicePorts(svc, false)},
          {"selector", TextMapOrNull(Member(spec, "selector"))},
          {"type", Text(spec, "type")}};
}

json::Value NamespaceDetail(const json::Value& ns) {
  const json::Value& m = Member(ns, "metadata");
  json::Value v = json::Value::object();
  v["annotations"] = TextMapOrNull(Member(m, "annotations"));
  v["createdAt"] = createdAt(ns);
  v["labels"] = TextMapOrNull(Member(m, "labels"));
  v["name"] = Text(m, "name");
  v["status"] = Text(Member(ns, "status"), "phase");
  return v;
}

json::Value ServiceDetail(const json::Value& svc) {
  const json::Value& m = Member(svc, "metadata");
  const json::Value& spec = Member(svc, "spec");
  const json::Value& ips = Member(spec, "externalIPs");
  return {{"annotations", TextMapOrNull(Member(m, "annotations"))},
          {"clusterIP", Text(spec, "clusterIP")},
          {"createdAt", createdAt(svc)},
          {"externalIPs", ips.is_array() && !ips.empty() ? ips : json::Value(nullptr)},
          {"labels", TextMapOrNull(Member(m, "labels"))},
          {"name", Text(m, "name")},
          {"namespace", Text(m, "namespace")},
          {"ports", servicePorts(svc, true)},
          {"selector", TextMapOrNull(Member(spec, "selector"))},
          {"type", Text(spec, "type")}};
}

namespace {

// A port the API holds in 32 bits; a larger number would wrap to another
// port instead of failing.
Result<int32_t> port32(const Json& a, const char* key) {
  ASSIGN_OR_RETURN(int64_t n, RequireInt(a, key));
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
    return base::Fail(fmt::format("argument {} is out of range (got {})", key, n));
  return static_cast<int32_t>(n);
}

}  // namespace

void RegisterNamespaceTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "list_namespaces",
           .Description = "List all namespaces in the Kubernetes cluster.",
           .InputSchema = ToolSchema(kubeclient::WithKubeContext(Json::object())),
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             CONNECT_OR_REFUSE(c, p, a);
             Result<json::Value> list = c.cs->Namespaces().List(ctx);
             if (!list) return ErrorResult("failed to list namespaces: " + list.error().Message());
             json::Value names = json::Value::array();
             for (const json::Value& ns : Member(*list, "items"))
               names.push_back(Text(Member(ns, "metadata"), "name"));
             return JsonResult(names);
           },
           .Preview = FixedPreview("List all namespaces")},
          GetTool(p, TypedKind::kNamespace),
          {.Name = "create_namespace",
           .Description = "Create a new namespace.",
           .InputSchema = ToolSchema(
               KubeProps({{"name", Prop("string", "Name of the namespace to create")}}), {"name"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
             CONNECT_OR_REFUSE(c, p, a);
             json::Value ns = {
                 {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
             Result<json::Value> made = c.cs->Namespaces().Create(ctx, ns);
             if (!made)
               return ErrorResult(
                   fmt::format("failed to create namespace {}: {}", name, made.error().Message()));
             return TextResult(fmt::format("Namespace {} created successfully.", Quote(name)));
           },
           .Preview =
               [](const Json& a) { return "Create namespace " + Quote(PreviewText(a, "name")); }},
          DeleteTool(p, TypedKind::kNamespace),
      });
}

void RegisterServiceTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          ListTool(p, TypedKind::kService),
          GetTool(p, TypedKind::kService),
          {.Name = "create_service",
           .Description = "Create a new service.",
           .InputSchema = ToolSchema(
               KubeProps({{"namespace", Prop("string", "Namespace to create the service in")},
                          {"name", Prop("string", "Name of the service")},
                          {"port", Prop("integer", "Service port")},
                          {"target_port", Prop("integer", "Target port on the pods")},
                          {"selector", Json{{"type", "object"},
                                            {"description", "Label selector to match pods"},
                                            {"additionalProperties", {{"type", "string"}}}}},
                          {"type", Prop("string", "Service type (default: ClusterIP)")}}),
               {"namespace", "name", "port", "target_port", "selector"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
             ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
             ASSIGN_OR_REFUSE(int32_t port, port32(a, "port"));
             ASSIGN_OR_REFUSE(int32_t target, port32(a, "target_port"));
             ASSIGN_OR_REFUSE(auto selector, RequireStringMap(a, "selector"));
             CONNECT_OR_REFUSE(c, p, a);
             json::Value spec = {{"type", OptionalString(a, "type").value_or("ClusterIP")},
                                 {"ports", {{{"port", port}, {"targetPort", target}}}}};
             if (!selector.empty()) {
               json::Value sel = json::Value::object();
               for (const auto& [k, v] : selector) sel[k] = v;
               spec["selector"] = std::move(sel);
             }
             json::Value svc = {{"apiVersion", "v1"},
                                {"kind", "Service"},
                                {"metadata", {{"name", name}, {"namespace", ns}}},
                                {"spec", std::move(spec)}};
             Result<json::Value> made = c.cs->Services(ns).Create(ctx, svc);
             if (!made)
               return ErrorResult(fmt::format("failed to create service {}/{}: {}", ns, name,
                                              made.error().Message()));
             return TextResult(fmt::format("Service {}/{} created successfully.", ns, name));
           },
           .Preview =
               [](const Json& a) {
                 Result<int64_t> port = RequireInt(a, "port");
                 Result<int64_t> target = RequireInt(a, "target_port");
                 return fmt::format("Create service {}/{} (port {} -> {})",
                                    PreviewText(a, "namespace"), PreviewText(a, "name"),
                                    port ? *port : 0, target ? *target : 0);
               }},
          DeleteTool(p, TypedKind::kService),
      });
}

}  // namespace kestrova::embedded::kubernetes
