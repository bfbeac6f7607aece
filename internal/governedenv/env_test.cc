/*
 * Checks the environment filtering with literal entry lists and by setting the real control
 * variables of the test process. The tests that use SetControl clear both variables at the end,
 * because the environment is shared by every test in the process. Lists are compared whole, so the
 * order of entries is checked along with their content.
 */
#include "internal/governedenv/env.h"

#include <stdlib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"

namespace kestrova::governedenv {
namespace {

// A null argument unsets the variable, which differs from setting some unknown value.
void SetControl(const char* governed, const char* mode) {
  if (governed)
    setenv("KESTROVA_GOVERNED_RUN", governed, 1);
  else
    unsetenv("KESTROVA_GOVERNED_RUN");
  if (mode)
    setenv("KESTROVA_RUNTIME_ENVIRONMENT_MODE", mode, 1);
  else
    unsetenv("KESTROVA_RUNTIME_ENVIRONMENT_MODE");
}

// Contains no launch secret, so "inherit" must return it unchanged; the AWS entry is the one that
// scrubbing has to remove.
const Env kUserEnv = {"PATH=/usr/bin", "AWS_SECRET_ACCESS_KEY=s3cr3t", "HOME=/home/me",
                      "LANG=C.UTF-8"};
const Env kScrubbed = {"PATH=/usr/bin", "HOME=/home/me", "LANG=C.UTF-8", "KESTROVA_GOVERNED_RUN=1",
                       "KESTROVA_RUNTIME_ENVIRONMENT_MODE=scrubbed"};

// The first three rows are not governed, since only exactly "1" counts: "true" and "1 " leave the
// environment alone even though the mode says "scrubbed".
TEST(FilterTest, GovernedAndModeTable) {
  struct Case {
    const char* governed;
    const char* mode;
    Env want;
  } cases[] = {
      {nullptr, "scrubbed", kUserEnv}, {"true", "scrubbed", kUserEnv}, {"1 ", "scrubbed", kUserEnv},
      {"1", "inherit", kUserEnv},      {"1", "scrubbed", kScrubbed},
  };
  for (const Case& c : cases) {
    SetControl(c.governed, c.mode);
    EXPECT_EQ(Filter(kUserEnv), c.want) << (c.governed ? c.governed : "(unset)") << " " << c.mode;
  }
  SetControl(nullptr, nullptr);
}

// The once flag lasts for the whole process, so no earlier test may call Filter in a governed run
// with an unknown mode. The table test above keeps to known modes for that reason to hold.
TEST(FilterTest, UnknownModeScrubsAndSaysSoOnce) {
  std::ostringstream log;
  lib::base::SetLogOutputForTest(&log);
  SetControl("1", nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Filter(kUserEnv), kScrubbed);
  // A different unknown value still scrubs but logs nothing more; the single line describes the
  // first call.
  SetControl("1", "bogus");
  EXPECT_EQ(Filter(kUserEnv), kScrubbed);
  // The stream is a local variable, so the logger has to let go of it before the test returns.
  lib::base::SetLogOutputForTest(nullptr);
  std::string text = log.str();
  size_t first = text.find(
      "[governedenv] governed run without a known "
      "KESTROVA_RUNTIME_ENVIRONMENT_MODE (\"\"); scrubbing the child "
      "environment");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("[governedenv]", first + 1), std::string::npos) << text;
  SetControl(nullptr, nullptr);
}

// "path" is not "PATH" and is dropped, a bare "PATH" is kept as it stands, and "USER=me=you" is
// split at its first '='.
TEST(ScrubTest, NamesAreExactAndBareNamesCount) {
  Env in = {"path=/x", "PATH", "TERM=xterm", "DISPLAY=:0", "USER=me=you"};
  EXPECT_EQ(Scrub(in), (Env{"PATH", "TERM=xterm", "USER=me=you"}));
  EXPECT_EQ(ScrubDesktop(in), Scrub(in));  // macOS keeps no display variables
  // From here to the end of the test the system name reads "linux", so DISPLAY survives, in its
  // original place between TERM and USER.
  lib::platform::ScopedOverride linux(lib::platform::SystemNameSeam(),
                                      lib::platform::NameFunc([] { return std::string("linux"); }));
  EXPECT_EQ(ScrubDesktop(in), (Env{"PATH", "TERM=xterm", "DISPLAY=:0", "USER=me=you"}));
}

TEST(LaunchSecretsTest, BlankedForTheGatewaysChildren) {
  // The second ANTHROPIC_AUTH_TOKEN disappears, the longer name ending in X is a different
  // variable and keeps its value, and the bare name comes out with an '='.
  Env in = {"PATH=/bin",
            "ANTHROPIC_AUTH_TOKEN=broker-secret",
            "CLAUDE_CODE_OAUTH_TOKEN=sub",
            "ANTHROPIC_AUTH_TOKEN=again",
            "ANTHROPIC_AUTH_TOKENX=keep",
            "ANTHROPIC_CUSTOM_HEADERS"};
  Env blanked = {"PATH=/bin",
                 "ANTHROPIC_AUTH_TOKEN=", "CLAUDE_CODE_OAUTH_TOKEN=", "ANTHROPIC_AUTH_TOKENX=keep",
                 "ANTHROPIC_CUSTOM_HEADERS="};
  EXPECT_EQ(BlankLaunchSecrets(in), blanked);
  SetControl("1", "inherit");
  EXPECT_EQ(Filter(in), blanked);
  SetControl("1", "scrubbed");
  // Scrubbing removes the secrets entirely instead of leaving empty entries.
  EXPECT_EQ(Filter(in), (Env{"PATH=/bin", "KESTROVA_GOVERNED_RUN=1",
                             "KESTROVA_RUNTIME_ENVIRONMENT_MODE=scrubbed"}));
  SetControl(nullptr, nullptr);
  EXPECT_EQ(Filter(in), in);  // not a governed run: the user's own values
}

TEST(LaunchSecretsTest, InProcess) {
  lib::testing::ScopedEnv env({{"ANTHROPIC_AUTH_TOKEN", "broker-secret"},
                               {"KESTROVA_RUN_BROKER_TOKEN", std::nullopt},
                               {"OTHER_TOKEN", "x"}});
  BlankLaunchSecretsInProcess();
  // The variable must still exist but be empty, while one that was unset must not be created.
  ASSERT_NE(getenv("ANTHROPIC_AUTH_TOKEN"), nullptr);
  EXPECT_STREQ(getenv("ANTHROPIC_AUTH_TOKEN"), "");
  EXPECT_EQ(getenv("KESTROVA_RUN_BROKER_TOKEN"), nullptr);
  EXPECT_STREQ(getenv("OTHER_TOKEN"), "x");
}

}  // namespace
}  // namespace kestrova::governedenv
