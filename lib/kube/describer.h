// kubectl describe's renderers of the built-in kinds, over a cluster client:
// each reads the object and what its view needs (its pods, replica sets,
// endpoints, lease, events) as kubectl does, and lays it out in kubectl's
// text with aligned columns.
//
//   if (std::optional<kube::Describer> d = kube::DescriberFor("apps", "Deployment", client))
//     ASSIGN_OR_RETURN(std::string text, (*d)(ctx, "shop", "web", {}));
//
// Custom resources and other kinds have no describer. A describer holds the
// client by reference: the client must outlive it. Safe to call from
// several threads at once when the client is.
#ifndef KESTROVA_LIB_KUBE_DESCRIBER_H_
#define KESTROVA_LIB_KUBE_DESCRIBER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/kube/client.h"

namespace kestrova::lib::kube {

// Lists are read whole, in one request each (kubectl's chunk size 0).
struct DescriberSettings {
  bool show_events = true;
};

using Describer = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& ns, const std::string& name,
    const DescriberSettings& settings)>;

std::optional<Describer> DescriberFor(std::string_view group, std::string_view kind,
                                      const Client& client);

// An age in its two largest units, coarser the older it is: "45s", "2m30s",
// "5h", "663d", "2y30d".
std::string HumanDuration(std::chrono::nanoseconds d);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_DESCRIBER_H_
