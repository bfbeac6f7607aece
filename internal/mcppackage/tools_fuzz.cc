// Any bytes as the tools a server lists, one tool's JSON per line: the
// conversion may refuse but never abort, and a converted list is written out
// and compares equal to itself.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcppackage/smoke.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> raw;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    raw.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  auto tools = kestrova::mcppackage::ConvertTools(raw);
  if (!tools) return 0;
  if (!kestrova::mcppackage::EncodeTools(*tools, true)) std::abort();
  if (!kestrova::mcppackage::SameTools(*tools, *tools)) std::abort();
  return 0;
}
