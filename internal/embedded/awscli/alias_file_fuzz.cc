// The alias file as outside text: ReadAliasFile never aborts, every alias
// it gives has at least its name, and every word is already folded.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/embedded/awscli/alias_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::embedded::awscli;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto aliases = ReadAliasFile(in);
  if (!aliases) return 0;
  for (const AliasCommand& a : *aliases) {
    if (a.words.empty() || a.words.back().empty()) __builtin_trap();
    for (const std::string& w : a.words) {
      if (FoldWord(w) != w) __builtin_trap();
    }
  }
  (void)FoldWord(in);
  return 0;
}
