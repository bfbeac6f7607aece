/*
 * Checks Lookup on one shared list of near misses (a longer name, another case, entries without an
 * equals sign, a duplicate), and on the empty name.
 */
#include "internal/procenv/procenv.h"

#include <gtest/gtest.h>

namespace kestrova::procenv {
namespace {

TEST(LookupTest, Table) {
  const std::vector<std::string> env = {"PATHX=/wrong",       "path=/lower",  "BROKEN", "PATH",
                                        "PATH=/usr/bin:/bin", "PATH=/second", "EMPTY=", "EQ=a=b"};
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"PATH", "/usr/bin:/bin"},  // first whole-name match; no prefix, no case folding
      {"path", "/lower"},
      {"EMPTY", ""},
      {"EQ", "a=b"},  // only the first "=" splits
      {"BROKEN", std::nullopt},
      {"MISSING", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(env, c.name), c.want) << c.name;
}

// The first "=" is at index 0, so the name part is empty and the value keeps the second "=".
TEST(LookupTest, EmptyNameMatchesAnEntryStartingWithEquals) {
  EXPECT_EQ(Lookup({"=C:=C:\\"}, ""), "C:=C:\\");
}

}  // namespace
}  // namespace kestrova::procenv
