// directory_tree, search_files and grep_files: walks that never follow a
// link into a folder and never enter a hidden or protected one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/glob.h"
#include "internal/embedded/filesystem/internal.h"
#include "internal/embedded/filesystem/lines.h"
#include "internal/embedded/pathx/pathx.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::filesystem::internal {
namespace {

// The root's own entries are depth 0, so names down to depth 10 are listed, the last ones indented
// by 20 spaces.
constexpr int kMaxTreeDepth = 10;
constexpr int kMaxTreeEntries = 2000;
constexpr size_t kMaxSearchResults = 500;
constexpr int64_t kDefaultGrepResults = 500;
constexpr size_t kBinaryProbe = 512;

// Keeps the spelling the agent used, link names included, while resolvedChild() below extends the
// real path that IsProtected is asked about.
std::string childPath(const std::string& dir, const std::string& child) {
  return pathx::Clean(dir + "/" + child);
}

std::string resolvedChild(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

// The last element of a path: trailing slashes dropped, "/" for the root,
// "." for an empty path.
std::string baseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool hiddenFolder(const std::string& name) { return name.size() > 1 && name[0] == '.'; }

bool excluded(const std::vector<std::string>& patterns, const std::string& name) {
  for (const std::string& pat : patterns) {
    if (glob::Match(pat, name)) return true;
  }
  return false;
}

struct WalkEntry {
  std::string path;  // as the agent will read it
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  // Borrowed: the walk closes it when it leaves that folder, so it must not be kept past the
  // visit.
  int folder = -1;  // the open folder holding it; -1 for the walk's root
};

enum class Next { kContinue, kStop };
using Visit = std::function<Next(const WalkEntry&)>;

// Visits a tree in sorted order, each folder before its contents, and opens each inner folder from
// its parent's descriptor. Folders that cannot be read are passed over in silence, while a
// cancelled context makes Walk fail. ctx and roots are held by reference and must outlive the
// walker.
class Walker {
 public:
  Walker(const base::Context& ctx, const Roots& roots, Visit visit)
      : ctx_(ctx), roots_(roots), visit_(std::move(visit)) {}

  // Walks the tree at `p`, the resolvePath form of `t`.
  base::Status Walk(const std::string& p, const Target& t) {
    ASSIGN_OR_RETURN(std::string abs, Absolute(p));
    struct stat st;
    // lstat, so a link given as the start counts as a link and is visited but not entered. A
    // missing path ends well with no visits, and callers then report that nothing matched.
    if (::lstat(abs.c_str(), &st) != 0) return base::Ok();
    WalkEntry root{.path = p,
                   .name = baseName(p),
                   .is_dir = S_ISDIR(st.st_mode),
                   .is_link = S_ISLNK(st.st_mode)};
    if (root.is_dir && hiddenFolder(root.name)) return base::Ok();
    if (visit_(root) == Next::kStop || !root.is_dir) return base::Ok();
    base::Result<UniqueFd> dir = OpenBeneath(t, O_RDONLY | O_DIRECTORY);
    if (!dir) return base::Ok();
    root_ = t.root;
    walkFolder(dir->Get(), p, t.resolved);
    // A false from walkFolder can mean a full result or a cancelled context; only the context
    // tells which.
    if (auto err = ctx_.Err()) return base::Fail(*err);
    return base::Ok();
  }

 private:
  // Returns false when the whole walk must end, true when just this folder is done or could not be
  // read. `path` and `resolved` name the same folder in two ways and grow side by side.
  bool walkFolder(int fd, const std::string& path, const std::string& resolved) {
    base::Result<std::vector<DirEntry>> entries = ReadDirSorted(fd);
    if (!entries) return true;
    for (const DirEntry& e : *entries) {
      if (ctx_.Done()) return false;
      // Skipped before the visit, so a hidden folder's name is not reported either. Hidden files
      // such as .ci.yaml are. A protected folder, by contrast, is reported further down and then
      // not entered.
      if (e.is_dir && hiddenFolder(e.name)) continue;
      WalkEntry entry{.path = childPath(path, e.name),
                      .name = e.name,
                      .is_dir = e.is_dir,
                      .is_link = e.is_link,
                      .folder = fd};
      if (visit_(entry) == Next::kStop) return false;
      if (!e.is_dir) continue;
      std::string inner = resolvedChild(resolved, e.name);
      if (roots_.IsProtected(inner, root_)) continue;
      // Opened by name from the folder already held, with O_NOFOLLOW: if the entry has turned into
      // a link since the listing, the open fails and the entry is passed over.
      UniqueFd sub(::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      if (!walkFolder(sub.Get(), entry.path, inner)) return false;
    }
    return true;
  }

  const base::Context& ctx_;
  const Roots& roots_;
  Visit visit_;
  std::string root_;  // the root that admitted the walk
};

// --- directory_tree ----------------------------------------------------------

struct Tree {
  const base::Context& ctx;
  const Roots& roots;
  const std::vector<std::string>& exclude;
  std::string root;  // the root that admitted the tree
  std::string out;
  int count = 0;

  // Appends one line per entry, two spaces deeper per level. out and count are shared by the whole
  // recursion, so the limit holds for the tree and not per folder.
  void Build(int fd, const std::string& resolved, const std::string& indent, int depth) {
    if (depth > kMaxTreeDepth || count >= kMaxTreeEntries || ctx.Done()) return;
    base::Result<std::vector<DirEntry>> entries = ReadDirSorted(fd);
    if (!entries) return;
    for (const DirEntry& e : *entries) {
      if (count >= kMaxTreeEntries) break;
      // Comes before the count, so an excluded entry takes no room, and before the descent, so its
      // contents go with it.
      if (excluded(exclude, e.name)) continue;
      ++count;
      if (!e.is_dir) {
        out += indent + e.name + "\n";
        continue;
      }
      out += indent + e.name + "/\n";
      std::string inner = resolvedChild(resolved, e.name);
      // The name is already written at this point: a folder too deep or protected is listed but
      // not opened.
      if (depth + 1 > kMaxTreeDepth || roots.IsProtected(inner, root)) continue;
      UniqueFd sub(::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) Build(sub.Get(), inner, indent + "  ", depth + 1);
    }
  }
};

// --- grep_files --------------------------------------------------------------

// The parse errors agents see: "error parsing regexp: <what>: `<arg>`".
std::string regexError(const RE2& re) {
  const char* what = "invalid regexp";
  switch (re.error_code()) {
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
    default: break;
  }
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
}

// Collects one file's output lines within the room left; `full` once a
// line was due that did not fit.
class FileOutput {
 public:
  FileOutput(size_t room_lines, size_t room_bytes)
      : lines_left_(room_lines), bytes_left_(room_bytes) {}

  void Emit(std::string line) {
    if (full_) return;
    // Full means a line was refused, not that the room is used up: five lines into a room of five
    // leave it false. The extra byte is the newline that joins lines. Once full, shorter lines are
    // refused too, so the output has no gaps.
    if (lines_left_ == 0 || line.size() + 1 > bytes_left_) {
      full_ = true;
      return;
    }
    --lines_left_;
    bytes_left_ -= line.size() + 1;
    lines_.push_back(std::move(line));
  }
  void MarkFull() { full_ = true; }
  bool full() const { return full_; }
  size_t bytes_left() const { return bytes_left_; }
  std::vector<std::string>& lines() { return lines_; }

 private:
  size_t lines_left_;
  size_t bytes_left_;
  bool full_ = false;
  std::vector<std::string> lines_;
};

// One match with its context: written as soon as it is the oldest open one.
struct Block {
  std::vector<std::string> lines;
  // Lines still to come after the match; the block is finished at zero.
  int64_t after_left = 0;
  size_t bytes = 0;
};

// The output lines of one open file, or nothing when any read failed.
std::optional<FileOutput> grepFile(const base::Context& ctx, int fd, std::string probe,
                                   const std::string& path, const RE2& re, int64_t c,
                                   FileOutput out) {
  // The probe's bytes are already gone from fd, so the reader has to start with them.
  LineReader reader(fd, std::move(probe));
  std::string line;
  int64_t j = 0;
  auto fmtLine = [&](int64_t k, char sep, const std::string& text) {
    return fmt::format("{}{}{}{}{}", path, sep, k, sep, text);
  };
  if (c < 1) {
    while (reader.Next(&line)) {
      ++j;
      if ((j & 0xFFF) == 0 && ctx.Done()) return std::nullopt;
      // Goes on reading when full, because a read error further down discards the whole file's
      // output.
      if (!out.full() && RE2::PartialMatch(line, re))
        out.Emit(fmt::format("{}:{}:{}", path, j, line));
    }
    if (reader.Err()) return std::nullopt;
    return out;
  }
  // Blocks are never merged: each match writes its own c lines before and
  // after. The oldest open block writes straight through; the ones behind
  // it wait, within the byte room, so memory stays bounded.
  std::deque<std::pair<int64_t, std::string>> before;
  size_t before_bytes = 0;
  bool lost = false;
  int64_t lost_before = 0;  // the last line dropped from `before` for room
  std::deque<Block> open;
  size_t waiting_bytes = 0;
  bool closing = false;  // no more blocks: the room is spent
  // Adds a line to open block `index`; the head writes it at once. Blocks
  // behind the head that no longer fit the room are dropped.
  auto add = [&](size_t index, std::string text) {
    // The block may be gone: an earlier add in the same loop can drop every block behind the head.
    if (index >= open.size()) return;
    if (index == 0) {
      out.Emit(std::move(text));
      return;
    }
    Block& b = open[index];
    b.bytes += text.size() + 1;
    waiting_bytes += text.size() + 1;
    b.lines.push_back(std::move(text));
    // Blocks are written in order, so once one is dropped no later one may be written: closing
    // stops new blocks and the head alone runs to its end.
    if (waiting_bytes > out.bytes_left()) {
      closing = true;
      while (open.size() > 1) {
        waiting_bytes -= open.back().bytes;
        open.pop_back();
      }
    }
  };
  auto finishFront = [&] {
    out.Emit("--");
    open.pop_front();
    if (open.empty()) return;
    Block& next = open.front();
    waiting_bytes -= next.bytes;
    for (std::string& l : next.lines) out.Emit(std::move(l));
    next.lines.clear();
    next.bytes = 0;
  };
  while (reader.Next(&line)) {
    ++j;
    if ((j & 0xFFF) == 0 && ctx.Done()) return std::nullopt;
    if (out.full()) continue;  // read on only to learn whether the file fails
    for (size_t i = 0; i < open.size(); ++i) {
      --open[i].after_left;
      add(i, fmtLine(j, '-', line));  // may drop blocks from i on
    }
    while (!open.empty() && open.front().after_left == 0) finishFront();
    // The cut waits for the head to finish, so that the last block is not broken off because of a
    // dropped one behind it.
    if (closing && open.empty()) {
      out.MarkFull();  // a dropped block's lines were due
      continue;
    }
    if (!closing && RE2::PartialMatch(line, re)) {
      if (lost && lost_before >= j - c) {
        closing = true;
        if (open.empty()) out.MarkFull();
      } else {
        open.push_back(Block{.after_left = c});
        size_t at = open.size() - 1;
        for (const auto& [k, text] : before) {
          if (k >= j - c) add(at, fmtLine(k, '-', text));
        }
        if (!closing) add(at, fmtLine(j, ':', line));
      }
    }
    // Stored after the match test, so a line is not its own context.
    before.emplace_back(j, line);
    before_bytes += line.size();
    while (int64_t(before.size()) > c || (before_bytes > out.bytes_left() && !before.empty())) {
      // A line older than the last c is dropped as a matter of course; only one dropped while
      // still within c counts as lost.
      if (int64_t(before.size()) <= c) {
        lost = true;
        lost_before = before.front().first;
      }
      before_bytes -= before.front().second.size();
      before.pop_front();
    }
  }
  if (reader.Err()) return std::nullopt;
  while (!open.empty() && !out.full()) finishFront();
  // A dropped block's lines never reached Emit, so fullness has to be set by hand.
  if (closing) out.MarkFull();
  return out;
}

}  // namespace

ToolResult ToolSet::DirectoryTree(const base::Context& ctx, const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  std::vector<std::string> exclude = StringList(args, "excludePatterns");
  base::Result<Target> t = roots_.Check(p);
  if (!t) return Refuse("security: ", t.error());
  // A path that cannot be opened as a folder, such as a plain file, gives an empty tree and no
  // error.
  Tree tree{.ctx = ctx, .roots = roots_, .exclude = exclude, .root = t->root};
  // The root is opened as a folder, through a link too.
  if (base::Result<UniqueFd> dir = OpenBeneath(*t, O_RDONLY | O_DIRECTORY)) {
    tree.Build(dir->Get(), t->resolved, "", 0);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  // Build stops at the limit without looking further, so a tree of exactly 2000 entries gets the
  // note as well.
  if (tree.count >= kMaxTreeEntries) {
    tree.out += fmt::format("\n... truncated at {} entries\n", kMaxTreeEntries);
  }
  return TextResult(std::move(tree.out));
}

ToolResult ToolSet::SearchFiles(const base::Context& ctx, const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  std::string pattern = StringArg(args, "pattern");
  if (pattern.empty()) return ErrorResult("pattern parameter is required");
  base::Result<Target> t = roots_.Check(p);
  if (!t) return Refuse("security: ", t.error());
  std::vector<std::string> found;
  Walker walker(ctx, roots_, [&](const WalkEntry& e) {
    if (glob::Match(pattern, e.name)) found.push_back(e.path);
    return found.size() >= kMaxSearchResults ? Next::kStop : Next::kContinue;
  });
  RETURN_IF_ERROR(walker.Walk(p, *t));
  if (found.empty()) {
    return TextResult(fmt::format("no files matching {} in {}", base::Quote(pattern), p));
  }
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) out += (i ? "\n" : "") + found[i];
  if (found.size() >= kMaxSearchResults) {
    out += fmt::format("\n... truncated at {} results", kMaxSearchResults);
  }
  return TextResult(std::move(out));
}

ToolResult ToolSet::GrepFiles(const base::Context& ctx, const Json& args) const {
  std::string p = ResolvePath(StringArg(args, "path"));
  std::string pattern = StringArg(args, "pattern");
  std::string file_glob = StringArg(args, "glob");
  bool fold = Flag(args, "case_insensitive");
  int64_t c = Integer(args, "context_lines").value_or(0);
  int64_t m = Integer(args, "max_results").value_or(0);
  if (m <= 0) m = kDefaultGrepResults;
  if (pattern.empty()) return ErrorResult("pattern parameter is required");
  base::Result<Target> t = roots_.Check(p);
  if (!t) return Refuse("security: ", t.error());
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(fold ? "(?i)" + pattern : pattern, options);
  if (!re.ok()) return ErrorResult("invalid regex: " + regexError(re));

  std::vector<std::string> results;
  size_t bytes = 0;
  bool truncated = false;
  Walker walker(ctx, roots_, [&](const WalkEntry& e) {
    if (e.is_dir) return Next::kContinue;
    if (!file_glob.empty() && !glob::Match(file_glob, e.name)) return Next::kContinue;
    UniqueFd fd;
    if (e.is_link || e.folder < 0) {
      // Read through a link only where the link leads inside the roots.
      base::Result<Target> target = roots_.Check(e.path);
      if (!target) return Next::kContinue;
      base::Result<UniqueFd> opened = OpenRegular(roots_, *target);
      if (!opened) return Next::kContinue;
      fd = std::move(*opened);
    } else {
      // An entry the folder lists as plain is opened from that folder's descriptor. O_NOFOLLOW
      // fails if it has become a link, O_NONBLOCK keeps a pipe without a writer from blocking the
      // open, and fstat then looks at the very file that was opened.
      fd = UniqueFd(::openat(e.folder, e.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st;
      if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Next::kContinue;
      if (roots_.IsProtectedFile(st, t->root)) return Next::kContinue;
    }
    std::string probe(kBinaryProbe, '\0');
    ssize_t n = ::read(fd.Get(), probe.data(), probe.size());
    if (n <= 0) return Next::kContinue;
    // Must come before the search for zero bytes: the unused tail of the buffer is filled with
    // them, and any file shorter than 512 bytes would pass for binary.
    probe.resize(size_t(n));
    if (probe.find('\0') != std::string::npos) return Next::kContinue;
    // bytes counts lines as FileOutput does, text plus newline, so it cannot exceed kMaxReadBytes
    // and the subtraction does not wrap.
    FileOutput room(size_t(m) > results.size() ? size_t(m) - results.size() : 0,
                    kMaxReadBytes - bytes);
    std::optional<FileOutput> out =
        grepFile(ctx, fd.Get(), std::move(probe), e.path, re, c, std::move(room));
    if (!out) return Next::kContinue;
    for (std::string& l : out->lines()) {
      bytes += l.size() + 1;
      results.push_back(std::move(l));
    }
    if (out->full()) {
      truncated = true;
      return Next::kStop;
    }
    return Next::kContinue;
  });
  RETURN_IF_ERROR(walker.Walk(p, *t));
  // If the first line due does not fit the room, there are no results although something matched,
  // so the note is given instead of "no matches".
  if (results.empty() && !truncated) {
    return TextResult(fmt::format("no matches for {} in {}", base::Quote(pattern), p));
  }
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) out += (i ? "\n" : "") + results[i];
  if (truncated) out += fmt::format("\n... truncated at {} results", m);
  return TextResult(std::move(out));
}

}  // namespace kestrova::embedded::filesystem::internal
