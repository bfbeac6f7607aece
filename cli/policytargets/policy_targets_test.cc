#include "cli/policytargets/policy_targets.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/seam.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policytargets {

using common::ParentAndExecutable;

namespace {

namespace fs = std::filesystem;
using lib::base::ScopedOverride;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

void WriteScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST(PolicyTargetsTest, TargetUser) {
  struct Case {
    const char* name;
    uid_t euid;
    std::optional<std::string> sudo_user;
    std::string console;
    std::string want;
    bool console_asked;
  };
  const Case cases[] = {
      {"sudo user trimmed", 0, "  alice \t", "bob", "alice", false},
      {"sudo user root refused, console not asked", 0, "root", "bob", "", false},
      {"console owner", 0, std::nullopt, "bob", "bob", true},
      {"login window refused", 0, std::nullopt, "loginwindow", "", true},
      {"setup assistant refused", 0, std::nullopt, "_mbsetupuser", "", true},
      {"no console owner", 0, "", "", "", true},
      {"case-sensitive refusal", 0, "Root", "", "Root", false},
      {"not root: current user, even root", 501, "alice", "bob", "root", false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    ScopedEnv env({{"SUDO_USER", c.sudo_user}});
    ScopedOverride euid(EffectiveUIDSeam(), [&] { return c.euid; });
    ScopedOverride console(ConsoleUserSeam(), [&] {
      asked = true;
      return c.console;
    });
    ScopedOverride me(lib::platform::CurrentUserSeam(), [] {
      return lib::base::Result<lib::platform::User>(lib::platform::User{.name = "root"});
    });
    EXPECT_EQ(ClaudePolicyTargetUser(), c.want) << c.name;
    EXPECT_EQ(asked, c.console_asked) << c.name;
  }
}

TEST(PolicyTargetsTest, RemoveOwnedPolicyFile) {
  TempDir dir;
  const fs::path ours = dir.Path() / "ours";
  const fs::path link = dir.Path() / "link";
  const fs::path folder = dir.Path() / "folder";
  const fs::path foreign = dir.Path() / "foreign";
  WriteFile(ours, "OURS");
  WriteFile(foreign, "theirs");
  fs::create_symlink(ours, link);
  fs::create_directory(folder);
  auto owned = [](std::string_view b) { return b == "OURS"; };
  struct Case {
    fs::path path;
    bool removed;
    bool there_after;
  };
  for (const Case& c :
       {Case{dir.Path() / "missing", false, false}, Case{link, false, true},
        Case{folder, false, true}, Case{foreign, false, true}, Case{ours, true, false}}) {
    ASSERT_OK_AND_ASSIGN(bool removed, RemoveOwnedPolicyFile(c.path.string(), owned));
    EXPECT_EQ(removed, c.removed) << c.path;
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.there_after) << c.path;
  }
  EXPECT_EQ(ReadFile(foreign), "theirs");
}

TEST(PolicyTargetsTest, ConsoleUserFromStatStandardOutput) {
  TempDir root;
  ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()}});
  WriteScript(root.Path() / "usr/bin/stat",
              "[ \"$1 $2 $3\" = '-f %Su /dev/console' ] || exit 1\n"
              "echo '  alice '; echo noise >&2\n");
  EXPECT_EQ(ConsoleUser(), "alice");
  WriteScript(root.Path() / "usr/bin/stat", "echo alice; exit 1\n");
  EXPECT_EQ(ConsoleUser(), "");
  fs::remove(root.Path() / "usr/bin/stat");
  EXPECT_EQ(ConsoleUser(), "");
}

TEST(PolicyTargetsTest, RunAsPolicyUserThroughSudo) {
  TempDir root;
  ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()}});
  const fs::path log = root.Path() / "args";
  WriteScript(root.Path() / "usr/bin/sudo", "printf '%s\\n' \"$*\" > '" + log.string() + "'\n");
  ASSERT_OK(RunAsPolicyUser("alice", {"claude-policy", "install-desktop"}));
  const std::string args = ReadFile(log);
  EXPECT_THAT(args, ::testing::StartsWith("-n -H -u alice /"));
  EXPECT_THAT(args, ::testing::EndsWith(" claude-policy install-desktop\n"));

  WriteScript(root.Path() / "usr/bin/sudo", "echo '  sudo: a password is required ' >&2; exit 1\n");
  auto st = RunAsPolicyUser("alice", {"claude-policy", "install-desktop"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exit status 1: sudo: a password is required");
}

TEST(PolicyTargetsTest, ProcessLookupOfAReplacedExecutable) {
  ASSERT_OK_AND_ASSIGN(ParentAndExecutable self, PolicyProcessParentAndExecutable(::getpid()));
  EXPECT_EQ(self.ppid, ::getppid());
  EXPECT_EQ(self.executable, fs::read_symlink("/proc/self/exe").string());

  // An executable unlinked while it runs reads without the kernel's suffix.
  TempDir dir;
  const fs::path copy = dir.Path() / "sleeper";
  fs::copy_file("/bin/sleep", copy);
  ::chmod(copy.c_str(), 0755);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(copy.c_str(), "sleeper", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the child runs the copy, not the test binary.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == copy) break;
    ::usleep(10000);
  }
  fs::remove(copy);
  auto child = PolicyProcessParentAndExecutable(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_OK(child);
  EXPECT_EQ(child->ppid, ::getpid());
  EXPECT_EQ(child->executable, copy.string());

  auto gone = PolicyProcessParentAndExecutable(pid);
  EXPECT_FALSE(gone.has_value());
}

}  // namespace
}  // namespace kestrova::cli::policytargets
