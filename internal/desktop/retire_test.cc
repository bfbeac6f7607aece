/*
 * Runs the retirement against real files in a temporary folder holding a personal and a governed
 * profile side by side. Each test writes the records, config or Cowork folders it needs, calls
 * RetireLegacyImports with a fixed time, and then checks which paths exist on either side. The
 * fixed time makes the stamped folder name predictable. Notice text, permissions and the result
 * after a failed move are checked as well.
 */
#include "internal/desktop/retire.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::WriteFile;
using Clock = std::chrono::system_clock;

// 2 January 2025, 03:04:05 UTC.
const Clock::time_point kWhen = Clock::from_time_t(1735787045);
// The folder name that kWhen must produce; a change to the stamp format shows up here first.
constexpr char kStamp[] = "20250102T030405Z";
// Lower case on purpose: the Cowork test uses the same id in upper case to show that case is
// ignored.
constexpr char kAccount[] = "aaaaaaaa-1111-4222-8333-444444444444";

// Holds one temporary folder per test. Retired() spells out the suffix instead of calling
// RetirementFolder, so a changed folder name makes the tests fail.
class RetireTest : public ::testing::Test {
 protected:
  fs::path Personal() const { return dir_.Path() / "Claude"; }
  fs::path Governed() const { return dir_.Path() / "Claude-3p"; }
  fs::path Retired() const { return dir_.Path() / "Claude-3p-retired-kestrova-import"; }
  // Returns a relative path, so the same value works below Personal(), Governed() and the stamped
  // retirement folder.
  static std::string Code(const std::string& name) {
    return "claude-code-sessions/deadbeef/cafebabe/" + name;
  }
  RetireResult Retire(Clock::time_point when = kWhen) {
    return RetireLegacyImports(Personal().string(), Governed().string(), when);
  }
  lib::testing::TempDir dir_;
};

// Only the first case moves: its ids differ in case alone and its members are all ones the import
// wrote. The others each break one condition: an extra member, no id on either side, a different
// id, text that does not parse, and JSON that is not an object.
TEST_F(RetireTest, OnlyUntouchedCopiesOfPersonalRecordsMove) {
  struct Case {
    std::string name, personal, governed;
    bool moved;
  } cases[] = {
      {"local_Case.json", R"({"cliSessionId":"ABC-1","title":"t"})",
       R"({"cliSessionId":"abc-1","title":"t","cwd":"/w","isArchived":false})", true},
      {"local_extra.json", R"({"cliSessionId":"x"})", R"({"cliSessionId":"x","usedSince":1})",
       false},
      {"local_nocli.json", R"({"title":"t"})", R"({"title":"t"})", false},
      {"local_othercli.json", R"({"cliSessionId":"x"})", R"({"cliSessionId":"y"})", false},
      {"local_bad.json", R"({"cliSessionId":"x"})", "{not json", false},
      {"local_null.json", R"({"cliSessionId":"x"})", "null", false},
  };
  // Both sides get the same file name, so the contents alone decide each case.
  for (const Case& c : cases) {
    WriteFile(Personal() / Code(c.name), c.personal);
    WriteFile(Governed() / Code(c.name), c.governed);
  }
  // This one has no personal record of the same name, so its id, though used by other cases, must
  // not make it move.
  WriteFile(Governed() / Code("local_alone.json"), R"({"cliSessionId":"x"})");
  RetireResult r = Retire();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(r.folder, Retired().string());
  for (const Case& c : cases) {
    const fs::path moved = Retired() / kStamp / Code(c.name);
    EXPECT_EQ(fs::exists(moved), c.moved) << c.name;
    EXPECT_EQ(fs::exists(Governed() / Code(c.name)), !c.moved) << c.name;
    if (c.moved) {
      // The content must arrive unchanged, extra formatting included, because the file is renamed
      // and not rewritten.
      EXPECT_EQ(ReadFile(moved), c.governed);
    }
  }
  EXPECT_TRUE(fs::exists(Governed() / Code("local_alone.json")));
  const fs::path notice = Retired() / "pending-notice.txt";
  EXPECT_EQ(
      ReadFile(notice),
      "Kestrova moved 1 item(s) that an earlier Kestrova import had copied into Tellan's "
      "Claude, so Claude's own import does not duplicate them. To bring those sessions "
      "back, open Claude from Tellan and use Settings \u2192 Import. The moved files are in " +
          Retired().string() + ".");
  struct stat st;
  ASSERT_EQ(::stat(notice.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Retired().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The ids match, but "more" is not a member the import wrote. With nothing moved there is no
// notice either, so the retirement folder must not appear, although its path is still reported.
TEST_F(RetireTest, NothingToMoveCreatesNothing) {
  WriteFile(Personal() / Code("local_a.json"), R"({"cliSessionId":"x"})");
  WriteFile(Governed() / Code("local_a.json"), R"({"cliSessionId":"x","more":true})");
  RetireResult r = Retire();
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.folder, Retired().string());
  EXPECT_FALSE(fs::exists(Retired()));
}

TEST_F(RetireTest, CoworkFoldersOfOtherAccountsOnly) {
  WriteFile(Governed() / "config.json",
            std::string(R"({"lastKnownAccountUuid":")") + kAccount + R"("})");
  const std::string other = "bbbbbbbb-1111-4222-8333-444444444444";
  const std::string same_upper = "AAAAAAAA-1111-4222-8333-444444444444";
  const std::string same_prefix = "aaaaaaaa-9999-4222-8333-444444444444";
  // 32 characters without hyphens, so the length check skips it.
  const std::string digits(32, '7');
  const std::string linked = "cccccccc-1111-4222-8333-444444444444";
  // Every name exists on the personal side, so only the governed side decides. The linked name
  // gets no folder there, which leaves its place free for the symbolic link below.
  for (const std::string& n : {other, same_upper, same_prefix, digits, linked}) {
    fs::create_directories(Personal() / "local-agent-mode-sessions" / n);
    if (n != linked) WriteFile(Governed() / "local-agent-mode-sessions" / n / "x.json", "{}");
  }
  // A link to a folder that stays is not a folder of its own.
  fs::create_directory_symlink(Governed() / "local-agent-mode-sessions" / same_prefix,
                               Governed() / "local-agent-mode-sessions" / linked);
  RetireResult r = Retire();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  // Of the five names only bbbbbbbb-... passes: two share the account's first eight characters,
  // one has the wrong length and one is a link.
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(fs::exists(Retired() / kStamp / "local-agent-mode-sessions" / other / "x.json"));
  for (const std::string& n : {same_upper, same_prefix, digits})
    EXPECT_TRUE(fs::exists(Governed() / "local-agent-mode-sessions" / n)) << n;
  EXPECT_TRUE(fs::is_symlink(Governed() / "local-agent-mode-sessions" / linked));
}

// Covers a config without the member and one whose value is no id. An empty cfg writes no file, so
// ReadRecord finds nothing.
TEST_F(RetireTest, WithoutAGovernedAccountCoworkFoldersStay) {
  for (const char* cfg : {"", R"({"other":1})", R"({"lastKnownAccountUuid":"not an id"})"}) {
    // A fresh folder per round keeps one config from affecting the next.
    lib::testing::TempDir d;
    const fs::path gov = d.Path() / "Claude-3p";
    if (*cfg) WriteFile(gov / "config.json", cfg);
    const std::string other = "bbbbbbbb-1111-4222-8333-444444444444";
    fs::create_directories(d.Path() / "Claude/local-agent-mode-sessions" / other);
    fs::create_directories(gov / "local-agent-mode-sessions" / other);
    RetireResult r = RetireLegacyImports((d.Path() / "Claude").string(), gov.string(), kWhen);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.moved, 0) << cfg;
    EXPECT_TRUE(fs::exists(gov / "local-agent-mode-sessions" / other)) << cfg;
    EXPECT_EQ(GovernedAccountID(gov.string()), "") << cfg;
  }
}

TEST_F(RetireTest, TwoRetirementsTwoFoldersAndTheLaterNotice) {
  WriteFile(Personal() / Code("local_a.json"), R"({"cliSessionId":"x"})");
  WriteFile(Personal() / Code("local_b.json"), R"({"cliSessionId":"y"})");
  WriteFile(Personal() / Code("local_c.json"), R"({"cliSessionId":"z"})");
  WriteFile(Governed() / Code("local_a.json"), R"({"cliSessionId":"x"})");
  ASSERT_EQ(Retire().moved, 1);
  WriteFile(Governed() / Code("local_b.json"), R"({"cliSessionId":"y"})");
  WriteFile(Governed() / Code("local_c.json"), R"({"cliSessionId":"z"})");
  // 25 hours after 2 January 03:04:05 is 3 January 04:04:05, so both the date and the hour in the
  // stamp change.
  RetireResult r = Retire(kWhen + std::chrono::hours(25));
  ASSERT_EQ(r.moved, 2);
  EXPECT_TRUE(fs::exists(Retired() / kStamp / Code("local_a.json")));
  EXPECT_TRUE(fs::exists(Retired() / "20250103T040405Z" / Code("local_b.json")));
  // Says 2 and not 3: the later run replaces the notice and counts only its own moves.
  EXPECT_TRUE(ReadFile(Retired() / "pending-notice.txt").starts_with("Kestrova moved 2 item(s)"));
}

// The count of 1 needs local_a to be handled before local_b, since the first failure ends the run.
TEST_F(RetireTest, AFailedMoveKeepsWhatMovedAndSaysSo) {
  WriteFile(Personal() / Code("local_a.json"), R"({"cliSessionId":"x"})");
  WriteFile(Personal() / Code("local_b.json"), R"({"cliSessionId":"y"})");
  WriteFile(Governed() / Code("local_a.json"), R"({"cliSessionId":"x"})");
  WriteFile(Governed() / Code("local_b.json"), R"({"cliSessionId":"y"})");
  // local_b's destination is taken by a folder that is not empty, so its
  // rename fails after local_a has moved.
  fs::create_directories(Retired() / kStamp / Code("local_b.json") / "occupied");
  RetireResult r = Retire();
  ASSERT_FALSE(r.status.has_value());
  // rfind with position 0 matches only at the start, so this checks the prefix that Move adds and
  // leaves the system's own error text open.
  EXPECT_EQ(r.status.error().Message().rfind("move " + Code("local_b.json") + ": ", 0), 0u)
      << r.status.error().Message();
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(fs::exists(Governed() / Code("local_b.json")));
  EXPECT_TRUE(ReadFile(Retired() / "pending-notice.txt").starts_with("Kestrova moved 1 item(s)"));
}

}  // namespace
}  // namespace kestrova::desktop
