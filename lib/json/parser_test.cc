#include "lib/json/parser_internal.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/base/utf8.h"

namespace kestrova::lib::json::internal {
namespace {

// The reader's inline UTF-8 check must give the width lib/base's decoder
// gives, over every sequence of up to three bytes and every four-byte one
// that starts with a lead byte of four (the last byte through all values
// that decide: a continuation byte's ends and one either side).
TEST(ValidUtf8LenTest, AgreesWithBaseDecodeRune) {
  auto want = [](const std::string& s) {
    base::DecodedRune r = base::DecodeRune(s);
    return r.rune == base::kRuneError && r.width == 1 ? 0 : static_cast<int>(r.width);
  };
  std::string s;
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      s = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(ValidUtf8Len(s, 0), want(s)) << std::hex << a << " " << b;
      s.resize(1);
      ASSERT_EQ(ValidUtf8Len(s, 0), want(s)) << std::hex << a;
      for (int c = 0; c < 0x100; ++c) {
        s = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        ASSERT_EQ(ValidUtf8Len(s, 0), want(s)) << std::hex << a << " " << b << " " << c;
        if (a < 0xF0) continue;
        for (int d : {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF}) {
          s.push_back(static_cast<char>(d));
          ASSERT_EQ(ValidUtf8Len(s, 0), want(s))
              << std::hex << a << " " << b << " " << c << " " << d;
          s.pop_back();
        }
      }
    }
  }
  // Read at an offset, with the sequence cut by the end of the text.
  EXPECT_EQ(ValidUtf8Len("ab\xe2\x82\xac", 2), 3);
  EXPECT_EQ(ValidUtf8Len("ab\xe2\x82", 2), 0);
  EXPECT_EQ(ValidUtf8Len("a", 0), 1);
}

}  // namespace
}  // namespace kestrova::lib::json::internal
