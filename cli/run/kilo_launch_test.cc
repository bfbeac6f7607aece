/*
 * Checks the values a Kilo launch derives from its credential and scope, without starting Kilo.
 * Each test builds its own fixed credential or parses a scope, changes the fields that matter and
 * compares the result, so the tests share no state. The policy test also passes its policy to the
 * broker's request check, which ties the refusal texts to the policy behind them.
 */
#include "cli/run/kilo_launch.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/broker/broker.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/runtimecaps/capabilities.h"

namespace kestrova::cli::run {
namespace {

TEST(KiloSessionModels, DefaultFirstThenAllowedEachOnce) {
  auto cred = gatewaycred::Credential::Fixed("k", "https://gw");
  cred->allowed_models = {"b", "a", "b", "m"};
  // With no "model" configured the default is still listed, as an empty first entry; the second
  // "b" is dropped and the rest keep their order.
  EXPECT_EQ(kiloSessionModels(*cred), (std::vector<std::string>{"", "b", "a", "m"}));
  cred->config["model"] = "m";
  // The default "m" is also an allowed model, so it moves to the front and isn't repeated at the
  // end.
  EXPECT_EQ(kiloSessionModels(*cred), (std::vector<std::string>{"m", "b", "a"}));
}

TEST(KiloBrokerPolicy, ChatCompletionsWithTheGatewaysPrefix) {
  auto cred = gatewaycred::Credential::Fixed("k", "https://gw");
  cred->config["model"] = "m";
  cred->allowed_models = {"n"};
  cred->capabilities = runtimecaps::LockedDown();
  broker::Policy p = kiloBrokerPolicy(*cred);
  EXPECT_EQ(p.allowed_models, (std::vector<std::string>{"m", "n"}));
  EXPECT_FALSE(p.skip_tool_validation);
  EXPECT_TRUE(p.chat_completions_only);
  EXPECT_EQ(p.tool_prefix, "kestrova_");
  EXPECT_TRUE(p.codex_sign_in_cli.empty());
  // The broker's refusals in a Kilo session name Kilo.
  struct Refusal {
    std::string_view path, body, text;
  };
  // Each request gets one check further: the first fails on its path, the second on a model
  // outside {"m", "n"}, the third on a tool without the "kestrova_" prefix.
  for (const Refusal& r : std::initializer_list<Refusal>{
           {"/v1/responses", "{}", "managed Kilo endpoint is not allowed"},
           {"/v1/chat/completions", R"({"model":"gpt"})", "managed Kilo model is not allowed"},
           {"/v1/chat/completions",
            R"({"model":"m","tools":[{"type":"function","function":{"name":"bash"}}]})",
            R"(managed Kilo tool "bash" is not allowed)"},
       }) {
    lib::base::Status st = broker::ValidateCodexRequest("POST", r.path, r.body, p);
    // Stops the test here on an unexpected success, since the next line reads an error that only a
    // failed status holds.
    ASSERT_FALSE(st.has_value()) << r.body;
    EXPECT_EQ(st.error().Message(), r.text);
  }
  cred->capabilities = runtimecaps::GuardedDevelopment();
  EXPECT_TRUE(kiloBrokerPolicy(*cred).skip_tool_validation);
}

TEST(KiloScopeRefusal, OnlyToolTrafficScope) {
  // A status with a value means the scope isn't refused.
  EXPECT_TRUE(kiloScopeRefusal(governance::Parse("both")).has_value());
  EXPECT_TRUE(kiloScopeRefusal(governance::Parse("llm")).has_value());
  auto st = kiloScopeRefusal(governance::Parse("mcp"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "Kilo Code is not available when your organization's Tellan setting governs tool "
            "traffic only, because Kestrova runs Kilo on the Kestrova model provider. Use Claude "
            "Code, Codex, Claude Desktop or Codex Desktop, or ask your Kestrova admin about the "
            "Tellan setting");
}

TEST(KiloMCPCommand, NoneUnderScopeLLM) {
  auto cred = gatewaycred::Credential::Fixed("k", "https://gw");
  EXPECT_EQ(kiloMCPCommand(*cred, "/bin/kestrova"), "/bin/kestrova");
  cred->capabilities.WithoutKestrovaMCP = true;
  EXPECT_EQ(kiloMCPCommand(*cred, "/bin/kestrova"), "");
}

}  // namespace
}  // namespace kestrova::cli::run
