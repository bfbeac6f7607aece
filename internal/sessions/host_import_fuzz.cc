// Host transcripts and settings come from another program's folders: any
// bytes must give a title and a scrubbed copy (or an error), never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sessions/internal.h"
#include "lib/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string cwd, title;
  kestrova::sessions::internal::HostTranscriptMeta(text, cwd, title);
  if (title.size() > 60 * 4) __builtin_trap();
  auto scrubbed = kestrova::sessions::internal::ScrubSettings(text);
  if (scrubbed && !kestrova::lib::json::Check(*scrubbed)) __builtin_trap();
  return 0;
}
