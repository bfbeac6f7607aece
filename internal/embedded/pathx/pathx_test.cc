/*
 * Pins down home expansion and lexical cleaning with tables of inputs and wanted results,
 * including what happens when no home folder is known.
 */
#include "internal/embedded/pathx/pathx.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "lib/platform/system.h"

namespace kestrova::embedded::pathx {
namespace {

TEST(ExpandTest, Table) {
  setenv("HOME", "/home/me", 1);
  struct Case {
    const char* in;
    // What follows "~/" is cleaned too, and a backslash there counts as a separator. Only a lone
    // "~" at the start expands, so "~bob/x" stays as it is.
    const char* want;
  } cases[] = {
      {"~", "/home/me"},
      {"~/", "/home/me"},
      {"~//a/../b", "/home/me/b"},
      {"~/\\x", "/home/me/x"},
      {"~bob/x", "~bob/x"},
      {"a/~/b", "a/~/b"},
      {"", ""},
      {"/abs/path", "/abs/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in), c.want) << c.in;
}

TEST(ExpandTest, NoHomeLeavesPathUnchanged) {
  // An empty home and a failed lookup must act alike.
  for (auto home : {lib::platform::HomeFunc([] { return lib::base::Result<std::string>(""); }),
                    lib::platform::HomeFunc([]() -> lib::base::Result<std::string> {
                      return lib::base::Fail("no home");
                    })}) {
    lib::platform::ScopedOverride o(lib::platform::HomeSeam(), home);
    EXPECT_EQ(Expand("~"), "~");
    EXPECT_EQ(Expand("~/x"), "~/x");
  }
}

TEST(CleanTest, Table) {
  EXPECT_EQ(Clean("a//b/./../c"), "a/c");
  EXPECT_EQ(Clean("/../x"), "/x");
  // A relative path keeps its leading "..", having no root to drop them at.
  EXPECT_EQ(Clean("../../x"), "../../x");
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("/"), "/");
}

}  // namespace
}  // namespace kestrova::embedded::pathx
