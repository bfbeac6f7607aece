/*
 * Tests the operating-system functions both with replaced seams and against the real machine.
 * Expected user values come from calling getpwuid directly, so the tests need a database entry for
 * the uid they run as. Overrides are scoped objects, and the tests rely on the earlier function
 * coming back when one is destroyed.
 */
#include "lib/platform/system.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::lib::platform {
namespace {

std::optional<std::string> NoEnv(std::string_view) { return std::nullopt; }

TEST(Home, FromHomeVariableElseUserDatabase) {
  ScopedOverride env(LookupEnvSeam(), [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/Users/ann";
    return std::nullopt;
  });
  EXPECT_EQ(Home().value(), "/Users/ann");

  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Unset and empty HOME must both lead to the database. Wrapping each lambda or function in
  // LookupEnvFunc gives the list a single element type.
  for (auto lookup : {LookupEnvFunc(NoEnv), LookupEnvFunc([](std::string_view) {
                        return std::optional<std::string>("");
                      })}) {
    // Nests over the override above, which would otherwise still answer "/Users/ann".
    ScopedOverride unset(LookupEnvSeam(), lookup);
    auto home = Home();
    ASSERT_TRUE(home.has_value()) << home.error().Message();
    EXPECT_EQ(*home, pw->pw_dir);
  }
}

TEST(Env, UnsetAndEmptyDiffer) {
  // LookupEnv keeps a variable set to "" apart from a missing one, while Getenv gives "" for a
  // missing one too.
  setenv("KESTROVA_PLATFORM_TEST_EMPTY", "", 1);
  unsetenv("KESTROVA_PLATFORM_TEST_UNSET");
  EXPECT_EQ(LookupEnv("KESTROVA_PLATFORM_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(LookupEnv("KESTROVA_PLATFORM_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(Getenv("KESTROVA_PLATFORM_TEST_UNSET"), "");
  // The value contains an equals sign to show that Environ returns whole entries, with nothing cut
  // at a second one.
  setenv("KESTROVA_PLATFORM_TEST_SET", "a=b", 1);
  auto env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "KESTROVA_PLATFORM_TEST_SET=a=b"), env.end());
}

TEST(Seams, OverrideIsScopedAndNests) {
  EXPECT_EQ(SystemName(), "darwin");
  {
    ScopedOverride linux_(SystemNameSeam(), [] { return std::string("linux"); });
    EXPECT_EQ(SystemName(), "linux");
    {
      ScopedOverride windows(SystemNameSeam(), [] { return std::string("windows"); });
      EXPECT_EQ(SystemName(), "windows");
    }
    // Ending the inner scope must bring back the outer override, not the default.
    EXPECT_EQ(SystemName(), "linux");
  }
  EXPECT_EQ(SystemName(), "darwin");
  EXPECT_EQ(HostSystemName(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(ArchName(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(ArchName(), "arm64");
#endif
}

TEST(Users, CurrentAndLookup) {
  auto me = CurrentUser();
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(me->uid, getuid());
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(me->name, pw->pw_name);
  EXPECT_EQ(me->home, pw->pw_dir);

  auto root = LookupUser("root");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(root->uid, 0u);
  // Looking up the current user's own name has to lead back to the same uid, which ties the two
  // kinds of lookup together.
  auto same = LookupUser(me->name);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->uid, me->uid);

  auto nobody = LookupUser("no-such-user-kestrova");
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error().Is(kErrUnknownUser)) << nobody.error().Message();
  // The error must both match the sentinel through Is and name the login that was asked for.
  EXPECT_EQ(nobody.error().Message(), "look up user no-such-user-kestrova: unknown user");
}

}  // namespace
}  // namespace kestrova::lib::platform
