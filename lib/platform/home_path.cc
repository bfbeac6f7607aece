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
  size_t start = 1;
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  if (start == path.size()) return *home;
  return proc::CleanPath(*home + "/" + path.substr(start));
}

}  // namespace kestrova::lib::platform
