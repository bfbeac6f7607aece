#include "internal/embedded/shell/blocked.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace kestrova::embedded::shell {
namespace {

namespace base = ::kestrova::lib::base;

using Words = std::vector<std::string>;

constexpr int kMaxDepth = 8;

struct CommandWrapper {
  std::set<std::string, std::less<>> value_opts;
  int positional = 0;
};

const std::set<std::string, std::less<>>& reservedWords() {
  static const auto* words = new std::set<std::string, std::less<>>{
      "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until"};
  return *words;
}

const std::unordered_map<std::string, CommandWrapper>& wrappers() {
  static const auto* table = new std::unordered_map<std::string, CommandWrapper>{
      {"command", {}},
      {"builtin", {}},
      {"nohup", {}},
      {"setsid", {}},
      {"unbuffer", {}},
      {"chronic", {}},
      {"sudo",
       {{"-u", "-g", "-C", "-h", "-p", "-U", "-r", "-t", "-D", "-T", "--user", "--group",
         "--host", "--prompt", "--chdir"},
        0}},
      {"doas", {{"-u", "-C"}, 0}},
      {"env", {{"-u", "-C", "-S", "--unset", "--chdir", "--split-string"}, 0}},
      {"exec", {{"-a"}, 0}},
      {"time", {{"-f", "-o", "--format", "--output"}, 0}},
      {"nice", {{"-n", "--adjustment"}, 0}},
      {"ionice", {{"-c", "-n", "-p", "--class", "--classdata"}, 0}},
      {"timeout", {{"-s", "-k", "--signal", "--kill-after"}, 1}},
      {"stdbuf", {{"-i", "-o", "-e", "--input", "--output", "--error"}, 0}},
      {"xargs",
       {{"-n", "-I", "-L", "-P", "-d", "-E", "-s", "-a", "--max-args", "--replace",
         "--max-lines", "--max-procs", "--delimiter", "--arg-file"},
        0}},
      {"watch", {{"-n", "--interval"}, 0}},
      {"caffeinate", {{"-t", "-w"}, 0}},
  };
  return *table;
}

bool isCommandStringShell(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kShells = {"sh",  "bash", "zsh",
                                                              "dash", "ksh", "fish"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

bool isFindAction(std::string_view w) {
  return w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir";
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) base::AppendRune(out, c);
  return out;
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
      if (in) out.push_back(std::move(cur));
      cur.clear();
      in = false;
    } else {
      base::AppendRune(cur, r.rune);
      in = true;
    }
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

std::string join(const Words& words, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::string baseName(std::string_view w) {
  if (w.empty()) return ".";
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  if (w == "/") return "/";
  size_t slash = w.rfind('/');
  if (slash != std::string_view::npos) w.remove_prefix(slash + 1);
  return std::string(w);
}

std::string joinCommand(const Words& words) {
  std::string out = baseName(words.front());
  for (size_t i = 1; i < words.size(); ++i) {
    out += ' ';
    out += words[i];
  }
  return out;
}

bool isAssignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!letter(w[0])) return false;
  for (size_t i = 1; i < eq; ++i) {
    if (!letter(w[i]) && !(w[i] >= '0' && w[i] <= '9')) return false;
  }
  return true;
}

// A redirection in front of the command name ("2>/dev/null rm x", "> f rm").
// Returns how many words it takes: 0 when it is none, 2 when the operator
// stands alone and its target is the next word.
size_t redirectionWords(const Words& words) {
  std::string_view w = words.front();
  size_t i = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  if (i == w.size() || (w[i] != '<' && w[i] != '>')) return 0;
  while (i < w.size() && (w[i] == '<' || w[i] == '>')) ++i;
  if (i < w.size() && w[i] == '&') ++i;
  if (i < w.size()) return 1;
  return words.size() > 1 ? 2 : 1;
}

// The texts that here-strings ("<<< text", "2<<<text") among `words` feed
// to standard input.
Words hereStrings(const Words& words) {
  Words out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    size_t k = 0;
    while (k < w.size() && w[k] >= '0' && w[k] <= '9') ++k;
    if (w.compare(k, 3, "<<<") != 0) continue;
    if (w.size() > k + 3) {
      out.push_back(w.substr(k + 3));
    } else if (i + 1 < words.size()) {
      out.push_back(words[++i]);
    }
  }
  return out;
}

// The operand a shell takes as its command string, looking from the word
// after its -c option: set options ("-e", "+x", "-o name") and "--" come
// before it.
const std::string* commandString(const Words& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return i + 1 < words.size() ? &words[i + 1] : nullptr;
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      if (w.back() == 'o' || w.back() == 'O') ++i;
      continue;
    }
    return &w;
  }
  return nullptr;
}

struct LexResult {
  std::vector<Words> commands;
  std::vector<std::string> substitutions;
  bool unterminated = false;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : t_(decode(text)) {}

  LexResult Run() {
    while (i_ < t_.size()) {
      char32_t c = t_[i_];
      char32_t next = i_ + 1 < t_.size() ? t_[i_ + 1] : 0;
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
        case '`':
          substitution();
          break;
        case '$':
          if (next == '(') {
            substitution();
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
        case ';':
        case '|':
        case '\n':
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
          // own, so the command name stays whole; "2>" keeps its number.
          if (begun_ && !word_.empty() && !isRedirectionTail(word_)) endWord();
          add(c);
          ++i_;
          break;
        default:
          add(c);
          ++i_;
      }
    }
    endCommand();
    return std::move(res_);
  }

 private:
  static bool isRedirectionTail(const std::string& w) {
    if (w.back() == '<' || w.back() == '>') return true;
    return std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  }

  void add(char32_t c) {
    base::AppendRune(word_, c);
    begun_ = true;
  }
  void addByte(char b) {
    word_.push_back(b);
    begun_ = true;
  }
  void endWord() {
    if (begun_) cmd_.push_back(std::move(word_));
    word_.clear();
    begun_ = false;
  }
  void endCommand() {
    endWord();
    if (!cmd_.empty()) res_.commands.push_back(std::move(cmd_));
    cmd_.clear();
  }

  void singleQuoted() {
    begun_ = true;
    while (i_ < t_.size() && t_[i_] != '\'') add(t_[i_++]);
    if (i_ < t_.size()) {
      ++i_;
    } else {
      res_.unterminated = true;
    }
  }

  void doubleQuoted() {
    begun_ = true;
    while (i_ < t_.size()) {
      char32_t c = t_[i_];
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
      } else if (c == '`' || (c == '$' && i_ + 1 < t_.size() && t_[i_ + 1] == '(')) {
        substitution();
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
      char32_t c = t_[i_];
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c != '\\' || i_ + 1 >= t_.size()) {
        add(c);
        ++i_;
        continue;
      }
      char32_t e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'a': addByte('\a'); break;
        case 'b': addByte('\b'); break;
        case 'e':
        case 'E': addByte('\x1b'); break;
        case 'f': addByte('\f'); break;
        case 'n': addByte('\n'); break;
        case 'r': addByte('\r'); break;
        case 't': addByte('\t'); break;
        case 'v': addByte('\v'); break;
        case '\\':
        case '\'':
        case '"':
        case '?': add(e); break;
        case 'c':
          if (i_ < t_.size()) addByte(static_cast<char>(t_[i_++] & 0x1f));
          break;
        case 'x':
          addByte(static_cast<char>(digits(16, 2)));
          break;
        case 'u':
          add(static_cast<char32_t>(digits(16, 4)));
          break;
        case 'U':
          add(static_cast<char32_t>(digits(16, 8)));
          break;
        default:
          if (e >= '0' && e <= '7') {
            --i_;
            addByte(static_cast<char>(digits(8, 3)));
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
      char32_t c = t_[i_];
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

  // At a back-quote or "$(": records the body and writes its written form
  // into the word.
  void substitution() {
    begun_ = true;
    if (t_[i_] == '`') {
      size_t start = i_ + 1;
      size_t end = t_.find(U'`', start);
      std::u32string_view body(t_.data() + start,
                               (end == std::u32string::npos ? t_.size() : end) - start);
      pushSubstitution(U"`", body, U"`");
      if (end == std::u32string::npos) {
        res_.unterminated = true;
        i_ = t_.size();
      } else {
        i_ = end + 1;
      }
      return;
    }
    size_t start = i_ + 2;
    size_t end = balancedParen(start);
    std::u32string_view body(t_.data() + start,
                             (end == std::u32string::npos ? t_.size() : end) - start);
    pushSubstitution(U"$(", body, U")");
    if (end == std::u32string::npos) {
      res_.unterminated = true;
      i_ = t_.size();
    } else {
      i_ = end + 1;
    }
  }

  // The index of the ")" that closes a "(" just before `start`.
  size_t balancedParen(size_t start) const {
    int depth = 1;
    for (size_t k = start; k < t_.size(); ++k) {
      if (t_[k] == '(') ++depth;
      if (t_[k] == ')' && --depth == 0) return k;
    }
    return std::u32string::npos;
  }

  void pushSubstitution(std::u32string_view open, std::u32string_view body,
                        std::u32string_view close) {
    std::string b = encode(body);
    word_ += encode(open);
    word_ += b;
    word_ += encode(close);
    res_.substitutions.push_back(std::move(b));
  }

  std::u32string t_;
  size_t i_ = 0;
  std::string word_;
  bool begun_ = false;
  Words cmd_;
  LexResult res_;
};

std::vector<std::string> simpleCommands(std::string_view text, int depth);
std::vector<std::string> expandCommand(Words words, int depth);

void appendAll(std::vector<std::string>& out, std::vector<std::string> more) {
  for (auto& s : more) out.push_back(std::move(s));
}

std::vector<std::string> coarseCommands(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kSeparators = {
      "&&", "||", "$(", ";", "|", "&", "\n", "`", "(", ")", "'", "\""};
  std::vector<std::string> pieces{std::string(text)};
  for (std::string_view sep : kSeparators) {
    std::vector<std::string> next;
    for (const std::string& p : pieces) {
      size_t from = 0;
      for (size_t at; (at = p.find(sep, from)) != std::string::npos; from = at + sep.size()) {
        next.push_back(p.substr(from, at - from));
      }
      next.push_back(p.substr(from));
    }
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    Words words = fields(p);
    if (!words.empty()) appendAll(out, expandCommand(std::move(words), kMaxDepth));
  }
  return out;
}

struct OptionValue {
  std::string name;
  std::string inline_value;
  bool needs_next = false;
};

OptionValue optionValue(const std::set<std::string, std::less<>>& opts, std::string_view w) {
  if (w.starts_with("--")) {
    size_t eq = w.find('=');
    std::string_view name = w.substr(0, eq);
    if (!opts.contains(name)) return {};
    if (eq == std::string_view::npos) return {std::string(name), "", true};
    return {std::string(name), std::string(w.substr(eq + 1)), false};
  }
  for (size_t k = 1; k < w.size(); ++k) {
    std::string opt = {'-', w[k]};
    if (!opts.contains(opt)) continue;
    if (k == w.size() - 1) return {opt, "", true};
    return {opt, std::string(w.substr(k + 1)), false};
  }
  return {};
}

// Drops the wrapper's options and positional words; returns the split-string
// value of `env -S` in `split`.
Words skipWrapperArgs(std::string_view name, const CommandWrapper& wrapper, Words words,
                      std::string& split) {
  int positional = wrapper.positional;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      // Positional words still follow the end of options ("timeout -- 10 rm").
      i = std::min(words.size(), i + static_cast<size_t>(positional));
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      OptionValue o = optionValue(wrapper.value_opts, w);
      std::string value = o.inline_value;
      if (o.needs_next && i + 1 < words.size()) {
        value = words[i + 1];
        i += 2;
      } else {
        i += 1;
      }
      if (name == "env" && (o.name == "-S" || o.name == "--split-string")) split = value;
      continue;
    }
    if (name == "env" && isAssignment(w)) {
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
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

std::vector<std::string> expandCommand(Words words, int depth) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  if (depth > kMaxDepth) {
    out.push_back(joinCommand(words));
    return out;
  }
  // Here-strings written before the command name still reach its input.
  Words stdin_texts;
  while (true) {
    if (words.empty()) return out;
    const std::string& first = words.front();
    if (reservedWords().contains(first) || isAssignment(first)) {
      words.erase(words.begin());
      continue;
    }
    if (size_t n = redirectionWords(words); n > 0) {
      appendAll(stdin_texts,
                hereStrings(Words(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n))));
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    std::string name = baseName(first);
    auto it = wrappers().find(name);
    if (it == wrappers().end()) break;
    out.push_back(joinCommand(words));
    std::string split;
    words = skipWrapperArgs(name, it->second, Words(words.begin() + 1, words.end()), split);
    if (!split.empty()) appendAll(out, simpleCommands(split, depth + 1));
  }
  out.push_back(joinCommand(words));
  const std::string& first = words.front();
  if (first.find_first_of(" \t\n") != std::string::npos) {
    appendAll(out, simpleCommands(join(words), depth + 1));
  }
  std::string name = baseName(first);
  appendAll(stdin_texts, hereStrings(Words(words.begin() + 1, words.end())));
  // A shell without a command string, or source of its input, runs what a
  // here-string feeds it.
  auto matchStdin = [&] {
    for (const std::string& text : stdin_texts) appendAll(out, simpleCommands(text, depth + 1));
  };
  if (isCommandStringShell(name)) {
    bool has_command_string = false;
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.starts_with("-") && !w.starts_with("--") && w.find('c') != std::string::npos) {
        has_command_string = true;
        if (const std::string* text = commandString(words, i + 1)) {
          appendAll(out, simpleCommands(*text, depth + 1));
        }
        break;
      }
    }
    if (!has_command_string) matchStdin();
  } else if (name == "source" || name == ".") {
    matchStdin();
  } else if (name == "eval" && words.size() > 1) {
    appendAll(out, simpleCommands(join(words, 1), depth + 1));
  } else if (name == "find") {
    size_t i = 1;
    while (i < words.size()) {
      if (!isFindAction(words[i])) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < words.size() && words[j] != ";" && words[j] != "+") ++j;
      Words action(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                   words.begin() + static_cast<std::ptrdiff_t>(j));
      if (!action.empty()) appendAll(out, expandCommand(std::move(action), depth + 1));
      i = j + 1;
    }
  }
  return out;
}

std::vector<std::string> simpleCommands(std::string_view text, int depth) {
  if (depth > kMaxDepth) return coarseCommands(text);
  LexResult lexed = Lexer(text).Run();
  std::vector<std::string> out;
  for (Words& cmd : lexed.commands) appendAll(out, expandCommand(std::move(cmd), depth));
  for (const std::string& body : lexed.substitutions) {
    appendAll(out, simpleCommands(body, depth + 1));
  }
  if (lexed.unterminated) appendAll(out, coarseCommands(text));
  return out;
}

bool globMatch(std::string_view p, std::string_view s) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t at; (at = p.find('*', from)) != std::string_view::npos; from = at + 1) {
    parts.push_back(p.substr(from, at - from));
  }
  parts.push_back(p.substr(from));
  if (parts.size() == 1) return s == p;
  if (!s.starts_with(parts.front())) return false;
  s.remove_prefix(parts.front().size());
  for (size_t k = 1; k + 1 < parts.size(); ++k) {
    size_t at = s.find(parts[k]);
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + parts[k].size());
  }
  return s.ends_with(parts.back());
}

bool blockedPatternMatches(std::string_view p, std::string_view s) {
  if (p.ends_with(":*")) {
    std::string_view r = base::TrimSpace(p.substr(0, p.size() - 2));
    return s == r || (s.size() > r.size() && s.starts_with(r) && s[r.size()] == ' ');
  }
  if (p.ends_with(" *") && s == p.substr(0, p.size() - 2)) return true;
  return globMatch(p, s);
}

std::string normalisePattern(std::string_view pattern) {
  Words words = fields(pattern);
  return words.empty() ? std::string() : joinCommand(words);
}

}  // namespace

std::vector<std::string> SimpleCommands(std::string_view command_line) {
  return simpleCommands(command_line, 0);
}

std::string MatchBlockedCommand(std::string_view command_line,
                                const std::vector<std::string>& patterns) {
  if (patterns.empty()) return "";
  std::vector<std::string> normalised;
  normalised.reserve(patterns.size());
  for (const std::string& p : patterns) normalised.push_back(normalisePattern(p));
  for (const std::string& cmd : simpleCommands(command_line, 0)) {
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!normalised[i].empty() && blockedPatternMatches(normalised[i], cmd)) {
        return patterns[i];
      }
    }
  }
  return "";
}

std::string BlockedCommandError(std::string_view pattern) {
  return "This command is blocked by your organization's Kestrova launch profile (denied "
         "pattern " +
         base::Quote(pattern) +
         "). Do not retry it or work around it; tell the user the command is blocked and ask "
         "an admin if it is needed.";
}

}  // namespace kestrova::embedded::shell
