// What the provider's source files share: the register functions of each
// group of tools, in the order New calls them.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_INTERNAL_H_

#include "internal/embedded/kubernetes/kubernetes.h"

namespace kestrova::embedded::kubernetes {

void RegisterContextTools(KubernetesProvider& p);
void RegisterResourceTools(KubernetesProvider& p);

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_INTERNAL_H_
