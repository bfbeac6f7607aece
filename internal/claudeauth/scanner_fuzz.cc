// Terminal output in pieces: the scanner never reports a rejection before a
// prompt, and its last line is printable and bounded.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "internal/claudeauth/internal.h"

namespace internal = ::kestrova::claudeauth::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  internal::Scanner scanner;
  size_t step = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 32;
  bool prompted = false;
  for (size_t at = 0; at < in.size(); at += step) {
    for (internal::Action a : scanner.Consume(in.substr(at, step))) {
      if (a == internal::Action::kCodeRejected && !prompted) __builtin_trap();
      if (a == internal::Action::kCodePrompt) {
        if (prompted) __builtin_trap();
        prompted = true;
      }
      scanner.CodeSubmitted();
    }
  }
  std::string line = scanner.LastLine();
  if (line.size() > 200) __builtin_trap();
  for (unsigned char c : line) {
    if (c < 32 || c > 126) __builtin_trap();
  }
  return 0;
}
