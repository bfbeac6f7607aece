/*
 * Checks hex encoding in both cases, decoding of mixed case, and the exact text of each decoding
 * error.
 */
#include "lib/base/hex.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

TEST(HexTest, EncodesAndDecodes) {
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncodeUpper("\xde\xad"), "DEAD");
  EXPECT_EQ(HexEncode(""), "");
  auto got = HexDecode("DEADbeef00");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string_view("\xde\xad\xbe\xef\x00", 5));
}

TEST(HexTest, DecodeRefusesWithGoText) {
  struct Case {
    // A string_view, so that a row can hold a zero byte.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // before length
      {std::string_view("0\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF '\u00ff'"},
  };
  // Swapping 0g and g0 shows that both digits of a pair are checked.
  for (const Case& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kestrova::lib::base
