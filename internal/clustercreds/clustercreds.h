// The kubeconfig and service-account key of the cluster that the Kubernetes
// and CloudNativePG providers manage, read from Secret Manager for headless
// deployments, and handed to those providers as their credentials.
//
//   auto creds = clustercreds::FetchClusterCredentials(ctx, accessor, "", "", "");
//   auto opts = clustercreds::ClusterCredsBootstrapOptions(creds.kubeconfig, creds.sa_key,
//                                                          gateway::WithEmbeddedCreds);
//
// A missing secret never fails: it is logged and the providers fall back to
// in-cluster access and ambient credentials.
#ifndef KESTROVA_INTERNAL_CLUSTERCREDS_CLUSTERCREDS_H_
#define KESTROVA_INTERNAL_CLUSTERCREDS_CLUSTERCREDS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/secrets/secrets.h"
#include "lib/base/context.h"

namespace kestrova::clustercreds {

inline constexpr std::string_view kDefaultProject = "kestrova-infra";
inline constexpr std::string_view kDefaultKubeconfigSecret = "zaz-ezuze-redavavizo";
inline constexpr std::string_view kDefaultSAKeySecret = "sre-agent-cluster-sa-key";

// The providers that receive the cluster's credentials.
inline constexpr std::string_view kKubernetesSlug = "kubernetes";
inline constexpr std::string_view kCNPGSlug = "cnpg";

struct ClusterCredentials {
  std::string kubeconfig;  // YAML; empty when it could not be read
  std::string sa_key;      // JSON; empty when absent
};

// Empty arguments take the defaults above.
ClusterCredentials FetchClusterCredentials(const lib::base::Context& ctx,
                                           secrets::SecretAccessor& accessor,
                                           std::string_view project,
                                           std::string_view kubeconfig_secret,
                                           std::string_view sa_key_secret);

using ProviderCreds = std::map<std::string, std::string>;
// Slug to credentials ("kubeconfig_inline", and "gcp_credentials_inline"
// when there is a key); empty when there is no kubeconfig.
std::map<std::string, ProviderCreds> ClusterCredsMap(std::string_view kubeconfig,
                                                     std::string_view sa_key);

// One start-up option per slug of ClusterCredsMap, made by the gateway's
// `with_embedded_creds(slug, creds)`.
template <typename MakeOption>
auto ClusterCredsBootstrapOptions(std::string_view kubeconfig, std::string_view sa_key,
                                  MakeOption with_embedded_creds) {
  using Option = decltype(with_embedded_creds(std::string(), ProviderCreds()));
  std::vector<Option> options;
  for (auto& [slug, creds] : ClusterCredsMap(kubeconfig, sa_key))
    options.push_back(with_embedded_creds(slug, creds));
  return options;
}

}  // namespace kestrova::clustercreds

#endif  // KESTROVA_INTERNAL_CLUSTERCREDS_CLUSTERCREDS_H_
