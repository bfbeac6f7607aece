// Connection settings of the built-in Kubernetes-based providers: the
// client settings of a kubeconfig context chosen from the provider's
// platform credentials (an inline kubeconfig, a secret reference, a path,
// else KUBECONFIG / ~/.kube/config, else the pod's in-cluster settings), the
// Google credentials a cluster's exec plug-in needs (credsource.h), the
// normalised current context of a fetched kubeconfig, and the shared
// `kube_context` tool argument.
//
//   ASSIGN_OR_RETURN(kubeconfig::ClientConfig cc, kubeclient::RESTConfig(ctx, creds, "prod",
//   nullptr)); kubeclient::ApplyExecEnv(&cc, env);
//
// Stateless apart from KubeContextProperty, which is built once and only
// read; every function is safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBECLIENT_KUBECLIENT_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBECLIENT_KUBECLIENT_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/kubeconfig/kubeconfig.h"

namespace kestrova::embedded::kubeclient {

using lib::base::Context;
using lib::base::Result;

// A provider's platform credentials (module context), keyed as below.
using Credentials = std::map<std::string, std::string>;
inline constexpr std::string_view kDefaultContext = "default_context";
inline constexpr std::string_view kKubeconfigInline = "kubeconfig_inline";
inline constexpr std::string_view kGCPSecretRef = "gcp_secret_ref";
inline constexpr std::string_view kKubeconfigPath = "kubeconfig_path";
inline constexpr std::string_view kKubeconfig = "kubeconfig";
inline constexpr std::string_view kGCPCredentialsInline = "gcp_credentials_inline";
inline constexpr std::string_view kGCPCredentialsSecretRef = "gcp_credentials_secret_ref";

// Reads a secret's text by reference. No component fills the providers'
// slot for one yet, so every caller passes nullptr.
class SecretAccessor {
 public:
  virtual ~SecretAccessor() = default;
  virtual Result<std::string> AccessSecret(const Context& ctx, std::string_view reference) = 0;
};

// The client settings for `context_name` (else the credentials'
// default_context, else the kubeconfig's own current context). `creds` may
// be null.
Result<lib::kubeconfig::ClientConfig> RESTConfig(const Context& ctx, const Credentials* creds,
                                                 std::string_view context_name,
                                                 SecretAccessor* accessor);

struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};
// Appends `vars` to the exec plug-in's environment when there is one.
void ApplyExecEnv(lib::kubeconfig::ClientConfig* config, const std::vector<EnvVar>& vars);

// The kubeconfig with its current context set to the first context name
// (byte order) when it names none, written again in kubectl's form.
Result<std::string> EnsureCurrentContext(std::string_view kubeconfig);

// The `kube_context` argument when it is a text, else "".
std::string KubeContextFromArgs(const lib::json::OrderedValue& args);
// The shared schema property of `kube_context`.
const lib::json::OrderedValue& KubeContextProperty();
// A copy of `properties` with `kube_context` added.
lib::json::OrderedValue WithKubeContext(const lib::json::OrderedValue& properties);

}  // namespace kestrova::embedded::kubeclient

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBECLIENT_KUBECLIENT_H_
