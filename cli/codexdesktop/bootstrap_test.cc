/*
 * Checks the bootstrap from both ends: CodexDesktopEnvironment writes it,
 * LoadCodexDesktopProxyConfigFrom reads it, and the resulting config is turned into -c pins,
 * switched-off features and a child environment. BootstrapTest builds a complete, acceptable
 * environment, and most loader tests change one or a few variables of it, so that a refusal can be
 * traced to its cause. The pin tests skip the loader and start from the config that Governed()
 * fills in by hand. CodexDesktopWriterTest replaces the host environment, runs the writer and
 * feeds its output back to the loader, which ties the two halves together. The order of pins,
 * features and environment entries is part of what is checked, so a reordering in the code shows
 * up here.
 */
#include "cli/codexdesktop/bootstrap.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/clientcaps/clientcaps.h"
#include "lib/base/env.h"
#include "lib/base/toml_quote.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
namespace caps = ::kestrova::runtimecaps;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture writes this text with a newline after it and the tests expect it back without one,
// so the loader has to strip the line end.
constexpr char kToken[] = "kvbr_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A test root whose first CLI location is the supported target, and a broker
// capability file of mode 0600.
class BootstrapTest : public ::testing::Test {
 protected:
  // The target is only a path: nothing is created there, so a load that accepts it cannot depend
  // on the file existing. It starts with the same root that env_ puts in KESTROVA_TEST_ROOT, and
  // the two must stay in step for the target to count as supported.
  BootstrapTest() {
    target_ = root_.Path().string() +
              "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/"
              "MacOS/codex";
    token_file_ = (root_.Path() / "broker-token").string();
    WriteFile(token_file_, std::string(kToken) + "\n");
    // The mode is set explicitly because the default one depends on the umask, and the loader
    // refuses a token file that is not exactly 0600.
    fs::permissions(token_file_, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A full launch's bootstrap under scope "both".
  CodexDesktopEnv Valid() const {
    // No scope variable is set, which the loader takes as "both", so the model side and the MCP
    // side are both required. The allowed list leaves out the main model on purpose: the loader
    // has to add it.
    return {"PATH=/usr/bin:/bin",
            std::string(kCodexDesktopProxyTargetEnv) + "=" + target_,
            "KESTROVA_CODEX_DESKTOP_BROKER_BASE=http://127.0.0.1:4000/v1",
            "KESTROVA_CODEX_DESKTOP_MODEL=gpt-5.5",
            "KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS=[\"gpt-5.4\"]",
            "KESTROVA_CODEX_DESKTOP_WORKSPACE=/work/project",
            "KESTROVA_CODEX_DESKTOP_CAPABILITIES=" + caps::ToJSON(caps::GuardedDevelopment()),
            "KESTROVA_CODEX_DESKTOP_INSTRUCTIONS=Follow the rules.",
            "KESTROVA_CODEX_DESKTOP_APPROVAL_POLICY=never",
            "KESTROVA_CODEX_DESKTOP_MCP_COMMAND=/usr/bin/kestrova",
            "KESTROVA_CODEX_DESKTOP_MCP_ARGS=[\"--product\",\"p\",\"--env\",\"e\",\"serve\"]",
            "KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE=" + token_file_};
  }
  // Takes the environment by value, so each case edits its own copy. SetCodexDesktopEnv removes
  // the old entry before it appends; a plain append would have no effect, as the loader takes the
  // first entry of a name.
  static CodexDesktopEnv With(CodexDesktopEnv env, const std::string& name,
                              const std::string& value) {
    SetCodexDesktopEnv(env, name, value);
    return env;
  }

  TempDir root_;
  // Must stay below root_: members are initialised in declaration order and this one reads
  // root_.Path(). Destruction runs the other way, so the variable is given up before the folder it
  // names.
  lib::testing::ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()}}};
  std::string target_;
  std::string token_file_;
};

TEST_F(BootstrapTest, ReadsAFullLaunch) {
  ASSERT_OK_AND_ASSIGN(auto c, LoadCodexDesktopProxyConfigFrom(Valid()));
  EXPECT_EQ(c.Target, target_);
  EXPECT_EQ(c.BaseURL, "http://127.0.0.1:4000/v1");
  EXPECT_EQ(c.Model, "gpt-5.5");
  // The variable holds only gpt-5.4; gpt-5.5 comes from the model variable and is put in front.
  EXPECT_THAT(c.AllowedModels, ElementsAre("gpt-5.5", "gpt-5.4"));
  EXPECT_EQ(c.Workspace, "/work/project");
  EXPECT_EQ(c.Capabilities, caps::GuardedDevelopment());
  EXPECT_THAT(c.MCPArgs, ElementsAre("--product", "p", "--env", "e", "serve"));
  EXPECT_EQ(c.BrokerToken, kToken);
  EXPECT_EQ(c.Scope, "both");
  EXPECT_EQ(c.ApprovalPolicy, "never");
  EXPECT_EQ(c.Instructions, "Follow the rules.");
}

// Each case replaces one variable of a valid bootstrap, so the message can only come from that
// value. The files made first are each wrong in a single respect, to reach one particular check.
TEST_F(BootstrapTest, RefusesABadBootstrap) {
  const std::string link = (root_.Path() / "link").string();
  fs::create_symlink(target_, link);
  const std::string loose = (root_.Path() / "loose").string();
  WriteFile(loose, kToken);
  // The content is a good token and the mode is 0640, so the one extra group-read bit has to be
  // enough for a refusal.
  fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string fake = (root_.Path() / "fake").string();
  WriteFile(fake, "kvb_x");
  // The mode is right here, so the load gets as far as the content, which starts with kvb_ instead
  // of kvbr_.
  fs::permissions(fake, fs::perms::owner_read | fs::perms::owner_write);
  const std::string folder = (root_.Path() / "folder").string();
  fs::create_directory(folder);
  // Gives the folder the permission bits 0600, so a check of the bits alone would let it through;
  // it is refused for not being a regular file.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write);

  // The want text is the start of the message, not all of it. Among the target cases, cutting the
  // last 5 characters and adding "Codex" changes only the case of the file name, and the trailing
  // slash names the same place in another spelling; both are refused, so the path has to match
  // exactly. For the capabilities, "{}" parses but says nothing and counts as missing, while "{"
  // does not parse and counts as invalid.
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {kCodexDesktopProxyTargetEnv, "", "bundled CLI target is missing or invalid"},
      {kCodexDesktopProxyTargetEnv, link, "bundled CLI target is missing or invalid"},
      {kCodexDesktopProxyTargetEnv, target_ + "/", "bundled CLI target is missing or invalid"},
      {kCodexDesktopProxyTargetEnv, target_.substr(0, target_.size() - 5) + "Codex",
       "bundled CLI target is missing or invalid"},
      {"KESTROVA_CODEX_DESKTOP_BROKER_BASE", "  ", "provider, model, or MCP identity is missing"},
      {"KESTROVA_CODEX_DESKTOP_MODEL", "", "provider, model, or MCP identity is missing"},
      {"KESTROVA_CODEX_DESKTOP_MCP_COMMAND", " ", "provider, model, or MCP identity is missing"},
      {"KESTROVA_CODEX_DESKTOP_WORKSPACE", " /work/project",
       "workspace must not contain surrounding whitespace"},
      {"KESTROVA_CODEX_DESKTOP_WORKSPACE", "", "workspace must be an absolute, cleaned path"},
      {"KESTROVA_CODEX_DESKTOP_WORKSPACE", "work", "workspace must be an absolute, cleaned path"},
      {"KESTROVA_CODEX_DESKTOP_WORKSPACE", "/work/../etc",
       "workspace must be an absolute, cleaned path"},
      {"KESTROVA_CODEX_DESKTOP_WORKSPACE", "/work/", "workspace must be an absolute, cleaned path"},
      {"KESTROVA_CODEX_DESKTOP_WORKSPACE", "/work/\xff",
       "bootstrap value KESTROVA_CODEX_DESKTOP_WORKSPACE is not valid UTF-8"},
      {"KESTROVA_CODEX_DESKTOP_INSTRUCTIONS", "a\xc3",
       "bootstrap value KESTROVA_CODEX_DESKTOP_INSTRUCTIONS is not valid UTF-8"},
      {"KESTROVA_CODEX_DESKTOP_CAPABILITIES", "{}", "session capabilities are missing"},
      {"KESTROVA_CODEX_DESKTOP_CAPABILITIES", "{", "session capabilities are invalid: "},
      {"KESTROVA_CODEX_DESKTOP_APPROVAL_POLICY", "Never",
       "approval policy \"Never\" is not allowed"},
      {"KESTROVA_CODEX_DESKTOP_MCP_ARGS", "[]", "MCP arguments are missing or invalid"},
      {"KESTROVA_CODEX_DESKTOP_MCP_ARGS", "serve", "MCP arguments are missing or invalid"},
      {"KESTROVA_CODEX_DESKTOP_MCP_ARGS", "[\"serve\",\" \"]",
       "MCP arguments contain an empty value"},
      {"KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS", "[1]", "allowed models are invalid"},
      {"KESTROVA_CODEX_DESKTOP_MODEL_ROUTES", "{\"alias\":\"a\"}", "model routes are invalid"},
      {"KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", " ", "broker capability path is missing"},
      {"KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", token_file_ + ".gone",
       "stat broker capability: stat " + token_file_ + ".gone: No such file or directory"},
      {"KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", loose,
       "broker capability file must be a regular mode-0600 file"},
      {"KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", folder,
       "broker capability file must be a regular mode-0600 file"},
      {"KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", fake, "broker capability is invalid"},
  };
  for (const Case& c : cases) {
    auto got = LoadCodexDesktopProxyConfigFrom(With(Valid(), c.name, c.value));
    // Has to be fatal: the next line calls error(), which needs a result that failed.
    ASSERT_FALSE(got.has_value()) << c.name << "=" << c.value;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want)) << c.name << "=" << c.value;
  }
}

TEST_F(BootstrapTest, ScopesAndLists) {
  // An unknown scope governs both; " MCP " is "mcp" and needs no model,
  // allowed list or broker capability.
  auto both = LoadCodexDesktopProxyConfigFrom(With(Valid(), "KESTROVA_CODEX_DESKTOP_SCOPE", "x"));
  ASSERT_OK(both);
  EXPECT_EQ(both->Scope, "both");

  // Shows that the scope is trimmed and compared without regard to case, unlike the approval
  // policy, where "Never" is refused.
  CodexDesktopEnv mcp = With(Valid(), "KESTROVA_CODEX_DESKTOP_SCOPE", " MCP ");
  SetCodexDesktopEnv(mcp, "KESTROVA_CODEX_DESKTOP_BROKER_BASE", "");
  SetCodexDesktopEnv(mcp, "KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", "");
  SetCodexDesktopEnv(mcp, "KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS", "null");
  ASSERT_OK_AND_ASSIGN(auto m, LoadCodexDesktopProxyConfigFrom(mcp));
  EXPECT_EQ(m.Scope, "mcp");
  // The environment still carries gpt-5.5 from Valid(), so the empty model shows that scope "mcp"
  // discards a model it is given and does not merely tolerate a missing one.
  EXPECT_EQ(m.Model, "");
  EXPECT_TRUE(m.AllowedModels.empty());
  EXPECT_EQ(m.BrokerToken, "");

  // Scope "llm" needs no MCP identity.
  CodexDesktopEnv llm = With(Valid(), "KESTROVA_CODEX_DESKTOP_SCOPE", "llm");
  // Under scope "both" an empty command or empty arguments would each be refused; here they load
  // and give an empty argument list.
  SetCodexDesktopEnv(llm, "KESTROVA_CODEX_DESKTOP_MCP_COMMAND", "");
  SetCodexDesktopEnv(llm, "KESTROVA_CODEX_DESKTOP_MCP_ARGS", "");
  ASSERT_OK_AND_ASSIGN(auto l, LoadCodexDesktopProxyConfigFrom(llm));
  EXPECT_TRUE(l.MCPArgs.empty());

  // The model is " a " in each case and is trimmed to "a". In the last list "a" and " a " both
  // repeat the model, "" and null are dropped as empty, and "b" is the only addition, which gives
  // {"a", "b"}. Both "null" and an empty variable mean no further models.
  struct Case {
    std::string allowed;
    std::vector<std::string> want;
  } lists[] = {
      {"null", {"a"}},
      {"", {"a"}},
      {"[\"a\",\" a \",\"\",\"b\",null]", {"a", "b"}},
  };
  for (const Case& c : lists) {
    CodexDesktopEnv env = With(Valid(), "KESTROVA_CODEX_DESKTOP_MODEL", " a ");
    SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS", c.allowed);
    ASSERT_OK_AND_ASSIGN(auto got, LoadCodexDesktopProxyConfigFrom(env));
    EXPECT_EQ(got.AllowedModels, c.want) << c.allowed;
  }

  // The second route has an empty alias and is skipped without failing the load, so one route
  // remains. A value that is not an array is an error instead, as the refusal table has it.
  auto routes = LoadCodexDesktopProxyConfigFrom(
      With(Valid(), "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES",
           R"([{"alias":"fast","upstream_model":"gpt-5.4","context_window":1000},{"alias":""}])"));
  ASSERT_OK(routes);
  // Fatal, because the lines below index element 0.
  ASSERT_EQ(routes->ModelRoutes.size(), 1u);
  EXPECT_EQ(routes->ModelRoutes[0].alias, "fast");
  EXPECT_EQ(routes->ModelRoutes[0].context_window, 1000);
}

// The token file may be reached through a link, unlike the CLI target, where a link is refused.
// The mode that counts is that of the file behind the link.
TEST_F(BootstrapTest, BrokerCapabilityThroughALinkAndWithOnlyItsPrefix) {
  const std::string link = (root_.Path() / "token-link").string();
  fs::create_symlink(token_file_, link);
  ASSERT_OK_AND_ASSIGN(auto c, LoadCodexDesktopProxyConfigFrom(With(
                                   Valid(), "KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", link)));
  EXPECT_EQ(c.BrokerToken, kToken);
  // The prefix alone is accepted, so no length or content is demanded after it. The file must
  // still have mode 0600 after the rewrite for this load to succeed.
  WriteFile(token_file_, "kvbr_\n");
  ASSERT_OK_AND_ASSIGN(auto bare, LoadCodexDesktopProxyConfigFrom(Valid()));
  EXPECT_EQ(bare.BrokerToken, "kvbr_");
}

TEST(CodexDesktopCapabilitiesTest, MissingInvalidAndNormal) {
  // Blank text, an empty object and null all count as missing, and so does an object that carries
  // only unreviewed_desktop_builds: that flag by itself does not make an envelope.
  for (const char* missing : {"", "  ", "{}", "null", R"({"unreviewed_desktop_builds":true})"}) {
    auto got = ParseCodexDesktopCapabilities(missing);
    ASSERT_FALSE(got.has_value()) << missing;
    EXPECT_EQ(got.error().Message(), "session capabilities are missing") << missing;
  }
  for (const char* invalid : {"{", R"({"schema_version":7,"preset":"x"})"}) {
    auto got = ParseCodexDesktopCapabilities(invalid);
    ASSERT_FALSE(got.has_value()) << invalid;
    // Only the start is compared, since the parser's own reason follows the colon.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("session capabilities are invalid: "));
  }
  // ToJSON is the form the launcher's side uses, so its output has to parse back to an equal
  // value.
  ASSERT_OK_AND_ASSIGN(auto c, ParseCodexDesktopCapabilities(caps::ToJSON(caps::LockedDown())));
  EXPECT_EQ(c, caps::LockedDown());
}

// Surrounding blanks are trimmed and blank text falls back to "never", but the case of the letters
// counts. The refusal quotes the text it was given.
TEST(CodexDesktopApprovalPolicyTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {{"", "never"},
               {" never ", "never"},
               {"on-request", "on-request"},
               {"Never", nullptr},
               {"on-failure", nullptr}};
  for (const Case& c : cases) {
    auto got = ParseCodexDesktopApprovalPolicy(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(),
                "approval policy \"" + std::string(c.in) + "\" is not allowed");
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CodexDesktopProxyArgsTest, AcceptedAndRefusedForms) {
  using V = std::vector<std::string>;
  // The shortest server invocation that is accepted. Leaving out the last word, as one of the
  // cases does, gets it refused.
  const V lead = {"-c", "features.code_mode_host=true", "app-server",
                  "--analytics-default-enabled"};
  auto plus = [&](V more) {
    V v = lead;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // What the real CLI receives for lead: --strict-config is put first and the application's own -c
  // pair is gone, so its settings cannot compete with the pins.
  const V server = {"--strict-config", "app-server", "--analytics-default-enabled"};
  // A -c pair is dropped only if it is well formed: "=x" and " =x" have no key, "novalue" has no
  // equals sign and a lone "-c" has no value, and each of these refuses the whole invocation. The
  // startup flags are passed on, but --startup-client-info needs a JSON object after it, so null,
  // [] and a missing value are refused. A -c pair after the startup flags is dropped like the
  // others.
  struct Case {
    V in;
    std::optional<V> want;
  } cases[] = {
      {{"--version"}, V{"--version"}},
      {{"--version", "x"}, std::nullopt},
      {{}, std::nullopt},
      {{"-c", "features.code_mode_host=true", "app-server"}, std::nullopt},
      {lead, server},
      {plus({"-c", "model=\"x\"", "-c", "a.b=1"}), server},
      {plus({"-c", "=x"}), std::nullopt},
      {plus({"-c", " =x"}), std::nullopt},
      {plus({"-c", "novalue"}), std::nullopt},
      {plus({"-c"}), std::nullopt},
      {plus({"--other"}), std::nullopt},
      {plus({"-x", "a=b"}), std::nullopt},
      {plus({"--print-startup-config", "--startup-client-info", "{\"name\":\"app\"}", "-c", "x=1"}),
       V{"--strict-config", "app-server", "--analytics-default-enabled", "--print-startup-config",
         "--startup-client-info", "{\"name\":\"app\"}"}},
      {plus({"--print-startup-config", "--startup-client-info", "{}", "--startup-sign-out"}),
       V{"--strict-config", "app-server", "--analytics-default-enabled", "--print-startup-config",
         "--startup-client-info", "{}", "--startup-sign-out"}},
      {plus({"--print-startup-config", "--startup-client-info", "null"}), std::nullopt},
      {plus({"--print-startup-config", "--startup-client-info", "[]"}), std::nullopt},
      {plus({"--print-startup-config", "--startup-client-info"}), std::nullopt},
      {plus({"--print-startup-config", "--client-info", "{}"}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexDesktopProxyArgs(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(IsJSONObjectTest, Table) {
  // Blanks around the object and a repeated key are fine; anything after the closing brace, as in
  // "{}x", is not.
  for (const char* yes : {"{}", " {\"a\":1} ", "{\"a\":1,\"a\":2}"}) EXPECT_TRUE(IsJSONObject(yes));
  for (const char* no : {"null", "[]", "1", "\"x\"", "{", "{}x", ""})
    EXPECT_FALSE(IsJSONObject(no));
}

// Built without the loader, so a test can set fields to values of its own choosing. ModelCatalog,
// Instructions and BrokerToken stay empty, and tests that need them fill them in.
CodexDesktopProxyConfig Governed() {
  CodexDesktopProxyConfig c;
  c.Target = "/t/codex";
  c.BaseURL = "http://127.0.0.1:4000/v1";
  c.Model = "gpt-5.5";
  c.Capabilities = caps::GuardedDevelopment();
  c.MCPCommand = "/usr/bin/kestrova";
  c.MCPArgs = {"--product", "p", "serve"};
  c.Scope = "both";
  c.ApprovalPolicy = "never";
  return c;
}

// Strips the "-c" in front of each pin and returns the key=value texts in order. The number of
// words must be even, because each step also reads words[i + 1].
std::vector<std::string> Items(const std::vector<std::string>& words) {
  std::vector<std::string> items;
  for (size_t i = 0; i < words.size(); i += 2) {
    EXPECT_EQ(words[i], "-c");
    items.push_back(words[i + 1]);
  }
  return items;
}

TEST(CodexDesktopPinsTest, GovernedScopeBoth) {
  CodexDesktopProxyConfig c = Governed();
  c.ModelCatalog = "/run/cat.json";
  c.Instructions = "line one\nline two";
  std::vector<std::string> items = Items(c.PinnedOverrides());
  // The 12 fixed pins of scope "both": 4 for policy, permissions, provider and model, 5 that
  // define the provider and 3 for the MCP server. The feature pins start at index 12. The server's
  // env table sets both credentials to empty strings, so it is not handed the broker token.
  std::vector<std::string> head(items.begin(), items.begin() + 12);
  EXPECT_THAT(head,
              ElementsAre("approval_policy=\"never\"", "default_permissions=\"kestrova-active\"",
                          "model_provider=\"kestrova_codex\"", "model=\"gpt-5.5\"",
                          "model_providers.kestrova_codex.name=\"Kestrova Codex OAuth\"",
                          "model_providers.kestrova_codex.base_url=\"http://127.0.0.1:4000/v1\"",
                          "model_providers.kestrova_codex.wire_api=\"responses\"",
                          "model_providers.kestrova_codex.requires_openai_auth=false",
                          "model_providers.kestrova_codex.env_key=\"KESTROVA_RUN_BROKER_TOKEN\"",
                          "mcp_servers.kestrova.command=\"/usr/bin/kestrova\"",
                          "mcp_servers.kestrova.args=[\"--product\",\"p\",\"serve\"]",
                          "mcp_servers.kestrova.env={ KESTROVA_RUN_GATEWAY_API_KEY=\"\", "
                          "KESTROVA_RUN_BROKER_TOKEN=\"\", KESTROVA_GOVERNED_RUN=\"1\", "
                          "KESTROVA_RUNTIME_ENVIRONMENT_MODE=\"" +
                              c.Capabilities.Environment + "\", KESTROVA_RUNTIME_CAPABILITIES=" +
                              lib::base::TomlBasicString(caps::ToJSON(c.Capabilities)) + " }"));
  const std::vector<std::string> features = c.PinnedFeatures();
  // Two pins follow the features, the catalog and the instructions, and they are there because
  // this test filled in both fields.
  ASSERT_EQ(items.size(), 12 + features.size() + 2);
  for (size_t i = 0; i < features.size(); ++i) {
    EXPECT_EQ(items[12 + i], "features." + features[i] + "=false");
  }
  EXPECT_EQ(items[items.size() - 2], "model_catalog_json=\"/run/cat.json\"");
  // The line break has to appear as the two characters \n, or the pin would spread over two lines.
  EXPECT_EQ(items.back(), "developer_instructions=\"line one\\nline two\"");
}

TEST(CodexDesktopPinsTest, ScopesMcpAndLlm) {
  CodexDesktopProxyConfig mcp = Governed();
  mcp.Scope = "mcp";
  mcp.Model.clear();
  std::vector<std::string> m = Items(mcp.PinnedOverrides());
  // Indexes 0 to 2 are policy, permissions and provider. With no model pin the provider's
  // definition starts at 3, and having neither base_url nor env_key it takes 3 entries, so the MCP
  // server starts at 6. The provider asks for the OpenAI login here, where scope "both" turns it
  // off and names the broker token variable.
  EXPECT_THAT(std::vector<std::string>(m.begin() + 3, m.begin() + 6),
              ElementsAre("model_providers.kestrova_codex.name=\"OpenAI\"",
                          "model_providers.kestrova_codex.wire_api=\"responses\"",
                          "model_providers.kestrova_codex.requires_openai_auth=true"));
  EXPECT_EQ(m[6], "mcp_servers.kestrova.command=\"/usr/bin/kestrova\"");
  // The text "model=" does not occur in "model_provider=", so the provider pin does not trip this
  // check.
  for (const std::string& item : m) EXPECT_THAT(item, Not(HasSubstr("model=")));

  CodexDesktopProxyConfig llm = Governed();
  llm.Scope = "llm";
  for (const std::string& item : Items(llm.PinnedOverrides())) {
    EXPECT_THAT(item, Not(HasSubstr("mcp_servers")));
    // Catalog and instructions are empty in this config, and their pins must then be absent, not
    // written with an empty string.
    EXPECT_THAT(item, Not(HasSubstr("model_catalog_json")));
    EXPECT_THAT(item, Not(HasSubstr("developer_instructions")));
  }
}

TEST(CodexDesktopPinsTest, FeaturesSharedListThenDesktopThenEnvelope) {
  CodexDesktopProxyConfig c = Governed();
  std::vector<std::string> f = c.PinnedFeatures();
  const auto& shared = clientcaps::CodexDesktopDisabledFeatures();
  // Fatal, because the checks below index up to shared.size() + 1.
  ASSERT_GE(f.size(), shared.size() + 2);
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + shared.size()), shared);
  EXPECT_EQ(f[shared.size()], "in_app_chat");
  EXPECT_EQ(f[shared.size() + 1], "in_app_local_automation");
  // A set drops repeats, so equal sizes mean that no feature is listed twice, even where two of
  // the sources name the same one.
  EXPECT_EQ(std::set<std::string>(f.begin(), f.end()).size(), f.size());
  EXPECT_THAT(f, ::testing::Contains("shell_tool"));
  // This envelope switches off nothing further, so exactly the shared list and the two desktop
  // features are left.
  c.Capabilities = caps::ClientDefault();
  EXPECT_EQ(c.PinnedFeatures().size(), shared.size() + 2);
}

// Every quoted pin value comes back from Python's TOML reader as the text it
// was made from.
TEST(CodexDesktopPinsTest, HostileValuesParseWithTomllib) {
  // The NUL is added as a separate char because a string literal converted to std::string ends at
  // its first NUL. The blank after \x1b is needed too: a hex escape takes as many hex digits as
  // follow, so "\x1bdel" would swallow the d and the e.
  const std::string hostile =
      std::string("q\" b\\ t\t bel\a vt\v esc\x1b del\x7f nul") + '\0' + " nl\n é \U0001F680";
  CodexDesktopProxyConfig c = Governed();
  c.Model = hostile;
  c.BaseURL = "http://h/" + hostile;
  c.MCPCommand = "/bin/" + hostile;
  c.MCPArgs = {hostile, "serve"};
  c.ModelCatalog = "/run/" + hostile;
  c.Instructions = hostile;
  c.Capabilities.AdditionalInstructions = hostile;
  std::string doc;
  // One pin a line, so a raw line break inside a value would break the document and fail the
  // parse.
  for (const std::string& item : Items(c.PinnedOverrides())) doc += item + "\n";
  TempDir dir;
  WriteFile(dir.Path() / "pins.toml", doc);
  // Python reads the TOML and prints it as JSON, which gives an independent reader for the
  // quoting: the test does not rely on the project's own code to undo it.
  auto run = lib::testing::RunCommand(
      "python3 -c 'import json,sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\"));"
      "print(json.dumps(d))' " +
      (dir.Path() / "pins.toml").string());
  ASSERT_EQ(run.status, 0) << doc;
  auto d = nlohmann::json::parse(run.out);
  EXPECT_EQ(d["model"], hostile);
  EXPECT_EQ(d["model_providers"]["kestrova_codex"]["base_url"], "http://h/" + hostile);
  EXPECT_EQ(d["mcp_servers"]["kestrova"]["command"], "/bin/" + hostile);
  EXPECT_EQ(d["mcp_servers"]["kestrova"]["args"], nlohmann::json::array({hostile, "serve"}));
  // This value is quoted twice, first as JSON and then as a TOML string. The TOML reader removes
  // only the outer layer, so what comes back is the JSON text and not the object.
  EXPECT_EQ(d["mcp_servers"]["kestrova"]["env"]["KESTROVA_RUNTIME_CAPABILITIES"],
            caps::ToJSON(c.Capabilities));
  EXPECT_EQ(d["mcp_servers"]["kestrova"]["env"]["KESTROVA_RUN_BROKER_TOKEN"], "");
  EXPECT_EQ(d["model_catalog_json"], "/run/" + hostile);
  EXPECT_EQ(d["developer_instructions"], hostile);
  EXPECT_EQ(d["features"]["code_mode"], false);
}

TEST(CodexDesktopChildEnvironmentTest, DropsTheBootstrapAndAddsTheToken) {
  CodexDesktopProxyConfig c = Governed();
  // The bootstrap is matched by prefix, so even the bare "KESTROVA_CODEX_DESKTOP_" goes. The
  // launch credentials are matched by their full name, so KESTROVA_RUN_BROKER_TOKEN_X stays
  // although it begins like one of them.
  const CodexDesktopEnv in = {"PATH=/bin",
                              "KESTROVA_CODEX_DESKTOP_=x",
                              "KESTROVA_CODEX_DESKTOP_MODEL=m",
                              "KESTROVA_RUN_GATEWAY_API_KEY=k",
                              "KESTROVA_RUN_BROKER_TOKEN=old",
                              "KESTROVA_RUN_BROKER_TOKEN_X=kept",
                              "CODEX_HOME=/r/codex-home",
                              "CODEX_APP_SERVER_FORCE_CLI=1"};
  c.BrokerToken = "kvbr_new";
  EXPECT_THAT(
      c.ChildEnvironment(in),
      ElementsAre("PATH=/bin", "KESTROVA_RUN_BROKER_TOKEN_X=kept", "CODEX_HOME=/r/codex-home",
                  "CODEX_APP_SERVER_FORCE_CLI=1", "KESTROVA_RUN_BROKER_TOKEN=kvbr_new"));
  c.BrokerToken.clear();
  // Without a token the old entry is still removed and nothing takes its place. The equals sign in
  // the pattern keeps KESTROVA_RUN_BROKER_TOKEN_X from matching.
  EXPECT_THAT(c.ChildEnvironment(in), Not(::testing::Contains(HasSubstr("BROKER_TOKEN="))));
}

// Derives from BootstrapTest for its target and token file, so that what the writer produces can
// be accepted by the loader.
class CodexDesktopWriterTest : public BootstrapTest {
 protected:
  CodexDesktopEnvironmentInputs Inputs(caps::RuntimeCapabilities c) const {
    return {.CodexHome = "/r/codex-home",
            .CLILink = "/r/proxy/codex",
            .Target = target_,
            .BrokerBase = "http://127.0.0.1:4000/v1",
            .Capabilities = c,
            .Model = "gpt-5.5",
            .AllowedModels = std::vector<std::string>{"gpt-5.4"},
            .Workspace = "/work/project",
            .MCPCommand = "/usr/bin/kestrova",
            .MCPArgsJSON = "[\"--product\",\"p\",\"--env\",\"e\",\"serve\"]",
            .BrokerTokenFile = token_file_,
            .PluginResources = "/r/empty-plugin-resources"};
  }
  // The host environment the writer starts from.
  void Host(std::vector<std::string> env) {
    // The lambda holds its own copy of the list, so it stays valid after this call returns. A
    // second call would end the earlier override before it installs the new one.
    host_.emplace(lib::base::EnvironSeam(), lib::base::EnvironFunc([env] { return env; }));
  }
  // Optional because the override starts in the test body, with a list that differs from test to
  // test, and lasts until the fixture is destroyed.
  std::optional<lib::base::ScopedOverride<lib::base::EnvironFunc>> host_;
};

TEST_F(CodexDesktopWriterTest, OneEntryEachAtTheEndInOrder) {
  caps::RuntimeCapabilities c = caps::GuardedDevelopment();
  c.Environment = caps::kInherit;
  // Each entry tests one rule: CODEX_HOME, the model and the forced CLI flag have to be replaced,
  // and the token, the socket address, the scope and the routes have to vanish. Only HOME should
  // come through unchanged.
  Host({"HOME=/h", "CODEX_HOME=/old", "KESTROVA_RUN_BROKER_TOKEN=secret",
        "CODEX_APP_SERVER_WS_URL=ws://x", "KESTROVA_CODEX_DESKTOP_MODEL=old",
        "KESTROVA_CODEX_DESKTOP_SCOPE=mcp", "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES=[]",
        "CODEX_APP_SERVER_FORCE_CLI=0"});
  CodexDesktopEnv env = CodexDesktopEnvironment(Inputs(c));
  std::vector<std::string> names;
  for (const std::string& e : env) names.push_back(e.substr(0, e.find('=')));
  const std::vector<std::string> tail = {"CODEX_HOME",
                                         "CODEX_CLI_PATH",
                                         "KESTROVA_CODEX_DESKTOP_PROXY_TARGET",
                                         "KESTROVA_CODEX_DESKTOP_BROKER_BASE",
                                         "KESTROVA_CODEX_DESKTOP_MODEL",
                                         "KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS",
                                         "KESTROVA_CODEX_DESKTOP_WORKSPACE",
                                         "KESTROVA_CODEX_DESKTOP_CAPABILITIES",
                                         "KESTROVA_CODEX_DESKTOP_INSTRUCTIONS",
                                         "KESTROVA_CODEX_DESKTOP_APPROVAL_POLICY",
                                         "KESTROVA_CODEX_DESKTOP_MCP_COMMAND",
                                         "KESTROVA_CODEX_DESKTOP_MCP_ARGS",
                                         "KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE",
                                         "CODEX_ELECTRON_SKIP_COMPUTER_USE_CANONICAL_REFRESH",
                                         "CODEX_ELECTRON_BUNDLED_PLUGINS_RESOURCES_PATH",
                                         "CODEX_APP_SERVER_FORCE_CLI"};
  ASSERT_GE(names.size(), tail.size());
  // The writer's own entries are compared from the end, as each is appended after any older one of
  // the same name is removed. An inherited CODEX_HOME therefore does not keep its early position.
  EXPECT_EQ(std::vector<std::string>(names.end() - tail.size(), names.end()), tail);
  // Names ahead of the tail are compared exactly, so an inherited entry that should have been
  // dropped, such as the scope or the routes, would fail here.
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.end() - tail.size()),
              ElementsAre("HOME", "KESTROVA_GOVERNED_RUN", "KESTROVA_RUNTIME_ENVIRONMENT_MODE"));
  EXPECT_THAT(env, ::testing::Contains("KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS=[\"gpt-5.4\"]"));
  EXPECT_THAT(env, ::testing::Contains("CODEX_APP_SERVER_FORCE_CLI=1"));
  EXPECT_THAT(env, ::testing::Contains("KESTROVA_CODEX_DESKTOP_APPROVAL_POLICY=" +
                                       clientcaps::CodexApprovalPolicy(c)));

  // An inherited scope "mcp" must not make this scope "both" launch's model
  // ungoverned.
  ASSERT_OK_AND_ASSIGN(auto cfg, LoadCodexDesktopProxyConfigFrom(env));
  EXPECT_EQ(cfg.Scope, "both");
  EXPECT_EQ(cfg.Model, "gpt-5.5");
  EXPECT_THAT(cfg.AllowedModels, ElementsAre("gpt-5.5", "gpt-5.4"));
  EXPECT_THAT(Items(cfg.PinnedOverrides()), ::testing::Contains("model=\"gpt-5.5\""));
}

TEST_F(CodexDesktopWriterTest, McpOnlyLaunchReadsBack) {
  caps::RuntimeCapabilities c = caps::GuardedDevelopment();
  Host({"PATH=/bin"});
  CodexDesktopEnvironmentInputs in = Inputs(c);
  in.BrokerBase = "";
  in.Model = "";
  in.AllowedModels = std::nullopt;
  in.BrokerTokenFile = "";
  CodexDesktopEnv env = CodexDesktopEnvironment(in);
  // No list is written as the text null and no token file as an empty value: the entries are
  // present in both cases, and the loader has to cope with them under scope "mcp".
  EXPECT_THAT(env, ::testing::Contains("KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS=null"));
  EXPECT_THAT(env, ::testing::Contains("KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE="));
  // The writer's inputs have no scope field, so the scope is added to the finished environment.
  // Without it the loader would assume "both" and refuse the empty broker address and model.
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_SCOPE", "mcp");
  ASSERT_OK_AND_ASSIGN(auto cfg, LoadCodexDesktopProxyConfigFrom(env));
  EXPECT_EQ(cfg.Scope, "mcp");
  EXPECT_TRUE(cfg.AllowedModels.empty());
}

TEST(CodexDesktopRuntimeDirTest, ParentOfCodexHome) {
  TempDir dir;
  fs::create_directories(dir.Path() / "real/codex-home");
  fs::create_symlink(dir.Path() / "real", dir.Path() / "link");
  // An unset and an empty CODEX_HOME both give "". The linked home resolves to the folder behind
  // the link; the expected text goes through canonical as well, since the temporary folder may
  // itself lie behind a link. A home that does not exist cannot be resolved, so its parent is
  // taken from the path as written.
  struct Case {
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {(dir.Path() / "link/codex-home").string(), fs::canonical(dir.Path() / "real").string()},
      {"/no/such/codex-home", "/no/such"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so one case's CODEX_HOME does not carry over into the next.
    lib::testing::ScopedEnv env({{"CODEX_HOME", c.home}});
    EXPECT_EQ(CodexDesktopResolvedRuntimeDir(), c.want) << c.home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
