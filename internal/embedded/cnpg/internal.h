// What the provider's tool files share: the kinds it reads, the arguments
// every tool takes, the read of one Cluster and of its instance pods.
#ifndef KESTROVA_INTERNAL_EMBEDDED_CNPG_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_CNPG_INTERNAL_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embedded/cnpg/cnpg.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"

namespace kestrova::embedded::cnpg {

namespace json = ::kestrova::lib::json;

void RegisterClusterTools(CNPGProvider& p);
void RegisterBackupTools(CNPGProvider& p);
void RegisterCertificateTools(CNPGProvider& p);
void RegisterLogTools(CNPGProvider& p);
void RegisterSQLTools(CNPGProvider& p);

inline const lib::kube::GroupVersionResource kClusters{"postgresql.cnpg.io", "v1", "clusters"};
inline const lib::kube::GroupVersionResource kBackups{"postgresql.cnpg.io", "v1", "backups"};
inline const lib::kube::GroupVersionResource kScheduledBackups{"postgresql.cnpg.io", "v1",
                                                               "scheduledbackups"};
inline const lib::kube::GroupVersionResource kPods{"", "v1", "pods"};
inline const lib::kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

// The labels the operator puts on every instance pod.
inline constexpr std::string_view kClusterLabel = "cnpg.io/cluster";
inline constexpr std::string_view kRoleLabel = "cnpg.io/instanceRole";
// The instances' database container.
inline constexpr std::string_view kPostgresContainer = "postgres";

// {"properties": ..., "required": ...} with `kube_context` added.
Json ToolSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                std::vector<std::string> required = {});

// The call's client, or "k8s client: <cause>".
base::Result<std::shared_ptr<const lib::kube::Client>> ClientFromArgs(CNPGProvider& p,
                                                                      const base::Context& ctx,
                                                                      const Json& args);

// One Cluster named by the call's "name" and "namespace" (both required).
struct ClusterRef {
  std::shared_ptr<const lib::kube::Client> client;
  std::string ns;
  std::string name;
  json::Value cluster;
  std::string Ref() const { return ns + "/" + name; }
};
// "failed to get cluster <ns>/<name>: <cause>" when it cannot be read.
base::Result<ClusterRef> ReadCluster(CNPGProvider& p, const base::Context& ctx, const Json& args);

// The cluster's instance pods, by name.
base::Result<std::vector<json::Value>> InstancePods(const base::Context& ctx, const ClusterRef& c);
// "primary" or "replica": the pod's role label, else whether it is the
// cluster's current primary.
std::string InstanceRole(const json::Value& pod, const json::Value& cluster);
// The pod's Ready condition.
bool PodReady(const json::Value& pod);

// The text at `path` (each step a member name), else "".
std::string Text(const json::Value& v, std::initializer_list<const char*> path);
// The value at `path`, else null.
json::Value At(const json::Value& v, std::initializer_list<const char*> path);

// What get_cluster_status shows of a Cluster and its instance pods.
json::OrderedValue StatusView(const json::Value& cluster, const std::vector<json::Value>& pods);
// Subject, issuer, DNS names and validity of the first certificate of a PEM
// text, or "not a PEM certificate".
base::Result<json::OrderedValue> DescribeCertificate(const std::string& pem, base::WallTime now);

// "<ns>/<name> in kube context <context>" of the call, for previews; a
// preview shows its whole text through sql::ShownText.
std::string PreviewRef(CNPGProvider& p, const Json& args);

}  // namespace kestrova::embedded::cnpg

#endif  // KESTROVA_INTERNAL_EMBEDDED_CNPG_INTERNAL_H_
