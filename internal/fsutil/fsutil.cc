#include "internal/fsutil/fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "fmt/format.h"

namespace kestrova::fsutil {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

namespace {

// Go spells system error texts in lower case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string t = strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

struct Errno {
  int code;
};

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
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

std::string RandomSuffix() {
  uint32_t v = 0;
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
  if (!parent.empty() && parent != p) {
    RETURN_IF_ERROR(MkdirAll(parent.string(), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// The temporary file is "<dir>/<temp_name><random>".
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                   const std::string& temp_name, std::string_view rename_action) {
  std::filesystem::path dest(path);
  std::filesystem::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = (dir / (temp_name + RandomSuffix())).string();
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
    return Fail(Error::Wrap(PathError("write", tmp, s.error().As<Errno>()->code),
                            "write temp file"));
  }
  if (::close(fd) != 0) {
    return Fail(Error::Wrap(PathError("close", tmp, errno), "close temp file"));
  }
  if (::chmod(tmp.c_str(), mode) != 0) {
    return Fail(Error::Wrap(PathError("chmod", tmp, errno), "chmod temp file"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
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
