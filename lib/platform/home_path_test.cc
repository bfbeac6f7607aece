#include "lib/platform/home_path.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/system.h"

namespace kestrova::lib::platform {
namespace {

TEST(ExpandHomeTest, Table) {
  ScopedOverride home(HomeSeam(), [] { return Result<std::string>("/home/me"); });
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"~", "/home/me"},
      {"~/", "/home/me"},
      {"~//a/../b", "/home/me/b"},
      {"~/\\x", "/home/me/x"},
      {"~/a/../../..", "/"},
      {"~bob/x", "~bob/x"},
      {"a/~/b", "a/~/b"},
      {"", ""},
      {"/abs/../path", "/abs/../path"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandHome(c.in), c.want) << c.in;
}

TEST(ExpandHomeTest, NoHomeLeavesPathUnchanged) {
  for (auto home : {HomeFunc([] { return Result<std::string>(""); }),
                    HomeFunc([]() -> Result<std::string> { return base::Fail("no home"); })}) {
    ScopedOverride o(HomeSeam(), home);
    EXPECT_EQ(ExpandHome("~"), "~");
    EXPECT_EQ(ExpandHome("~/x"), "~/x");
  }
}

}  // namespace
}  // namespace kestrova::lib::platform
