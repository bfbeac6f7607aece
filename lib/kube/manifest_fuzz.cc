// Feeds one input to the manifest reader: it must return, never abort.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/kube/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  (void)kestrova::lib::kube::DecodeManifest(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
