/*
 * Builds paths on top of Home(), passing the joined result through proc::CleanPath.
 */
#include "lib/platform/home_path.h"

#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::lib::platform {

std::string ExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path != "~" && !path.starts_with("~/")) return path;  // "~name" stays
  auto home = Home();
  if (!home || home->empty()) return path;
  if (path == "~") return *home;
  // Skips all separators after the "~": for "~/\x" start moves from 1 to 3, leaving "x" to join.
  size_t start = 1;
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  if (start == path.size()) return *home;
  return proc::CleanPath(*home + "/" + path.substr(start));
}

base::Result<std::string> UserCacheDir() {
#if !defined(__APPLE__)
  // An empty value fails this test as well and falls through to the home folder.
  if (auto xdg = LookupEnv("XDG_CACHE_HOME"); xdg && xdg->starts_with("/")) {
    return proc::CleanPath(*xdg);
  }
#endif
  ASSIGN_OR_RETURN(std::string home, Home());
  if (home.empty()) return base::Fail("home directory is not set");
#if defined(__APPLE__)
  return proc::CleanPath(home + "/Library/Caches");
#else
  return proc::CleanPath(home + "/.cache");
#endif
}

}  // namespace kestrova::lib::platform
