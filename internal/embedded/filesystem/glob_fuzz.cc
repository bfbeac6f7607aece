// A pattern and a name, split at the first newline.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/embedded/filesystem/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view name = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  namespace glob = ::kestrova::embedded::filesystem::glob;
  bool valid = glob::Valid(pattern);
  bool match = glob::Match(pattern, name);
  // A malformed pattern matches nothing; a pattern without specials is the
  // name itself.
  if (!valid && match) __builtin_trap();
  if (pattern.find_first_of("*?[\\") == std::string_view::npos && match != (pattern == name)) {
    __builtin_trap();
  }
  return 0;
}
