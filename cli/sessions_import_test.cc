// `sessions import` on a hand-made host Claude folder and a fake personal
// Claude Desktop data folder.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maintenance.h"
#include "cli/testkit/test_tree.h"
#include "internal/memory/memory.h"
#include "internal/sessions/sessions.h"
#include "internal/sessions/test_home.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;
namespace {

namespace fs = std::filesystem;
using lib::base::ScopedOverride;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Desktop() uses this one id for both folder levels above the session file, because the tests
// check a count and not an id.
constexpr char kUUID[] = "0b8e4f6a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// The tests share a host folder with one item for each case the import has to tell apart: a
// transcript, a project memory, a shared command and a credentials file that must stay out of the
// plan. The Desktop check is replaced for the whole fixture, so its answer does not depend on the
// machine. A test that needs another answer puts its own override on top.
class ImportCmdTest : public sessions::HomeTest {
 protected:
  void SetUp() override {
    host_ = home_.Path() / ".claude";
    // The folder name is /work/my.app with the slashes and the dot all turned into dashes, so the
    // path cannot be read back from it. The workspace=/work/my.app that the plan prints has to
    // come from the cwd field of the transcript.
    const fs::path project = host_ / "projects" / "-work-my-app";
    WriteFile(
        project / "4f1c2a9e-aaaa-bbbb-cccc-000000000001.jsonl",
        R"({"type":"user","cwd":"/work/my.app","message":{"role":"user","content":"Fix the login bug"}})"
        "\n");
    WriteFile(project / "memory" / "MEMORY.md", "- build :: pnpm\n");
    WriteFile(host_ / "commands" / "deploy.md", "deploy");
    WriteFile(host_ / ".credentials.json", "{}");
  }
  // A personal Claude Desktop folder with one Code-tab session.
  fs::path Desktop() {
    fs::path dir = home_.Path() / "Library/Application Support/Claude";
    WriteFile(dir / "claude-code-sessions" / kUUID / kUUID / "local_1.json", "{}");
    return dir;
  }
  // Callers pass just the arguments after `sessions import`; input is the text the command reads
  // as the answer to its question.
  static Ran Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"sessions", "import"});
    return RunTree(args, input);
  }
  fs::path host_;
  // No Claude Desktop unless a test says otherwise.
  ScopedOverride<FeasibilityFunc> no_desktop_{
      importFeasibilitySeam(), [] {
        return desktop::FeasibilityResult{
            .reason = "personal Claude Desktop data dir not found (/x)",
            .outcome = desktop::Feasibility::kSkipped};
      }};
};

TEST_F(ImportCmdTest, OptionConflictsAndDesktopOnly) {
  Ran both = Run({"--host-only", "--desktop-only"});
  EXPECT_FALSE(both.ok);
  EXPECT_THAT(both.err, HasSubstr("--host-only and --desktop-only are mutually exclusive"));
  // The hidden alias behaves as --desktop-only: nothing to count is a failure.
  Ran alias = Run({"--desktop"});
  EXPECT_FALSE(alias.ok);
  EXPECT_THAT(alias.err, HasSubstr("personal Claude Desktop data dir not found (/x)"));
  EXPECT_THAT(alias.out, Not(HasSubstr("Import plan"))) << "the host half is skipped";
  EXPECT_FALSE(fs::exists(sessions::StorePath()));
}

TEST_F(ImportCmdTest, DryRunRefusalThenImportOnce) {
  // --yes is added to show that it does not override --dry-run: the plan is printed, and neither
  // the store nor the sessions folder appears.
  Ran dry = Run({"--dry-run", "--yes"});
  ASSERT_TRUE(dry.ok) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Import plan from " + host_.string() + ":\n"));
  EXPECT_THAT(dry.out, HasSubstr("  1 session transcript(s):\n    4f1c2a9e  Fix the login bug  "
                                 "workspace=/work/my.app\n"));
  EXPECT_THAT(dry.out, HasSubstr("commands/deploy.md"));
  EXPECT_THAT(dry.out, Not(HasSubstr("credentials")));
  EXPECT_THAT(dry.out, HasSubstr("Desktop session count skipped: personal Claude Desktop"));
  EXPECT_THAT(dry.out, HasSubstr("[dry-run] no changes made.\n"));
  EXPECT_FALSE(fs::exists(sessions::StorePath())) << "a dry run writes nothing";
  EXPECT_FALSE(fs::exists(sessions::SessionsRoot()));

  // The full word "yes" is not an accepted answer. It cancels, and cancelling counts as success,
  // so ok stays true while the store is still absent.
  Ran no = Run({}, "yes\n");
  ASSERT_TRUE(no.ok) << no.err;
  EXPECT_THAT(no.out, HasSubstr("Proceed with import? [y/N] Cancelled.\n"));
  EXPECT_FALSE(fs::exists(sessions::StorePath()));

  Ran yes = Run({}, "Y\n");
  ASSERT_TRUE(yes.ok) << yes.err;
  EXPECT_THAT(yes.out, HasSubstr("Host import: 1 session(s), "));
  EXPECT_THAT(yes.out, HasSubstr("Fix the login bug\n"));
  Ran list = RunTree({"sessions", "list"});
  EXPECT_THAT(list.out, HasSubstr("Fix the login bug"));
  // The project memory became a digest.
  ASSERT_OK_AND_ASSIGN(auto m, memory::Open(memory::DefaultPath()));
  auto digests = m->ListDigests();
  ASSERT_EQ(digests.size(), 1u);
  // The id is "import-" followed by the folder name, whose own leading dash makes the double dash.
  // The slug below has that dash dropped.
  EXPECT_EQ(digests[0].SessionID, "import--work-my-app");
  EXPECT_THAT(digests[0].Slug, HasSubstr("_imported-memory-work-my-app_"));
  EXPECT_EQ(digests[0].Topic, "Imported host memory for -work-my-app");
  EXPECT_THAT(m->ShowSource("sessions"), HasSubstr("- build :: pnpm"));

  // Shared files are planned again (the apply step skips those in place).
  Ran again = Run({"--skip-shared"});
  ASSERT_TRUE(again.ok) << again.err;
  EXPECT_THAT(again.out, HasSubstr("  1 already-imported transcript(s) skipped.\n"));
  EXPECT_THAT(again.out, HasSubstr("Nothing to import.\n"));
  // With an empty plan there is nothing to confirm, so the question must not appear even though
  // --yes was not given.
  EXPECT_THAT(again.out, Not(HasSubstr("Proceed")));
}

TEST_F(ImportCmdTest, DesktopCountWithAndWithoutHostWork) {
  const fs::path desk = Desktop();
  ScopedOverride<FeasibilityFunc> feasible(importFeasibilitySeam(), [desk] {
    return desktop::FeasibilityResult{.folder = desk.string()};
  });
  // The same flag fails when the Desktop folder is missing; here there is one session to count, so
  // it succeeds without any host work.
  Ran only = Run({"--desktop-only"});
  ASSERT_TRUE(only.ok) << only.err;
  EXPECT_THAT(only.out, HasSubstr("Personal Claude Desktop sessions: 1 found (1 Code-tab"));
  // This takes in the host transcript. With --skip-shared also leaving out the command file, the
  // next run finds no host work at all.
  ASSERT_TRUE(Run({"--yes"}).ok);
  // Nothing new on the host: the count is reported without a question.
  Ran nothing = Run({"--skip-shared"});
  ASSERT_TRUE(nothing.ok) << nothing.err;
  EXPECT_THAT(nothing.out, HasSubstr("Personal Claude Desktop sessions: 1 found"));
  EXPECT_THAT(nothing.out, Not(HasSubstr("Proceed")));
}

TEST_F(ImportCmdTest, UnresolvableDesktopFailsOnlyWithoutHostWork) {
  ScopedOverride<FeasibilityFunc> failed(importFeasibilitySeam(), [] {
    return desktop::FeasibilityResult{.reason = "cannot resolve personal Desktop data dir: boom",
                                      .outcome = desktop::Feasibility::kFailed};
  });
  ASSERT_TRUE(Run({"--yes"}).ok) << "host work makes it a notice";
  // The run above already took the transcript, so the host half is empty and the same Desktop
  // failure now decides the result.
  Ran idle = Run({"--skip-shared"});
  EXPECT_FALSE(idle.ok);
  EXPECT_THAT(idle.err, HasSubstr("personal Desktop sessions could not be counted and the host "
                                  "half had nothing to import: cannot resolve"));
}

TEST_F(ImportCmdTest, HostFolderChoice) {
  // A value made of blanks counts as unset, so the plan falls back to the .claude folder under the
  // test home.
  lib::testing::ScopedEnv env({{"CLAUDE_CONFIG_DIR", std::optional<std::string>("  \t")}});
  EXPECT_THAT(Run({"--dry-run"}).out, HasSubstr("Import plan from " + host_.string() + ":"));
  const fs::path other = home_.Path() / "other";
  WriteFile(other / "commands" / "x.md", "x");
  // Blanks around a real path are trimmed before use; otherwise the expected folder name would not
  // match.
  env.Set("CLAUDE_CONFIG_DIR", " " + other.string() + " ");
  EXPECT_THAT(Run({"--dry-run"}).out, HasSubstr("Import plan from " + other.string() + ":"));
  Ran missing = Run({"--from", (home_.Path() / "nope").string()});
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.err, HasSubstr("host config dir"));
  EXPECT_THAT(missing.err, Not(HasSubstr("Usage:"))) << "no usage text after the first step";
}

}  // namespace
}  // namespace kestrova::cli
