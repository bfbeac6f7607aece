// The raw-member layer on any bytes: an object (or null) reads to members
// whose texts are JSON as written, and writes back to a text that reads to
// the same members, compacted.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace json = ::kestrova::lib::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)json::KindOf(in);
  (void)json::IsNull(in);
  auto obj = json::ParseRawObject(in);
  if (!obj) {
    if (json::KindOf(in) == json::RawKind::kObject && json::Check(in)) __builtin_trap();
    return 0;
  }
  for (const auto& [name, raw] : obj->members) {
    if (!json::Check(raw)) __builtin_trap();
  }
  auto text = json::EncodeRawObject(*obj);
  if (!text) __builtin_trap();
  auto again = json::ParseRawObject(*text);
  if (!again || again->null != obj->null || again->members.size() != obj->members.size())
    __builtin_trap();
  for (const auto& [name, raw] : obj->members) {
    auto it = again->members.find(name);
    if (it == again->members.end() || json::Compact(raw, true) != it->second) __builtin_trap();
  }
  return 0;
}
