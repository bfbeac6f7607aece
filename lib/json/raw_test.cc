/*
 * Checks the functions that split a JSON object or array into the texts of its values and write an
 * object back, down to the wording of their errors. ParseRawObject gives a map of member texts
 * that can be edited before EncodeRawObject joins it again, while RawMembers and RawElements give
 * sequences in document order. Most checks compare whole strings, so a change in spacing, escaping
 * or number spelling shows up as a failure.
 */
#include "lib/json/raw.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::lib::json {
namespace {

TEST(RawObjectTest, KeepsValueTextsLastWinsAndSortsOnEncode) {
  // `\xff` is a lone byte that is not valid UTF-8. The `y` after it also ends the hex escape,
  // which would take in a following hex digit.
  const std::string in =
      "{ \"b\" : 1.50 ,\n \"a\" : {\"x\" : [1, 2.0e1], \"y\":\"<&>\"},"
      " \"c\\u0064\": \"x\xffy\", \"b\": -0 , \"n\":null }";
  auto obj = ParseRawObject(in);
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_FALSE(obj->null);
  ASSERT_EQ(obj->members.size(), 4u);
  EXPECT_EQ(obj->members.at("a"), R"({"x" : [1, 2.0e1], "y":"<&>"})");
  EXPECT_EQ(obj->members.at("b"), "-0");           // the later "b" wins, number text as written
  EXPECT_EQ(obj->members.at("cd"), "\"x\xffy\"");  // name decoded, value bytes untouched
  EXPECT_EQ(obj->members.at("n"), "null");

  EXPECT_EQ(*EncodeRawObject(*obj),
            "{\"a\":{\"x\":[1,2.0e1],\"y\":\"\\u003c\\u0026\\u003e\"},\"b\":-0,\"cd\":\"x\xffy\","
            "\"n\":null}");
  EXPECT_EQ(*EncodeRawObject(*obj, {.escape_html = false}),
            "{\"a\":{\"x\":[1,2.0e1],\"y\":\"<&>\"},\"b\":-0,\"cd\":\"x\xffy\",\"n\":null}");
  EXPECT_EQ(*EncodeRawObject(*obj, {.escape_html = false, .indent = true}),
            "{\n  \"a\": {\n    \"x\": [\n      1,\n      2.0e1\n    ],\n    \"y\": \"<&>\"\n  },\n"
            "  \"b\": -0,\n  \"cd\": \"x\xffy\",\n  \"n\": null\n}");
}

TEST(RawObjectTest, MembersAndElementsInDocumentOrder) {
  const std::string in = R"( {"z": 1.50, "a": [ 1, "x" ,{"k":2e1}], "z": null} )";
  auto members = RawMembers(in);
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "z");
  EXPECT_EQ((*members)[0].second, "1.50");
  EXPECT_EQ((*members)[1].second, R"([ 1, "x" ,{"k":2e1}])");
  EXPECT_EQ((*members)[2].second, "null");  // repeated names kept for the caller to judge
  // The text of a member is itself valid input, so nested arrays can be opened one level at a
  // time.
  auto elements = RawElements((*members)[1].second);
  ASSERT_TRUE(elements.has_value());
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", "\"x\"", R"({"k":2e1})"}));
  EXPECT_TRUE(RawElements(" [ ] ")->empty());
  // The wrong kind of container, text after the close and a cut-off array each fail as a whole; no
  // partial result comes back.
  EXPECT_FALSE(RawMembers("[1]").has_value());
  EXPECT_FALSE(RawElements("{}").has_value());
  EXPECT_FALSE(RawMembers(R"({"a":1} x)").has_value());
  EXPECT_FALSE(RawElements("[1,").has_value());
}

TEST(RawObjectTest, EditedMembersAndOtherKinds) {
  auto obj = ParseRawObject(R"({"model":"slow","params":{"k":1}})");
  ASSERT_TRUE(obj.has_value());
  // Members hold JSON text, not plain strings, so a new string needs its quotes.
  obj->members["model"] = Quote("fast");
  obj->members["added"] = "";  // never set: written as null
  EXPECT_EQ(*EncodeRawObject(*obj), R"({"added":null,"model":"fast","params":{"k":1}})");
  // Assigning a broken text succeeds; it is the encoding step that checks it and fails.
  obj->members["bad"] = "{";
  auto bad = EncodeRawObject(*obj);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Message(),
      "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");

  // The `null` flag is what tells a parsed null from an empty object: with no members in either,
  // one is written as `null`, the other as `{}`.
  auto null = ParseRawObject(" null ");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->null);
  EXPECT_EQ(*EncodeRawObject(*null), "null");
  EXPECT_EQ(*EncodeRawObject(RawObject{}), "{}");

  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"\"s\"", "json: cannot unmarshal string into Go value of type map[string]json.RawMessage"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{} []", "invalid character '[' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = ParseRawObject(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(RawObjectTest, KindsAndValues) {
  struct Case {
    const char* raw;
    RawKind kind;
  };
  // Leading blanks are skipped before the kind is judged, so blank or empty text has no kind and
  // gives kInvalid.
  const Case cases[] = {
      {" null", RawKind::kNull},   {"true", RawKind::kBool},  {"-1.5e3", RawKind::kNumber},
      {"\"x\"", RawKind::kString}, {"[]", RawKind::kArray},   {"{}", RawKind::kObject},
      {"", RawKind::kInvalid},     {"  ", RawKind::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.raw), c.kind) << c.raw;
  EXPECT_TRUE(IsNull("\tnull\n"));
  EXPECT_FALSE(IsNull("\"null\""));
  auto v = ParseValue(R"({"a":[1,"b"]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"][1], "b");
}

}  // namespace
}  // namespace kestrova::lib::json
