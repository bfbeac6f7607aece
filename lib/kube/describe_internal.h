// What the describers of lib/kube share beyond describe.h: readers of
// schema-less objects and the container, volume and toleration printers.
// Only lib/kube's describe files include it.
#ifndef KESTROVA_LIB_KUBE_DESCRIBE_INTERNAL_H_
#define KESTROVA_LIB_KUBE_DESCRIBE_INTERNAL_H_

#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "lib/kube/describe.h"

namespace kestrova::lib::kube::describe_internal {

// "Tue, 04 Mar 2025 10:00:01 +0000" in the local zone; an absent or
// unreadable time prints as the zero time does.
std::string TimeText(std::string_view rfc3339);

// `statuses` (a list of container statuses, or null) adds each container's
// state. `space` is "" for a pod and "  " inside a pod template.
void Containers(std::string_view label, const json::Value& list, const json::Value& statuses, PrefixWriter& w,
                std::string_view space);
void Volumes(const json::Value& list, PrefixWriter& w, std::string_view space);
void Tolerations(PrefixWriter& w, std::string_view title, const json::Value& list);

}  // namespace kestrova::lib::kube::describe_internal

#endif  // KESTROVA_LIB_KUBE_DESCRIBE_INTERNAL_H_
