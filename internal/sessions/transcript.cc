// Reading what agents leave in a session's folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/sessions/sessions.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::sessions {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;

namespace {

// Transcripts are read whole; what lies past this is not looked at.
constexpr size_t kMaxTranscriptBytes = size_t{256} << 20;

std::string firstIn(const std::string& dir, int depth) {
  // Deeper than any agent home nests; a loop of bind mounts must end.
  if (depth > 64) return "";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::string found = firstIn(p, depth + 1);
      if (!found.empty()) return found;
      continue;
    }
    if (n.ends_with(".jsonl") && st.st_size > 0) return p;
  }
  return "";
}

}  // namespace

std::string FirstTranscript(const std::string& dir) { return firstIn(dir, 0); }

std::string WorkspaceFromTranscript(const std::string& path) {
  auto data = fsutil::ReadRegularFile(path, kMaxTranscriptBytes);
  if (!data) return "";
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (lib::base::TrimSpace(line).empty()) continue;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) return "";
    auto cwd = v->find("cwd");
    if (cwd == v->end() || cwd->is_null()) continue;
    if (!cwd->is_string()) return "";
    if (!cwd->get<std::string>().empty()) return cwd->get<std::string>();
  }
  return "";
}

}  // namespace kestrova::sessions
