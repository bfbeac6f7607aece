// Fetching the cluster's credentials, degrading to less on each failure.
#include "internal/clustercreds/clustercreds.h"

#include <fmt/core.h>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"

namespace kestrova::clustercreds {
namespace {

// " key=value": the value bare when it is not empty and holds no space,
// control byte, '=', '"' or byte from 0x7f up, else double-quoted with
// backslash escapes.
std::string Attr(std::string_view key, std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) bare = false;
  }
  // Attr("project", "p") gives " project=p", while an error text with spaces comes out in quotes.
  // The leading space lets several results be appended to one message.
  return fmt::format(" {}={}", key, bare ? std::string(value) : lib::base::Quote(value));
}

}  // namespace

ClusterCredentials FetchClusterCredentials(const lib::base::Context& ctx,
                                           secrets::SecretAccessor& accessor,
                                           std::string_view project,
                                           std::string_view kubeconfig_secret,
                                           std::string_view sa_key_secret) {
  // Each name falls back on its own, so a caller can override just one. This comes before the
  // first fetch, so the warnings show the names really used.
  if (project.empty()) project = kDefaultProject;
  if (kubeconfig_secret.empty()) kubeconfig_secret = kDefaultKubeconfigSecret;
  if (sa_key_secret.empty()) sa_key_secret = kDefaultSAKeySecret;

  auto kubeconfig = secrets::FetchSecretString(ctx, accessor, project, kubeconfig_secret);
  if (!kubeconfig) {
    lib::base::LogLine(
        "WARN cluster kubeconfig unavailable — Kubernetes tools limited to in-cluster access" +
        Attr("project", project) + Attr("secret", kubeconfig_secret) +
        Attr("error", kubeconfig.error().Message()));
    // Returns without asking for the key, which would go unused: ClusterCredsMap gives nothing
    // without a kubeconfig.
    return {};
  }
  ClusterCredentials out{.kubeconfig = *kubeconfig};
  // `out` already holds the fetched text and is replaced only on success, so a kubeconfig that
  // cannot be normalised is passed on as it came.
  if (auto normalised = embedded::kubeclient::EnsureCurrentContext(out.kubeconfig)) {
    out.kubeconfig = *normalised;
  } else {
    lib::base::LogLine("WARN could not normalize kubeconfig current-context; using as-is" +
                       Attr("error", normalised.error().Message()));
  }
  auto key = secrets::FetchSecretString(ctx, accessor, project, sa_key_secret);
  if (!key) {
    lib::base::LogLine(
        "WARN cluster SA key unavailable — gke-gcloud-auth-plugin will rely on ambient ADC" +
        Attr("project", project) + Attr("secret", sa_key_secret) +
        Attr("error", key.error().Message()));
    // The kubeconfig is still returned, with sa_key left empty, which ClusterCredsMap turns into a
    // map without a key entry.
    return out;
  }
  out.sa_key = *key;
  return out;
}

std::map<std::string, ProviderCreds> ClusterCredsMap(std::string_view kubeconfig,
                                                     std::string_view sa_key) {
  std::map<std::string, ProviderCreds> out;
  if (kubeconfig.empty()) return out;
  ProviderCreds creds = {{"kubeconfig_inline", std::string(kubeconfig)}};
  // Without a key the entry is left out, not set to an empty string.
  if (!sa_key.empty()) creds["gcp_credentials_inline"] = std::string(sa_key);
  // Both providers get their own copy of the same credentials.
  out[std::string(kKubernetesSlug)] = creds;
  out[std::string(kCNPGSlug)] = creds;
  return out;
}

}  // namespace kestrova::clustercreds
