/*
 * Tests AddCodexRouteModels on a small catalogue that the helper Catalog builds and individual
 * cases adjust. Added checks that exactly one model was appended and hands it back for comparison.
 * Most checks parse the output and compare values; those about unchanged bytes and number spelling
 * compare strings, because parsing would hide such differences.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/codexrun/codexrun.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::codexrun {
namespace {

using Json = nlohmann::json;
using gatewaycred::CodexRouteModel;

// A catalogue as Codex prints it, cut down: a lite model listed first, the
// generic one, a hidden one and one not in the API.
Json Catalog(Json generic_levels = {"minimal", "low", "medium", "high", "xhigh"},
             std::string generic_default = "xhigh") {
  // Turns the plain names into the objects Codex lists, so a case can state its levels as a short
  // list of words.
  Json levels = Json::array();
  for (const auto& l : generic_levels) levels.push_back({{"effort", l}, {"description", "d"}});
  // The second model carries every member that the translation edits, with values that differ from
  // the expected result, so a skipped edit shows up. Its multi_agent_reasoning_effort of "minimal"
  // is a level that gets cut.
  return {
      {"top", 1},
      {"models",
       {{{"slug", "lite"},
         {"display_name", "Lite"},
         {"visibility", "list"},
         {"supported_in_api", true},
         {"use_responses_lite", true}},
        {{"slug", "gpt-5.5"},
         {"display_name", "GPT-5.5"},
         {"description", "Legacy coding model."},
         {"visibility", "list"},
         {"supported_in_api", true},
         {"use_responses_lite", false},
         {"supports_search_tool", true},
         {"support_verbosity", true},
         {"service_tiers", {{{"id", "priority"}}}},
         {"additional_speed_tiers", {"fast"}},
         {"experimental_supported_tools", {"x"}},
         {"context_window", 272000},
         {"max_context_window", 272000},
         {"supported_reasoning_levels", levels},
         {"default_reasoning_level", generic_default},
         {"multi_agent_reasoning_effort", "minimal"},
         {"upgrade", {{"model", "gpt-6"}}},
         {"availability_nux", {{"message", "new"}}},
         {"base_instructions", "You are Codex, a coding agent based on GPT-5. Go."},
         {"model_messages",
          {{"instructions_template", "Agent based on GPT-5.1-codex-max, then\n more"}, {"k", 2}}}},
        {{"slug", "hidden"}, {"visibility", "hide"}, {"supported_in_api", true}},
        {{"slug", "offline"}, {"visibility", "list"}, {"supported_in_api", false}}}}};
}

// Takes the last model, which relies on new entries going after the existing ones. The before
// argument is the number of models in the input: 4 for Catalog.
Json Added(const std::string& out, size_t before) {
  Json doc = Json::parse(out);
  EXPECT_EQ(doc["models"].size(), before + 1) << out;
  return doc["models"].back();
}

// The upstream model matches an installed slug, so the result is compared whole with that model:
// any member changed beyond the identity ones fails the test. The route's window of 1000 must not
// replace the model's 272000.
TEST(AddCodexRouteModelsTest, RouteToAnInstalledModelIsItsCopy) {
  ASSERT_OK_AND_ASSIGN(
      std::string out,
      AddCodexRouteModels(
          Catalog().dump(),
          {{.alias = "team", .upstream_model = "gpt-5.5", .context_window = 1000}}));
  Json e = Added(out, 4);
  // Index 1 is gpt-5.5; the edits below mirror what SetRouteIdentity writes.
  Json want = Catalog()["models"][1];
  want["slug"] = want["display_name"] = "team";
  want["description"] = "Kestrova model route to GPT-5.5";
  want["upgrade"] = want["availability_nux"] = nullptr;
  EXPECT_EQ(e, want);  // its own levels, window and prompts
  EXPECT_EQ(Json::parse(out)["top"], 1);
}

// No slug equals "acme", so the route is built from the template. That is gpt-5.5 although "lite"
// comes first, because a listed model without use_responses_lite is preferred.
TEST(AddCodexRouteModelsTest, UnknownUpstreamIsTheTemplateMadeSafe) {
  ASSERT_OK_AND_ASSIGN(
      std::string out,
      AddCodexRouteModels(
          Catalog().dump(),
          {{.alias = "acme-large", .upstream_model = "acme", .context_window = 200000}}));
  Json e = Added(out, 4);
  EXPECT_EQ(e["slug"], "acme-large");
  EXPECT_EQ(e["display_name"], "acme-large");
  EXPECT_EQ(e["description"], "Kestrova model route");
  EXPECT_EQ(e["visibility"], "list");
  EXPECT_EQ(e["supported_in_api"], true);
  EXPECT_TRUE(e["upgrade"].is_null());
  EXPECT_TRUE(e["availability_nux"].is_null());
  for (const char* off : {"use_responses_lite", "supports_search_tool", "support_verbosity"}) {
    EXPECT_EQ(e[off], false) << off;
  }
  for (const char* none :
       {"service_tiers", "additional_speed_tiers", "experimental_supported_tools"}) {
    EXPECT_EQ(e[none], Json::array()) << none;
  }
  EXPECT_EQ(e["context_window"], 200000);
  EXPECT_EQ(e["max_context_window"], 200000);
  std::vector<std::string> efforts;
  for (const Json& l : e["supported_reasoning_levels"]) efforts.push_back(l["effort"]);
  // "minimal" and "xhigh" are cut from the five levels, and the order of the rest is kept.
  EXPECT_EQ(efforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(e["supported_reasoning_levels"][0]["description"], "d");
  // The template's "xhigh" here and "minimal" below were both cut, so each falls back to "medium".
  EXPECT_EQ(e["default_reasoning_level"], "medium");
  EXPECT_EQ(e["multi_agent_reasoning_effort"], "medium");
  EXPECT_EQ(e["base_instructions"], "You are Codex, a coding agent. Go.");
  // The whole suffix "-codex-max" goes with the version, while the comma and the line break
  // survive being decoded and quoted again.
  EXPECT_EQ(e["model_messages"]["instructions_template"], "Agent, then\n more");
  EXPECT_EQ(e["model_messages"]["k"], 2);
  // The closing quote matters: the alias "acme-large" has a dash after "acme" and does not match,
  // whereas the upstream name as a value would.
  EXPECT_EQ(out.find("acme\""), std::string::npos);  // the upstream name is not written
}

// The first case has no medium to fall back on, so the last kept level, "high", replaces
// "minimal". In the second no level is kept, so list and default stay as they were. The third
// shows that a default still on offer is not moved to "medium".
TEST(AddCodexRouteModelsTest, ReasoningLevelsOfTheTemplate) {
  struct Case {
    Json levels;
    std::string default_level;
    std::vector<std::string> want_levels;
    std::string want_default;
  } cases[] = {
      {{"low", "high"}, "minimal", {"low", "high"}, "high"},
      {{"minimal", "xhigh"}, "xhigh", {"minimal", "xhigh"}, "xhigh"},  // nothing to cut to
      {{"medium", "high"}, "high", {"medium", "high"}, "high"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(
        std::string out,
        AddCodexRouteModels(Catalog(c.levels, c.default_level).dump(), {{.alias = "r"}}));
    // The alias "r" is not a slug of the catalogue, so each case appends one entry to the four.
    Json e = Added(out, 4);
    std::vector<std::string> efforts;
    for (const Json& l : e["supported_reasoning_levels"]) efforts.push_back(l["effort"]);
    EXPECT_EQ(efforts, c.want_levels) << c.levels.dump();
    EXPECT_EQ(e["default_reasoning_level"], c.want_default) << c.levels.dump();
  }
}

// Compares the output with the input as strings. The catalogues are dumped with an indent of 2, so
// output that had been parsed and encoded compactly would differ even with equal content.
TEST(AddCodexRouteModelsTest, BytesUnchangedWhenNothingIsAdded) {
  const std::string catalog = Catalog().dump(2);
  Json no_api = Catalog();
  // With no model supported in the API there is no template, so the route is dropped without an
  // error.
  for (Json& m : no_api["models"]) m["supported_in_api"] = false;
  struct Case {
    const char* name;
    std::string catalog;
    std::vector<CodexRouteModel> routes;
  } cases[] = {
      {"no routes", "not even JSON", {}},
      {"aliases already listed, even unsupported",
       catalog,
       {{.alias = "offline", .upstream_model = "gpt-5.5"}, {.alias = "hidden"}}},
      {"no supported model", no_api.dump(2), {{.alias = "r"}}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::string out, AddCodexRouteModels(c.catalog, c.routes));
    EXPECT_EQ(out, c.catalog) << c.name;
  }
  // A second route under an alias taken by the first adds nothing more.
  ASSERT_OK_AND_ASSIGN(std::string out,
                       AddCodexRouteModels(catalog, {{.alias = "r"}, {.alias = "r"}}));
  // Four models of the catalogue plus one for "r".
  EXPECT_EQ(Json::parse(out)["models"].size(), 5u);
}

// The long number exceeds 64 bits and 1.50 would normally be printed as 1.5, so either would
// change if it passed through a numeric type. The strings searched for have no spaces after
// colons, unlike the input: spacing may change, values may not.
TEST(AddCodexRouteModelsTest, NumbersAndUntouchedMembersStayAsWritten) {
  const std::string catalog =
      R"({"big": 123456789012345678901234, "models": [{"slug": "g", "visibility": "list",)"
      R"( "supported_in_api": true, "ratio": 1.50, "context_window": 99}]})";
  ASSERT_OK_AND_ASSIGN(std::string out, AddCodexRouteModels(catalog, {{.alias = "r"}}));
  EXPECT_THAT(out, ::testing::HasSubstr(R"("big":123456789012345678901234)"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       R"({"slug":"g","visibility":"list","supported_in_api":true,"ratio":1.50)"));
  // Looks at the added entry: the template's window is kept, and description, which the template
  // lacks, comes after its last member.
  EXPECT_THAT(out,
              ::testing::HasSubstr(R"("context_window":99,"description":"Kestrova model route")"));
}

// The first four catalogues fail while being decoded, before any route is looked at. The last
// three fail inside TranslatedEntry: their model has no visibility, yet it becomes the template as
// the only supported one, and the error names the member at fault.
TEST(AddCodexRouteModelsTest, Failures) {
  struct Case {
    std::string catalog, want;
  } cases[] = {
      {"[1]", "decode Codex model catalog: "},
      {R"({"models": 3})", "decode Codex model catalog models: "},
      {R"({"other": 1})", "decode Codex model catalog models: "},
      {R"({"models": [1]})", "decode Codex model catalog models: "},
      {R"({"models": [{"slug": "g", "supported_in_api": true, "base_instructions": 3}]})",
       "decode base_instructions: not a text"},
      {R"({"models": [{"slug": "g", "supported_in_api": true, "model_messages": "x"}]})",
       "decode model_messages: "},
      {R"({"models": [{"slug": "g", "supported_in_api": true, "supported_reasoning_levels": [1]}]})",
       "decode supported_reasoning_levels: "},
  };
  for (const Case& c : cases) {
    auto r = AddCodexRouteModels(c.catalog, {{.alias = "r"}});
    // Has to stop the test here, since a result that holds a value has no error to read below.
    ASSERT_FALSE(r.has_value()) << c.catalog;
    // Only the start is compared, as the rest can be the JSON reader's own wording.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want)) << c.catalog;
  }
}

}  // namespace
}  // namespace kestrova::codexrun
