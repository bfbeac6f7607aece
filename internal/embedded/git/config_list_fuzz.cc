// git's configuration listing as outside text: parseConfigList never
// aborts, every entry it gives has a key without NUL or line feed, and the
// entries written out again in git's form read back the same.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "internal/embedded/git/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::embedded::git;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto entries = parseConfigList(in);
  if (!entries) return 0;
  std::string again;
  for (const ConfigEntry& e : *entries) {
    if (e.key.empty() || e.key.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) {
      __builtin_trap();
    }
    again += e.scope + '\0' + e.origin + '\0' + e.key + '\n' + e.value + '\0';
  }
  auto reread = parseConfigList(again);
  if (!reread || reread->size() != entries->size()) __builtin_trap();
  for (size_t i = 0; i < entries->size(); ++i) {
    const ConfigEntry &a = (*entries)[i], &b = (*reread)[i];
    if (a.scope != b.scope || a.origin != b.origin || a.key != b.key || a.value != b.value) {
      __builtin_trap();
    }
  }
  return 0;
}
