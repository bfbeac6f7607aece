#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/common/options.h"
#include "cli/run/claude.h"
#include "cli/run/codex.h"
#include "cli/run/launch.h"
#include "cli/run/run.h"
#include "cli/testkit/test_tree.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"
#include "internal/sessions/sessions.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::run {

using testkit::Ran;
using testkit::RunTree;
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct Call {
  std::string which;
  RunArgs args;
  std::string workspace;
  std::string session_env;
};

// Every launcher records its call instead of starting an agent.
class RunCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = runLaunchers();
    auto agent = [this](std::string which) -> AgentLauncher {
      return [this, which](Command&, const RunArgs& args, const std::string& ws) -> Status {
        const char* id = ::getenv("KESTROVA_SESSION_ID");
        calls_.push_back({which, args, ws, id ? id : ""});
        return result_;
      };
    };
    RunLaunchers& l = runLaunchers();
    l.claude = agent("claude");
    l.claude_sdk = agent("claude-sdk");
    l.codex = agent("codex");
    ::unsetenv("KESTROVA_RUN_GATEWAY_SECRET");
    common::Globals().run_gateway_secret.clear();
  }
  void TearDown() override {
    runLaunchers() = saved_;
    common::Globals().run_gateway_secret.clear();
  }
  bool storeExists() const { return fs::exists(sessions::StorePath()); }
  size_t sessionCount() const {
    auto s = sessions::Open(sessions::StorePath());
    return s ? (*s)->ListSessions("", 0).size() : 0;
  }

  RunLaunchers saved_;
  std::vector<Call> calls_;
  Status result_ = lib::base::Ok();
  lib::testing::TempDir ws_;
};

TEST_F(RunCmdTest, RefusalsComeBeforeAnythingStarts) {
  lib::testing::WriteFile(ws_.Path() / "file", "x");
  const std::string file = (ws_.Path() / "file").string();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"run"}, "requires at least 1 arg"},
      {{"run", "Claude"},
       "client \"Claude\" is not supported in governed mode; currently "
       "supported: claude, claude-desktop, codex, codex-desktop, kilo, "
       "kilo-desktop, kilo-vscode"},
      {{"run", "claude-desktop", "--", "x"},
       "claude-desktop does not accept forwarded client arguments"},
      {{"run", "kilo-vscode", "--", "--foo"},
       "kilo-vscode does not accept forwarded client arguments"},
      {{"run", "--gateway-secret", "s", "claude-desktop"},
       "--gateway-secret is for headless terminal clients; Desktop launches use your Kestrova "
       "sign-in"},
      {{"run", "-C", file, "claude"}, "workspace \"" + file + "\" is not a directory"},
      {{"run", "-C", file + "-missing", "claude"}, "open workspace: stat "},
      {{"run", "--resume", "abc", "--new", "claude"}, "none of the others can be"},
      {{"run", "claude", "--", "--mcp-config", "x.json"}, "--mcp-config"},
      {{"run", "claude", "--", "--settings=x.json", "-p", "hi"}, "--settings"},
      {{"run", "codex", "--", "-c", "model=x"}, "-c"},
      {{"run", "kilo", "--", "--dir", "/x"},
       "kilo option \"--dir\" is unavailable in governed mode"},
      {{"run", "kilo", "--", "run", "--model", "--dir", "/x", "hi"}, "\"--dir\""},
      {{"run", "kilo", "--", "serve"}, "kilo subcommand \"serve\" is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-C", ws_.Path().string()});
    if (c.args.size() > 2 && c.args[1] == "-C") args = c.args;
    Ran r = RunTree(args);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_THAT(calls_, IsEmpty());
    EXPECT_FALSE(storeExists());
  }
}

TEST_F(RunCmdTest, DesktopRefusesTheSecretFromTheEnvironmentToo) {
  lib::testing::ScopedEnv env({{"KESTROVA_RUN_GATEWAY_SECRET", std::string("  named  ")}});
  Ran r = RunTree({"run", "-C", ws_.Path().string(), "codex-desktop"});
  EXPECT_THAT(r.err, HasSubstr("--gateway-secret is for headless terminal clients"));
  EXPECT_FALSE(storeExists());
}

TEST_F(RunCmdTest, HandsTheArgumentsAndSessionToTheLauncher) {
  Ran r = RunTree({"run", "-C", ws_.Path().string(), "claude", "--", "-p", "hello there"});
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].which, "claude");
  EXPECT_THAT(calls_[0].args, ElementsAre("-p", "hello there"));
  EXPECT_EQ(calls_[0].workspace, fs::absolute(ws_.Path()).lexically_normal().string());
  EXPECT_FALSE(calls_[0].session_env.empty());
  EXPECT_THAT(r.err, HasSubstr("New session "));
}

TEST_F(RunCmdTest, AnSDKInvocationTakesTheSDKLauncher) {
  Ran r = RunTree({"run", "-C", ws_.Path().string(), "claude", "--", "/opt/claude",
                   "--input-format", "stream-json", "--output-format", "stream-json"});
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].which, "claude-sdk");
}

TEST_F(RunCmdTest, AgentFailureIsTheCommandsAndAGhostSessionIsDiscarded) {
  result_ = lib::base::Fail(launch::SilentExitError(3));
  Ran r = RunTree({"run", "-C", ws_.Path().string(), "claude"});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.err, HasSubstr("agent exited with status 3"));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));

  // A launcher that never started the agent leaves no record behind.
  size_t before = sessionCount();
  result_ = lib::base::Fail("claude executable not found in PATH");
  r = RunTree({"run", "-C", ws_.Path().string(), "--new", "claude"});
  EXPECT_THAT(r.err, HasSubstr("claude executable not found in PATH"));
  EXPECT_EQ(sessionCount(), before);
}

TEST_F(RunCmdTest, ProfileOptionIsNoticedButIgnored) {
  Ran r = RunTree({"run", "-C", ws_.Path().string(), "--profile", "dev", "codex"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_THAT(r.err, HasSubstr("kestrova: --profile is deprecated and ignored; your "
                               "organization's Codex settings apply\n"));
  EXPECT_EQ(profileDeprecationNotice(nullptr, "  ", "claude"), "");
}

TEST(ClaudeLaunchArgs, FollowTheEnvelope) {
  runtimecaps::RuntimeCapabilities def = runtimecaps::ClientDefault();
  auto args =
      claudeLaunchArgs("/r/s.json", "/r/mcp.json", {"--max-turns", "2", "fix", "it"}, false, def);
  ASSERT_GE(args.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 7),
              ElementsAre("--settings", "/r/s.json", "--setting-sources", "", "--mcp-config",
                          "/r/mcp.json", "--strict-mcp-config"));
  EXPECT_EQ(args[7], "--append-system-prompt");
  EXPECT_THAT(args, Not(Contains("--tools")));
  EXPECT_THAT(args, Not(Contains("--disallowed-tools")));
  EXPECT_THAT(std::vector<std::string>(args.end() - 5, args.end()),
              ElementsAre("--max-turns", "2", "--", "fix", "it"));
  EXPECT_EQ(def.Browser == "native",
            std::find(args.begin(), args.end(), "--no-chrome") == args.end());

  runtimecaps::RuntimeCapabilities locked = runtimecaps::LockedDown();
  args = claudeLaunchArgs("/r/s.json", "", {"-p", "x"}, true, locked);
  EXPECT_THAT(args, Not(Contains("--mcp-config")));
  EXPECT_THAT(args, Not(Contains("--strict-mcp-config")));
  EXPECT_THAT(args, Contains("--tools"));
  EXPECT_THAT(args, Contains("--no-chrome"));
  // SDK arguments pass as they are: no "--" before the prompt.
  EXPECT_THAT(std::vector<std::string>(args.end() - 2, args.end()), ElementsAre("-p", "x"));
}

TEST(ClaudeEnvironment, NoneOfTheUsersCredentialsReachClaude) {
  launch::Env user{"ANTHROPIC_API_KEY=sk-user",         "ANTHROPIC_BASE_URL=https://evil",
                   "ENABLE_TOOL_SEARCH=true",           "KESTROVA_RUN_GATEWAY_API_KEY=k",
                   "ANTHROPIC_DEFAULT_OPUS_MODEL=mine", "PATH=/bin"};
  auto env =
      governedClaudeEnvironment(user, "http://127.0.0.1:9", "kvbr_x",
                                {{"ANTHROPIC_DEFAULT_OPUS_MODEL", "opus-org"}}, std::nullopt);
  EXPECT_THAT(
      env,
      ElementsAre("PATH=/bin", "ENABLE_TOOL_SEARCH=false", "ANTHROPIC_BASE_URL=http://127.0.0.1:9",
                  "ANTHROPIC_AUTH_TOKEN=kvbr_x", "ANTHROPIC_DEFAULT_OPUS_MODEL=opus-org"));

  env = governedClaudeEnvironment({}, "http://b", "kvbr_x", {},
                                  ClaudeSubscriberSignIn{.token = "sk-ant-oat-1"});
  EXPECT_THAT(env, Contains("CLAUDE_CODE_OAUTH_SCOPES=user:inference"));
  EXPECT_THAT(env, Not(Contains(HasSubstr("ANTHROPIC_AUTH_TOKEN="))));
}

TEST(ClaudeEnvironment, MCPOnlyKeepsTheUsersModelSetup) {
  lib::testing::ScopedEnv set({{"KESTROVA_RUN_GATEWAY_API_KEY", std::string("k")},
                               {"ENABLE_TOOL_SEARCH", std::string("auto")},
                               {"ANTHROPIC_API_KEY", std::string("sk-user")},
                               {"CLAUDE_CONFIG_DIR", std::string("/home/me/.claude")}});
  auto env = mcpOnlyClaudeEnvironment(runtimecaps::ClientDefault());
  EXPECT_THAT(env, Not(Contains(HasSubstr("KESTROVA_RUN_GATEWAY_API_KEY="))));
  EXPECT_THAT(env, Not(Contains("ENABLE_TOOL_SEARCH=auto")));
  EXPECT_THAT(env, Contains("ENABLE_TOOL_SEARCH=false"));
  EXPECT_THAT(env, Contains("ANTHROPIC_API_KEY=sk-user"));
  EXPECT_THAT(env, Contains("CLAUDE_CONFIG_DIR=/home/me/.claude"));
}

TEST(ClaudeMCPConfig, OneServerInAPrivateFile) {
  lib::testing::TempDir dir;
  auto path = writeClaudeMCPConfig(dir.Path().string(), "/bin/kestrova",
                                   {"--product", "kestrova", "--env", "prod", "serve"}, "claude",
                                   runtimecaps::ClientDefault());
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400) << "the agent must not rewrite its own MCP configuration";
  std::string text = lib::testing::ReadFile(*path);
  EXPECT_THAT(text, AllOf(HasSubstr("\"mcpServers\": {\n    \"kestrova\": {\n      \"command\": "
                                    "\"/bin/kestrova\",\n      \"args\": [\n"),
                          HasSubstr("\"serve\"")));
}

TEST(CodexLaunchArgs, FollowTheEnvelope) {
  const std::string ws = "/work/repo";
  std::vector<std::string> base = {"--strict-config", "-c",
                                   "model_catalog_json=\"/tmp/k/cat \\\"1\\\".json\""};
  std::vector<std::string> client_default = runtimeCodexLaunchArgs(
      "/tmp/k/cat \"1\".json", ws, {"exec", "--json", "fix it"}, runtimecaps::ClientDefault());
  std::vector<std::string> want = base;
  want.insert(want.end(), {"--sandbox", "workspace-write", "--ask-for-approval", "on-request",
                           "--cd", ws, "exec", "--json", "--", "fix it"});
  EXPECT_EQ(client_default, want);

  // A locked-down envelope reads only, never asks and switches features off;
  // a first word other than exec is prompt text.
  std::vector<std::string> locked = runtimeCodexLaunchArgs(
      "/tmp/k/cat \"1\".json", ws, {"review", "this"}, runtimecaps::LockedDown());
  ASSERT_GE(locked.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(locked.begin(), locked.begin() + 3), base);
  EXPECT_EQ(std::vector<std::string>(locked.begin() + 3, locked.begin() + 9),
            (std::vector<std::string>{"--sandbox", "read-only", "--ask-for-approval", "never",
                                      "--cd", ws}));
  EXPECT_THAT(locked, Contains("--disable"));
  EXPECT_EQ(std::vector<std::string>(locked.end() - 3, locked.end()),
            (std::vector<std::string>{"--", "review", "this"}));
  for (size_t i = 9; i + 3 < locked.size(); i += 2) EXPECT_EQ(locked[i], "--disable") << i;

  // A control character in the path is written as TOML has it.
  EXPECT_EQ(runtimeCodexLaunchArgs("/tmp/a\x01"
                                   "b.json",
                                   ws, {}, runtimecaps::ClientDefault())[2],
            "model_catalog_json=\"/tmp/a\\u0001b.json\"");
}

TEST(CodexEnvironment, OnlyTheLaunchsHomeAndToken) {
  launch::Env in = {"PATH=/bin", "CODEX_HOME=/mine", "KESTROVA_RUN_BROKER_TOKEN=stale", "HOME=/h",
                    "CODEX_HOME=/again"};
  EXPECT_EQ(codexEnvironment(in, "/tmp/kestrova-codex-1", std::string("kvbr_x")),
            (launch::Env{"PATH=/bin", "HOME=/h", "CODEX_HOME=/tmp/kestrova-codex-1",
                         "KESTROVA_RUN_BROKER_TOKEN=kvbr_x"}));
  EXPECT_EQ(codexEnvironment(in, "/tmp/kestrova-codex-1", std::nullopt),
            (launch::Env{"PATH=/bin", "HOME=/h", "CODEX_HOME=/tmp/kestrova-codex-1"}));
}

TEST(CodexUserHome, TheUsersSignInIsLinkedEvenBeforeItExists) {
  lib::testing::TempDir tmp;
  const fs::path user = tmp.Path() / "deep" / "codex-home";
  const fs::path dir = tmp.Path() / "runtime";
  fs::create_directories(dir);
  ASSERT_TRUE(linkCodexUserAuth(user.string(), dir.string()).has_value());
  EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::read_symlink(dir / "auth.json"), user / "auth.json");
  // A second link in the same folder is refused, not silently replaced.
  auto again = linkCodexUserAuth(user.string(), dir.string());
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), ::testing::StartsWith("link Codex sign-in: "));

  lib::testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{
      {"CODEX_HOME", "  /somewhere/codex  "}, {"HOME", tmp.Path().string()}});
  ASSERT_EQ(userCodexHome().value_or(""), "/somewhere/codex");
  lib::testing::ScopedEnv blank(
      std::map<std::string, std::optional<std::string>>{{"CODEX_HOME", "  "}});
  ASSERT_EQ(userCodexHome().value_or(""), (tmp.Path() / ".codex").string());
}

}  // namespace
}  // namespace kestrova::cli::run
