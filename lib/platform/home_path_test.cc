/*
 * Checks home expansion and the cache folder without touching the real user's settings: the home
 * folder and the environment are replaced through their seams for the length of a scope.
 */
#include "lib/platform/home_path.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/system.h"

namespace kestrova::lib::platform {
namespace {

TEST(ExpandHomeTest, Table) {
  // Stays in force for the whole table. In "~/a/../../.." the first ".." undoes "a" and the other
  // two climb out of /home/me, giving "/".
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
  // An empty home and a failing lookup must have the same effect.
  for (auto home : {HomeFunc([] { return Result<std::string>(""); }),
                    HomeFunc([]() -> Result<std::string> { return base::Fail("no home"); })}) {
    ScopedOverride o(HomeSeam(), home);
    EXPECT_EQ(ExpandHome("~"), "~");
    EXPECT_EQ(ExpandHome("~/x"), "~/x");
  }
}

TEST(UserCacheDirTest, Table) {
  ScopedOverride home(HomeSeam(), [] { return Result<std::string>("/home/me"); });
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
#if defined(__APPLE__)
    {std::nullopt, "/home/me/Library/Caches"},
    {"/x/cache", "/home/me/Library/Caches"},
#else
    {std::nullopt, "/home/me/.cache"},
    {"", "/home/me/.cache"},
    {"relative/cache", "/home/me/.cache"},
    {"/x/cache/", "/x/cache"},
#endif
  };
  for (const Case& c : cases) {
    // Installed anew for each case, since it answers with that case's value; other variables read
    // as unset.
    ScopedOverride env(LookupEnvSeam(), [&](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CACHE_HOME") return c.xdg;
      return std::nullopt;
    });
    auto got = UserCacheDir();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.xdg.value_or("(unset)");
  }
  ScopedOverride no_home(HomeSeam(), [] { return Result<std::string>(""); });
  // XDG_CACHE_HOME must be unset here, or off macOS an absolute value would succeed without a home
  // folder.
  ScopedOverride env(LookupEnvSeam(),
                     [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_FALSE(UserCacheDir().has_value());
}

}  // namespace
}  // namespace kestrova::lib::platform
