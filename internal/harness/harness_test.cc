/*
 * Pins down how client names become harness keys and what the environment of an MCP server entry
 * holds. The key tests come first, then the whole maps built for a command-line and a desktop
 * entry, compared entry by entry. One test goes further and runs a real shell behind the child
 * filter, to show that a secret given to the agent does not travel on. The last test covers the
 * conditions under which a token source is created. Several results depend on process variables,
 * so tests set or clear those through ScopedEnv before calling.
 */
#include "internal/harness/harness.h"

#include <sstream>

#include <gtest/gtest.h>

#include "internal/auth/harness.h"
#include "internal/config/config.h"
#include "internal/governedenv/env.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::harness {
namespace {

using lib::testing::ScopedEnv;
using runtimecaps::RuntimeCapabilities;

// Names are compared whole after trimming and lower-casing: "Codex " gives "codex", while
// "codex-desktop" gives no key although it begins with one. Of the desktop names here only
// "claude-desktop" has a key of its own.
TEST(HarnessKeyTest, Clients) {
  struct Case {
    const char* client;
    const char* key;
  } cases[] = {{"Codex ", "codex"},
               {" CLAUDE", "claude"},
               {"claude-desktop", "claude-desktop"},
               {"kilo", "kilo"},
               {"codex-desktop", ""},
               {"kilo-desktop", ""},
               {"kilo-vscode", ""},
               {"", ""},
               {"claude code", ""}};
  for (const Case& c : cases) EXPECT_EQ(HarnessKeyForClient(c.client), c.key) << c.client;
}

// One credential is changed step by step, so each expectation differs from the previous one by a
// single cause. The scope "  LLM " is trimmed and case-folded before it rules the harness out.
TEST(HarnessKeyTest, GovernedHarnessName) {
  CredentialView cred{.has_configuration = true, .client_name = "Codex", .scope = "both"};
  EXPECT_EQ(GovernedHarnessName(&cred), "codex");
  cred.scope = "mcp";
  EXPECT_EQ(GovernedHarnessName(&cred), "codex");
  cred.scope = "  LLM ";
  EXPECT_EQ(GovernedHarnessName(&cred), "");
  // The scope is empty here, so a known client name alone is shown not to be enough: without a
  // configuration the result is empty. A null credential is accepted and gives the same answer.
  cred = {.has_configuration = false, .client_name = "claude", .scope = ""};
  EXPECT_EQ(GovernedHarnessName(&cred), "");
  EXPECT_EQ(GovernedHarnessName(nullptr), "");
}

// The whole trimmed word must match in any case. "degraded" shows that a prefix match would be
// wrong, and "1" that the variable is not a boolean.
TEST(HarnessKeyTest, DegradeSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool degrades;
  } cases[] = {{" Degrade\t", true},
               {"DEGRADE", true},
               {"degraded", false},
               {"1", false},
               {std::nullopt, false}};
  for (const Case& c : cases) {
    ScopedEnv env({{"KESTROVA_HARNESS_ATTRIBUTION", c.value}});
    EXPECT_EQ(HarnessAttributionDegrades(), c.degrades) << c.value.value_or("(unset)");
  }
}

TEST(MCPEnvTest, ClaudeEntry) {
  // Cleared first, so that the empty session id expected below does not depend on the shell that
  // started the tests.
  ScopedEnv env({{"KESTROVA_SESSION_ID", std::nullopt}});
  RuntimeCapabilities caps = runtimecaps::LockedDown();
  // Equality over the whole map means that a variable added to the entry must be added here too.
  // The credential names are present with empty values on purpose: the entry is laid over the
  // agent's environment, and a name left out would let the inherited value through.
  // KESTROVA_HARNESS is absent because the harness argument is empty.
  EXPECT_EQ(ClaudeGovernedMCPEnv("/s", "", caps),
            (EnvMap{{"ANTHROPIC_AUTH_TOKEN", ""},
                    {"ANTHROPIC_CUSTOM_HEADERS", ""},
                    {"CLAUDE_CODE_OAUTH_TOKEN", ""},
                    {"KESTROVA_GOVERNED_RUN", "1"},
                    {"KESTROVA_RUNTIME_CAPABILITIES", runtimecaps::ToJSON(caps)},
                    {"KESTROVA_RUNTIME_ENVIRONMENT_MODE", "scrubbed"},
                    {"KESTROVA_RUN_BROKER_TOKEN", ""},
                    {"KESTROVA_RUN_GATEWAY_API_KEY", ""},
                    {"KESTROVA_SESSION_DIR", "/s"},
                    {"KESTROVA_SESSION_ID", ""}}));

  env.Set("KESTROVA_SESSION_ID", "sess-1");
  caps = runtimecaps::ClientDefault();
  caps.Preset = runtimecaps::kCustom;
  caps.BlockedCommands = std::vector<std::string>{"rm -rf /", "curl <x> & \"y\""};
  EnvMap got = ClaudeGovernedMCPEnv("/s", "claude", caps);
  EXPECT_EQ(got["KESTROVA_HARNESS"], "claude");
  EXPECT_EQ(got["KESTROVA_SESSION_ID"], "sess-1");
  EXPECT_EQ(got["KESTROVA_RUNTIME_ENVIRONMENT_MODE"], "inherit");
  EXPECT_EQ(got["KESTROVA_BLOCKED_COMMANDS"], R"(["rm -rf /","curl \u003cx\u003e \u0026 \"y\""])");
  // A list that is set but empty leaves the variable out altogether, rather than passing "[]".
  caps.BlockedCommands = std::vector<std::string>{};
  EXPECT_FALSE(ClaudeGovernedMCPEnv("/s", "claude", caps).contains("KESTROVA_BLOCKED_COMMANDS"));
}

TEST(MCPEnvTest, DesktopEntry) {
  RuntimeCapabilities caps = runtimecaps::GuardedDevelopment();
  // The desktop entry names a workspace and a proxy address where the other one names a session
  // directory and id, but it blanks the same five credential variables.
  EnvMap got = DesktopMCPEnv("/ws", "claude-desktop", "http://127.0.0.1:9/mcp", caps);
  EXPECT_EQ(got, (EnvMap{{"ANTHROPIC_AUTH_TOKEN", ""},
                         {"ANTHROPIC_CUSTOM_HEADERS", ""},
                         {"CLAUDE_CODE_OAUTH_TOKEN", ""},
                         {"KESTROVA_DESKTOP_WORKSPACE", "/ws"},
                         {"KESTROVA_GOVERNED_RUN", "1"},
                         {"KESTROVA_HARNESS", "claude-desktop"},
                         {"KESTROVA_MCP_PROXY_URL", "http://127.0.0.1:9/mcp"},
                         {"KESTROVA_RUNTIME_CAPABILITIES", runtimecaps::ToJSON(caps)},
                         {"KESTROVA_RUNTIME_ENVIRONMENT_MODE", "scrubbed"},
                         {"KESTROVA_RUN_BROKER_TOKEN", ""},
                         {"KESTROVA_RUN_GATEWAY_API_KEY", ""}}));
  EXPECT_FALSE(DesktopMCPEnv("/ws", "", "", caps).contains("KESTROVA_HARNESS"));
}

// The broker secret a governed Claude Code was given stays with it: the
// gateway it starts from the MCP entry, and a shell command the gateway
// runs, see it empty, in the "inherit" mode that passes the rest through.
TEST(MCPEnvTest, BrokerSecretReachesNeitherGatewayNorItsChildren) {
  std::map<std::string, std::string> agent = {{"PATH", "/usr/bin:/bin"},
                                              {"ANTHROPIC_AUTH_TOKEN", "broker-secret"},
                                              {"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"},
                                              {"KEEP", "kept"}};
  // Claude Code starts the MCP server with its own environment under the entry's.
  for (auto& [k, v] : ClaudeGovernedMCPEnv("/s", "claude", runtimecaps::ClientDefault()))
    agent[k] = v;
  EXPECT_EQ(agent["ANTHROPIC_AUTH_TOKEN"], "");

  // Even should a gateway receive it, its children do not.
  agent["ANTHROPIC_AUTH_TOKEN"] = "broker-secret";
  // Turns the map into "NAME=value" entries, the form the filter takes.
  std::vector<std::string> serve_env;
  for (const auto& [k, v] : agent) serve_env.push_back(k + "=" + v);
  // Marks the test process itself as a governed gateway in inherit mode while the filter and the
  // shell run.
  ScopedEnv serve(
      {{"KESTROVA_GOVERNED_RUN", "1"}, {"KESTROVA_RUNTIME_ENVIRONMENT_MODE", "inherit"}});
  // The brackets make an empty value visible. KEEP is the control: "[][kept]" shows that the
  // secret was removed and that the rest of the environment still arrived.
  lib::proc::Command cmd{
      .path = "/bin/sh",
      .args = {"sh", "-c", R"(printf '[%s][%s]' "$ANTHROPIC_AUTH_TOKEN" "$KEEP")"},
      .env = governedenv::Filter(serve_env)};
  ASSERT_OK_AND_ASSIGN(lib::proc::RunResult r,
                       lib::proc::Run(lib::base::Context::Background(), cmd));
  EXPECT_EQ(r.out.data, "[][kept]");
}

TEST(TokenSourceTest, WhenOneIsMade) {
  config::Config cfg;
  cfg.Platform.APIURL = "https://api.example";
  std::ostringstream log;
  ScopedEnv env({{"KESTROVA_HARNESS", std::nullopt}});
  // The address is set at this point, so the machine-to-machine flag alone is what prevents a
  // source.
  EXPECT_EQ(GovernedHarnessTokenSource(cfg, log, /*machine_to_machine=*/true), nullptr);
  // Without a harness the source still exists: it learns the agent from the MCP client's name.
  EXPECT_NE(GovernedHarnessTokenSource(cfg, log, false), nullptr);
  // An address of blanks counts as none.
  cfg.Platform.APIURL = "  ";
  EXPECT_EQ(GovernedHarnessTokenSource(cfg, log, false), nullptr);
}

}  // namespace
}  // namespace kestrova::harness
