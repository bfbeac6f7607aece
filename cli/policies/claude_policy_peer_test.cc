// The installed managed settings against the real Claude Code from npm. On
// Linux it reads /etc/claude-code/managed-settings.json, where the Linux
// build installs it, so each run happens as root in a private mount
// namespace: an overlay on /etc, with the test root's /etc/claude-code bound
// there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/platform/paths.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::policies {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kBinary = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";
const fs::path kClaude =
    fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules" / ".bin" / "claude";

class ClaudePolicyPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    fs::create_directories(Launcher().parent_path());
    fs::copy_file(kBinary, Launcher());
    fs::create_directories(root_.Path() / "home");
    fs::create_directories(root_.Path() / "ov/u");
    fs::create_directories(root_.Path() / "ov/w");
    auto r = Run({Launcher().string(), "claude-policy", "install"}, false);
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(fs::exists(root_.Path() / "etc/claude-code/managed-settings.json"));
  }
  fs::path Launcher() const { return root_.Path() / lib::platform::GovernedLauncher().substr(1); }
  struct Outcome {
    int code = -1;
    std::string out;
  };
  // `args` run with the test root; inside the namespace when `isolated`.
  Outcome Run(const std::vector<std::string>& args, bool isolated,
              const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = lib::proc::Environ();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.push_back("KESTROVA_TEST_ROOT=" + root_.Path().string());
    lib::proc::Command cmd{.args = args, .env = env};
    if (!args.empty()) cmd.path = args[0];
    if (isolated) {
      const fs::path script = root_.Path() / "run.sh";
      const std::string r = root_.Path().string();
      WriteFile(script,
                fmt::format("set -e\n"
                            "mount -t overlay overlay -o lowerdir=/etc,upperdir={0}/ov/u,"
                            "workdir={0}/ov/w /etc\n"
                            "mkdir -p /etc/claude-code\n"
                            "mount --bind '{0}/etc/claude-code' /etc/claude-code\n"
                            "cd '{0}/home'\n"
                            "HOME='{0}/home' ANTHROPIC_API_KEY=sk-ant-placeholder '{1}' -p hello "
                            "--debug-file '{0}/debug.log' </dev/null\n",
                            r, kClaude.string()));
      cmd.path = "/usr/bin/unshare";
      cmd.args = {"unshare", "-m", "--propagation", "private", "sh", script.string()};
    }
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(120));
    auto r = lib::proc::Run(ctx, cmd);
    if (!r) return {-1, r.error().Message()};
    return {r->state.ExitCode(), r->out.data + r->err.data};
  }
  std::string DebugLog() const { return ReadFile(root_.Path() / "debug.log"); }

  TempDir root_;
};

TEST_F(ClaudePolicyPeerTest, OutsideAGovernedLaunchBothHooksRefuse) {
  auto r = Run({}, true);
  ASSERT_NE(r.code, -1) << r.out;
  if (r.out.find("mount:") != std::string::npos) GTEST_SKIP() << r.out;
  EXPECT_THAT(r.out, HasSubstr("UserPromptSubmit operation blocked by hook:"));
  EXPECT_THAT(r.out, HasSubstr(" This prompt was not sent.\n"));
  const std::string log = DebugLog();
  EXPECT_THAT(log, HasSubstr("Hooks: SessionStart:startup ['" + Launcher().string() +
                             "' claude-policy hook || exit 2] finished with status 2"));
  EXPECT_THAT(log, HasSubstr("Hooks: UserPromptSubmit ['" + Launcher().string() +
                             "' claude-policy hook || exit 2] finished with status 2"));
  // No hook was left out (a hook Claude Code skips lets the session through).
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ook") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr("skip"))) << line;
    }
  }
}

TEST_F(ClaudePolicyPeerTest, AMissingLauncherStillRefuses) {
  fs::remove(Launcher());
  auto r = Run({}, true);
  ASSERT_NE(r.code, -1) << r.out;
  if (r.out.find("mount:") != std::string::npos) GTEST_SKIP() << r.out;
  EXPECT_THAT(r.out, HasSubstr("UserPromptSubmit operation blocked by hook:"));
  EXPECT_THAT(DebugLog(), HasSubstr("claude-policy hook || exit 2] finished with status 2"));
}

// The per-user step through the stand-in sudo: the fallback is written as
// the user, privately, and the same twice; a refusal is only a warning.
TEST_F(ClaudePolicyPeerTest, TheFallbackIsWrittenAsTheSudoUser) {
  constexpr uid_t kUser = 4242;
  const fs::path sudo = root_.Path() / "usr/bin/sudo";
  fs::create_directories(sudo.parent_path());
  fs::copy_file(fs::path(KESTROVA_SOURCE_DIR) / "test/policy/sudo", sudo);
  const fs::path home = root_.Path() / "home/alice";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  for (fs::path p = root_.Path(); p != root_.Path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  for (fs::path p = Launcher().parent_path(); p != root_.Path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  const std::vector<std::string> env = {"SUDO_USER=alice",
                                        fmt::format("KESTROVA_FAKE_SUDO_UID={}", kUser),
                                        "KESTROVA_FAKE_SUDO_HOME=" + home.string()};
  const fs::path lib = home / "Library/Application Support/Claude-3p/configLibrary";
  const fs::path entry = lib / "00000000-0000-4000-8000-000000000566.json";
  std::string first;
  for (int run = 0; run < 2; ++run) {
    auto r = Run({Launcher().string(), "claude-policy", "install"}, false, env);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    struct stat st;
    ASSERT_EQ(::stat(lib.c_str(), &st), 0) << r.out;
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const fs::path& f : {entry, lib / "_meta.json"}) {
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_uid, kUser) << f;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    if (run == 0) first = ReadFile(entry);
  }
  EXPECT_EQ(ReadFile(entry), first);
  auto printed = Run({Launcher().string(), "claude-policy", "print", "--desktop"}, false);
  EXPECT_EQ(printed.out, first + "\n");

  // sudo wants a password: a warning, and install still succeeds.
  auto r = Run({Launcher().string(), "claude-policy", "install"}, false, {"SUDO_USER=alice"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "kestrova: warning: could not install the Claude Desktop fallback profile for alice: "
            "exit status 1: sudo: a password is required\n");
}

}  // namespace
}  // namespace kestrova::cli::policies
