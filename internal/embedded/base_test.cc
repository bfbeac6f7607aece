/*
 * Checks BaseProvider through a provider and a tool handler that touch nothing outside the
 * process. The handler echoes its `x` argument, so a result shows whether Execute or Preview ran
 * and with which arguments. The tests register tools on a new provider, then compare what comes
 * out: the MCP listing, the stored definitions, the manifest, the dispatch of calls and the
 * confirmation store. Registration order matters, since listings and manifest are read by index.
 */
#include "internal/embedded/embedded.h"

#include <gtest/gtest.h>

namespace kestrova::embedded {
namespace {

using base::Context;

// Execute answers "ran " and Preview "would run ", so the two can't be mistaken: x = "ls" gives
// "ran ls" and "would run ls". An argument object without `x` counts as an empty string and does
// not throw.
class Handler : public ToolHandler {
 public:
  base::Result<mcp::CallToolResult> Execute(const Context&, const Json& args) override {
    return mcp::TextResult("ran " + args.value("x", std::string()));
  }
  std::string Preview(const Context&, const Json& args) override {
    return "would run " + args.value("x", std::string());
  }
};

class TestProvider final : public BaseProvider {
 public:
  TestProvider() : BaseProvider("test", "Test", NewConfirmationStore(std::chrono::hours(1))) {}
  base::Status Start(const Context&) override {
    SetStatus({"running", ""});
    return base::Ok();
  }
  base::Status Stop(const Context&) override {
    SetStatus({"stopped", ""});
    return base::Ok();
  }
  embedded::Manifest Manifest() const override {
    return StandardManifest("A test provider.", "generic", false);
  }
};

// Reads one hint through a pointer to member. A tool without annotations and one whose annotations
// leave the hint unset both give nullopt, so a comparison with true or false fails for either
// instead of dereferencing nothing.
std::optional<bool> hint(const mcp::Tool& t, std::optional<bool> mcp::ToolAnnotations::*f) {
  if (!t.annotations) return std::nullopt;
  return (*t.annotations).*f;
}

TEST(BaseProviderTest, ListingSchemasAndAnnotations) {
  TestProvider p;
  auto h = std::make_shared<Handler>();
  // `required` holds a number between two strings: the listing is to keep "a" and "b" and drop the
  // 3. There is no "type" either, so this schema also shows the default being added.
  Json own = {{"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a", 3, "b"}}};
  Json typed = {{"type", "array"}, {"additionalProperties", false}};
  p.RegisterTool({.Name = "plain", .Description = "Plain."}, h);
  p.RegisterTool({.Name = "wipe",
                  .Description = "Wipe.",
                  .InputSchema = typed,
                  .Destructive = true,
                  .ReadOnly = true},
                 h);
  p.RegisterTool({.Name = "look", .Description = "Look.", .InputSchema = own, .ReadOnly = true}, h);
  p.SetInstructions("Use carefully.");

  auto tools = p.ListTools(Context::Background());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 3u);
  const mcp::Tool& plain = (*tools)[0];
  const mcp::Tool& wipe = (*tools)[1];
  const mcp::Tool& look = (*tools)[2];
  EXPECT_EQ(plain.description, "Use carefully. Plain.");
  EXPECT_EQ(plain.input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_FALSE(plain.annotations) << "neither flag: no hints";
  // Both flags: the destructive set wins; the listing says "object" whatever
  // the stored type, and other keys are not carried.
  EXPECT_EQ(wipe.input_schema, (Json{{"type", "object"}}));
  EXPECT_EQ(hint(wipe, &mcp::ToolAnnotations::destructive_hint), true);
  EXPECT_EQ(hint(wipe, &mcp::ToolAnnotations::read_only_hint), false);
  EXPECT_EQ(hint(wipe, &mcp::ToolAnnotations::open_world_hint), true);
  EXPECT_FALSE(wipe.annotations->idempotent_hint);
  EXPECT_EQ(look.input_schema["required"], (Json{"a", "b"}));
  EXPECT_EQ(look.input_schema["properties"], own["properties"]);
  EXPECT_EQ(hint(look, &mcp::ToolAnnotations::read_only_hint), true);
  EXPECT_EQ(hint(look, &mcp::ToolAnnotations::destructive_hint), false);
  EXPECT_EQ(hint(look, &mcp::ToolAnnotations::open_world_hint), true);

  // The stored schema: "type" added only where missing.
  auto defs = p.Tools();
  EXPECT_EQ(defs[1].InputSchema["type"], "array");
  EXPECT_EQ(defs[2].InputSchema["type"], "object");

  auto m = p.Manifest();
  Json mj = ToJson(m);
  const Json& entries = mj["meta"]["cli_config"]["tools"];
  EXPECT_TRUE(entries[1].contains("annotations")) << "read-only flag set";
  // These annotations follow the read-only flag: `wipe` has them because it sets both flags, while
  // a definition that is destructive alone has none.
  EXPECT_FALSE((ToolDef{.Name = "d", .Destructive = true}.Annotations()))
      << "destructive tools carry none";
  EXPECT_FALSE((ToolDef{.Name = "d", .Destructive = true}.MarshalYAML().contains("annotations")));
  EXPECT_EQ(entries[2]["annotations"], (Json{{"readOnlyHint", true}, {"destructiveHint", false}}));
  EXPECT_EQ(entries[0]["input_schema"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(mj["url"], "http://127.0.0.1:0/embedded/test");
  EXPECT_EQ(mj["deployment"]["core"], (Json{"local", "ci", "dev"}));
  // The first 60 characters reach exactly to the end of the description, so this pins the key
  // order slug, name, description, which comparing parsed values would not.
  EXPECT_EQ(mj.dump().substr(0, 60),
            R"({"slug":"test","name":"Test","description":"A test provider.)");
  EXPECT_EQ(mj["public"], true);
  EXPECT_EQ(mj["meta"]["cli_config"]["type"], "local_mcp");
}

// The list is kept between listings: a tool registered or instructions set
// after one shows in the next, in ListTools and FindTool alike, and a
// caller's changes to its copy reach nobody else.
TEST(BaseProviderTest, KeptListFollowsChangesAndIsNotShared) {
  TestProvider p;
  auto h = std::make_shared<Handler>();
  const Context& bg = Context::Background();
  // kEmpty means there are no tools at all; once one is registered, a name that is not there gives
  // kAbsent. Asking this early also means the first registration has to show up in a list that was
  // already looked at.
  EXPECT_EQ(*p.FindTool(bg, "one"), provider::ToolListing::kEmpty);

  p.RegisterTool({.Name = "one", .Description = "One."}, h);
  EXPECT_EQ(*p.FindTool(bg, "one"), provider::ToolListing::kListed);
  EXPECT_EQ(*p.FindTool(bg, "two"), provider::ToolListing::kAbsent);
  auto first = p.ListTools(bg);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  (*first)[0].name = "changed";
  (*first)[0].input_schema["properties"]["x"] = 1;

  p.RegisterTool({.Name = "two", .Description = "Two."}, h);
  EXPECT_EQ(*p.FindTool(bg, "two"), provider::ToolListing::kListed);
  p.SetInstructions("Careful.");
  auto second = p.ListTools(bg);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].name, "one");
  EXPECT_EQ((*second)[0].description, "Careful. One.");
  EXPECT_EQ((*second)[0].input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ((*second)[1].description, "Careful. Two.");
  EXPECT_EQ(p.SharedTools(), p.SharedTools()) << "unchanged: the same list";
}

TEST(BaseProviderTest, DispatchAndConfirmationQuestions) {
  TestProvider p;
  p.RegisterTool({.Name = "run", .Description = "Run.", .Destructive = true},
                 std::make_shared<Handler>());
  Json args = {{"x", "ls"}};
  // CallTool asks for no confirmation itself: the tool is destructive, yet the handler runs at
  // once. Its caller has to check IsDestructive and go through the store first, as the next test
  // does.
  auto r = p.CallTool(Context::Background(), {.name = "run", .arguments = args});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content[0].text, "ran ls");
  EXPECT_FALSE(r->is_error);
  auto unknown = p.CallTool(Context::Background(), {.name = "nope", .arguments = args});
  // An unknown tool is a successful Result that holds an error result, so both levels are checked.
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_error);
  EXPECT_EQ(unknown->content.size(), 1u);
  EXPECT_EQ(unknown->content[0].text, "unknown tool: nope");
  EXPECT_TRUE(p.IsDestructive("run"));
  EXPECT_FALSE(p.IsDestructive("nope"));
  EXPECT_EQ(p.PreviewTool(Context::Background(), "run", args), "would run ls");
  // A name that is not registered gives an empty preview and counts as not destructive, so neither
  // answer tells whether a tool exists.
  EXPECT_EQ(p.PreviewTool(Context::Background(), "nope", args), "");
  EXPECT_EQ(provider::DisplayName(p), "Test");
  EXPECT_EQ(p.Status().State, "stopped");
  ASSERT_TRUE(p.Start(Context::Background()));
  EXPECT_EQ(p.Status(), (ProviderStatus{"running", ""}));
}

// The gateway's road for a destructive built-in tool: prepare, approve,
// consume once; a reused token is refused.
TEST(BaseProviderTest, DestructiveCallWaitsForOneTimeToken) {
  TestProvider p;
  p.RegisterTool({.Name = "run", .Description = "Run.", .Destructive = true},
                 std::make_shared<Handler>());
  Json args = {{"x", "rm"}};
  ASSERT_TRUE(p.IsDestructive("run"));
  auto& store = *p.Confirm();
  // The preview and the arguments are stored together here and come back from Consume, so what was
  // approved can be run unchanged. The id is not enough for that: Approve, given the same slug and
  // tool, trades it for the token.
  std::string id = store.Prepare(p.Slug(), "run", args,
                                 p.PreviewTool(Context::Background(), "run", args), "", "");
  auto token = store.Approve(p.Slug(), "run", id);
  ASSERT_TRUE(token);
  auto action = store.Consume(*token);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->Preview, "would run rm");
  EXPECT_EQ(action->Args, args);
  EXPECT_FALSE(store.Consume(*token));
}

}  // namespace
}  // namespace kestrova::embedded
