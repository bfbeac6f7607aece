/*
 * Rewrites the require and import calls in a JavaScript file so that package.json files and native
 * addons can be resolved at build time. MaskJS first blanks comments, strings and regex bodies
 * without changing any offset; RewriteJS then searches the masked text for calls and reads
 * literals from the source at the same positions. Each call it handles becomes an edit with a
 * note, or a finding that says why it cannot be resolved. Edits are collected against the original
 * offsets and applied together at the end by ApplyEdits. Addons come from prebuilds/ directories
 * through FindPrebuild, and ContainedPath keeps inlined files and addons inside the root.
 */
#include "internal/mcppackage/js_rewrite.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/mcppackage/target.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "re2/re2.h"

namespace kestrova::mcppackage {

namespace fs = std::filesystem;
using base::Fail;
using base::Quote;
using base::Wrap;

namespace {

// A package file is small; a bigger one is no manifest to inline.
constexpr size_t kMaxPackageJSON = 4 << 20;
// Counted in source bytes, before Snippet collapses white space.
constexpr size_t kSnippetBytes = 120;

// Compared with the whole specifier, so a subpath such as "bindings/x" does not match.
constexpr std::array<std::string_view, 6> kNativeLoaders = {
    "bindings",         "node-gyp-build",
    "node-pre-gyp",     "@mapbox/node-pre-gyp",
    "prebuild-install", "node-gyp-build-optional-packages"};
constexpr std::array<std::string_view, 14> kRegexKeywords = {
    "return", "typeof", "instanceof", "in", "of",   "new",   "delete",
    "void",   "throw",  "case",       "do", "else", "yield", "await"};
// After one of these a slash starts a regex. ")" and "]" are absent because a slash after a value
// is a division.
constexpr std::string_view kRegexAfter = "(,=:[!&|?{};+-*%<>~^";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// A small scanner that blanks what is not code. masked_ keeps the length and line breaks of src_,
// so an offset found in one is valid in the other. The methods share pos_ and move it past what
// they consume; Code and Template call each other for nested template expressions. Run gives
// masked_ away, hence its && qualifier.
class Masker {
 public:
  explicit Masker(std::string_view src) : src_(src), masked_(src) {}

  std::string Run() && {
    Code(false);
    return std::move(masked_);
  }

 private:
  void Blank(size_t from, size_t to) {
    to = std::min(to, masked_.size());
    for (size_t i = from; i < to; ++i) {
      if (masked_[i] != '\n') masked_[i] = ' ';
    }
  }

  // Stops on the "}" that closes a template's expression when nested.
  void Code(bool nested) {
    const size_t n = src_.size();
    int depth = 0;
    while (pos_ < n) {
      const char c = src_[pos_];
      const char next = pos_ + 1 < n ? src_[pos_ + 1] : '\0';
      if (c == '/' && next == '/') {
        size_t end = src_.find('\n', pos_);
        if (end == std::string_view::npos) end = n;
        // Comments go entirely, delimiters included, whereas strings, templates and regexes keep
        // theirs, so that LiteralArg can still see the quotes.
        Blank(pos_, end);
        pos_ = end;
      } else if (c == '/' && next == '*') {
        size_t end = src_.find("*/", pos_ + 2);
        end = end == std::string_view::npos ? n : end + 2;
        Blank(pos_, end);
        pos_ = end;
      } else if (c == '"' || c == '\'') {
        Str(c);
      } else if (c == '`') {
        Template();
      } else if (c == '/' && RegexAllowed()) {
        // A failed Regex leaves pos_ where it was; without this step the loop would never get past
        // the slash.
        if (!Regex()) ++pos_;
      } else if (c == '{') {
        ++depth;
        ++pos_;
      } else if (c == '}') {
        // depth counts the braces opened inside the expression. In `${ {a: 1}.a }` the first "}"
        // brings it back to 0 and the second one returns, with pos_ still on the brace for
        // Template to skip.
        if (nested && depth == 0) return;
        --depth;
        ++pos_;
      } else {
        ++pos_;
      }
    }
  }

  // Ends at the matching quote or at a bare line break, so an unclosed quote spoils one line at
  // most. An escape skips two characters, which lets an escaped line break continue the string.
  void Str(char quote) {
    const size_t n = src_.size();
    const size_t start = pos_ + 1;
    size_t i = start;
    while (i < n && src_[i] != quote && src_[i] != '\n') i += src_[i] == '\\' ? 2 : 1;
    // An escape at the very end can push i past the text.
    i = std::min(i, n);
    Blank(start, i);
    pos_ = i < n && src_[i] == quote ? i + 1 : i;
  }

  void Template() {
    const size_t n = src_.size();
    ++pos_;
    size_t start = pos_;
    while (pos_ < n) {
      const char c = src_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else if (c == '`') {
        Blank(start, pos_);
        ++pos_;
        return;
      } else if (c == '$' && pos_ + 1 < n && src_[pos_ + 1] == '{') {
        // Blanks the literal part so far but leaves "${" visible. That is how LiteralArg tells a
        // template with an expression from a constant one.
        Blank(start, pos_);
        pos_ += 2;
        Code(true);
        if (pos_ < n) ++pos_;
        start = pos_;
      } else {
        ++pos_;
      }
    }
    // Reached when the template is never closed; a trailing escape may have moved pos_ past the
    // end.
    pos_ = n;
    Blank(start, n);
  }

  // Decides between regex and division by the last code character before the slash. It reads the
  // masked text, so comments in between count as space. In "return /x/" the word is a keyword and
  // a regex follows; in "a / b" it is not, so the slash divides.
  bool RegexAllowed() const {
    size_t i = pos_;
    while (i > 0 && IsSpace(masked_[i - 1])) --i;
    if (i == 0) return true;
    const char c = masked_[i - 1];
    if (kRegexAfter.find(c) != std::string_view::npos) return true;
    if (!IsWordChar(c)) return false;
    size_t start = i - 1;
    while (start > 0 && IsWordChar(masked_[start - 1])) --start;
    std::string_view word(masked_.data() + start, i - start);
    return std::find(kRegexKeywords.begin(), kRegexKeywords.end(), word) != kRegexKeywords.end();
  }

  bool Regex() {
    const size_t n = src_.size();
    size_t i = pos_ + 1;
    // Inside brackets a slash is an ordinary character: /[/]/ ends at the third slash.
    bool in_class = false;
    for (;;) {
      // A regex cannot span lines, so this slash was something else. Nothing has been blanked yet.
      if (i >= n || src_[i] == '\n') return false;
      const char c = src_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '/' && !in_class) {
        break;
      }
      ++i;
    }
    Blank(pos_ + 1, i);
    // Moves past the closing slash, then past flags such as "gi", which stay visible in the masked
    // text.
    ++i;
    while (i < n && IsWordChar(src_[i])) ++i;
    pos_ = i;
    return true;
  }

  std::string_view src_;
  std::string masked_;
  size_t pos_ = 0;
};

// The ")" that closes the "(" at `open`, or npos.
size_t CloseParen(std::string_view masked, size_t open) {
  int depth = 0;
  for (size_t i = open; i < masked.size(); ++i) {
    if (masked[i] == '(') {
      ++depth;
    } else if (masked[i] == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The first character at or after `from` that is no white space, or '\0'.
char NextNonSpace(std::string_view s, size_t from) {
  while (from < s.size() && IsSpace(s[from])) ++from;
  return from < s.size() ? s[from] : '\0';
}

// Whether the masked code before `pos` ends with "function", an optional
// "*" and white space: a function declared under a callable's name.
bool AfterFunctionKeyword(std::string_view masked, size_t pos) {
  size_t i = pos;
  while (i > 0 && IsSpace(masked[i - 1])) --i;
  if (i > 0 && masked[i - 1] == '*') {
    --i;
    while (i > 0 && IsSpace(masked[i - 1])) --i;
  }
  constexpr std::string_view kw = "function";
  return i >= kw.size() && masked.substr(i - kw.size(), kw.size()) == kw;
}

// Bounds of the first argument, trimmed: for "join(a, b), c" that is "join(a, b)", since a comma
// inside brackets does not count. Comments are already blanks, so they are trimmed as well. With
// no argument, start equals end.
std::pair<size_t, size_t> FirstArg(std::string_view masked, size_t start, size_t close) {
  int depth = 0;
  size_t end = close;
  for (size_t i = start; i < close; ++i) {
    const char c = masked[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      end = i;
      break;
    }
  }
  while (start < end && IsSpace(masked[start])) ++start;
  while (end > start && IsSpace(masked[end - 1])) --end;
  return {start, end};
}

// The text of an argument that is one plain string, or nullopt when it must be computed. Anything
// visible between the outer quotes disqualifies it: "a" + "b" shows its inner quotes, and a
// template shows its "${". Escapes are refused too, since the raw source would then differ from
// the string's value.
std::optional<std::string> LiteralArg(std::string_view src, std::string_view masked, size_t start,
                                      size_t end) {
  if (end < start + 2) return std::nullopt;
  const char q = masked[start];
  if ((q != '"' && q != '\'' && q != '`') || masked[end - 1] != q) return std::nullopt;
  for (size_t i = start + 1; i + 1 < end; ++i) {
    if (masked[i] != ' ' && masked[i] != '\n') return std::nullopt;
    if (src[i] == '\\' || src[i] == '\n') return std::nullopt;
  }
  // Drops both quotes: for 'ab' at 0..4 it takes 2 characters from offset 1.
  return std::string(src.substr(start + 1, end - start - 2));
}

std::string RegexEscape(std::string_view name) { return RE2::QuoteMeta(name); }

std::string JSString(std::string_view text) { return lib::json::Quote(text); }

// Shortens a call for a finding: each run of white space becomes one space, and leading and
// trailing runs vanish.
std::string Snippet(std::string_view src, size_t start, size_t end) {
  std::string_view raw = src.substr(start, std::min(kSnippetBytes, end - start));
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (IsSpace(c) || c == '\v' || c == '\f') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Compares whole pieces of a "+" list: "x64+arm64" has "arm64" but not "arm".
bool ArchListHas(std::string_view list, std::string_view arch) {
  size_t start = 0;
  for (;;) {
    size_t plus = list.find('+', start);
    if (list.substr(start, plus == std::string_view::npos ? plus : plus - start) == arch) {
      return true;
    }
    if (plus == std::string_view::npos) return false;
    start = plus + 1;
  }
}

}  // namespace

std::string MaskJS(std::string_view source) { return Masker(source).Run(); }

// Works from the last edit to the first, so a replacement of another length does not shift the
// offsets still to be used. The ranges must not overlap.
std::string ApplyEdits(std::string_view text, std::vector<JSEdit> edits) {
  std::sort(edits.begin(), edits.end(),
            [](const JSEdit& a, const JSEdit& b) { return a.start > b.start; });
  std::string out(text);
  for (const JSEdit& e : edits) out.replace(e.start, e.end - e.start, e.text);
  return out;
}

// Resolves symbolic links on both sides before comparing, so a link inside root that points
// elsewhere is refused. Both paths must exist. The result is the canonical path.
base::Result<std::string> ContainedPath(const std::string& root, const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return Fail(fmt::format("{}: {}", path, ec.message()));
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return Fail(fmt::format("{}: {}", root, ec.message()));
  const std::string r = real_root.string(), p = real.string();
  // The character after the prefix must be a slash; otherwise /b/app2/x would pass for a file in
  // /b/app.
  if (p != r && !(p.starts_with(r) && p.size() > r.size() && p[r.size()] == '/')) {
    return Fail(fmt::format("{} resolves outside the build directory", path));
  }
  return p;
}

// Specifier for target as seen from dir: /b/lib/a.node from /b/lib gives "./a.node". The "./" is
// needed because a bare name would be looked up as a package.
std::string RelRequire(const std::string& dir, const std::string& target) {
  std::error_code ec;
  // Targets arrive canonical from FindPrebuild, so dir has to be canonical too for the two to
  // share a prefix.
  fs::path folder = fs::canonical(dir, ec);
  if (ec) folder = dir;
  std::string rel = fs::path(target).lexically_relative(folder).string();
  if (rel.empty()) return target;
  if (rel.starts_with("../")) return rel;
  return "./" + rel;
}

// A path for messages. It tries the canonical root first, then root as spelled, and falls back to
// the full target, so it has no failure to report.
std::string MustRel(const std::string& root, const std::string& target) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (!ec) {
    std::string rel = fs::path(target).lexically_relative(real_root).string();
    if (!rel.empty() && !rel.starts_with("..")) return rel;
  }
  std::string rel = fs::path(target).lexically_relative(root).string();
  return rel.empty() ? target : rel;
}

// Parses the file and prints it again, so what lands in the script is known to be JSON. An object
// or null is accepted.
base::Result<std::string> InlinePackageJSON(const std::string& root, const std::string& dir,
                                            const std::string& specifier) {
  auto path = ContainedPath(root, (fs::path(dir) / specifier).string());
  if (!path) return Fail(Wrap(path.error(), fmt::format("require({})", Quote(specifier))));
  const std::string what = fmt::format("require({}) cannot be inlined", Quote(specifier));
  auto text = fsutil::ReadRegularFile(*path, kMaxPackageJSON);
  if (!text) return Fail(Wrap(text.error(), what));
  auto value = lib::json::Parse(*text);
  if (!value) return Fail(Wrap(value.error(), what));
  if (!value->is_object() && !value->is_null()) {
    return Fail(what + ": not a JSON object");
  }
  return lib::json::Marshal(*value);
}

// Resolves the few forms of folder argument that need no JavaScript evaluation: __dirname, a join
// with "..", and __dirname + '/..'. With dir /b/pkg/lib, path.join(__dirname, '..') gives /b/pkg.
// Anything else returns false and leaves out untouched.
bool GypBuildDir(const std::string& dir, std::string_view arg, std::string* out) {
  static const RE2* re = new RE2(
      R"re((?:(__dirname)|(?:[A-Za-z_$][\w$]*\.)?join\(\s*__dirname\s*,\s*['"](\.\.(?:/\.\.)*)['"]\s*\)|__dirname\s*\+\s*['"]/(\.\.(?:/\.\.)*)['"]))re");
  std::string plain, joined, added;
  if (!RE2::FullMatch(arg, *re, &plain, &joined, &added)) return false;
  const std::string& up = !joined.empty() ? joined : added;
  *out = up.empty() ? dir : (fs::path(dir) / up).lexically_normal().string();
  while (out->size() > 1 && out->ends_with('/')) out->pop_back();
  return true;
}

// Picks the one addon in a prebuild folder. A single name containing "napi" wins over the others;
// without one, a single .node file is taken. No file at all gives an empty string, so the caller
// can try the next folder, while a real choice between several is an error. Symbolic links are
// skipped.
base::Result<std::string> PickNodeFile(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".node") && it->symlink_status(ec).type() == fs::file_type::regular) {
      names.push_back(name);
    }
  }
  if (ec) return Fail(fmt::format("read {}: {}", dir, ec.message()));
  // Directory order is unspecified; sorting keeps the error text stable.
  std::sort(names.begin(), names.end());
  std::vector<std::string> napi;
  for (const std::string& n : names) {
    if (n.find("napi") != std::string::npos) napi.push_back(n);
  }
  if (napi.size() == 1) return (fs::path(dir) / napi[0]).string();
  if (napi.empty() && names.size() == 1) return (fs::path(dir) / names[0]).string();
  if (names.empty()) return std::string();
  return Fail(fmt::format(
      "{} holds several .node builds ({}); cannot tell which one node-gyp-build would load", dir,
      fmt::join(names, ", ")));
}

// Climbs from start to the nearest folder with a prebuilds/ directory and returns a matching addon
// as a canonical path. That nearest directory is decisive: if it has no fitting build, the search
// fails instead of going higher. An empty file_name means any .node file, chosen by PickNodeFile.
base::Result<std::string> FindPrebuild(const std::string& root, const std::string& start,
                                       std::string_view arch, const std::string& file_name) {
  // Prebuild folders use Node's name for the architecture, so amd64 is looked up as x64.
  const std::string addon_arch = arch == "amd64" ? "x64" : std::string(arch);
  const std::string prefix = BuildTarget().prebuild_os + "-";
  fs::path cur = start;
  for (;;) {
    std::error_code ec;
    const fs::path prebuilds = cur / "prebuilds";
    if (fs::is_directory(prebuilds, ec)) {
      std::vector<fs::path> candidates;
      for (fs::directory_iterator it(prebuilds, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
        // A folder may serve several architectures: after the prefix, "x64+arm64" fits either one.
        if (name.starts_with(prefix) && ArchListHas(name.substr(prefix.size()), addon_arch)) {
          candidates.push_back(it->path());
        }
      }
      if (ec) return Fail(fmt::format("read {}: {}", prebuilds.string(), ec.message()));
      std::sort(candidates.begin(), candidates.end());
      for (const fs::path& c : candidates) {
        std::string hit;
        if (!file_name.empty()) {
          std::error_code stat_ec;
          if (fs::is_regular_file(c / file_name, stat_ec)) hit = (c / file_name).string();
        } else {
          ASSIGN_OR_RETURN(hit, PickNodeFile(c.string()));
        }
        if (!hit.empty()) return ContainedPath(root, hit);
      }
      return Fail(fmt::format("needs {} for darwin-{}, and {} has none under prebuilds/",
                              file_name.empty() ? "a .node file" : file_name, addon_arch,
                              MustRel(root, cur.string())));
    }
    const fs::path parent = cur.parent_path();
    // Stops at the package boundary, the filesystem root or the edge of the build directory. The
    // last test compares text, so root and start must be spelled the same way.
    if (cur.filename() == "node_modules" || parent == cur || !parent.string().starts_with(root)) {
      return Fail(fmt::format(
          "loads {} from a path computed at runtime, and its package ships no prebuilds/ "
          "directory to embed for darwin-{}",
          file_name.empty() ? "a native addon" : file_name, addon_arch));
    }
    cur = parent;
  }
}

// Walks the calls in order and takes the first case that fits: inlined package.json,
// node-gyp-build called on the spot, another native loader, any other literal, a computed path
// naming a .node file, and finally a path nobody can know before runtime. The order matters, since
// node-gyp-build is also in kNativeLoaders.
JSRewrite RewriteJS(const std::string& root, const std::string& file, std::string_view source,
                    std::string_view arch) {
  static const RE2* alias_re = new RE2(
      R"re((?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*(?:\(\s*0\s*,\s*)?(?:[A-Za-z_$][\w$]*\.)*createRequire\s*\)?\s*\()re");
  static const RE2* node_re = new RE2(R"re(['"]([^'"\\]*\.node)['"])re");

  const std::string masked = MaskJS(source);
  std::vector<std::string> names = {"require", "import"};
  {
    // Names given to createRequire results act like require: "const req = createRequire(...)" adds
    // "req". Searching the masked text ignores declarations in comments.
    re2::StringPiece in(masked);
    std::string alias;
    while (RE2::FindAndConsume(&in, *alias_re, &alias)) {
      if (alias != "require") names.push_back(alias);
    }
  }
  std::string alternatives;
  for (const std::string& n : names) {
    if (!alternatives.empty()) alternatives += "|";
    alternatives += RegexEscape(n);
  }
  // Compiled for each file because it contains that file's aliases. The character before the name
  // may not be a dot, word character or "$", so "a.require(" and "myrequire(" do not match.
  const RE2 call_re("(?:^|[^.\\w$])(" + alternatives + ")\\s*\\(");

  const std::string display = fs::path(file).lexically_relative(root).string();
  const std::string dir = fs::path(file).parent_path().string();
  JSRewrite out;
  std::vector<JSEdit> edits;
  auto find = [&](size_t start, size_t end, std::string reason) {
    const int line = 1 + static_cast<int>(std::count(source.begin(), source.begin() + start, '\n'));
    out.findings.push_back({.File = display,
                            .Line = line,
                            .Snippet = Snippet(source, start, end),
                            .Reason = std::move(reason)});
  };

  const std::string_view text(masked);
  size_t region_end = 0;
  bool have_region = false;
  std::array<re2::StringPiece, 2> m;
  for (size_t at = 0; at <= text.size() &&
                      call_re.Match(text, at, text.size(), RE2::UNANCHORED, m.data(), m.size());) {
    const size_t after = static_cast<size_t>(m[0].data() + m[0].size() - text.data());
    at = after;
    const std::string name(m[1]);
    // The whole match may include the character before the name, so edits start at the captured
    // name instead.
    const size_t name_start = static_cast<size_t>(m[1].data() - text.data());
    if ((have_region && name_start < region_end) || AfterFunctionKeyword(text, name_start)) {
      continue;
    }
    const size_t close = CloseParen(text, after - 1);
    if (close == std::string_view::npos) continue;
    // A brace after the parentheses means a method definition with this name, not a call.
    if (NextNonSpace(text, close + 1) == '{') continue;
    const auto [arg_start, arg_end] = FirstArg(text, after, close);
    const std::optional<std::string> literal = LiteralArg(source, text, arg_start, arg_end);
    const size_t call_end = close + 1;

    // import() is excluded because it yields a promise, which a bare object could not replace.
    if (literal && name != "import" &&
        (literal->starts_with("./") || literal->starts_with("../")) &&
        literal->ends_with("/package.json")) {
      auto json = InlinePackageJSON(root, dir, *literal);
      if (json) {
        // The parentheses keep the object an expression: a statement that began with "{" would be
        // read as a block.
        edits.push_back({name_start, call_end, "(" + *json + ")"});
        out.notes.push_back(fmt::format("{}: inlined {}", display, *literal));
      } else {
        find(name_start, call_end, json.error().Message());
      }
      continue;
    }
    // Handles require('node-gyp-build')(__dirname), where the second pair of parentheses holds the
    // folder.
    if (literal && name == "require" && *literal == "node-gyp-build" &&
        NextNonSpace(text, call_end) == '(') {
      size_t open2 = call_end;
      while (IsSpace(text[open2])) ++open2;
      const size_t close2 = CloseParen(text, open2);
      if (close2 == std::string_view::npos) continue;
      // Taken from the source, as the masked text has lost the '..' that GypBuildDir needs.
      std::string_view inner = source.substr(open2 + 1, close2 - open2 - 1);
      while (!inner.empty() && IsSpace(inner.front())) inner.remove_prefix(1);
      while (!inner.empty() && IsSpace(inner.back())) inner.remove_suffix(1);
      // Set before the folder is resolved, so calls inside the second parentheses are skipped even
      // when this one ends as a finding.
      region_end = close2 + 1;
      have_region = true;
      std::string folder;
      if (!GypBuildDir(dir, inner, &folder)) {
        find(name_start, region_end,
             fmt::format("node-gyp-build is called with {}; only __dirname or "
                         "path.join(__dirname, '..') can be resolved at build time",
                         Quote(inner)));
        continue;
      }
      auto addon = FindPrebuild(root, folder, arch, "");
      if (!addon) {
        find(name_start, region_end, addon.error().Message());
        continue;
      }
      edits.push_back(
          {name_start, region_end, "require(" + JSString(RelRequire(dir, *addon)) + ")"});
      out.notes.push_back(fmt::format("{}: node-gyp-build -> {}", display, MustRel(root, *addon)));
      continue;
    }
    // node-gyp-build arrives here when its result is stored instead of called at once, or when it
    // is loaded through an alias.
    if (literal &&
        std::find(kNativeLoaders.begin(), kNativeLoaders.end(), *literal) != kNativeLoaders.end()) {
      find(name_start, call_end,
           fmt::format("loads a native addon through {}, which finds the .node file at runtime; "
                       "only require('node-gyp-build')(__dirname) can be resolved at build time",
                       *literal));
      continue;
    }
    // Other literal specifiers are left as written, without a finding.
    if (literal) continue;

    std::string node_path;
    // In join(__dirname, 'build/Release/x.node') the file name x.node is all that is used; its
    // folder is replaced by the one found under prebuilds/.
    if (RE2::PartialMatch(source.substr(arg_start, arg_end - arg_start), *node_re, &node_path)) {
      const std::string file_name = fs::path(node_path).filename().string();
      auto addon = FindPrebuild(root, dir, arch, file_name);
      if (!addon) {
        find(name_start, call_end, addon.error().Message());
        continue;
      }
      // Only the argument changes, so an alias or a property access on the result keeps working.
      edits.push_back({arg_start, arg_end, JSString(RelRequire(dir, *addon))});
      out.notes.push_back(
          fmt::format("{}: native addon {} -> {}", display, file_name, MustRel(root, *addon)));
      // Calls inside the replaced argument go with it.
      region_end = arg_end;
      have_region = true;
      continue;
    }
    find(name_start, call_end,
         fmt::format("{}() of a path computed at runtime; the compiled binary cannot load it",
                     name));
  }
  out.text = ApplyEdits(source, std::move(edits));
  return out;
}

}  // namespace kestrova::mcppackage
