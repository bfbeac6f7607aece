// The reader on any bytes: Parse, ParseOrdered, Check, Compact and Indent
// agree on what is valid, never abort, and what they read writes back to a
// text that reads the same again.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"

namespace json = ::kestrova::lib::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto check = json::Check(in);
  auto value = json::Parse(in);
  auto ordered = json::ParseOrdered(in);
  // A valid text fails to read only for a number beyond a float64.
  if (value.has_value() != ordered.has_value()) __builtin_trap();
  if (!check.has_value()) {
    if (value.has_value() || value.error().Message() != check.error().Message()) __builtin_trap();
  } else if (!value.has_value() &&
             !value.error().Message().starts_with("json: cannot unmarshal number ")) {
    __builtin_trap();
  }

  auto compact = json::Compact(in);
  if (compact.has_value() != check.has_value()) __builtin_trap();
  if (compact) {
    auto again = json::Compact(*compact);
    if (!again || *again != *compact) __builtin_trap();
    auto indented = json::Indent(in, "", "\t");
    if (!indented || json::Compact(*indented) != *compact) __builtin_trap();
  }

  if (value) {
    // Both trees hold the same members (a repeated name: its last value).
    auto text = json::Marshal(*value);
    auto sorted = json::Write(*ordered, {.sort_keys = true});
    if (!text || !sorted || *text != *sorted) __builtin_trap();
    auto reread = json::Parse(*text);
    if (!reread || json::Marshal(*reread) != *text) __builtin_trap();
  }
  return 0;
}
