// The connection, schema and preview helpers that every tool table of the
// provider shares, so that no source file keeps its own copy.
#include <memory>
#include <string>
#include <vector>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"

namespace kestrova::embedded::kubernetes {

base::Result<std::shared_ptr<const Conn>> ConnFromArgs(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Conn> c, p.ConnFor(kubeclient::KubeContextFromArgs(a)),
                   "k8s client");
  return c;
}

Json KubeProps(std::initializer_list<std::pair<std::string, Json>> properties) {
  return kubeclient::WithKubeContext(ObjectSchema(properties)["properties"]);
}

Json ToolSchema(Json properties, std::vector<std::string> required) {
  Json s = {{"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

Json KubeSchema(Json properties, std::vector<std::string> required) {
  return ToolSchema(kubeclient::WithKubeContext(properties), std::move(required));
}

std::string PreviewText(const Json& a, const char* key) {
  base::Result<std::string> r = RequireText(a, key);
  return r ? *r : "";
}

}  // namespace kestrova::embedded::kubernetes
