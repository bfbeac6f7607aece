#include "internal/embedded/filesystem/confine.h"

#include <dirent.h>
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

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/filesystem/internal.h"
#include "internal/embedded/pathx/pathx.h"
#include "internal/embedded/toolkit.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/proc/lookpath.h"

namespace kestrova::embedded::filesystem {
namespace {

using internal::IsUnder;

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};

std::string below(const std::string& path, const std::string& root) {
  if (path == root) return "";
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

// A protected entry: a folder, or with `family` every folder whose path
// begins with `path` (the folders one prefix and a random part made).
struct Closed {
  std::string path;
  bool family = false;
};

bool isUnderClosed(const std::string& path, const Closed& c) {
  return c.family ? path.starts_with(c.path) : IsUnder(path, c.path);
}

// The protected folder that holds `path`, as the error texts name it; a
// family that `path` only holds is named by its pattern.
std::string closedFolder(const std::string& path, const Closed& c) {
  if (!c.family) return c.path;
  if (!path.starts_with(c.path)) return c.path + "*";
  size_t slash = path.find('/', c.path.size());
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// Whether `path` is a folder of the family `c` itself, not a path in one.
bool isFamilyMember(const std::string& path, const Closed& c) {
  return path.starts_with(c.path) && path.find('/', c.path.size()) == std::string::npos;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool isGitName(std::string_view name) {
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
         (name[3] | 0x20) == 't';
}

// A folder git would take for a repository's own: a ".git" folder, or one
// that holds HEAD, objects and refs (a bare repository, a linked
// worktree's or a submodule's folder).
bool looksLikeGitDir(const std::string& dir) {
  struct stat st;
  return ::stat((dir + "/HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::stat((dir + "/objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::stat((dir + "/refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The repository metadata folder `resolved` lies in, or "".
std::string gitMetadataFolder(const std::string& resolved) {
  std::string at;
  for (const std::string& elem : lib::proc::PathElements(resolved)) {
    at += "/" + elem;
    if (isGitName(elem)) return at;
  }
  for (std::string dir = parentOf(resolved); dir != "/"; dir = parentOf(dir)) {
    if (looksLikeGitDir(dir)) return dir;
  }
  return "";
}

// How many entries a search of the protected folders for one file looks
// at, and how deep, before it gives up and refuses the file.
constexpr size_t kMaxLinkSearchEntries = 20000;
constexpr int kMaxLinkSearchDepth = 16;

enum class Found { kNo, kYes, kGaveUp };

// Whether the folder `dir` holds, at any depth, the file `want` names
// (device and inode). Links are not followed.
Found holdsFile(int dir, const struct stat& want, int depth, size_t& budget) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Found::kNo;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return Found::kNo;
  }
  Found out = Found::kNo;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) {
      out = Found::kGaveUp;
      break;
    }
    --budget;
    struct stat st;
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      out = Found::kYes;
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth >= kMaxLinkSearchDepth) {
      out = Found::kGaveUp;
      break;
    }
    UniqueFd sub(::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    Found inner = holdsFile(sub.Get(), want, depth + 1, budget);
    if (inner != Found::kNo) {
      out = inner;
      break;
    }
  }
  ::closedir(d);
  return out;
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
  std::deque<std::string> elems = lib::proc::PathElements(rel);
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

Roots::Roots(std::vector<std::string> allowed, std::vector<std::string> protected_dirs)
    : allowed_(std::move(allowed)), protected_(std::move(protected_dirs)) {}

namespace {

std::vector<Closed> closedForms(const std::vector<std::string>& protected_dirs) {
  std::vector<Closed> out;
  for (const std::string& p : protected_dirs) {
    bool family = p.ends_with("*");
    base::Result<std::string> abs = Absolute(family ? p.substr(0, p.size() - 1) : p);
    if (!abs) continue;
    // Where the folder leads: every path is judged resolved too. A family
    // is the prefix's folder resolved, then the name's beginning.
    if (family) {
      std::string folder = ResolveLinks(parentOf(*abs));
      std::string start = abs->substr(abs->rfind('/') + 1);
      if (start.empty()) continue;
      out.push_back({.path = (folder == "/" ? "" : folder) + "/" + start, .family = true});
    } else {
      out.push_back({.path = ResolveLinks(*abs)});
    }
  }
  return out;
}

}  // namespace

bool Roots::IsProtected(const std::string& resolved, const std::string& root) const {
  for (const Closed& c : closedForms(protected_)) {
    if (isUnderClosed(resolved, c) && !isUnderClosed(root, c)) return true;
  }
  return false;
}

bool Roots::IsProtectedFile(const struct stat& st, const std::string& root) const {
  if (!S_ISREG(st.st_mode)) return false;
  const std::vector<Closed> closed = closedForms(protected_);
  // A protected entry that is a file (the master key) is compared itself,
  // whatever name a walk met it by.
  auto isFile = [](const std::string& p, struct stat& out) {
    return ::stat(p.c_str(), &out) == 0 && S_ISREG(out.st_mode);
  };
  for (const Closed& c : closed) {
    struct stat own;
    if (c.family || isUnderClosed(root, c) || !isFile(c.path, own)) continue;
    if (own.st_dev == st.st_dev && own.st_ino == st.st_ino) return true;
  }
  // A file with one name, reached outside the protected folders, is none
  // of theirs.
  if (st.st_nlink < 2) return false;
  size_t budget = kMaxLinkSearchEntries;
  for (const Closed& c : closed) {
    if (isUnderClosed(root, c)) continue;
    std::vector<std::string> folders;
    if (!c.family) {
      struct stat own;
      if (isFile(c.path, own)) continue;
      folders.push_back(c.path);
    } else if (DIR* d = ::opendir(parentOf(c.path).c_str()); d != nullptr) {
      std::string start = c.path.substr(c.path.rfind('/') + 1);
      while (struct dirent* de = ::readdir(d)) {
        if (budget == 0) break;
        --budget;
        std::string_view n = de->d_name;
        if (n.starts_with(start)) folders.push_back(c.path + std::string(n.substr(start.size())));
      }
      ::closedir(d);
    }
    if (budget == 0) return true;
    for (const std::string& f : folders) {
      UniqueFd dir(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) continue;
      if (holdsFile(dir.Get(), st, 0, budget) != Found::kNo) return true;
    }
  }
  return false;
}

base::Result<Target> Roots::admit(const std::string& shown, const std::string& resolved) const {
  std::optional<Target> found;
  std::string blocked;
  const std::vector<Closed> closed_folders = closedForms(protected_);
  for (const std::string& root : allowed_) {
    base::Result<std::string> abs = Absolute(root);
    if (!abs) continue;
    std::string r = ResolveLinks(*abs);
    if (!IsUnder(resolved, r)) continue;
    // A protected folder stays closed unless a root inside it was allowed
    // on purpose.
    bool closed = false;
    for (const Closed& c : closed_folders) {
      if (isUnderClosed(resolved, c) && !isUnderClosed(r, c)) {
        closed = true;
        blocked = closedFolder(resolved, c);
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

base::Result<Target> Roots::CheckChange(const std::string& path) const {
  ASSIGN_OR_RETURN(Target t, Check(path));
  if (std::string git = gitMetadataFolder(t.resolved); !git.empty()) {
    return base::Fail(
        fmt::format("path {} is inside the repository metadata folder {}; the git tools change it",
                    base::Quote(path), git));
  }
  RETURN_IF_ERROR(agentguard::MayChange({.path = t.resolved, .shown = path}));
  return t;
}

base::Result<Entry> Roots::CheckEntry(const std::string& path) const {
  RETURN_IF_ERROR(CheckChange(path));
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
  for (const Closed& c : closedForms(protected_)) {
    // Of a family, only a member folder itself or what holds them all: an
    // entry inside a member is judged as any path is (a root inside the
    // member admits it, and the table refuses what governs there).
    bool holds = c.family ? isFamilyMember(entry, c) || IsUnder(parentOf(c.path), entry)
                          : IsUnder(c.path, entry);
    if (holds) {
      return base::Fail(fmt::format("path {} is or holds the protected folder {}",
                                    base::Quote(path), closedFolder(entry, c)));
    }
  }
  if (std::string git = gitMetadataFolder(entry); !git.empty()) {
    return base::Fail(
        fmt::format("path {} is inside the repository metadata folder {}; the git tools change it",
                    base::Quote(path), git));
  }
  RETURN_IF_ERROR(agentguard::MayChange({.path = entry, .shown = path, .holds = true}));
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
  for (const std::string& elem : lib::proc::PathElements(t.rel)) {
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
