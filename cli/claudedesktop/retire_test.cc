/*
 * Runs the retirement on real temporary folders and checks the exact text it prints, first for a
 * copy that is moved and then for a failure. The second part builds on the folders the first one
 * left.
 */
#include "cli/claudedesktop/retire.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::cli::claudedesktop {
namespace {

namespace fs = std::filesystem;
using lib::testing::WriteFile;

TEST(ClaudeDesktopRetire, SaysWhatMovedAndWhatStoppedIt) {
  lib::testing::TempDir dir;
  const fs::path personal = dir.Path() / "Claude";
  const fs::path governed = dir.Path() / "Claude-3p";
  const std::string rec = "claude-code-sessions/deadbeef/cafebabe/local_a.json";
  WriteFile(personal / rec, R"({"cliSessionId":"x"})");
  // The same bytes at the same relative path as the personal record, which makes it an untouched
  // copy and the count 1.
  WriteFile(governed / rec, R"({"cliSessionId":"x"})");
  std::ostringstream err;
  RetireLegacyDesktopImports(err, personal.string(), governed.string(),
                             std::chrono::system_clock::now());
  EXPECT_EQ(err.str(),
            "Kestrova Claude Desktop: moved 1 item(s) left by an earlier kestrova "
            "import to " +
                governed.string() +
                "-retired-kestrova-import; bring those sessions over with Settings "
                "\u2192 Import.\n");

  // A personal record folder that cannot be listed stops it before
  // anything moves.
  fs::remove_all(personal / "claude-code-sessions");
  // A plain file here makes the listing fail for root too, which removed permissions would not.
  WriteFile(personal / "claude-code-sessions", "not a folder");
  std::ostringstream failed;
  RetireLegacyDesktopImports(failed, personal.string(), governed.string(),
                             std::chrono::system_clock::now());
  // Matching from the start shows that no "moved" line was printed first.
  EXPECT_TRUE(failed.str().starts_with(
      "Kestrova Claude Desktop: warning: retire earlier kestrova import records: open "))
      << failed.str();
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
