// read_file, read_text_file, read_multiple_files, list_directory,
// get_file_info and list_allowed_directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/internal.h"
#include "internal/embedded/filesystem/lines.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"

namespace kestrova::embedded::filesystem::internal {
namespace {

// Joins the zero-based range from `from` up to but not including `to`. The last line gets no
// newline, and an empty range gives "".
std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// The last line of a window of `limit` lines from line `start`, within n.
int64_t windowEnd(int64_t start, int64_t limit, int64_t n) {
  // Needs 1 <= start <= n, which the callers check first. A limit of 0 or less means up to the
  // last line.
  if (limit <= 0) return n;
  // Comparing against n - start avoids adding a huge limit to start, which could overflow. With n
  // 3, start 2 and limit 5, 4 >= 1 gives 3; with start 1 and limit 2, 1 >= 2 fails and gives 2.
  return limit - 1 >= n - start ? n : start + limit - 1;
}

std::string pastEnd(int64_t n, int64_t s) {
  return fmt::format("(file has {} lines; offset {} is past end)", n, s);
}

// The mode text of a file: type and mode letters (d, L, D, p, S, u,
// g, c, t) or "-", then rwx for owner, group and others.
std::string modeText(mode_t m) {
  // The leading letters add up: a character device starts with "Dc", and a folder of mode 01777
  // reads "dtrwxrwxrwx".
  std::string out;
  out.reserve(16);
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (out.empty()) out.push_back('-');
  const char* rwx = "rwxrwxrwx";
  // The bits run from the owner's read bit (i = 0, bit 8) to the others' execute bit (i = 8, bit
  // 0), so 0644 gives "rw-r--r--".
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDirSorted(int dir) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so the stream needs one of
  // its own. Opening "." anew also gives it a separate read position, which leaves the caller's
  // untouched.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(lib::proc::ErrnoError("readdir", errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(lib::proc::ErrnoError("readdir", e));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It must
  // be zero before the call, and is cleared again after each entry because fstatat may have set
  // it.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = de->d_type;
    // Some file systems do not report a type. The entry itself is then examined, without following
    // a link; if that fails too, it is listed as neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Other kinds can all pass as DT_REG, since only the folder and link flags are kept.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    out.push_back({.name = std::move(name), .is_dir = type == DT_DIR, .is_link = type == DT_LNK});
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(lib::proc::ErrnoError("readdir", e));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

ToolResult ToolSet::ReadFile(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  base::Result<Target> t = roots_.Check(p);
  if (!t) return Refuse("security: ", t.error());
  int64_t o = Integer(args, "offset").value_or(0);
  int64_t l = Integer(args, "limit").value_or(0);
  // Without a positive offset or limit the content comes back byte for byte, with its carriage
  // returns and last newline, and the length of a line does not matter. The path below works on
  // cut lines and joins them with "\n".
  if (o <= 0 && l <= 0) {
    base::Result<std::string> whole = ReadWhole(roots_, *t, kMaxReadBytes);
    if (!whole) return Refuse("read error: ", whole.error());
    return TextResult(std::move(*whole));
  }
  base::Result<UniqueFd> fd = OpenRegular(roots_, *t);
  if (!fd) return Refuse("read error: ", fd.error());
  // Even a small window reads the whole file, because the messages give the total number of lines.
  base::Result<std::vector<std::string>> lines = ReadLines(fd->Get(), kMaxReadBytes);
  if (!lines) return Refuse("scan error: ", lines.error());
  int64_t n = int64_t(lines->size());
  int64_t s = o > 0 ? o : 1;
  // This also catches an empty file: n is 0 and s at least 1.
  if (n < s) return TextResult(pastEnd(n, s));
  int64_t e = windowEnd(s, l, n);
  std::string text = joinLines(*lines, size_t(s - 1), size_t(e));
  if (e < n) text += fmt::format("\n... (showing lines {}\u2013{} of {})", s, e, n);
  return TextResult(std::move(text));
}

ToolResult ToolSet::ReadTextFile(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  base::Result<Target> t = roots_.Check(p);
  if (!t) return Refuse("security: ", t.error());
  base::Result<UniqueFd> fd = OpenRegular(roots_, *t);
  if (!fd) return Refuse("open error: ", fd.error());
  base::Result<std::vector<std::string>> lines = ReadLines(fd->Get(), kMaxReadBytes);
  if (!lines) return Refuse("scan error: ", lines.error());
  int64_t n = int64_t(lines->size());
  int64_t o = Integer(args, "offset").value_or(0);
  int64_t l = Integer(args, "limit").value_or(0);
  int64_t h = Integer(args, "head").value_or(0);
  int64_t tl = Integer(args, "tail").value_or(0);
  int64_t lo = 0, hi = n;
  bool ranged = o > 0 || l > 0;
  if (ranged) {
    int64_t s = o > 0 ? o : 1;
    if (n < s) return TextResult(pastEnd(n, s));
    lo = s - 1;
    hi = windowEnd(s, l, n);
  }
  // Head and tail act only when smaller than the window, so neither can widen it or move lo past
  // hi.
  if (h > 0 && h < hi - lo) hi = lo + h;
  if (tl > 0 && tl < hi - lo) lo = hi - tl;
  std::string text = joinLines(*lines, size_t(lo), size_t(hi));
  if (ranged && hi - lo < n)
    text += fmt::format("\n... (showing {} of {} total lines)", hi - lo, n);
  return TextResult(std::move(text));
}

ToolResult ToolSet::ReadMultipleFiles(const Json& args) const {
  auto it = args.is_object() ? args.find("paths") : args.end();
  // The object test comes before any use of `it`, so the iterator is dereferenced only when
  // "paths" was found in an object.
  if (!args.is_object() || it == args.end() || !it->is_array() || it->empty()) {
    return ErrorResult("paths parameter is required and must be a non-empty array");
  }
  std::string out;
  size_t budget = kMaxReadBytes;
  size_t i = 0;
  for (const Json& elem : *it) {
    // Skipped elements count as positions too, so the first section written starts with the
    // separator if an element before it was skipped.
    size_t pos = i++;
    if (!elem.is_string() || elem.get_ref<const std::string&>().empty()) continue;
    std::string p = ResolvePath(elem.get<std::string>());
    if (pos > 0) out += "\n---\n";
    out += "# " + p + "\n";
    base::Result<Target> t = roots_.Check(p);
    if (!t) {
      // A refused or unreadable file becomes text in its own section, and the remaining files are
      // still read.
      out += "error: security: " + t.error().Message() + "\n";
      continue;
    }
    // The limit holds for all files together, so many files cannot add up
    // to what one may not be.
    base::Result<std::string> data = ReadWhole(roots_, *t, budget);
    if (!data) {
      out += "error: " + data.error().Message() + "\n";
      continue;
    }
    // ReadWhole returns at most `budget` bytes, so this cannot wrap below zero. A failed file uses
    // up nothing.
    budget -= data->size();
    out += *data;
  }
  return TextResult(std::move(out));
}

ToolResult ToolSet::ListDirectory(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  base::Result<Target> t = roots_.Check(p);
  if (!t) return Refuse("security: ", t.error());
  base::Result<UniqueFd> dir = OpenBeneath(*t, O_RDONLY | O_DIRECTORY);
  if (!dir) return Refuse("readdir error: ", dir.error());
  base::Result<std::vector<DirEntry>> entries = ReadDirSorted(dir->Get());
  if (!entries) return Refuse("readdir error: ", entries.error());
  if (entries->empty()) return TextResult("(empty directory: " + p + ")");
  std::string out;
  for (const DirEntry& e : *entries) {
    // The label describes the entry itself, so a link to a folder is shown as a file.
    out.append(e.is_dir ? "[DIR]  " : "[FILE] ");
    out.append(e.name);
    out.push_back('\n');
  }
  return TextResult(std::move(out));
}

ToolResult ToolSet::GetFileInfo(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  base::Result<Target> t = roots_.Check(p);
  if (!t) return Refuse("security: ", t.error());
  // O_PATH gets a descriptor without opening the content, so a pipe does not block and no read
  // permission on the file is needed. The fstat below then describes the very object that was
  // opened.
  base::Result<UniqueFd> fd = OpenBeneath(*t, O_PATH, 0, "stat");
  struct stat st;
  if (!fd) return Refuse("stat error: ", fd.error());
  if (::fstat(fd->Get(), &st) != 0) {
    return Refuse("stat error: ", fsutil::PathError("stat", p, errno));
  }
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The ordered object keeps its keys in the order they are set here.
  lib::json::OrderedValue info = lib::json::OrderedValue::object();
  info["path"] = p;
  // Whatever is not a folder counts as a file, pipes and devices included.
  info["type"] = S_ISDIR(st.st_mode) ? "directory" : "file";
  info["size"] = int64_t(st.st_size);
  info["permissions"] = modeText(st.st_mode);
  info["modified"] = base::FormatRFC3339(mtime, base::TimeZone::Local());
  return JsonResult(info);
}

ToolResult ToolSet::ListAllowedDirectories(const Json&) const {
  std::string out;
  for (const std::string& r : roots_.Allowed()) {
    if (!out.empty()) out += '\n';
    out += r;
  }
  return TextResult(std::move(out));
}

}  // namespace kestrova::embedded::filesystem::internal
