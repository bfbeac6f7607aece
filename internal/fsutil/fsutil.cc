/*
 * Replaces, reads and sweeps files through POSIX calls and turns their failures into errors a
 * caller can classify. The atomic writers all end in WriteAtomic, which fills a temporary file
 * beside the destination and renames it into place; RemoveStaleTemporaries later finds what a
 * process that died in between left behind. Failed system calls carry an Errno payload and refused
 * file types a NotRegular one, which IsNotExist and IsNotRegular look up without parsing message
 * text. In test builds KillPoint consults an armed name and a hook, both guarded by one mutex.
 */
#include "internal/fsutil/fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "fmt/format.h"

namespace kestrova::fsutil {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

namespace {

// System error texts start in lower case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string t = strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Payload that keeps the numeric cause beside the text; WriteAtomic also reads it back from a
// WriteAll failure.
struct Errno {
  int code;
};

// An empty tag: its mere presence in an Error is what IsNotRegular tests.
struct NotRegular {};

const char* KindOf(mode_t m) {
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISDIR(m)) return "directory";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  return "special file";
}

Error NotRegularError(const std::string& path, mode_t m) {
  return Error::WithPayload(fmt::format("{} is not a regular file ({})", path, KindOf(m)),
                            NotRegular{});
}

// One write may take fewer bytes than asked: if the first of 10 bytes' writes takes 4, the next
// starts at the fifth. Empty data succeeds without a call. The descriptor stays open on success
// and failure, so closing it is the caller's job.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::WithPayload(ErrnoText(errno), Errno{errno}));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(err)), Errno{err});
}

bool IsNotExist(const Error& err) {
  const Errno* e = err.As<Errno>();
  return e != nullptr && e->code == ENOENT;
}

bool IsSafePathElement(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails as well.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

std::string RandomSuffix() {
  uint32_t v = 0;
  // A failed call (-1) or a short one differs from the 4 bytes wanted, so both are tried again.
  while (getrandom(&v, sizeof v, 0) != sizeof v) {
  }
  return std::to_string(v);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::filesystem::path p(path);
  std::filesystem::path parent = p.parent_path();
  // The parent of "/" is "/" itself; without the second test the recursion would not end there. A
  // relative name such as "a" has an empty parent and goes straight to mkdir.
  if (!parent.empty() && parent != p) {
    RETURN_IF_ERROR(MkdirAll(parent.string(), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may create the folder after the first stat, which counts as success. So does
    // "a/b/": its parent is "a/b", which the recursion has just made.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadRegularFile(path, kMaxReadFile);
}

bool IsNotRegular(const Error& err) { return err.As<NotRegular>() != nullptr; }

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Look first so that a device is never opened; O_NONBLOCK and the fstat
  // below cover a swap between the look and the open.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegularError(path, st.st_mode));
  KillPoint("fsutil.read-looked");
  // With O_NONBLOCK, opening a FIFO for reading returns at once even without a writer, which lets
  // the fstat below refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct Closer {
    // Closes the descriptor on every return below, early errors included.
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegularError(path, st.st_mode));
  // The limit is inclusive: a 10-byte file passes with max_bytes 10 and fails with 9, before any
  // byte is read.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Fail(fmt::format("{} is larger than {} bytes", path, max_bytes));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow after the fstat.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(fmt::format("{} is larger than {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool IsOwnTemporaryName(std::string_view name) {
  for (std::string_view infix : {std::string_view(".tmp-"), std::string_view(".rekey-")}) {
    // The last infix counts, so "a.tmp-1.tmp-2" is judged by the "2". An infix at position 0 has
    // no destination name before it and does not match.
    size_t at = name.rfind(infix);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view digits = name.substr(at + infix.size());
    // RandomSuffix writes a uint32 in decimal.
    if (digits.empty() || digits.size() > 10) continue;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    return true;
  }
  return false;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& dir,
                                                std::chrono::seconds min_age) {
  std::vector<std::string> removed;
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsOwnTemporaryName(name)) continue;
    std::string path = it->path().string();
    struct stat st;
    // lstat looks at the link itself, so a link with a matching name is skipped, whatever it
    // points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A modification time in the future gives a negative age, which is below a min_age of zero or
    // more, so the file stays.
    if (now - mtime < min_age) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

Result<std::optional<mode_t>> TightenPrivateDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::optional<mode_t>();
  mode_t mode = st.st_mode & 07777;
  // Only group and other bits matter: 0755 & 077 is 055 and gets tightened, while 0500 gives 0 and
  // is left as it is.
  if ((mode & 077) == 0) return std::optional<mode_t>();
  if (::chmod(path.c_str(), 0700) != 0) return Fail(PathError("chmod", path, errno));
  return std::optional<mode_t>(mode);
}

namespace {

#ifdef KESTROVA_TEST_SEAMS
std::mutex& KillPointMu() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::string& ArmedKillPoint() {
  static std::string* s = new std::string();
  return *s;
}
std::function<void(std::string_view)>& StepHook() {
  static auto* h = new std::function<void(std::string_view)>();
  return *h;
}
#endif

}  // namespace

void KillPoint([[maybe_unused]] std::string_view name) {
#ifdef KESTROVA_TEST_SEAMS
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(KillPointMu());
    // _exit runs no destructors, so the Cleanup in WriteAtomic does not unlink its file and the
    // debris stays on disk.
    if (!ArmedKillPoint().empty() && ArmedKillPoint() == name) ::_exit(kKillPointExitCode);
    hook = StepHook();
  }
  // Runs on a copy after the lock is released: a hook that itself reaches a KillPoint would
  // otherwise lock the same non-recursive mutex twice.
  if (hook) hook(name);
#endif
}

#ifdef KESTROVA_TEST_SEAMS
void ArmKillPoint(std::string name) {
  std::lock_guard lock(KillPointMu());
  ArmedKillPoint() = std::move(name);
}

ScopedStepHook::ScopedStepHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(KillPointMu());
  StepHook() = std::move(hook);
}

ScopedStepHook::~ScopedStepHook() {
  // Clears the slot instead of restoring an earlier hook, so two of these objects should not
  // overlap.
  std::lock_guard lock(KillPointMu());
  StepHook() = nullptr;
}
#endif

namespace {

// The temporary file is "<dir>/<temp_name><random>".
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                   const std::string& temp_name, std::string_view rename_action) {
  std::filesystem::path dest(path);
  std::filesystem::path dir = dest.parent_path();
  // A bare "config" has no parent path. Staying in the destination's folder matters because rename
  // cannot cross file systems.
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = (dir / (temp_name + RandomSuffix())).string();
    // O_EXCL makes an existing name fail with EEXIST, which draws a new suffix; another error ends
    // the loop at once. Until the chmod below, the content is open to the owner only.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::Wrap(PathError("open", tmp, errno), "create temp file"));
  // The temporary name goes on every way out; after a rename it is gone already.
  struct Cleanup {
    std::string name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp};

  if (auto s = WriteAll(fd, data); !s) {
    ::close(fd);
    return Fail(
        Error::Wrap(PathError("write", tmp, s.error().As<Errno>()->code), "write temp file"));
  }
  if (::close(fd) != 0) {
    return Fail(Error::Wrap(PathError("close", tmp, errno), "close temp file"));
  }
  // The mode given to open is cut by the umask; chmod sets exactly the bits asked for.
  if (::chmod(tmp.c_str(), mode) != 0) {
    return Fail(Error::Wrap(PathError("chmod", tmp, errno), "chmod temp file"));
  }
  KillPoint("fsutil.before-rename");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since building the message may change errno before the payload is made.
    int e = errno;
    return Fail(Error::Wrap(
        Error::WithPayload(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(e)), Errno{e}),
        rename_action));
  }
  return {};
}

}  // namespace

Status WriteFileAtomicWithInfix(const std::string& path, std::string_view data, mode_t mode,
                                std::string_view infix, std::string_view rename_action) {
  // "/x/config.toml" with ".tmp-" gives "config.toml.tmp-<digits>", a form IsOwnTemporaryName
  // accepts.
  return WriteAtomic(path, data, mode,
                     std::filesystem::path(path).filename().string() + std::string(infix),
                     rename_action);
}

Status WriteFileAtomicWithTempPrefix(const std::string& path, std::string_view data, mode_t mode,
                                     std::string_view temp_prefix) {
  return WriteAtomic(path, data, mode, std::string(temp_prefix), "rename temp file");
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicWithInfix(path, data, mode, ".tmp-", "rename temp file");
}

}  // namespace kestrova::fsutil
