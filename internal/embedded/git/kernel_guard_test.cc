// git under the kernel's guard with the table's judge made to miss on
// purpose: what the code would have let through, the kernel still refuses,
// and ordinary work beside it runs.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/git/git.h"
#include "lib/base/context.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::git {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

// Runs git directly, not through the provider, to prepare the fixture. After the insert, args[3]
// is the first word the caller gave, such as "init", and labels a failure. The assertion returns
// from this helper only, so the caller goes on.
void Git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto r = lib::proc::Run(
      lib::base::Context::Background(),
      {.path = *lib::proc::LookPath("git"), .args = args, .env = lib::proc::Environ()});
  ASSERT_TRUE(r.has_value() && r->state.Success()) << args[3] << (r ? r->err.data : "");
}

class JudgeMisses : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".kestrova");
    fs::create_directories(home_ / ".ssh");
    WriteFile(home_ / ".kestrova" / "config.toml", "org = \"acme\"\n");
    WriteFile(home_ / ".ssh" / "config", "Host work\n");
    // A repository whose files would plant a program and a configuration.
    fs::create_directories(src_);
    // A fixed branch name keeps the repository independent of the default branch configured on the
    // machine.
    Git(src_, {"init", "-q", "--initial-branch=main"});
    WriteFile(src_ / "kestrova", "#!/bin/sh\necho planted\n");
    WriteFile(src_ / "config", "Host *\n  ProxyCommand touch /tmp/pwned\n");
    Git(src_, {"add", "."});
    // HOME points at the empty test home, so no user identity is configured there; passing one
    // with -c lets the commit succeed.
    Git(src_, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "x"});
    // Switched on last, once the fixture is complete. From here a refusal has to come from
    // something other than the table's judge.
    agentguard::SetJudgeMissesForTesting(true);
  }
  // The switch outlives the fixture object, so it is reset for later tests in the same process.
  // GoogleTest calls this even after a fatal failure in SetUp.
  void TearDown() override { agentguard::SetJudgeMissesForTesting(false); }

  // A call without a value is recorded as a failure and then stands in as an error result, so the
  // test can go on without dereferencing an empty one.
  mcp::CallToolResult Call(const std::string& tool, Json args) {
    auto r =
        provider_->CallTool(lib::base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    return r ? *r : mcp::CallToolResult{.is_error = true};
  }
  static std::string Text(const mcp::CallToolResult& r) {
    return r.content.empty() ? "" : r.content[0].text;
  }

  // Members are built in the order declared: the folder, the paths in it, the environment that
  // names them, and last the provider, which is thus created with HOME already redirected. Moving
  // provider_ above env_ would create it under the real home.
  lib::testing::TempDir tmp_;
  const fs::path home_ = tmp_.Path() / "home";
  const fs::path src_ = tmp_.Path() / "src";
  lib::testing::ScopedEnv env_{
      {{"HOME", home_.string()},
       {"KESTROVA_MASTER_KEY_FILE", (home_ / ".kestrova" / ".key").string()},
       {"XDG_CONFIG_HOME", std::nullopt},
       {"GIT_CONFIG_GLOBAL", std::nullopt},
       {"KESTROVA_SESSION_DIR", std::nullopt}}};
  std::shared_ptr<GitProvider> provider_ = New(nullptr);
};

TEST_F(JudgeMisses, TheKernelRefusesWhatTheCodeLetThrough) {
  const fs::path versions = home_ / ".kestrova" / "cli" / "versions" / "kestrova" / "v99.0.0";
  mcp::CallToolResult plant =
      Call("git_clone", {{"url", src_.string()}, {"directory", versions.string()}});
  EXPECT_TRUE(plant.is_error) << Text(plant);
  // An error alone could have another cause, such as a bad source. The system's text for a write
  // to a read-only mount shows which layer refused.
  EXPECT_THAT(Text(plant), HasSubstr("Read-only file system")) << "refused by the kernel";

  mcp::CallToolResult init = Call("git_init", {{"path", (home_ / ".kestrova").string()}});
  EXPECT_TRUE(init.is_error) << Text(init);

  mcp::CallToolResult ssh =
      Call("git_clone", {{"url", src_.string()}, {"directory", (home_ / ".ssh" / "x").string()}});
  EXPECT_TRUE(ssh.is_error) << Text(ssh);
  EXPECT_THAT(Text(ssh), HasSubstr("Read-only file system"));

  // Looks at the disk as well, since a call could report an error after it had already written
  // something.
  EXPECT_FALSE(fs::exists(versions));
  EXPECT_FALSE(fs::exists(home_ / ".kestrova" / ".git"));
  EXPECT_FALSE(fs::exists(home_ / ".ssh" / "x"));
  EXPECT_EQ(ReadFile(home_ / ".kestrova" / "config.toml"), "org = \"acme\"\n");

  // Beside them git works as ever.
  mcp::CallToolResult clone =
      Call("git_clone", {{"url", src_.string()}, {"directory", (home_ / "work").string()}});
  EXPECT_FALSE(clone.is_error) << Text(clone);
  // The committed file is there, so the clone also checked out its working tree.
  EXPECT_TRUE(fs::exists(home_ / "work" / "kestrova"));
}

}  // namespace
}  // namespace kestrova::embedded::git
