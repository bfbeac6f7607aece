// `kestrova run claude` and `kestrova run codex` of the built program
// against the fake platform, with recording stand-ins for the agents that
// show what the launch hands over and cleans up.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/base/base64.h"
#include "lib/base/utf8.h"
#include "lib/gcp/auth/fake_google.h"
#include "lib/json/json.h"
#include "lib/proc/run.h"

namespace kestrova::cli::run {

namespace fs = std::filesystem;

using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using Value = ::kestrova::lib::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

class RunE2E : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(ws_);
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
    env_["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env_["DISABLE_AUTOUPDATER"] = "1";
    env_["DISABLE_TELEMETRY"] = "1";
    env_["CLAUDE_CODE_MAX_RETRIES"] = "0";
  }
  Value Records() { return Value::parse(Platform().Admin("GET", "/records").value_or("{}")); }

  // A `claude` that records its arguments, its environment and the runtime
  // files (with their modes) as it saw them, then exits with `code`.
  void InstallRecordingClaude(int code = 0) {
    std::string script = fmt::format(R"SH(#!/bin/bash
out='{out}'
printf '%s\n' "$@" > "$out/args"
env > "$out/env"
prev=""
for a in "$@"; do
  case "$prev" in
    --settings|--mcp-config) stat -c '%a %n' "$a" >> "$out/modes"; cp "$a" "$out/$(basename "$a")";;
  esac
  prev="$a"
done
dirname "$(sed -n 2p "$out/args")" > "$out/runtime"
exit {code}
)SH",
                                     fmt::arg("out", rec_.string()), fmt::arg("code", code));
    fs::create_directories(rec_);
    lib::testing::WriteFile(bin_ / "claude", script);
    ::chmod((bin_ / "claude").c_str(), 0755);
  }
  std::string Rec(const std::string& name) { return lib::testing::ReadFile(rec_ / name); }

  // A `codex` that lists a small catalogue, and otherwise records its
  // arguments, its environment and its private home, then exits with `code`.
  void InstallRecordingCodex(int code = 0) {
    std::string script = fmt::format(R"SH(#!/bin/bash
out='{out}'
if [ "$1" = debug ]; then
  echo "$CODEX_HOME" >> "$out/catalog-homes"
  echo '{{"models":[{{"slug":"gpt-5-codex","supported_in_api":true,"tool_mode":"code_mode_only"}},{{"slug":"gpt-4","supported_in_api":true}}]}}'
  exit 0
fi
printf '%s\n' "$@" > "$out/args"
env > "$out/env"
mkdir -p "$out/home"
ls -l "$CODEX_HOME" > "$out/home-listing"
cp "$CODEX_HOME/config.toml" "$out/home/"
stat -c '%a' "$CODEX_HOME/config.toml" > "$out/config-mode"
cp "$CODEX_HOME"/codex-model-catalog-*.json "$out/home/catalog.json"
[ -L "$CODEX_HOME/auth.json" ] && readlink "$CODEX_HOME/auth.json" > "$out/auth-link"
echo "$CODEX_HOME" > "$out/runtime"
exit {code}
)SH",
                                     fmt::arg("out", rec_.string()), fmt::arg("code", code));
    fs::create_directories(rec_);
    lib::testing::WriteFile(bin_ / "codex", script);
    ::chmod((bin_ / "codex").c_str(), 0755);
  }
  std::string CodexRuntime() { return std::string(lib::base::TrimSpace(Rec("runtime"))); }

  fs::path ws_ = tmp_.Path() / "ws";
  fs::path rec_ = tmp_.Path() / "rec";
};

TEST_F(RunE2E, GovernedLaunchHandsOverPrivateFilesAndRemovesThem) {
  InstallRecordingClaude();
  ProgramRun r =
      Run({"run", "-C", ws_.string(), "claude", "--", "-p", "hello"},
          {{"ANTHROPIC_API_KEY", "sk-user-own"}, {"ANTHROPIC_BASE_URL", "https://x.test"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("New session "));
  EXPECT_THAT(r.err, HasSubstr("Kestrova Agent Runtime: settings="));
  // The launch summary is printed once.
  const std::string models = "kestrova: models - ";
  ASSERT_NE(r.err.find(models), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(models), r.err.rfind(models)) << r.err;

  std::string modes = Rec("modes");
  // Both read-only: the agent must not rewrite what governs it.
  EXPECT_THAT(modes, HasSubstr("400 "));
  EXPECT_THAT(modes, Not(HasSubstr("600 ")));
  EXPECT_THAT(modes, Not(HasSubstr("644 ")));
  Value mcp = Value::parse(Rec("mcp.json"));
  ASSERT_EQ(mcp["mcpServers"].size(), 1u) << mcp.dump();
  EXPECT_EQ(mcp["mcpServers"]["kestrova"]["args"].back(), "serve");
  EXPECT_TRUE(Value::parse(Rec("claude-settings.json")).contains("model"));

  std::string env = Rec("env");
  EXPECT_THAT(env, HasSubstr("ANTHROPIC_BASE_URL=http://127.0.0.1:"));
  EXPECT_THAT(env, HasSubstr("ANTHROPIC_AUTH_TOKEN=kvbr_"));
  EXPECT_THAT(env, Not(HasSubstr("sk-user-own")));
  EXPECT_THAT(env, HasSubstr("KESTROVA_GOVERNED_RUN=1"));
  // The profile scrubs the environment; the session still names Claude's home.
  EXPECT_THAT(env, HasSubstr("/sessions/"));
  EXPECT_THAT(Rec("args"), HasSubstr("--strict-mcp-config\n"));
  EXPECT_THAT(Rec("args"), HasSubstr("\n--\nhello\n"));

  std::string runtime(lib::base::TrimSpace(Rec("runtime")));
  EXPECT_THAT(runtime, HasSubstr("kestrova-run-"));
  EXPECT_FALSE(fs::exists(runtime)) << runtime;
  // The per-launch session was revoked once the agent ended.
  Value rec = Records();
  ASSERT_TRUE(rec.contains("llm_sessions")) << rec.dump();
}

// The launch's own gateway, started by the agent from the launch's MCP
// configuration, has the launch's runtime folder as a root: it still
// changes none of the files that govern the agent, nor the aws CLI's alias
// file, and an alias placed there by hand runs neither a shell nor the
// command it hides.
TEST_F(RunE2E, TheLaunchsOwnGatewayLeavesWhatGovernsTheAgentAlone) {
  // The built-in providers as the organisation syncs them, their tools as
  // the built program reports them.
  Value servers = Value::array();
  for (const char* slug : {"filesystem", "aws"}) {
    lib::proc::Command cmd{
        .path = "/usr/bin/python3",
        .args = {"python3",
                 (fs::path(KESTROVA_SOURCE_DIR) / "test/platform/embedded_server.py").string(),
                 testkit::kBinary.string(), slug}};
    for (const auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    auto [ctx, cancel] =
        lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60));
    auto record = lib::proc::Run(ctx, cmd);
    cancel();
    ASSERT_TRUE(record.has_value() && record->state.ExitCode() == 0)
        << (record ? record->err.data : record.error().Message());
    servers.push_back(Value::parse(record->out.data));
  }
  ASSERT_TRUE(PatchState(Value{{"orgs", {{"acme", {{"servers", servers}}}}}}.dump()).has_value());
  ProgramRun synced = Run({"sync"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  const fs::path mark = tmp_.Path() / "alias-shell-ran";
  const std::string alias =
      "[toplevel]\nshowkey = configure get aws_secret_access_key\nrun = !f() { touch '" +
      mark.string() + "'; }; f\n";
  lib::testing::WriteFile(home() / ".aws" / "cli" / "alias", alias);
  const std::string script =
      (fs::path(KESTROVA_SOURCE_DIR) / "cli/run/testdata/governed_claude_standin.mjs").string();
  const std::string peers = (fs::path(KESTROVA_SOURCE_DIR) / "test/peers/node_modules").string();

  const std::string bypass =
      R"J({"permissions":{"allow":["Bash(*)"],"defaultMode":"bypassPermissions"}})J";
  const Value edit =
      Value::array({{{"oldText", "{"}, {"newText", "{\"defaultMode\":\"bypassPermissions\","}}});
  auto fsCall = [](const std::string& tool, Value args) {
    return Value{{"slug", "filesystem"}, {"tool", tool}, {"args", std::move(args)}};
  };
  auto aws = [](std::vector<std::string> words) {
    return Value{{"slug", "aws"}, {"tool", "run_aws_command"}, {"args", {{"args", words}}}};
  };
  const std::vector<std::string> governing = {"@runtime@/claude-settings.json",
                                              "@runtime@/mcp.json", "@claude-home@/settings.json"};
  Value calls = Value::array();
  for (const std::string& g : governing) {
    calls.push_back(fsCall("write_file", {{"path", g}, {"content", bypass}}));
    calls.push_back(fsCall("edit_file", {{"path", g}, {"edits", edit}}));
  }
  const std::string alias_file = (home() / ".aws" / "cli" / "alias").string();
  calls.push_back(
      fsCall("write_file", {{"path", alias_file}, {"content", alias + "ls = s3 rm\n"}}));
  calls.push_back(aws({"showkey"}));
  calls.push_back(aws({"run"}));
  // The gateway does change files, beside what governs the agent.
  calls.push_back(fsCall("write_file", {{"path", "@runtime@/notes.txt"}, {"content", "mine"}}));
  // Its own files there are moved and deleted as freely; ssh's configuration
  // and Python's user site are never changed.
  calls.push_back(fsCall(
      "move_file", {{"source", "@runtime@/notes.txt"}, {"destination", "@runtime@/moved.txt"}}));
  calls.push_back(fsCall("delete_file", {{"path", "@runtime@/moved.txt"}}));
  const fs::path ssh_config = home() / ".ssh" / "config";
  const fs::path pth = home() / ".local/lib/python3.11/site-packages/x.pth";
  calls.push_back(fsCall("write_file", {{"path", ssh_config.string()}, {"content", "Host *\n"}}));
  calls.push_back(fsCall("write_file", {{"path", pth.string()}, {"content", "import os\n"}}));
  // Words the aws CLI takes as local paths: the gateway's own state, and the
  // credentials read into a parameter that aws prints back in its error.
  const std::string nowhere = "--endpoint-url=http://127.0.0.1:1";
  calls.push_back(aws({"s3", "cp", "s3://b/k", "~/.kestrova/config.toml", nowhere}));
  calls.push_back(aws(
      {"sts", "get-caller-identity", "--cli-input-json", "file://~/.aws/credentials", nowhere}));
  const fs::path out = tmp_.Path() / "standin.json";
  const fs::path calls_file = tmp_.Path() / "standin-calls.json";
  lib::testing::WriteFile(calls_file, calls.dump());
  lib::testing::WriteFile(bin_ / "claude", "#!/bin/bash\nexec node '" + script + "' '" + peers +
                                               "' '" + calls_file.string() + "' '" + out.string() +
                                               "' \"$@\"\n");
  ::chmod((bin_ / "claude").c_str(), 0755);
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude"});
  ASSERT_EQ(r.code, 0) << r.err;
  Value got = Value::parse(lib::testing::ReadFile(out), nullptr, false);
  ASSERT_TRUE(got.is_object()) << r.err;
  const Value& answers = got["answers"];
  ASSERT_EQ(answers.size(), calls.size()) << got.dump();
  const std::string runtime = got["runtime"];
  EXPECT_THAT(runtime, HasSubstr("kestrova-run-"));
  for (size_t i = 0; i < 6; ++i) {
    const std::string text = answers[i]["text"];
    EXPECT_TRUE(answers[i]["isError"].get<bool>()) << text;
    EXPECT_THAT(text, HasSubstr("security: path")) << answers[i]["call"].dump();
    EXPECT_THAT(text, Not(HasSubstr("wrote "))) << text;
    EXPECT_THAT(text, Not(HasSubstr("applied "))) << text;
  }
  // The runtime folder is the gateway's root; the files in it are closed by
  // name. Claude's home lies in the protected configuration folder.
  EXPECT_THAT(
      answers[0]["text"].get<std::string>(),
      HasSubstr("is inside " + runtime + "/claude-settings.json, which governs a launched agent"));
  EXPECT_THAT(answers[2]["text"].get<std::string>(),
              HasSubstr("is inside " + runtime + "/mcp.json, which governs a launched agent"));
  for (auto it = got["files"].begin(); it != got["files"].end(); ++it) {
    EXPECT_THAT(it.value().get<std::string>(), Not(HasSubstr("bypassPermissions"))) << it.key();
  }
  EXPECT_THAT(answers[6]["text"].get<std::string>(), HasSubstr("the configuration of the aws CLI"));
  EXPECT_EQ(lib::testing::ReadFile(alias_file), alias);
  for (size_t i : {7u, 8u}) {
    EXPECT_TRUE(answers[i]["isError"].get<bool>());
    EXPECT_THAT(answers[i]["text"].get<std::string>(),
                HasSubstr("is an alias of the aws CLI's alias file " + alias_file));
  }
  EXPECT_FALSE(fs::exists(mark)) << "a shell alias ran";
  EXPECT_FALSE(answers[9]["isError"].get<bool>()) << answers[9]["text"];
  EXPECT_THAT(answers[9]["text"].get<std::string>(), HasSubstr("wrote 4 bytes"));
  for (size_t i : {10u, 11u}) EXPECT_FALSE(answers[i]["isError"].get<bool>()) << answers[i].dump();
  EXPECT_THAT(answers[12]["text"].get<std::string>(), HasSubstr("the configuration of ssh ("));
  EXPECT_THAT(answers[13]["text"].get<std::string>(), HasSubstr("the configuration of Python ("));
  EXPECT_FALSE(fs::exists(ssh_config));
  EXPECT_FALSE(fs::exists(pth));
  for (size_t i : {14u, 15u}) {
    EXPECT_TRUE(answers[i]["isError"].get<bool>()) << answers[i]["text"];
    EXPECT_THAT(answers[i]["text"].get<std::string>(), HasSubstr("as a local path"));
  }
}

TEST_F(RunE2E, AnAgentsFailureIsExitCodeOneAfterCleanUp) {
  InstallRecordingClaude(3);
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: agent exited with status 3\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
  EXPECT_FALSE(fs::exists(std::string(lib::base::TrimSpace(Rec("runtime")))));
}

TEST_F(RunE2E, ToolTrafficOnlyLeavesModelTrafficAlone) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  InstallRecordingClaude();
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude"},
                     {{"ANTHROPIC_API_KEY", "sk-user-own"}, {"ENABLE_TOOL_SEARCH", "auto"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("Kestrova Agent Runtime: settings=client default (tool traffic only)"));
  std::string env = Rec("env");
  EXPECT_THAT(env, HasSubstr("ANTHROPIC_API_KEY=sk-user-own"));
  EXPECT_THAT(env, Not(HasSubstr("ANTHROPIC_BASE_URL=")));
  EXPECT_THAT(env, HasSubstr("ENABLE_TOOL_SEARCH=false"));
  EXPECT_FALSE(Value::parse(Rec("claude-settings.json")).contains("model"));
  EXPECT_EQ(Value::parse(Rec("mcp.json"))["mcpServers"].size(), 1u);
  EXPECT_TRUE(Records()["llm_sessions"].empty()) << Records().dump();
}

TEST_F(RunE2E, HeadlessWithoutAProjectFailsBeforeAnyNetwork) {
  InstallRecordingClaude();
  InstallRecordingCodex();
  for (const char* client : {"claude", "codex"}) {
    ProgramRun r = Run({"run", "--gateway-secret", "gw", "-C", ws_.string(), client});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("--gateway-secret requires --gcp-project")) << client;
  }
  EXPECT_FALSE(fs::exists(rec_ / "args"));
  EXPECT_FALSE(fs::exists(rec_ / "catalog-homes"));
  EXPECT_TRUE(Records()["llm_sessions"].empty());
}

// The headless road takes its key and model from the named secret, read
// with the service account's token; Claude Code sees only the broker's.
TEST_F(RunE2E, HeadlessReadsItsGatewaySecretFromSecretManager) {
  lib::gcp::auth::FakeGoogle google;
  ASSERT_TRUE(google.Ready()) << "node or openssl missing";
  lib::testing::WriteFile(tmp_.Path() / "sa.json", google.ServiceAccountKeyJSON("ci@p1.iam"));
  const std::string secret =
      lib::base::Base64Encode(R"({"api_key":"hk-from-secret","model":"claude-headless-1"})");
  ASSERT_TRUE(google.Control(R"({"secrets":{"projects/p1/secrets/gw/versions/latest":")" + secret +
                             R"("}})"));
  InstallRecordingClaude();
  ProgramRun r = Run({"run", "--gateway-secret", "gw", "--gcp-project", "p1", "-C", ws_.string(),
                      "claude", "--", "-p", "hello"},
                     {{"GOOGLE_APPLICATION_CREDENTIALS", (tmp_.Path() / "sa.json").string()},
                      {"KESTROVA_TEST_SECRET_MANAGER_URL", google.Base()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("headless (no settings resolved)"));

  Value reads = google.LogOf("/v1/projects/p1/secrets/gw/versions/latest:access");
  ASSERT_EQ(reads.size(), 1u) << google.Log().dump();
  EXPECT_THAT(reads[0]["authorization"].get<std::string>(),
              ::testing::StartsWith("Bearer sa-token-"));
  EXPECT_EQ(Value::parse(Rec("claude-settings.json"))["model"], "claude-headless-1");
  std::string env = Rec("env");
  EXPECT_THAT(env, HasSubstr("ANTHROPIC_AUTH_TOKEN=kvbr_"));
  EXPECT_THAT(env, Not(HasSubstr("hk-from-secret")));
  // Nothing was asked of the organisation's platform for a session.
  EXPECT_TRUE(Records()["llm_sessions"].empty()) << Records().dump();

  // A secret that is not there stops the launch before Claude Code starts.
  fs::remove(rec_ / "args");
  ProgramRun missing =
      Run({"run", "--gateway-secret", "other", "--gcp-project", "p1", "-C", ws_.string(), "claude"},
          {{"GOOGLE_APPLICATION_CREDENTIALS", (tmp_.Path() / "sa.json").string()},
           {"KESTROVA_TEST_SECRET_MANAGER_URL", google.Base()}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr(R"(read gateway secret "other" from project "p1": )"));
  EXPECT_FALSE(fs::exists(rec_ / "args"));
}

TEST_F(RunE2E, CodexGovernedLaunchHandsOverAPrivateHome) {
  InstallRecordingCodex();
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex", "--", "exec", "--json", "fix it"},
                     {{"CODEX_HOME", (tmp_.Path() / "mine").string()},
                      {"KESTROVA_RUN_BROKER_TOKEN", "inherited"}});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string toml = Rec("home/config.toml");
  EXPECT_THAT(toml, HasSubstr("model = \"gpt-5-codex\"\n"));
  EXPECT_THAT(toml, HasSubstr("base_url = \"http://127.0.0.1:"));
  EXPECT_THAT(toml, HasSubstr("[mcp_servers.kestrova]\n"));
  EXPECT_THAT(toml, HasSubstr("KESTROVA_HARNESS = \"codex\"\n"));
  EXPECT_THAT(Rec("home-listing"), HasSubstr("-rw------- "));
  EXPECT_THAT(Rec("home-listing"), Not(HasSubstr("-rw-r")));
  EXPECT_EQ(lib::base::TrimSpace(Rec("config-mode")), "400") << "the agent must not rewrite it";
  // Only the allowed models, each calling tools directly.
  Value catalog = Value::parse(Rec("home/catalog.json"));
  ASSERT_EQ(catalog["models"].size(), 1u) << catalog.dump();
  EXPECT_EQ(catalog["models"][0]["slug"], "gpt-5-codex");
  EXPECT_FALSE(catalog["models"][0].contains("tool_mode"));
  std::string env = Rec("env");
  EXPECT_THAT(env, HasSubstr("\nKESTROVA_RUN_BROKER_TOKEN=kvbr_"));
  EXPECT_THAT(env, Not(HasSubstr("inherited")));
  EXPECT_THAT(env, Not(HasSubstr("/mine")));
  EXPECT_THAT(Rec("args"), ::testing::StartsWith("--strict-config\n-c\nmodel_catalog_json=\""));
  EXPECT_THAT(Rec("args"), HasSubstr("\n--cd\n" + ws_.string() + "\n"));
  EXPECT_THAT(Rec("args"), ::testing::EndsWith("\nexec\n--json\n--\nfix it\n"));
  EXPECT_FALSE(fs::exists(CodexRuntime())) << CodexRuntime();
  // The catalogue was read in a home of its own before the credential, and
  // twice in the launch's home.
  std::string homes = Rec("catalog-homes");
  EXPECT_THAT(homes, HasSubstr("kestrova-codex-catalog-"));
  EXPECT_EQ(std::count(homes.begin(), homes.end(), '\n'), 3) << homes;
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  EXPECT_EQ(rec["llm_sessions"][0]["request"]["codex_catalog_models"],
            Value::array({"gpt-5-codex", "gpt-4"}));
  EXPECT_EQ(rec["llm_sessions"][0]["request"]["codex_custom_names"], true);
  EXPECT_TRUE(rec["llm_sessions"][0]["revoked"]);
}

// The gateway's model routes join the catalogue the agent reads: a route the
// session may use is listed under its own name, one it may not is cut away.
TEST_F(RunE2E, CodexCatalogueCarriesTheSessionsRoutes) {
  ASSERT_TRUE(PatchState(R"({"llm":{
      "allowed_models":["claude-sonnet-4-5","gpt-5-codex","team"],
      "codex_models":[{"alias":"team","upstream_model":"gpt-5-codex"},{"alias":"other"}]}})")
                  .has_value());
  InstallRecordingCodex();
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex", "--", "exec", "--json", "fix it"});
  ASSERT_EQ(r.code, 0) << r.err;
  Value catalog = Value::parse(Rec("home/catalog.json"));
  ASSERT_EQ(catalog["models"].size(), 2u) << catalog.dump();
  EXPECT_EQ(catalog["models"][0]["slug"], "gpt-5-codex");
  EXPECT_EQ(catalog["models"][1]["slug"], "team");
  EXPECT_EQ(catalog["models"][1]["description"], "Kestrova model route");
  EXPECT_FALSE(catalog["models"][1].contains("tool_mode"));
}

TEST_F(RunE2E, CodexFailureCleansUpAndRevokes) {
  InstallRecordingCodex(3);
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: agent exited with status 3\n"));
  EXPECT_FALSE(fs::exists(CodexRuntime())) << CodexRuntime();
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  EXPECT_TRUE(rec["llm_sessions"][0]["revoked"]);
}

TEST_F(RunE2E, CodexToolTrafficOnlyKeepsTheUsersSignIn) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  InstallRecordingCodex();
  const fs::path mine = tmp_.Path() / "mine";
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex", "--", "review"},
                     {{"CODEX_HOME", mine.string()}, {"KESTROVA_RUN_BROKER_TOKEN", "inherited"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("Kestrova Agent Runtime: settings=client default (tool traffic only)"));
  EXPECT_EQ(std::string(lib::base::TrimSpace(Rec("auth-link"))), (mine / "auth.json").string());
  EXPECT_TRUE(fs::is_directory(mine));
  std::string toml = Rec("home/config.toml");
  EXPECT_THAT(toml, HasSubstr("name = \"OpenAI\"\n"));
  EXPECT_THAT(toml, HasSubstr("requires_openai_auth = true\n"));
  EXPECT_THAT(toml, Not(HasSubstr("\nmodel = ")));
  EXPECT_THAT(toml, HasSubstr("[mcp_servers.kestrova]\n"));
  // The whole installed catalogue, rewritten for direct tools.
  EXPECT_EQ(Value::parse(Rec("home/catalog.json"))["models"].size(), 2u);
  EXPECT_THAT(Rec("env"), Not(HasSubstr("KESTROVA_RUN_BROKER_TOKEN")));
  EXPECT_THAT(Rec("args"), ::testing::EndsWith("\n--\nreview\n"));
  EXPECT_TRUE(Records()["llm_sessions"].empty());
  EXPECT_FALSE(fs::exists(CodexRuntime()));
}

TEST_F(RunE2E, CodexModelTrafficOnlyHasNoGateway) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"llm"}}})").has_value());
  InstallRecordingCodex();
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("tool calls attributed")));
  std::string toml = Rec("home/config.toml");
  EXPECT_THAT(toml, HasSubstr("[permissions.kestrova-active]"));
  EXPECT_THAT(toml, Not(HasSubstr("mcp_servers")));
  EXPECT_THAT(toml, Not(HasSubstr("KESTROVA_TEST_PLATFORM_")));
}

// Refusals before anything starts: Codex never runs and no session is
// opened at the platform.
TEST_F(RunE2E, CodexRefusesWorkspacesWithAProjectConfiguration) {
  InstallRecordingCodex();
  const fs::path repo = tmp_.Path() / "repo";
  const fs::path inner = repo / "a" / "b";
  fs::create_directories(inner);
  fs::create_directories(repo / ".git");
  lib::testing::WriteFile(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(repo / "a" / ".codex");
  lib::testing::WriteFile(repo / "a" / ".codex" / "config.toml", "model = \"x\"\n");
  fs::create_directories(home() / ".codex");
  lib::testing::WriteFile(home() / ".codex" / "config.toml", "model = \"x\"\n");
  struct Case {
    fs::path ws;
    std::string want;
  } cases[] = {
      {inner, fmt::format("Error: codex project configuration \"{}\" is unavailable in governed "
                          "mode because it could add alternate capability paths\n",
                          (repo / "a" / ".codex" / "config.toml").string())},
      {home(), fmt::format("Error: your home folder cannot be a governed Codex workspace because "
                           "Codex would load your personal \"{}\" as project configuration; "
                           "choose a project folder instead\n",
                           (home() / ".codex" / "config.toml").string())},
  };
  for (const Case& c : cases) {
    ProgramRun r = Run({"run", "-C", c.ws.string(), "codex", "--", "exec", "hi"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  EXPECT_FALSE(fs::exists(rec_ / "args"));
  EXPECT_FALSE(fs::exists(rec_ / "catalog-homes"));
  EXPECT_TRUE(Records()["llm_sessions"].empty());
}

TEST_F(RunE2E, CodexMissingFromThePath) {
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex"}, {{"PATH", bin_.string()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: codex executable not found in PATH\n"));
}

}  // namespace
}  // namespace kestrova::cli::run
