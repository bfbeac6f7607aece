// The row decoder on any reply text: it never aborts, refuses what it cannot
// read, and every row it returns has its keys in byte order, once each,
// and writes out unless a float in it is not finite.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_bigquery/rows.h"
#include "lib/json/json.h"

namespace rows = ::kestrova::embedded::gcloud_bigquery::rows;
namespace json = ::kestrova::lib::json;

namespace {

bool Sorted(const rows::OJ& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (!Sorted(e)) return false;
    return true;
  }
  // RANGE and INTERVAL values are records with their own key order.
  if (!v.is_object() || v.contains("start") || v.contains("Years")) return true;
  const std::string* prev = nullptr;
  for (const auto& [k, e] : v.items()) {
    if ((prev != nullptr && !(*prev < k)) || !Sorted(e)) return false;
    prev = &k;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)rows::ExactDecimal(in.substr(0, 2048));
  json::Value page = json::Value::parse(in, nullptr, false);
  if (page.is_discarded()) return 0;
  auto got = rows::DecodePage(page, 100);
  if (!got) return 0;
  if (got->size() > 100) __builtin_trap();
  for (const rows::OJ& row : *got) {
    if (!row.is_object() || !Sorted(row)) __builtin_trap();
  }
  auto text = kestrova::lib::json::Marshal(rows::OJ(*got));
  if (!text && text.error().Message().find("unsupported value") == std::string::npos)
    __builtin_trap();
  return 0;
}
