// The installed managed settings against the real Claude Code from npm. On
// Linux it reads /etc/claude-code/managed-settings.json, so each run happens
// as root in a private mount namespace: an overlay on /etc, with the test
// root's ClaudeCode folder bound there.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {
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
  }
  fs::path Launcher() const {
    return root_.Path() / "Library/Application Support/Kestrova/bin/kestrova";
  }
  struct Outcome {
    int code = -1;
    std::string out;
  };
  // `args` run with the test root; inside the namespace when `isolated`.
  Outcome Run(const std::vector<std::string>& args, bool isolated) {
    std::vector<std::string> env = lib::proc::Environ();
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
                            "mount --bind '{0}/Library/Application Support/ClaudeCode' "
                            "/etc/claude-code\n"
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

}  // namespace
}  // namespace kestrova::cli
