/*
 * Exercises the codec through tables of inputs and expected results. Encoded forms are compared
 * literally and decoded again, while the refusal cases pin the exact offset in the error. Separate
 * cases cover line breaks and the difference strict decoding makes.
 */
#include "lib/base/base64.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

TEST(Base64Test, EncodesAllFourForms) {
  // The lengths cover remainders of none, one and two bytes. The high bytes produce symbols 62 and
  // 63, the two on which the alphabets differ.
  struct Case {
    std::string_view in;
    const char *std, *url, *raw_std, *raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, kBase64Std), c.std);
    EXPECT_EQ(Base64Encode(c.in, kBase64URL), c.url);
    EXPECT_EQ(Base64Encode(c.in, kBase64RawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.in, kBase64RawURL), c.raw_url);
    for (Base64Encoding enc : {kBase64Std, kBase64URL, kBase64RawStd, kBase64RawURL}) {
      // Strict decoding also proves that the encoder leaves the unused low bits at zero.
      auto back = Base64Decode(Base64Encode(c.in, enc), enc.Strict());
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      EXPECT_EQ(*back, c.in);
    }
  }
}

TEST(Base64Test, DecodeSkipsLineBreaks) {
  auto got = Base64Decode("Zm9v\r\nYmFy\n", kBase64Std);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "foobar");
  // Breaks may fall inside a group and even between the two padding characters.
  got = Base64Decode("Zm\n9v\nYg=\n=", kBase64Std);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "foob");
}

TEST(Base64Test, DecodeRefusesAtGoOffsets) {
  // Offsets count from 0. In "YWJjZA=====" the padded group ends after eight characters, so the
  // surplus starts at 8.
  struct Case {
    const char* in;
    Base64Encoding enc;
    int at;
  } cases[] = {
      {"!!!!", kBase64Std, 0},      {"====", kBase64Std, 0},
      {"x===", kBase64Std, 1},      {"=AAA", kBase64Std, 0},
      {"A=AA", kBase64Std, 1},      {"AA=A", kBase64Std, 2},
      {"AA==A", kBase64Std, 4},     {"AAA=AAAA", kBase64Std, 4},
      {"AAAAA", kBase64Std, 4},     {"AAAAAA", kBase64Std, 4},
      {"A=", kBase64Std, 1},        {"AA=", kBase64Std, 3},
      {"AAAAAA=", kBase64Std, 7},   {"YWJjZA=====", kBase64Std, 8},
      {"Zm9v-_", kBase64Std, 4},                                 // URL alphabet in standard text
      {"Zm9v+/", kBase64RawURL, 4}, {"Zg==", kBase64RawURL, 2},  // padding where none is allowed
      {"Z", kBase64RawURL, 0},      {"Zm9vY", kBase64RawStd, 4},
  };
  for (const Case& c : cases) {
    auto got = Base64Decode(c.in, c.enc);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.in;
  }
}

TEST(Base64Test, StrictRefusesStrayTrailingBits) {
  // "Zh==" carries bits after the one byte it encodes.
  ASSERT_TRUE(Base64Decode("Zh==", kBase64Std).has_value());
  // 'Z' and 'h' are 25 and 33, bits 011001 100001: the first eight make 0x66, 'f', and 0001 is
  // left over.
  EXPECT_EQ(*Base64Decode("Zh==", kBase64Std), "f");
  EXPECT_FALSE(Base64Decode("Zh==", kBase64Std.Strict()).has_value());
  EXPECT_FALSE(Base64Decode("Zm9=", kBase64Std.Strict()).has_value());
  // '8' is 60, ending in 00, while the '9' above is 61, ending in 01.
  EXPECT_TRUE(Base64Decode("Zm8=", kBase64Std.Strict()).has_value());
}

}  // namespace
}  // namespace kestrova::lib::base
