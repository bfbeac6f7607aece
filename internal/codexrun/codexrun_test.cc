#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/codexrun/codexrun.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::codexrun {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ValidateCodexArgsTest, Table) {
  const std::string owned = " is controlled by kestrova run and cannot be overridden";
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" accepts
  } cases[] = {
      {{}, ""},
      {{"exec", "--json", "fix the build"}, ""},
      {{"exec", "--color", "never"}, "codex option \"--color\" is unavailable in governed mode"},
      {{"--json", "x"}, "codex option \"--json\" is unavailable in governed mode"},
      {{"review"}, ""},
      {{"resume"}, "codex subcommand \"resume\" is unavailable in governed mode"},
      {{"login"}, "codex subcommand \"login\" is unavailable in governed mode"},
      {{"exec", "resume"}, ""},
      {{"exec", "update"}, ""},
      {{"exec", "debug"}, "codex subcommand \"debug\" is unavailable in governed mode"},
      {{"hello", "mcp-server"}, "codex subcommand \"mcp-server\" is unavailable in governed mode"},
      {{"--model", "o3"}, "--model" + owned},
      {{"--model=o3"}, "--model" + owned},
      {{"-m", "o3"}, "-m" + owned},
      {{"-mo3"}, "-m" + owned},
      {{"--config=key=value"}, "--config" + owned},
      {{"exec", "--add-dir", "/"}, "--add-dir" + owned},
      {{"-C"}, "-C" + owned},
      {{"-sread-only"}, "-s" + owned},
      {{"--dangerously-bypass-approvals-and-sandbox"},
       "--dangerously-bypass-approvals-and-sandbox" + owned},
      {{"-x"}, "codex option \"-x\" is unavailable in governed mode"},
      {{"--"}, "codex option \"--\" is unavailable in governed mode"},
      {{"-"}, "codex option \"-\" is unavailable in governed mode"},
      {{""}, ""},
      {{"exec", "--json", "--json"}, ""},
  };
  for (const Case& c : cases) {
    auto st = ValidateCodexArgs(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << joined << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << joined;
      EXPECT_EQ(st.error().Message(), c.want) << joined;
    }
  }
}

CodexConfigInputs Inputs(runtimecaps::RuntimeCapabilities caps) {
  return {.Executable = "/opt/kestrova/bin/kestrova",
          .Workspace = "/home/u/project",
          .ServeArgs = {"--product", "kestrova", "--env", "prod", "serve"},
          .Capabilities = std::move(caps),
          .Harness = "codex"};
}

TEST(RuntimeCodexConfigTest, ToolGovernanceOnly) {
  std::string t = RuntimeCodexConfig(Inputs(runtimecaps::ClientDefault()));
  EXPECT_THAT(t, ::testing::StartsWith("approval_policy = \"on-request\"\n"
                                       "sandbox_mode = \"workspace-write\"\n"
                                       "default_permissions = \"kestrova-active\"\n"
                                       "web_search = \"live\"\n"
                                       "model_provider = \"kestrova_codex\"\n"
                                       "developer_instructions = \""));
  EXPECT_THAT(t, Not(HasSubstr("\nmodel = ")));
  EXPECT_THAT(t, HasSubstr("include_apps_instructions = true\n"
                           "include_collaboration_mode_instructions = true\n\n"
                           "[model_providers.kestrova_codex]\nname = \"OpenAI\"\n"
                           "wire_api = \"responses\"\nrequires_openai_auth = true\n\n"
                           "[projects.\"/home/u/project\"]\ntrust_level = \"trusted\"\n\n"
                           "[features]\n\n[sandbox_workspace_write]\nnetwork_access = true\n\n"
                           "[permissions.kestrova-active]\n"
                           "description = \"Kestrova client settings: workspace read/write\"\n"
                           "extends = \":workspace\"\n\n[permissions.kestrova-active.network]\n"
                           "enabled = true\n\n[mcp_servers.kestrova]\n"
                           "command = \"/opt/kestrova/bin/kestrova\"\n"
                           "args = [\"--product\", \"kestrova\", \"--env\", \"prod\", \"serve\"]\n"
                           "startup_timeout_sec = 30\n"));
  EXPECT_THAT(t, HasSubstr("KESTROVA_RUNTIME_ENVIRONMENT_MODE = \"inherit\"\n"));
  EXPECT_THAT(t, HasSubstr("KESTROVA_HARNESS = \"codex\"\n"));
}

TEST(RuntimeCodexConfigTest, LockedDownAndScopes) {
  CodexConfigInputs in = Inputs(runtimecaps::LockedDown());
  in.ProviderBaseURL = "http://127.0.0.1:4000/v1";
  in.Model = "gpt-5";
  in.Harness = "";
  std::string t = RuntimeCodexConfig(in);
  EXPECT_THAT(t, HasSubstr("approval_policy = \"never\"\nsandbox_mode = \"read-only\"\n"));
  EXPECT_THAT(t, HasSubstr("model = \"gpt-5\"\n"));
  EXPECT_THAT(t, HasSubstr("base_url = \"http://127.0.0.1:4000/v1\"\n"));
  EXPECT_THAT(t, HasSubstr("env_key = \"KESTROVA_RUN_BROKER_TOKEN\"\n\n"));
  EXPECT_THAT(t, Not(HasSubstr("[sandbox_workspace_write]")));
  EXPECT_THAT(t, HasSubstr("\":minimal\" = \"deny\"\n"));
  EXPECT_THAT(t, HasSubstr("[permissions.kestrova-active.filesystem.\":workspace_roots\"]\n"
                           "\"**\" = \"deny\"\n\n[permissions.kestrova-active.network]\n"
                           "enabled = false\n"));
  EXPECT_THAT(t, Not(HasSubstr("KESTROVA_HARNESS")));
  EXPECT_THAT(t, HasSubstr("KESTROVA_RUNTIME_CAPABILITIES = "));

  in.Capabilities.WithoutKestrovaMCP = true;
  std::string llm = RuntimeCodexConfig(in);
  EXPECT_THAT(llm, Not(HasSubstr("[mcp_servers.kestrova]")));
  EXPECT_TRUE(llm.ends_with("enabled = false\n"));
}

// Python's tomllib reads the file, and every hostile text comes back as it
// was written (invalid UTF-8 as U+FFFD).
TEST(RuntimeCodexConfigTest, HostileTextsAreValidTOML) {
  const std::vector<std::string> hostile = {
      "quote\"inside",          "back\\slash",     "tab\tand\nnewline\r", std::string("nul\0x", 5),
      "bell\a esc\x1b del\x7f", "non-ASCII é ü 🚀", "trailing\\",          "\xff\xfe bytes"};
  for (const std::string& text : hostile) {
    CodexConfigInputs in = Inputs(runtimecaps::GuardedDevelopment());
    in.Workspace = "/w/" + text;
    in.Harness = text;
    in.Executable = text;
    in.ProviderBaseURL = "http://127.0.0.1/" + text;
    in.Model = text;
    lib::testing::TempDir dir;
    lib::testing::WriteFile(dir.Path() / "config.toml", RuntimeCodexConfig(in));
    std::string cmd =
        "python3 -c 'import json,sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\"));"
        "json.dump({\"projects\":list(d[\"projects\"]),\"model\":d[\"model\"],"
        "\"harness\":d[\"mcp_servers\"][\"kestrova\"][\"env\"][\"KESTROVA_HARNESS\"],"
        "\"command\":d[\"mcp_servers\"][\"kestrova\"][\"command\"]},"
        "open(sys.argv[2],\"w\"))' " +
        (dir.Path() / "config.toml").string() + " " + (dir.Path() / "out.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "tomllib refused the file for " << text;
    auto got = nlohmann::json::parse(lib::testing::ReadFile(dir.Path() / "out.json"));
    std::string want = text;
    if (text.starts_with("\xff")) want = "\xEF\xBF\xBD\xEF\xBF\xBD bytes";
    EXPECT_EQ(got["model"], want);
    EXPECT_EQ(got["harness"], want);
    EXPECT_EQ(got["command"], want);
    EXPECT_EQ(got["projects"][0], "/w/" + want);
  }
}

}  // namespace
}  // namespace kestrova::codexrun
