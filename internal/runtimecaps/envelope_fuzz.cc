// Any bytes as a capability envelope: reading never aborts, and whatever
// reads writes back to a text that reads as the same record.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/runtimecaps/capabilities.h"

namespace rc = ::kestrova::runtimecaps;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto caps = rc::FromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!caps) return 0;
  auto back = rc::FromJSON(rc::ToJSON(*caps));
  if (!back || !(*back == *caps)) __builtin_trap();
  if (auto norm = rc::Normalize(*caps)) {
    for (const char* client : {"claude", "codex", "kilo", "other"}) {
      (void)rc::ValidateForClient(client, *norm);
    }
  }
  return 0;
}
