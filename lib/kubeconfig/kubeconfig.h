// Kubeconfig files as kubectl reads them: parsing (YAML or JSON), the merge
// of a KUBECONFIG list, relative paths resolved against the file that holds
// them, the choice of a context, the client settings that follow from it
// (with certificate and key material read into memory), the in-cluster
// settings of a pod, and writing a configuration back in kubectl's format.
//
//   ASSIGN_OR_RETURN(kubeconfig::Config cfg, kubeconfig::Load(kubeconfig::DefaultLoadingRules()));
//   ASSIGN_OR_RETURN(kubeconfig::ClientConfig cc, kubeconfig::BuildClientConfig(cfg, {.context =
//   "dev"}));
//
// Merge rules (kubectl's): files that do not exist are skipped; a file that
// cannot be read or parsed is an error; the first file to name a cluster,
// user or context wins that name entirely, and the first to set
// current-context wins it.
//
// Everything here is a plain value; functions are thread-safe.
#ifndef KESTROVA_LIB_KUBECONFIG_KUBECONFIG_H_
#define KESTROVA_LIB_KUBECONFIG_KUBECONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::lib::kubeconfig {

using base::Error;
using base::Result;
using base::Status;

struct Cluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;       // a path
  std::string certificate_authority_data;  // the bytes (base64 in the file)
  std::string proxy_url;
  bool disable_compression = false;
  // The file this entry came from (not written back).
  std::string location_of_origin;
  bool operator==(const Cluster&) const = default;
};

struct ExecEnvVar {
  std::string name;
  std::string value;
  bool operator==(const ExecEnvVar&) const = default;
};

struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string api_version;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // "Never", "IfAvailable", "Always"
  bool operator==(const ExecConfig&) const = default;
};

struct AuthProvider {
  std::string name;
  std::map<std::string, std::string> config;
  bool operator==(const AuthProvider&) const = default;
};

struct AuthInfo {
  std::string client_certificate;       // a path
  std::string client_certificate_data;  // the bytes
  std::string client_key;               // a path
  std::string client_key_data;          // the bytes
  std::string token;
  std::string token_file;
  std::string impersonate;  // "as"
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_user_extra;
  std::string username;
  std::string password;
  std::optional<AuthProvider> auth_provider;
  std::optional<ExecConfig> exec;
  std::string location_of_origin;
  bool operator==(const AuthInfo&) const = default;
};

struct Context {
  std::string cluster;
  std::string user;
  std::string namespace_;
  std::string location_of_origin;
  bool operator==(const Context&) const = default;
};

struct Config {
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> users;
  std::map<std::string, Context> contexts;
  std::string current_context;
  bool operator==(const Config&) const = default;
  bool Empty() const {
    return clusters.empty() && users.empty() && contexts.empty() && current_context.empty();
  }
};

// Bounds on what is read: a kubeconfig file, and each file it names.
inline constexpr size_t kMaxConfigBytes = 4 << 20;
inline constexpr size_t kMaxReferencedFileBytes = 1 << 20;

// A document's configuration. Empty text is an empty configuration.
Result<Config> Parse(std::string_view text);
// One file, each entry marked with its origin. Fails with the open error
// (Is(kErrNotExist) for a file that is not there) or the parse error.
Result<Config> LoadFile(const std::string& path);
extern const Error kErrNotExist;

// Relative paths (certificate-authority, client-certificate, client-key,
// tokenFile, and an exec command with a slash) made absolute against the
// folder of each entry's origin.
void ResolvePaths(Config& config);

struct LoadingRules {
  // Loaded alone when set; it must exist.
  std::string explicit_path;
  // Merged in order otherwise; missing files are skipped.
  std::vector<std::string> precedence;
};
// KUBECONFIG's list (empty entries dropped, duplicates kept once), else
// "~/.kube/config".
LoadingRules DefaultLoadingRules();
// The merged configuration, paths resolved. Errors of several files are
// joined, each as `error loading config file "<path>": <cause>`.
Result<Config> Load(const LoadingRules& rules);
// Merges `configs` in order by the rules above (no path resolution).
Config Merge(const std::vector<Config>& configs);

// The configuration in kubectl's kubeconfig form (apiVersion v1, lists
// sorted by name, members in kubectl's order of keys).
std::string Write(const Config& config);

// What a Kubernetes client needs to reach one cluster as one user.
struct Impersonation {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
  bool operator==(const Impersonation&) const = default;
};
struct ClientConfig {
  std::string host;  // the server URL
  std::string tls_server_name;
  bool insecure = false;
  std::string ca_pem;  // from the data or the file
  std::string cert_pem;
  std::string key_pem;
  std::string bearer_token;
  std::string bearer_token_file;  // re-read by clients that rotate it
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::optional<AuthProvider> auth_provider;
  Impersonation impersonate;
  std::string proxy_url;
  bool disable_compression = false;
  // The context in use, its namespace, cluster and user names.
  std::string context;
  std::string namespace_;
  std::string cluster_name;
  std::string user_name;
  bool operator==(const ClientConfig&) const = default;
};

struct Overrides {
  // Used instead of the configuration's current-context when not empty.
  std::string context;
};

// "invalid configuration: no configuration has been provided, try setting
// KUBERNETES_MASTER environment variable": nothing configures a cluster.
extern const Error kErrEmptyConfig;
// The settings of the chosen context, checked as kubectl checks them
// ("invalid configuration: [a, b]"; a named context that is not defined is
// `context was not found for specified context: x`).
Result<ClientConfig> BuildClientConfig(const Config& config, const Overrides& overrides = {});

// "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT must be defined"
extern const Error kErrNotInCluster;
// The pod's own settings: the service's address from the environment, the
// service-account token and CA from /var/run/secrets/kubernetes.io/serviceaccount
// (under the platform-path root in test builds).
Result<ClientConfig> InClusterConfig();

// What an exec plug-in hands back.
struct ExecCredential {
  std::string token;
  std::string client_certificate_data;
  std::string client_key_data;
  std::string expiration_timestamp;  // RFC 3339, or empty
};
inline constexpr size_t kMaxExecOutputBytes = 1 << 20;

}  // namespace kestrova::lib::kubeconfig

#endif  // KESTROVA_LIB_KUBECONFIG_KUBECONFIG_H_
