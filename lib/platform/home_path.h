// Expands a leading "~" or "~/" of a path to the home folder given by Home().
//
//   std::string p = platform::ExpandHome("~/work/app");   // "/home/me/work/app"
//
// Never fails: a path that cannot be expanded (no home folder, "~name")
// comes back unchanged. Thread-safe, as Home() is.
#ifndef KESTROVA_LIB_PLATFORM_HOME_PATH_H_
#define KESTROVA_LIB_PLATFORM_HOME_PATH_H_

#include <string>

namespace kestrova::lib::platform {

// The expanded path is cleaned lexically (lib/proc's CleanPath); any other
// path is returned as given.
std::string ExpandHome(const std::string& path);

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_HOME_PATH_H_
