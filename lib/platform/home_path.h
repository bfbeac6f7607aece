// Paths in the user's home folder: a leading "~" expanded, and the user's
// cache folder as the system names it.
//
//   std::string p = platform::ExpandHome("~/work/app");   // "/home/me/work/app"
//   ASSIGN_OR_RETURN(std::string cache, platform::UserCacheDir());
//
// Thread-safe, as Home() and LookupEnv() are.
#ifndef KESTROVA_LIB_PLATFORM_HOME_PATH_H_
#define KESTROVA_LIB_PLATFORM_HOME_PATH_H_

#include <string>

#include "lib/base/result.h"

namespace kestrova::lib::platform {

// The expanded path is cleaned lexically (lib/proc's CleanPath); any other
// path is returned as given. Never fails: a path that cannot be expanded (no
// home folder, "~name") comes back unchanged.
std::string ExpandHome(const std::string& path);

// The user's cache folder: Library/Caches in the home folder on macOS; on
// Linux XDG_CACHE_HOME when it is an absolute path (a relative one is
// ignored, as the base-directory convention says), else .cache in the home
// folder. Fails when the home folder is needed and unknown.
base::Result<std::string> UserCacheDir();

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_HOME_PATH_H_
