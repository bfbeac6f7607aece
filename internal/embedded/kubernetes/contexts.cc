// list_contexts: the contexts of the user's own kubeconfig.
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/pathx/pathx.h"
#include "internal/embedded/toolkit.h"
#include "lib/kubeconfig/kubeconfig.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kc = lib::kubeconfig;

constexpr std::string_view kHint =
    "Pass the chosen 'name' as the 'kube_context' argument to other kubernetes/cnpg/argocd "
    "tools. Do NOT rely on current_context \u2014 it is rarely the cluster the user actually "
    "means.";

// A file the installation names must exist; the default rules skip missing
// files.
base::Result<kc::Config> loadUserKubeconfig(const Credentials& creds) {
  for (const char* key : {"kubeconfig_path", "kubeconfig"}) {
    auto it = creds.find(key);
    if (it != creds.end() && !it->second.empty())
      return kc::Load({.explicit_path = pathx::Expand(it->second)});
  }
  return kc::Load(kc::DefaultLoadingRules());
}

base::Result<mcp::CallToolResult> listContexts(const KubernetesProvider& p) {
  base::Result<kc::Config> cfg = loadUserKubeconfig(p.PlatformCreds());
  if (!cfg) return ErrorResult("failed to load kubeconfig: " + cfg.error().Message());
  json::OrderedValue contexts = json::OrderedValue::array();
  // std::map keeps the names in byte order.
  for (const auto& [name, c] : cfg->contexts) {
    json::OrderedValue e = {{"name", name}, {"cluster", c.cluster}, {"user", c.user}};
    if (!c.namespace_.empty()) e["namespace"] = c.namespace_;
    if (name == cfg->current_context) e["current"] = true;
    contexts.push_back(std::move(e));
  }
  json::OrderedValue out = {{"contexts", std::move(contexts)},
                            {"current_context", cfg->current_context},
                            {"hint", kHint}};
  return JsonResult(out);
}

}  // namespace

void RegisterContextTools(KubernetesProvider& p) {
  RegisterTools(
      p, {{.Name = "list_contexts",
           .Description =
               "List all kubectl contexts available in the user's local kubeconfig, including "
               "which one is the current-context. Use this BEFORE any other "
               "kubernetes/cnpg/argocd tool when you don't already know which cluster to target "
               "\u2014 pick the right context from the result and pass it as kube_context to "
               "subsequent tool calls. Do NOT shell out to `kubectl config get-contexts`.",
           .InputSchema = ObjectSchema({}),
           .Execute = [&p](const base::Context&, const Json&) { return listContexts(p); },
           .Preview = FixedPreview("List kubectl contexts available in the local kubeconfig")}});
}

}  // namespace kestrova::embedded::kubernetes
