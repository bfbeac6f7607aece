// Name patterns of the search tools: "*" (any run without "/"), "?" (one
// character), "[...]" classes with ranges and a leading "^", and "\" to take
// the next character literally. A pattern is matched against one name, the
// last element of a path, never against a path.
//
//   if (glob::Match("*.yaml", ".ci.yaml")) ...   // a leading "." needs no match
//
// A malformed pattern ("[a", "a\\") matches nothing. Stateless.
#ifndef KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_GLOB_H_
#define KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_GLOB_H_

#include <string_view>

namespace kestrova::embedded::filesystem::glob {

bool Valid(std::string_view pattern);
bool Match(std::string_view pattern, std::string_view name);

}  // namespace kestrova::embedded::filesystem::glob

#endif  // KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_GLOB_H_
