#include "internal/embedded/kubernetes/tarcopy.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/filesystem/confine.h"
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

struct Builder {
  archive* a;
  int64_t budget;
  BuiltTar out;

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

  // A regular file's header and content; `follow` opens through a link.
  base::Status file(const std::string& path, const std::string& name, const struct stat& st,
                    bool follow) {
    if (out.bytes + st.st_size > budget) return Fail(kErrCopyLimit);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) return Fail(osError("open", path, errno));
    RETURN_IF_ERROR(header(name, AE_IFREG, st.st_mode & 0777, st.st_size));
    // Exactly the examined size goes in: a file that grew is cut, one that
    // shrank is padded by the writer.
    int64_t left = st.st_size;
    std::string buf(kCopyChunk, '\0');
    while (left > 0) {
      ssize_t n =
          ::read(fd.get(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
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

  base::Status walk(const std::string& path, const std::string& name) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(osError("lstat", path, errno));
    if (S_ISREG(st.st_mode)) return file(path, name, st, false);
    if (!S_ISDIR(st.st_mode)) return {};  // links, devices, pipes, sockets: left out
    RETURN_IF_ERROR(header(name + "/", AE_IFDIR, 0750, 0));
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Fail(osError("open", path, errno));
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
    for (const std::string& n : names) RETURN_IF_ERROR(walk(path + "/" + n, name + "/" + n));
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

// Opens (creating when missing) each folder of `names` below `root`, never
// through a symbolic link.
base::Result<Fd> openFolders(int root, const std::vector<std::string>& names, size_t count,
                             std::string_view entry, std::string_view dest) {
  Fd cur(::dup(root));
  if (cur.get() < 0) return Fail(osError("open", dest, errno));
  std::string at(dest);
  for (size_t i = 0; i < count; ++i) {
    const std::string& n = names[i];
    at += "/" + n;
    if (base::Status st = filesystem::CheckNotGoverning(at, filesystem::ResolveLinks(at), false);
        !st) {
      return Fail(fmt::format("refusing tar entry {}: {}", Quote(entry), st.error().Message()));
    }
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
  }
  return cur;
}

base::Status writeEntry(archive* a, int root, const std::vector<std::string>& names,
                        std::string_view entry, std::string_view dest, int64_t* bytes) {
  if (names.empty()) return Fail(fmt::format("open {}: is a directory", dest));
  ASSIGN_OR_RETURN(Fd dir, openFolders(root, names, names.size() - 1, entry, dest));
  const std::string path = fmt::format("{}/{}", dest, fmt::join(names, "/"));
  // Below the destination nothing is a link, so this is the file written.
  if (base::Status st = filesystem::CheckNotGoverning(path, filesystem::ResolveLinks(path), false);
      !st) {
    return Fail(fmt::format("refusing tar entry {}: {}", Quote(entry), st.error().Message()));
  }
  // O_NONBLOCK: an existing named pipe must not hang the copy.
  int fd = ::openat(dir.get(), names.back().c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(outside(entry, dest));
    return Fail(osError("open", path, errno));
  }
  Fd out(fd);
  struct stat st;
  if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(fmt::format("open {}: not a regular file", path));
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
  Builder b{.a = nullptr, .budget = budget, .out = {}};
  std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
  b.a = a.get();
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open(a.get(), &b.out.archive, nullptr, appendTo, nullptr) != ARCHIVE_OK)
    return Fail(fmt::format("open tar writer: {}", archive_error_string(a.get())));
  if (S_ISDIR(st.st_mode)) {
    RETURN_IF_ERROR(b.walk(clean, root));
  } else if (S_ISREG(st.st_mode)) {
    RETURN_IF_ERROR(b.file(clean, root, st, true));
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
      RETURN_IF_ERROR(writeEntry(a.get(), root.get(), names, name, destination, &x.bytes));
      x.files.push_back(name);
    } else if (type == AE_IFDIR) {
      ASSIGN_OR_RETURN(Fd made, openFolders(root.get(), names, names.size(), name, destination));
    } else {
      x.skipped.push_back(name);
    }
  }
  return partial ? *partial : std::move(local);
}

}  // namespace kestrova::embedded::kubernetes
