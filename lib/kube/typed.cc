#include "lib/kube/typed.h"

#include <nlohmann/json.hpp>

namespace kestrova::lib::kube {
namespace {

BuiltinResource core(std::string_view resource, std::string_view kind, bool namespaced) {
  return {.gvr = {.group = "", .version = "v1", .resource = std::string(resource)},
          .kind = kind,
          .namespaced = namespaced};
}
BuiltinResource in(std::string_view group, std::string_view version, std::string_view resource,
                   std::string_view kind, bool namespaced) {
  return {.gvr = {.group = std::string(group),
                  .version = std::string(version),
                  .resource = std::string(resource)},
          .kind = kind,
          .namespaced = namespaced};
}

std::map<std::string, std::string> textMap(const json::Value& m, const char* key) {
  std::map<std::string, std::string> out;
  auto it = m.find(key);
  if (it == m.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (e.value().is_string()) out[e.key()] = e.value().get<std::string>();
  }
  return out;
}

}  // namespace

const std::vector<BuiltinResource>& BuiltinResources() {
  static const std::vector<BuiltinResource> all = {
      core("pods", "Pod", true),
      core("services", "Service", true),
      core("namespaces", "Namespace", false),
      core("nodes", "Node", false),
      core("configmaps", "ConfigMap", true),
      core("secrets", "Secret", true),
      core("events", "Event", true),
      core("endpoints", "Endpoints", true),
      core("serviceaccounts", "ServiceAccount", true),
      core("persistentvolumeclaims", "PersistentVolumeClaim", true),
      core("persistentvolumes", "PersistentVolume", false),
      core("replicationcontrollers", "ReplicationController", true),
      core("limitranges", "LimitRange", true),
      core("resourcequotas", "ResourceQuota", true),
      in("apps", "v1", "deployments", "Deployment", true),
      in("apps", "v1", "replicasets", "ReplicaSet", true),
      in("apps", "v1", "statefulsets", "StatefulSet", true),
      in("apps", "v1", "daemonsets", "DaemonSet", true),
      in("apps", "v1", "controllerrevisions", "ControllerRevision", true),
      in("batch", "v1", "jobs", "Job", true),
      in("batch", "v1", "cronjobs", "CronJob", true),
      in("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true),
      in("autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true),
      in("autoscaling", "v1", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true),
      in("networking.k8s.io", "v1", "ingresses", "Ingress", true),
      in("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true),
      in("rbac.authorization.k8s.io", "v1", "roles", "Role", true),
      in("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true),
      in("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false),
      in("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false),
      in("storage.k8s.io", "v1", "storageclasses", "StorageClass", false),
      in("coordination.k8s.io", "v1", "leases", "Lease", true),
      in("events.k8s.io", "v1", "events", "Event", true),
  };
  return all;
}

const BuiltinResource* FindBuiltinKind(std::string_view group, std::string_view version,
                                       std::string_view kind) {
  for (const BuiltinResource& r : BuiltinResources()) {
    if (r.gvr.group == group && r.gvr.version == version && r.kind == kind) return &r;
  }
  return nullptr;
}

Target ResourceClient::target(std::string_view name) const {
  return {.gvr = gvr_, .namespace_ = ns_, .name = std::string(name)};
}

Result<json::Value> ResourceClient::Get(const Context& ctx, std::string_view name) const {
  // An empty name would read the collection instead of one object.
  if (name.empty()) return base::Fail("resource name may not be empty");
  return client_.Get(ctx, target(name));
}
Result<json::Value> ResourceClient::List(const Context& ctx, const ListOptions& o) const {
  return client_.List(ctx, target(""), o);
}
Result<json::Value> ResourceClient::Create(const Context& ctx, const json::Value& object,
                                           const WriteOptions& o) const {
  return client_.Create(ctx, target(""), object, o);
}
Result<json::Value> ResourceClient::Update(const Context& ctx, const json::Value& object,
                                           const WriteOptions& o) const {
  std::string name;
  if (auto m = object.find("metadata"); m != object.end() && m->is_object()) {
    if (auto n = m->find("name"); n != m->end() && n->is_string()) name = n->get<std::string>();
  }
  return client_.Update(ctx, target(name), object, o);
}
Result<json::Value> ResourceClient::Patch(const Context& ctx, std::string_view name, PatchType type,
                                          std::string_view body, const PatchOptions& o) const {
  return client_.Patch(ctx, target(name), type, body, o);
}
Result<json::Value> ResourceClient::Delete(const Context& ctx, std::string_view name) const {
  return client_.Delete(ctx, target(name));
}

ResourceClient Clientset::Namespaces() const { return {client_, {"", "v1", "namespaces"}, ""}; }
ResourceClient Clientset::Nodes() const { return {client_, {"", "v1", "nodes"}, ""}; }
ResourceClient Clientset::Pods(std::string_view ns) const {
  return {client_, {"", "v1", "pods"}, std::string(ns)};
}
ResourceClient Clientset::Services(std::string_view ns) const {
  return {client_, {"", "v1", "services"}, std::string(ns)};
}
ResourceClient Clientset::Events(std::string_view ns) const {
  return {client_, {"", "v1", "events"}, std::string(ns)};
}
ResourceClient Clientset::Deployments(std::string_view ns) const {
  return {client_, {"apps", "v1", "deployments"}, std::string(ns)};
}
ResourceClient Clientset::PodDisruptionBudgets(std::string_view ns) const {
  return {client_, {"policy", "v1", "poddisruptionbudgets"}, std::string(ns)};
}
ResourceClient Clientset::ReplicaSets(std::string_view ns) const {
  return {client_, {"apps", "v1", "replicasets"}, std::string(ns)};
}
ResourceClient Clientset::StatefulSets(std::string_view ns) const {
  return {client_, {"apps", "v1", "statefulsets"}, std::string(ns)};
}
ResourceClient Clientset::DaemonSets(std::string_view ns) const {
  return {client_, {"apps", "v1", "daemonsets"}, std::string(ns)};
}
ResourceClient Clientset::ControllerRevisions(std::string_view ns) const {
  return {client_, {"apps", "v1", "controllerrevisions"}, std::string(ns)};
}
ResourceClient Clientset::Jobs(std::string_view ns) const {
  return {client_, {"batch", "v1", "jobs"}, std::string(ns)};
}
ResourceClient Clientset::CronJobs(std::string_view ns) const {
  return {client_, {"batch", "v1", "cronjobs"}, std::string(ns)};
}

MetaView MetaOf(const json::Value& object) {
  MetaView v;
  if (!object.is_object()) return v;
  auto mit = object.find("metadata");
  if (mit == object.end() || !mit->is_object()) return v;
  const json::Value& m = *mit;
  auto text = [&](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  v.name = text("name");
  v.namespace_ = text("namespace");
  v.uid = text("uid");
  v.resource_version = text("resourceVersion");
  if (auto g = m.find("generation"); g != m.end() && g->is_number_integer())
    v.generation = g->get<int64_t>();
  if (std::string c = text("creationTimestamp"); !c.empty()) {
    if (Result<base::WallTime> t = base::ParseRFC3339(c)) v.created = *t;
  }
  v.labels = textMap(m, "labels");
  v.annotations = textMap(m, "annotations");
  return v;
}

std::string LocalTimeText(std::string_view rfc3339) {
  Result<base::WallTime> t = base::ParseRFC3339(rfc3339);
  if (!t) return std::string(rfc3339);
  return base::FormatRFC3339(*t, base::TimeZone::Local());
}

std::string AgeText(base::WallTime t) { return base::FormatTimeString(t, base::TimeZone::Local()); }

}  // namespace kestrova::lib::kube
