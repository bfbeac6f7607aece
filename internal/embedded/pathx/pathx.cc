#include "internal/embedded/pathx/pathx.h"

#include <vector>

#include "lib/platform/system.h"

namespace kestrova::embedded::pathx {

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Expand(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path != "~" && !path.starts_with("~/")) return path;  // "~name" stays
  auto home = lib::platform::Home();
  if (!home || home->empty()) return path;
  if (path == "~") return *home;
  size_t start = 1;
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  if (start == path.size()) return *home;
  return Clean(*home + "/" + path.substr(start));
}

}  // namespace kestrova::embedded::pathx
