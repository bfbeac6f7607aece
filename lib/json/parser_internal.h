// The one JSON reader of this folder: a parser that validates RFC 8259
// text strictly (the error texts json.h lists), accepts invalid UTF-8
// inside strings (replaced by U+FFFD on decoding) and can either build an
// nlohmann value or just report where a value ends. Only this folder
// includes it.
#ifndef KESTROVA_LIB_JSON_PARSER_INTERNAL_H_
#define KESTROVA_LIB_JSON_PARSER_INTERNAL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::json::internal {

// The nesting limit. Containers are tracked on the heap, not the call
// stack, so this bounds memory, not recursion.
inline constexpr int kMaxDepth = 10000;

class Parser {
 public:
  explicit Parser(std::string_view text, int max_depth = kMaxDepth)
      : text_(text), max_depth_(max_depth) {}

  size_t Pos() const { return pos_; }
  void SkipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }

  // Validates one value at the cursor (after white space) and moves past it.
  base::Status SkipValue();
  // Parses one value at the cursor into *out (nlohmann::json or ordered_json).
  // A number beyond a float64 is no syntax error: it reads as null and the
  // first one sets *range_error, which is reported once the whole text has
  // been found valid.
  template <typename J>
  base::Status ParseValue(J* out, std::optional<base::Error>* range_error);
  // The members of the object at the cursor, in document order, duplicates
  // kept: decoded name and the exact text of the value.
  base::Status ParseMembers(std::vector<std::pair<std::string, std::string_view>>* out);
  // The elements of the array at the cursor as exact texts.
  base::Status ParseElements(std::vector<std::string_view>* out);

  // Reading piece by piece, for walkers over a text already found valid.
  // Peek and Advance need a byte at the cursor.
  char Peek() const { return text_[pos_]; }
  void Advance() { ++pos_; }
  // The string literal at the cursor, decoded.
  base::Status ReadString(std::string* out);
  // The number at the cursor: its text, and whether it has neither a
  // fraction nor an exponent.
  base::Status ReadNumber(std::string_view* span, bool* integral);

  // After a value: white space, then the end. Otherwise
  // "invalid character 'x' after top-level value".
  base::Status ExpectEnd();

  // "invalid character <c> <context>" for the byte at the cursor.
  base::Error Invalid(std::string_view context) const;

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  template <typename B>
  base::Status value(B& builder);
  template <typename B>
  base::Status scalar(B& builder);
  // The string literal at the cursor: *body is the text between the quotes;
  // *plain is true when it holds neither escapes nor bytes above 0x7F, so
  // the body is the decoded text.
  base::Status string(std::string_view* body, bool* plain);
  base::Status number(std::string_view* span, bool* integral);
  base::Status literal(std::string_view word);
  base::Error eof() const;
  base::Error invalidAt(char c, std::string_view context) const;

  std::string_view text_;
  int max_depth_;
  size_t pos_ = 0;
};

// Decodes a string body the parser accepted, escapes resolved: bad
// surrogate escapes and bad UTF-8 bytes become U+FFFD.
void DecodeString(std::string_view body, bool plain, std::string* out);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there starts none: the width base::DecodeRune gives, 0 for its
// (kRuneError, 1). Inline because the reader and writer call it per rune;
// a test holds it to base::DecodeRune over every sequence of up to four bytes.
inline int ValidUtf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  size_t left = s.size() - i;
  // The allowed range of the second byte rules out overlong forms,
  // surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  int n;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < static_cast<size_t>(n)) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (int k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The nearest float64 to a valid JSON number text: a value too
// small for a float64 becomes a zero of its sign (underflow), one too
// large fails. from_chars alone reports both as out of range.
bool ParseFloat64(std::string_view s, double* out);

// How a byte is shown in a syntax error: quoted as base::QuoteRune quotes it.
std::string QuoteChar(unsigned char c);

}  // namespace kestrova::lib::json::internal

#endif  // KESTROVA_LIB_JSON_PARSER_INTERNAL_H_
