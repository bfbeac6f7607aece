#include "lib/base/toml_quote.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

TEST(TomlBasicStringTest, EscapesWhatTomlCannotHoldAsItIs) {
  struct Case {
    // A view, so that the row with a NUL inside can give its length; a plain literal would end at
    // "a".
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain /w/x", R"("plain /w/x")"},
      {"say \"hi\" \\ ", R"("say \"hi\" \\ ")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      // No \a, \v, \e or \xNN in TOML 1.0.
      {"\a\v\x1b\x7f", R"("\u0007\u000B\u001B\u007F")"},
      {std::string_view("a\0b", 3), R"("a\u0000b")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"\u0085\u2028", "\"\u0085\u2028\""},
      {"a\xff"
       "b",
       R"("a\uFFFDb")"},
      {"\xed\xa0\x80", R"("\uFFFD\uFFFD\uFFFD")"},
      {"\xe2\x98", R"("\uFFFD\uFFFD")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TomlBasicString(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace kestrova::lib::base
