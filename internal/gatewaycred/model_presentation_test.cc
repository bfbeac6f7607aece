/*
 * Pins the text rules for model names with tables of inputs and expected results, without a
 * platform. The helpers form a chain: a configured id loses its window suffix, a presentation map
 * is cut down to acceptable names for such ids, and that map then replaces ids in one value or in
 * a whole client config. Allowed models and Codex routes are cleaned by checks of their own.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gatewaycred/gatewaycred.h"

namespace kestrova::gatewaycred {
namespace {

using Map = std::map<std::string, std::string>;

// Outer white space goes first and the suffix after it, so " m[1m] " gives "m". Only the 1m suffix
// counts, in either case, and white space of any listed kind before it keeps the text whole.
TEST(StripContextWindowSuffixTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" m[1m] ", "m"},
      {"m[1M]", "m"},
      {"m [1m]", "m [1m]"},
      {"m\t[1m]", "m\t[1m]"},
      {"m\u00a0[1m]", "m\u00a0[1m]"},  // a no-break space counts as white space
      {"[1m]", "[1m]"},
      {"\u2003m\u2003", "m"},
      {"m[2m]", "m[2m]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripContextWindowSuffix(c.in), c.want) << c.in;
}

// A lone "]" is enough to drop a name, and so is a line end inside it. A vertical tab inside does
// not count as a blank, so "a\vb" is kept.
TEST(SanitizeAllowedModelsTest, Table) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{" b ", "a", "a", "c[1m]", "d e", ""}, {"a", "b"}},
      {{"[x]", "x]", "\t", "m\nn", "m\rn"}, {}},
      {{"z", "\u00a0y\u00a0", "a\vb"}, {"a\vb", "y", "z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeAllowedModels(c.in), c.want);
}

TEST(SanitizeModelPresentationTest, Table) {
  // The ids come from the values, not the keys, and "up-a[1m]" counts as "up-a". The entry with an
  // empty value is there to show that it does not make "" a known id.
  const Map config = {{"model", "up-a[1m]"},
                      {"advisorModel", "up-b"},
                      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", " up-c "},
                      {"empty", ""}};
  struct Case {
    const char* name;
    Map presentation, want;
  } cases[] = {
      {"trimmed name kept", {{"up-a", " Alpha "}}, {{"up-a", "Alpha"}}},
      {"key with suffix dropped", {{"up-a[1m]", "Alpha"}}, {}},
      {"key not trimmed", {{" up-c", "C"}}, {}},
      {"unknown key dropped", {{"up-z", "Z"}}, {}},
      {"empty value is no known id", {{"", "E"}}, {}},
      {"shared name: first sorted key keeps it",
       {{"up-b", "Same"}, {"up-a", "Same"}},
       {{"up-a", "Same"}}},
      {"name equal to a configured id", {{"up-a", "up-b"}, {"up-b", "up-a"}}, {}},
      {"name with blank or brackets", {{"up-a", "A lpha"}, {"up-b", "[B]"}, {"up-c", "C]"}}, {}},
      {"name with suffix", {{"up-a", "Alpha[1m]"}}, {}},
      {"blank name", {{"up-a", "  "}}, {}},
      {"empty map", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeModelPresentation(config, c.presentation), c.want) << c.name;
  }
}

// A match puts the name in place of the id and adds the suffix as it was written, so "[1M]" keeps
// its capital. Trimming shows only on a match; otherwise the value returns untouched.
TEST(PresentModelValueTest, Table) {
  const Map presentation = {{"m", "P"}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"m[1m]", "P[1m]"},   {"m[1M]", "P[1M]"},
      {" m ", "P"},         {"x ", "x "},  // not presented: as written, blank included
      {"m [1m]", "m [1m]"}, {"mm", "mm"},
  };
  for (const Case& c : cases) EXPECT_EQ(PresentModelValue(c.in, presentation), c.want) << c.in;
  EXPECT_EQ(PresentModelValue(" m ", {}), " m ");
}

TEST(PresentClientConfigTest, AdvisorKeepsItsUpstreamName) {
  const Map config = {{"model", "m[1m]"},
                      {"advisorModel", "m"},
                      {"ANTHROPIC_DEFAULT_OPUS_MODEL", "m"},
                      {"other", "x"}};
  EXPECT_EQ(PresentClientConfig(config, {{"m", "P"}}), (Map{{"model", "P[1m]"},
                                                            {"advisorModel", "m"},
                                                            {"ANTHROPIC_DEFAULT_OPUS_MODEL", "P"},
                                                            {"other", "x"}}));
  EXPECT_EQ(PresentClientConfig(config, {}), config);
}

// The first "team" wins even though the second has another upstream model. Input order is kept,
// not sorted: "team" stays ahead of "acme".
TEST(SanitizeCodexRouteModelsTest, Table) {
  std::vector<CodexRouteModel> in = {
      {.alias = " team ", .upstream_model = " gpt-5.5 ", .context_window = -5},
      {.alias = "team", .upstream_model = "other"},
      {.alias = "big[1m]"},
      {.alias = "two words"},
      {.alias = "br[a]ck"},
      {.alias = "  "},
      {.alias = "acme", .context_window = 200000},
  };
  EXPECT_EQ(SanitizeCodexRouteModels(in),
            (std::vector<CodexRouteModel>{
                {.alias = "team", .upstream_model = "gpt-5.5", .context_window = 0},
                {.alias = "acme", .context_window = 200000}}));
  std::vector<CodexRouteModel> many;
  // All 300 aliases are valid and distinct, so only the cap of 256 removes any; it keeps the front
  // of the list, "r0" to "r255".
  for (int i = 0; i < 300; ++i) many.push_back({.alias = "r" + std::to_string(i)});
  std::vector<CodexRouteModel> kept = SanitizeCodexRouteModels(many);
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.back().alias, "r255");
}

}  // namespace
}  // namespace kestrova::gatewaycred
