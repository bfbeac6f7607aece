// The cluster tools: list_clusters, get_cluster_status, and the two changes
// the operator's kubectl plugin makes the same way: restart_cluster (the
// restartedAt annotation, which the operator answers with a rolling
// restart, replicas first) and promote_replica (a new targetPrimary in the
// Cluster's status, which the operator answers with a switchover).
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/cnpg/internal.h"
#include "internal/embedded/sql/sql.h"
#include "lib/base/clock.h"
#include "lib/base/timefmt.h"

namespace kestrova::embedded::cnpg {
namespace {

using base::Fail;
using base::Result;
using OValue = json::OrderedValue;

// The key kubectl itself uses for restarts. Its value is the time of the call, so a later restart
// changes it again and gives the operator something new to act on.
constexpr std::string_view kRestartAnnotation = "kubectl.kubernetes.io/restartedAt";
constexpr std::string_view kPhaseSwitchover = "Switchover in progress";
constexpr std::string_view kFieldManager = "kestrova-cnpg";

// Crosses from the plain JSON type to the ordered one by dumping and parsing. Null stays null, so
// a field the cluster has not reported shows as null instead of a made-up number.
OValue orNull(const json::Value& v) {
  return v.is_null() ? OValue(nullptr) : OValue::parse(v.dump());
}

// The part that list_clusters and StatusView share. Keys come out in the order they are set, and
// StatusView appends its own after these.
OValue summary(const json::Value& c) {
  OValue s = OValue::object();
  s["name"] = Text(c, {"metadata", "name"});
  s["namespace"] = Text(c, {"metadata", "namespace"});
  json::Value instances = At(c, {"spec", "instances"});
  s["instances"] = orNull(instances);
  s["readyInstances"] = orNull(At(c, {"status", "readyInstances"}));
  s["phase"] = Text(c, {"status", "phase"});
  s["currentPrimary"] = Text(c, {"status", "currentPrimary"});
  return s;
}

// Gives the first condition of that type as a whole object, or null if the cluster has no
// condition list or none matches; StatusView tests for null before showing it.
OValue condition(const json::Value& c, std::string_view type) {
  json::Value conds = At(c, {"status", "conditions"});
  if (conds.is_array()) {
    for (const auto& x : conds) {
      if (Text(x, {"type"}) == type) return OValue::parse(x.dump());
    }
  }
  return nullptr;
}

Result<mcp::CallToolResult> listClusters(CNPGProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(auto client, ClientFromArgs(p, ctx, a));
  const std::string ns = OptionalString(a, "namespace").value_or("");
  Result<json::Value> list = client->List(ctx, {.gvr = kClusters, .namespace_ = ns});
  if (!list) return ErrorResult("failed to list clusters: " + list.error().Message());
  OValue clusters = OValue::array();
  if ((*list)["items"].is_array()) {
    for (const auto& c : (*list)["items"]) clusters.push_back(summary(c));
  }
  OValue out = OValue::object();
  // Taken before the move below, after which `clusters` no longer holds the entries and the count
  // would be wrong.
  out["count"] = clusters.size();
  out["clusters"] = std::move(clusters);
  return JsonResult(out);
}

// Two reads, the Cluster and then its pods, so the two can differ by what happened in between.
// StatusView does the rest without a request.
Result<mcp::CallToolResult> clusterStatus(CNPGProvider& p, const base::Context& ctx,
                                          const Json& a) {
  ASSIGN_OR_REFUSE(ClusterRef c, ReadCluster(p, ctx, a));
  ASSIGN_OR_REFUSE(std::vector<json::Value> pods, InstancePods(ctx, c));
  return JsonResult(StatusView(c.cluster, pods));
}

// Returns as soon as the annotation is stored; the restart follows on the operator's side, so
// `restartedAt` is the time of the request, not of a finished restart.
Result<mcp::CallToolResult> restartCluster(CNPGProvider& p, const base::Context& ctx,
                                           const Json& a) {
  ASSIGN_OR_REFUSE(ClusterRef c, ReadCluster(p, ctx, a));
  const std::string now = base::FormatRFC3339(base::SystemClock().Now());
  // A merge patch changes just the keys it names, so the Cluster's other annotations stay as they
  // are.
  json::Value patch = {{"metadata", {{"annotations", {{std::string(kRestartAnnotation), now}}}}}};
  Result<json::Value> r = c.client->Patch(
      ctx, {.gvr = kClusters, .namespace_ = c.ns, .name = c.name}, lib::kube::PatchType::kMerge,
      patch.dump(), {.field_manager = std::string(kFieldManager)});
  if (!r)
    return ErrorResult(
        fmt::format("failed to restart cluster {}: {}", c.Ref(), r.error().Message()));
  OValue out = OValue::object();
  out["cluster"] = c.Ref();
  out["restartedAt"] = now;
  out["message"] = fmt::format(
      "Rolling restart of cluster {} requested: the operator restarts the replicas one by one, "
      "then the primary.",
      c.Ref());
  return JsonResult(out);
}

// Checks the argument, the Cluster and its pods in turn, then whether the instance is one of them
// and not already the primary. The patch goes out after these pass, because the operator acts on
// targetPrimary once it is set.
Result<mcp::CallToolResult> promoteReplica(CNPGProvider& p, const base::Context& ctx,
                                           const Json& a) {
  ASSIGN_OR_REFUSE(std::string instance, RequireText(a, "instance"));
  ASSIGN_OR_REFUSE(ClusterRef c, ReadCluster(p, ctx, a));
  ASSIGN_OR_REFUSE(std::vector<json::Value> pods, InstancePods(ctx, c));
  bool found = false;
  // The pod's full name is wanted: "pg-2" matches, "2" does not. Checking here keeps a typo from
  // becoming the target primary.
  for (const auto& pod : pods) found = found || Text(pod, {"metadata", "name"}) == instance;
  if (!found) {
    return ErrorResult(fmt::format("{} is not an instance of cluster {}", instance, c.Ref()));
  }
  const std::string current = Text(c.cluster, {"status", "currentPrimary"});
  // Both fields must name the instance. With currentPrimary "pg-1" and targetPrimary "pg-2" a
  // switchover is under way, and asking for "pg-1" passes this test and sets the target back.
  if (current == instance && Text(c.cluster, {"status", "targetPrimary"}) == instance) {
    return ErrorResult(fmt::format("{} is already the primary of cluster {}", instance, c.Ref()));
  }
  json::Value patch = {{"status",
                        {{"targetPrimary", instance},
                         {"phase", std::string(kPhaseSwitchover)},
                         {"phaseReason", fmt::format("Switching over to {}", instance)}}}};
  // The patch goes to the status subresource, since Kubernetes ignores status changes sent to the
  // object itself for a kind that has one. The new phase travels in the same patch, so a status
  // read right afterwards can already show it.
  Result<json::Value> r = c.client->Patch(
      ctx, {.gvr = kClusters, .namespace_ = c.ns, .name = c.name, .subresource = "status"},
      lib::kube::PatchType::kMerge, patch.dump(), {.field_manager = std::string(kFieldManager)});
  if (!r) {
    return ErrorResult(fmt::format("failed to promote {} in cluster {}: {}", instance, c.Ref(),
                                   r.error().Message()));
  }
  OValue out = OValue::object();
  out["cluster"] = c.Ref();
  // Empty if the status named no primary; the message then falls back to "the current primary".
  out["previousPrimary"] = current;
  out["targetPrimary"] = instance;
  out["message"] = fmt::format(
      "Switchover to {} requested: the operator demotes {} and promotes {}; clients reconnect "
      "after a short interruption.",
      instance, current.empty() ? "the current primary" : current, instance);
  return JsonResult(out);
}

}  // namespace

// Builds the health view from objects already read, so it makes no request and can be given
// hand-made JSON. Its keys are set whether or not the cluster has the fields, which keeps the
// shape the same for a cluster that has no status yet.
OValue StatusView(const json::Value& cluster, const std::vector<json::Value>& pods) {
  OValue out = summary(cluster);
  out["phaseReason"] = Text(cluster, {"status", "phaseReason"});
  out["targetPrimary"] = Text(cluster, {"status", "targetPrimary"});
  std::string image = Text(cluster, {"status", "image"});
  // The image reported in the status wins over the one asked for in the spec, which is shown while
  // the status has none.
  out["image"] = image.empty() ? Text(cluster, {"spec", "imageName"}) : image;
  OValue instances = OValue::array();
  for (const auto& pod : pods) {
    OValue i = OValue::object();
    i["name"] = Text(pod, {"metadata", "name"});
    i["role"] = InstanceRole(pod, cluster);
    i["ready"] = PodReady(pod);
    i["phase"] = Text(pod, {"status", "phase"});
    i["node"] = Text(pod, {"spec", "nodeName"});
    instances.push_back(std::move(i));
  }
  out["instancesStatus"] = std::move(instances);
  OValue archiving = condition(cluster, "ContinuousArchiving");
  // This value has two shapes: the condition object, also when its status is "False", or the plain
  // text "not reported".
  out["continuousArchiving"] = archiving.is_null() ? OValue("not reported") : archiving;
  for (const char* key : {"firstRecoverabilityPoint", "lastSuccessfulBackup", "lastFailedBackup"}) {
    out[key] = Text(cluster, {"status", key});
  }
  out["conditions"] = orNull(At(cluster, {"status", "conditions"}));
  return out;
}

// The handlers capture `p` by reference, so it has to outlive them. The two changes are marked
// destructive and carry a preview; the two reads are marked read-only.
void RegisterClusterTools(CNPGProvider& p) {
  // Shared by the three tools that require a cluster; list_clusters describes its namespace
  // separately, since leaving it out is allowed there.
  const Json name = Prop("string", "Name of the Cluster");
  const Json ns = Prop("string", "Namespace of the Cluster");
  RegisterTools(
      p,
      {
          {.Name = "list_clusters",
           .Description = "List CloudNative-PG clusters with their phase, instances, ready "
                          "instances and current primary.",
           .InputSchema = ToolSchema({{"namespace", Prop("string", "Namespace (default: all)")}}),
           .ReadOnly = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return listClusters(p, ctx, a); }},
          {.Name = "get_cluster_status",
           .Description = "Show a cluster's health: phase, primary, each instance's role and "
                          "readiness, continuous archiving and the recovery window.",
           .InputSchema = ToolSchema({{"name", name}, {"namespace", ns}}, {"name", "namespace"}),
           .ReadOnly = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return clusterStatus(p, ctx, a); }},
          {.Name = "restart_cluster",
           .Description = "Rolling restart of a cluster's instances, replicas first and the "
                          "primary last (as `kubectl cnpg restart`).",
           .InputSchema = ToolSchema({{"name", name}, {"namespace", ns}}, {"name", "namespace"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return restartCluster(p, ctx, a); },
           .Preview =
               [&p](const Json& a) {
                 return sql::ShownText("Rolling restart of cluster " + PreviewRef(p, a));
               }},
          {.Name = "promote_replica",
           .Description = "Switch the cluster's primary over to the named replica instance (as "
                          "`kubectl cnpg promote`).",
           .InputSchema =
               ToolSchema({{"name", name},
                           {"namespace", ns},
                           {"instance", Prop("string", "Replica instance (pod) to promote")}},
                          {"name", "namespace", "instance"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return promoteReplica(p, ctx, a); },
           .Preview =
               [&p](const Json& a) {
                 // This just words the request. That the instance belongs to the cluster is
                 // checked later, in promoteReplica.
                 return sql::ShownText(fmt::format("Switch over cluster {} to instance {}",
                                                   PreviewRef(p, a), StringArg(a, "instance")));
               }},
      });
}

}  // namespace kestrova::embedded::cnpg
