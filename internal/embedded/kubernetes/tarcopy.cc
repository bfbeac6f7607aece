#include "internal/embedded/kubernetes/tarcopy.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/agentguard/agentguard.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {

const base::Error kErrCopyLimit("copy exceeds max_bytes");

namespace {

using base::Fail;
using base::Quote;

constexpr size_t kCopyChunk = 64 << 10;

// strerror with its first letter in lower case, unless the first word is
// an acronym.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    out.emplace_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// --- Building -----------------------------------------------------------------

// The path the kernel holds open as `fd`: what was really reached, whatever
// links led there.
std::string heldPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Folders deeper than this below the sent one are refused: each level holds
// a descriptor open.
constexpr int kMaxSendDepth = 256;
// Entries looked at when searching the gateway's state for a hard link.
constexpr int kMaxStateEntries = 20000;

// The files of the gateway's own state that have other names (hard links),
// by device and inode: only such a file can be met under another name.
// Gathered once per archive; a search cut short by its bound is `partial`,
// and then every file with other names counts as one of them.
struct StateInodes {
  std::set<std::pair<dev_t, ino_t>> files;
  bool partial = false;

  static StateInodes Gather() {
    StateInodes out;
    int budget = kMaxStateEntries;
    std::function<void(int)> folder = [&](int dir) {
      DIR* d = ::fdopendir(dir);
      if (d == nullptr) {
        ::close(dir);
        return;
      }
      while (dirent* de = ::readdir(d)) {
        const std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        if (--budget < 0) {
          out.partial = true;
          break;
        }
        struct stat e;
        if (::fstatat(::dirfd(d), n.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(e.st_mode) && e.st_nlink > 1) out.files.insert({e.st_dev, e.st_ino});
        if (S_ISDIR(e.st_mode)) {
          int sub =
              ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) folder(sub);
        }
      }
      ::closedir(d);
    };
    for (const agentguard::Place& p : agentguard::GatewayState()) {
      struct stat e;
      if (::stat(p.path.c_str(), &e) != 0) continue;
      if (S_ISREG(e.st_mode) && e.st_nlink > 1) out.files.insert({e.st_dev, e.st_ino});
      if (!S_ISDIR(e.st_mode)) continue;
      int dir = ::open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) folder(dir);
    }
    return out;
  }
  bool Holds(const struct stat& st) const {
    return st.st_nlink > 1 && (partial || files.contains({st.st_dev, st.st_ino}));
  }
};

struct Builder {
  archive* a;
  int64_t budget;
  BuiltTar out;
  std::optional<StateInodes> state;  // gathered at the first file with other names

  base::Status header(const std::string& name, mode_t type, mode_t perm, int64_t size) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_size(e.get(), size);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK)
      return Fail(fmt::format("write tar header for {}: {}", name, archive_error_string(a)));
    return {};
  }

  // A file read is judged as the file the kernel opened: by its real path,
  // and by its inode when it has other names.
  base::Status mayRead(int fd, const struct stat& st, const std::string& path) {
    const std::string held = heldPath(fd);
    RETURN_IF_ERROR(agentguard::MayRead({.path = held.empty() ? path : held, .shown = path}),
                    "refusing to send");
    if (st.st_nlink > 1 && !state) state = StateInodes::Gather();
    if (state && state->Holds(st)) {
      return Fail(fmt::format(
          "refusing to send: {} is another name (a hard link) of a file of the gateway's own state",
          Quote(path)));
    }
    return {};
  }

  // A regular file's header and content, read from `fd` (examined as `st`).
  base::Status file(int fd, const std::string& path, const std::string& name,
                    const struct stat& st) {
    if (out.bytes + st.st_size > budget) return Fail(kErrCopyLimit);
    RETURN_IF_ERROR(mayRead(fd, st, path));
    RETURN_IF_ERROR(header(name, AE_IFREG, st.st_mode & 0777, st.st_size));
    // Exactly the examined size goes in: a file that grew is cut, one that
    // shrank is padded by the writer.
    int64_t left = st.st_size;
    std::string buf(kCopyChunk, '\0');
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(osError("read", path, errno));
      if (n == 0) break;
      if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n)
        return Fail(fmt::format("write tar data for {}: {}", name, archive_error_string(a)));
      left -= n;
      out.bytes += n;
    }
    out.files.push_back(name);
    return {};
  }

  // The folder open as `dir` and everything below it, walked through
  // descriptors: no link is followed, whatever is swapped in meanwhile.
  base::Status walk(int dir, const std::string& path, const std::string& name, int depth) {
    if (depth > kMaxSendDepth)
      return Fail(fmt::format("{} nests folders deeper than {}", path, kMaxSendDepth));
    RETURN_IF_ERROR(header(name + "/", AE_IFDIR, 0750, 0));
    Fd listing(::dup(dir));
    DIR* d = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (d == nullptr) return Fail(osError("open", path, errno));
    listing.release();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return Fail(osError("readdirent", path, read_err));
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string sub = path + "/" + n;
      struct stat st;
      if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(osError("lstat", sub, errno));
      // Links, devices, pipes, sockets: left out.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      const int flags =
          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
      Fd fd(::openat(dir, n.c_str(), flags));
      if (fd.get() < 0) return Fail(osError("open", sub, errno));
      struct stat now;
      if (::fstat(fd.get(), &now) != 0) return Fail(osError("stat", sub, errno));
      if ((now.st_mode & S_IFMT) != (st.st_mode & S_IFMT) || now.st_ino != st.st_ino)
        return Fail(fmt::format("{} changed while it was read", sub));
      if (S_ISDIR(now.st_mode)) {
        RETURN_IF_ERROR(walk(fd.get(), sub, name + "/" + n, depth + 1));
      } else {
        RETURN_IF_ERROR(file(fd.get(), sub, name + "/" + n, now));
      }
    }
    return {};
  }
};

la_ssize_t appendTo(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// --- Extracting ---------------------------------------------------------------

base::Error outside(std::string_view name, std::string_view dest) {
  return base::Error(
      fmt::format("refusing tar entry {}: it resolves outside the destination directory {}",
                  Quote(name), dest));
}

// The entry's path under the destination as names to walk; refused when
// it climbs out. An absolute name lands inside.
base::Result<std::vector<std::string>> safeJoin(std::string_view name, std::string_view dest) {
  std::string rel = CleanSlashPath(name);
  if (rel.starts_with('/')) rel.erase(0, 1);
  if (rel == ".." || rel.starts_with("../")) return Fail(outside(name, dest));
  if (rel.empty() || rel == ".") return std::vector<std::string>{};
  return splitSlash(rel);
}

// Extraction below one destination folder held open: every path an entry
// reaches is judged as the path the kernel would write, the folder really
// opened and the entry's names below it, since nothing below is a link.
struct Extractor {
  int root;
  std::string dest;              // as given, for messages
  std::string held;              // what `root` really is
  std::set<std::string> judged;  // folders already judged and opened

  std::string shown(const std::vector<std::string>& names, size_t count) const {
    std::string p = dest;
    for (size_t i = 0; i < count; ++i) p += "/" + names[i];
    return p;
  }
  std::string real(const std::vector<std::string>& names, size_t count) const {
    std::string p = held == "/" ? "" : held;
    for (size_t i = 0; i < count; ++i) p += "/" + names[i];
    return p.empty() ? "/" : p;
  }
  base::Status mayChange(const std::vector<std::string>& names, size_t count,
                         std::string_view entry) const {
    base::Status st =
        agentguard::MayChange({.path = real(names, count), .shown = shown(names, count)});
    if (!st)
      return Fail(fmt::format("refusing tar entry {}: {}", Quote(entry), st.error().Message()));
    return {};
  }

  // Opens (creating when missing) the first `count` folders of `names`,
  // never through a symbolic link.
  base::Result<Fd> openFolders(const std::vector<std::string>& names, size_t count,
                               std::string_view entry) {
    Fd cur(::dup(root));
    if (cur.get() < 0) return Fail(osError("open", dest, errno));
    for (size_t i = 0; i < count; ++i) {
      const std::string& n = names[i];
      const std::string at = shown(names, i + 1);
      const std::string key = real(names, i + 1);
      if (!judged.contains(key)) RETURN_IF_ERROR(mayChange(names, i + 1, entry));
      if (::mkdirat(cur.get(), n.c_str(), 0750) != 0 && errno != EEXIST)
        return Fail(osError("mkdir", at, errno));
      int fd = ::openat(cur.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        struct stat st;
        if (::fstatat(cur.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return Fail(outside(entry, dest));
        return Fail(osError("open", at, err));
      }
      cur = Fd(fd);
      judged.insert(key);
    }
    return cur;
  }

  base::Status writeEntry(archive* a, const std::vector<std::string>& names, std::string_view entry,
                          int64_t* bytes) {
    if (names.empty()) return Fail(fmt::format("open {}: is a directory", dest));
    // The file is judged before any folder of its is made, so nothing of a
    // refused entry is written.
    RETURN_IF_ERROR(mayChange(names, names.size(), entry));
    ASSIGN_OR_RETURN(Fd dir, openFolders(names, names.size() - 1, entry));
    const std::string path = shown(names, names.size());
    // O_NONBLOCK: an existing named pipe must not hang the copy. Truncated
    // only once it is known to be a file of one name.
    int fd = ::openat(dir.get(), names.back().c_str(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP) return Fail(outside(entry, dest));
      return Fail(osError("open", path, errno));
    }
    Fd out(fd);
    struct stat st;
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Fail(fmt::format("open {}: not a regular file", path));
    // Writing through another name (a hard link) would change a file
    // outside the destination.
    if (st.st_nlink > 1) {
      return Fail(fmt::format(
          "refusing tar entry {}: {} has {} other name(s) (hard links), which writing it would "
          "change too",
          Quote(entry), path, st.st_nlink - 1));
    }
    if (::ftruncate(out.get(), 0) != 0) return Fail(osError("truncate", path, errno));
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return Fail(fmt::format("reading tar stream: {}", archive_error_string(a)));
      if (n == 0) break;
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(osError("write", path, errno));
        off += w;
      }
      *bytes += n;
    }
    if (::close(out.release()) != 0) return Fail(osError("close", path, errno));
    return {};
  }
};

}  // namespace

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> out;
  for (const std::string& el : splitSlash(path)) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(el);
  }
  std::string joined;
  for (const std::string& el : out) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(el);
  }
  if (rooted) joined.insert(joined.begin(), '/');
  if (rooted) return joined;
  return joined.empty() ? "." : joined;
}

base::Result<BuiltTar> BuildTarFromPath(const std::string& path, int64_t budget) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(osError("stat", path, errno));
  const std::string clean = CleanSlashPath(path);
  const size_t slash = clean.rfind('/');
  std::string root(slash == std::string::npos ? std::string_view(clean)
                                              : std::string_view(clean).substr(slash + 1));
  if (root.empty()) root.assign(1, '/');
  // The builder outlives the writer: freeing a writer that failed midway
  // still flushes into the builder's buffer.
  Builder b{.a = nullptr, .budget = budget, .out = {}, .state = std::nullopt};
  std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
  b.a = a.get();
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open(a.get(), &b.out.archive, nullptr, appendTo, nullptr) != ARCHIVE_OK)
    return Fail(fmt::format("open tar writer: {}", archive_error_string(a.get())));
  if (S_ISDIR(st.st_mode)) {
    // A starting folder reached through a link is a link: left out.
    Fd dir(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0 && errno != ELOOP && errno != ENOTDIR)
      return Fail(osError("open", path, errno));
    if (dir.get() >= 0) {
      // What is sent is judged as the folder the kernel opened, whole.
      const std::string held = heldPath(dir.get());
      RETURN_IF_ERROR(
          agentguard::MayRead({.path = held.empty() ? clean : held, .shown = path, .holds = true}),
          "refusing to send");
      RETURN_IF_ERROR(b.walk(dir.get(), clean, root, 0));
    }
  } else if (S_ISREG(st.st_mode)) {
    Fd fd(::open(clean.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return Fail(osError("open", path, errno));
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) return Fail(osError("stat", path, errno));
    if (!S_ISREG(now.st_mode)) return Fail(fmt::format("{} changed while it was read", path));
    RETURN_IF_ERROR(b.file(fd.get(), clean, root, now));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return Fail(fmt::format("close tar writer: {}", archive_error_string(a.get())));
  return std::move(b.out);
}

base::Result<Extracted> ExtractTar(std::string_view archive_bytes, const std::string& destination,
                                   Extracted* partial) {
  Extracted local;
  Extracted& x = partial ? *partial : local;
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(osError("open", destination, errno));
  Extractor ex{.root = root.get(), .dest = destination, .held = heldPath(root.get()), .judged = {}};
  if (ex.held.empty()) return Fail(fmt::format("open {}: its real path is unknown", destination));
  if (base::Status st = agentguard::MayChange({.path = ex.held, .shown = destination}); !st)
    return Fail(fmt::format("refusing destination: {}", st.error().Message()));
  std::unique_ptr<archive, ArchiveReadDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return Fail(fmt::format("reading tar stream: {}", archive_error_string(a.get())));
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Fail(fmt::format("reading tar stream: {}", archive_error_string(a.get())));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    ASSIGN_OR_RETURN(std::vector<std::string> names, safeJoin(name, destination));
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      RETURN_IF_ERROR(ex.writeEntry(a.get(), names, name, &x.bytes));
      x.files.push_back(name);
    } else if (type == AE_IFDIR) {
      ASSIGN_OR_RETURN(Fd made, ex.openFolders(names, names.size(), name));
    } else {
      x.skipped.push_back(name);
    }
  }
  return partial ? *partial : std::move(local);
}

}  // namespace kestrova::embedded::kubernetes
