/*
 * Exercises decoding, encoding, validation, replacement, white space and trimming with literal
 * byte strings. The malformed inputs recur across the tests, so the functions built on DecodeRune
 * are held to the same idea of a bad byte.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

// Each row checks the first rune and its width, and the validity of the whole text. The empty text
// and a real U+FFFD both give kRuneError yet are valid; only the width sets them apart from a bad
// byte.
TEST(Utf8Test, DecodeRuneAndValidity) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t width;
    bool valid;  // as a whole text
  } cases[] = {
      {"", kRuneError, 0, true},
      {"a", 'a', 1, true},
      {"\u00e9x", 0xE9, 2, true},
      {"\u65e5", 0x65E5, 3, true},
      {"\U0010ffff", 0x10FFFF, 4, true},
      {"\uFFFD", 0xFFFD, 3, true},
      {"\xed\xa0\x80", kRuneError, 1, false},      // surrogate
      {"\xc0\xaf", kRuneError, 1, false},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1, false},      // overlong
      {"\xf4\x90\x80\x80", kRuneError, 1, false},  // past U+10FFFF
      {"\xe6\x97", kRuneError, 1, false},          // truncated
      {"\x80", kRuneError, 1, false},
      {"\xf8\x88\x80\x80\x80", kRuneError, 1, false},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << testing::PrintToString(c.in);
  }
  std::string out;
  // One value for each encoded length from 1 to 4, then a surrogate and a value past the limit,
  // which must both come out as U+FFFD.
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x65E5}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "a\u00e9\u65e5\U0001F600\uFFFD\uFFFD");
}

// The literals are split where a hex escape is followed by a letter such as "b", which would
// otherwise be read as another hex digit.
TEST(Utf8Test, ReplacementPerByteAndPerRun) {
  struct Case {
    std::string_view in;
    const char* per_byte;
    const char* per_run;
  } cases[] = {
      {"plain \u263a", "plain \u263a", "plain \u263a"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b",
       "a\uFFFD"
       "b"},
      {"a\xe6\x97"
       "c",
       "a\uFFFD\uFFFD"
       "c",
       "a\uFFFD"
       "c"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD"},
      {"a\xc0\xaf"
       "b\xff",
       "a\uFFFD\uFFFD"
       "b\uFFFD",
       "a\uFFFD"
       "b\uFFFD"},
      {"\uFFFD\xff", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},  // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceInvalidBytes(c.in), c.per_byte);
    EXPECT_EQ(ReplaceInvalidRuns(c.in), c.per_run);
    // Replacing must leave valid text, whatever the input was.
    EXPECT_TRUE(IsValidUtf8(ReplaceInvalidBytes(c.in)));
  }
  // An empty replacement deletes the bad bytes and keeps everything around them.
  EXPECT_EQ(ReplaceInvalidRuns("a\u263a\xff"
                               "b\xc0\xaf"
                               "c\xff",
                               ""),
            "a\u263a"
            "bc");
}

TEST(Utf8Test, SpaceAndTrim) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<unsigned>(r);
  }
  // U+200B, U+180E and U+FEFF are invisible but don't count as white space, nor do the controls
  // NUL and U+001C.
  for (char32_t r : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u0000', U'\u001c'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<unsigned>(r);
  }
  // The rows pair white space with bad bytes, since trimming must stop at such a byte: "x \xff "
  // loses its last space but keeps the one before \xff.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {" \t\n\u00a0x y\u3000\u2029 ", "x y"},
      {"\u0085x\u0085", "x"},
      {"\u200bx", "\u200bx"},
      {"\x85x", "\x85x"},           // a lone byte is not NEL
      {" x\xe2\x80", "x\xe2\x80"},  // a cut rune at the end stays
      {"x \xff ", "x \xff"},
  };
  for (const Case& c : cases) {
    // PrintToString shows raw bytes as escapes, so a failing row with invalid UTF-8 can still be
    // read.
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kestrova::lib::base
