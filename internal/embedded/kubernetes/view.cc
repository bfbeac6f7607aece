/*
 * Reads JSON fields without throwing and rewrites resource quantities for display. Text, Number
 * and CpuMemoryPods all rest on Member, which turns a missing key or a non-object into null, so
 * lookups can be nested without checks in between.
 */
#include "internal/embedded/kubernetes/view.h"

#include <nlohmann/json.hpp>

#include "lib/kube/quantity.h"

namespace kestrova::embedded::kubernetes::view {

namespace json = lib::json;

// The result refers either into obj or to one shared static null, so it must not be used after obj
// is gone.
const json::Value& Member(const json::Value& obj, const char* key) {
  static const json::Value null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

std::string Text(const json::Value& obj, const char* key) {
  const json::Value& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

int64_t Number(const json::Value& obj, const char* key) {
  const json::Value& v = Member(obj, key);
  // Integers only: 1.5 and the text "3" both read as 0.
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

json::Value TextMapOrNull(const json::Value& v) {
  if (!v.is_object() || v.empty()) return nullptr;
  return v;
}

json::Value QuantityMap(const json::Value& list) {
  json::Value out = json::Value::object();
  if (!list.is_object()) return out;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // A quantity written as a bare number, such as 4, is kept as its JSON text "4" and not
    // canonicalized.
    out[it.key()] = it.value().is_string()
                        ? lib::kube::CanonicalQuantity(it.value().get<std::string>())
                        : it.value().dump();
  }
  return out;
}

json::Value CpuMemoryPods(const json::Value& list) {
  json::Value out = json::Value::object();
  for (const char* k : {"cpu", "memory", "pods"}) {
    std::string q = Text(list, k);
    out[k] = q.empty() ? "0" : lib::kube::CanonicalQuantity(q);
  }
  return out;
}

}  // namespace kestrova::embedded::kubernetes::view
