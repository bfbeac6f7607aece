/*
 * Checks two launch steps by their visible results: the runtime folder made under /tmp, and the
 * environment list that carries the model routes. The first works on the real file system and
 * changes the process umask for a moment. The second compares whole lists, so the order of entries
 * and the exact JSON text both count.
 */
#include "cli/codexdesktop/launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/codexdesktop/home.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using gatewaycred::CodexRouteModel;

TEST(CreateCodexDesktopRuntime, MakesAPrivateFolderOfTheRecognisedForm) {
  // A umask that takes the owner's write bit.
  const mode_t old = ::umask(0277);
  auto first = CreateCodexDesktopRuntime();
  auto second = CreateCodexDesktopRuntime();
  ::umask(old);
  // The umask belongs to the whole process, so it is put back before these asserts, which can
  // leave the test early.
  ASSERT_OK(first);
  ASSERT_OK(second);
  for (const std::string& dir : {*first, *second}) {
    EXPECT_TRUE(IsCodexDesktopRuntimeDir(dir)) << dir;
    EXPECT_EQ(dir.size(), std::string("/tmp/kvcd-").size() + 16) << dir;
    // A folder created with mode 0700 under umask 0277 ends up 0500, so this holds only if the
    // mode is set again afterwards.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms::owner_all);
  }
  EXPECT_NE(*first, *second);
  fs::remove(*first);
  fs::remove(*second);
}

TEST(WithCodexDesktopModelRoutes, ReplacesAnyInheritedRoutes) {
  // The _X name shares the variable's prefix, so it survives only if the name is matched up to its
  // "=".
  const CodexDesktopEnv inherited = {"A=1",
                                     "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES=[{\"alias\":\"old\"}]",
                                     "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES_X=kept", "B=2"};
  struct Case {
    const char* name;
    std::vector<CodexRouteModel> routes;
    CodexDesktopEnv want;
  };
  const Case cases[] = {
      {"none", {}, {"A=1", "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES_X=kept", "B=2"}},
      {"some",
       {{.alias = "fast"},
        {.alias = "big", .upstream_model = "gpt-x", .context_window = 400000},
        {.alias = "<&>", .context_window = 1}},
       {"A=1", "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES_X=kept", "B=2",
        "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES=[{\"alias\":\"fast\"},{\"alias\":\"big\","
        "\"upstream_model\":\"gpt-x\",\"context_window\":400000},{\"alias\":"
        "\"\\u003c\\u0026\\u003e\","
        "\"context_window\":1}]"}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(CodexDesktopEnv got, WithCodexDesktopModelRoutes(inherited, c.routes));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
