/*
 * Checks the path tables, the effect of the test root on them, and the joining of folders to the
 * home. ScopedRoot sets the real process variable, because TestRoot reads that and not the
 * environment seam, while the home tests replace HomeSeam. Several tests walk AllPlatformPaths, so
 * a new table row is covered without a new case. The seam build and the release build compile
 * different tests: one expects the root in front, the other expects it to be ignored.
 */
#include "lib/platform/paths.h"

#include <stdlib.h>

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/system.h"

namespace kestrova::lib::platform {
namespace {

// Sets or clears KESTROVA_TEST_ROOT for one test.
class ScopedRoot {
 public:
  explicit ScopedRoot(const char* value) {
    // The old value is copied into a string before the variable changes, since the pointer from
    // getenv may not survive setenv or unsetenv.
    if (const char* old = getenv("KESTROVA_TEST_ROOT")) old_ = old;
    if (value) {
      setenv("KESTROVA_TEST_ROOT", value, 1);
    } else {
      unsetenv("KESTROVA_TEST_ROOT");
    }
  }
  ~ScopedRoot() {
    if (old_) {
      setenv("KESTROVA_TEST_ROOT", old_->c_str(), 1);
    } else {
      unsetenv("KESTROVA_TEST_ROOT");
    }
  }

 private:
  // Empty when the variable was not set at all, which differs from set to "": the destructor then
  // unsets it rather than restoring an empty value.
  std::optional<std::string> old_;
};

TEST(Paths, TableIsAbsoluteAndUnique) {
  std::set<std::string_view> names, paths;
  for (const PlatformPath& p : AllPlatformPaths()) {
    EXPECT_TRUE(p.mac_path.starts_with("/")) << p.name;
    EXPECT_FALSE(p.mac_path.ends_with("/")) << p.name;
    // insert reports false in second when the value is already in the set, which is how a repeated
    // name or path shows up.
    EXPECT_TRUE(names.insert(p.name).second) << "duplicate " << p.name;
    EXPECT_TRUE(paths.insert(p.mac_path).second) << "duplicate " << p.mac_path;
    EXPECT_TRUE(p.host_path.starts_with("/")) << p.name;
    EXPECT_FALSE(p.host_path.ends_with("/")) << p.name;
  }
  // Without a lower bound, an empty table would pass the loop above with nothing checked.
  EXPECT_GT(AllPlatformPaths().size(), 30u);
}

TEST(Paths, NoRootGivesTheHostPaths) {
  // Unset, empty and "/" all have to come out as no root. The cast gives the list elements one
  // common type, as nullptr alone would not match the string literals.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/"}) {
    ScopedRoot root(value);
    EXPECT_EQ(TestRoot(), "");
    EXPECT_EQ(ManagedPreferencesPlist(), "/Library/Managed Preferences/ai.kestrova.cli.plist");
    for (const PlatformPath& p : AllPlatformPaths()) EXPECT_EQ(p.get(), p.host_path) << p.name;
  }
}

// Claude Code on Linux reads its managed settings from /etc/claude-code, and
// the governed launcher is the system-wide install's link; the rows without
// a Linux path keep the macOS one.
TEST(Paths, LinuxRowsAreWhereTheLinuxPeerReads) {
  ScopedRoot root(nullptr);
  struct Case {
    std::string (*get)();
    std::string mac, on_linux;
  };
  // The last two cases have no Linux row, so both columns hold the same path and show the fallback
  // to the macOS one.
  const Case cases[] = {
      {&ClaudeCodeManagedSettings, "/Library/Application Support/ClaudeCode/managed-settings.json",
       "/etc/claude-code/managed-settings.json"},
      {&ClaudeCodePolicyDir, "/Library/Application Support/ClaudeCode", "/etc/claude-code"},
      {&GovernedLauncher, "/Library/Application Support/Kestrova/bin/kestrova",
       "/usr/local/bin/kestrova"},
      {&CodexRequirements, "/etc/codex/requirements.toml", "/etc/codex/requirements.toml"},
      {&CopilotManagedSettings, "/Library/Application Support/GitHubCopilot/managed-settings.json",
       "/Library/Application Support/GitHubCopilot/managed-settings.json"},
  };
  for (const Case& c : cases) {
#ifdef __linux__
    EXPECT_EQ(c.get(), c.on_linux);
#else
    EXPECT_EQ(c.get(), c.mac);
#endif
  }
}

#ifdef KESTROVA_TEST_SEAMS
TEST(Paths, TestRootIsPutInFrontOfEveryPath) {
  struct Case {
    const char* root;
    std::string want_prefix;
  };
  // The second root ends in slashes and must give the same prefix as the first, so no doubled
  // slash appears in the joined paths.
  for (const Case& c : {Case{"/tmp/r", "/tmp/r"}, Case{"/tmp/r//", "/tmp/r"}}) {
    ScopedRoot root(c.root);
    EXPECT_EQ(TestRoot(), c.want_prefix);
    EXPECT_EQ(CodexRequirements(), c.want_prefix + "/etc/codex/requirements.toml");
    EXPECT_EQ(ClaudeAppExecutable(),
              c.want_prefix + "/Applications/Claude.app/Contents/MacOS/Claude");
    // This path is in no table row: SystemPath roots any absolute path, not just those the
    // accessors pass to it.
    EXPECT_EQ(SystemPath("/Library/Managed Preferences/ann/com.anthropic.claudecode.plist"),
              c.want_prefix + "/Library/Managed Preferences/ann/com.anthropic.claudecode.plist");
    for (const PlatformPath& p : AllPlatformPaths()) {
      EXPECT_EQ(p.get(), c.want_prefix + std::string(p.host_path)) << p.name;
    }
    // Relative paths are not platform paths; they stay as given.
    EXPECT_EQ(SystemPath("relative/x"), "relative/x");
  }
}

TEST(Paths, RootIsReadDirectlyNotThroughTheEnvironmentSeam) {
  ScopedRoot root("/tmp/r");
  // The replaced seam reports every variable as unset, so the root can only come from the process
  // environment.
  ScopedOverride env(LookupEnvSeam(),
                     [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(ClaudeAppExecutable(), "/tmp/r/Applications/Claude.app/Contents/MacOS/Claude");
}
#else
TEST(Paths, ReleaseBuildIgnoresTestRoot) {
  ScopedRoot root("/tmp/r");
  EXPECT_EQ(TestRoot(), "");
  EXPECT_EQ(CodexRequirements(), "/etc/codex/requirements.toml");
}
#endif

TEST(Paths, HomeFoldersFollowTheHomeSeamNotTheRoot) {
  // A root is in force for the whole test, so a home path that picked it up would start with
  // "/tmp/r" and fail the comparisons.
  ScopedRoot root("/tmp/r");
  {
    // The home ends in a slash on purpose: UnderHome strips it before joining, and an empty
    // relative path gives "/Users/ann" alone.
    ScopedOverride home(HomeSeam(), [] { return Result<std::string>("/Users/ann/"); });
    EXPECT_EQ(UnderHome(kHomeLogsKestrova).value(), "/Users/ann/Library/Logs/Kestrova");
    EXPECT_EQ(UnderHome(kHomeClaudeDesktop3pData).value(),
              "/Users/ann/Library/Application Support/Claude-3p");
    EXPECT_EQ(UnderHome("").value(), "/Users/ann");
  }
  // A failing home lookup must come back from UnderHome as an error with its message unchanged,
  // not as a path built on an empty home.
  ScopedOverride broken(HomeSeam(), [] { return Result<std::string>(base::Fail("no home")); });
  auto got = UnderHome(kHomeAppSupportKestrova);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no home");
}

}  // namespace
}  // namespace kestrova::lib::platform
