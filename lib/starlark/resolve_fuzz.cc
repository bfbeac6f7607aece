// Parse and resolve any bytes: every fault is a SyntaxError with a position,
// and Resolve reports the first of the faults ResolveAll finds.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "lib/starlark/internal.h"

namespace sl = ::kestrova::lib::starlark::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  static const kestrova::lib::starlark::StringDict kPredeclared = {{"ctx", {}}, {"M", {}}};
  std::unique_ptr<sl::File> a, b;
  try {
    a = sl::Parse("fuzz.star", src, false);
    b = sl::Parse("fuzz.star", src, false);
  } catch (const sl::SyntaxError&) {
    return 0;
  }
  auto all = sl::ResolveAll(*a, kPredeclared, sl::IsUniversal);
  for (const auto& e : all) {
    if (e.msg.empty() || e.pos.line < 1 || e.pos.col < 1) __builtin_trap();
  }
  try {
    sl::Resolve(*b, kPredeclared);
    if (!all.empty()) __builtin_trap();
  } catch (const sl::SyntaxError& e) {
    if (all.empty() || e.msg != all.front().msg) __builtin_trap();
  }
  return 0;
}
