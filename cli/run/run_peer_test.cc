// `kestrova run` of the built program with the real agents from npm against
// the fake platform: the model's call of a gateway tool goes from the agent
// through `kestrova serve` to the platform, and its answer back upstream.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::run {

namespace fs = std::filesystem;

using testkit::kBinary;
using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using Value = ::kestrova::lib::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kPeerBin =
    fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules" / ".bin";

// The scripted model's call of the gateway's shell, and the line it prints.
constexpr char kEchoCommand[] = "echo governed-$((6*7))";
constexpr char kEchoOutput[] = "governed-42";

// The organisation's Claude Code profile with the environment passed on.
constexpr char kInheritProfile[] =
    R"({"llm":{"capabilities":{"schema_version":1,"preset":"custom",)"
    R"("filesystem":"read_only","shell":"kestrova","network":"kestrova","browser":"disabled",)"
    R"("skills":true,"subagents":true,"environment":"inherit"}}})";

class RunPeer : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(ws_);
    fs::create_directories(rec_);
    InstallShellProvider();
    if (HasFatalFailure()) return;
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
    env_["PATH"] = bin_.string() + ":" + kPeerBin.string() + ":" + env_["PATH"];
  }
  // The organisation's inventory gains the built-in shell provider, as the
  // registry lists it, before the sign-in syncs it.
  void InstallShellProvider() {
    Value servers = State()["orgs"]["acme"]["servers"];
    lib::proc::Command manifest{
        .path = "/usr/bin/python3",
        .args = {
            "python3",
            (fs::path(KESTROVA_SOURCE_DIR) / "test" / "platform" / "embedded_server.py").string(),
            kBinary.string(), "shell"}};
    for (auto& [k, v] : env_) manifest.env.push_back(k + "=" + v);
    auto shell = lib::proc::Run(lib::base::Context::Background(), manifest);
    ASSERT_TRUE(shell.has_value() && shell->state.ExitCode() == 0)
        << (shell ? shell->err.data : shell.error().Message());
    servers.push_back(Value::parse(shell->out.data));
    ASSERT_TRUE(PatchState(Value{{"orgs", {{"acme", {{"servers", servers}}}}}}.dump()).has_value());
  }
  Value Records() { return Value::parse(Platform().Admin("GET", "/records").value_or("{}")); }
  void Script(const Value& answers) {
    ASSERT_TRUE(
        Platform().Admin("POST", "/llm/script", Value{{"answers", answers}}.dump()).has_value());
  }
  // The audit report of the gateway's shell_exec, or null.
  Value ShellAudit() {
    const Value rec = Records();
    for (const Value& a : rec["audit"]) {
      if (a["report"].value("tool_name", "") == "shell_exec") return a["report"];
    }
    return nullptr;
  }
  // Whether the tool's output came back to the model in a later request.
  bool ResultWentUpstream() {
    const Value rec = Records();
    for (const Value& q : rec["llm_requests"]) {
      for (const Value& t : q["tool_results"]) {
        if (t.get<std::string>().find(kEchoOutput) != std::string::npos) return true;
      }
    }
    return false;
  }
  std::string Rec(const std::string& name) { return lib::testing::ReadFile(rec_ / name); }

  fs::path ws_ = tmp_.Path() / "ws";
  fs::path rec_ = tmp_.Path() / "rec";
};

class RunCodexPeer : public RunPeer {
 protected:
  void SetUp() override {
    RunPeer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(kPeerBin / "codex"));
    // codex exec runs only inside a Git repository.
    lib::proc::Command git{.path = "/usr/bin/git", .args = {"git", "init", "-q", ws_.string()}};
    auto inited = lib::proc::Run(lib::base::Context::Background(), git);
    ASSERT_TRUE(inited.has_value() && inited->state.ExitCode() == 0);
    // The profile's model must be one the installed Codex knows.
    ASSERT_TRUE(PatchState(R"({"llm":{"codex_model":"gpt-6-sol",
        "allowed_models":["claude-sonnet-4-5","gpt-6-sol","gpt-5.5"]}})")
                    .has_value());
    // In front of the real codex: keeps a copy of the private home and
    // asks the real codex what MCP servers that home gives it.
    std::string script = fmt::format(R"SH(#!/bin/bash
real='{real}'
out='{out}'
if [ "$1" != debug ]; then
  mkdir -p "$out/home"
  cp -a "$CODEX_HOME/." "$out/home/"
  printf '%s\n' "$@" > "$out/args"
  env > "$out/env"
  "$real" mcp list --json > "$out/mcp-list.json" 2> "$out/mcp-list.err"
fi
exec "$real" "$@"
)SH",
                                     fmt::arg("real", (kPeerBin / "codex").string()),
                                     fmt::arg("out", rec_.string()));
    lib::testing::WriteFile(bin_ / "codex", script);
    ::chmod((bin_ / "codex").c_str(), 0755);
  }
};

TEST_F(RunCodexPeer, GovernedExecCallsAGatewayTool) {
  Value input = {{"slug", "shell"}, {"tool", "shell_exec"}, {"args", {{"command", kEchoCommand}}}};
  // Codex asks the model before its MCP servers are up, so on a slow
  // machine the first call can find the gateway warming; the model retries.
  Script(Value::array(
      {{{"model", "gpt-6-sol"},
        {"again_while", "still starting up"},
        {"tool", {{"namespace", "mcp__kestrova"}, {"name", "execute_tool"}, {"input", input}}}},
       {{"model", "gpt-6-sol"}, {"text", "all done"}}}));
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex", "--", "exec", "--json", "run the echo"},
                     {{"CODEX_HOME", (tmp_.Path() / "user-codex").string()},
                      {"KESTROVA_RUN_BROKER_TOKEN", "inherited"}});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_THAT(r.err, HasSubstr("Kestrova Agent Runtime: settings="));
  // The launch summary is printed once.
  const std::string models = "kestrova: models - Default: gpt-6-sol\n";
  EXPECT_EQ(r.err.find(models), r.err.rfind(models)) << r.err;

  // The private home held what the launch wrote, and Codex read it strictly.
  std::string toml = Rec("home/config.toml");
  EXPECT_THAT(toml, HasSubstr("[mcp_servers.kestrova]"));
  const fs::path toml_path = rec_ / "home" / "config.toml";
  lib::proc::Command py{
      .path = "/usr/bin/python3",
      .args = {"python3", "-c", "import sys, tomllib; tomllib.load(open(sys.argv[1], 'rb'))",
               toml_path.string()}};
  auto parsed = lib::proc::Run(lib::base::Context::Background(), py);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->state.ExitCode(), 0) << parsed->err.data;
  Value servers = Value::parse(Rec("mcp-list.json"), nullptr, false);
  ASSERT_TRUE(servers.is_array()) << Rec("mcp-list.json") << Rec("mcp-list.err");
  ASSERT_EQ(servers.size(), 1u) << servers.dump();
  EXPECT_EQ(servers[0]["name"], "kestrova");
  std::string env = Rec("env");
  EXPECT_THAT(env, HasSubstr("KESTROVA_RUN_BROKER_TOKEN=kvbr_"));
  EXPECT_THAT(env, Not(HasSubstr("=inherited")));
  EXPECT_THAT(env, Not(HasSubstr("user-codex")));
  EXPECT_THAT(Rec("args"), HasSubstr("\nexec\n--json\n--\nrun the echo\n"));

  // The model traffic went through the broker on the launch's session, the
  // tool call through the gateway to the platform, its answer upstream.
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  EXPECT_EQ(rec["llm_sessions"][0]["client"], "codex");
  ASSERT_GE(rec["llm_requests"].size(), 2u) << rec.dump();
  for (const Value& q : rec["llm_requests"]) {
    EXPECT_EQ(q["session"], rec["llm_sessions"][0]["id"]);
    EXPECT_EQ(q["path"], "/v1/responses");
  }
  // The gateway is the agent's only MCP server.
  for (const Value& t : rec["llm_requests"][0]["tools"]) {
    std::string name = t;
    if (name.starts_with("mcp__")) {
      EXPECT_THAT(name, ::testing::StartsWith("mcp__kestrova/"));
    }
  }
  EXPECT_THAT(rec["llm_requests"][0]["tools"], ::testing::Contains("mcp__kestrova/execute_tool"));
  Value audit = ShellAudit();
  ASSERT_FALSE(audit.is_null()) << rec["audit"].dump() << rec["llm_requests"].dump() << r.err;
  EXPECT_EQ(audit["status"], "success");
  EXPECT_TRUE(ResultWentUpstream()) << rec["llm_requests"].dump();
  EXPECT_THAT(r.out, HasSubstr("all done"));
  // The private home is gone with the run.
  std::string home = env.substr(env.find("\nCODEX_HOME=") + 12);
  home = home.substr(0, home.find('\n'));
  EXPECT_THAT(home, HasSubstr("kestrova-codex-"));
  EXPECT_FALSE(fs::exists(home)) << home;
}

// A locked-down profile turns the broker's tool check on. Codex offers its
// own tools (its "functions", "clock" and "collaboration" namespaces) in
// an input item beside the gateway's namespace, so the broker refuses the
// request before it reaches the upstream, and Codex shows why.
TEST_F(RunCodexPeer, LockedDownRefusesCodexsOwnTools) {
  ASSERT_TRUE(PatchState(R"({"llm":{"capabilities":{"schema_version":1,"preset":"locked_down",
      "filesystem":"disabled","shell":"kestrova","network":"kestrova","browser":"disabled",
      "skills":false,"subagents":false,"environment":"scrubbed"}}})")
                  .has_value());
  Value input = {{"slug", "shell"}, {"tool", "shell_exec"}, {"args", {{"command", kEchoCommand}}}};
  Script(Value::array(
      {{{"model", "gpt-6-sol"},
        {"tool", {{"namespace", "mcp__kestrova"}, {"name", "execute_tool"}, {"input", input}}}},
       {{"model", "gpt-6-sol"}, {"text", "all done"}}}));
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex", "--", "exec", "--json", "run the echo"});
  EXPECT_EQ(r.code, 1) << r.err << r.out;
  EXPECT_THAT(r.err, HasSubstr("settings=v3 (preset locked_down)"));
  EXPECT_THAT(r.out,
              HasSubstr(R"(403 Forbidden: managed Codex tool \"functions\" is not allowed)"));
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  EXPECT_TRUE(rec["llm_sessions"][0]["revoked"]);
  EXPECT_TRUE(rec["llm_requests"].empty()) << rec["llm_requests"].dump();
  EXPECT_TRUE(ShellAudit().is_null());
  EXPECT_THAT(r.out, Not(HasSubstr("all done")));
}

// A profile model the installed Codex does not know, and no route of the
// gateway names, stops the launch before Codex starts; the session is still
// revoked and the home removed.
TEST_F(RunCodexPeer, ModelMissingFromTheInstalledCatalogueIsRefused) {
  ASSERT_TRUE(PatchState(R"({"llm":{"codex_model":"gpt-5-codex","codex_models":[]}})").has_value());
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex", "--", "exec", "hi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Codex model \"gpt-5-codex\" is not present in the "
                               "installed Codex catalog\n"));
  EXPECT_FALSE(fs::exists(rec_ / "args"));
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  EXPECT_TRUE(rec["llm_sessions"][0]["revoked"]);
  EXPECT_TRUE(rec["llm_requests"].empty());
}

class RunClaudePeer : public RunPeer {
 protected:
  void SetUp() override {
    RunPeer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(kPeerBin / "claude"));
    env_["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env_["DISABLE_AUTOUPDATER"] = "1";
    env_["DISABLE_TELEMETRY"] = "1";
    env_["CLAUDE_CODE_MAX_RETRIES"] = "0";
  }
  // The init event and the last tool result of a stream-json run.
  static std::pair<Value, Value> InitAndToolResult(const std::string& out) {
    Value init;
    Value tool_result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      Value j = Value::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.value("type", "") == "system" && j.value("subtype", "") == "init") init = j;
      if (j.value("type", "") != "user") continue;
      for (const Value& c : j["message"]["content"]) {
        if (c.value("type", "") == "tool_result") tool_result = c;
      }
    }
    return {init, tool_result};
  }
};

// The real Claude Code: its scripted call of the gateway's shell runs in
// `kestrova serve`, which reaches the platform from the scrubbed
// environment the launch gave Claude Code.
TEST_F(RunClaudePeer, ShellCallThroughServe) {
  Value input = {{"slug", "shell"}, {"tool", "shell_exec"}, {"args", {{"command", kEchoCommand}}}};
  // On a slow machine (the sanitizers' tree) the first call can find the
  // gateway still warming; the model retries, a turn each time.
  Script(Value::array({{{"model", "claude-sonnet-4-5"},
                        {"again_while", "still starting up"},
                        {"tool", {{"name", "mcp__kestrova__execute_tool"}, {"input", input}}}}}));
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude", "--", "-p", "--output-format",
                      "stream-json", "--verbose", "--max-turns", "40", "run the echo"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  auto [init, tool_result] = InitAndToolResult(r.out);
  ASSERT_TRUE(init.is_object()) << r.out;
  ASSERT_EQ(init["mcp_servers"].size(), 1u) << init.dump();
  EXPECT_EQ(init["mcp_servers"][0]["name"], "kestrova");
  EXPECT_EQ(init["mcp_servers"][0]["status"], "connected");
  ASSERT_TRUE(tool_result.is_object()) << r.out;
  EXPECT_THAT(tool_result.dump(), HasSubstr(kEchoOutput));
  Value audit = ShellAudit();
  ASSERT_FALSE(audit.is_null()) << Records().dump() << r.err;
  EXPECT_EQ(audit["status"], "success");
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  ASSERT_GE(rec["llm_requests"].size(), 2u) << rec.dump();
  for (const Value& q : rec["llm_requests"]) EXPECT_EQ(q["session"], rec["llm_sessions"][0]["id"]);
  EXPECT_TRUE(ResultWentUpstream()) << rec["llm_requests"].dump();
}

// The real Claude Code: one MCP server, the gateway, connected; the
// scripted upstream's call of a gateway tool is answered by `kestrova serve`
// and the next turn goes upstream through the broker on the launch's session.
TEST_F(RunClaudePeer, CallsAGatewayTool) {
  Value answers = Value::array(
      {{{"model", "claude-sonnet-4-5"},
        {"tool", {{"name", "mcp__kestrova__list_servers"}, {"input", Value::object()}}}}});
  ASSERT_TRUE(
      Platform().Admin("POST", "/llm/script", Value{{"answers", answers}}.dump()).has_value());
  // Options before the prompt: every word after its first one is prompt text.
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude", "--", "-p", "--output-format",
                      "stream-json", "--verbose", "--max-turns", "3", "list the servers"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  auto [init, tool_result] = InitAndToolResult(r.out);
  ASSERT_TRUE(init.is_object()) << r.out;
  ASSERT_EQ(init["mcp_servers"].size(), 1u) << init.dump();
  EXPECT_EQ(init["mcp_servers"][0]["name"], "kestrova");
  EXPECT_EQ(init["mcp_servers"][0]["status"], "connected");
  ASSERT_TRUE(tool_result.is_object()) << r.out;
  EXPECT_FALSE(tool_result.value("is_error", false)) << tool_result.dump();
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  ASSERT_EQ(rec["llm_requests"].size(), 2u) << rec.dump();
  for (const Value& q : rec["llm_requests"]) EXPECT_EQ(q["session"], rec["llm_sessions"][0]["id"]);
}

// The real Claude Code with the subscription passed through: the sign-in
// monitor runs beside it and says so when the Claude sign-in becomes
// unusable (here a token Anthropic rejects while the answer is still
// streaming), once however many checks fail. A token rejected before the
// launch is refused by the launch's preflight instead.
TEST_F(RunClaudePeer, SignInMonitorWarnsWhileTheAgentRuns) {
  const std::string token = "sk-ant-oat01-" + std::string(40, 'k');
  ASSERT_TRUE(PatchState(R"({"llm":{"requires_client_oauth":true}})").has_value());
  env_["CLAUDE_CODE_OAUTH_TOKEN"] = token;
  env_["KESTROVA_TEST_CLAUDE_OAUTH_MONITOR_TICK_MS"] = "10";
  const fs::path rejected = fs::path(env_["HOME"]) / ".kestrova" / "claude-rejected-token";
  fs::create_directories(rejected.parent_path());
  const std::string record = lib::base::HexEncode(lib::crypto::Sha256(token)) + "\n";
  const std::vector<std::string> args = {
      "run",         "-C",        ws_.string(),  "claude", "--",   "-p", "--output-format",
      "stream-json", "--verbose", "--max-turns", "1",      "hello"};

  lib::testing::WriteFile(rejected, record);
  ProgramRun refused = Run(args);
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("Anthropic rejected this Claude sign-in and renewing it "
                                     "failed; run 'claude auth login'"));
  fs::remove(rejected);

  Script(
      Value::array({{{"model", "claude-sonnet-4-5"}, {"text", "still answered"}, {"hold", true}}}));
  std::future<ProgramRun> running = std::async(std::launch::async, [&] { return Run(args); });
  bool held = false;
  for (int i = 0; i < 600 && !held; ++i) {
    // A reply the fake could not give reads as "{}": not held yet.
    const Value rec = Records();
    held = rec.contains("llm_streams") && rec["llm_streams"].is_object() &&
           rec["llm_streams"].value("held", 0) == 1;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lib::testing::WriteFile(rejected, record);
  // A hundred of the monitor's checks before the answer may end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(Platform().Admin("POST", "/llm/release").has_value());
  ProgramRun r = running.get();
  ASSERT_TRUE(held) << r.err;
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("still answered"));
  const std::string warning =
      "\nkestrova: ⚠ kestrova: upstream sign-in is unavailable (the Claude "
      "sign-in was rejected by Anthropic)";
  EXPECT_THAT(r.err, HasSubstr(warning)) << r.err;
  EXPECT_EQ(r.err.find("kestrova: ⚠"), r.err.rfind("kestrova: ⚠")) << r.err;
}

// Under the installed Claude Code policy, with its managed settings where
// Claude Code on Linux reads them (/etc/claude-code, in a private mount
// namespace with the test root's folder bound there), the real Claude Code
// answers inside `kestrova run claude` started from the governed launcher
// and refuses the same prompt outside it.
TEST_F(RunClaudePeer, UnderThePolicyOnlyTheGovernedLaunchIsAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const fs::path root = tmp_.Path() / "root";
  const fs::path launcher = root / lib::platform::GovernedLauncher().substr(1);
  fs::create_directories(launcher.parent_path());
  fs::copy_file(kBinary, launcher);
  for (const char* d : {"ov/u", "ov/w"}) fs::create_directories(root / d);
  env_["KESTROVA_TEST_ROOT"] = root.string();
  // The hook reads the governed paths under the test root only when the
  // launch passes the environment on, as the inherit profile does.
  ASSERT_TRUE(PatchState(kInheritProfile).has_value());
  auto run = [&](std::vector<std::string> args, bool isolated) {
    static constexpr char kMount[] = R"(set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/ov/u,workdir=$1/ov/w" /etc
mkdir -p /etc/claude-code
mount --bind "$1/etc/claude-code" /etc/claude-code
shift
exec "$@"
)";
    lib::proc::Command cmd{.path = args[0], .args = args};
    if (isolated) {
      cmd.path = "/usr/bin/unshare";
      cmd.args = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                  kMount,    "sh", root.string()};
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    }
    for (auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(120));
    auto r = lib::proc::Run(ctx, cmd);
    ProgramRun ran;
    if (!r) {
      ran.err = r.error().Message();
      return ran;
    }
    ran.code = r->state.ExitCode();
    ran.out = r->out.data;
    ran.err = r->err.data;
    return ran;
  };
  ProgramRun installed = run({launcher.string(), "claude-policy", "install"}, false);
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_TRUE(fs::exists(root / "etc/claude-code/managed-settings.json"));

  Script(Value::array({{{"model", "claude-sonnet-4-5"}, {"text", "answered under the policy"}}}));
  ProgramRun governed =
      run({launcher.string(), "run", "-C", ws_.string(), "claude", "--", "-p", "--output-format",
           "stream-json", "--verbose", "--max-turns", "1", "hello"},
          true);
  if (governed.err.find("mount:") != std::string::npos) GTEST_SKIP() << governed.err;
  EXPECT_EQ(governed.code, 0) << governed.err << governed.out;
  EXPECT_THAT(governed.out, HasSubstr("answered under the policy")) << governed.err;
  EXPECT_THAT(governed.out, Not(HasSubstr("blocked by hook")));

  env_["ANTHROPIC_API_KEY"] = "sk-ant-placeholder";
  ProgramRun direct = run({(kPeerBin / "claude").string(), "-p", "hello"}, true);
  EXPECT_THAT(direct.out + direct.err, HasSubstr("UserPromptSubmit operation blocked by hook:"));
  EXPECT_THAT(direct.out + direct.err, HasSubstr(" This prompt was not sent."));
}

// The real Claude Code with the subscription passed through: an answer the
// gateway marks as a rejected Claude sign-in reaches it as the guidance to
// sign in again, not as the upstream's own refusal, and the token is
// recorded as rejected for the next launch's preflight.
TEST_F(RunClaudePeer, ARejectedSignInBecomesGuidanceAndIsRecorded) {
  const std::string token = "sk-ant-oat01-" + std::string(40, 'r');
  ASSERT_TRUE(PatchState(R"({"llm":{"requires_client_oauth":true}})").has_value());
  // A scrubbed environment passes no subscription through.
  ASSERT_TRUE(PatchState(kInheritProfile).has_value());
  env_["CLAUDE_CODE_OAUTH_TOKEN"] = token;
  const fs::path rejected = fs::path(env_["HOME"]) / ".kestrova" / "claude-rejected-token";
  // Claude Code asks once more after a 401 with an OAuth sign-in.
  const Value rejected_answer = {{"model", "claude-sonnet-4-5"},
                                 {"login_rejected", "claude_oauth"}};
  Script(Value::array({rejected_answer, rejected_answer}));
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude", "--", "-p", "--output-format",
                      "stream-json", "--verbose", "--max-turns", "1", "hello"});
  EXPECT_THAT(r.out, HasSubstr("kestrova: Anthropic rejected your Claude sign-in. Run 'claude "
                               "auth login' in another terminal, then send your message again."))
      << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("OAuth token has been revoked")));
  ASSERT_TRUE(fs::exists(rejected)) << r.err;
  EXPECT_EQ(lib::testing::ReadFile(rejected),
            lib::base::HexEncode(lib::crypto::Sha256(token)) + "\n");
}

}  // namespace
}  // namespace kestrova::cli::run
