/*
 * Pins the edge cases and exact message texts of the toolkit helpers that providers are built
 * from. The first tests feed JSON arguments straight to the readers, then to the result and schema
 * builders, comparing whole strings so that key order and escaping count too. The last part
 * registers a small tool table on a provider and drives it through listing, preview, call, start
 * and stop. Every test builds its own values, so they share no state and can run in any order.
 */
#include "internal/embedded/toolkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::embedded {
namespace {

using base::Context;
using ::testing::ElementsAre;

// Arguments that are not an object at all, such as null or the array ["name"], are reported as a
// missing argument, the same as an empty object. A key that is present with null, a number, a list
// or "" gets the second text. Blanks are not trimmed: "  " is accepted and comes back unchanged.
TEST(ToolkitTest, RequireStringTexts) {
  struct Case {
    Json args;
    std::optional<std::string> value;  // nullopt: refused with `text`
    std::string text;
  } cases[] = {
      {Json::object(), std::nullopt, "missing required argument: name"},
      {Json::array({"name"}), std::nullopt, "missing required argument: name"},
      {Json(nullptr), std::nullopt, "missing required argument: name"},
      {{{"name", nullptr}}, std::nullopt, "argument name must be a non-empty string"},
      {{{"name", 3}}, std::nullopt, "argument name must be a non-empty string"},
      {{{"name", ""}}, std::nullopt, "argument name must be a non-empty string"},
      {{{"name", Json::array({"a"})}}, std::nullopt, "argument name must be a non-empty string"},
      {{{"name", "  "}}, "  ", ""},
      {{{"name", "-x"}}, "-x", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = RequireString(c.args, "name");
    // The ASSERT in each branch ends the test before a value is read from a refused result, or an
    // error from an accepted one.
    if (c.value) {
      ASSERT_TRUE(got) << c.args.dump();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error().Message(), c.text);
    }
  }
}

// Same acceptance rule as RequireString, but with the key at the front of both messages. StringArg
// never refuses: a wrong type and a non-object argument both come back as "".
TEST(ToolkitTest, RequireParameterTexts) {
  Json args = {{"blank", " "}, {"num", 3}, {"empty", ""}, {"null", nullptr}, {"ok", "x"}};
  EXPECT_EQ(*RequireParameter(args, "ok"), "x");
  EXPECT_EQ(*RequireParameter(args, "blank"), " ");
  EXPECT_EQ(RequireParameter(args, "absent").error().Message(), "absent parameter is required");
  for (const char* k : {"num", "empty", "null"})
    EXPECT_EQ(RequireParameter(args, k).error().Message(),
              std::string(k) + " must be a non-empty string");
  EXPECT_EQ(StringArg(args, "num"), "");
  EXPECT_EQ(StringArg(Json::array(), "ok"), "");
}

TEST(ToolkitTest, OptionalReaders) {
  // One object serves all the readers, so each key stands for a type or range that some reader
  // must accept, skip or clamp.
  Json a = {{"s", "x"},      {"empty", ""},   {"n", 2.9},
            {"t", true},     {"f", false},    {"text_true", "true"},
            {"one", 1},      {"neg", -2.9},   {"list", {"a", 1, "b", nullptr}},
            {"nolist", "a"}, {"huge", 1e300}, {"big", std::numeric_limits<uint64_t>::max()},
            {"tiny", -1e300}};
  EXPECT_EQ(OptionalString(a, "s"), "x");
  // An empty string counts as absent, which lets callers apply a default with value_or.
  EXPECT_EQ(OptionalString(a, "empty"), std::nullopt);
  EXPECT_EQ(OptionalString(a, "n"), std::nullopt);
  EXPECT_EQ(OptionalString(a, "missing"), std::nullopt);
  EXPECT_EQ(StringArg(a, "s"), "x");
  EXPECT_EQ(StringArg(a, "n"), "");
  EXPECT_EQ(StringArg(Json("s"), "s"), "");

  EXPECT_TRUE(Flag(a, "t"));
  EXPECT_FALSE(Flag(a, "f"));
  // Only the JSON literal true sets a flag; the text "true" and the number 1 both leave it off.
  EXPECT_FALSE(Flag(a, "text_true"));
  EXPECT_FALSE(Flag(a, "one"));
  EXPECT_FALSE(Flag(a, "missing"));

  // Entries that are not strings are dropped and the rest keep their order, so ["a", 1, "b", null]
  // yields a and b.
  EXPECT_THAT(StringList(a, "list"), ElementsAre("a", "b"));
  EXPECT_TRUE(StringList(a, "nolist").empty());

  EXPECT_EQ(Number(a, "n"), 2.9);
  EXPECT_EQ(Number(a, "s"), std::nullopt);
  // Fractions are dropped toward zero: 2.9 gives 2 and -2.9 gives -2, where rounding down would
  // give -3.
  EXPECT_EQ(Integer(a, "n"), 2);
  EXPECT_EQ(Integer(a, "neg"), -2);
  EXPECT_EQ(Integer(a, "one"), 1);
  // Values outside the signed 64-bit range are clamped to its nearest end. This covers unsigned
  // integers as well: 18446744073709551615 becomes 9223372036854775807.
  EXPECT_EQ(Integer(a, "huge"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Integer(a, "big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Integer(a, "tiny"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Integer(a, "s"), std::nullopt);
}

// ASSIGN_OR_REFUSE returns from the function it stands in, so it needs a host that returns a tool
// result; a test body returns void.
mcp::CallToolResult refuseOrEcho(const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  return TextResult("hello " + name);
}

TEST(ToolkitTest, AssignOrRefuseTurnsTheErrorIntoAnErrorResult) {
  mcp::CallToolResult refused = refuseOrEcho(Json::object());
  EXPECT_TRUE(refused.is_error);
  ASSERT_EQ(refused.content.size(), 1u);
  EXPECT_EQ(refused.content[0].text, "missing required argument: name");
  mcp::CallToolResult ok = refuseOrEcho({{"name", "ana"}});
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.content[0].text, "hello ana");
}

TEST(ToolkitTest, Results) {
  EXPECT_TRUE(TextResult("x", true).is_error);
  EXPECT_FALSE(TextResult("x", false).is_error);

  json::OrderedValue ordered = {{"b", "<&>"}, {"a", 1.0}, {"list", json::OrderedValue::array()}};
  auto r = JsonResult(ordered, {.is_error = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text,
            "{\n  \"b\": \"\\u003c\\u0026\\u003e\",\n  \"a\": 1,\n  \"list\": []\n}");

  // The plain type sorts its keys, so a comes first here. With float64_numbers the integer passes
  // through a double, which keeps about 17 digits: 12345678901234567890 is printed as
  // 12345678901234567000.
  json::Value sorted = {{"b", 12345678901234567890u}, {"a", 1.0}};
  r = JsonResult(sorted, {.float64_numbers = true});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->content[0].text, "{\n  \"a\": 1,\n  \"b\": 12345678901234567000\n}");

  EXPECT_EQ(ListText({}), "[]");
  // Items are joined by single spaces without quoting, so "a" and "b c" read like three items.
  EXPECT_EQ(ListText({"a", "b c"}), "[a b c]");
}

TEST(ToolkitTest, Schemas) {
  // Comparing the dumped text makes order part of the check: z stays ahead of a as declared. The
  // helper writes no "type" key, and leaves out "required" when no names are given.
  Json s = ObjectSchema({{"z", Prop("string", "Z.")}, {"a", StringArrayProp("A.")}}, {"z"});
  EXPECT_EQ(s.dump(), R"({"properties":{"z":{"type":"string","description":"Z."},)"
                      R"("a":{"type":"array","description":"A.","items":{"type":"string"}}},)"
                      R"("required":["z"]})");
  EXPECT_EQ(ObjectSchema({}).dump(), R"({"properties":{}})");
}

// A provider with two contrasting tools. One fills in schema, read-only flag and preview; the
// other leaves schema and preview out, so the defaults applied at registration become visible.
class TableProvider final : public BaseProvider {
 public:
  TableProvider() : BaseProvider("t", "T", nullptr) {
    RegisterTools(
        *this,
        {
            {.Name = "echo",
             .Description = "Echo.",
             .InputSchema = ObjectSchema({{"x", Prop("string", "X.")}}, {"x"}),
             .ReadOnly = true,
             .Execute = [](const Context&, const Json& a) -> base::Result<mcp::CallToolResult> {
               ASSIGN_OR_REFUSE(std::string x, RequireString(a, "x"));
               return TextResult(x);
             },
             .Preview = FixedPreview("Will echo")},
            {.Name = "wipe",
             .Description = "Wipe.",
             .Destructive = true,
             .Execute = [](const Context&, const Json&) -> base::Result<mcp::CallToolResult> {
               // This is a failed Result, unlike the refusal in the echo handler, which is a
               // successful Result whose content is marked as an error.
               return base::Fail("broke");
             }},
        });
  }
  base::Status Start(const Context&) override { return MarkRunning(*this); }
  base::Status Stop(const Context&) override { return MarkStopped(*this); }
  embedded::Manifest Manifest() const override { return StandardManifest("T.", "custom", false); }
};

TEST(ToolkitTest, RegistrationTable) {
  TableProvider p;
  Context ctx = Context::Background();
  std::vector<ToolDef> defs = p.Tools();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "echo");
  EXPECT_TRUE(defs[0].ReadOnly);
  EXPECT_FALSE(defs[0].Destructive);
  // The "type" key is added on registration, since ObjectSchema itself does not write it.
  EXPECT_EQ(defs[0].InputSchema["type"], "object");
  EXPECT_EQ(defs[1].Name, "wipe");
  EXPECT_TRUE(p.IsDestructive("wipe"));
  // A tool registered without a schema is listed with an empty object schema.
  EXPECT_EQ(defs[1].InputSchema, (Json{{"type", "object"}, {"properties", Json::object()}}));

  EXPECT_EQ(p.PreviewTool(ctx, "echo", Json::object()), "Will echo");
  // A tool without a preview function previews as an empty string.
  EXPECT_EQ(p.PreviewTool(ctx, "wipe", Json::object()), "");
  auto r = p.CallTool(ctx, {.name = "echo", .arguments = {{"x", "hi"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content[0].text, "hi");
  // A refused argument still makes the call itself succeed; the caller sees it through is_error
  // and the text.
  r = p.CallTool(ctx, {.name = "echo", .arguments = {{"x", 1}}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content[0].text, "argument x must be a non-empty string");
  r = p.CallTool(ctx, {.name = "wipe", .arguments = Json::object()});
  // The handler's own failure, by contrast, reaches the caller as a failed Result with its message
  // unchanged.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "broke");

  ASSERT_TRUE(p.Start(ctx));
  EXPECT_EQ(p.Status().State, "running");
  ASSERT_TRUE(p.Stop(ctx));
  EXPECT_EQ(p.Status().State, "stopped");
  EXPECT_EQ(p.Status().Error, "");
}

}  // namespace
}  // namespace kestrova::embedded
