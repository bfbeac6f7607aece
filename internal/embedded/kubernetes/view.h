// Readers of object fields that the view-building tools share: a missing
// or mistyped member reads as null, "" or 0, never as an exception.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_VIEW_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_VIEW_H_

#include <cstdint>
#include <string>

#include "lib/json/json.h"

namespace kestrova::embedded::kubernetes::view {

const lib::json::Value& Member(const lib::json::Value& obj, const char* key);
std::string Text(const lib::json::Value& obj, const char* key);
int64_t Number(const lib::json::Value& obj, const char* key);
// A map of texts, or null when there is none (or it is empty).
lib::json::Value TextMapOrNull(const lib::json::Value& v);
// Each quantity of a resource list in canonical form.
lib::json::Value QuantityMap(const lib::json::Value& list);
// "cpu", "memory" and "pods" of a resource list, "0" for one not there.
lib::json::Value CpuMemoryPods(const lib::json::Value& list);

}  // namespace kestrova::embedded::kubernetes::view

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_VIEW_H_
