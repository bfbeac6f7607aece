#include "cli/run/kilo_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::run {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using runtimecaps::RuntimeCapabilities;

// No native tool at all: only the gateway's.
RuntimeCapabilities noNativeTools() {
  RuntimeCapabilities c;
  c.SchemaVersion = 1;
  c.Preset = "locked_down";
  c.Filesystem = "disabled";
  c.Shell = "kestrova";
  c.Network = "kestrova";
  c.Browser = "disabled";
  c.Environment = "scrubbed";
  return c;
}

RuntimeCapabilities readOnly() {
  RuntimeCapabilities c = noNativeTools();
  c.Filesystem = "read_only";
  return c;
}

std::string permissionText(const RuntimeCapabilities& caps) {
  auto text = kiloPermissionRulesJSON(kiloPermissions(caps));
  return text ? *text : "error: " + text.error().Message();
}

std::string actionOf(const KiloPermissionRules& rules, const std::string& tool) {
  for (const KiloPermissionRule& r : rules) {
    if (r.Tool == tool) return r.Action;
  }
  return "absent";
}

constexpr char kModelM1[] =
    R"({"attachment":true,"modalities":{"input":["text","image"],"output":["text"]},"name":"m1",)"
    R"("reasoning":true,"tool_call":true,"variants":{"high":{"reasoningEffort":"high"},)"
    R"("low":{"reasoningEffort":"low"},"medium":{"reasoningEffort":"medium"}}})";

TEST(GovernedKiloConfig, ExactTextWithoutGatewayOrNativeTools) {
  KiloConfigInput in{.BrokerBase = "http://127.0.0.1:4000//",
                     .TokenFile = "/s/broker-token",
                     .Model = "m1",
                     .Models = {" m1 ", "", "m1"},
                     .Capabilities = noNativeTools(),
                     .SessionDir = "/s",
                     .InstructionsPath = "/s/i.md"};
  ASSERT_OK_AND_ASSIGN(std::string text, governedKiloConfigJSON(in));
  EXPECT_EQ(text,
            std::string(R"({"$schema":"https://app.kilo.ai/config.json","autoupdate":false,)"
                        R"("enabled_providers":["kestrova"],"instructions":["/s/i.md"],)"
                        R"("model":"kestrova/m1","permission":{"*":"deny"},)"
                        R"("provider":{"kestrova":{"models":{"m1":)") +
                kModelM1 +
                R"(},"name":"Kestrova","npm":"@ai-sdk/openai-compatible","options":)"
                R"({"apiKey":"{file:/s/broker-token}","baseURL":"http://127.0.0.1:4000/v1"}}},)"
                R"("share":"disabled","small_model":"kestrova/m1","web_search":false})");
}

TEST(GovernedKiloConfig, GatewayEntryAndItsEnvironment) {
  ScopedEnv env({{"KESTROVA_SESSION_ID", "sess-1"}, {"KESTROVA_RUN_BROKER_TOKEN", "leak"}});
  RuntimeCapabilities caps = noNativeTools();
  caps.BlockedCommands = std::vector<std::string>{"rm -rf"};
  KiloConfigInput in{.MCPCommand = "/bin/kestrova",
                     .MCPArgs = {"--product", "p", "--env", "e", "serve"},
                     .BrokerBase = "http://127.0.0.1:4000",
                     .TokenFile = "/s/broker-token",
                     .Model = "m1",
                     .Models = {"m2"},
                     .Capabilities = caps,
                     .Harness = "kilo",
                     .SessionDir = "/s"};
  ASSERT_OK_AND_ASSIGN(std::string text, governedKiloConfigJSON(in));
  EXPECT_NE(text.find(R"("permission":{"*":"deny","kestrova_*":"allow"})"), std::string::npos);
  EXPECT_EQ(text.find("\"instructions\""), std::string::npos);
  EXPECT_EQ(text.find("leak"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(lib::json::Value v, lib::json::Parse(text));
  const lib::json::Value& mcp = v["mcp"]["kestrova"];
  EXPECT_EQ(mcp["type"], "local");
  EXPECT_EQ(mcp["command"],
            lib::json::Value({"/bin/kestrova", "--product", "p", "--env", "e", "serve"}));
  EXPECT_EQ(mcp["enabled"], true);
  EXPECT_EQ(mcp["timeout"], 30000);
  const lib::json::Value& e = mcp["environment"];
  EXPECT_EQ(e["KESTROVA_RUN_BROKER_TOKEN"], "");
  EXPECT_EQ(e["KESTROVA_RUN_GATEWAY_API_KEY"], "");
  EXPECT_EQ(e["KESTROVA_GOVERNED_RUN"], "1");
  EXPECT_EQ(e["KESTROVA_SESSION_DIR"], "/s");
  EXPECT_EQ(e["KESTROVA_SESSION_ID"], "sess-1");
  EXPECT_EQ(e["KESTROVA_HARNESS"], "kilo");
  EXPECT_EQ(e["KESTROVA_BLOCKED_COMMANDS"], R"(["rm -rf"])");
  EXPECT_EQ(v["provider"]["kestrova"]["models"].size(), 2u);

  // Scope "llm" and an empty command both leave the gateway out.
  KiloConfigInput llm = in;
  llm.Capabilities.WithoutKestrovaMCP = true;
  KiloConfigInput no_cmd = in;
  no_cmd.MCPCommand.clear();
  for (const KiloConfigInput& x : {llm, no_cmd}) {
    ASSERT_OK_AND_ASSIGN(std::string t, governedKiloConfigJSON(x));
    EXPECT_EQ(t.find("\"mcp\""), std::string::npos);
    EXPECT_EQ(t.find("kestrova_*"), std::string::npos);
  }
}

TEST(KiloPermissions, FullListOrderAndCount) {
  RuntimeCapabilities caps = readOnly();
  KiloPermissionRules rules = kiloPermissions(caps);
  ASSERT_EQ(rules.size(), 43u);
  EXPECT_EQ(rules[0], (KiloPermissionRule{"*", "deny"}));
  EXPECT_EQ(rules[1], (KiloPermissionRule{"kestrova_*", "allow"}));
  EXPECT_EQ(rules[2], (KiloPermissionRule{"read", "allow"}));
  EXPECT_EQ(rules[3], (KiloPermissionRule{"edit", "deny"}));
  EXPECT_EQ(rules[14], (KiloPermissionRule{"notebook_edit", "deny"}));
  EXPECT_EQ(rules[28], (KiloPermissionRule{"browser_open", "deny"}));
  EXPECT_EQ(rules[29], (KiloPermissionRule{"question", "allow"}));
  EXPECT_EQ(rules[41], (KiloPermissionRule{"external_directory", "ask"}));
  EXPECT_EQ(rules[42], (KiloPermissionRule{"doom_loop", "ask"}));
  caps.WithoutKestrovaMCP = true;
  EXPECT_EQ(kiloPermissions(caps).size(), 42u);
  // The JSON form keeps the rule order, not the byte order.
  std::string text = permissionText(readOnly());
  EXPECT_TRUE(text.starts_with(R"({"*":"deny","kestrova_*":"allow","read":"allow",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("external_directory":"ask","doom_loop":"ask"})")) << text;
  EXPECT_EQ(*kiloPermissionRulesJSON({}), "{}");
  EXPECT_EQ(*kiloPermissionRulesJSON({{"a\"<", "allow"}}), R"({"a\"\u003c":"allow"})");
}

TEST(KiloPermissions, NoNativeToolGivesTheGatewayOnly) {
  EXPECT_EQ(permissionText(noNativeTools()), R"({"*":"deny","kestrova_*":"allow"})");
}

struct DeniedCase {
  std::string name;
  RuntimeCapabilities caps;
  std::vector<std::string> denied;
  std::vector<std::pair<std::string, std::string>> actions;  // tool -> action
};

TEST(KiloDeniedTools, Table) {
  auto with = [](RuntimeCapabilities c, auto&& f) {
    f(c);
    return c;
  };
  const std::vector<DeniedCase> cases = {
      {"read only",
       readOnly(),
       {"edit", "bash", "webfetch", "websearch", "codesearch", "task", "skill"},
       {{"notebook_edit", "deny"}, {"notebook_read", "allow"}}},
      {"allowed Write frees edit",
       with(readOnly(), [](auto& c) { c.AllowedTools = std::vector<std::string>{"Write"}; }),
       {"bash", "webfetch", "websearch", "codesearch", "task", "skill"},
       {{"edit", "allow"}, {"notebook_edit", "allow"}}},
      {"blocked apply_patch wins over allowed Write",
       with(readOnly(),
            [](auto& c) {
              c.AllowedTools = std::vector<std::string>{"Write"};
              c.BlockedTools = std::vector<std::string>{"apply_patch"};
            }),
       {"edit", "bash", "webfetch", "websearch", "codesearch", "task", "skill"},
       {{"edit", "deny"}, {"notebook_edit", "deny"}}},
      {"filesystem disabled, read allowed",
       with(noNativeTools(), [](auto& c) { c.AllowedTools = std::vector<std::string>{"read"}; }),
       {"edit", "glob", "grep", "list", "bash", "webfetch", "websearch", "codesearch", "task",
        "skill"},
       {{"read", "allow"}, {"glob", "deny"}, {"semantic_search", "allow"}}},
      {"rejected names change nothing",
       with(readOnly(),
            [](auto& c) {
              c.AllowedTools = std::vector<std::string>{"todo_write", "Notebook_Edit"};
              c.BlockedTools = std::vector<std::string>{"todo_write", "Notebook_Edit"};
            }),
       {"edit", "bash", "webfetch", "websearch", "codesearch", "task", "skill"},
       {{"todowrite", "allow"}, {"notebook_edit", "deny"}}},
      {"native shell, Bash blocked",
       with(readOnly(),
            [](auto& c) {
              c.Shell = "native";
              c.BlockedTools = std::vector<std::string>{"Bash"};
            }),
       {"edit", "bash", "webfetch", "websearch", "codesearch", "task", "skill"},
       {{"bash", "deny"}, {"background_process", "deny"}, {"notebook_execute", "deny"}}},
      {"native shell",
       with(readOnly(), [](auto& c) { c.Shell = "native"; }),
       {"edit", "webfetch", "websearch", "codesearch", "task", "skill"},
       {{"bash", "allow"}, {"background_process", "allow"}}},
      {"native browser, sub-agents and skills",
       with(readOnly(),
            [](auto& c) {
              c.Browser = "native";
              c.Subagents = true;
              c.Skills = true;
            }),
       {"edit", "bash"},
       {{"browser_open", "allow"}, {"cron_delete", "allow"}, {"skill", "allow"}}},
  };
  for (const DeniedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kiloDeniedTools(c.caps), c.denied);
    KiloPermissionRules rules = kiloPermissions(c.caps);
    for (const auto& [tool, action] : c.actions) EXPECT_EQ(actionOf(rules, tool), action) << tool;
  }
}

TEST(GovernedKiloConfig, WebSearchFollowsTheDeniedSet) {
  KiloConfigInput in{.Model = "m", .Capabilities = readOnly()};
  EXPECT_EQ(governedKiloConfig(in)["web_search"], false);
  in.Capabilities.Network = "native";
  EXPECT_EQ(governedKiloConfig(in)["web_search"], true);
  in.Capabilities.BlockedTools = std::vector<std::string>{"websearch"};
  EXPECT_EQ(governedKiloConfig(in)["web_search"], false);
}

TEST(CheckKiloSessionXDGConfig, OnlyTheSessionsOwnFolder) {
  EXPECT_OK(checkKiloSessionXDGConfig("/tmp/kestrova-kilo-1", "/tmp/kestrova-kilo-1/xdg-config"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/tmp/k/", "/tmp/k/xdg-config"},
      {"/tmp/k/", "/tmp/k//xdg-config"},
      {"tmp/k", "tmp/k/xdg-config"},
      {"/tmp/./k", "/tmp/./k/xdg-config"},
      {"/tmp/k/../k", "/tmp/k/../k/xdg-config"},
      {"", "/xdg-config"},
      {"/tmp/k", ""},
      {"/tmp/k", "/home/u/.config"},
      {"/tmp/k", "/tmp/k/xdg-config/"},
  };
  for (const auto& [session, xdg] : refused) {
    auto st = checkKiloSessionXDGConfig(session, xdg);
    ASSERT_FALSE(st.has_value()) << session << " " << xdg;
    EXPECT_EQ(st.error().Message(), "refusing to write Kilo configuration: \"" + xdg +
                                        "\" is not the config directory of a Kestrova session (\"" +
                                        session + "\")");
  }
}

TEST(WriteKiloSessionGlobalConfig, WritesOnlyIntoTheSession) {
  TempDir tmp;
  const fs::path session = fs::canonical(tmp.Path());
  const fs::path xdg = session / "xdg-config";
  ASSERT_OK(writeKiloSessionGlobalConfig(session.string(), xdg.string(), "{\"a\":1}"));
  EXPECT_EQ(ReadFile(xdg / "kilo" / "kilo.json"), "{\"a\":1}");
  struct stat st;
  ASSERT_EQ(::stat((xdg / "kilo" / "kilo.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((xdg / "kilo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Beside it only the marker that keeps Kilo from adding "bash":"allow"
  // to it on its first start.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(xdg / "kilo")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".bash-permission-migrated", "kilo.json"}));

  const fs::path user = session / "user-config";
  EXPECT_FALSE(writeKiloSessionGlobalConfig(session.string(), user.string(), "{}").has_value());
  EXPECT_FALSE(fs::exists(user));
}

TEST(WriteKiloInstructionsFile, TextAndLineFeed) {
  TempDir tmp;
  const fs::path dir = tmp.Path() / "xdg-config" / "kestrova";
  ASSERT_OK_AND_ASSIGN(std::string path, writeKiloInstructionsFile(dir.string(), "Be governed."));
  EXPECT_EQ(path, (dir / "kestrova-instructions.md").string());
  EXPECT_EQ(ReadFile(path), "Be governed.\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KiloGovernedEnvironment, ScrubsAndAppendsInOrder) {
  const std::vector<std::string> in = {"PATH=/bin",
                                       "kilo_debug=1",
                                       "KILO_DEBUG=2",
                                       "OpenAI_API_KEY=sk",
                                       "ANTHROPIC_API_KEY=x",
                                       "OPENCODE_X=1",
                                       "KILOCODE_Y",
                                       "KESTROVA_RUN_BROKER_TOKEN=secret",
                                       "XDG_CONFIG_HOME=/home/u/.config",
                                       "HOME=/home/u"};
  std::vector<std::string> out =
      kiloGovernedEnvironment(in, "{}", "/s/xdg-config", "/s/xdg-data", {}, false);
  EXPECT_EQ(out, (std::vector<std::string>{
                     "PATH=/bin", "HOME=/home/u", "KILO_CONFIG_CONTENT={}",
                     "KILO_DISABLE_PROJECT_CONFIG=1", "KILO_TELEMETRY_LEVEL=off",
                     "KILO_DISABLE_DEFAULT_PLUGINS=1", "KILO_DISABLE_SHARE=1",
                     "KILO_DISABLE_AUTOUPDATE=1", "KILO_DISABLE_CLAUDE_CODE=1",
                     "KILO_DISABLE_MODELS_FETCH=1", "KILO_DISABLE_SESSION_INGEST=1",
                     "KILO_DISABLE_CODEBASE_INDEXING=1", "KILO_DISABLE_EXTERNAL_SKILLS=1",
                     "KILO_AI_GATEWAY_URL=http://127.0.0.1:1", "KILO_API_URL=http://127.0.0.1:1",
                     "XDG_CONFIG_HOME=/s/xdg-config", "XDG_DATA_HOME=/s/xdg-data"}));

  // Kept names survive exactly as written; a kept broker token still goes.
  std::vector<std::string> kept = kiloGovernedEnvironment(
      in, "{}", "/c", "/d", {"KILO_DEBUG", "KESTROVA_RUN_BROKER_TOKEN", "kilo_DEBUG"}, true);
  EXPECT_NE(std::find(kept.begin(), kept.end(), "KILO_DEBUG=2"), kept.end());
  EXPECT_EQ(std::find(kept.begin(), kept.end(), "kilo_debug=1"), kept.end());
  for (const std::string& e : kept) {
    EXPECT_FALSE(e.starts_with("KESTROVA_RUN_BROKER_TOKEN")) << e;
    EXPECT_FALSE(e.starts_with("KILO_DISABLE_EXTERNAL_SKILLS")) << e;
  }
  // With skills on, the user's own value is kept when asked for.
  std::vector<std::string> own = kiloGovernedEnvironment(
      {"KILO_DISABLE_EXTERNAL_SKILLS=0"}, "{}", "/c", "/d", {"KILO_DISABLE_EXTERNAL_SKILLS"}, true);
  EXPECT_EQ(own.front(), "KILO_DISABLE_EXTERNAL_SKILLS=0");
}

TEST(RemoveKiloAuthState, MissingIsFineAndFileGoes) {
  TempDir tmp;
  EXPECT_OK(removeKiloAuthState(tmp.Path().string()));
  lib::testing::WriteFile(tmp.Path() / "kilo" / "auth.json", "{}");
  ASSERT_OK(removeKiloAuthState(tmp.Path().string()));
  EXPECT_FALSE(fs::exists(tmp.Path() / "kilo" / "auth.json"));
  // A folder in its place cannot be removed as a file.
  fs::create_directories(tmp.Path() / "kilo" / "auth.json" / "x");
  auto st = removeKiloAuthState(tmp.Path().string());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("remove Kilo sign-in state \""))
      << st.error().Message();
}

}  // namespace
}  // namespace kestrova::cli::run
