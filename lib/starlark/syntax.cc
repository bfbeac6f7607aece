// Scanner and recursive-descent parser.
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/starlark/internal.h"

namespace kestrova::lib::starlark::internal {

// Turns Starlark source text into a syntax tree in two passes. The scanner reads the whole text
// into a token list, making indentation explicit as indent and outdent tokens and ending the list
// with an end-of-file token. The parser then walks that list by index, one function per grammar
// level, and builds statements and expressions that own their children. Both passes stop at the
// first error by throwing a position and a message. Binary operators go through one
// precedence-climbing loop, while two counters shared by the parse functions bound how deep the
// resulting tree can get.
const char* TokText(Tok t) {
  // Indexed directly by the enumerator's value, so the entries must stay in the order of Tok. A
  // token kind added in one place but not the other shifts the names that follow it in error
  // texts.
  static const char* const kText[] = {"end of file",
                                      "newline",
                                      "indent",
                                      "outdent",
                                      "identifier",
                                      "int literal",
                                      "float literal",
                                      "string literal",
                                      "bytes literal",
                                      "+",
                                      "-",
                                      "*",
                                      "/",
                                      "//",
                                      "%",
                                      "&",
                                      "|",
                                      "^",
                                      "<<",
                                      ">>",
                                      "~",
                                      ".",
                                      ",",
                                      "=",
                                      ";",
                                      ":",
                                      "(",
                                      ")",
                                      "[",
                                      "]",
                                      "{",
                                      "}",
                                      "<",
                                      ">",
                                      ">=",
                                      "<=",
                                      "==",
                                      "!=",
                                      "+=",
                                      "-=",
                                      "*=",
                                      "/=",
                                      "//=",
                                      "%=",
                                      "&=",
                                      "|=",
                                      "^=",
                                      "<<=",
                                      ">>=",
                                      "**",
                                      "and",
                                      "break",
                                      "continue",
                                      "def",
                                      "elif",
                                      "else",
                                      "for",
                                      "if",
                                      "in",
                                      "lambda",
                                      "load",
                                      "not",
                                      "not in",
                                      "or",
                                      "pass",
                                      "return",
                                      "while"};
  return kText[static_cast<int>(t)];
}

namespace {

// One scanned token with its source range. Indent, outdent and end-of-file tokens have no width,
// so their pos and end are equal.
struct Token {
  Tok kind;
  Pos pos;
  std::string text;  // identifier name or string value
  // Set for int, float and string tokens. The decoded contents of a string literal are stored here
  // by ScanString, and text stays empty for it.
  Value lit;
  Pos end;  // just past the token; a newline ends at the next line's start
};

// A token kind as error texts name it: punctuation quoted, '('.
std::string TokName(Tok k) {
  // Relies on Tok keeping the operators and punctuation contiguous from kPlus to kStarStar. A
  // missing parenthesis therefore reads as ')' in quotes, while newline, identifier and the
  // keywords fall outside the range and stay bare.
  if (k >= Tok::kPlus && k <= Tok::kStarStar) return std::string("'") + TokText(k) + "'";
  return TokText(k);
}

// Being noreturn lets callers end a switch case or a value-returning function with it and need no
// dummy return.
[[noreturn]] void SynErr(Pos p, std::string msg) { throw SyntaxError{p, std::move(msg)}; }

// Converts the text to tokens in a single forward pass. It only views the source, so the text must
// outlive Run, and Run is good for one call because it moves the token list out.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {}

  // Each turn of the loop either measures the indentation of a new line, skips something that
  // yields no token, ends a line, or hands over to ScanToken. Layout only matters outside
  // brackets: while depth_ is above zero, newlines produce nothing and line starts are not
  // measured.
  std::vector<Token> Run() {
    // The zero at the bottom is never popped by the outdent loop, because a column cannot be below
    // it. That keeps indents_.back() valid throughout.
    indents_.push_back(0);
    bool line_start = true;
    while (true) {
      if (line_start && depth_ == 0) {
        // Measure indentation; skip blank and comment lines.
        int col = 0;
        size_t j = i_;
        while (j < src_.size() && (src_[j] == ' ' || src_[j] == '\t')) {
          // A tab moves to the next multiple of eight: from column 3 it gives (3 / 8 + 1) * 8 = 8,
          // and from column 8 it gives 16.
          col = src_[j] == '\t' ? (col / 8 + 1) * 8 : col + 1;
          j++;
        }
        // Blank and comment-only lines leave the indentation stack alone, so a comment at column 0
        // inside a function body does not close the body. line_start stays true, so the next line
        // is measured afresh.
        if (j < src_.size() && (src_[j] == '\n' || src_[j] == '#' || src_[j] == '\r')) {
          Advance(j - i_);
          if (src_[i_] == '#') SkipComment();
          if (i_ < src_.size()) Advance(1);
          continue;
        }
        // Only spaces or tabs were left before the end of the text. They are not compared with the
        // stack; the code after the loop closes whatever blocks are open.
        if (j >= src_.size()) {
          Advance(j - i_);
          break;
        }
        Advance(j - i_);
        if (col > indents_.back()) {
          indents_.push_back(col);
          Emit(Tok::kIndent, Here());
        } else {
          // One outdent is emitted per closed block. With the stack at 0, 4, 8, a line at column 4
          // pops one level and matches. A line at column 2 pops both 8 and 4, then fails the check
          // below since 2 is not 0.
          while (col < indents_.back()) {
            indents_.pop_back();
            Emit(Tok::kOutdent, Here());
          }
          if (col != indents_.back())
            SynErr(Here(), "unindent does not match any outer indentation level");
        }
        line_start = false;
      }
      if (i_ >= src_.size()) break;
      char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        Advance(1);
        continue;
      }
      if (c == '#') {
        SkipComment();
        continue;
      }
      // A backslash right before a newline joins the lines: no newline token is emitted and
      // line_start stays false, so the indentation of the following line is ignored.
      if (c == '\\' && i_ + 1 < src_.size() && src_[i_ + 1] == '\n') {
        Advance(2);
        continue;
      }
      if (c == '\n') {
        // The position is taken before advancing, so the newline token starts at the end of its
        // line while its end lands at the start of the next one.
        Pos p = Here();
        Advance(1);
        if (depth_ == 0) {
          if (!toks_.empty() && toks_.back().kind != Tok::kNewline) Emit(Tok::kNewline, p);
          line_start = true;
        }
        continue;
      }
      ScanToken();
    }
    // All closing tokens share this position. A last line without a newline still gets its newline
    // token, so the parser sees a finished statement either way.
    Pos end = Here();
    // Inside brackets the file ends mid-expression: no statement end.
    if (depth_ == 0 && !toks_.empty() && toks_.back().kind != Tok::kNewline &&
        toks_.back().kind != Tok::kOutdent)
      Emit(Tok::kNewline, end);
    // Closes the blocks still open at the end of the text, so each indent token has a matching
    // outdent and ParseSuite can insist on one.
    while (indents_.size() > 1) {
      indents_.pop_back();
      Emit(Tok::kOutdent, end);
    }
    Emit(Tok::kEOF, end);
    // toks_ is a member, not a local, so without the explicit move the whole list would be copied.
    return std::move(toks_);
  }

 private:
  Pos Here() const { return Pos{line_, col_}; }
  // The one place where i_, line_ and col_ change, which keeps them in step. Columns count bytes
  // from 1: a tab or one byte of a multi-byte character adds one, unlike the tab stops used for
  // indentation. It stops at the end of the text, so asking for too much is harmless.
  void Advance(size_t n) {
    for (size_t k = 0; k < n && i_ < src_.size(); k++, i_++) {
      if (src_[i_] == '\n') {
        line_++;
        col_ = 1;
      } else {
        col_++;
      }
    }
  }
  void SkipComment() {
    while (i_ < src_.size() && src_[i_] != '\n') Advance(1);
  }
  // Call it after advancing over the token, because the end is taken from the current position; p
  // must have been saved beforehand. The returned reference is for filling in text or lit at once,
  // since the next Emit may reallocate the vector.
  Token& Emit(Tok k, Pos p) {
    toks_.push_back(Token{k, p, "", Value(), Here()});
    return toks_.back();
  }
  // Gives '\0' past the end, which lets the scanning code look a few characters ahead without
  // bounds checks.
  char Peek(size_t k = 0) const { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; }

  // Reads exactly one token starting at the current character. Run has already dealt with blanks,
  // comments and newlines, so what matches nothing here is an invalid character.
  void ScanToken() {
    Pos p = Here();
    char c = Peek();
    if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
      // String prefixes.
      if ((c == 'r' || c == 'b') && (Peek(1) == '"' || Peek(1) == '\'')) return ScanString(p);
      // Accepts rb and br but not a doubled letter: in rr"x" the letters are scanned as the
      // identifier rr, followed by an ordinary string.
      if ((c == 'r' || c == 'b') && (Peek(1) == 'r' || Peek(1) == 'b') && Peek(1) != c &&
          (Peek(2) == '"' || Peek(2) == '\''))
        return ScanString(p);
      // The whole word is read before it is compared with the keywords, so index is an identifier
      // and not the keyword in followed by dex.
      size_t j = i_;
      while (j < src_.size() && (isalnum(static_cast<unsigned char>(src_[j])) || src_[j] == '_'))
        j++;
      std::string word(src_.substr(i_, j - i_));
      Advance(j - i_);
      // The two-word operator not in has no entry: the scanner emits not and in separately, and
      // ParseBinary joins them into kNotIn.
      static const std::pair<const char*, Tok> kKeywords[] = {
          {"and", Tok::kAnd},       {"break", Tok::kBreak}, {"continue", Tok::kContinue},
          {"def", Tok::kDef},       {"elif", Tok::kElif},   {"else", Tok::kElse},
          {"for", Tok::kFor},       {"if", Tok::kIf},       {"in", Tok::kIn},
          {"lambda", Tok::kLambda}, {"load", Tok::kLoad},   {"not", Tok::kNot},
          {"or", Tok::kOr},         {"pass", Tok::kPass},   {"return", Tok::kReturn},
          {"while", Tok::kWhile}};
      for (auto& [kw, t] : kKeywords) {
        if (word == kw) {
          Emit(t, p);
          return;
        }
      }
      static const char* const kReserved[] = {
          "as",     "async",  "await", "class",    "del",   "except", "finally", "from",
          "global", "import", "is",    "nonlocal", "raise", "try",    "with",    "yield"};
      for (const char* r : kReserved) {
        if (word == r) SynErr(p, "keyword " + word + " is reserved");
      }
      Emit(Tok::kIdent, p).text = word;
      return;
    }
    if (isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && isdigit(static_cast<unsigned char>(Peek(1)))))
      return ScanNumber(p);
    if (c == '"' || c == '\'') return ScanString(p);
    struct P {
      const char* s;
      Tok t;
    };
    // The first match wins, so a longer spelling must come before its own prefixes. The text //=
    // matches the first entry; were / listed earlier, it would come out as separate tokens.
    static const P kPunct[] = {{"//=", Tok::kSlashSlashEq},
                               {"<<=", Tok::kLtLtEq},
                               {">>=", Tok::kGtGtEq},
                               {"**", Tok::kStarStar},
                               {"//", Tok::kSlashSlash},
                               {"<<", Tok::kLtLt},
                               {">>", Tok::kGtGt},
                               {"<=", Tok::kLe},
                               {">=", Tok::kGe},
                               {"==", Tok::kEqEq},
                               {"!=", Tok::kNe},
                               {"+=", Tok::kPlusEq},
                               {"-=", Tok::kMinusEq},
                               {"*=", Tok::kStarEq},
                               {"/=", Tok::kSlashEq},
                               {"%=", Tok::kPercentEq},
                               {"&=", Tok::kAmpEq},
                               {"|=", Tok::kPipeEq},
                               {"^=", Tok::kCaretEq},
                               {"+", Tok::kPlus},
                               {"-", Tok::kMinus},
                               {"*", Tok::kStar},
                               {"/", Tok::kSlash},
                               {"%", Tok::kPercent},
                               {"&", Tok::kAmp},
                               {"|", Tok::kPipe},
                               {"^", Tok::kCaret},
                               {"~", Tok::kTilde},
                               {".", Tok::kDot},
                               {",", Tok::kComma},
                               {"=", Tok::kEq},
                               {";", Tok::kSemi},
                               {":", Tok::kColon},
                               {"(", Tok::kLParen},
                               {")", Tok::kRParen},
                               {"[", Tok::kLBrack},
                               {"]", Tok::kRBrack},
                               {"{", Tok::kLBrace},
                               {"}", Tok::kRBrace},
                               {"<", Tok::kLt},
                               {">", Tok::kGt}};
    for (const P& q : kPunct) {
      size_t n = strlen(q.s);
      if (src_.substr(i_, n) == q.s) {
        // Any opening bracket raises the same counter and any closing one lowers it. Whether the
        // kinds pair up, as in ( with ], is left to the parser, which expects a specific closer.
        if (q.t == Tok::kLParen || q.t == Tok::kLBrack || q.t == Tok::kLBrace) depth_++;
        if (q.t == Tok::kRParen || q.t == Tok::kRBrack || q.t == Tok::kRBrace) {
          if (depth_ == 0) SynErr(p, std::string("unexpected '") + q.s + "'");
          depth_--;
        }
        Advance(n);
        Emit(q.t, p);
        return;
      }
    }
    SynErr(p, std::string("invalid character '") + c + "' in source");
  }

  // Handles prefixed integers first, then decimal integers and floats. A sign is never part of the
  // number; it is scanned as an operator of its own.
  void ScanNumber(Pos p) {
    size_t j = i_;
    bool is_float = false;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X' || Peek(1) == 'o' || Peek(1) == 'O' ||
                          Peek(1) == 'b' || Peek(1) == 'B')) {
      char b = static_cast<char>(tolower(Peek(1)));
      int base = b == 'x' ? 16 : b == 'o' ? 8 : 2;
      j += 2;
      // Every letter and digit after the prefix is collected, not just those valid in the base.
      // 0b12 is thus rejected as one bad literal, where stopping early would yield 0b1 followed by
      // a stray 2.
      size_t start = j;
      while (j < src_.size() && isalnum(static_cast<unsigned char>(src_[j]))) j++;
      std::string digits(src_.substr(start, j - start));
      Advance(j - i_);
      mpz_t z;
      mpz_init(z);
      // An empty digit string, as in a lone 0x, is an error too. z must be cleared before SynErr
      // throws, as mpz_t has no destructor to do it.
      if (digits.empty() || mpz_set_str(z, digits.c_str(), base) != 0) {
        mpz_clear(z);
        SynErr(p, "invalid int literal");
      }
      Emit(Tok::kInt, p).lit = IntFromMpz(z);
      mpz_clear(z);
      return;
    }
    while (j < src_.size() && isdigit(static_cast<unsigned char>(src_[j]))) j++;
    // A dot makes the number a float even with no digits on one side, so both 1. and .5 are
    // accepted.
    if (j < src_.size() && src_[j] == '.') {
      is_float = true;
      j++;
      while (j < src_.size() && isdigit(static_cast<unsigned char>(src_[j]))) j++;
    }
    if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
      // The exponent is looked at through k and taken only if a digit follows the e and its
      // optional sign. 1e-3 is one float, but in 1else the e is left alone and the tokens are 1
      // and else.
      size_t k = j + 1;
      if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) k++;
      if (k < src_.size() && isdigit(static_cast<unsigned char>(src_[k]))) {
        is_float = true;
        j = k;
        while (j < src_.size() && isdigit(static_cast<unsigned char>(src_[j]))) j++;
      }
    }
    std::string text(src_.substr(i_, j - i_));
    Advance(j - i_);
    if (is_float) {
      Emit(Tok::kFloat, p).lit = Value::Float(strtod(text.c_str(), nullptr));
      return;
    }
    // Only integers get here, so 01.5 is still a float. A leading zero is allowed when all digits
    // are zero, as in 00; 0755 is refused with the hint 0o755.
    if (text.size() > 1 && text[0] == '0') {
      for (char d : text) {
        if (d != '0') SynErr(p, "obsolete form of octal literal; use 0o" + text.substr(1));
      }
    }
    auto v = ParseInt(text);
    if (!v) SynErr(p, "invalid int literal");
    Emit(Tok::kInt, p).lit = *v;
  }

  // Encodes one code point in one to four bytes. For 0xE9 the two-byte branch gives 0xC0 | 3 =
  // 0xC3, then 0x80 | 0x29 = 0xA9. The range and surrogate checks are done by the caller.
  static void AppendUTF8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  // Starts at the optional prefix and runs through the closing quote. Errors about the literal as
  // a whole point at its start p, and those about an escape at the backslash.
  void ScanString(Pos p) {
    bool raw = false, bytes = false;
    while (Peek() == 'r' || Peek() == 'b') {
      if (Peek() == 'r')
        raw = true;
      else
        bytes = true;
      Advance(1);
    }
    char q = Peek();
    // Two quotes followed by something else are not a triple quote. Only one is consumed as the
    // opener, and the loop then finds the second at once and yields an empty string.
    bool triple = Peek(1) == q && Peek(2) == q;
    Advance(triple ? 3 : 1);
    std::string out;
    while (true) {
      if (i_ >= src_.size()) SynErr(p, "unexpected EOF in string");
      char c = Peek();
      if (c == q) {
        if (!triple) {
          Advance(1);
          break;
        }
        if (Peek(1) == q && Peek(2) == q) {
          Advance(3);
          break;
        }
        // Within triple quotes, one or two quote characters in a row are plain content.
        out += c;
        Advance(1);
        continue;
      }
      if (c == '\n' && !triple) SynErr(p, "unexpected newline in string");
      if (c != '\\') {
        out += c;
        Advance(1);
        continue;
      }
      // Escape.
      char e = Peek(1);
      // A raw string keeps its backslashes, but a backslash still shields the quote after it:
      // r"\"" holds two characters, a backslash and a quote. A doubled backslash is also taken as
      // a pair, so r"\\" ends at its last quote.
      if (raw) {
        if (e == '\n') {
          Advance(2);
          out += "\\\n";
          continue;
        }
        out += c;
        if (e == q || e == '\\') {
          out += e;
          Advance(2);
        } else {
          Advance(1);
        }
        continue;
      }
      // Saved before the backslash and the next character are skipped, so that escape errors point
      // at the backslash.
      Pos ep = Here();
      Advance(2);
      switch (e) {
        // An escaped newline adds nothing, so the literal continues on the next line, even with
        // single quotes.
        case '\n': break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
          // Takes up to three octal digits in total. \101 gives (1 * 8 + 0) * 8 + 1 = 65, the
          // letter A. Three digits can exceed a byte: \377 is 255 and passes, \400 is 256 and is
          // refused.
          int v = e - '0';
          for (int k = 0; k < 2 && Peek() >= '0' && Peek() <= '7'; k++) {
            v = v * 8 + (Peek() - '0');
            Advance(1);
          }
          if (v > 255) SynErr(ep, fmt::format("invalid escape sequence \\{:03o}", v));
          out += static_cast<char>(v);
          break;
        }
        case 'x':
        case 'u':
        case 'U': {
          // The digit count is exact, so \x4 followed by a quote is an error. \x41 gives 4 * 16 +
          // 1 = 65. Eight hex digits just fill the 32 bits of v, so it cannot overflow before the
          // range check.
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (int k = 0; k < n; k++) {
            char h = Peek();
            if (!isxdigit(static_cast<unsigned char>(h)))
              SynErr(ep, std::string("invalid escape sequence \\") + e);
            v = v * 16 + (isdigit(static_cast<unsigned char>(h)) ? h - '0' : tolower(h) - 'a' + 10);
            Advance(1);
          }
          if (e == 'x') {
            // Any byte, as the reference allows: strings are byte sequences.
            out += static_cast<char>(v);
          } else {
            // Beyond the last code point, or in the surrogate range, which has no valid UTF-8
            // form.
            if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000))
              SynErr(ep, "invalid Unicode code point");
            AppendUTF8(out, v);
          }
          break;
        }
        default: SynErr(ep, std::string("invalid escape sequence \\") + e);
      }
    }
    // Checked only after the closing quote, so a malformed bytes literal reports its own error
    // first.
    if (bytes) SynErr(p, "bytes literals are not supported");
    Emit(Tok::kString, p).lit = MakeString(out);
  }

  std::string_view src_;
  // Byte offset of the next unread character; line_ and col_ describe the same spot.
  size_t i_ = 0;
  int line_ = 1, col_ = 1;
  // Number of brackets currently open, of whatever kind.
  int depth_ = 0;
  // Columns of the enclosing blocks, outermost first and strictly increasing, starting with 0.
  std::vector<int> indents_;
  std::vector<Token> toks_;
};

// Recursive-descent parser over a finished token list. Parse functions start with Cur() on the
// first token of their construct and leave it on the first token after it. The list must end with
// kEOF, as Scanner::Run guarantees, because lookahead and advancing both stop at the last token.
class Parser {
 public:
  Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  // Each level of nesting costs a few frames here and in the resolver and
  // evaluator, which walk the tree recursively: past this depth the file is
  // refused instead of overflowing the stack (8 KiB a level under ASan).
  static constexpr int kMaxNesting = 400;
  // Links of chains (a + b + c, x[0][1]) on the path to the innermost node:
  // cheaper, one evaluator frame each.
  static constexpr int kMaxChain = 2000;

  std::vector<StmtPtr> File() {
    std::vector<StmtPtr> out;
    while (Cur().kind != Tok::kEOF) {
      if (Cur().kind == Tok::kNewline) {
        Next();
        continue;
      }
      ParseStatement(out);
    }
    return out;
  }

  // Parses text that is a single expression, including a bare tuple such as 1, 2. The scanner adds
  // a newline token even when the text has none, so newlines must be skipped before checking for
  // the end.
  ExprPtr ExprFile() {
    while (Cur().kind == Tok::kNewline) Next();
    ExprPtr e = ParseExpr(false);
    while (Cur().kind == Tok::kNewline) Next();
    if (Cur().kind != Tok::kEOF) Unexpected("end of file");
    return e;
  }

 private:
  // Counts one level of nesting for its lifetime.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting) p_.TooDeep(kMaxNesting);
    }
    ~Nest() { --p_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };
  // A chain the parser builds in a loop (a + b + c, x[0][1], comprehension
  // clauses) nests as deep in the tree: one level per link.
  class Chain {
   public:
    explicit Chain(Parser& p) : p_(p) {}
    ~Chain() { p_.chain_ -= n_; }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    void Link() {
      // Counted before the limit check, so that when TooDeep throws, the destructor still
      // subtracts exactly what was added.
      ++n_;
      if (++p_.chain_ > kMaxChain) p_.TooDeep(kMaxChain);
    }

   private:
    Parser& p_;
    int n_ = 0;
  };

  [[noreturn]] __attribute__((noinline)) void TooDeep(int limit) {
    SynErr(Cur().pos, fmt::format("nesting too deep: more than {} levels", limit));
  }

  const Token& Cur() const { return toks_[i_]; }
  // Clamped to the last token, so looking ahead at the end of the list yields kEOF.
  const Token& PeekTok(size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  // Returns the current token by value and steps forward, except at kEOF, where it stays put.
  // Loops that wait for a closing token therefore need to stop or fail on kEOF themselves.
  Token Next() { return toks_[i_ < toks_.size() - 1 ? i_++ : i_]; }
  static std::string Describe(const Token& t) { return TokName(t.kind); }
  // Errors at the current token point just past it, as the reference's do.
  [[noreturn]] void Unexpected(const std::string& want) {
    SynErr(Cur().end, "got " + Describe(Cur()) + ", want " + want);
  }
  [[noreturn]] void NotIdentifier() { SynErr(Cur().end, "not an identifier"); }
  // Consumes a token of the given kind or throws. The position returned is that of the consumed
  // token; ParseDict and ParseSuffix store it in the tree.
  Pos Expect(Tok k) {
    if (Cur().kind != k) Unexpected(TokName(k));
    return Next().pos;
  }

  static ExprPtr NewExpr(EK k, Pos p) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = p;
    return e;
  }

  // Appends to out rather than returning a node because one line can hold several statements: a =
  // 1; b = 2 adds two.
  void ParseStatement(std::vector<StmtPtr>& out) {
    Nest nest(*this);
    switch (Cur().kind) {
      case Tok::kDef: out.push_back(ParseDef()); return;
      case Tok::kIf: out.push_back(ParseIf()); return;
      case Tok::kFor:
      case Tok::kWhile: out.push_back(ParseLoop()); return;
      default: ParseSimple(out);
    }
  }

  StmtPtr ParseDef() {
    auto s = std::make_unique<Stmt>();
    s->kind = SK::kDef;
    s->pos = Next().pos;
    auto fn = std::make_shared<FuncDecl>();
    if (Cur().kind != Tok::kIdent) NotIdentifier();
    fn->name = Cur().text;
    fn->pos = Cur().pos;
    Next();
    Expect(Tok::kLParen);
    fn->params = ParseParams(Tok::kRParen);
    Expect(Tok::kRParen);
    Expect(Tok::kColon);
    fn->body = ParseSuite();
    s->fn = fn;
    return s;
  }

  // Shared by def and lambda, which differ in the closing token: ')' or ':'. That token is left
  // for the caller, and a comma before it is accepted. The order and uniqueness of parameters are
  // not judged here.
  std::vector<Param> ParseParams(Tok end) {
    std::vector<Param> ps;
    while (Cur().kind != end) {
      if (!ps.empty()) {
        Expect(Tok::kComma);
        if (Cur().kind == end) break;
      }
      Param p;
      p.pos = Cur().pos;
      if (Cur().kind == Tok::kStar || Cur().kind == Tok::kStarStar) {
        bool two = Cur().kind == Tok::kStarStar;
        Next();
        // A star with no name after it is the bare marker in def f(a, *, b). Two stars always need
        // a name.
        if (!two && Cur().kind != Tok::kIdent) {
          p.kind = Param::kBareStar;
        } else {
          p.kind = two ? Param::kStarStar : Param::kStar;
          if (Cur().kind != Tok::kIdent) NotIdentifier();
          p.name = Next().text;
        }
      } else {
        if (Cur().kind != Tok::kIdent) NotIdentifier();
        p.name = Next().text;
        if (Cur().kind == Tok::kEq) {
          Next();
          p.dflt = ParseTest();
        }
      }
      ps.push_back(std::move(p));
    }
    return ps;
  }

  // The body is either an indented block on the following lines or simple statements on the same
  // line, as in if x: y; z. A block consumes one outdent, its own; when several blocks end
  // together, each enclosing suite takes the next one. An empty block fails on the missing indent.
  std::vector<StmtPtr> ParseSuite() {
    std::vector<StmtPtr> body;
    if (Cur().kind == Tok::kNewline) {
      Next();
      Expect(Tok::kIndent);
      while (Cur().kind != Tok::kOutdent && Cur().kind != Tok::kEOF) {
        if (Cur().kind == Tok::kNewline) {
          Next();
          continue;
        }
        ParseStatement(body);
      }
      Expect(Tok::kOutdent);
    } else {
      ParseSimple(body);
    }
    return body;
  }

  StmtPtr ParseIf() {
    // An elif recurses straight into ParseIf without passing through ParseStatement, so it needs
    // its own count. A long elif ladder nests in the tree and is limited like other nesting.
    Nest nest(*this);
    auto s = std::make_unique<Stmt>();
    s->kind = SK::kIf;
    s->pos = Next().pos;
    s->lhs = ParseTest();
    Expect(Tok::kColon);
    s->body = ParseSuite();
    if (Cur().kind == Tok::kElif) {
      // Cur() is on elif, and the nested call consumes it the way it would consume if. The ladder
      // if a, elif b, else thus becomes an else branch holding a single if statement, which owns
      // the final else.
      s->orelse.push_back(ParseIf());
    } else if (Cur().kind == Tok::kElse) {
      Next();
      Expect(Tok::kColon);
      s->orelse = ParseSuite();
    }
    return s;
  }

  StmtPtr ParseLoop() {
    auto s = std::make_unique<Stmt>();
    bool is_for = Cur().kind == Tok::kFor;
    s->kind = is_for ? SK::kFor : SK::kWhile;
    s->pos = Next().pos;
    if (is_for) {
      // The loop variables are parsed below the operator level. With ParseExpr, x in xs would be
      // swallowed as a membership test and the in expected next would be gone.
      s->lhs = ParseLoopVars();
      Expect(Tok::kIn);
      s->rhs = ParseExpr(false);
    } else {
      s->lhs = ParseTest();
    }
    Expect(Tok::kColon);
    s->body = ParseSuite();
    return s;
  }

  // for x, y in ...: primary expressions separated by commas.
  ExprPtr ParseLoopVars() {
    ExprPtr first = ParsePrimaryWithSuffix();
    if (Cur().kind != Tok::kComma) return first;
    auto t = NewExpr(EK::kTuple, first->pos);
    t->elems.push_back(std::move(first));
    while (Cur().kind == Tok::kComma) {
      Next();
      // A comma right before in is allowed, so for x, in pairs has a one-element tuple as its
      // target.
      if (Cur().kind == Tok::kIn) break;
      t->elems.push_back(ParsePrimaryWithSuffix());
    }
    return t;
  }

  // Parses the statements of one line, separated by semicolons, and consumes the newline. A
  // semicolon before the line end is allowed and adds no statement.
  void ParseSimple(std::vector<StmtPtr>& out) {
    while (true) {
      out.push_back(ParseSmall());
      if (Cur().kind != Tok::kSemi) break;
      Next();
      if (Cur().kind == Tok::kNewline || Cur().kind == Tok::kEOF) break;
    }
    if (Cur().kind != Tok::kEOF) Expect(Tok::kNewline);
  }

  StmtPtr ParseSmall() {
    auto s = std::make_unique<Stmt>();
    s->pos = Cur().pos;
    switch (Cur().kind) {
      case Tok::kReturn:
        Next();
        s->kind = SK::kReturn;
        // With a bare return, lhs stays null.
        if (Cur().kind != Tok::kNewline && Cur().kind != Tok::kEOF && Cur().kind != Tok::kSemi)
          s->lhs = ParseExpr(false);
        return s;
      case Tok::kBreak:
        Next();
        s->kind = SK::kBreak;
        return s;
      case Tok::kContinue:
        Next();
        s->kind = SK::kContinue;
        return s;
      case Tok::kPass:
        Next();
        s->kind = SK::kPass;
        return s;
      case Tok::kLoad: return ParseLoad();
      default: break;
    }
    ExprPtr x = ParseExpr(false);
    Tok k = Cur().kind;
    if (k == Tok::kEq) {
      Next();
      s->kind = SK::kAssign;
      s->op = k;
      // The position becomes that of the target's node, which need not be its first character: for
      // a.b = 1 it is the dot. Augmented assignments use the operator's position instead. Whether
      // the target can be assigned to is not decided here.
      s->pos = x->pos;
      s->lhs = std::move(x);
      // Assignments do not chain: in a = b = c the right side ends at the second =, and
      // ParseSimple then fails because it wants a newline.
      s->rhs = ParseExpr(false);
      return s;
    }
    // Relies on the compound assignment tokens being contiguous in Tok, from kPlusEq to kGtGtEq.
    // op keeps the compound token itself.
    if (k >= Tok::kPlusEq && k <= Tok::kGtGtEq) {
      s->op = k;
      s->pos = Next().pos;
      s->kind = SK::kAugAssign;
      s->lhs = std::move(x);
      s->rhs = ParseExpr(false);
      return s;
    }
    s->kind = SK::kExpr;
    s->lhs = std::move(x);
    return s;
  }

  // load("m", "a", b="c") yields the module m and two entries: local a bound to the module's a,
  // and local b bound to its c.
  StmtPtr ParseLoad() {
    auto s = std::make_unique<Stmt>();
    s->kind = SK::kLoad;
    s->pos = Next().pos;
    Expect(Tok::kLParen);
    if (Cur().kind != Tok::kString)
      SynErr(Cur().end, "first operand of load statement must be a string literal");
    s->module = *Next().lit.StringValue();
    while (Cur().kind != Tok::kRParen) {
      Expect(Tok::kComma);
      if (Cur().kind == Tok::kRParen) break;
      if (Cur().kind == Tok::kIdent) {
        Pos p = Cur().pos;
        std::string local = Next().text;
        if (Cur().kind != Tok::kEq)
          SynErr(Cur().end, "load operand must be \"" + local + "\" or " + local +
                                "=\"originalname\" (want '=' after " + local + ")");
        Next();
        if (Cur().kind != Tok::kString)
          SynErr(Cur().end,
                 "original name of loaded symbol must be quoted: " + local + "=\"originalname\"");
        auto id = NewExpr(EK::kIdent, p);
        id->name = local;
        // The entry points to the identifier node, and load_idents owns it. Moving the unique_ptr
        // into that vector does not move the node, so the pointer stays valid.
        s->loads.push_back({id.get(), *Next().lit.StringValue()});
        s->load_idents.push_back(std::move(id));
      } else if (Cur().kind == Tok::kString) {
        Pos p = Cur().pos;
        std::string name = *Next().lit.StringValue();
        auto id = NewExpr(EK::kIdent, p);
        id->name = name;
        s->loads.push_back({id.get(), name});
        s->load_idents.push_back(std::move(id));
      } else {
        SynErr(Cur().end,
               "load operand must be \"name\" or localname=\"name\" (got " + Describe(Cur()) + ")");
      }
    }
    Next();
    if (s->loads.empty()) SynErr(s->pos, "load statement must import at least 1 symbol");
    return s;
  }

  // Expression = Test {',' Test} [','] ; a bare tuple when commas appear.
  ExprPtr ParseExpr(bool in_parens) {
    ExprPtr x = ParseTest();
    if (Cur().kind != Tok::kComma) return x;
    auto t = NewExpr(EK::kTuple, x->pos);
    t->elems.push_back(std::move(x));
    while (Cur().kind == Tok::kComma) {
      Pos comma = Next().pos;
      if (TerminatesExprList(Cur().kind)) {
        // x = 1, is refused at the comma, while (1,) is a one-element tuple.
        if (!in_parens) SynErr(comma, "unparenthesized tuple with trailing comma");
        break;
      }
      t->elems.push_back(ParseTest());
    }
    return t;
  }

  // Tells a trailing comma from one that has another element after it.
  static bool TerminatesExprList(Tok k) {
    switch (k) {
      case Tok::kEOF:
      case Tok::kNewline:
      case Tok::kEq:
      case Tok::kRBrace:
      case Tok::kRBrack:
      case Tok::kRParen:
      case Tok::kSemi: return true;
      default: return false;
    }
  }

  ExprPtr ParseTest() {
    Nest nest(*this);
    if (Cur().kind == Tok::kLambda) return ParseLambda(true);
    ExprPtr x = ParseBinary(0);
    if (Cur().kind == Tok::kIf) {
      Pos p = Next().pos;
      auto c = NewExpr(EK::kCond, p);
      // For a if c else b the fields are x = a, y = c and z = b, and the node's position is the
      // if. The condition is parsed without conditionals of its own.
      c->y = ParseBinary(0);
      if (Cur().kind != Tok::kElse) SynErr(p, "conditional expression without else clause");
      Next();
      c->x = std::move(x);
      // Recursing into the full test makes chains group to the right: a if p else b if q else c
      // means a if p else (b if q else c).
      c->z = ParseTest();
      return c;
    }
    return x;
  }

  // For the conditions of comprehensions. In [x for x in xs if p if q] the second if starts
  // another clause; ParseTest would take it as a conditional and demand an else.
  ExprPtr ParseTestNoCond() {
    Nest nest(*this);
    if (Cur().kind == Tok::kLambda) return ParseLambda(false);
    return ParseBinary(0);
  }

  ExprPtr ParseLambda(bool allow_cond) {
    auto e = NewExpr(EK::kLambda, Next().pos);
    auto fn = std::make_shared<FuncDecl>();
    fn->name = "lambda";
    fn->pos = e->pos;
    fn->params = ParseParams(Tok::kColon);
    Expect(Tok::kColon);
    // The restriction is passed on to the body, so a lambda used as a comprehension condition does
    // not swallow a following if clause either.
    fn->lambda_body = allow_cond ? ParseTest() : ParseTestNoCond();
    e->fn = fn;
    return e;
  }

  // Higher numbers bind tighter, and -1 marks a token that is not a binary operator. Level 2 is
  // left out because it belongs to the prefix not, handled in ParseBinary.
  static int Prec(Tok k) {
    switch (k) {
      case Tok::kOr: return 0;
      case Tok::kAnd: return 1;
      case Tok::kEqEq:
      case Tok::kNe:
      case Tok::kLt:
      case Tok::kGt:
      case Tok::kLe:
      case Tok::kGe:
      case Tok::kIn:
      case Tok::kNotIn: return 3;
      case Tok::kPipe: return 4;
      case Tok::kCaret: return 5;
      case Tok::kAmp: return 6;
      case Tok::kLtLt:
      case Tok::kGtGt: return 7;
      case Tok::kPlus:
      case Tok::kMinus: return 8;
      case Tok::kStar:
      case Tok::kSlash:
      case Tok::kSlashSlash:
      case Tok::kPercent: return 9;
      default: return -1;
    }
  }

  [[noreturn]] __attribute__((noinline)) void WantIn() {
    SynErr(PeekTok().end, "got " + Describe(PeekTok()) + ", want in");
  }
  [[noreturn]] __attribute__((noinline)) void NonAssociative(Tok k, bool next_not_in) {
    SynErr(Cur().end, std::string(TokText(k)) + " does not associate with " +
                          (next_not_in ? "not in" : TokText(Cur().kind)) + " (use parens)");
  }

  // Precedence climbing: one frame per operator level actually used, so a
  // parenthesised operand costs a handful of frames, not one per level.
  ExprPtr ParseBinary(int min_prec) {
    ExprPtr x;
    // not binds looser than comparisons and tighter than and: not a == b negates the comparison,
    // and not a and b is (not a) and b. On the right of a comparison min_prec is 4, so a == not b
    // is refused as needing a primary expression.
    if (min_prec <= 2 && Cur().kind == Tok::kNot) {
      Nest nest(*this);
      x = NewExpr(EK::kUnary, Next().pos);
      x->op = Tok::kNot;
      x->x = ParseBinary(2);
    } else {
      x = ParseUnary();
    }
    Chain chain(*this);
    while (true) {
      Tok k = Cur().kind;
      Pos p = Cur().pos;
      if (k == Tok::kNot) {
        // After an operand, not can only begin not in.
        if (PeekTok().kind != Tok::kIn) WantIn();
        // In a + b not in c, the call parsing b must leave the operator to the call that handles
        // level 3, so it stops with not unconsumed.
        if (min_prec > 3) break;
        // Skips the not; the Next() shared with the other operators below then skips the in.
        Next();
        k = Tok::kNotIn;
      } else if (Prec(k) < min_prec || Prec(k) < 0) {
        break;
      }
      int prec = Prec(k);
      Next();
      chain.Link();
      auto b = NewExpr(EK::kBinary, p);
      b->op = k;
      b->x = std::move(x);
      b->y = ParseBinary(prec + 1);
      // Comparisons do not chain, so a < b < c is an error. A following not in has to be tested
      // separately because Prec gives -1 for a lone not.
      bool next_not_in = Cur().kind == Tok::kNot && PeekTok().kind == Tok::kIn;
      if (prec == 3 && (Prec(Cur().kind) == 3 || next_not_in)) NonAssociative(k, next_not_in);
      x = std::move(b);
    }
    return x;
  }

  // Signs bind tighter than binary operators and looser than suffixes: -a * b is (-a) * b, and
  // -x.y negates x.y. Repeated signs recurse, one nesting level each.
  ExprPtr ParseUnary() {
    Tok k = Cur().kind;
    if (k == Tok::kMinus || k == Tok::kPlus || k == Tok::kTilde) {
      Nest nest(*this);
      auto u = NewExpr(EK::kUnary, Next().pos);
      u->op = k;
      u->x = ParseUnary();
      return u;
    }
    return ParsePrimaryWithSuffix();
  }

  // Each suffix wraps what came before it, so a.b[0] is an index node whose x is the dot node.
  ExprPtr ParsePrimaryWithSuffix() {
    ExprPtr x = ParsePrimary();
    Chain chain(*this);
    while (Cur().kind == Tok::kDot || Cur().kind == Tok::kLBrack || Cur().kind == Tok::kLParen) {
      chain.Link();
      x = ParseSuffix(std::move(x));
    }
    return x;
  }

  // The parse functions on the path of nesting keep their frames small (a
  // level costs a few KiB under ASan otherwise): the bulky cases live out of
  // line.
  __attribute__((noinline)) ExprPtr ParseSuffix(ExprPtr x) {
    switch (Cur().kind) {
      case Tok::kDot: {
        Pos p = Next().pos;
        auto d = NewExpr(EK::kDot, p);
        if (Cur().kind != Tok::kIdent) Unexpected("identifier");
        d->name = Next().text;
        d->x = std::move(x);
        return d;
      }
      case Tok::kLBrack: {
        Pos p = Next().pos;
        ExprPtr lo, hi, step;
        // The bounds alone cannot tell the two forms apart: x[1] and x[1:] both set only lo, and
        // x[:] sets none. Omitted parts stay null in y, z and w.
        bool slice = false;
        if (Cur().kind != Tok::kColon) lo = ParseExpr(false);
        if (Cur().kind == Tok::kColon) {
          slice = true;
          Next();
          if (Cur().kind != Tok::kColon && Cur().kind != Tok::kRBrack) hi = ParseTest();
          if (Cur().kind == Tok::kColon) {
            Next();
            if (Cur().kind != Tok::kRBrack) step = ParseTest();
          }
        }
        Expect(Tok::kRBrack);
        auto e = NewExpr(slice ? EK::kSlice : EK::kIndex, p);
        e->x = std::move(x);
        e->y = std::move(lo);
        e->z = std::move(hi);
        e->w = std::move(step);
        return e;
      }
      // The caller's loop only comes here on a dot, '[' or '(', so this case is the call.
      default: {
        Pos p = Next().pos;
        auto c = NewExpr(EK::kCall, p);
        c->x = std::move(x);
        ParseArgs(c->args);
        c->rparen = Expect(Tok::kRParen);
        return c;
      }
    }
  }

  // Leaves the closing parenthesis to the caller, which records its position. It also stops at the
  // end of the text, so that the caller reports the missing parenthesis.
  void ParseArgs(std::vector<Arg>& args) {
    while (Cur().kind != Tok::kRParen && Cur().kind != Tok::kEOF) {
      if (!args.empty()) {
        Expect(Tok::kComma);
        if (Cur().kind == Tok::kRParen) break;
      }
      Arg a;
      if (Cur().kind == Tok::kStar || Cur().kind == Tok::kStarStar) {
        a.kind = Cur().kind == Tok::kStar ? Arg::kStar : Arg::kStarStar;
        Next();
        a.value = ParseTest();
      } else if (Cur().kind == Tok::kIdent && PeekTok().kind == Tok::kEq) {
        a.kind = Arg::kNamed;
        a.name = Cur().text;
        Pos p = Next().pos;
        Next();
        a.value = ParseTest();
        a.value->rparen = p;  // position of the keyword
      } else {
        a.value = ParseTest();
        // Catches a keyword that is not a plain name, such as f(a.b=1).
        if (Cur().kind == Tok::kEq) SynErr(Cur().end, "keyword argument must have form name=expr");
      }
      args.push_back(std::move(a));
    }
  }

  __attribute__((noinline)) ExprPtr ParsePrimary() {
    // This reference stays valid across Next(), which only moves the index; the token list is not
    // modified while parsing.
    const Token& t = Cur();
    switch (t.kind) {
      case Tok::kIdent: {
        auto e = NewExpr(EK::kIdent, t.pos);
        e->name = t.text;
        Next();
        return e;
      }
      case Tok::kInt:
      case Tok::kFloat:
      case Tok::kString: {
        auto e = NewExpr(EK::kLiteral, t.pos);
        e->lit = t.lit;
        Next();
        return e;
      }
      case Tok::kLParen: return ParseParen();
      case Tok::kLBrack: return ParseList();
      case Tok::kLBrace: return ParseDict();
      // Reached for loop variables, which call ParsePrimaryWithSuffix directly. In ordinary
      // expressions ParseUnary has already taken the signs.
      case Tok::kMinus:
      case Tok::kPlus:
      case Tok::kTilde: return ParseUnary();
      default: Unexpected("primary expression");
    }
  }

  // () is an empty tuple node, while other contents are wrapped in a kParen node. So (1, 2) is a
  // kParen holding a tuple, distinct from a bare 1, 2.
  __attribute__((noinline)) ExprPtr ParseParen() {
    Pos p = Next().pos;
    if (Cur().kind == Tok::kRParen) {
      Next();
      return NewExpr(EK::kTuple, p);
    }
    ExprPtr x = ParseExpr(true);
    Expect(Tok::kRParen);
    auto paren = NewExpr(EK::kParen, p);
    paren->x = std::move(x);
    return paren;
  }

  __attribute__((noinline)) ExprPtr ParseList() {
    Pos p = Next().pos;
    if (Cur().kind == Tok::kRBrack) {
      Next();
      return NewExpr(EK::kList, p);
    }
    ExprPtr x = ParseTest();
    // Only the first element may be followed by for. In [a, b for x in xs] the list wants its
    // closing bracket after b and fails.
    if (Cur().kind == Tok::kFor) {
      auto c = NewExpr(EK::kComp, p);
      c->x = std::move(x);
      ParseClauses(c->clauses, Tok::kRBrack);
      Expect(Tok::kRBrack);
      return c;
    }
    auto l = NewExpr(EK::kList, p);
    l->elems.push_back(std::move(x));
    while (Cur().kind == Tok::kComma) {
      Next();
      if (Cur().kind == Tok::kRBrack) break;
      l->elems.push_back(ParseTest());
    }
    Expect(Tok::kRBrack);
    return l;
  }

  __attribute__((noinline)) ExprPtr ParseDict() {
    Pos p = Next().pos;
    // elems alternates key and value, with one colon position per pair: {a: 1, b: 2} stores a, 1,
    // b, 2 and two colons. Entry i is at elems[2 * i] and elems[2 * i + 1].
    auto d = NewExpr(EK::kDict, p);
    if (Cur().kind == Tok::kRBrace) {
      Next();
      return d;
    }
    ExprPtr k = ParseTest();
    Pos colon = Expect(Tok::kColon);
    ExprPtr v = ParseTest();
    d->colons.push_back(colon);
    if (Cur().kind == Tok::kFor) {
      auto c = NewExpr(EK::kComp, p);
      c->dict_comp = true;
      // d is dropped in the comprehension case, so its single colon position is moved over before
      // the key and value go to x and y.
      c->colons = std::move(d->colons);
      c->x = std::move(k);
      c->y = std::move(v);
      ParseClauses(c->clauses, Tok::kRBrace);
      Expect(Tok::kRBrace);
      return c;
    }
    d->elems.push_back(std::move(k));
    d->elems.push_back(std::move(v));
    while (Cur().kind == Tok::kComma) {
      Next();
      if (Cur().kind == Tok::kRBrace) break;
      d->elems.push_back(ParseTest());
      d->colons.push_back(Expect(Tok::kColon));
      d->elems.push_back(ParseTest());
    }
    Expect(Tok::kRBrace);
    return d;
  }

  // Callers come here on a for, so the first clause is always a loop. Clauses are stored in source
  // order, outermost loop first, and the closing token is left to the caller.
  void ParseClauses(std::vector<Clause>& out, Tok end) {
    Chain chain(*this);
    while (Cur().kind != end) {
      chain.Link();
      Clause c;
      c.pos = Cur().pos;
      if (Cur().kind == Tok::kFor) {
        Next();
        c.target = ParseLoopVars();
        Expect(Tok::kIn);
        // Parsed without conditionals, so that an if after the iterable starts a filter clause.
        c.expr = ParseBinary(0);
      } else if (Cur().kind == Tok::kIf) {
        Next();
        c.is_if = true;
        c.expr = ParseTestNoCond();
      } else {
        Unexpected(TokName(end) + ", for, or if");
      }
      out.push_back(std::move(c));
    }
  }

  std::vector<Token> toks_;
  // Index of the current token; it never passes the final kEOF.
  size_t i_ = 0;
  // Nesting levels currently open, changed only through Nest; chain_ is likewise changed only
  // through Chain.
  int depth_ = 0;
  int chain_ = 0;
};

}  // namespace

// With expr_only, the text must be one expression, and the result is still a File, holding a
// single expression statement. Errors from SynErr propagate to the caller with a position but
// without the file name.
std::unique_ptr<File> Parse(std::string filename, std::string_view src, bool expr_only) {
  auto f = std::make_unique<File>();
  f->name = std::move(filename);
  // The scan finishes before parsing starts, so a bad character near the end of the text is
  // reported ahead of a grammar error on the first line.
  Parser p(Scanner(src).Run());
  if (expr_only) {
    auto s = std::make_unique<Stmt>();
    s->kind = SK::kExpr;
    s->lhs = p.ExprFile();
    s->pos = s->lhs->pos;
    f->stmts.push_back(std::move(s));
  } else {
    f->stmts = p.File();
  }
  return f;
}

}  // namespace kestrova::lib::starlark::internal
