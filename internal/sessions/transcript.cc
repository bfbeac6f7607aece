// Reading what agents leave in a session's folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/sessions/internal.h"
#include "internal/sessions/sessions.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::sessions {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;

namespace {

// Walks depth first in sorted name order, so the answer does not depend on the order the file
// system lists entries. Folders and files share one order: with a folder "a" and a file "b.jsonl",
// all of "a" is searched before the file is considered.
std::string firstIn(const std::string& dir, int depth) {
  // Deeper than any agent home nests; a loop of bind mounts must end.
  if (depth > 64) return "";
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the loop without failing the search; names gathered so far are still
  // tried.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link to a folder is not descended into. An entry that has
    // vanished since the listing is skipped.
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

// Returns the first non-empty "cwd" among the top-level values. Nulls and objects without one are
// passed over, while a value of another kind, or a "cwd" that is not text, ends the search with
// "".
std::string WorkspaceFromTranscript(const std::string& path) {
  auto data = fsutil::ReadRegularFile(path, internal::kMaxTranscriptBytes);
  if (!data) return "";
  for (std::string_view text : internal::JsonValues(*data)) {
    auto v = json::Parse(text);
    if (!v || !(v->is_object() || v->is_null())) return "";
    if (v->is_null()) continue;
    auto cwd = v->find("cwd");
    if (cwd == v->end() || cwd->is_null()) continue;
    if (!cwd->is_string()) return "";
    if (!cwd->get<std::string>().empty()) return cwd->get<std::string>();
  }
  return "";
}

namespace internal {

// The views point into stream, so its bytes must outlive them. Splitting stops at the first bad
// value and keeps those before it: {"a":1} {"b" yields one view.
std::vector<std::string_view> JsonValues(std::string_view stream) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < stream.size()) {
    while (i < stream.size() && space(stream[i])) ++i;
    if (i == stream.size()) break;
    size_t start = i;
    char c = stream[i];
    if (c == '{' || c == '[') {
      // Brackets are counted outside strings only; the slice is checked
      // whole below, so a wrong count only ends the stream early.
      int depth = 0;
      bool in_string = false;
      for (; i < stream.size(); ++i) {
        char d = stream[i];
        if (in_string) {
          // Steps over the escaped character, so \" does not close the string.
          if (d == '\\')
            ++i;
          else if (d == '"')
            in_string = false;
          continue;
        }
        if (d == '"')
          in_string = true;
        else if (d == '{' || d == '[')
          ++depth;
        else if ((d == '}' || d == ']') && --depth == 0) {
          ++i;
          break;
        }
      }
    } else if (c == '"') {
      for (++i; i < stream.size(); ++i) {
        if (stream[i] == '\\')
          ++i;
        else if (stream[i] == '"') {
          ++i;
          break;
        }
      }
    } else {
      // A bare word or number ends at space or a delimiter: 1,2 yields 1, then stops at the comma.
      while (i < stream.size() && !space(stream[i]) &&
             std::string_view("{}[]\",:").find(stream[i]) == std::string_view::npos)
        ++i;
      if (i == start) return out;  // a stray delimiter
    }
    // A backslash as the last byte of a string moves i one past the end; this brings it back
    // before the slice is taken.
    i = std::min(i, stream.size());
    std::string_view value = stream.substr(start, i - start);
    if (!json::Check(value)) return out;
    out.push_back(value);
  }
  return out;
}

}  // namespace internal

}  // namespace kestrova::sessions
