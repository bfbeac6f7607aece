// Transcripts are written by agents: any bytes must split and render
// without a crash, and every value handed on must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/sessions/internal.h"
#include "lib/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view v : kestrova::sessions::internal::JsonValues(text)) {
    if (!kestrova::lib::json::Check(v)) __builtin_trap();
    if (v.data() < text.data() || v.data() + v.size() > text.data() + text.size()) __builtin_trap();
  }
  (void)kestrova::sessions::internal::RenderTranscript(text);
  return 0;
}
