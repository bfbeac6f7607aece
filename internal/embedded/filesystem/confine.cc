#include "internal/embedded/filesystem/confine.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>

#include <fmt/format.h>

#include "internal/embedded/pathx/pathx.h"
#include "internal/embedded/toolkit.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::filesystem {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};

std::deque<std::string> split(const std::string& path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& elems) {
  std::string out;
  for (const std::string& e : elems) out += "/" + e;
  return out.empty() ? "/" : out;
}

bool isUnder(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string below(const std::string& path, const std::string& root) {
  if (path == root) return "";
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

int openat2Beneath(int dirfd, const char* rel, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
    if (fd < 0 && errno == EAGAIN && attempt < 8) continue;
    return static_cast<int>(fd);
  }
}

// One element at a time, never through a link: what the resolved path
// holds is plain folders, so meeting a link means it was swapped in.
int walkBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  std::deque<std::string> elems = split(rel);
  if (elems.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
  UniqueFd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    if (elems[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    UniqueFd next(::openat(at, elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    cur = std::move(next);
    at = cur.Get();
  }
  if (elems.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(at, elems.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  const char* path = rel.empty() ? "." : rel.c_str();
  if (!g_force_walk.load() && !g_no_openat2.load()) {
    int fd = openat2Beneath(dirfd, path, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_no_openat2.store(true);
  }
  return walkBeneath(dirfd, rel, flags, mode);
}

base::Error openError(const char* op, const std::string& shown, int err) {
  // RESOLVE_BENEATH reports an escape as EXDEV, the walk a link as ELOOP.
  if (err == EXDEV) {
    return base::Error(fmt::format("{} {}: path leads outside its allowed directory", op, shown));
  }
  return fsutil::PathError(op, shown, err);
}

base::Result<UniqueFd> openRoot(const std::string& root, const char* op, const std::string& shown) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(openError(op, shown, errno));
  return fd;
}

}  // namespace

void ForceComponentWalkForTesting(bool force) { g_force_walk.store(force); }

base::Result<std::string> Absolute(const std::string& path) {
  std::string p = pathx::Expand(path);
  if (!p.starts_with("/")) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Fail(base::Error::Wrap(lib::proc::ErrnoError("getwd", errno), "invalid path"));
    }
    p = std::string(buf) + "/" + p;
  }
  return pathx::Clean(p);
}

std::string ResolveLinks(const std::string& abs) {
  std::vector<std::string> done;
  std::deque<std::string> todo = split(abs);
  int links = 0;
  auto rest = [&](std::string first) {
    std::string out = join(done);
    out += "/" + first;
    for (const std::string& e : todo) out += "/" + e;
    return pathx::Clean(out);
  };
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    std::string here = join(done);
    here += (here == "/" ? "" : "/") + elem;
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0) return rest(elem);
    if (!S_ISLNK(st.st_mode)) {
      done.push_back(std::move(elem));
      continue;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(here.c_str(), buf, sizeof buf);
    if (++links > kMaxLinks || n <= 0 || n == ssize_t(sizeof buf)) return rest(elem);
    std::string target(buf, size_t(n));
    if (target.starts_with("/")) done.clear();
    std::deque<std::string> more = split(target);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return join(done);
}

Roots::Roots(std::vector<std::string> allowed, std::vector<std::string> protected_dirs)
    : allowed_(std::move(allowed)), protected_(std::move(protected_dirs)) {}

std::vector<std::string> Roots::protectedForms() const {
  std::vector<std::string> out;
  for (const std::string& p : protected_) {
    base::Result<std::string> abs = Absolute(p);
    if (!abs) continue;
    // Where the folder leads: every path is judged resolved too.
    out.push_back(ResolveLinks(*abs));
  }
  return out;
}

bool Roots::IsProtected(const std::string& resolved, const std::string& root) const {
  for (const std::string& pr : protectedForms()) {
    if (isUnder(resolved, pr) && !isUnder(root, pr)) return true;
  }
  return false;
}

base::Result<Target> Roots::admit(const std::string& shown, const std::string& resolved) const {
  std::optional<Target> found;
  std::string blocked;
  const std::vector<std::string> closed_folders = protectedForms();
  for (const std::string& root : allowed_) {
    base::Result<std::string> abs = Absolute(root);
    if (!abs) continue;
    std::string r = ResolveLinks(*abs);
    if (!isUnder(resolved, r)) continue;
    // A protected folder stays closed unless a root inside it was allowed
    // on purpose.
    bool closed = false;
    for (const std::string& pr : closed_folders) {
      if (isUnder(resolved, pr) && !isUnder(r, pr)) {
        closed = true;
        blocked = pr;
      }
    }
    if (closed) continue;
    found = Target{.shown = shown, .resolved = resolved, .root = r, .rel = below(resolved, r)};
    break;
  }
  if (found) return std::move(*found);
  if (!blocked.empty()) {
    return base::Fail(
        fmt::format("path {} is inside the protected folder {}", base::Quote(shown), blocked));
  }
  return base::Fail(fmt::format("path {} is not under allowed directories: {}", base::Quote(shown),
                                ListText(allowed_)));
}

base::Result<Target> Roots::Check(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string abs, Absolute(path));
  return admit(path, ResolveLinks(abs));
}

base::Result<Entry> Roots::CheckEntry(const std::string& path) const {
  RETURN_IF_ERROR(Check(path));
  ASSIGN_OR_RETURN(std::string abs, Absolute(path));
  size_t slash = abs.rfind('/');
  std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
  std::string name = abs.substr(slash + 1);
  std::string folder = ResolveLinks(parent);
  std::string entry = name.empty() ? "/" : (folder == "/" ? "" : folder) + "/" + name;
  for (const std::string& root : allowed_) {
    base::Result<std::string> ra = Absolute(root);
    if (ra && ResolveLinks(*ra) == entry) {
      return base::Fail(fmt::format("path {} is an allowed directory itself", base::Quote(path)));
    }
  }
  for (const std::string& pr : protectedForms()) {
    if (isUnder(pr, entry)) {
      return base::Fail(
          fmt::format("path {} is or holds the protected folder {}", base::Quote(path), pr));
    }
  }
  ASSIGN_OR_RETURN(Target t, admit(path, folder));
  return Entry{.folder = std::move(t), .name = std::move(name)};
}

base::Result<UniqueFd> OpenBeneath(const Target& t, int flags, mode_t mode, const char* op) {
  ASSIGN_OR_RETURN(UniqueFd root, openRoot(t.root, op, t.shown));
  UniqueFd fd(beneath(root.Get(), t.rel, flags, mode));
  if (!fd) return base::Fail(openError(op, t.shown, errno));
  return fd;
}

base::Result<UniqueFd> OpenFolder(const Entry& e) {
  return OpenBeneath(e.folder, O_PATH | O_DIRECTORY);
}

base::Status MkdirAllBeneath(const Target& t) {
  UniqueFd root(::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root && errno == ENOENT) {
    RETURN_IF_ERROR(fsutil::MkdirAll(t.root, 0755));
    root = UniqueFd(::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!root) return base::Fail(fsutil::PathError("mkdir", t.root, errno));
  // Each folder is made in the one opened below the root just before, so a
  // link swapped in on the way leads nowhere outside.
  std::string prefix;
  UniqueFd cur;
  for (const std::string& elem : split(t.rel)) {
    std::string shown =
        (t.root == "/" ? "" : t.root) + "/" + (prefix.empty() ? "" : prefix + "/") + elem;
    int at = cur ? cur.Get() : root.Get();
    if (::mkdirat(at, elem.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(openError("mkdir", shown, errno));
    }
    prefix += (prefix.empty() ? "" : "/") + elem;
    UniqueFd next(beneath(root.Get(), prefix, O_PATH | O_DIRECTORY, 0));
    if (!next) return base::Fail(openError("mkdir", shown, errno));
    cur = std::move(next);
  }
  return base::Ok();
}

}  // namespace kestrova::embedded::filesystem
