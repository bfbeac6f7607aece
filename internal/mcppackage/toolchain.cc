/*
 * Turns a pinned release row into the path of a cached executable, downloading only when the cache
 * has none. Bun and UV choose the row and the cache path, and Ensure returns an existing file at
 * once or calls FetchPinned. That streams the archive into a temporary file while hashing it, and
 * hands it to ExtractMember only after the digest matches. ExtractMember copies the one wanted
 * member to a second temporary file and renames it into place as the last step, so an earlier
 * failure puts nothing under the final name.
 */
#include "internal/mcppackage/toolchain.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/net/status_text.h"
#include "lib/platform/home_path.h"
#include "lib/platform/system.h"
#include "lib/proc/fd.h"

namespace kestrova::mcppackage {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using lib::proc::ErrnoError;
using lib::proc::UniqueFd;

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0750;

// A temporary file "<dir>/<prefix><random>", removed when this goes away
// unless it was renamed first (then the unlink finds nothing).
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix) {
    // mkostemp overwrites the six X in place, so path holds the real name afterwards; O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open " + path, errno));
    return TempFile(UniqueFd(fd), std::move(path));
  }
  TempFile(TempFile&&) = default;
  ~TempFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.Get(); }
  const std::string& path() const { return path_; }
  Status Close() {
    // Released first so that the destructor does not close the same number again. The result
    // counts, since close can be the call that reports a failed write.
    int fd = fd_.Release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close " + path_, errno));
    return base::Ok();
  }

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// write may take fewer bytes than offered, so the loop goes on with the rest, and a call
// interrupted by a signal is repeated.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error archiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, text ? text : "archive error"));
}

bool isZip(const std::string& url) {
  // A dot before the last slash belongs to the host or a folder, so a.b/file has no ending, while
  // a/b.zip has .zip. The comparison minds letter case.
  size_t slash = url.rfind('/');
  size_t dot = url.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return url.substr(dot) == ".zip";
}

}  // namespace

Result<std::string> DefaultCacheDir() {
  ASSIGN_OR_RETURN(std::string cache, lib::platform::UserCacheDir());
  return (fs::path(cache) / "kestrova" / "local-mcp-package").string();
}

lib::net::ClientOptions DownloadClientOptions() {
  lib::net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(600);
  // Any redirect is followed, as GitHub sends release downloads on to another host; the digest
  // check in FetchPinned decides whether the bytes are used.
  opts.redirects.allow = [](std::string_view, std::string_view) { return true; };
  return opts;
}

Result<std::string> Toolchain::Bun(const base::Context& ctx, std::string_view arch) const {
  const PinnedArchive* pin = FindPin(target->bun, arch);
  const std::string& system = target->system;
  if (pin == nullptr) return Fail(fmt::format("no pinned bun for {}/{}", system, arch));
  // The version is part of the folder name, so a new version gets its own entry instead of finding
  // the old executable.
  return Ensure(ctx, fmt::format("bun {} ({}/{})", kBunVersion, system, arch),
                fmt::format("bun-{}-{}-{}/bun", kBunVersion, system, arch), *pin);
}

Result<std::string> Toolchain::UV(const base::Context& ctx) const {
  const std::string host = lib::platform::ArchName();
  const PinnedArchive* pin = FindPin(target->uv, host);
  const std::string& system = target->system;
  if (pin == nullptr) return Fail(fmt::format("no pinned uv for {}/{}", system, host));
  return Ensure(ctx, fmt::format("uv {}", kUVVersion),
                fmt::format("uv-{}-{}-{}/uv", kUVVersion, system, host), *pin);
}

Result<std::string> Toolchain::Ensure(const base::Context& ctx, std::string_view label,
                                      std::string_view rel, const PinnedArchive& pin) const {
  std::error_code ec;
  std::string path = fs::absolute(fs::path(cache_dir) / "toolchain" / rel, ec).string();
  if (ec) return Fail(ErrnoError("abs " + cache_dir, ec.value()));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  if (logf) logf(fmt::format("Fetching {} from {}", label, pin.url));
  RETURN_IF_ERROR(FetchPinned(ctx, client.get(), pin.url, pin.sha256, pin.member, path),
                  fmt::format("fetch {}", label));
  return path;
}

Status FetchPinned(const base::Context& ctx, const lib::net::Client* client, const std::string& url,
                   std::string_view sha256, const std::string& member, const std::string& dest) {
  const std::string dir = fs::path(dest).parent_path().string();
  // ExtractMember relies on this folder too: it puts its own temporary file there and does not
  // create the folder.
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, kDirMode));
  ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(dir, ".download-"));

  std::unique_ptr<lib::net::Client> own;
  if (client == nullptr) {
    own = std::make_unique<lib::net::Client>(DownloadClientOptions());
    client = own.get();
  }
  lib::crypto::Hasher hasher(lib::crypto::HashAlgorithm::kSha256);
  int64_t copied = 0;
  int status = 0;
  std::optional<Error> write_err;
  // The callbacks ask for a stop by returning false, and the reason is read below from
  // head.status, write_err or copied. A status other than 200 is turned down at the header, so
  // that an error page is not taken for the archive.
  ASSIGN_OR_RETURN(lib::net::Response head,
                   client->Stream(
                       ctx, {.method = "GET", .url = url},
                       [&](const lib::net::Response& h) {
                         status = h.status;
                         return status == 200;
                       },
                       [&](std::string_view chunk) {
                         // One byte past the limit is enough to know the archive is too large.
                         int64_t room = kMaxArchiveBytes + 1 - copied;
                         // With copied at the limit, room is 1, so copied can reach
                         // kMaxArchiveBytes + 1 but not more, and that one extra byte makes the
                         // callback return false.
                         if (static_cast<int64_t>(chunk.size()) > room)
                           chunk = chunk.substr(0, room);
                         if (auto w = writeAll(tmp.fd(), chunk, tmp.path()); !w) {
                           write_err = w.error();
                           return false;
                         }
                         // Hashes exactly the bytes written, so the digest speaks for the file
                         // that is extracted.
                         hasher.Update(chunk);
                         copied += static_cast<int64_t>(chunk.size());
                         return copied <= kMaxArchiveBytes;
                       }));
  if (head.status != 200) {
    return Fail(fmt::format("GET {}: {}", url, lib::net::StatusCodeText(head.status)));
  }
  // Comes before the digest check, or a full disk would show up as a wrong digest.
  if (write_err) return Fail(*write_err);
  if (copied > kMaxArchiveBytes) {
    return Fail(fmt::format("{} is larger than {} bytes", url, kMaxArchiveBytes));
  }
  std::string got = lib::base::HexEncode(hasher.Finish());
  if (got != sha256) {
    return Fail(fmt::format("{} has sha256 {}, expected {}; refusing to use it", url, got, sha256));
  }
  // Writing left the offset at the end, and libarchive reads from where the descriptor stands.
  if (::lseek(tmp.fd(), 0, SEEK_SET) < 0) return Fail(ErrnoError("seek " + tmp.path(), errno));
  return ExtractMember(tmp.fd(), copied, url, member, dest);
}

Status ExtractMember(int fd, int64_t size, const std::string& url, const std::string& member,
                     const std::string& dest) {
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  const bool zip = isZip(url);
  if (zip) {
    // This reader looks up the directory at the end of a zip, so fd must be seekable.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  (void)size;  // the file's own length bounds the reads
  if (archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), zip ? "read zip" : "read tar.gz"));
  }
  bool found = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError(a.get(), "read archive"));
    const char* name = archive_entry_pathname(entry);
    // The whole path must match: uv does not match dir/uv.
    if (name == nullptr || member != name) continue;
    // A tar may hold the name as a link before the file itself.
    if (!zip && archive_entry_filetype(entry) != AE_IFREG) continue;
    found = true;
    break;
  }
  if (!found) return Fail(fmt::format("{} has no {}", url, member));

  const std::string dir = fs::path(dest).parent_path().string();
  // Made beside dest, because rename cannot move a file across file systems.
  ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(dir, ".extract-"));
  int64_t written = 0;
  char buf[64 << 10];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(archiveError(a.get(), fmt::format("read {}", member)));
    // A member cut at the limit would be cached for good as a broken tool.
    if (written + n > kMaxArchiveBytes) {
      return Fail(
          fmt::format("{}: member {} is larger than {} bytes", url, member, kMaxArchiveBytes));
    }
    RETURN_IF_ERROR(writeAll(tmp.fd(), std::string_view(buf, static_cast<size_t>(n)), tmp.path()));
    written += n;
  }
  // mkostemp creates the file for its owner alone and without execute permission.
  if (::fchmod(tmp.fd(), 0755) != 0) return Fail(ErrnoError("chmod " + tmp.path(), errno));
  // Closed before the rename, so a late write error stops the file from getting its final name.
  RETURN_IF_ERROR(tmp.Close());
  // Replaces a file already at dest in one step, so another run sees the old or the new
  // executable, not a partial one.
  if (::rename(tmp.path().c_str(), dest.c_str()) != 0) {
    return Fail(ErrnoError("rename " + tmp.path() + " " + dest, errno));
  }
  return base::Ok();
}

}  // namespace kestrova::mcppackage
