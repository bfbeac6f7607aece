/*
 * Compares quoted output with exact expected text, for whole strings and for single runes. The
 * cases cover named escapes, printable and non-printable runes and malformed UTF-8.
 */
#include "lib/base/quote.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    // A view, not a C string, so the case with an embedded NUL can give its length of 3 and keep
    // the "b" after it.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\""},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\x04", R"("\x04")"},
      {std::string_view("a\0b", 3), R"("a\x00b")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200b", R"("\u200b")"},
      {"\ue000", R"("\ue000")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\uFFFD", "\"\uFFFD\""},
      // Surrogates, overlong forms and truncated sequences are bytes.
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe2\x98", R"("\xe2\x98")"},
      {"\xe2\x98x", R"("\xe2\x98x")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace kestrova::lib::base

namespace kestrova::lib::base {
namespace {

// Unlike in a quoted string, "'" is escaped here and '"' is not; 0xFFFD is printed as itself,
// since it is a valid rune.
TEST(QuoteRuneTest, AsGoQuotesARune) {
  struct Case {
    char32_t r;
    const char* want;
  } cases[] = {{'x', "'x'"},       {'\'', "'\\''"}, {'"', "'\"'"},       {0x01, "'\\x01'"},
               {0xE9, "'\u00e9'"}, {'\n', "'\\n'"}, {0xFFFD, "'\ufffd'"}};
  // The cast prints the rune's number on failure; narrow streams have no usable << for char32_t
  // since C++20.
  for (const Case& c : cases) EXPECT_EQ(QuoteRune(c.r), c.want) << static_cast<uint32_t>(c.r);
}

}  // namespace
}  // namespace kestrova::lib::base
