// The backend readers: a tokenizer of terraform's native syntax that skips
// everything but the structure of bodies (so strings, templates, heredocs
// and comments anywhere cannot hide or fake a block), and the JSON form.
#include "internal/embedded/terraform/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/mcp/types.h"

namespace kestrova::embedded::terraform::internal {
namespace {

using base::Fail;
using base::Quote;
using Json = ::nlohmann::json;

// --- Native syntax --------------------------------------------------------------

enum class Tok {
  // Reaching the end is repeatable: once the input is used up, further scans return this kind
  // again. It is also a fresh Token's default, and scan relies on that.
  kEnd,
  kNewline,
  kIdent,
  kString,  // a quoted template or a heredoc
  kLBrace,
  kRBrace,
  kLBrack,
  kRBrack,
  kLParen,
  kRParen,
  // A lone "=" and nothing else. "==" and "=>" become kOther, so an operator isn't read as the
  // sign that makes a name an attribute.
  kEquals,
  kComma,
  kOther,
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;    // an identifier, or a string's value when `plain`
  bool plain = false;  // a quoted string without interpolation or directive
  int line = 0;
};

// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 name stays one token without being
// decoded. The parameter is unsigned char because std::isalpha is undefined for a negative char
// other than EOF.
bool identStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool identChar(unsigned char c) { return identStart(c) || std::isdigit(c) || c == '-'; }

// Encodes one code point in one to four bytes. For 0xE9 the second branch runs: 0xC0 | 3 gives
// 0xC3 and 0x80 | 0x29 gives 0xA9. No upper bound is checked here; quoted() refuses values above
// 0x10FFFF before it calls.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A pull tokenizer: each Next() advances `i_` and `line_` past one token. A quoted string or
// heredoc comes back as a single kString, with the code inside its templates already consumed, so
// braces in there don't reach the parser as structure.
class Lexer {
 public:
  Lexer(std::string_view text, std::string_view file) : s_(text), file_(file) {}

  base::Result<Token> Next() {
    if (pushed_) {
      Token t = std::move(*pushed_);
      pushed_.reset();
      return t;
    }
    return scan(0);
  }
  // There is one slot, so a second Push before a Next would overwrite the first token. The token
  // keeps its own line number, and `line_` isn't rewound.
  void Push(Token t) { pushed_ = std::move(t); }

  base::Error Err(std::string_view what, int line) const {
    return base::Error(fmt::format("{}:{}: {}", file_, line, what));
  }
  int Line() const { return line_; }

 private:
  // substr shortens the view near the end of the text, so the comparison is then simply false. It
  // throws when `i_` is past the end, so code that moves `i_` must keep it at or below s_.size().
  bool at(std::string_view w) const { return s_.substr(i_, w.size()) == w; }

  // Line comments end before their newline, which is left to become a token: in `path = "x" #
  // note` that newline still ends the attribute.
  void skipBlanks() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#' || at("//")) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // `depth` counts the templates this token sits inside.
  base::Result<Token> scan(int depth) {
    // A loop, since blanks and further comments may follow a block comment. Newlines inside a
    // block comment yield no kNewline token, so a value can go on after it.
    for (;;) {
      skipBlanks();
      if (!at("/*")) break;
      const int start = line_;
      size_t end = s_.find("*/", i_ + 2);
      if (end == std::string_view::npos) return Fail(Err("unterminated comment", start));
      // Tokens after the comment take their line from `line_`, so the newlines skipped here have
      // to be counted.
      line_ += static_cast<int>(std::count(s_.begin() + i_, s_.begin() + end, '\n'));
      i_ = end + 2;
    }
    // The line is taken before a newline token advances the counter, so kNewline carries the
    // number of the line it ends.
    Token t{.line = line_};
    if (i_ >= s_.size()) return t;
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    auto one = [&](Tok k) {
      ++i_;
      t.kind = k;
      return t;
    };
    switch (c) {
      case '\n': ++line_; return one(Tok::kNewline);
      case '{': return one(Tok::kLBrace);
      case '}': return one(Tok::kRBrace);
      case '[': return one(Tok::kLBrack);
      case ']': return one(Tok::kRBrack);
      case '(': return one(Tok::kLParen);
      case ')': return one(Tok::kRParen);
      case ',': return one(Tok::kComma);
      case '"': ++i_; return quoted(depth);
      default: break;
    }
    if (c == '=') {
      if (at("==") || at("=>")) {
        i_ += 2;
        t.kind = Tok::kOther;
        return t;
      }
      return one(Tok::kEquals);
    }
    if (at("<<")) return heredoc(depth);
    if (identStart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && identChar(static_cast<unsigned char>(s_[i_]))) ++i_;
      t.kind = Tok::kIdent;
      t.text = std::string(s_.substr(start, i_ - start));
      return t;
    }
    // Takes letters and dots along with the digits, so 0x1F or 1.5 is one token and no letter of
    // it turns into an identifier.
    if (std::isdigit(c)) {
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.'))
        ++i_;
      t.kind = Tok::kOther;
      return t;
    }
    // Operators and anything else: one byte each, structure unaffected.
    return one(Tok::kOther);
  }

  // An interpolation or directive after its "${" or "%{": tokens up to the
  // brace that closes it.
  base::Status interpolation(int depth, int line) {
    // scan, quoted or heredoc, and interpolation call each other recursively, one level per
    // template inside a template. This bound keeps deeply nested input from exhausting the stack.
    if (depth + 1 > kMaxConfigNesting) return Fail(Err("templates nest too deep", line));
    int braces = 0;
    for (;;) {
      // Calls scan rather than Next, which keeps the depth and leaves the pushed-back slot alone.
      // A "}" inside a string within the interpolation is part of that string's token, so it isn't
      // counted.
      ASSIGN_OR_RETURN(Token t, scan(depth + 1));
      if (t.kind == Tok::kEnd) return Fail(Err("unterminated template interpolation", line));
      if (t.kind == Tok::kLBrace) {
        if (++braces > kMaxConfigNesting) return Fail(Err("braces nest too deep", line));
      }
      // Compares before it decrements. In `${ {a = 1}.a }` the inner "{" makes the count 1, the
      // first "}" finds 1 and lowers it to 0, and the second finds 0 and ends the interpolation.
      if (t.kind == Tok::kRBrace && braces-- == 0) return base::Ok();
    }
  }

  base::Result<Token> quoted(int depth) {
    // Holds the opening quote's line, so an error names where the string began, even if an
    // interpolation inside it spans several lines.
    Token t{.kind = Tok::kString, .plain = true, .line = line_};
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return t;
      }
      // A raw newline can't be part of a quoted string; leaving the loop here reports it as
      // unterminated instead of swallowing the lines that follow.
      if (c == '\n') break;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) break;
        const char e = s_[i_ + 1];
        i_ += 2;
        switch (e) {
          case 'n': t.text.push_back('\n'); break;
          case 'r': t.text.push_back('\r'); break;
          case 't': t.text.push_back('\t'); break;
          case '"':
          case '\\': t.text.push_back(e); break;
          case 'u':
          case 'U': {
            const size_t n = e == 'u' ? 4 : 8;
            if (i_ + n > s_.size()) return Fail(Err("invalid escape sequence", t.line));
            uint32_t cp = 0;
            for (size_t k = 0; k < n; ++k) {
              const char h = s_[i_ + k];
              if (!std::isxdigit(static_cast<unsigned char>(h)))
                return Fail(Err("invalid escape sequence", t.line));
              cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                       ? h - '0'
                                                       : (std::tolower(h) - 'a' + 10));
            }
            if (cp > 0x10FFFF) return Fail(Err("invalid escape sequence", t.line));
            appendUtf8(t.text, cp);
            i_ += n;
            break;
          }
          default: return Fail(Err("invalid escape sequence", t.line));
        }
        continue;
      }
      // "$${" and "%%{" are escapes for a literal "${" and "%{", and the string stays plain.
      // Without this step the first character would be taken as text and the rest would open an
      // interpolation.
      if ((c == '$' || c == '%') && i_ + 2 < s_.size() && s_[i_ + 1] == c && s_[i_ + 2] == '{') {
        t.text.push_back(c);
        t.text.push_back('{');
        i_ += 3;
        continue;
      }
      if ((c == '$' || c == '%') && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        i_ += 2;
        // From here on `text` lacks the interpolated part, so it is only a value for callers that
        // check `plain` first.
        t.plain = false;
        RETURN_IF_ERROR(interpolation(depth, t.line));
        continue;
      }
      t.text.push_back(c);
      ++i_;
    }
    return Fail(Err("unterminated string", t.line));
  }

  // <<ID or <<-ID, a newline, lines up to one holding only ID (indented or
  // not). Its value is never taken as a path.
  base::Result<Token> heredoc(int depth) {
    Token t{.kind = Tok::kString, .plain = false, .line = line_};
    i_ += 2;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t start = i_;
    while (i_ < s_.size() && identChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    const std::string_view marker = s_.substr(start, i_ - start);
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    if (marker.empty() || i_ >= s_.size() || s_[i_] != '\n')
      return Fail(Err("invalid heredoc introduction", t.line));
    ++i_;
    ++line_;
    bool line_start = true;
    while (i_ < s_.size()) {
      if (line_start) {
        size_t j = i_;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        // Only a line whose first non-blank text is the marker and which holds nothing but blanks
        // after it closes the heredoc. With the marker EOT, "  EOT" closes it and "EOTX" is
        // content.
        if (s_.substr(j, marker.size()) == marker) {
          size_t k = j + marker.size();
          while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\r')) ++k;
          if (k >= s_.size() || s_[k] == '\n') {
            // Stops at the newline without consuming it, so the parser still gets the kNewline
            // that ends the attribute.
            i_ = k;
            return t;
          }
        }
        line_start = false;
      }
      const char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start = true;
        continue;
      }
      if ((c == '$' || c == '%') && i_ + 2 < s_.size() && s_[i_ + 1] == c && s_[i_ + 2] == '{') {
        i_ += 3;
        continue;
      }
      if ((c == '$' || c == '%') && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        i_ += 2;
        // The interpolation may cross lines and moves `i_` and `line_` itself. `line_start` stays
        // false after it, so the rest of its last line isn't tested for the marker.
        RETURN_IF_ERROR(interpolation(depth, line_));
        continue;
      }
      ++i_;
    }
    return Fail(Err(fmt::format("unterminated heredoc {}", Quote(marker)), t.line));
  }

  // Both views borrow the caller's memory, which must outlive the lexer. Token texts are copies
  // and don't depend on it.
  std::string_view s_;
  std::string_view file_;
  size_t i_ = 0;
  int line_ = 1;
  std::optional<Token> pushed_;
};

// The kind of body being read. It decides which block names have a meaning: "terraform" counts at
// the root only, "backend" and "cloud" only directly inside a terraform block.
enum class Where { kOther, kTerraform, kBackend };

// A recursive descent over bodies: body() reads names and blocks and hands each value to
// expression(). Other blocks are parsed in full as well, since their closing braces must be
// matched to find where the next block starts.
class HclReader {
 public:
  HclReader(std::string_view text, std::string_view file) : lex_(text, file), file_(file) {}

  // Good for one call: it uses up the lexer's input and moves the results out.
  base::Result<std::vector<Backend>> Read() {
    RETURN_IF_ERROR(body(0, Where::kOther, nullptr));
    return std::move(out_);
  }

 private:
  // One body up to its closing brace (consumed), or to the end at depth 0.
  base::Status body(int depth, Where where, Backend* backend) {
    if (depth > kMaxConfigNesting) return Fail(lex_.Err("blocks nest too deep", lex_.Line()));
    for (;;) {
      ASSIGN_OR_RETURN(Token t, lex_.Next());
      switch (t.kind) {
        case Tok::kNewline: continue;
        case Tok::kEnd:
          // The end of the text is valid only at the root. In a nested body it means a closing
          // brace is absent, and blocks found so far are dropped with the error.
          if (depth > 0) return Fail(lex_.Err("unclosed block", t.line));
          return base::Ok();
        case Tok::kRBrace:
          if (depth == 0) return Fail(lex_.Err("unexpected \"}\"", t.line));
          return base::Ok();
        case Tok::kIdent: break;
        default: return Fail(lex_.Err("expected an attribute or a block", t.line));
      }
      const std::string name = t.text;
      ASSIGN_OR_RETURN(Token n, lex_.Next());
      if (n.kind == Tok::kEquals) {
        ASSIGN_OR_RETURN(Attr value, expression(n.line));
        // `backend` is null outside backend and cloud blocks, where the value is parsed just to
        // get past it. A name set twice keeps its last value.
        if (backend != nullptr) backend->attrs[name] = std::move(value);
        continue;
      }
      std::vector<Token> labels;
      // Labels may be quoted or bare, as in `resource "a" b {`. The first token of another kind
      // ends them and must be the opening brace.
      while (n.kind == Tok::kString || n.kind == Tok::kIdent) {
        labels.push_back(std::move(n));
        ASSIGN_OR_RETURN(n, lex_.Next());
      }
      if (n.kind != Tok::kLBrace)
        return Fail(lex_.Err(fmt::format("block {} expects \"{{\"", Quote(name)), n.line));
      if (where == Where::kOther && depth == 0 && name == "terraform" && labels.empty()) {
        RETURN_IF_ERROR(body(depth + 1, Where::kTerraform, nullptr));
      } else if (where == Where::kTerraform && ((name == "backend" && labels.size() == 1) ||
                                                (name == "cloud" && labels.empty()))) {
        if (name == "backend" && !(labels[0].kind == Tok::kString && labels[0].plain))
          return Fail(lex_.Err("a backend's type must be a quoted name", n.line));
        Backend b{.type = name == "cloud" ? "cloud" : labels[0].text, .where = std::string(file_)};
        RETURN_IF_ERROR(body(depth + 1, Where::kBackend, &b));
        // Added after its body has been read, so blocks are listed in the order of the text and
        // hold their full attributes.
        out_.push_back(std::move(b));
      } else {
        // Inside a backend block the same Backend is passed down, which flattens nested blocks
        // into its attributes. Elsewhere kOther keeps a nested block named "terraform" or
        // "backend" from being taken for a real one.
        RETURN_IF_ERROR(body(depth + 1, where == Where::kBackend ? where : Where::kOther,
                             where == Where::kBackend ? backend : nullptr));
      }
    }
  }

  // The tokens of one value, up to the newline or the body's closing brace
  // outside every bracket.
  base::Result<Attr> expression(int line) {
    std::vector<Token> toks;
    int nest = 0;
    for (;;) {
      ASSIGN_OR_RETURN(Token t, lex_.Next());
      if (t.kind == Tok::kEnd) {
        if (nest > 0) return Fail(lex_.Err("unclosed bracket", line));
        // Put back so that body() sees the end itself and can tell a finished root from an
        // unclosed block.
        lex_.Push(std::move(t));
        break;
      }
      if (nest == 0 && t.kind == Tok::kNewline) break;
      // In `backend "local" { path = "x" }` the value ends at the block's own brace. It is put
      // back because body() needs it to return; consuming it here would run on into the enclosing
      // body.
      if (nest == 0 && t.kind == Tok::kRBrace) {
        lex_.Push(std::move(t));
        break;
      }
      if (t.kind == Tok::kLBrace || t.kind == Tok::kLBrack || t.kind == Tok::kLParen) ++nest;
      if (t.kind == Tok::kRBrace || t.kind == Tok::kRBrack || t.kind == Tok::kRParen) {
        // A "}" at level zero was handled above, so what can bring the count below zero is a stray
        // "]" or ")".
        if (--nest < 0) return Fail(lex_.Err("unbalanced bracket", t.line));
      }
      // Newlines within brackets are dropped, so a list spread over several lines gives the same
      // tokens as one written on a single line.
      if (t.kind != Tok::kNewline) toks.push_back(std::move(t));
    }
    Attr a;
    if (toks.size() == 1 && toks[0].kind == Tok::kString && toks[0].plain) {
      a.texts.push_back(std::move(toks[0].text));
      return a;
    }
    // A list of quoted texts, a trailing comma allowed.
    if (toks.size() >= 2 && toks.front().kind == Tok::kLBrack && toks.back().kind == Tok::kRBrack) {
      // Texts and commas must alternate. `["a", "b",]` gives two texts and `[]` none, both
      // literal. `["a"][0]` also starts and ends with brackets, but its second token inside is "]"
      // where a comma is due, so it isn't literal.
      bool want_text = true;
      for (size_t k = 1; k + 1 < toks.size(); ++k) {
        const Token& e = toks[k];
        if (want_text && e.kind == Tok::kString && e.plain) {
          a.texts.push_back(e.text);
          want_text = false;
        } else if (!want_text && e.kind == Tok::kComma) {
          want_text = true;
        } else {
          return Attr{.literal = false};
        }
      }
      return a;
    }
    return Attr{.literal = false};
  }

  Lexer lex_;
  std::string_view file_;
  std::vector<Backend> out_;
};

// --- JSON syntax ----------------------------------------------------------------

// A JSON text is a template: an interpolation or directive makes it no
// plain value.
bool plainTemplate(const std::string& s) {
  // The test is on the raw substring, so an escaped "$${" counts as a template here as well.
  return s.find("${") == std::string::npos && s.find("%{") == std::string::npos;
}

Attr jsonAttr(const Json& v) {
  Attr a;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!plainTemplate(s)) return Attr{.literal = false};
    a.texts.push_back(s);
    return a;
  }
  if (v.is_array()) {
    for (const Json& e : v) {
      // One element that isn't a plain text makes the whole list non-literal, so callers don't act
      // on part of it.
      if (!e.is_string() || !plainTemplate(e.get_ref<const std::string&>()))
        return Attr{.literal = false};
      a.texts.push_back(e.get<std::string>());
    }
    return a;
  }
  return Attr{.literal = false};
}

// A block's body: an object, or a list of objects; nested objects are
// blocks, flattened.
void jsonBody(const Json& v, Backend& b, int depth) {
  if (depth > kMaxConfigNesting) return;
  if (v.is_array()) {
    for (const Json& e : v) jsonBody(e, b, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // "//" is the comment key of the JSON syntax, not an attribute.
    if (it.key() == "//") continue;
    // The first element decides for an array: a list of objects is a repeated block, while a list
    // of texts or an empty list is an attribute.
    const bool block =
        it->is_object() || (it->is_array() && !it->empty() && it->front().is_object());
    if (block) {
      jsonBody(*it, b, depth + 1);
    } else {
      b.attrs[it.key()] = jsonAttr(*it);
    }
  }
}

// The JSON syntax allows a block's body to be one object or a list of them, so both forms reach
// `f` the same way. Elements that aren't objects are passed over.
template <typename F>
void eachObject(const Json& v, F f) {
  if (v.is_object()) {
    f(v);
  } else if (v.is_array()) {
    for (const Json& e : v)
      if (e.is_object()) f(e);
  }
}

// --- Files ----------------------------------------------------------------------

// terraform leaves out what editors leave behind.
bool ignoredFile(const std::string& name) {
  // The size test keeps a lone "#" from counting as both the opening and the closing mark.
  return name.starts_with('.') || name.ends_with('~') ||
         (name.size() > 1 && name.starts_with('#') && name.ends_with('#'));
}
// "override.tf" and "net_override.tf.json" match, "overrides.tf" doesn't. A name in ".tf.json"
// doesn't end in ".tf", so the order of the two extensions has no effect.
bool overrideFile(const std::string& name) {
  for (const char* ext : {".tf", ".tf.json"}) {
    if (!name.ends_with(ext)) continue;
    const std::string stem = name.substr(0, name.size() - std::strlen(ext));
    return stem == "override" || stem.ends_with("_override");
  }
  return false;
}

// Reads a whole file, at most `cap` bytes (one more fails).
base::Result<std::string> readCapped(const std::string& path, size_t cap, std::string_view what) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    // Checked before appending, so `out` doesn't grow past the cap. A file of exactly `cap` bytes
    // passes, as the next read returns 0.
    if (out.size() + static_cast<size_t>(n) > cap) {
      ::close(fd);
      return Fail(fmt::format("{} passes {} MiB", what, cap >> 20));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string join(const std::string& dir, const std::string& p) {
  if (p.starts_with('/')) return p;
  return dir.ends_with('/') ? dir + p : dir + "/" + p;
}

// Gives the fallback for an absent attribute and also for one that isn't a single literal text. A
// caller that must tell these apart checks the attribute first, as judge does in TouchedFiles.
std::string text(const Backend& b, const char* key, std::string fallback) {
  auto it = b.attrs.find(key);
  if (it == b.attrs.end() || !it->second.literal || it->second.texts.size() != 1) return fallback;
  return it->second.texts[0];
}

// What other backends read from local files, by attribute.
const std::map<std::string, std::vector<std::string>>& readFiles() {
  // Allocated once and kept for the life of the process, so no destructor runs at exit while
  // another thread may still read it.
  static const auto* table = new std::map<std::string, std::vector<std::string>>{
      {"s3",
       {"shared_credentials_file", "shared_credentials_files", "shared_config_files",
        "custom_ca_bundle", "web_identity_token_file"}},
      {"gcs", {"credentials"}},
      {"kubernetes", {"config_path", "config_paths"}},
      {"azurerm", {"client_certificate_path", "oidc_token_file_path"}},
      {"consul", {"ca_file", "cert_file", "key_file"}},
      {"oss", {"shared_credentials_file"}},
  };
  return *table;
}

}  // namespace

base::Result<std::vector<Backend>> ReadBackendsHcl(std::string_view text, std::string_view file) {
  return HclReader(text, file).Read();
}

base::Result<std::vector<Backend>> ReadBackendsJson(std::string_view text, std::string_view file) {
  ASSIGN_OR_RETURN(Json doc, lib::mcp::ParseJson(text), std::string(file));
  if (!doc.is_object()) return Fail(fmt::format("{}: the root of the file is not an object", file));
  std::vector<Backend> out;
  auto it = doc.find("terraform");
  if (it == doc.end()) return out;
  eachObject(*it, [&](const Json& tf) {
    // A terraform object may be repeated and may hold both keys; each backend type under "backend"
    // becomes an entry of its own, even when its body is empty.
    if (auto bk = tf.find("backend"); bk != tf.end()) {
      eachObject(*bk, [&](const Json& byType) {
        for (auto t = byType.begin(); t != byType.end(); ++t) {
          if (t.key() == "//") continue;
          Backend b{.type = t.key(), .where = std::string(file)};
          jsonBody(*t, b, 0);
          out.push_back(std::move(b));
        }
      });
    }
    if (auto cl = tf.find("cloud"); cl != tf.end()) {
      Backend b{.type = "cloud", .where = std::string(file)};
      jsonBody(*cl, b, 0);
      out.push_back(std::move(b));
    }
  });
  return out;
}

base::Result<Backends> ReadBackends(const std::string& dir) {
  Backends out;
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(fmt::format("open {}: {}", dir, std::strerror(errno)));
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (ignoredFile(n) || !(n.ends_with(".tf") || n.ends_with(".tf.json"))) continue;
    if (names.size() >= kMaxConfigFiles) {
      ::closedir(d);
      return Fail(fmt::format("{} holds more than {} configuration files", dir, kMaxConfigFiles));
    }
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // Ordinary files come first, then override files, each group by name: override.tf, z.tf, main.tf
  // becomes main.tf, z.tf, override.tf. Effective() takes the last declared block, so this order
  // decides which backend wins.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const bool oa = overrideFile(a), ob = overrideFile(b);
    return oa != ob ? ob : a < b;
  });
  size_t left = kMaxConfigBytes;
  for (const std::string& n : names) {
    const std::string path = join(dir, n);
    struct stat st;
    // stat follows links, so a link to a regular file is read, while a folder named x.tf or a
    // dangling link is skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ASSIGN_OR_RETURN(std::string text,
                     readCapped(path, left, fmt::format("the configuration of {}", dir)));
    // The byte limit is shared by all files: each may use what the earlier ones left. readCapped
    // returns at most `left` bytes, so this can't wrap below zero.
    left -= text.size();
    ASSIGN_OR_RETURN(std::vector<Backend> found,
                     n.ends_with(".json") ? ReadBackendsJson(text, n) : ReadBackendsHcl(text, n));
    for (Backend& b : found) out.declared.push_back(std::move(b));
  }

  std::string data = base::Getenv("TF_DATA_DIR");
  out.data_dir = data.empty() ? ".terraform" : data;
  // join keeps an absolute TF_DATA_DIR as it is and puts a relative one under `dir`.
  const std::string record = join(join(dir, out.data_dir), "terraform.tfstate");
  struct stat st;
  if (::stat(record.c_str(), &st) == 0) {
    ASSIGN_OR_RETURN(std::string text, readCapped(record, size_t(4) << 20, record));
    ASSIGN_OR_RETURN(Json doc, lib::mcp::ParseJson(text), "read backend record " + record);
    const Json* backend = nullptr;
    if (doc.is_object()) {
      if (auto it = doc.find("backend"); it != doc.end() && it->is_object()) backend = &*it;
    }
    // A record without a backend object is valid and leaves `recorded` empty, but one that has the
    // object without a type text is an error.
    if (backend != nullptr) {
      auto type = backend->find("type");
      auto config = backend->find("config");
      if (type == backend->end() || !type->is_string())
        return Fail("read backend record " + record + ": it names no backend type");
      Backend b{.type = type->get<std::string>(), .where = record};
      if (config != backend->end() && config->is_object()) {
        for (auto it = config->begin(); it != config->end(); ++it) {
          // A null is an attribute that was not set. Passed to jsonAttr it would become
          // non-literal, and TouchedFiles would then refuse a local backend over a path nobody
          // gave.
          if (it->is_null()) continue;
          b.attrs[it.key()] = jsonAttr(*it);
        }
      }
      out.recorded = std::move(b);
    }
  }

  out.workspace = base::Getenv("TF_WORKSPACE");
  // The environment variable wins, and the file is then not read at all. Trailing newlines and
  // spaces are cut from the file's name, since it becomes part of paths later.
  if (out.workspace.empty()) {
    const std::string env = join(join(dir, out.data_dir), "environment");
    if (::stat(env.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ASSIGN_OR_RETURN(std::string name, readCapped(env, 4096, env));
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
        name.pop_back();
      out.workspace = name;
    }
  }
  if (out.workspace.empty()) out.workspace = "default";
  return out;
}

Backend Effective(const Backends& b,
                  const std::vector<std::pair<std::string, std::string>>& backend_config) {
  // The default keeps an empty `where`, by which TouchedFiles recognizes it when wording a
  // message. With `backend_config` given, `where` names that source too. These values replace
  // declared ones of the same name and are taken as literal texts.
  Backend e = b.declared.empty() ? Backend{.type = "local"} : b.declared.back();
  for (const auto& [k, v] : backend_config) e.attrs[k] = Attr{.texts = {v}};
  if (!backend_config.empty())
    e.where = e.where.empty() ? "backend_config" : e.where + " and backend_config";
  return e;
}

std::optional<LocalFiles> LocalPaths(const Backend& b, const std::string& dir) {
  if (b.type != "local") return std::nullopt;
  // Normalizing is purely textual and doesn't look at the disk: with `dir` /w/app,
  // "../s/x.tfstate" becomes /w/s/x.tfstate, whether or not a link lies on the way.
  auto abs = [&](const std::string& p) {
    return std::filesystem::path(join(dir, p)).lexically_normal().string();
  };
  return LocalFiles{.state = abs(text(b, "path", "terraform.tfstate")),
                    .workspaces = abs(text(b, "workspace_dir", "terraform.tfstate.d"))};
}

// Paths are left as the configuration gives them, not joined to a folder. The list may name a path
// more than once, since the declared, effective and recorded backends can agree.
base::Result<std::vector<Touched>> TouchedFiles(const Backends& b, const Use& use) {
  std::vector<Touched> out;
  auto add = [&](std::string path, std::string shown, bool change) {
    out.push_back({.path = std::move(path), .shown = std::move(shown), .change = change});
  };
  // A state file and what terraform writes beside it.
  auto state = [&](const std::string& p, const std::string& shown, bool change) {
    add(p, shown, change);
    // The backup and the lock file matter only when state is written. For "a/x.tfstate" they are
    // "a/x.tfstate.backup" and "a/.x.tfstate.lock.info"; without a slash the folder part is empty.
    if (!change) return;
    add(p + ".backup", shown + " (its backup)", true);
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    add(folder + "." + base + ".lock.info", shown + " (its lock)", true);
  };
  auto judge = [&](const Backend& be, bool change) -> base::Status {
    const std::string at = be.where.empty()
                               ? std::string("the default local backend")
                               : fmt::format("backend {} in {}", Quote(be.type), be.where);
    if (be.type == "local") {
      // Must come before the calls to text(), which would turn an unreadable path into the default
      // one and so report the wrong file.
      for (const char* key : {"path", "workspace_dir"}) {
        auto it = be.attrs.find(key);
        if (it != be.attrs.end() && (!it->second.literal || it->second.texts.size() != 1)) {
          return Fail(fmt::format(
              "{}: {} is not one quoted text; terraform takes it as written, so write it so", at,
              key));
        }
      }
      const std::string path = text(be, "path", "terraform.tfstate");
      const std::string ws = text(be, "workspace_dir", "terraform.tfstate.d");
      const std::string shown_ws = at + " workspace_dir " + Quote(ws);
      state(path, at + " path " + Quote(path), change);
      add(ws, shown_ws, change);
      std::vector<std::string> names;
      // The default workspace keeps its state at `path`, so it gets no folder here. The second
      // test avoids listing the current workspace twice.
      if (b.workspace != "default") names.push_back(b.workspace);
      if (!use.workspace.empty() && use.workspace != b.workspace) names.push_back(use.workspace);
      for (const std::string& n : names) {
        add(ws + "/" + n, shown_ws, change);
        state(ws + "/" + n + "/terraform.tfstate", shown_ws, change);
      }
      return base::Ok();
    }
    auto files = readFiles().find(be.type);
    // A type without an entry in the table, such as "cloud", adds no local files.
    if (files == readFiles().end()) return base::Ok();
    for (const std::string& key : files->second) {
      auto it = be.attrs.find(key);
      if (it == be.attrs.end()) continue;
      if (!it->second.literal)
        return Fail(
            fmt::format("{}: {} is not a quoted text, so the file it names is unknown", at, key));
      for (const std::string& f : it->second.texts) {
        // gcs takes the credentials' content in place of a path too.
        if (key == "credentials" && f.find('{') != std::string::npos) continue;
        // Marked as read even when the tool changes state, since these are inputs of the backend.
        add(f, at + " " + key + " " + Quote(f), false);
      }
    }
    return base::Ok();
  };
  const bool change = use.change || use.init;
  // Covers each declared block, not just the winning one, so an unreadable path in an overridden
  // block fails too.
  for (const Backend& be : b.declared) RETURN_IF_ERROR(judge(be, change));
  if (use.init || !use.backend_config.empty()) {
    RETURN_IF_ERROR(judge(Effective(b, use.backend_config), change));
  }
  // The record can differ from the configuration, for example when `path` was edited after the
  // last init, so its files are judged as well.
  if (b.recorded) RETURN_IF_ERROR(judge(*b.recorded, change));
  if (b.declared.empty() && !b.recorded) RETURN_IF_ERROR(judge(Effective(b, {}), change));
  if (change) {
    add(b.data_dir, "the data folder " + Quote(b.data_dir), true);
    if (use.init) {
      add(b.data_dir + "/terraform.tfstate", "the backend record", true);
      // Relative to the working folder, not the data folder, so it doesn't follow TF_DATA_DIR.
      add(".terraform.lock.hcl", "the dependency lock file", true);
    }
    if (!use.workspace.empty()) add(b.data_dir + "/environment", "the workspace record", true);
  }
  return out;
}

}  // namespace kestrova::embedded::terraform::internal
