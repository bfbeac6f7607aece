// UTF-8 helpers: decoding (one U+FFFD per bad byte), Unicode white space,
// trimming it, so texts cleaned or compared here match what the
// peers produce.
//
//   if (!IsValidUtf8(s)) s = ReplaceInvalidBytes(s);   // one U+FFFD per bad byte
//   std::string_view name = TrimSpace(raw);
#ifndef KESTROVA_LIB_BASE_UTF8_H_
#define KESTROVA_LIB_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::lib::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed: 0 for empty input, 1 for a bad byte
};

// The first rune of `s`. Invalid or truncated encodings, overlong forms and
// surrogates give {kRuneError, 1}; an empty `s` gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

// Appends the encoding of `r`; surrogates and values past kMaxRune are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when `r` is a Unicode scalar value (not a surrogate, not too large).
bool IsValidRune(char32_t r);

bool IsValidUtf8(std::string_view s);

// Each invalid byte becomes its own U+FFFD (what a JSON encoder does).
std::string ReplaceInvalidBytes(std::string_view s);

// Each run of consecutive invalid bytes becomes one `replacement`
// (strings.ToValidUTF8).
std::string ReplaceInvalidRuns(std::string_view s, std::string_view replacement = "\uFFFD");

// Unicode white space as unicode.IsSpace: \t \n \v \f \r, space, U+0085,
// U+00A0 and the other White_Space code points.
bool IsSpace(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space
// (what prints as it stands in a quoted text).
bool IsPrint(char32_t r);

// `s` without leading and trailing white space runes.
std::string_view TrimSpace(std::string_view s);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_UTF8_H_
