// write_file, edit_file, delete_file, create_directory and move_file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/internal.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::filesystem::internal {
namespace {

// The folder a target sits in, below the same root.
Target folderOf(const Target& t) {
  Target f = t;
  size_t slash = t.rel.rfind('/');
  // "a/b.txt" gives "a". A name with no slash gives the empty path, which stands for the root
  // itself.
  f.rel = slash == std::string::npos ? "" : t.rel.substr(0, slash);
  return f;
}

// Splits at newlines and keeps what follows the last one, so n newlines give n + 1 pieces.
// "a\nb\nc\n" gives four, the last empty, and empty text gives one empty piece.
std::vector<std::string> splitPieces(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
}

// Joins pieces from up to but not including to, with newlines only between them. Joining the full
// range of a split restores the text exactly, final newline included.
std::string joinPieces(const std::vector<std::string>& pieces, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += pieces[i];
  }
  return out;
}

// One edit applied to `text`, or the edit's error text.
base::Status applyEdit(const Json& edit, std::string* text) {
  int64_t s = Integer(edit, "startLine").value_or(0);
  int64_t e = Integer(edit, "endLine").value_or(0);
  std::string replacement = StringArg(edit, "newText");
  std::string old = StringArg(edit, "oldText");
  // A positive startLine selects line mode even when oldText is also present; oldText is then
  // ignored.
  if (s > 0) {
    std::vector<std::string> pieces = splitPieces(*text);
    int64_t k = int64_t(pieces.size());
    if (k < s) return base::Fail(fmt::format("startLine {} is past end of file ({} lines)", s, k));
    // An endLine that is missing or below 1 means the single line startLine. One past the end is
    // cut to the last piece, while one before startLine is refused.
    int64_t u = e >= 1 ? e : s;
    if (u > k) u = k;
    if (u < s) return base::Fail(fmt::format("startLine {} is after endLine {}", s, u));
    std::string out;
    if (s > 1) out = joinPieces(pieces, 0, size_t(s - 1)) + "\n";
    out += replacement;
    if (u < k) out += "\n" + joinPieces(pieces, size_t(u), size_t(k));
    *text = std::move(out);
    return base::Ok();
  }
  if (old.empty()) {
    return base::Fail(
        "each edit must provide either oldText (exact match) or startLine (line range)");
  }
  // Only the first match is replaced. Changing a later one needs a longer oldText that is unique
  // to it.
  size_t at = text->find(old);
  if (at == std::string::npos) {
    std::string shown = old.size() > 80 ? old.substr(0, 80) + "..." : old;
    return base::Fail("oldText not found in file: " + base::Quote(shown));
  }
  text->replace(at, old.size(), replacement);
  return base::Ok();
}

}  // namespace

ToolResult ToolSet::WriteFile(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  std::string content = StringArg(args, "content");
  base::Result<Target> t = roots_.CheckChange(p);
  if (!t) return Refuse("security: ", t.error());
  // An empty rel is the root itself, which has no folder below the root to create.
  if (!t->rel.empty()) {
    if (base::Status made = MkdirAllBeneath(folderOf(*t)); !made) {
      return Refuse("mkdir error: ", made.error());
    }
  }
  if (base::Status w = WriteReplace(*t, content); !w) return Refuse("write error: ", w.error());
  return TextResult(fmt::format("wrote {} bytes to {}", content.size(), p));
}

// Applies the edits in order to a copy in memory and writes once at the end, so a failing edit
// leaves the file untouched. Each edit sees the result of those before it, so line numbers refer
// to the text as already changed.
ToolResult ToolSet::EditFile(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  base::Result<Target> t = roots_.CheckChange(p);
  if (!t) return Refuse("security: ", t.error());
  base::Result<std::string> text = ReadWhole(roots_, *t, kMaxReadBytes);
  if (!text) return Refuse("read error: ", text.error());
  auto it = args.is_object() ? args.find("edits") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_array() || it->empty()) {
    return ErrorResult("edits parameter is required and must be a non-empty array");
  }
  bool dry = Flag(args, "dryRun");
  int applied = 0;
  for (const Json& edit : *it) {
    // Elements that are not objects are skipped and left out of the count.
    if (!edit.is_object()) continue;
    if (base::Status s = applyEdit(edit, &*text); !s) return ErrorResult(s.error().Message());
    ++applied;
  }
  // Comes after the loop, so a dry run reports the same edit errors as a real one.
  if (dry) return TextResult(fmt::format("dry run: {} edit(s) would be applied to {}", applied, p));
  if (base::Status w = WriteReplace(*t, *text); !w) return Refuse("write error: ", w.error());
  return TextResult(fmt::format("applied {} edit(s) to {}", applied, p));
}

ToolResult ToolSet::DeleteFile(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  base::Result<Target> t = roots_.CheckChange(p);
  if (!t) return Refuse("security: ", t.error());
  // O_PATH gives a handle that is enough for fstat without opening the file for reading. A link to
  // a folder is seen as a folder here and refused.
  base::Result<UniqueFd> fd = OpenBeneath(*t, O_PATH, 0, "stat");
  if (!fd) return Refuse("stat error: ", fd.error());
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0)
    return Refuse("stat error: ", fsutil::PathError("stat", p, errno));
  if (S_ISDIR(st.st_mode)) {
    return ErrorResult(
        "delete_file cannot delete directories; move files out first or use the shell provider");
  }
  // The entry itself goes (a link, not what it leads to), so its folder
  // must be inside the roots too.
  base::Result<Entry> entry = roots_.CheckEntry(p);
  if (!entry) return Refuse("security: ", entry.error());
  base::Result<UniqueFd> folder = OpenFolder(*entry);
  if (!folder) return Refuse("delete error: ", folder.error());
  // With flags 0, unlinkat removes a file or a link but not a directory.
  if (::unlinkat(folder->Get(), entry->name.c_str(), 0) != 0) {
    return Refuse("delete error: ", fsutil::PathError("remove", p, errno));
  }
  return TextResult("deleted " + p);
}

ToolResult ToolSet::CreateDirectory(const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  base::Result<Target> t = roots_.CheckChange(p);
  if (!t) return Refuse("security: ", t.error());
  if (base::Status made = MkdirAllBeneath(*t); !made) return Refuse("mkdir error: ", made.error());
  return TextResult("created directory: " + p);
}

// Checks both paths as entries, a name within a folder, so a link is moved itself and not its
// target.
ToolResult ToolSet::MoveFile(const Json& args) const {
  std::string s = ResolvePath(StringArg(args, "source"));
  std::string d = ResolvePath(StringArg(args, "destination"));
  base::Result<Entry> from = roots_.CheckEntry(s);
  if (!from) return Refuse("security (source): ", from.error());
  base::Result<Entry> to = roots_.CheckEntry(d);
  if (!to) return Refuse("security (destination): ", to.error());
  auto linkError = [&](int err) {
    return ErrorResult(
        fmt::format("move error: rename {} {}: {}", s, d, lib::proc::ErrnoText(err)));
  };
  base::Result<UniqueFd> sdir = OpenFolder(*from);
  if (!sdir) return Refuse("move error: ", sdir.error());
  base::Result<UniqueFd> ddir = OpenFolder(*to);
  if (!ddir) return Refuse("move error: ", ddir.error());
  // A folder at the destination is never replaced, not even an empty one.
  struct stat dst, src;
  // If this stat fails, commonly because nothing is there yet, renameat below decides the outcome.
  if (::fstatat(ddir->Get(), to->name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(dst.st_mode)) {
    if (::fstatat(sdir->Get(), from->name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) {
      return linkError(errno);
    }
    // Equal device and inode numbers mean both paths name one folder. Identical path strings still
    // give "file exists"; differing ones go on to renameat.
    bool same = src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
    if (s == d || !same) return linkError(EEXIST);
  }
  if (::renameat(sdir->Get(), from->name.c_str(), ddir->Get(), to->name.c_str()) != 0) {
    return linkError(errno);
  }
  return TextResult(fmt::format("moved {} \u2192 {}", s, d));
}

}  // namespace kestrova::embedded::filesystem::internal
