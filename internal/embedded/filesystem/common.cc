/*
 * Reads whole files and replaces them by way of a temporary file, always through descriptors
 * opened below a Target's root. Reading passes through OpenRegular, which judges the opened file
 * before ReadWhole takes its bytes. WriteReplace is given no Roots and does not ask about
 * protected folders, so its Target has to be admitted for a change beforehand. Errors show the
 * path as the Target's shown field has it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/embedded/filesystem/internal.h"
#include "internal/embedded/pathx/pathx.h"
#include "internal/fsutil/fsutil.h"
#include "lib/platform/system.h"

namespace kestrova::embedded::filesystem::internal {
namespace {

base::Error notRegular(const char* op, const std::string& shown) {
  return base::Error(fmt::format("{} {}: not a regular file", op, shown));
}

// The target's folder and its last element, both below the same root.
std::pair<Target, std::string> splitTarget(const Target& t) {
  // "a/b.txt" gives the folder "a" and the name "b.txt"; "b.txt" gives "", the root itself. Only
  // rel changes, so errors about the folder still show the file's path.
  size_t slash = t.rel.rfind('/');
  Target folder = t;
  folder.rel = slash == std::string::npos ? "" : t.rel.substr(0, slash);
  return {folder, t.rel.substr(slash == std::string::npos ? 0 : slash + 1)};
}

base::Status writeAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fsutil::PathError("write", shown, errno));
    data.remove_prefix(size_t(n));
  }
  return base::Ok();
}

}  // namespace

// Compares text only, so both paths must be absolute and clean. The slash test keeps
// "/srv/database" out of "/srv/data": the character at index 9 is 'b'. The root "/" needs its own
// case, as "/etc" has 'e' after it.
bool IsUnder(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string ResolvePath(const std::string& path) {
  // An empty path means the home folder, or stays empty when none is known.
  if (path.empty()) {
    auto home = lib::platform::Home();
    return home ? *home : std::string();
  }
  return pathx::Expand(path);
}

mcp::CallToolResult Refuse(std::string_view prefix, const base::Error& err) {
  return ErrorResult(std::string(prefix) + err.Message());
}

base::Result<UniqueFd> OpenRegular(const Roots& roots, const Target& t, const char* op) {
  // O_NONBLOCK: a named pipe put in place of a file must not hang the call.
  ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(t, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, op));
  // The checks look at the open descriptor, not the name, so a rename after the open cannot change
  // which file was judged.
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(fsutil::PathError("stat", t.shown, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(fsutil::PathError("read", t.shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Fail(notRegular("read", t.shown));
  // The path check judged the name; a hard link gives the same file a name
  // outside the protected folders.
  if (roots.IsProtectedFile(st, t.root)) {
    return base::Fail(fmt::format("read {}: is a file of a protected folder", t.shown));
  }
  // Only the open needed O_NONBLOCK; callers get a descriptor with ordinary blocking reads.
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

base::Result<std::string> ReadWhole(const Roots& roots, const Target& t, size_t max_bytes) {
  ASSIGN_OR_RETURN(UniqueFd fd, OpenRegular(roots, t));
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fsutil::PathError("read", t.shown, errno));
    if (n == 0) return out;
    // Tested before the append, so out never exceeds the limit, even if the file grows meanwhile.
    // With a limit of 100000, a read of 65536 bytes fits and a further 40000 is refused; exactly
    // 100000 passes.
    if (out.size() + size_t(n) > max_bytes) {
      return base::Fail(
          fmt::format("{} is larger than the {}-byte read limit", t.shown, max_bytes));
    }
    out.append(buf, size_t(n));
  }
}

base::Status WriteReplace(const Target& t, std::string_view content) {
  // An empty rel is the root folder itself, which has no name to replace.
  if (t.rel.empty()) return base::Fail(fsutil::PathError("open", t.shown, EISDIR));
  auto [folder, name] = splitTarget(t);
  ASSIGN_OR_RETURN(UniqueFd dir, OpenBeneath(folder, O_PATH | O_DIRECTORY));
  struct stat st;
  bool existing = false;
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Fail(fsutil::PathError("open", t.shown, EISDIR));
    // A pipe or device is never replaced by a file; a link that appeared
    // since the check is replaced, not followed.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return base::Fail(notRegular("open", t.shown));
    existing = S_ISREG(st.st_mode);
  }
  // The temporary file lies in the target's own folder, so the rename stays within one file
  // system. O_EXCL makes a name already taken an error.
  std::string tmp = "." + name + ".tmp-" + fsutil::RandomSuffix();
  UniqueFd fd(::openat(dir.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       existing ? 0600 : 0644));
  if (!fd) return base::Fail(fsutil::PathError("open", t.shown, errno));
  auto discard = [&] { ::unlinkat(dir.Get(), tmp.c_str(), 0); };
  if (existing) {
    // The mask drops the file type bits: 0100640 becomes 0640. Until this call the copy of an
    // existing file is open to its owner alone.
    if (::fchmod(fd.Get(), st.st_mode & 07777) != 0) {
      int e = errno;
      discard();
      return base::Fail(fsutil::PathError("chmod", t.shown, e));
    }
    // Keeps the owner where we may (a file we could write but do not own).
    (void)::fchown(fd.Get(), st.st_uid, st.st_gid);
  }
  if (base::Status w = writeAll(fd.Get(), content, t.shown); !w) {
    discard();
    return w;
  }
  // The data reaches the disk before the name points to it, so a crash should not leave the name
  // on a half-written file. Release gives up the descriptor, so it is not closed twice.
  if (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) {
    int e = errno;
    discard();
    return base::Fail(fsutil::PathError("write", t.shown, e));
  }
  // The rename swaps the name in one step: others open the old content or the new, never a mix.
  // Another hard link to the old file keeps the old content.
  if (::renameat(dir.Get(), tmp.c_str(), dir.Get(), name.c_str()) != 0) {
    int e = errno;
    discard();
    return base::Fail(fsutil::PathError("write", t.shown, e));
  }
  return base::Ok();
}

}  // namespace kestrova::embedded::filesystem::internal
