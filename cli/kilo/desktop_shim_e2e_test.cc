// The built program as Kilo Desktop's sidecar: the shim is chosen before the
// command tree, and a bad launch description never reaches a command.
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::cli::kilo {
namespace {

std::string kestrova() {
  return (lib::testing::BinaryDir() / "cmd" / "kestrova" / "kestrova").string();
}

TEST(KiloDesktopShimProgram, BadBootstrapExitsSixtyFourBeforeAnyCommand) {
  lib::testing::CommandRun run = lib::testing::RunCommand(
      "KESTROVA_KILO_DESKTOP_BIN=/usr/bin/kilo '" + kestrova() + "' version 2>&1");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 64);
  EXPECT_EQ(run.out,
            "kestrova: invalid Kilo Desktop shim bootstrap: bundled Kilo target is missing or "
            "invalid\n");
}

TEST(KiloDesktopShimProgram, EmptyBinRunsTheCommand) {
  lib::testing::CommandRun plain = lib::testing::RunCommand("'" + kestrova() + "' version 2>&1");
  lib::testing::CommandRun run =
      lib::testing::RunCommand("KESTROVA_KILO_DESKTOP_BIN= '" + kestrova() + "' version 2>&1");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(run.out, plain.out);
}

}  // namespace
}  // namespace kestrova::cli::kilo
