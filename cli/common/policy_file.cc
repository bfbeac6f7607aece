#include "cli/common/policy_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "lib/base/error.h"

namespace kestrova::cli::common {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;

lib::base::Replaceable<std::function<int(int)>>& PolicyFileSyncSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<int(int)>>(
      [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; });
  return *seam;
}

Status WritePolicyFileAtomically(const std::string& dir, const std::string& path,
                                 std::string_view data, std::string_view tmp_template,
                                 int suffix_len, std::string_view what,
                                 std::string_view create_hint) {
  std::string tmp = dir + "/" + std::string(tmp_template);
  int fd = ::mkstemps(tmp.data(), suffix_len);
  if (fd < 0)
    return Fail(Error::Wrap(fsutil::PathError("create", tmp, errno),
                            fmt::format("install {}{}", what, create_hint)));
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{tmp};
  auto fail = [&](std::string_view action, int err) {
    ::close(fd);
    return Status(Fail(Error::Wrap(fsutil::PathError("", tmp, err), action)));
  };
  if (::fchmod(fd, 0644) != 0) return fail(fmt::format("set {} permissions", what), errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("write {}", what), errno);
    off += static_cast<size_t>(n);
  }
  if (int err = PolicyFileSyncSeam().Get()(fd); err != 0)
    return fail(fmt::format("sync {}", what), err);
  if (::close(fd) != 0)
    return Fail(Error::Wrap(fsutil::PathError("close", tmp, errno), fmt::format("close {}", what)));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Fail(
        Error::Wrap(fsutil::PathError("rename", tmp, errno), fmt::format("install {}", what)));
  cleanup.path.clear();
  return Ok();
}

}  // namespace kestrova::cli::common
