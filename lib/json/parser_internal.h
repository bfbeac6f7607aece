// The one JSON reader of this folder: a recursive-descent parser that
// validates exactly as Go's encoding/json scanner does (same error texts),
// accepts invalid UTF-8 inside strings (replaced by U+FFFD on decoding) and
// can either build an nlohmann value or just report where a value ends.
// Only this folder includes it.
#ifndef KESTROVA_LIB_JSON_PARSER_INTERNAL_H_
#define KESTROVA_LIB_JSON_PARSER_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::json::internal {

// Go's nesting limit.
inline constexpr int kMaxDepth = 10000;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  size_t Pos() const { return pos_; }
  void SkipSpace();
  bool AtEnd() const { return pos_ >= text_.size(); }

  // Validates one value at the cursor (after white space) and moves past it.
  base::Status SkipValue();
  // Parses one value at the cursor into *out (nlohmann::json or ordered_json).
  template <typename J>
  base::Status ParseValue(J* out);
  // The members of the object at the cursor, in document order, duplicates
  // kept: decoded name and the exact text of the value.
  base::Status ParseMembers(std::vector<std::pair<std::string, std::string_view>>* out);
  // The elements of the array at the cursor as exact texts.
  base::Status ParseElements(std::vector<std::string_view>* out);

  // After a value: white space, then the end. Otherwise Go's
  // "invalid character 'x' after top-level value".
  base::Status ExpectEnd();

  // "invalid character <c> <context>" for the byte at the cursor.
  base::Error Invalid(std::string_view context) const;

 private:
  template <typename J>
  base::Status value(J* out);
  template <typename J>
  base::Status scalar(J* out);
  base::Status string(std::string* out);
  base::Status number(std::string_view* span);
  base::Status literal(std::string_view word);
  base::Error eof() const;
  base::Error invalidAt(char c, std::string_view context) const;

  std::string_view text_;
  size_t pos_ = 0;
};

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there starts none (Go's utf8.DecodeRune returning RuneError, 1).
int ValidUtf8Len(std::string_view s, size_t i);

// Go's strconv.ParseFloat(s, 64) on a valid JSON number text: a value too
// small for a float64 becomes a zero of its sign (Go's underflow), one too
// large fails. from_chars alone reports both as out of range.
bool ParseFloat64(std::string_view s, double* out);

// Go's quoteChar: how a byte is shown in a syntax error.
std::string QuoteChar(unsigned char c);

}  // namespace kestrova::lib::json::internal

#endif  // KESTROVA_LIB_JSON_PARSER_INTERNAL_H_
