// The parser on any bytes: a syntax tree or a SyntaxError, never a crash, a
// stack overflow or another exception.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "lib/starlark/internal.h"

namespace sl = ::kestrova::lib::starlark::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  for (bool expr_only : {false, true}) {
    try {
      (void)sl::Parse("fuzz.star", src, expr_only);
    } catch (const sl::SyntaxError& e) {
      if (e.msg.empty() || e.pos.line < 1 || e.pos.col < 1) __builtin_trap();
    }
  }
  return 0;
}
