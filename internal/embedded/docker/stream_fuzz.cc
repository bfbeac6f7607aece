// Any bytes as an engine's log stream, and as a name or image reference an
// agent gives: reading and checking them never aborts.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/embedded/docker/docker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace docker = kestrova::embedded::docker;
  (void)docker::Demux(text, false);
  (void)docker::CheckName("name", text);
  (void)docker::CheckReference("image", text);
  return 0;
}
