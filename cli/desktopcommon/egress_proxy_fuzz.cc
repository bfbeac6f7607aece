// The egress listener's reading of a request head, and of the framing of
// the body after a head, on any bytes: it never aborts, a length is given
// only for a framing by length, and a target it accepts is always in the
// allow set's spelling.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "cli/desktopcommon/egress_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace dc = kestrova::cli::desktopcommon;
  dc::BodyFraming framing = dc::BodyFramingOf(text);
  if (framing.kind != dc::BodyFraming::kLength && framing.length != 0) __builtin_trap();
  std::optional<dc::ProxyRequestHead> head = dc::ParseProxyRequestHead(text);
  if (!head) return 0;
  // Method and target are single words of printable bytes.
  for (const std::string* word : {&head->method, &head->target}) {
    if (word->empty()) __builtin_trap();
    for (char c : *word) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f) __builtin_trap();
    }
  }
  std::optional<std::string> target =
      kestrova::cli::desktopcommon::NormalizeConnectTarget(head->target);
  if (!target) return 0;
  // Normalising is idempotent and leaves no upper-case letter.
  if (kestrova::cli::desktopcommon::NormalizeConnectTarget(*target) != target) __builtin_trap();
  for (char c : *target) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  return 0;
}
