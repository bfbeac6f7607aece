#include "internal/desktop/desktop.h"

#include <signal.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/platform/paths.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using lib::testing::WriteFile;

TEST(DesktopTest, IdentityNames) {
  // The cases sit on the borders: 36 characters against 35, an "x" where the first dash belongs, 8
  // hex digits against 7, 32 against 33, and a "g" that is no hex digit.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"0190abcd-ef01-7abc-8def-0123456789AB", true},
               {"0190abcd-ef01-7abc-8def-0123456789A", false},
               {"0190abcdxef01-7abc-8def-0123456789AB", false},
               {"deadbeef", true},
               {"deadbee", false},
               {std::string(32, 'a'), true},
               {std::string(33, 'a'), false},
               {"deadbeeg", false}};
  for (const Case& c : cases) EXPECT_EQ(IsSessionIdentityName(c.name), c.ok) << c.name;
}

TEST(DesktopTest, InventoryCountsRecordsTwoIdentitiesDeep) {
  lib::testing::TempDir dir;
  const fs::path code = dir.Path() / "claude-code-sessions" / "deadbeef" / "cafebabe";
  WriteFile(code / "local_1.json", "{}");
  WriteFile(code / "local_2.json", "{}");
  WriteFile(code / "other.json", "{}");
  // "not-an-id" has an allowed length, 9, but not only hex digits, so the walk never goes below it
  // and local_3.json is not counted.
  WriteFile(dir.Path() / "claude-code-sessions" / "not-an-id" / "cafebabe" / "local_3.json", "{}");
  const fs::path agent = dir.Path() / "local-agent-mode-sessions" / "deadbeef" / "cafebabe";
  WriteFile(agent / "local_a.json", R"({"sessionType":"chat"})");
  WriteFile(agent / "local_b.json", R"({"sessionType":"cowork"})");
  // This record does not parse and lies in the extra "agent" folder. It still counts as a Cowork
  // task, which with local_b.json makes the 2 expected below.
  WriteFile(agent / "agent" / "local_c.json", "not json");
  // The link points to a chat record; if links were followed, there would be 2 chats instead of 1.
  fs::create_symlink(agent / "local_a.json", agent / "local_link.json");
  InventoryResult r = InventoryPersonalSessions(dir.Path().string());
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.counts.CodeSessions, 2);
  EXPECT_EQ(r.counts.Chats, 1);
  EXPECT_EQ(r.counts.CoworkTasks, 2);
  std::ostringstream out;
  WriteInventory(r.counts, out);
  EXPECT_TRUE(out.str().starts_with(
      "Personal Claude Desktop sessions: 5 found (2 Code-tab, 2 Cowork task(s), 1 chat(s)); not "
      "copied by this command.\n"));
  // A data folder that does not exist holds no sessions.
  EXPECT_EQ(InventoryPersonalSessions((dir.Path() / "missing").string()).counts.CodeSessions, 0);
}

TEST(DesktopTest, Feasibility) {
  auto ok_dir = [] { return lib::base::Result<std::string>("/d"); };
  auto exists = [](const std::string&) { return lib::base::Ok(); };
  auto missing = [](const std::string&) { return lib::base::Status(lib::base::Fail("stat: no")); };
  // Both callbacks would succeed here, so the platform name alone causes the skip.
  FeasibilityResult linux_r = ImportFeasibilityWith("linux", ok_dir, exists);
  EXPECT_EQ(linux_r.reason, "macOS only (running on linux)");
  EXPECT_EQ(linux_r.outcome, Feasibility::kSkipped);
  FeasibilityResult nodir = ImportFeasibilityWith(
      "darwin",
      [] { return lib::base::Result<std::string>(lib::base::Fail("resolve home dir: x")); },
      exists);
  EXPECT_EQ(nodir.reason, "cannot resolve personal Desktop data dir: resolve home dir: x");
  EXPECT_EQ(nodir.outcome, Feasibility::kFailed);
  // The text names the folder and leaves out the error that stat gave.
  EXPECT_EQ(ImportFeasibilityWith("darwin", ok_dir, missing).reason,
            "personal Claude Desktop data dir not found (/d)");
  FeasibilityResult ok = ImportFeasibilityWith("darwin", ok_dir, exists);
  EXPECT_EQ(ok.folder, "/d");
  EXPECT_EQ(ok.outcome, Feasibility::kFeasible);
  // The name is chosen at compile time, so this expectation belongs to a build without __APPLE__.
  EXPECT_EQ(PlatformName(), "linux");
}

TEST(DesktopTest, PgrepNoMatchIsAnEmptyList) {
  // No command line begins with this path, so pgrep exits with 1, which must arrive as an empty
  // list and not as an error.
  auto pids = MatchingPIDs("^/no/such/program/kestrova-test$");
  ASSERT_TRUE(pids.has_value()) << pids.error().Message();
  EXPECT_TRUE(pids->empty());
  EXPECT_FALSE(ProcessRunning());
}

// The process tests look for the Claude.app of the platform table, so a
// stand-in under the test root counts, and a pgrep that cannot run counts
// as closed for the main process and as open for any process.
TEST(DesktopTest, ProcessTestsSeeTheTableApp) {
  lib::testing::TempDir root;
  lib::testing::ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()}});
  ASSERT_OK_AND_ASSIGN(fs::path contents, test::desktop::MakeFakeClaudeApp(root.Path()));
  const fs::path records = root.Path() / "records";
  fs::create_directories(records);
  test::desktop::WriteStandInOrders(contents, "record " + records.string() + "\n");
  // The app is already on disk here, but an installed app that does not run must not count.
  EXPECT_FALSE(ProcessRunning());
  EXPECT_FALSE(AnyProcessRunning());

  const std::string exe = lib::platform::ClaudeAppExecutable();
  auto app = lib::proc::Process::Start({.path = exe, .args = {exe}, .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  ASSERT_TRUE(test::desktop::WaitForStandInRecord(records, (*app)->Pid()).has_value());
  EXPECT_TRUE(ProcessRunning());
  EXPECT_TRUE(AnyProcessRunning());
  // Killing the group and then waiting makes sure that the process is gone from the list before
  // the next two checks.
  ASSERT_OK((*app)->SignalGroup(SIGKILL));
  (*app)->Wait();
  EXPECT_FALSE(ProcessRunning());
  EXPECT_FALSE(AnyProcessRunning());

  lib::testing::ScopedEnv no_pgrep({{"PATH", (root.Path() / "records").string()}});
  EXPECT_FALSE(MatchingPIDs("^/").has_value());
  EXPECT_FALSE(ProcessRunning());
  EXPECT_TRUE(AnyProcessRunning());
}

}  // namespace
}  // namespace kestrova::desktop
