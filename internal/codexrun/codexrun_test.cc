/*
 * Checks the argument rules, the generated config.toml, the workspace refusal and the catalogue
 * rewriting without a real Codex. Most cases feed short inline texts to one function and compare
 * exact output or messages, so a change of wording or member order shows up here. Where a process
 * has to run, a small shell script takes the place of codex and records what it was given, and
 * Python's tomllib serves as an independent reader of the configuration. The workspace cases share
 * a fixture that moves the home folder into a temporary one, and the time limit of the catalogue
 * read is shortened through its seam.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/codexrun/codexrun.h"
#include "lib/base/seam.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::codexrun {

namespace json = ::kestrova::lib::json;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ValidateCodexArgsTest, Table) {
  // The refusal names the option without its value: --model=o3 is reported as --model, and -mo3 as
  // -m.
  const std::string owned = " is controlled by kestrova run and cannot be overridden";
  // Position decides several rows. --json passes after exec but not in front of the prompt, and
  // resume passes after exec but not as the first word. debug and mcp-server are refused as a
  // second word too, even after a word that is no subcommand.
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
      // Must stop here on an accepted list, because the next line reads the error, which exists
      // only on refusal.
      ASSERT_FALSE(st.has_value()) << joined;
      EXPECT_EQ(st.error().Message(), c.want) << joined;
    }
  }
}

// Leaves ProviderBaseURL, Model and RuntimeDir empty, which stands for Codex's own sign-in, no
// model line and no denied folder. Tests set those fields themselves where they need them.
CodexConfigInputs Inputs(runtimecaps::RuntimeCapabilities caps) {
  return {.Executable = "/opt/kestrova/bin/kestrova",
          .Workspace = "/home/u/project",
          .ServeArgs = {"--product", "kestrova", "--env", "prod", "serve"},
          .Capabilities = std::move(caps),
          .Harness = "codex"};
}

TEST(RuntimeCodexConfigTest, ToolGovernanceOnly) {
  std::string t = RuntimeCodexConfig(Inputs(runtimecaps::ClientDefault()));
  // These keys have to open the file: in TOML a key written after a table header belongs to that
  // table.
  EXPECT_THAT(t, ::testing::StartsWith("approval_policy = \"on-request\"\n"
                                       "sandbox_mode = \"workspace-write\"\n"
                                       "default_permissions = \"kestrova-active\"\n"
                                       "web_search = \"live\"\n"
                                       "model_provider = \"kestrova_codex\"\n"
                                       "developer_instructions = \""));
  // Inputs sets no model. The leading newline ties the match to the start of a line.
  EXPECT_THAT(t, Not(HasSubstr("\nmodel = ")));
  // One unbroken text, so it pins the order of the tables and the blank lines between them as well
  // as the values. Without a provider address the provider asks for OpenAI sign-in and has no
  // env_key.
  EXPECT_THAT(t, HasSubstr("include_apps_instructions = true\n"
                           "include_collaboration_mode_instructions = true\n\n"
                           "[model_providers.kestrova_codex]\nname = \"OpenAI\"\n"
                           "wire_api = \"responses\"\nrequires_openai_auth = true\n\n"
                           "[projects.\"/home/u/project\"]\ntrust_level = \"trusted\"\n\n"
                           "[features]\n\n[sandbox_workspace_write]\nnetwork_access = true\n\n"
                           "[shell_environment_policy]\nexclude = [\"KESTROVA_*\"]\n\n"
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
  // An empty harness must leave the line out, not write an empty value; the check further down
  // looks for the name alone.
  in.Harness = "";
  std::string t = RuntimeCodexConfig(in);
  EXPECT_THAT(t, HasSubstr("approval_policy = \"never\"\nsandbox_mode = \"read-only\"\n"));
  EXPECT_THAT(t, HasSubstr("model = \"gpt-5\"\n"));
  EXPECT_THAT(t, HasSubstr("base_url = \"http://127.0.0.1:4000/v1\"\n"));
  // With a provider address set, the token is read from this environment variable; the file holds
  // the variable's name, not the token.
  EXPECT_THAT(t, HasSubstr("env_key = \"KESTROVA_RUN_BROKER_TOKEN\"\n\n"));
  // The sandbox is read-only here, so the table that tunes workspace-write is left out.
  EXPECT_THAT(t, Not(HasSubstr("[sandbox_workspace_write]")));
  EXPECT_THAT(t, HasSubstr("\":minimal\" = \"deny\"\n"));
  EXPECT_THAT(t, HasSubstr("\n[shell_environment_policy]\nexclude = [\"KESTROVA_*\"]\n"));
  EXPECT_THAT(t, HasSubstr("[permissions.kestrova-active.filesystem.\":workspace_roots\"]\n"
                           "\"**\" = \"deny\"\n\n[permissions.kestrova-active.network]\n"
                           "enabled = false\n"));
  EXPECT_THAT(t, Not(HasSubstr("KESTROVA_HARNESS")));
  EXPECT_THAT(t, HasSubstr("KESTROVA_RUNTIME_CAPABILITIES = "));

  // Reuses the same inputs, so the missing server table is the only thing this flag is tested for.
  // That table otherwise follows the permissions, so without it the file ends with the network
  // table's "enabled = false".
  in.Capabilities.WithoutKestrovaMCP = true;
  std::string llm = RuntimeCodexConfig(in);
  EXPECT_THAT(llm, Not(HasSubstr("[mcp_servers.kestrova]")));
  EXPECT_TRUE(llm.ends_with("enabled = false\n"));
}

// The launch's own folder is closed to the agent's commands in every profile.
TEST(RuntimeCodexConfigTest, RuntimeFolderIsDeniedToCommands) {
  for (const runtimecaps::RuntimeCapabilities& c :
       {runtimecaps::ClientDefault(), runtimecaps::GuardedDevelopment(),
        runtimecaps::LockedDown()}) {
    SCOPED_TRACE(c.Preset);
    CodexConfigInputs in = Inputs(c);
    // The path must be absent before RuntimeDir is set, so that finding it afterwards can only
    // come from that field.
    EXPECT_THAT(RuntimeCodexConfig(in), Not(HasSubstr("/tmp/kvcd-1")));
    in.RuntimeDir = "/tmp/kvcd-1";
    const std::string t = RuntimeCodexConfig(in);
    EXPECT_THAT(t, HasSubstr("[permissions.kestrova-active.filesystem]\n"));
    // Checked apart from the table header, because other entries of the table may stand between
    // the two.
    EXPECT_THAT(t, HasSubstr("\n\"/tmp/kvcd-1\" = \"deny\"\n"));
  }
}

// Python's tomllib reads the file, and every hostile text comes back as it
// was written (invalid UTF-8 as U+FFFD).
TEST(RuntimeCodexConfigTest, HostileTextsAreValidTOML) {
  // The text with the NUL is given its length, 5, because a plain literal would end at the NUL and
  // test just "nul".
  const std::vector<std::string> hostile = {"quote\"inside",
                                            "back\\slash",
                                            "tab\tand\nnewline\r",
                                            std::string("nul\0x", 5),
                                            "bell\a vt\v esc\x1b del\x7f",
                                            "non-ASCII é ü 🚀",
                                            "trailing\\",
                                            "\xff\xfe bytes"};
  for (const std::string& text : hostile) {
    CodexConfigInputs in = Inputs(runtimecaps::GuardedDevelopment());
    in.Workspace = "/w/" + text;
    in.Harness = text;
    in.Executable = text;
    in.ProviderBaseURL = "http://127.0.0.1/" + text;
    in.Model = text;
    in.Capabilities.AdditionalInstructions = "Org rule: " + text;
    // Like the base address, this value is not among those Python hands back; for it the check is
    // that the file still parses.
    in.RuntimeDir = "/tmp/" + text;
    lib::testing::TempDir dir;
    lib::testing::WriteFile(dir.Path() / "config.toml", RuntimeCodexConfig(in));
    // Python writes the values it read to a JSON file, which keeps control characters and
    // non-ASCII text intact on the way back. The file is opened as bytes because tomllib.load
    // requires that.
    std::string cmd =
        "python3 -c 'import json,sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\"));"
        "json.dump({\"projects\":list(d[\"projects\"]),\"model\":d[\"model\"],"
        "\"harness\":d[\"mcp_servers\"][\"kestrova\"][\"env\"][\"KESTROVA_HARNESS\"],"
        "\"command\":d[\"mcp_servers\"][\"kestrova\"][\"command\"],"
        "\"instructions\":d[\"developer_instructions\"]},"
        "open(sys.argv[2],\"w\"))' " +
        (dir.Path() / "config.toml").string() + " " + (dir.Path() / "out.json").string();
    // A parse error or a missing key raises in Python, and the exit status is then not 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "tomllib refused the file for " << text;
    auto got = json::Value::parse(lib::testing::ReadFile(dir.Path() / "out.json"));
    std::string want = text;
    // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8, and the
    // rest of the text stays.
    if (text.starts_with("\xff")) want = "\xEF\xBF\xBD\xEF\xBF\xBD bytes";
    EXPECT_EQ(got["model"], want);
    EXPECT_EQ(got["harness"], want);
    EXPECT_EQ(got["command"], want);
    EXPECT_EQ(got["projects"][0], "/w/" + want);
    // The instructions hold more than the organisation's rule, hence the substring. Their outer
    // white space is trimmed, so the text ending in "newline\r" is expected without its last
    // character.
    EXPECT_THAT(got["instructions"].get<std::string>(),
                HasSubstr("Org rule: " + std::string(lib::base::TrimSpace(want))));
  }
}

// Puts the home folder inside a temporary folder, so the tests neither read nor depend on the real
// user's .codex folder.
class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest()
      : home_override_(lib::platform::HomeSeam(), lib::platform::HomeFunc([this] {
                         // Works out the path at the time of the call from dir_, which must
                         // therefore outlive the override.
                         return lib::base::Result<std::string>(Home());
                       })) {}
  std::string Home() const { return (dir_.Path() / "home").string(); }
  std::string Make(const std::string& rel) {
    std::filesystem::create_directories(dir_.Path() / rel);
    return (dir_.Path() / rel).string();
  }
  // Writes "x" whatever the file is. That is neither a Git reference nor TOML, so the tests show
  // that the presence of HEAD or config.toml decides, not its content.
  void Touch(const std::string& rel) {
    std::filesystem::create_directories((dir_.Path() / rel).parent_path());
    lib::testing::WriteFile(dir_.Path() / rel, "x");
  }

  lib::testing::TempDir dir_;
  // Declared after dir_, so it is built once the folder exists and undone before the folder goes
  // away.
  lib::base::ScopedOverride<lib::platform::HomeFunc> home_override_;
};

TEST_F(WorkspaceTest, ProjectConfigurationInReach) {
  // A repository whose root holds a project configuration; one above the
  // root is never looked at.
  Make("home/src/repo/.git");
  // HEAD is what makes the .git folder count as a repository, so the search from pkg/app ends at
  // repo.
  Touch("home/src/repo/.git/HEAD");
  Touch("home/src/.codex/config.toml");
  std::string sub = Make("home/src/repo/pkg/app");
  // The folders looked at are app, pkg and repo. The configuration in home/src is one level above
  // the root and does not count.
  EXPECT_OK(RejectCodexProjectConfig(sub));
  Touch("home/src/repo/.codex/config.toml");
  auto st = RejectCodexProjectConfig(sub);
  ASSERT_FALSE(st.has_value());
  // The message names the file that was found, at the repository root, and not the workspace that
  // was asked for.
  EXPECT_EQ(st.error().Message(),
            "codex project configuration \"" + dir_.Path().string() +
                "/home/src/repo/.codex/config.toml\" is unavailable in governed mode because it "
                "could add alternate capability paths");

  // The home folder: its personal configuration refuses it as a workspace,
  // and a repository rooted at home is walked up to it.
  Touch("home/.codex/config.toml");
  // Home has no .git yet, so it is its own root and its own configuration is the one found.
  st = RejectCodexProjectConfig(Home());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("your home folder cannot be a governed Codex "
                                              "workspace because Codex would load your personal"));
  // Now home is a repository root, so the walk from home/notes reaches it and gives the same
  // refusal as home itself.
  Touch("home/.git/HEAD");
  std::string in_home = Make("home/notes");
  st = RejectCodexProjectConfig(in_home);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("your home folder cannot be"));
}

TEST_F(WorkspaceTest, RepositoryRoots) {
  // A linked work tree (".git" a file) is a root; a ".git" folder without
  // HEAD is not.
  Touch("w/linked/.git");
  std::string linked = Make("w/linked/a/b");
  ASSERT_OK_AND_ASSIGN(std::string root, CodexProjectRoot(linked));
  EXPECT_EQ(root, dir_.Path().string() + "/w/linked");
  Make("w/outer/.git");
  Touch("w/outer/.git/HEAD");
  // This .git has no HEAD, so the search passes it and goes on to w/outer.
  Make("w/outer/inner/.git");
  std::string inner = Make("w/outer/inner/x");
  ASSERT_OK_AND_ASSIGN(root, CodexProjectRoot(inner));
  EXPECT_EQ(root, dir_.Path().string() + "/w/outer");
  // With no repository found the folder itself comes back. This relies on no folder above the
  // temporary one being a repository.
  std::string alone = Make("w/alone");
  ASSERT_OK_AND_ASSIGN(root, CodexProjectRoot(alone));
  EXPECT_EQ(root, alone);
}

TEST(CatalogTest, Models) {
  // "dup" is listed twice, first as unsupported and then as supported, and the two functions below
  // treat it differently.
  const std::string catalog = R"({"extra": 1, "models": [
      {"slug": "gpt-5", "supported_in_api": true, "context": 1},
      {"slug": "old", "supported_in_api": false},
      {"slug": "dup", "supported_in_api": false},
      {"slug": "dup", "supported_in_api": true}]})";
  struct Case {
    std::string model, want;
  } cases[] = {
      {"gpt-5", ""},
      {"old", "Codex model \"old\" is not supported by the Responses API"},
      {"dup", "Codex model \"dup\" is not supported by the Responses API"},
      {"", "Codex model \"\" is not present in the installed Codex catalog"},
      {"GPT-5", "Codex model \"GPT-5\" is not present in the installed Codex catalog"},
  };
  for (const Case& c : cases) {
    auto st = ValidateCodexCatalogModelData(catalog, c.model);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.model;
    } else {
      ASSERT_FALSE(st.has_value()) << c.model;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  ASSERT_OK_AND_ASSIGN(auto kept,
                       CodexCatalogModels(catalog, {"dup", "old", "gpt-5", "dup", "gpt-5", "x"}));
  // Here one usable entry is enough, so "dup" stays, and first, as in the wanted list. "old" is
  // unsupported, "x" is not listed, and the second "dup" and "gpt-5" are repeats.
  EXPECT_EQ(kept, (std::vector<std::string>{"dup", "gpt-5"}));
  // In turn: not an object, models not a list, a slug that is not a text, and a text cut short.
  // Only the prefix is compared, as the rest depends on the decoder.
  for (const char* bad : {"[]", "{\"models\": 3}", "{\"models\": [{\"slug\": 1}]}", "{"}) {
    auto r = CodexCatalogModels(bad, {"x"});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Message(),
                ::testing::StartsWith("decode installed Codex model catalog: "));
  }
}

TEST(CatalogTest, ReaderGetsTheGivenHomeAlone) {
  lib::testing::TempDir dir;
  std::string fake = (dir.Path() / "codex").string();
  // The script prints its arguments and home, then fails with status 3 unless the home is /tmp/h1,
  // so one script serves both the good and the failing read.
  lib::testing::WriteFile(fake,
                          "#!/bin/sh\necho \"$1 $2 $3 home=$CODEX_HOME\"\n"
                          "[ \"$CODEX_HOME\" = /tmp/h1 ] || { echo bad home >&2; exit 3; }\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // Sets a different home in the test's own environment; the output below shows that it does not
  // reach the child.
  lib::testing::ScopedEnv home(
      std::map<std::string, std::optional<std::string>>{{"CODEX_HOME", "/somewhere/else"}});
  ASSERT_OK_AND_ASSIGN(std::string out, ReadInstalledCodexCatalog(lib::base::Context::Background(),
                                                                  fake, "/tmp/h1"));
  EXPECT_EQ(out, "debug models --bundled home=/tmp/h1\n");
  // The script has already printed a line when it fails, yet the read must give an error and not
  // that output. The message ends with the script's error text without its newline.
  auto failed = ReadInstalledCodexCatalog(lib::base::Context::Background(), fake, "/tmp/h2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "inspect installed Codex model catalog: codex debug models "
            "--bundled: exit status 3: bad home");
}

TEST(CatalogTest, DirectToolRewrite) {
  // Model a is in code mode, b has a null tool_mode and c has none but supports search. Only a
  // counts as switched.
  const std::string catalog = R"({"top": {"k": [1, 2.5]}, "models": [
      {"slug": "a", "tool_mode": {"kind": "code"}, "base_instructions": "one\nuse functions.exec here\nthree",
       "model_messages": {"instructions_template": "x functions.exec\ny", "other": 1}, "z": null},
      {"slug": "b", "tool_mode": null, "base_instructions": "plain\ntext"},
      {"slug": "c", "supports_search_tool": true}]})";
  ASSERT_OK_AND_ASSIGN(DirectToolCatalog out, DirectToolCodexCatalog(catalog));
  EXPECT_EQ(out.switched, 1);
  // The ordered type keeps members as written, which the order checks at the end need; the plain
  // JSON type would sort them.
  auto doc = json::OrderedValue::parse(out.text);
  EXPECT_EQ(doc["top"], json::OrderedValue::parse(R"({"k": [1, 2.5]})"));
  const auto& m = doc["models"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0].contains("tool_mode"));
  EXPECT_EQ(m[0]["supports_search_tool"], false);
  // The whole line that mentions functions.exec goes, together with its newline, so three lines
  // become two.
  EXPECT_EQ(m[0]["base_instructions"], "one\nthree");
  EXPECT_EQ(m[0]["model_messages"]["instructions_template"], "y");
  EXPECT_EQ(m[0]["model_messages"]["other"], 1);
  // A member whose value is null is kept, so the test asks for its presence and not its value.
  EXPECT_TRUE(m[0].contains("z"));
  EXPECT_FALSE(m[1].contains("tool_mode"));
  // b was not in code mode: its null tool_mode goes, but nothing is added in its place.
  EXPECT_FALSE(m[1].contains("supports_search_tool"));
  EXPECT_EQ(m[1]["base_instructions"], "plain\ntext");
  // Search support is turned off just for a model that leaves code mode, so c keeps its true.
  EXPECT_EQ(m[2]["supports_search_tool"], true);
  // Member order is the catalogue's own.
  EXPECT_EQ(m[0].begin().key(), "slug");
  EXPECT_EQ(doc.begin().key(), "top");

  // An empty list and a missing list are told apart: the first has no models, the second is not a
  // list.
  struct Bad {
    std::string catalog, want;
  } bad[] = {
      {R"({"models": []})", "the Codex model catalog has no models"},
      {R"({"other": 1})", "decode Codex model catalog models: models is not a list"},
      {R"([1])", "decode Codex model catalog: not a JSON object"},
      {R"({"models": [{"slug": "a", "base_instructions": 3}]})",
       "decode base_instructions: not a text"},
      {R"({"models": [{"slug": "a", "model_messages": "x"}]})",
       "decode model_messages: not an object"},
  };
  for (const Bad& b : bad) {
    auto r = DirectToolCodexCatalog(b.catalog);
    ASSERT_FALSE(r.has_value()) << b.catalog;
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

// Untouched members keep their text: numbers past what a double holds, and
// trailing zeros.
TEST(CatalogTest, NumbersStayAsWritten) {
  // The large number needs more digits than a double or a 64-bit integer can hold, and 1.50 and
  // 1e3 would come back in another form if they were read as numbers and printed again.
  const std::string catalog =
      R"({"big": 123456789012345678901234, "models": [{"slug": "a", "supported_in_api": true,)"
      R"( "ratio": 1.50, "tool_mode": {"n": 1e3}}, {"slug": "b", "supported_in_api": true}]})";
  ASSERT_OK_AND_ASSIGN(DirectToolCatalog direct, DirectToolCodexCatalog(catalog));
  // White space between tokens is dropped, but each number keeps its digits. Model b was not in
  // code mode and gains no member.
  EXPECT_EQ(direct.text,
            R"({"big":123456789012345678901234,"models":[{"slug":"a","supported_in_api":true,)"
            R"("ratio":1.50,"supports_search_tool":false},{"slug":"b","supported_in_api":true}]})");
  // With no allowed models the pinned one alone remains. Its tool_mode stays, since restricting
  // and switching are separate steps.
  ASSERT_OK_AND_ASSIGN(std::string restricted, RestrictCodexCatalogToModels(catalog, {}, "a"));
  EXPECT_EQ(restricted,
            R"({"big":123456789012345678901234,"models":[{"slug":"a","supported_in_api":true,)"
            R"("ratio":1.50,"tool_mode":{"n":1e3}}]})");
}

TEST(CatalogTest, RestrictAndLaunchModels) {
  const std::string catalog = R"({"v": 2, "models": [
      {"slug": "B", "supported_in_api": false},
      {"slug": "A", "supported_in_api": true, "n": 1},
      {"slug": "A", "supported_in_api": true, "n": 2},
      {"slug": "C", "supported_in_api": true},
      {"slug": "", "supported_in_api": true}]})";
  // B is unsupported and D is not listed; as allowed models they are skipped without an error. A
  // is both allowed and pinned but appears once, as its first entry, the one with n 1.
  ASSERT_OK_AND_ASSIGN(std::string only_a,
                       RestrictCodexCatalogToModels(catalog, {"B", "A", "D"}, "A"));
  auto doc = json::Value::parse(only_a);
  EXPECT_EQ(doc["v"], 2);
  ASSERT_EQ(doc["models"].size(), 1u);
  EXPECT_EQ(doc["models"][0]["n"], 1);
  ASSERT_OK_AND_ASSIGN(std::string two, RestrictCodexCatalogToModels(catalog, {"A", "C"}, "C"));
  doc = json::Value::parse(two);
  ASSERT_EQ(doc["models"].size(), 2u);
  // The pinned model comes first although the catalogue lists C after A.
  EXPECT_EQ(doc["models"][0]["slug"], "C");
  EXPECT_EQ(doc["models"][1]["slug"], "A");
  // An unsupported pinned model and an unlisted one give the same error, even though the allowed A
  // could be used.
  for (const char* pinned : {"B", "D"}) {
    auto r = RestrictCodexCatalogToModels(catalog, {"A"}, pinned);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), fmt::format("Codex model \"{}\" is not a supported model in the "
                                               "installed Codex catalog",
                                               pinned));
  }
  ASSERT_OK_AND_ASSIGN(auto slugs, CodexLaunchCatalogModels(catalog));
  // B is unsupported and the last slug is empty, so both go; the repeated A stays, unlike in
  // CodexCatalogModels.
  EXPECT_EQ(slugs, (std::vector<std::string>{"A", "A", "C"}));
}

TEST(CatalogTest, WrittenPrivately) {
  lib::testing::TempDir dir;
  // The name holds the process id and the write happens in this process, so the test can put a
  // file at that path beforehand.
  std::string path = (dir.Path() / fmt::format("codex-model-catalog-{}.json", ::getpid())).string();
  // A file left by an earlier launch with a wider mode is narrowed.
  lib::testing::WriteFile(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_OK_AND_ASSIGN(WrittenCatalog w,
                       WriteDirectToolCodexCatalog(R"({"models": [{"slug": "a", "tool_mode": 1}]})",
                                                   dir.Path().string()));
  EXPECT_EQ(w.path, path);
  // tool_mode is the number 1 here: a value that is not an object still counts as code mode.
  EXPECT_EQ(w.switched, 1);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lib::testing::ReadFile(path),
            R"({"models":[{"slug":"a","supports_search_tool":false}]})");
}

TEST(CatalogTest, RequestFieldsFromTheInstalledCodex) {
  lib::testing::TempDir dir;
  std::string fake = (dir.Path() / "codex").string();
  std::string seen = (dir.Path() / "home").string();
  // The script saves the home it was given, so the test can look for that folder afterwards.
  // Braces are doubled because fmt reads single ones as placeholders. Model b does not say whether
  // it is supported and counts as not usable.
  lib::testing::WriteFile(
      fake, fmt::format("#!/bin/sh\necho \"$CODEX_HOME\" > '{}'\n"
                        "echo '{{\"models\":[{{\"slug\":\"a\",\"supported_in_api\":true}},"
                        "{{\"slug\":\"b\"}}]}}'\n",
                        seen));
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto fields = CodexCatalogRequestFields(lib::base::Context::Background(), fake);
  ASSERT_EQ(fields.size(), 2u);
  // The values are JSON texts ready to be placed in a request, hence the brackets and quotes
  // inside the string.
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"codex_catalog_models", R"(["a"])"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"codex_custom_names", "true"}));
  std::string home(lib::base::TrimSpace(lib::testing::ReadFile(seen)));
  EXPECT_THAT(home, HasSubstr("kestrova-codex-catalog-"));
  // The script ran with this home, so the folder's absence now shows that it was removed after the
  // read.
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
  // A catalogue without a usable model sends nothing.
  lib::testing::WriteFile(fake, "#!/bin/sh\necho '{\"models\":[{\"slug\":\"b\"}]}'\n");
  EXPECT_TRUE(CodexCatalogRequestFields(lib::base::Context::Background(), fake).empty());
}

// A codex that never answers is ended at the limit; the launch then sends no
// catalogue members and leaves no private home behind.
TEST(CatalogTest, HangingCodexIsEndedAtTheLimit) {
  lib::base::ScopedOverride<std::chrono::nanoseconds> limit(CatalogReadLimitSeam(),
                                                            std::chrono::milliseconds(300));
  lib::testing::TempDir dir;
  std::string fake = (dir.Path() / "codex").string();
  std::string seen = (dir.Path() / "seen").string();
  // The script saves its process id and home before it hangs. exec keeps the same process id for
  // sleep, so the saved id is that of the process which has to be ended.
  lib::testing::WriteFile(
      fake, fmt::format("#!/bin/sh\necho \"$$ $CODEX_HOME\" > '{}'\nexec sleep 30\n", seen));
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(CodexCatalogRequestFields(lib::base::Context::Background(), fake).empty());
  // Well above the 300 ms limit to allow for a slow machine, and well below the 30 seconds that
  // sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  std::istringstream line(lib::testing::ReadFile(seen));
  pid_t pid = 0;
  std::string home;
  line >> pid >> home;
  // Needed before the probe below: an id of 0 would mean the test's own process group, which does
  // exist.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just asks whether the process exists. One that has ended but was
  // not yet waited for still exists, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "codex still running";
  EXPECT_THAT(home, HasSubstr("kestrova-codex-catalog-"));
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
}

}  // namespace
}  // namespace kestrova::codexrun
