#include "lib/yaml/aliases.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova::lib::yaml {
namespace {

using ::testing::HasSubstr;

// `levels` anchors, each a list of ten aliases of the one before.
std::string Laughs(int levels) {
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", " : "") + prev;
    doc += "]\n";
  }
  return doc;
}

// `aliases` names for one anchored list of `items` scalars of `width` bytes.
std::string Fan(int items, int aliases, int width = 8) {
  std::string doc = "x: &v [";
  for (int i = 0; i < items; ++i) doc += std::string(width, 'a') + ",";
  doc += "]\ny:\n";
  for (int i = 0; i < aliases; ++i) doc += "  k" + std::to_string(i) + ": *v\n";
  return doc;
}

TEST(AliasesTest, ExpansionIsBoundedInNodesAndBytes) {
  const std::string excessive = "yaml: document contains excessive aliasing";
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // empty: passes
  } cases[] = {
      {"no aliases", Fan(200000, 0), ""},
      {"a few aliases", Fan(100, 3), ""},
      {"an alias inside its own anchor", "a: &a [*a, *a]\n", ""},
      {"a star in a scalar", "a: '*x'\nb: c*d\n", ""},
      {"nested laughs", Laughs(9), excessive},
      {"one list named often", Fan(1000, 336), excessive},
      // 101 nodes an alias: 648 of them stay within 65536 nodes, 649 pass it.
      {"nodes at the limit", Fan(100, 648, 1), ""},
      {"nodes past the limit", Fan(100, 649, 1), excessive},
      {"bytes past the limit", Fan(2, 2, 300000), excessive},
      // Only the first document counts; the reader reports endless empty
      // documents after this one.
      {"text after the first document", "!:   &k37\\6aa,aa [*", ""},
      {"an anchor that is not defined", "a: *nothing\n", "yaml: line 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckAliases(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace kestrova::lib::yaml
