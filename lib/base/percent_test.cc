/*
 * Checks percent-escaping in both directions against fixed strings, then form bodies built on top
 * of it. The form tests encode ordered pairs, decode them back and compare strict decoding with
 * the lenient kind.
 */
#include "lib/base/percent.h"

#include <gtest/gtest.h>

namespace kestrova::lib::base {
namespace {

// Holds a space, reserved punctuation, a tab and U+263A, whose three UTF-8 bytes must be escaped
// one by one as %E2%98%BA.
constexpr const char* kAwkward = " ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;";

TEST(PercentTest, EscapesAsGo) {
  struct Case {
    const char* in;
    const char* query;
    const char* path;
  } cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b+c", "a%2Fb%2Bc", "a%2Fb+c"},
      {kAwkward,
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA"
       "%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:"
       "%2F@$%27%28%29%2A%2C%3B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    auto q = QueryUnescape(c.query);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, c.in);
    auto p = PathUnescape(c.path);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, c.in);
  }
}

TEST(PercentTest, UnescapeRules) {
  EXPECT_EQ(*QueryUnescape("a+b%41%4a%4B"), "a bAJK");
  EXPECT_EQ(*PathUnescape("a+b%20"), "a+b ");
  // The message quotes at most three bytes from the failing "%": "%zzzzz" reports "%zz", and
  // "123%45%6" passes %45 and reports "%6".
  struct Case {
    const char* in;
    const char* want;
  } bad[] = {
      {"%", R"(invalid URL escape "%")"},        {"%a", R"(invalid URL escape "%a")"},
      {"%1", R"(invalid URL escape "%1")"},      {"123%45%6", R"(invalid URL escape "%6")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"}, {"%\xff\xff", R"(invalid URL escape "%\xff\xff")"},
  };
  for (const Case& c : bad) {
    for (auto got : {QueryUnescape(c.in), PathUnescape(c.in)}) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(PercentTest, FormKeepsOrder) {
  // One value contains "&" and "=", which must be escaped or the body would split in the wrong
  // place; the key b appears twice and both pairs must survive.
  FormPairs pairs = {{"grant_type", "refresh_token"}, {"b", "x y&z=1"}, {"a", ""}, {"b", "2"}};
  const std::string body = FormEncode(pairs);
  EXPECT_EQ(body, "grant_type=refresh_token&b=x+y%26z%3D1&a=&b=2");
  auto back = FormDecode(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pairs);
}

TEST(PercentTest, FormDecodeAsParseQuery) {
  // Stray "&" signs yield no pair, and "c=%7E=x" splits at its first "=" only, giving "~=x".
  auto got = FormDecode("&a=1&&flag&c=%7E=x&");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (FormPairs{{"a", "1"}, {"flag", ""}, {"c", "~=x"}}));

  auto semi = FormDecode("a=1;b=2&c=3");
  ASSERT_FALSE(semi.has_value());
  EXPECT_EQ(semi.error().Message(), "invalid semicolon separator in query");
  auto esc = FormDecode("a=%zz&c=3");
  ASSERT_FALSE(esc.has_value());
  EXPECT_EQ(esc.error().Message(), R"(invalid URL escape "%zz")");

  // A bad part is dropped whole, so "a=1;b=2" yields neither a nor b.
  EXPECT_EQ(FormDecodeLenient("a=1;b=2&c=3&d=%zz&e=5"), (FormPairs{{"c", "3"}, {"e", "5"}}));
}

}  // namespace
}  // namespace kestrova::lib::base
