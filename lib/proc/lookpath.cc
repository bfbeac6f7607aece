#include "lib/proc/lookpath.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/proc/fd.h"

namespace kestrova::lib::proc {

const base::Error kErrNotFound("executable file not found in $PATH");
const base::Error kErrDot("cannot run executable found relative to current directory");

namespace {

using base::Error;
using base::Fail;

// Whether `file` may be run: the stat error, "is a directory", or the verdict of
// the effective-id access check (the permission bits when the system has no
// such check).
std::optional<Error> FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return ErrnoError("stat " + file, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError("", EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return ErrnoError("", err);
  if ((st.st_mode & 0111) != 0) return std::nullopt;
  return ErrnoError("", EACCES);
}

Error ExecError(std::string_view file, const Error& cause) {
  return Error::Wrap(cause, "exec: " + base::Quote(file));
}

}  // namespace

std::deque<std::string> PathElements(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> LookPathIn(std::string_view file, std::string_view path_list) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (auto err = FindExecutable(name)) return Fail(ExecError(file, *err));
    return name;
  }
  size_t start = 0;
  // An empty PATH holds no folder at all, not the current one.
  for (; !path_list.empty();) {
    size_t end = path_list.find(':', start);
    std::string_view dir =
        path_list.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate = CleanPath(std::string(dir.empty() ? "." : dir) + "/" + name);
    if (!FindExecutable(candidate)) {
      if (candidate.empty() || candidate[0] != '/') return Fail(ExecError(file, kErrDot));
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Fail(ExecError(file, kErrNotFound));
}

base::Result<std::string> LookPath(std::string_view file) {
  return LookPathIn(file, base::Getenv("PATH"));
}

}  // namespace kestrova::lib::proc
