// What the describers of lib/kube share beyond describe.h: readers of
// schema-less objects and the container, volume and toleration printers.
// Only lib/kube's describe files include it.
#ifndef KESTROVA_LIB_KUBE_DESCRIBE_INTERNAL_H_
#define KESTROVA_LIB_KUBE_DESCRIBE_INTERNAL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/kube/describe.h"

namespace kestrova::lib::kube::describe_internal {

// Readers of schema-less objects: a member that is absent or of another
// type reads as the zero value, as it would in the typed struct.
//   int64_t ready = Number(Member(obj, "status"), "readyReplicas");
inline const json::Value& Member(const json::Value& v, const char* key) {
  static const json::Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}
inline std::string Text(const json::Value& v, const char* key) {
  const json::Value& m = Member(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}
inline bool Flag(const json::Value& v, const char* key) {
  const json::Value& m = Member(v, key);
  return m.is_boolean() && m.get<bool>();
}
// A number as the typed field would hold it; a float out of int64's range
// reads as 0.
inline int64_t Int(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return 0;
  const double d = v.get<double>();
  return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
}
inline int64_t Number(const json::Value& v, const char* key) { return Int(Member(v, key)); }
// An IntOrString as its String() writes it.
inline std::string IntOrString(const json::Value& v) {
  if (v.is_number()) return std::to_string(Int(v));
  return v.is_string() ? v.get<std::string>() : "";
}
// The string members of an object; others are left out.
inline std::map<std::string, std::string> TextMap(const json::Value& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}
// An empty list unless the member is an array.
inline const json::Value& Items(const json::Value& v, const char* key) {
  static const json::Value empty = json::Value::array();
  const json::Value& m = Member(v, key);
  return m.is_array() ? m : empty;
}
inline std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}
inline std::string GoBool(bool b) { return b ? "true" : "false"; }

// "Tue, 04 Mar 2025 10:00:01 +0000" in the local zone; an absent or
// unreadable time prints as the zero time does.
std::string TimeText(std::string_view rfc3339);

// `statuses` (a list of container statuses, or null) adds each container's
// state. `space` is "" for a pod and "  " inside a pod template.
void Containers(std::string_view label, const json::Value& list, const json::Value& statuses,
                PrefixWriter& w, std::string_view space);
void Volumes(const json::Value& list, PrefixWriter& w, std::string_view space);
void Tolerations(PrefixWriter& w, std::string_view title, const json::Value& list);

}  // namespace kestrova::lib::kube::describe_internal

#endif  // KESTROVA_LIB_KUBE_DESCRIBE_INTERNAL_H_
