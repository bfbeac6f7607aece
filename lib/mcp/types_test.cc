#include "lib/mcp/types.h"

#include <gtest/gtest.h>

namespace kestrova::lib::mcp {
namespace {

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
  Tool t = NewTool("q", "");
  t.annotations.reset();
  t.raw_input_schema = R"({"type":"object","required":["z"],"properties":{"z":{"type":"string"}}})";
  EXPECT_EQ(ToJson(t).dump(),
            R"({"name":"q","inputSchema":{"type":"object","required":["z"],"properties":{"z":{"type":"string"}}}})");
  // A raw schema that is no object falls back to the plain object schema.
  t.raw_input_schema = "[1]";
  EXPECT_EQ(ToJson(t)["inputSchema"].dump(), R"({"type":"object"})");
}

TEST(TypesTest, CallToolResultKeepsOtherItemsRaw) {
  auto j = ParseJson(R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"AA==","mimeType":"image/png"}],"isError":true})");
  ASSERT_TRUE(j);
  auto r = CallToolResultFromJson(*j);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->content.size(), 2u);
  EXPECT_EQ(r->content[0].text, "hi");
  EXPECT_EQ(r->content[1].type, "image");
  EXPECT_TRUE(r->is_error);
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
    ASSERT_TRUE(j);
    EXPECT_EQ(ListToolsResultFromJson(*j).has_value(), c.tools_ok) << c.text;
  }
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(InitializeResultFromJson(Json::object()).has_value());
}

}  // namespace
}  // namespace kestrova::lib::mcp
