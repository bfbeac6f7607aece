// Expands a leading "~" or "~/" to the user's home folder.
//
//   std::string p = pathx::Expand("~/work/app");   // "/home/me/work/app"
//
// Never fails: a path that cannot be expanded comes back unchanged. Both
// functions are the ground's own (lib/platform's ExpandHome, lib/proc's
// CleanPath), named here for the providers.
#ifndef KESTROVA_INTERNAL_EMBEDDED_PATHX_PATHX_H_
#define KESTROVA_INTERNAL_EMBEDDED_PATHX_PATHX_H_

#include <string>

namespace kestrova::embedded::pathx {

std::string Expand(const std::string& path);

// Lexical cleaning: the shortest equivalent path ("a//b/../c" -> "a/c"),
// with ".." at the root dropped.
std::string Clean(const std::string& path);

}  // namespace kestrova::embedded::pathx

#endif  // KESTROVA_INTERNAL_EMBEDDED_PATHX_PATHX_H_
