// Any bytes as a Docker context's meta.json (a file any program of the user
// may write): looking up the endpoint never aborts.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/dockerhost/dockerhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrova::dockerhost::ContextHost(text);
  return 0;
}
