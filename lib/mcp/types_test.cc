/*
 * Checks the JSON text and records of the MCP types, the parser and the line writer. Expectations
 * compare dumped text rather than Json values, so member order and number form count as well as
 * content. Parser tests turn text into values and dump them back, or expect a refusal; the writer
 * test goes the other way and compares with nlohmann's own dump. The tests share no state.
 */
#include "lib/mcp/types.h"
#include "lib/mcp/wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::lib::mcp {
namespace {

// Requests and results put their payload before jsonrpc and id, while an error response puts
// jsonrpc and id first. Absent params (std::nullopt) leave the member out; an empty object is
// still written as {}.
TEST(TypesTest, MessagesKeepTheSdkMemberOrder) {
  EXPECT_EQ(MakeRequest(3, "tools/list", Json::object()).dump(),
            R"({"method":"tools/list","params":{},"jsonrpc":"2.0","id":3})");
  EXPECT_EQ(MakeNotification("notifications/initialized", std::nullopt).dump(),
            R"({"method":"notifications/initialized","jsonrpc":"2.0"})");
  EXPECT_EQ(MakeResult("a", Json::object()).dump(), R"({"result":{},"jsonrpc":"2.0","id":"a"})");
  EXPECT_EQ(MakeErrorResponse(7, {.code = kInternalError, .message = "boom"}).dump(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"boom"}})");
}

TEST(TypesTest, NewToolCarriesTheDefaultHints) {
  EXPECT_EQ(ToJson(NewTool("echo", "Echo a text")).dump(),
            R"({"name":"echo","description":"Echo a text","inputSchema":{"type":"object"},)"
            R"("annotations":{"readOnlyHint":false,"destructiveHint":true,)"
            R"("idempotentHint":false,"openWorldHint":true}})");
}

TEST(TypesTest, RawSchemaIsWrittenAsItStands) {
  // An empty description is left out of the text, and resetting the annotations drops that member
  // too, so little but the schema remains to compare.
  Tool t = NewTool("q", "");
  t.annotations.reset();
  t.raw_input_schema = R"({"type":"object","required":["z"],"properties":{"z":{"type":"string"}}})";
  EXPECT_EQ(
      ToJson(t).dump(),
      R"({"name":"q","inputSchema":{"type":"object","required":["z"],"properties":{"z":{"type":"string"}}}})");
  // A raw schema that is no object falls back to the plain object schema.
  t.raw_input_schema = "[1]";
  EXPECT_EQ(ToJson(t)["inputSchema"].dump(), R"({"type":"object"})");
}

TEST(TypesTest, CallToolResultKeepsOtherItemsRaw) {
  auto j = ParseJson(
      R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"AA==","mimeType":"image/png"}],"isError":true})");
  ASSERT_TRUE(j);
  auto r = CallToolResultFromJson(*j);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->content.size(), 2u);
  EXPECT_EQ(r->content[0].text, "hi");
  EXPECT_EQ(r->content[1].type, "image");
  EXPECT_TRUE(r->is_error);
  // The image item's data and mimeType must come back out, so an item that is not text has to
  // survive the round trip whole. A false is_error is not written, as the TextResult line shows.
  EXPECT_EQ(ToJson(*r).dump(), j->dump());
  EXPECT_EQ(ToJson(TextResult("ok")).dump(), R"({"content":[{"type":"text","text":"ok"}]})");
}

TEST(TypesTest, MalformedRecordsAreRefused) {
  struct Case {
    const char* text;
    bool tools_ok;
  } cases[] = {
      {R"({"tools":[{"name":"a"}]})", true},
      {R"({"tools":[{"description":"no name"}]})", false},
      {R"({"tools":{}})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    auto j = ParseJson(c.text);
    // Each text is valid JSON, so a refusal below comes from the record reader and not from the
    // parser.
    ASSERT_TRUE(j);
    EXPECT_EQ(ListToolsResultFromJson(*j).has_value(), c.tools_ok) << c.text;
  }
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(InitializeResultFromJson(Json::object()).has_value());
}

}  // namespace
}  // namespace kestrova::lib::mcp

namespace kestrova::lib::mcp {
namespace {

// ParseJson reads what nlohmann's reader reads, into the same values (the
// fuzz target compares the two on any text); these are the cases where a
// slip would change what a handler sees.
TEST(ParseJsonTest, ReadsAsNlohmannDoes) {
  struct Case {
    std::string text;
    std::string dump;  // empty: refused
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"\xEF\xBB\xBF [1] ", "[1]"},
      {R"(["\u00e9\ud83d\ude00\n"])", "[\"\xC3\xA9\xF0\x9F\x98\x80\\n\"]"},
      {"[18446744073709551615,-9223372036854775808,18446744073709551616,1e-400]",
       "[18446744073709551615,-9223372036854775808,1.8446744073709552e+19,0.0]"},
      {"[1E400]", ""},
      {R"(["\ud800"])", ""},
      {"[\"\xED\xA0\x80\"]", ""},
      {"[\"\xC0\xAF\"]", ""},
      {"[\"a\x01\"]", ""},
      {"[1,]", ""},
      {"{} x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto j = ParseJson(c.text);
    if (c.dump.empty()) {
      EXPECT_FALSE(j) << c.text;
      continue;
    }
    ASSERT_TRUE(j) << c.text << ": " << j.error().Message();
    EXPECT_EQ(j->dump(), c.dump) << c.text;
  }
  auto numbers = ParseJson("[1,-1]");
  ASSERT_TRUE(numbers);
  // Dumped text is the same for signed and unsigned values, so the stored kind is checked
  // directly.
  EXPECT_TRUE((*numbers)[0].is_number_unsigned());
  EXPECT_TRUE((*numbers)[1].is_number_integer() && !(*numbers)[1].is_number_unsigned());
}

// Repeated names in a large object are found by hashing, so a hostile object
// costs linear time; the last value still wins in the first one's place.
TEST(ParseJsonTest, LargeObjectsWithRepeatedNames) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i % 300, i);
  text += "}";
  auto j = ParseJson(text);
  ASSERT_TRUE(j) << j.error().Message();
  // Names repeat modulo 300: k0 is last written at i = 900, k17 at 917, and k299 at 899, since 999
  // gives k99.
  ASSERT_EQ(j->size(), 300u);
  auto it = j->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(*it, 900);
  EXPECT_EQ((*j)["k299"], 899);
  EXPECT_EQ((*j)["k17"], 917);
}

// Our writer's text is nlohmann's, byte for byte, including what replaces
// invalid UTF-8 (a handler may return any bytes).
TEST(LineWriterTest, WritesAsNlohmannDoes) {
  Json v = Json::object();
  v["plain"] = "abc";
  v["escapes"] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f";
  v["utf8"] = "\xC3\xA9\xF0\x9F\x98\x80";
  // A lead byte without its continuation, a surrogate, a code point past U+10FFFF, and a byte
  // UTF-8 never uses. The literal is split because c and d would otherwise be read as more hex
  // digits of the escape before them.
  v["invalid"] =
      "a\xC3(b\xED\xA0\x80"
      "c\xF4\x90\x80\x80"
      "d\xFF";
  v["numbers"] = Json::array({0, -1, uint64_t{18446744073709551615u},
                              int64_t{-9223372036854775807 - 1}, 1.5, 1.0, -0.0, 1e300, 5e-324});
  v["other"] = Json::array({true, false, nullptr, Json::object(), Json::array()});
  v["k\n\xFF"] = 1;
  internal::LineWriter w;
  w.Append(v);
  w.Append(Json("second"));
  EXPECT_EQ(w.Text(), v.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\"second\"\n");
  w.clear();
  w.Append(Json::object());
  EXPECT_EQ(w.Text(), "{}\n");
}

TEST(ParseJsonTest, NestingIsCappedWithoutRecursion) {
  // nest(2) gives [[]]. A million levels would exhaust the stack of a parser that recursed per
  // level.
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nest(kMaxJsonDepth)));
  auto deep = ParseJson(nest(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("nested deeper"), std::string::npos);
  EXPECT_FALSE(ParseJson(nest(1000000)));
}

}  // namespace
}  // namespace kestrova::lib::mcp
