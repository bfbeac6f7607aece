// What the provider's source files share: the register functions of each
// group of tools (in the order New calls them), resolution of a resource
// argument, the list arguments and output shapes, and small readers of an
// object's metadata.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embedded/kubernetes/kubernetes.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"
#include "lib/kube/rollout.h"

namespace kestrova::embedded::kubernetes {

void RegisterContextTools(KubernetesProvider& p);
void RegisterNamespaceTools(KubernetesProvider& p);
void RegisterPodTools(KubernetesProvider& p);
void RegisterExecTools(KubernetesProvider& p);
void RegisterPodCopyTools(KubernetesProvider& p);
void RegisterDebugPodTools(KubernetesProvider& p);
void RegisterDeploymentTools(KubernetesProvider& p);
void RegisterServiceTools(KubernetesProvider& p);
void RegisterNodeTools(KubernetesProvider& p);
void RegisterNodeOpsTools(KubernetesProvider& p);
// The drain's pause after a refused eviction and between checks that a pod
// is gone.
void SetDrainPausesForTest(std::chrono::nanoseconds retry, std::chrono::nanoseconds poll);
void RegisterResourceTools(KubernetesProvider& p);
void RegisterPatchTools(KubernetesProvider& p);
void RegisterMetadataTools(KubernetesProvider& p);
void RegisterDescribeTools(KubernetesProvider& p);
void RegisterSetImageTools(KubernetesProvider& p);
void RegisterRolloutTools(KubernetesProvider& p);
// rollout_status's pause between reads.
void SetRolloutPollForTest(std::chrono::nanoseconds interval);
void RegisterWorkloadTools(KubernetesProvider& p);
void RegisterJobTools(KubernetesProvider& p);
void RegisterWaitTools(KubernetesProvider& p);
void RegisterPodMetricsTools(KubernetesProvider& p);
void RegisterEventTools(KubernetesProvider& p);
// list_object_events; registered right after describe_resource.
void RegisterObjectEventTools(KubernetesProvider& p);
void RegisterDiscoveryTools(KubernetesProvider& p);

inline constexpr std::string_view kDefaultFieldManager = "kestrova-cli";
inline constexpr int64_t kDefaultListLimit = 200;

// --- What every tool reads of its arguments (args.cc) -----------------------

// The connection of the call's "kube_context", or "k8s client: <cause>".
base::Result<std::shared_ptr<const Conn>> ConnFromArgs(KubernetesProvider& p, const Json& args);
// Declares `const Conn& conn`, the connection of the call's arguments `a`,
// or returns the tool's refusal "k8s client: <cause>".
#define CONNECT_OR_REFUSE(conn, p, a)                                           \
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> conn##_ptr, ConnFromArgs(p, a)); \
  const Conn& conn = *conn##_ptr

// A tool's properties in the given order, "kube_context" last.
Json KubeProps(std::initializer_list<std::pair<std::string, Json>> properties);
// {"properties": properties, "required": required}, "required" left out
// when it is empty.
Json ToolSchema(Json properties, std::vector<std::string> required = {});
// ToolSchema with "kube_context" added to the properties.
Json KubeSchema(Json properties, std::vector<std::string> required = {});
// What a preview prints of a text argument: the text RequireText accepts,
// else "".
std::string PreviewText(const Json& args, const char* key);

// --- Resolution (mapper.cc) -------------------------------------------------

struct Resolved {
  lib::kube::GroupVersionResource gvr;
  bool namespaced = false;
};
// kubectl's reading of a resource argument against `mapper`.
base::Result<Resolved> ResolveTarget(lib::kube::Mapper& mapper, const std::string& resource,
                                     const std::string& group, const std::string& version);
// ResolveTarget on the context's mapper, once more with discovery read
// afresh after a no-match.
base::Result<Resolved> ResolveTargetFor(KubernetesProvider& p, const std::string& kube_context,
                                        const std::string& resource, const std::string& group,
                                        const std::string& version);

struct ArgTarget {
  Resolved resolved;
  std::string ns;  // empty for a cluster-scoped kind whatever was passed
};
// "resource", "group", "version" and "namespace" of a call, resolved.
base::Result<ArgTarget> ResolveFromArgs(KubernetesProvider& p, const Json& args);

// The call's connection ("k8s client: ..." when there is none) and
// ResolveFromArgs on it; for tools that go on to use the client.
struct ConnTarget {
  std::shared_ptr<const Conn> conn;
  ArgTarget target;
};
base::Result<ConnTarget> ConnAndTargetFromArgs(KubernetesProvider& p, const Json& args);

// "resource", "group", "version" and "namespace" resolved, the namespace
// required for a namespaced kind ("%s is namespaced: ...").
base::Result<ArgTarget> ResolveNamespacedTarget(KubernetesProvider& p, const Json& args);

// --- List, get and delete of a typed kind (typed_tools.cc) ------------------

// The built-in kinds whose list, get and delete tools are the same but for
// the objects' views and a few texts.
enum class TypedKind { kNamespace, kPod, kDeployment, kService, kNode };
// list_<plural> of a namespaced kind: at most "limit" objects of the
// namespace, each as the kind's summary below or whole with output=full,
// and the list's continue token. Namespaces and nodes list their own way.
ToolSpec ListTool(KubernetesProvider& p, TypedKind kind);
// get_<kind>: "namespace" (for a namespaced kind) and "name" required, the
// object read through the kind's resource and printed as its detail view
// below. "failed to get pod shop/web: <cause>" when the read fails.
ToolSpec GetTool(KubernetesProvider& p, TypedKind kind);
// delete_<kind>, destructive, with the arguments of get_<kind>: "Pod
// shop/web deleted successfully.", or "Namespace "shop" ..." for a
// cluster-scoped kind. Nodes have none.
ToolSpec DeleteTool(KubernetesProvider& p, TypedKind kind);

// What list_<plural> prints of each object and get_<kind> of the object
// read, each in the kind's own file.
lib::json::Value PodSummary(const lib::json::Value& pod);       // pods.cc
lib::json::Value DeploymentSummary(const lib::json::Value& d);  // deployments.cc
lib::json::Value ServiceSummary(const lib::json::Value& svc);   // namespaces.cc
lib::json::Value NamespaceDetail(const lib::json::Value& ns);   // namespaces.cc
lib::json::Value ServiceDetail(const lib::json::Value& svc);    // namespaces.cc
lib::json::Value PodDetail(const lib::json::Value& pod);        // pods.cc
lib::json::Value DeploymentDetail(const lib::json::Value& d);   // deployments.cc
lib::json::Value NodeDetail(const lib::json::Value& node);      // nodes.cc

// --- Rollout targets (rollout.cc) ---------------------------------------------

// One workload a rollout-style tool acts on.
struct RolloutTarget {
  lib::kube::GroupVersionResource gvr;
  std::string ns;  // empty for a cluster-scoped kind
  std::string name;
  std::string kind;  // as the mapper reports it: "Deployment"
  std::string Ref() const;
};
// "name" (required), then the resource and namespace, then the kind.
base::Result<RolloutTarget> ResolveRolloutTarget(KubernetesProvider& p, const Json& args);
// One evidence check: the text for the agent, behind a done or failed
// mark when the rollout has ended.
std::string RolloutProgress(lib::kube::RolloutKind kind, const lib::json::Value& obj,
                            int64_t wanted_generation);
std::string RolloutPausePreview(std::string_view lead, const Json& args);
base::Result<mcp::CallToolResult> PauseDeploymentTool(KubernetesProvider& p,
                                                      const base::Context& ctx, const Json& args,
                                                      bool pause);

// --- Events (events.cc) ------------------------------------------------------

// When an event last happened: its lastTimestamp, else its eventTime, else
// its creation time; none of them set gives nothing.
std::optional<base::WallTime> EventLastSeen(const lib::json::Value& event);
// Newest first; equal times keep the server's order, and an event with no
// time at all goes last.
void SortEventsNewestFirst(std::vector<lib::json::Value>& events);

struct ObjectWithUID {
  std::string uid;          // "" when the object has none
  lib::json::Value object;  // less managedFields
};
// The object through the dynamic client: "k8s client: ..." or "failed to
// get <resource> <ref>: ...".
base::Result<ObjectWithUID> ObjectUID(KubernetesProvider& p, const base::Context& ctx,
                                      const std::string& kube_context, const std::string& ns,
                                      const std::string& name,
                                      const lib::kube::GroupVersionResource& gvr);
struct ObjectEvents {
  std::vector<lib::json::Value> rows;  // {type, reason, message, count, source, lastSeen?}
  int64_t matched = 0;                 // all the events of the UID
};
// The `limit` newest events whose involved object has `uid`, searched in
// `ns` (all namespaces when empty).
base::Result<ObjectEvents> EventsForUID(KubernetesProvider& p, const base::Context& ctx,
                                        const std::string& kube_context, const std::string& ns,
                                        const std::string& uid, int64_t limit);

// --- Objects ------------------------------------------------------------------

// "ns/name", or the name alone.
std::string ObjectRef(std::string_view ns, std::string_view name);
// The "resource" argument (else "<resource>") and "namespace" (else "").
std::string PreviewTarget(const Json& args, std::string* ns);
// metadata.<key> when it is a text, else "".
std::string MetaText(const lib::json::Value& obj, const char* key);
std::string KindText(const lib::json::Value& obj);
// apiVersion split into group and version ("v1" has no group).
void SplitAPIVersion(const lib::json::Value& obj, std::string* group, std::string* version);

// --- Lists (output.cc) ------------------------------------------------------

// Adds label_selector, field_selector, limit and output.
Json WithListArgs(Json properties);
// Adds continue.
Json WithContinueArg(Json properties);
int64_t ListLimitFromArgs(const Json& args);
lib::kube::ListOptions ListOptionsFromArgs(const Json& args);
bool WantFullOutput(const Json& args);
std::string JoinSelectors(const std::vector<std::string>& selectors);

// The object less metadata.managedFields.
lib::json::Value TrimObject(lib::json::Value obj);
// apiVersion, kind, metadata.{name,namespace,creationTimestamp,labels} and
// status.{phase,conditions} of those present.
lib::json::Value Summarize(const lib::json::Value& obj);
lib::json::Value ProjectObject(lib::json::Value obj, bool full);
// A typed client's object as its typed form reads: no apiVersion, kind or
// managedFields.
lib::json::Value FullObject(lib::json::Value obj);
// The result of a list the server paged.
lib::json::Value Truncated(std::vector<lib::json::Value> items, int64_t limit,
                           const std::string& continue_token);
// The result of a list the tool cut itself to the `limit` most recent.
lib::json::Value TruncatedLocally(std::vector<lib::json::Value> items, int64_t limit,
                                  int64_t matched);

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_INTERNAL_H_
