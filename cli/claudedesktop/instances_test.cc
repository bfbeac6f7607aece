// Claude Desktop instances against stand-ins started from a fake Claude.app
// (real pgrep, real /proc), the run-state file, the profile retirement and
// the quit request through a recording osascript.
#include "cli/claudedesktop/instances.h"
#include "cli/common/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "lib/platform/paths.h"
#include "lib/proc/fd.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::cli::claudedesktop {

using common::ParentAndExecutable;
using common::ProcessParentAndExecutable;

namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test its own fake Claude.app under a temporary root, with KESTROVA_TEST_ROOT
// directing the platform paths there. Since pgrep matches on that path, processes outside the
// fixture stay out of the exact pid lists the tests expect.
class DesktopInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(contents_, test::desktop::MakeFakeClaudeApp(root_.Path()));
    fs::create_directories(records_);
    test::desktop::WriteStandInOrders(contents_, "record " + records_.string() + "\n");
  }

  // A stand-in with or without the ownership marker, once it has recorded
  // itself (so its environment is laid out in /proc).
  void TearDown() override {
    for (auto& p : started_) {
      (void)p->SignalGroup(SIGKILL);
      p->Wait();
    }
  }

  // The returned pointer is borrowed: started_ owns the process, and growing the vector moves the
  // unique_ptr but not the process it points to. Null means the start failed, hence the
  // ASSERT_TRUE in the callers.
  lib::proc::Process* Start(bool marked) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (marked) env.push_back("KESTROVA_DESKTOP_WORKSPACE=/work/space");
    auto p = lib::proc::Process::Start({.path = lib::platform::ClaudeAppExecutable(),
                                        .args = {lib::platform::ClaudeAppExecutable(), "--x"},
                                        .env = env});
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    EXPECT_TRUE(test::desktop::WaitForStandInRecord(records_, (*p)->Pid()).has_value());
    started_.push_back(std::move(*p));
    return started_.back().get();
  }

  TempDir root_;
  // Declared after root_, whose path it needs at construction, and therefore destroyed before it.
  lib::testing::ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()}}};
  fs::path records_ = root_.Path() / "records";
  fs::path contents_;
  std::vector<std::unique_ptr<lib::proc::Process>> started_;
};

TEST_F(DesktopInstancesTest, MarkerTellsGovernedFromPersonal) {
  auto governed = Start(true);
  auto personal = Start(false);
  ASSERT_TRUE(governed && personal);

  EXPECT_THAT(ClaudeDesktopMainPIDs(),
              ::testing::UnorderedElementsAre(governed->Pid(), personal->Pid()));
  EXPECT_THAT(KestrovaDesktopPIDs(), ElementsAre(governed->Pid()));
  EXPECT_TRUE(KestrovaDesktopRunning());
  EXPECT_TRUE(DesktopRunStateGroupAlive(governed->Pgid()));
  EXPECT_EQ(KestrovaDesktopProcessGroupOwned(governed->Pgid()), true);
  EXPECT_EQ(KestrovaDesktopProcessGroupOwned(personal->Pgid()), false);
  // Group 0 is pgrep's own group, in which it is alone.
  EXPECT_FALSE(DesktopRunStateGroupAlive(0));
  EXPECT_EQ(KestrovaDesktopProcessGroupOwned(0), false);

  ASSERT_OK_AND_ASSIGN(ParentAndExecutable pe, ProcessParentAndExecutable(governed->Pid()));
  EXPECT_EQ(pe.ppid, ::getpid());
  EXPECT_EQ(pe.executable, lib::platform::ClaudeAppExecutable());

  const pid_t gone_group = governed->Pgid();
  ASSERT_OK(governed->SignalGroup(SIGKILL));
  // Reaping matters: until then the dead process remains in the process table as a zombie that
  // pgrep can still list.
  governed->Wait();
  governed = nullptr;
  EXPECT_EQ(KestrovaDesktopProcessGroupOwned(gone_group), false);
  EXPECT_FALSE(DesktopRunStateGroupAlive(gone_group));
  EXPECT_THAT(KestrovaDesktopPIDs(), ::testing::IsEmpty());
  EXPECT_FALSE(KestrovaDesktopRunning());
  EXPECT_THAT(ClaudeDesktopMainPIDs(), ElementsAre(personal->Pid()));
}

TEST_F(DesktopInstancesTest, AGroupIsOwnedWhileAnyMarkedMemberLives) {
  test::desktop::WriteStandInOrders(contents_, "record " + records_.string() + "\nchild\n");
  auto governed = Start(true);
  ASSERT_TRUE(governed);
  ASSERT_OK_AND_ASSIGN(auto rec, test::desktop::WaitForStandInRecord(records_, governed->Pid()));
  pid_t child = 0;
  // The child order makes the record contain a line such as "child 4711", from which substr(6)
  // leaves 4711. Without that line child stays 0 and the assertion below stops the test.
  for (const std::string& l : rec)
    if (l.starts_with("child ")) child = std::stoi(l.substr(6));
  ASSERT_GT(child, 0);

  // The main process ends; its child, which ignores SIGTERM, stays in the group.
  ASSERT_OK(governed->Signal(SIGKILL));
  governed->Wait();
  ASSERT_OK(lib::proc::KillGroup(governed->Pgid(), SIGTERM));
  EXPECT_EQ(KestrovaDesktopProcessGroupOwned(governed->Pgid()), true);
  // The child appears here too, so it runs under the same executable path and has the marker in
  // its own environment.
  EXPECT_THAT(KestrovaDesktopPIDs(), ElementsAre(child));

  ASSERT_OK(lib::proc::KillGroup(governed->Pgid(), SIGKILL));
  for (int i = 0; i < 500 && lib::proc::GroupAlive(governed->Pgid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(KestrovaDesktopProcessGroupOwned(governed->Pgid()), false);
}

TEST_F(DesktopInstancesTest, AProcessGoneBeforeItsEnvironmentIsReadIsSkipped) {
  auto governed = Start(true);
  ASSERT_TRUE(governed);
  // Captured by reference, so assigning err switches the failure that the override reports from
  // then on.
  int err = ENOENT;
  lib::base::ScopedOverride environ(ProcessEnvironSeam(), [&](pid_t pid) {
    return lib::base::Result<std::vector<std::string>>(
        lib::base::Fail(lib::proc::ErrnoError(fmt::format("open /proc/{}/environ", pid), err)));
  });
  EXPECT_EQ(KestrovaDesktopProcessGroupOwned(governed->Pgid()), false);
  err = EACCES;
  auto owned = KestrovaDesktopProcessGroupOwned(governed->Pgid());
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().Message(),
            fmt::format("inspect Claude Desktop process {0}: open /proc/{0}/environ: permission "
                        "denied",
                        governed->Pid()));
  // This query cannot report an error and leaves the unreadable process out.
  EXPECT_THAT(KestrovaDesktopPIDs(), ::testing::IsEmpty());
}

TEST_F(DesktopInstancesTest, AnotherProgramMentioningThePathIsNoClaudeDesktop) {
  // A shell whose command line names the executable after its own path.
  auto p = lib::proc::Process::Start(
      {.path = "/bin/sh",
       .args = {"/bin/sh", "-c", "sleep 30; exit 0", lib::platform::ClaudeAppExecutable()},
       .env = {"KESTROVA_DESKTOP_WORKSPACE=/w"}});
  ASSERT_TRUE(p.has_value());
  // The command line starts with /bin/sh and holds the path only at its end, so the caret in the
  // pgrep pattern keeps it out. The second shell command, exit 0, keeps the shell from replacing
  // itself with sleep, which would lose that command line.
  EXPECT_THAT(ClaudeDesktopMainPIDs(), Not(Contains((*p)->Pid())));
  ASSERT_OK((*p)->SignalGroup(SIGKILL));
}

TEST(DesktopRunState, WrittenPrivatelyAndRemovedOnlyWhenUnlaunchedAndOurs) {
  const std::string file = DesktopRunStateFile();
  EXPECT_EQ(file, config::DefaultConfigDir() + "/desktop/claude-desktop-run.json");
  WriteDesktopRunState(0);
  // Compares the exact text, so the order of the two keys counts as well as their values.
  EXPECT_EQ(ReadFile(file), fmt::format(R"({{"supervisorPid":{},"desktopPgid":0}})", ::getpid()));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Only the first case has both our pid and group 0. The pid plus one stands for another
  // supervisor, and content that lacks the pid or does not parse must survive.
  struct Case {
    std::string content;
    bool removed;
  } cases[] = {
      {fmt::format(R"({{"supervisorPid":{},"desktopPgid":0}})", ::getpid()), true},
      {fmt::format(R"({{"supervisorPid":{},"desktopPgid":4242}})", ::getpid()), false},
      {fmt::format(R"({{"supervisorPid":{},"desktopPgid":0}})", ::getpid() + 1), false},
      {R"({"desktopPgid":0})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    WriteFile(file, c.content);
    RemoveUnlaunchedDesktopRunState();
    EXPECT_EQ(!fs::exists(file), c.removed) << c.content;
  }
}

TEST(DesktopProfile, OwnedMeta) {
  const std::string id(kDesktopProfileEntryID);
  // The owned cases name nobody or our id alone; an empty appliedId counts as none applied. The
  // others have a foreign id, an entry without an id, a value of the wrong type, or text that is
  // not JSON.
  struct Case {
    std::string meta;
    bool owned;
  } cases[] = {
      {"{}", true},
      {R"({"entries":[]})", true},
      {R"({"appliedId":")" + id + R"(","entries":[{"id":")" + id + R"("}]})", true},
      {R"({"appliedId":"","entries":[{"id":")" + id + R"(","name":"x"}]})", true},
      {R"({"appliedId":"other"})", false},
      {R"({"entries":[{"id":")" + id + R"("},{"id":"other"}]})", false},
      {R"({"entries":[{}]})", false},
      {R"({"appliedId":5})", false},
      {R"({"entries":{}})", false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KestrovaOwnedDesktopMeta(c.meta), c.owned) << c.meta;
}

TEST(DesktopProfile, RetireRemovesOurEntryAndOwnedMetaOnly) {
  TempDir dir;
  const fs::path lib = dir.Path() / "configLibrary";
  const fs::path entry = lib / (std::string(kDesktopProfileEntryID) + ".json");
  const fs::path other = lib / "other.json";
  // Puts all three files back, since a retirement may have removed some of them.
  auto lay = [&](const std::string& meta) {
    WriteFile(entry, "{}");
    WriteFile(other, "{}");
    WriteFile(lib / "_meta.json", meta);
  };
  lay(R"({"appliedId":"other","entries":[{"id":"other"}]})");
  EXPECT_FALSE(RetireDesktopProfile(dir.Path().string()));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(lib / "_meta.json"));
  EXPECT_TRUE(fs::exists(other));

  lay("{}");
  EXPECT_FALSE(RetireDesktopProfile(dir.Path().string()));
  EXPECT_FALSE(fs::exists(lib / "_meta.json"));

  // With the Claude Code policy, its fallback replaces the entry; when the
  // fallback cannot be written the entry is removed all the same.
  std::vector<std::string> fallbacks;
  lib::base::Status fallback_result;
  lib::base::ScopedOverride installed(ClaudeCodePolicyInstalledSeam(), [] { return true; });
  lib::base::ScopedOverride write(WriteClaudeDesktopFallbackSeam(), [&](const std::string& d) {
    fallbacks.push_back(d);
    return fallback_result;
  });
  lay("{}");
  EXPECT_TRUE(RetireDesktopProfile(dir.Path().string()));
  // The override writes nothing itself, so the surviving entry shows that retirement returned
  // before its unlink.
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_THAT(fallbacks, ElementsAre(dir.Path().string()));
  // The successful round left the entry in place, so this one can show its removal without laying
  // the files again.
  fallback_result = lib::base::Fail("disk full");
  EXPECT_FALSE(RetireDesktopProfile(dir.Path().string()));
  EXPECT_FALSE(fs::exists(entry));
}

TEST(QuitClaudeDesktop, RunsTheTablesOsascript) {
  TempDir root;
  lib::testing::ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()}});
  const std::string tool = lib::platform::OsascriptTool();
  // The fresh root holds no osascript yet, so the call stops at the stat and wraps the platform
  // error with the tool's path.
  auto quit = QuitClaudeDesktopApp();
  ASSERT_FALSE(quit);
  EXPECT_TRUE(quit.error().Is(kErrNotSupportedOnPlatform));
  EXPECT_EQ(quit.error().Message(), tool + ": not supported on this platform");

  const fs::path args = root.Path() / "args";
  // The script writes each argument on its own line. "$@" leaves out the program name, so the
  // expected text starts at -e.
  WriteFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args.string() + "\n");
  fs::permissions(tool, fs::perms(0755));
  EXPECT_OK(QuitClaudeDesktopApp());
  EXPECT_EQ(ReadFile(args), "-e\ntell application id \"com.anthropic.claudefordesktop\" to quit\n");

  // The message has spaces at both ends and goes to stderr; the expected error shows it trimmed
  // and placed after the exit status.
  WriteFile(tool, "#!/bin/sh\necho '  execution error: not running  ' >&2\nexit 1\n");
  quit = QuitClaudeDesktopApp();
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().Message(), "exit status 1: execution error: not running");
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
