#include "internal/embedded/shell/blocked.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/embedded/pathx/pathx.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace kestrova::embedded::shell {
namespace {

namespace base = ::kestrova::lib::base;

// Texts at depths 0..kMaxDepth are lexed; deeper ones are split coarsely.
constexpr int kMaxDepth = 8;
// Nested texts followed at once, lexed or coarse. Each holds up to a copy of
// the line, so this bounds the stack and the memory of a walk; `eval eval
// ...` past it is refused instead of followed.
constexpr int kMaxNestedTexts = 16;
// Bytes lexed, split and tested per byte of the line (plus a floor for short
// lines). Ordinary nesting costs a few times the length; wrapper chains and
// nested re-reads that grow faster than the line are refused at this bound.
constexpr size_t kWorkPerByte = 32;
constexpr size_t kWorkFloor = size_t{1} << 18;

// Script files read for one line; each may name further scripts.
constexpr int kMaxScripts = 32;

// Work charged per word read, for the memory a word takes beyond its text.
constexpr size_t kWordWork = 8;
// Work charged per nested text, for what reading one costs even when empty.
constexpr size_t kTextWork = 64;

// A substitution in its written form within a word, [begin, end) of the
// word's text: the shell puts its output there instead.
struct Sub {
  uint32_t begin;
  uint32_t end;
};

// The words of one command, their texts back to back in one buffer, so a
// word costs a few bytes beyond its text however many a line holds.
class Words {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(buf_).substr(from, ends_[i] - from);
  }
  std::span<const Sub> subs(size_t i) const {
    size_t from = i == 0 ? 0 : sub_ends_[i - 1];
    return std::span<const Sub>(subs_).subspan(from, sub_ends_[i] - from);
  }
  void push(std::string_view text, std::span<const Sub> subs = {}) {
    buf_ += text;
    ends_.push_back(static_cast<uint32_t>(buf_.size()));
    subs_.insert(subs_.end(), subs.begin(), subs.end());
    sub_ends_.push_back(static_cast<uint32_t>(subs_.size()));
  }
  // Words [from, to) as a command of their own.
  Words slice(size_t from, size_t to) const {
    Words out;
    for (size_t i = from; i < to; ++i) out.push((*this)[i], subs(i));
    return out;
  }
  void clear() {
    buf_.clear();
    ends_.clear();
    subs_.clear();
    sub_ends_.clear();
  }

 private:
  std::string buf_;
  std::vector<uint32_t> ends_;
  std::vector<Sub> subs_;
  std::vector<uint32_t> sub_ends_;
};

// A text with unknown runs (a substitution's output, any text at all) at the
// offsets `stars`, in increasing order.
struct StarText {
  std::string text;
  std::vector<size_t> stars;
};

using Parts = std::vector<std::string_view>;

struct CommandWrapper {
  std::string_view name;
  // Options that take the next word as their value unless given inline.
  std::vector<std::string_view> value_opts;
  // Long options that take no required value, so an abbreviation resolves
  // the way getopt_long does.
  std::vector<std::string_view> long_flags;
  // Short options whose value, optional, is only ever the rest of their word
  // ("-n100", "-m/run/ns"), so no letter after them is an option.
  std::string_view inline_shorts;
  // Options whose value is a command line the wrapper runs ("env -S",
  // "flock -c").
  std::vector<std::string_view> command_opts;
  // Options that run the command in another folder or root ("env -C").
  std::vector<std::string_view> dir_opts;
  int positional = 0;
  // Whether the words after the options are a command; script's operand is
  // the file it records to.
  bool runs_operands = true;
};

const std::vector<CommandWrapper>& wrappers() {
  static const auto* table = new std::vector<CommandWrapper>{
      {.name = "command"},
      {.name = "builtin"},
      {.name = "nohup"},
      {.name = "setsid", .long_flags = {"--ctty", "--fork", "--wait"}},
      {.name = "unbuffer"},
      {.name = "chronic"},
      {.name = "sudo",
       .value_opts = {"-u",
                      "-g",
                      "-C",
                      "-h",
                      "-p",
                      "-U",
                      "-r",
                      "-t",
                      "-D",
                      "-T",
                      "-a",
                      "-c",
                      "-R",
                      "--user",
                      "--group",
                      "--host",
                      "--prompt",
                      "--chdir",
                      "--close-from",
                      "--other-user",
                      "--role",
                      "--type",
                      "--command-timeout",
                      "--auth-type",
                      "--login-class",
                      "--chroot"},
       .long_flags = {"--askpass", "--background", "--bell", "--edit", "--preserve-env",
                      "--set-home", "--login", "--remove-timestamp", "--reset-timestamp", "--list",
                      "--non-interactive", "--preserve-groups", "--stdin", "--shell", "--validate",
                      "--version", "--help"},
       .dir_opts = {"-D", "-R", "--chdir", "--chroot"}},
      {.name = "doas", .value_opts = {"-u", "-C"}},
      {.name = "env",
       .value_opts = {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"},
       .long_flags = {"--ignore-environment", "--null", "--debug", "--block-signal",
                      "--default-signal", "--ignore-signal", "--list-signal-handling", "--help",
                      "--version"},
       .command_opts = {"-S", "--split-string"},
       .dir_opts = {"-C", "--chdir"}},
      {.name = "exec", .value_opts = {"-a"}},
      {.name = "time",
       .value_opts = {"-f", "-o", "--format", "--output"},
       .long_flags = {"--append", "--verbose", "--portability", "--quiet", "--help", "--version"}},
      {.name = "nice", .value_opts = {"-n", "--adjustment"}, .long_flags = {"--help", "--version"}},
      {.name = "ionice",
       .value_opts = {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata", "--pid", "--pgid",
                      "--uid"},
       .long_flags = {"--ignore", "--help", "--version"}},
      {.name = "timeout",
       .value_opts = {"-s", "-k", "--signal", "--kill-after"},
       .long_flags = {"--foreground", "--preserve-status", "--verbose", "--help", "--version"},
       .positional = 1},
      {.name = "stdbuf", .value_opts = {"-i", "-o", "-e", "--input", "--output", "--error"}},
      // --replace, --max-lines and --eof take their value only inline.
      {.name = "xargs",
       .value_opts = {"-n", "-I", "-L", "-P", "-d", "-E", "-s", "-a", "--max-args", "--max-procs",
                      "--delimiter", "--arg-file", "--max-chars", "--process-slot-var"},
       .long_flags = {"--null", "--eof", "--replace", "--max-lines", "--open-tty", "--interactive",
                      "--no-run-if-empty", "--show-limits", "--verbose", "--exit", "--help",
                      "--version"}},
      {.name = "watch",
       .value_opts = {"-n", "-q", "--interval", "--equexit"},
       .long_flags = {"--beep", "--color", "--no-color", "--differences", "--errexit", "--chgexit",
                      "--exec", "--precise", "--no-title", "--no-wrap", "--help", "--version"}},
      {.name = "caffeinate", .value_opts = {"-t", "-w"}},
      // The lock file comes first; "-c" runs its value through sh.
      {.name = "flock",
       .value_opts = {"-w", "-E", "-c", "--wait", "--timeout", "--conflict-exit-code", "--command"},
       .long_flags = {"--shared", "--exclusive", "--unlock", "--nonblock", "--nb", "--close",
                      "--no-fork", "--verbose", "--help", "--version"},
       .command_opts = {"-c", "--command"},
       .positional = 1},
      // The mask (or, with -c, the CPU list) comes first.
      {.name = "taskset",
       .long_flags = {"--all-tasks", "--pid", "--cpu-list", "--help", "--version"},
       .positional = 1},
      // The priority comes first.
      {.name = "chrt",
       .value_opts = {"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"},
       .long_flags = {"--all-tasks", "--batch", "--deadline", "--fifo", "--idle", "--max",
                      "--other", "--pid", "--rr", "--reset-on-fork", "--verbose", "--help",
                      "--version"},
       .positional = 1},
      {.name = "prlimit",
       .value_opts = {"-p", "-o", "--pid", "--output"},
       .long_flags = {"--noheadings", "--raw",  "--verbose", "--help",     "--version",
                      "--core",       "--data", "--nice",    "--fsize",    "--sigpending",
                      "--memlock",    "--rss",  "--nofile",  "--msgqueue", "--rtprio",
                      "--stack",      "--cpu",  "--nproc",   "--as",       "--locks",
                      "--rttime"},
       .inline_shorts = "cdefilmnqrstuvxy"},
      {.name = "setpriv",
       .value_opts = {"--ruid", "--euid", "--rgid", "--egid", "--reuid", "--regid", "--groups",
                      "--inh-caps", "--ambient-caps", "--bounding-set", "--securebits",
                      "--pdeathsig", "--selinux-label", "--apparmor-profile", "--landlock-access",
                      "--landlock-rule", "--seccomp-filter"},
       .long_flags = {"--dump", "--no-new-privs", "--nnp", "--clear-groups", "--keep-groups",
                      "--init-groups", "--reset-env", "--help", "--version"}},
      {.name = "unshare",
       .value_opts = {"-R", "-w", "-S", "-G", "-l", "--map-user", "--map-group", "--map-users",
                      "--map-groups", "--propagation", "--setgroups", "--root", "--wd", "--setuid",
                      "--setgid", "--monotonic", "--boottime", "--load-interp"},
       .long_flags = {"--mount", "--uts", "--ipc", "--net", "--pid", "--user", "--cgroup", "--time",
                      "--fork", "--kill-child", "--mount-proc", "--map-root-user",
                      "--map-current-user", "--map-auto", "--keep-caps", "--mount-binfmt", "--help",
                      "--version"},
       .inline_shorts = "muinpUCT",
       .dir_opts = {"-R", "-w", "--root", "--wd"}},
      // "-c" runs its value through the user's shell; without it, script
      // runs an interactive shell on its input (see expand).
      {.name = "script",
       .value_opts = {"-c", "-E", "-I", "-O", "-B", "-T", "-m", "-o", "--command", "--echo",
                      "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format",
                      "--output-limit"},
       .long_flags = {"--append", "--return", "--flush", "--force", "--quiet", "--timing", "--help",
                      "--version"},
       .inline_shorts = "t",
       .command_opts = {"-c", "--command"},
       .runs_operands = false},
      // The applet is the next word.
      {.name = "busybox"},
      {.name = "toybox"},
  };
  return *table;
}

constexpr std::array<std::string_view, 12> kReservedWords = {
    "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until"};
constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "zsh", "dash", "ksh", "fish"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool isFindAction(std::string_view w) {
  return w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir";
}

bool isNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

bool isName(std::string_view w) {
  if (w.empty()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (!isNameChar(w[i], i == 0)) return false;
  }
  return true;
}

bool isAssignment(std::string_view w) {
  size_t eq = w.find('=');
  return eq != std::string_view::npos && isName(w.substr(0, eq));
}

// Fields split at runs of Unicode white space.
Words fields(std::string_view s) {
  Words out;
  std::string cur;
  bool in = false;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.width);
    if (base::IsSpace(r.rune)) {
      if (in) out.push(cur);
      cur.clear();
      in = false;
    } else {
      base::AppendRune(cur, r.rune);
      in = true;
    }
  }
  if (in) out.push(cur);
  return out;
}

std::string joinTexts(const Words& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::string baseNamePlain(std::string_view w) {
  if (w.empty()) return ".";
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  if (w == "/") return "/";
  size_t slash = w.rfind('/');
  if (slash != std::string_view::npos) w.remove_prefix(slash + 1);
  return std::string(w);
}

// The base name of a word whose substitutions stand for unknown text. Such
// text may hold a "/" itself, so what precedes the first unknown run after
// the last known "/" may not be part of the name and is dropped.
StarText baseName(const Words& words, size_t i) {
  std::string_view t = words[i];
  std::span<const Sub> subs = words.subs(i);
  if (subs.empty()) return {.text = baseNamePlain(t)};
  // The word as known pieces, with an unknown run before each piece but the
  // first (an empty piece where runs meet).
  std::vector<std::string_view> known;
  size_t at = 0;
  for (Sub sub : subs) {
    known.push_back(t.substr(at, sub.begin - at));
    at = sub.end;
  }
  known.push_back(t.substr(at));
  std::string_view& last = known.back();
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  size_t from = 0;
  for (size_t k = known.size(); k-- > 0;) {
    size_t slash = known[k].rfind('/');
    if (slash == std::string_view::npos) continue;
    known[k].remove_prefix(slash + 1);
    from = k;
    break;
  }
  if (from + 1 < known.size()) known[from] = {};
  StarText out;
  for (size_t k = from; k < known.size(); ++k) {
    if (k > from) out.stars.push_back(out.text.size());
    out.text += known[k];
  }
  return out;
}

StarText joinCommand(const Words& words, size_t from) {
  StarText out = baseName(words, from);
  for (size_t i = from + 1; i < words.size(); ++i) {
    out.text += ' ';
    out.text += words[i];
  }
  return out;
}

// A blank, tab or newline in the word outside its substitutions.
bool holdsKnownBlank(const Words& words, size_t at) {
  std::string_view t = words[at];
  std::span<const Sub> subs = words.subs(at);
  size_t sub = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (sub < subs.size() && i == subs[sub].begin) {
      i = subs[sub++].end - 1;
      continue;
    }
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n') return true;
  }
  return false;
}

// --- Patterns -------------------------------------------------------------

Parts cutAt(std::string_view s, const std::vector<size_t>& stars) {
  Parts out;
  size_t from = 0;
  for (size_t at : stars) {
    out.push_back(s.substr(from, at - from));
    from = at;
  }
  out.push_back(s.substr(from));
  return out;
}

Parts cutGlob(std::string_view p) {
  Parts out;
  size_t from = 0;
  for (size_t at; (at = p.find('*', from)) != std::string_view::npos; from = at + 1) {
    out.push_back(p.substr(from, at - from));
  }
  out.push_back(p.substr(from));
  return out;
}

// Whether the text `s` is one of `p`'s (literal parts with "any text" between).
bool globMatch(const Parts& p, std::string_view s) {
  if (p.size() == 1) return s == p.front();
  if (!s.starts_with(p.front())) return false;
  s.remove_prefix(p.front().size());
  for (size_t k = 1; k + 1 < p.size(); ++k) {
    size_t at = s.find(p[k]);
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + p[k].size());
  }
  return s.ends_with(p.back());
}

// Whether some text is one of both. When both have an unknown run, any
// middle parts fit between the longer known start and the longer known end.
bool intersects(const Parts& a, const Parts& b) {
  if (a.size() == 1) return globMatch(b, a.front());
  if (b.size() == 1) return globMatch(a, b.front());
  auto compatible_start = [](std::string_view x, std::string_view y) {
    return x.starts_with(y) || y.starts_with(x);
  };
  auto compatible_end = [](std::string_view x, std::string_view y) {
    return x.ends_with(y) || y.ends_with(x);
  };
  return compatible_start(a.front(), b.front()) && compatible_end(a.back(), b.back());
}

enum class PatternForm { kPrefix, kCommand, kGlob };

struct Pattern {
  std::string normalised;
  PatternForm form = PatternForm::kGlob;
  std::string head;        // prefix form: "R"; command form: the text before " *"
  std::string head_blank;  // prefix form: "R "
  Parts glob;
};

std::string normalisePattern(std::string_view pattern) {
  Words words = fields(pattern);
  if (words.empty()) return "";
  return joinCommand(words, 0).text;
}

// Built in place: the parts view the pattern's own strings.
void compile(std::string_view written, Pattern& p) {
  p.normalised = normalisePattern(written);
  std::string_view n = p.normalised;
  if (n.ends_with(":*")) {
    p.form = PatternForm::kPrefix;
    p.head = std::string(base::TrimSpace(n.substr(0, n.size() - 2)));
    p.head_blank = p.head + ' ';
    return;
  }
  if (n.ends_with(" *")) {
    p.form = PatternForm::kCommand;
    p.head = std::string(n.substr(0, n.size() - 2));
  }
  p.glob = cutGlob(p.normalised);
}

bool patternMatches(const Pattern& p, const StarText& s) {
  Parts sp = cutAt(s.text, s.stars);
  switch (p.form) {
    case PatternForm::kPrefix:
      return intersects(sp, {p.head}) || intersects(sp, {p.head_blank, ""});
    case PatternForm::kCommand: return intersects(sp, {p.head}) || intersects(sp, p.glob);
    case PatternForm::kGlob: return intersects(sp, p.glob);
  }
  return false;
}

// Whether a name with unknown runs could be `literal`.
bool couldBe(const StarText& name, std::string_view literal) {
  if (name.stars.empty()) return name.text == literal;
  return globMatch(cutAt(name.text, name.stars), literal);
}

// --- Finding the end of "$(" ------------------------------------------------

// Skips the bodies of the here-documents opened on the line that ends at
// `i` (just after its newline). npos when one is never closed.
size_t skipHereDocuments(std::string_view t, size_t i,
                         std::vector<std::pair<std::string, bool>>& pending) {
  for (const auto& [delim, strip_tabs] : pending) {
    while (true) {
      if (i >= t.size()) return std::string_view::npos;
      size_t nl = t.find('\n', i);
      std::string_view line = t.substr(i, (nl == std::string_view::npos ? t.size() : nl) - i);
      if (strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      i = nl == std::string_view::npos ? t.size() : nl + 1;
      if (line == delim) break;
    }
  }
  pending.clear();
  return i;
}

// The index of the ")" that closes a "$(" whose body starts at `start`, or
// npos. The body is read as the shell reads it: a ")" in quotes, after a
// backslash, in a comment, ending a case pattern or in a here-document does
// not close it. Iterative, so nesting depth costs no stack.
size_t closingParen(std::string_view t, size_t start) {
  enum class Ctx : uint8_t { kCommands, kDouble, kBackquote, kBrace };
  enum class Case : uint8_t { kHead, kPattern, kBody };
  struct Frame {
    Ctx ctx;
    bool command_start = true;   // the next word is in command position
    bool word_start = true;      // the next character begins a word
    bool pattern_start = false;  // nothing of the current case pattern read yet
    std::vector<Case> cases;     // open case ... esac, innermost last
  };
  constexpr size_t npos = std::string_view::npos;
  std::vector<Frame> stack;
  stack.push_back({.ctx = Ctx::kCommands});
  std::vector<std::pair<std::string, bool>> pending;  // here-documents: delimiter, <<-
  std::string word;  // the current word while it could be a keyword
  bool plain = true;

  auto next = [&](size_t i) { return i + 1 < t.size() ? t[i + 1] : '\0'; };
  auto wordChar = [&](Frame& f, char c, bool literal) {
    f.word_start = false;
    f.pattern_start = false;
    if (literal && plain && word.size() < 8 && isNameChar(c, true)) {
      word += c;
    } else {
      plain = false;
    }
  };
  // Frames share the keyword state: a nested frame starts it afresh, and the
  // word a frame resumes after one is no keyword.
  auto push = [&](Ctx ctx) {
    stack.push_back({.ctx = ctx});
    word.clear();
    plain = true;
  };
  auto pop = [&] {
    stack.pop_back();
    word.clear();
    plain = false;
  };
  auto endWord = [&](Frame& f) {
    if (f.word_start) {
      word.clear();
      plain = true;
      return;
    }
    bool kw = plain;
    Case* mode = f.cases.empty() ? nullptr : &f.cases.back();
    if (mode && *mode == Case::kHead) {
      if (kw && word == "in") {
        *mode = Case::kPattern;
        f.pattern_start = true;
      }
    } else if (mode && *mode == Case::kPattern) {
      if (kw && word == "esac") f.cases.pop_back();
    } else if (f.command_start && kw && word == "case") {
      f.cases.push_back(Case::kHead);
      f.command_start = false;
    } else if (f.command_start && kw && word == "esac" && mode) {
      f.cases.pop_back();
      f.command_start = false;
    } else if (!(f.command_start && kw && (oneOf(kReservedWords, word) || word == "time"))) {
      f.command_start = false;
    }
    word.clear();
    plain = true;
    f.word_start = true;
  };
  auto inPattern = [](const Frame& f) {
    return !f.cases.empty() && f.cases.back() == Case::kPattern;
  };

  size_t i = start;
  while (i < t.size()) {
    Frame& f = stack.back();
    char c = t[i];
    switch (f.ctx) {
      case Ctx::kDouble:
      case Ctx::kBackquote:
      case Ctx::kBrace: {
        char close = f.ctx == Ctx::kDouble ? '"' : f.ctx == Ctx::kBackquote ? '`' : '}';
        if (c == '\\') {
          i += 2;
        } else if (c == close) {
          pop();
          ++i;
        } else if (f.ctx == Ctx::kBackquote) {
          ++i;
        } else if (c == '`') {
          push(Ctx::kBackquote);
          ++i;
        } else if (c == '$' && next(i) == '(') {
          push(Ctx::kCommands);
          i += 2;
        } else if (c == '$' && next(i) == '{') {
          push(Ctx::kBrace);
          i += 2;
        } else if (f.ctx == Ctx::kBrace && c == '"') {
          push(Ctx::kDouble);
          ++i;
        } else if (f.ctx == Ctx::kBrace && c == '\'' && stack.size() > 1 &&
                   stack[stack.size() - 2].ctx != Ctx::kDouble) {
          size_t q = t.find('\'', i + 1);
          if (q == npos) return npos;
          i = q + 1;
        } else {
          ++i;
        }
        continue;
      }
      case Ctx::kCommands: break;
    }
    switch (c) {
      case '\\':
        if (next(i) != '\n') wordChar(f, c, false);
        i += 2;
        break;
      case '\'': {
        wordChar(f, c, false);
        size_t q = t.find('\'', i + 1);
        if (q == npos) return npos;
        i = q + 1;
        break;
      }
      case '"':
        wordChar(f, c, false);
        push(Ctx::kDouble);
        ++i;
        break;
      case '`':
        wordChar(f, c, false);
        push(Ctx::kBackquote);
        ++i;
        break;
      case '$':
        wordChar(f, c, false);
        if (next(i) == '(') {
          push(Ctx::kCommands);
          i += 2;
        } else if (next(i) == '{') {
          push(Ctx::kBrace);
          i += 2;
        } else if (next(i) == '\'') {
          size_t q = i + 2;
          while (q < t.size() && t[q] != '\'') q += t[q] == '\\' ? 2 : 1;
          if (q >= t.size()) return npos;
          i = q + 1;
        } else {
          ++i;
        }
        break;
      case '#':
        if (f.word_start) {
          i = t.find('\n', i);
          if (i == npos) return npos;
        } else {
          wordChar(f, c, false);
          ++i;
        }
        break;
      case ' ':
      case '\t':
        endWord(f);
        ++i;
        break;
      case '\n':
        endWord(f);
        f.command_start = true;
        ++i;
        if (!pending.empty()) {
          i = skipHereDocuments(t, i, pending);
          if (i == npos) return npos;
        }
        break;
      case ';':
        endWord(f);
        if (!f.cases.empty() && f.cases.back() == Case::kBody &&
            (next(i) == ';' || next(i) == '&')) {
          i += (next(i) == ';' && i + 2 < t.size() && t[i + 2] == '&') ? 3 : 2;
          f.cases.back() = Case::kPattern;
          f.pattern_start = true;
          f.command_start = false;
        } else {
          f.command_start = true;
          ++i;
        }
        break;
      case '&':
      case '|':
        endWord(f);
        if (!inPattern(f)) f.command_start = true;
        ++i;
        break;
      case '(':
        endWord(f);
        if (inPattern(f) && f.pattern_start) {
          // The optional "(" before a case pattern.
          f.pattern_start = false;
          ++i;
        } else {
          push(Ctx::kCommands);
          ++i;
        }
        break;
      case ')':
        endWord(f);
        if (inPattern(f)) {
          f.cases.back() = Case::kBody;
          f.command_start = true;
          ++i;
          break;
        }
        pop();
        if (stack.empty()) return i;
        ++i;
        break;
      case '<':
      case '>':
        endWord(f);
        if (c == '<' && next(i) == '<' && i + 2 < t.size() && t[i + 2] == '<') {
          i += 3;
        } else if (c == '<' && next(i) == '<') {
          size_t k = i + 2;
          bool strip_tabs = k < t.size() && t[k] == '-';
          if (strip_tabs) ++k;
          while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
          std::string delim;
          while (k < t.size() && std::string_view(" \t\n;&|()<>").find(t[k]) == npos) {
            if (t[k] == '\'' || t[k] == '"') {
              char q = t[k++];
              while (k < t.size() && t[k] != q) delim += t[k++];
              ++k;
            } else if (t[k] == '\\' && k + 1 < t.size()) {
              delim += t[k + 1];
              k += 2;
            } else {
              delim += t[k++];
            }
          }
          if (!delim.empty()) pending.emplace_back(std::move(delim), strip_tabs);
          i = k;
        } else {
          ++i;
        }
        break;
      default: wordChar(f, c, true); ++i;
    }
  }
  return npos;
}

// --- The lexer --------------------------------------------------------------

struct LexResult {
  std::vector<std::string> substitutions;
  bool unterminated = false;
  bool stopped = false;  // the command sink asked to stop
};

// Hands each command to a sink as it ends, so a text's commands are never
// all held at once. Works on bytes of valid UTF-8: every character it treats
// specially is ASCII, which never occurs inside a multi-byte sequence.
class Lexer {
 public:
  // Returns false to stop lexing.
  // Takes a command and whether it stands in a comment.
  using CommandSink = std::function<bool(const Words&, bool)>;

  Lexer(std::string_view text, CommandSink sink) : t_(text), sink_(std::move(sink)) {}

  LexResult Run() {
    while (i_ < t_.size() && !res_.stopped) {
      char c = t_[i_];
      char next = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
      switch (c) {
        case '\\':
          if (i_ + 1 >= t_.size()) {
            add(c);
            ++i_;
          } else if (next == '\n') {
            i_ += 2;
          } else {
            add(next);
            i_ += 2;
          }
          break;
        case '\'':
          ++i_;
          singleQuoted();
          break;
        case '"':
          ++i_;
          doubleQuoted();
          break;
        case '`': backquoted(); break;
        case '$':
          if (next == '(') {
            dollarParen();
          } else if (next == '\'') {
            i_ += 2;
            ansiQuoted();
          } else if (next == '"') {
            // Locale translation: read as a plain double-quoted text.
            i_ += 2;
            doubleQuoted();
          } else {
            add(c);
            ++i_;
          }
          break;
        case '&':
          // ">&2", "2>&1", "<&-": the duplication is part of its redirection
          // word, so a command after it ("2>&1 rm x") keeps its name.
          if (begun_ && !word_.empty() && (word_.back() == '>' || word_.back() == '<')) {
            add(c);
            ++i_;
            break;
          }
          endCommand();
          ++i_;
          break;
        case '\n':
          endCommand();
          comment_ = false;
          ++i_;
          break;
        case ';':
        case '|':
        case '(':
        case ')':
          endCommand();
          ++i_;
          break;
        case ' ':
        case '\t':
        case '\r':
          endWord();
          ++i_;
          break;
        case '<':
        case '>':
          // A redirection glued to a word ("rm>out x") starts a word of its
          // own, so the command name stays whole; "2>" and "{fd}>" keep
          // their descriptor.
          if (begun_ && !word_.empty() && !isRedirectionTail(word_)) endWord();
          add(c);
          ++i_;
          break;
        default:
          // The shell skips a comment to the end of its line; its words are
          // still matched, but not followed into scripts or input.
          if (c == '#' && !begun_) comment_ = true;
          add(c);
          ++i_;
      }
    }
    endCommand();
    return std::move(res_);
  }

 private:
  static bool isRedirectionTail(std::string_view w) {
    if (w.back() == '<' || w.back() == '>') return true;
    if (w.size() > 2 && w.front() == '{' && w.back() == '}')
      return isName(w.substr(1, w.size() - 2));
    return std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  }

  void add(char c) {
    word_.push_back(c);
    begun_ = true;
  }
  void addRune(char32_t r) {
    base::AppendRune(word_, r);
    begun_ = true;
  }
  void endWord() {
    // A command is in a comment when its first word is.
    if (begun_ && cmd_.empty()) cmd_comment_ = comment_;
    if (begun_) cmd_.push(word_, subs_);
    word_.clear();
    subs_.clear();
    begun_ = false;
  }
  void endCommand() {
    endWord();
    if (!cmd_.empty() && !res_.stopped && !sink_(cmd_, cmd_comment_)) res_.stopped = true;
    cmd_.clear();
  }

  void singleQuoted() {
    begun_ = true;
    size_t q = t_.find('\'', i_);
    size_t end = q == std::string_view::npos ? t_.size() : q;
    word_.append(t_.substr(i_, end - i_));
    if (q == std::string_view::npos) {
      res_.unterminated = true;
      i_ = t_.size();
    } else {
      i_ = q + 1;
    }
  }

  void doubleQuoted() {
    begun_ = true;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        if (i_ + 1 < t_.size()) {
          add(t_[i_ + 1]);
          i_ += 2;
        } else {
          add(c);
          ++i_;
        }
      } else if (c == '`') {
        backquoted();
      } else if (c == '$' && i_ + 1 < t_.size() && t_[i_ + 1] == '(') {
        dollarParen();
      } else {
        add(c);
        ++i_;
      }
    }
    res_.unterminated = true;
  }

  // $'...' with the escapes the shell decodes in it.
  void ansiQuoted() {
    begun_ = true;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c != '\\' || i_ + 1 >= t_.size()) {
        add(c);
        ++i_;
        continue;
      }
      char e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'a': add('\a'); break;
        case 'b': add('\b'); break;
        case 'e':
        case 'E': add('\x1b'); break;
        case 'f': add('\f'); break;
        case 'n': add('\n'); break;
        case 'r': add('\r'); break;
        case 't': add('\t'); break;
        case 'v': add('\v'); break;
        case '\\':
        case '\'':
        case '"':
        case '?': add(e); break;
        case 'c':
          if (i_ < t_.size()) {
            base::DecodedRune r = base::DecodeRune(t_.substr(i_));
            i_ += r.width;
            add(static_cast<char>(r.rune & 0x1f));
          }
          break;
        case 'x': add(static_cast<char>(digits(16, 2))); break;
        case 'u': addRune(static_cast<char32_t>(digits(16, 4))); break;
        case 'U': addRune(static_cast<char32_t>(digits(16, 8))); break;
        default:
          if (e >= '0' && e <= '7') {
            --i_;
            add(static_cast<char>(digits(8, 3)));
          } else {
            add('\\');
            add(e);
          }
      }
    }
    res_.unterminated = true;
  }

  // Up to `max` digits of `radix` from the current position.
  uint32_t digits(uint32_t radix, int max) {
    uint32_t v = 0;
    for (int n = 0; n < max && i_ < t_.size(); ++n) {
      char c = t_[i_];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      if (d >= radix) break;
      v = v * radix + d;
      ++i_;
    }
    return v;
  }

  // At a back-quote: the body runs to the next back-quote not escaped by a
  // backslash; "\`", "\\" and "\$" stand for the character itself in it.
  void backquoted() {
    size_t k = i_ + 1;
    std::string body;
    while (k < t_.size() && t_[k] != '`') {
      if (t_[k] == '\\' && k + 1 < t_.size() &&
          (t_[k + 1] == '`' || t_[k + 1] == '\\' || t_[k + 1] == '$')) {
        body += t_[k + 1];
        k += 2;
      } else {
        body += t_[k++];
      }
    }
    bool closed = k < t_.size();
    push("`", t_.substr(i_ + 1, std::min(k, t_.size()) - i_ - 1), "`", std::move(body));
    if (!closed) res_.unterminated = true;
    i_ = closed ? k + 1 : t_.size();
  }

  void dollarParen() {
    size_t start = i_ + 2;
    size_t end = closingParen(t_, start);
    bool closed = end != std::string_view::npos;
    std::string_view body = t_.substr(start, (closed ? end : t_.size()) - start);
    push("$(", body, ")", std::string(body));
    if (!closed) res_.unterminated = true;
    i_ = closed ? end + 1 : t_.size();
  }

  // Writes the substitution in its written form into the word and records
  // its body.
  void push(std::string_view open, std::string_view written, std::string_view close,
            std::string body) {
    begun_ = true;
    size_t from = word_.size();
    word_ += open;
    word_ += written;
    word_ += close;
    subs_.push_back(
        {.begin = static_cast<uint32_t>(from), .end = static_cast<uint32_t>(word_.size())});
    res_.substitutions.push_back(std::move(body));
  }

  std::string_view t_;
  CommandSink sink_;
  size_t i_ = 0;
  bool comment_ = false;      // a comment runs to the end of the line
  bool cmd_comment_ = false;  // the current command's first word is in it
  std::string word_;
  std::vector<Sub> subs_;
  bool begun_ = false;
  Words cmd_;
  LexResult res_;
};

// --- Commands ---------------------------------------------------------------

// A redirection at words[i] ("2>/dev/null", "> f", "{fd}>&-"): how many
// words it takes, 0 when it is none.
size_t redirectionWords(const Words& words, size_t i) {
  std::string_view w = words[i];
  size_t k = 0;
  if (w.starts_with('{')) {
    size_t close = w.find('}');
    if (close == std::string_view::npos || !isName(w.substr(1, close - 1))) return 0;
    k = close + 1;
  } else {
    while (k < w.size() && w[k] >= '0' && w[k] <= '9') ++k;
  }
  if (k == w.size() || (w[k] != '<' && w[k] != '>')) return 0;
  while (k < w.size() && (w[k] == '<' || w[k] == '>')) ++k;
  if (k < w.size() && w[k] == '&') ++k;
  if (k < w.size()) return 1;
  return i + 1 < words.size() ? 2 : 1;
}

// The texts that here-strings ("<<< text", "2<<<text") among `words` feed
// to standard input.
std::vector<std::string> hereStrings(const Words& words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    size_t k = 0;
    while (k < w.size() && w[k] >= '0' && w[k] <= '9') ++k;
    if (w.substr(k, 3) != "<<<") continue;
    if (w.size() > k + 3) {
      out.emplace_back(w.substr(k + 3));
    } else if (i + 1 < words.size()) {
      out.emplace_back(words[++i]);
    }
  }
  return out;
}

// The operand a shell takes as its command string, looking from the word
// after its -c option: set options ("-e", "+x", "-o name") and "--" come
// before it.
std::optional<std::string_view> commandString(const Words& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      if (w.back() == 'o' || w.back() == 'O') ++i;
      continue;
    }
    return w;
  }
  return std::nullopt;
}

struct OptionValue {
  std::string_view name;
  std::string_view inline_value;
  bool needs_next = false;
};

OptionValue optionValue(const CommandWrapper& wrapper, std::string_view w) {
  const auto& opts = wrapper.value_opts;
  auto has = [](const std::vector<std::string_view>& v, std::string_view x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (w.starts_with("--")) {
    size_t eq = w.find('=');
    std::string_view name = w.substr(0, eq);
    std::string_view resolved;
    if (has(opts, name)) {
      resolved = name;
    } else if (!has(wrapper.long_flags, name)) {
      // An unambiguous abbreviation of a long option that takes a value.
      std::vector<std::string_view> candidates;
      for (const auto* set : {&opts, &wrapper.long_flags}) {
        for (std::string_view o : *set) {
          if (o.starts_with("--") && o.starts_with(name)) candidates.push_back(o);
        }
      }
      if (candidates.size() == 1 && has(opts, candidates.front())) resolved = candidates.front();
    }
    if (resolved.empty()) return {};
    if (eq == std::string_view::npos) return {.name = resolved, .needs_next = true};
    return {.name = resolved, .inline_value = w.substr(eq + 1)};
  }
  for (size_t k = 1; k < w.size(); ++k) {
    if (wrapper.inline_shorts.find(w[k]) != std::string_view::npos) return {};
    char opt[2] = {'-', w[k]};
    auto it = std::find(opts.begin(), opts.end(), std::string_view(opt, 2));
    if (it == opts.end()) continue;
    if (k == w.size() - 1) return {.name = *it, .needs_next = true};
    return {.name = *it, .inline_value = w.substr(k + 1)};
  }
  return {};
}

// What a wrapper's words leave: the index of the first word of the command it
// runs (the end when it runs none), and the command lines its options give.
struct WrapperArgs {
  size_t next = 0;
  std::vector<std::string> command_strings;
  // An option moved the command to another folder or root.
  bool changes_dir = false;
};

// Skips the wrapper's options and positional words, starting at `from`.
WrapperArgs skipWrapperArgs(const CommandWrapper& wrapper, const Words& words, size_t from) {
  bool env = wrapper.name == "env";
  int positional = wrapper.positional;
  WrapperArgs out;
  auto done = [&](size_t i) {
    out.next = wrapper.runs_operands ? std::min(words.size(), i) : words.size();
    return std::move(out);
  };
  size_t i = from;
  while (i < words.size()) {
    std::string_view w = words[i];
    if (w == "--") {
      ++i;
      // Positional words still follow the end of options ("timeout -- 10 rm").
      return done(i + static_cast<size_t>(positional));
    }
    // The shell takes redirections out wherever they stand.
    if (size_t n = redirectionWords(words, i); n > 0) {
      i += n;
      continue;
    }
    // A lone "-" is env's -i.
    if (env && w == "-") {
      ++i;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      OptionValue o = optionValue(wrapper, w);
      std::string_view value = o.inline_value;
      if (o.needs_next && i + 1 < words.size()) {
        value = words[i + 1];
        i += 2;
      } else {
        i += 1;
      }
      const auto& dir_opts = wrapper.dir_opts;
      if (!o.name.empty() &&
          std::find(dir_opts.begin(), dir_opts.end(), o.name) != dir_opts.end()) {
        out.changes_dir = true;
      }
      const auto& cmd_opts = wrapper.command_opts;
      if (!o.name.empty() &&
          std::find(cmd_opts.begin(), cmd_opts.end(), o.name) != cmd_opts.end()) {
        // env keeps only its last -S; flock and script run their -c.
        if (env) out.command_strings.clear();
        out.command_strings.emplace_back(value);
      }
      continue;
    }
    if (env && isAssignment(w)) {
      ++i;
      continue;
    }
    if (positional > 0) {
      --positional;
      ++i;
      continue;
    }
    break;
  }
  return done(i);
}

// Where a command's standard input comes from, as far as its own words say.
struct StdinSources {
  // Texts of here-strings ("<<< text").
  std::vector<std::string> here_strings;
  // A here-document is opened: its body is lexed as commands of the line.
  bool here_document = false;
  // Files redirected to it ("< f", "0<f").
  std::vector<std::string> files;
  // A redirection whose source cannot be read here ("<&3", "<(...)").
  bool unknown = false;
};

StdinSources stdinSources(const Words& words) {
  StdinSources out;
  out.here_strings = hereStrings(words);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    size_t k = 0;
    while (k < w.size() && w[k] >= '0' && w[k] <= '9') ++k;
    std::string_view fd = w.substr(0, k);
    std::string_view op = w.substr(k);
    if (!op.starts_with('<') || (!fd.empty() && fd != "0")) continue;
    if (op.starts_with("<<<")) continue;
    if (op.starts_with("<<")) {
      out.here_document = true;
      continue;
    }
    op.remove_prefix(op.starts_with("<>") ? 2 : 1);
    if (op.starts_with('&') || op.starts_with('<') || op.starts_with('>')) {
      out.unknown = true;
      continue;
    }
    if (!op.empty()) {
      if (!words.subs(i).empty()) out.unknown = true;
      out.files.emplace_back(op);
    } else if (i + 1 < words.size()) {
      ++i;
      if (!words.subs(i).empty()) out.unknown = true;
      out.files.emplace_back(words[i]);
    } else {
      out.unknown = true;  // "<(" or a missing source
    }
  }
  return out;
}

// Names that stand for a process's own standard input.
bool namesStdin(std::string_view w) {
  return w == "/dev/stdin" || w == "/dev/fd/0" || w == "/proc/self/fd/0";
}

// The script operand of a shell run without a command string, at or after
// `from`: its index, the end when the shell runs nothing ("--version"), or
// none when it reads its commands from standard input ("-s", no operand). Options come first; "-o
// name", "--rcfile f" and
// "--init-file f" take a value.
std::optional<size_t> shellOperand(const Words& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (size_t n = redirectionWords(words, i); n > 0) {
      i += n - 1;
      continue;
    }
    if (w == "--" || w == "-") {
      if (i + 1 < words.size()) return i + 1;
      return std::nullopt;
    }
    if (w == "--rcfile" || w == "--init-file") {
      ++i;
      continue;
    }
    // Prints and runs nothing.
    if (w == "--version" || w == "--help") return words.size();
    if (w.starts_with("--")) continue;
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      if (w[0] == '-' && w.find('s') != std::string_view::npos) return std::nullopt;
      if (w.back() == 'o' || w.back() == 'O') ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// A script file's text, or why it cannot be had. Only regular files are
// opened for reading, and without blocking: a FIFO or a terminal named as a
// script ("/dev/stdin") would otherwise hang the check or eat the gateway's
// own input.
base::Result<std::string> readScriptFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::strerror(errno));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxScriptBytes) {
      return base::Fail("larger than 1 MiB");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool opensCompound(std::string_view w) {
  return w == "{" || w == "if" || w == "while" || w == "until" || w == "for" || w == "case" ||
         w == "select" || w == "[[";
}

// The index of the command name at or after `i`: reserved words,
// assignments, redirections and "coproc [NAME]" come before it.
size_t skipHead(const Words& words, size_t i) {
  while (i < words.size()) {
    std::string_view w = words[i];
    if (oneOf(kReservedWords, w) || isAssignment(w)) {
      ++i;
    } else if (w == "coproc") {
      ++i;
      // The coprocess's NAME only stands before a compound command.
      if (i + 1 < words.size() && isName(words[i]) && opensCompound(words[i + 1])) ++i;
    } else if (size_t n = redirectionWords(words, i); n > 0) {
      i += n;
    } else {
      break;
    }
  }
  return i;
}

// Walks the simple commands of a line in order, handing each to a sink that
// may stop the walk, within the limits above.
class Walker {
 public:
  // Returns true to stop the walk.
  using Sink = std::function<bool(const StarText&)>;

  Walker(size_t line_size, const ScriptLookup& scripts, Sink sink)
      : budget_(kWorkFloor + kWorkPerByte * line_size), scripts_(scripts), sink_(std::move(sink)) {}

  void Walk(std::string_view line) { simpleCommands(line, 0); }

  // Why the walk stopped short, or empty.
  const std::string& Limit() const { return limit_; }

 private:
  // Each returns false once the walk has stopped.
  bool simpleCommands(std::string_view text, int depth) {
    if (nesting_ >= kMaxNestedTexts) {
      return fail(fmt::format("command line nested more than {} levels deep", kMaxNestedTexts));
    }
    ++nesting_;
    bool ok = simpleCommandsAt(text, depth);
    --nesting_;
    return ok;
  }

  bool simpleCommandsAt(std::string_view text, int depth) {
    if (!charge(text.size() + kTextWork)) return false;
    std::string clean;
    if (!base::IsValidUtf8(text)) {
      clean = base::ReplaceInvalidBytes(text);
      text = clean;
    }
    if (depth > kMaxDepth) return coarse(text);
    LexResult lexed = Lexer(text, [&](const Words& cmd, bool comment) {
                        return expand(cmd, depth, comment);
                      }).Run();
    if (lexed.stopped) return false;
    for (const std::string& body : lexed.substitutions) {
      if (!simpleCommands(body, depth + 1)) return false;
    }
    if (lexed.unterminated) return coarse(text);
    return true;
  }

  // The text cut at every coarse separator ("&&", "||", "$(", ";", "|", "&",
  // newline, back-quote, "(", ")", and both quotes), each piece split at
  // white space. One pass: every separator character is dropped, and "$" only
  // before "(".
  bool coarse(std::string_view text) {
    if (!charge(text.size())) return false;
    Words words;
    std::string cur;
    bool in = false;
    auto endWord = [&] {
      if (in) words.push(cur);
      cur.clear();
      in = false;
    };
    auto endPiece = [&] {
      endWord();
      bool ok = expand(words, kMaxDepth);
      words.clear();
      return ok;
    };
    std::string_view s = text;
    while (!s.empty()) {
      char c = s.front();
      if (std::string_view(";|&\n`()'\"").find(c) != std::string_view::npos ||
          (c == '$' && s.size() > 1 && s[1] == '(')) {
        if (!endPiece()) return false;
        s.remove_prefix(c == '$' ? 2 : 1);
        continue;
      }
      base::DecodedRune r = base::DecodeRune(s);
      s.remove_prefix(r.width);
      if (base::IsSpace(r.rune)) {
        endWord();
      } else {
        base::AppendRune(cur, r.rune);
        in = true;
      }
    }
    return endPiece();
  }

  bool expand(const Words& words, int depth, bool comment = false) {
    if (words.empty()) return true;
    if (!charge(words.size() * kWordWork)) return false;
    if (depth > kMaxDepth) return emit(joinCommand(words, 0));
    // Redirections anywhere in the command feed the input of what it runs.
    StdinSources input = stdinSources(words);
    // Starts of the command names still to read: one after each wrapper, or
    // several where a name made by a substitution could be any of them.
    std::vector<size_t> todo{0};
    std::vector<bool> seen(words.size(), false);
    while (!todo.empty()) {
      size_t i = skipHead(words, todo.back());
      todo.pop_back();
      if (i >= words.size() || seen[i]) continue;
      seen[i] = true;
      StarText name = baseName(words, i);
      if (!emit(joinCommand(words, i))) return false;
      std::vector<size_t> after;
      for (const CommandWrapper& w : wrappers()) {
        if (!couldBe(name, w.name)) continue;
        WrapperArgs args = skipWrapperArgs(w, words, i + 1);
        after.push_back(args.next);
        if (args.changes_dir) dir_changed_ = true;
        for (const std::string& text : args.command_strings) {
          if (!text.empty() && !simpleCommands(text, depth + 1)) return false;
        }
        // Without -c, script runs an interactive shell on its input.
        if (w.name == "script" && name.stars.empty() && !comment && args.command_strings.empty() &&
            !readStdin(input, depth)) {
          return false;
        }
      }
      todo.insert(todo.end(), after.rbegin(), after.rend());
      // A known wrapper is not itself the command.
      if (name.stars.empty() && !after.empty()) continue;
      if (!expandInner(words, i, name, input, depth, comment)) return false;
    }
    return true;
  }

  // What the command named words[i] runs in turn: a first word holding
  // blanks read again, a shell's command string or input, eval's
  // arguments, find's actions.
  bool expandInner(const Words& words, size_t i, const StarText& name, const StdinSources& input,
                   int depth, bool comment) {
    if (holdsKnownBlank(words, i) && !simpleCommands(joinTexts(words, i), depth + 1)) {
      return false;
    }
    // Builtins are named by their word alone ("/x/." is not "."); a name made
    // by a substitution is not followed into scripts or input, nor one in a
    // comment ("#!/bin/sh" heads most scripts), though both are matched.
    bool known = name.stars.empty() && !comment;
    if (known && (words[i] == "cd" || words[i] == "pushd" || words[i] == "popd")) {
      dir_changed_ = true;
    }
    if (known && (words[i] == "source" || words[i] == ".")) {
      size_t from = i + 1;
      if (from < words.size() && words[from] == "--") ++from;
      if (from >= words.size()) {
        // Nothing to source: only here-strings are there to check.
        for (const std::string& text : input.here_strings) {
          if (!simpleCommands(text, depth + 1)) return false;
        }
      } else if (namesStdin(words[from])) {
        if (!readStdin(input, depth)) return false;
      } else if (redirectionWords(words, from) > 0) {
        // "<(...)": a process substitution's output, not a file to read.
        return fail("a shell reads its commands from an input that cannot be checked");
      } else if (!readScript(words, from, /*search_path=*/true, depth)) {
        return false;
      }
    }
    bool reads_stdin = false;
    bool shell = std::any_of(kShells.begin(), kShells.end(),
                             [&](std::string_view s) { return couldBe(name, s); });
    if (shell) {
      bool fish = couldBe(name, "fish");
      bool has_command_string = false;
      for (size_t k = i + 1; k < words.size() && !has_command_string; ++k) {
        std::string_view w = words[k];
        std::optional<std::string_view> text;
        if (w == "--command" || (fish && (w == "-C" || w == "--init-command"))) {
          has_command_string = true;
          if (k + 1 < words.size()) text = words[k + 1];
        } else if (w.starts_with("--command=") || (fish && w.starts_with("--init-command="))) {
          has_command_string = true;
          text = w.substr(w.find('=') + 1);
        } else if (w.starts_with("-") && !w.starts_with("--") &&
                   w.find('c') != std::string_view::npos) {
          has_command_string = true;
          text = commandString(words, k + 1);
        }
        if (text && !simpleCommands(*text, depth + 1)) return false;
      }
      if (!has_command_string && !known) {
        for (const std::string& text : input.here_strings) {
          if (!simpleCommands(text, depth + 1)) return false;
        }
      } else if (!has_command_string) {
        std::optional<size_t> operand = shellOperand(words, i + 1);
        if (operand == words.size()) {
          // Nothing to read.
        } else if (!operand || namesStdin(words[*operand])) {
          reads_stdin = true;
        } else if (!readScript(words, *operand, /*search_path=*/true, depth)) {
          return false;
        }
      }
    }
    if (reads_stdin && !readStdin(input, depth)) return false;
    if (couldBe(name, "eval")) {
      size_t from = i + 1;
      if (from < words.size() && words[from] == "--") ++from;
      if (from < words.size() && !simpleCommands(joinTexts(words, from), depth + 1)) return false;
    }
    if (couldBe(name, "find")) {
      size_t k = i + 1;
      while (k < words.size()) {
        if (!isFindAction(words[k])) {
          ++k;
          continue;
        }
        size_t j = k + 1;
        while (j < words.size() && words[j] != ";" && words[j] != "+") ++j;
        if (!expand(words.slice(k + 1, j), depth + 1)) return false;
        k = j + 1;
      }
    }
    return true;
  }

  // Checks what a shell reading its commands from standard input would run:
  // here-strings and files redirected to it. A here-document's body is
  // already lexed as commands of the line. Any other input (a pipe, a
  // duplicated descriptor, a process substitution) cannot be seen here.
  bool readStdin(const StdinSources& input, int depth) {
    for (const std::string& text : input.here_strings) {
      if (!simpleCommands(text, depth + 1)) return false;
    }
    if (input.unknown) {
      return fail("a shell reads its commands from an input that cannot be checked");
    }
    for (const std::string& file : input.files) {
      if (!readScriptAt(file, /*search_path=*/false, depth)) return false;
    }
    if (input.here_strings.empty() && !input.here_document && input.files.empty()) {
      return fail(
          "a shell reads its commands from standard input (such as a pipe), which cannot be "
          "checked");
    }
    return true;
  }

  bool readScript(const Words& words, size_t at, bool search_path, int depth) {
    if (!words.subs(at).empty()) {
      return fail(
          fmt::format("the script {} is named by a command substitution", base::Quote(words[at])));
    }
    return readScriptAt(std::string(words[at]), search_path, depth);
  }

  // Reads the script the shell would run for `name` and checks its lines.
  // A name without "/" is looked up in the working folder and, when
  // `search_path`, along the search path too: every file found is checked.
  bool readScriptAt(const std::string& name, bool search_path, int depth) {
    std::string shown = base::Quote(name);
    // The walk knows the folder the line starts in, not where a cd or a
    // wrapper's folder option has taken it since.
    if (dir_changed_) {
      return fail(fmt::format("the line changes folder before it runs the script {}", shown));
    }
    std::vector<std::string> candidates;
    if (name.starts_with('/')) {
      candidates.push_back(name);
    } else if (scripts_.working_dir.empty()) {
      return fail(
          fmt::format("the script {} is named relative to an unknown working folder", shown));
    } else {
      candidates.push_back(scripts_.working_dir + "/" + name);
      if (search_path && name.find('/') == std::string::npos) {
        for (const std::string& dir : scripts_.path) {
          candidates.push_back((dir.empty() ? scripts_.working_dir : dir) + "/" + name);
        }
      }
    }
    bool found = false;
    for (const std::string& path : candidates) {
      if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
      found = true;
      if (++scripts_read_ > kMaxScripts) {
        return fail(fmt::format("the line runs more than {} scripts", kMaxScripts));
      }
      base::Result<std::string> text = readScriptFile(path);
      if (!text) {
        return fail(fmt::format("the script {} cannot be read: {}", base::Quote(path),
                                text.error().Message()));
      }
      // A script's lines cost what the line's own would.
      budget_ += kWorkPerByte * text->size();
      if (!simpleCommands(*text, depth + 1)) return false;
    }
    if (!found) return fail(fmt::format("the script {} cannot be found", shown));
    return true;
  }

  bool emit(const StarText& cmd) {
    if (!charge(cmd.text.size() + 1)) return false;
    if (sink_(cmd)) stopped_ = true;
    return !stopped_;
  }

  bool charge(size_t n) {
    work_ += n;
    if (work_ <= budget_) return true;
    return fail(fmt::format(
        "command line needs too much work to check (more than {} steps per byte)", kWorkPerByte));
  }

  bool fail(std::string reason) {
    if (!stopped_) limit_ = std::move(reason);
    stopped_ = true;
    return false;
  }

  size_t work_ = 0;
  size_t budget_;
  const ScriptLookup& scripts_;
  int scripts_read_ = 0;
  bool dir_changed_ = false;
  int nesting_ = 0;
  bool stopped_ = false;
  std::string limit_;
  Sink sink_;
};

std::string render(const StarText& s) {
  std::string out;
  size_t from = 0;
  for (size_t at : s.stars) {
    out.append(s.text, from, at - from);
    out += "\u2026";
    from = at;
  }
  out.append(s.text, from);
  return out;
}

base::Status checkSize(std::string_view command_line) {
  if (command_line.size() <= kMaxCommandLineBytes) return base::Ok();
  return base::Fail(
      fmt::format("command line is longer than 1 MiB ({} bytes)", command_line.size()));
}

}  // namespace

ScriptLookup ScriptLookupFor(std::string_view working_dir_argument) {
  ScriptLookup out;
  std::string dir =
      pathx::Expand(working_dir_argument.empty() ? "~" : std::string(working_dir_argument));
  if (!dir.empty() && !dir.starts_with('~')) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(dir, ec);
    if (!ec) out.working_dir = abs.lexically_normal().string();
  }
  std::string path = base::Getenv("PATH");
  for (size_t from = 0; from <= path.size();) {
    size_t colon = std::min(path.find(':', from), path.size());
    out.path.push_back(path.substr(from, colon - from));
    from = colon + 1;
  }
  return out;
}

base::Result<std::vector<std::string>> SimpleCommands(std::string_view command_line,
                                                      const ScriptLookup& scripts) {
  RETURN_IF_ERROR(checkSize(command_line));
  std::vector<std::string> out;
  Walker walker(command_line.size(), scripts, [&](const StarText& cmd) {
    out.push_back(render(cmd));
    return false;
  });
  walker.Walk(command_line);
  if (!walker.Limit().empty()) return base::Fail(walker.Limit());
  return out;
}

base::Result<BlockedMatch> CheckBlockedCommand(std::string_view command_line,
                                               const std::vector<std::string>& patterns,
                                               const ScriptLookup& scripts) {
  if (patterns.empty()) return BlockedMatch{};
  // Sized once: each compiled pattern views its own strings.
  std::vector<Pattern> compiled(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) compile(patterns[i], compiled[i]);
  // Blank patterns never match, so a list of them denies nothing.
  if (std::all_of(compiled.begin(), compiled.end(),
                  [](const Pattern& p) { return p.normalised.empty(); })) {
    return BlockedMatch{};
  }
  RETURN_IF_ERROR(checkSize(command_line));
  BlockedMatch found;
  Walker walker(command_line.size(), scripts, [&](const StarText& cmd) {
    for (size_t i = 0; i < compiled.size(); ++i) {
      if (!compiled[i].normalised.empty() && patternMatches(compiled[i], cmd)) {
        found = {.pattern = patterns[i], .through_substitution = !cmd.stars.empty()};
        return true;
      }
    }
    return false;
  });
  walker.Walk(command_line);
  if (found.pattern.empty() && !walker.Limit().empty()) return base::Fail(walker.Limit());
  return found;
}

std::string MatchBlockedCommand(std::string_view command_line,
                                const std::vector<std::string>& patterns,
                                const ScriptLookup& scripts) {
  auto r = CheckBlockedCommand(command_line, patterns, scripts);
  if (r) return r->pattern;
  // Refused: an entry that is not blank, so the answer is never empty.
  for (const std::string& p : patterns) {
    if (!normalisePattern(p).empty()) return p;
  }
  return patterns.front();
}

std::string BlockedCommandRefusal(std::string_view command_line,
                                  const std::vector<std::string>& patterns,
                                  const ScriptLookup& scripts) {
  auto r = CheckBlockedCommand(command_line, patterns, scripts);
  if (!r) {
    return "This command is blocked: Kestrova could not check it against your organization's "
           "denied commands (" +
           r.error().Message() +
           "). Do not work around the check; split the work into simpler commands, or ask an "
           "admin if it is needed.";
  }
  if (r->pattern.empty()) return "";
  std::string text = BlockedCommandError(r->pattern);
  if (r->through_substitution) {
    text +=
        " The command's name comes from a command substitution's output, which could be "
        "the denied command.";
  }
  return text;
}

std::string BlockedCommandError(std::string_view pattern) {
  return "This command is blocked by your organization's Kestrova launch profile (denied "
         "pattern " +
         base::Quote(pattern) +
         "). Do not retry it or work around it; tell the user the command is blocked and ask "
         "an admin if it is needed.";
}

}  // namespace kestrova::embedded::shell
