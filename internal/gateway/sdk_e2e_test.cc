// The TypeScript SDK's client (StdioClientTransport) against a gateway
// assembled by sdk_test_server.cc over real providers and the fake
// platform: the wire form of every kind of answer the gateway gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/mcp/peer_util.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test/peers";

// Tries up to 1000 times with 10 ms between tries, so a condition that stays false takes at least
// ten seconds to fail. `cond` may run many times and has to bear repetition.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The one text item of a refusal, which must carry the error flag.
std::string Refusal(const json& r) {
  // The default is false, so an answer without the flag fails here as well.
  EXPECT_EQ(r.value("isError", false), true) << r.dump();
  EXPECT_EQ(r["content"].size(), 1u) << r.dump();
  return r["content"][0].value("text", "");
}

std::string Text(const json& r) {
  // The default is the failing value: a successful answer has to carry isError as an explicit
  // false, not leave it out.
  EXPECT_EQ(r.value("isError", true), false) << r.dump();
  return r["content"][0].value("text", "");
}

class SdkGatewayTest : public test::platform::PlatformSuite {};

// Runs one Node process, which gets the server binary's path as its argument, and reads its whole
// output as a single JSON object. The checks below look at members of that object by name, and the
// last ones at the audit records the platform received.
TEST_F(SdkGatewayTest, SdkClientOverStdio) {
  // The ids have to equal those in the RegisteredIDs table of sdk_test_server.cc, which maps slugs
  // to them. The two decisions drive the refusal of git_push and the approval steps of shell_exec;
  // the other tools have no decision set here.
  ASSERT_OK(PatchState(R"({"orgs":{"acme":{
    "servers":[{"id":"acme-srv-shell","slug":"shell","name":"Shell","runtime":{"kind":"embedded"}},
               {"id":"acme-srv-git","slug":"git","name":"Git","runtime":{"kind":"embedded"}},
               {"id":"acme-srv-everything","slug":"everything","name":"Everything","runtime":{"kind":"managed_local_mcp"}},
               {"id":"acme-srv-flaky","slug":"flaky","name":"Flaky","runtime":{"kind":"embedded"}}],
    "policy":{"decisions":{"git/git_push":"BLOCKED","shell/shell_exec":"NEEDS_APPROVAL"}}}}})"));
  // The fake never rewrites an input; this answer does, for one call.
  ASSERT_OK(Fault(R"({"path":"/api/proxy/v1/local-tool-dlp/tool-input","status":200,
                      "body_contains":"rewrite-me","headers":{"x-kestrova-local-tool-dlp":"1"},
                      "body":"{\"action\":\"rewrite\",\"arguments\":{\"message\":\"[scrubbed]\"},\"result\":null}"})"));
  // The DLP service is down for git's server.
  ASSERT_OK(Fault(R"({"path":"/api/proxy/v1/local-tool-dlp/resolve","status":503,
                      "body_contains":"acme-srv-git","body":"unavailable"})"));
  ASSERT_OK_AND_ASSIGN(std::string token, MachineToken());
  // Replaced rather than added: the child reads the first of two.
  lib::testing::ScopedEnv ca({{"SSL_CERT_FILE", Platform().CAFile()}});

  const fs::path server =
      fs::path(KESTROVA_BINARY_DIR) / "internal/gateway/internal_gateway_sdk_server";
  // Stops with the path in the message when the server has not been built, rather than with a
  // failure inside the driver.
  ASSERT_TRUE(fs::exists(server)) << server;
  // The KESTROVA_TEST_ values and KESTROVA_BLOCKED_COMMANDS are what main in sdk_test_server.cc
  // reads from its environment. The single pattern rm:* is the one quoted in the deniedCommand
  // answer.
  lib::mcp::testing::Child node = lib::mcp::testing::Spawn(
      {"node", (fs::path(KESTROVA_TESTDATA_DIR) / "sdk_gateway_driver.mjs").string(),
       server.string()},
      {"PEERS_DIR=" + kPeers.string(), "KESTROVA_TEST_ORG_URL=" + Platform().OrgURL("acme"),
       "KESTROVA_TEST_TOKEN=" + token,
       "KESTROVA_TEST_EVERYTHING=" +
           (kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(),
       R"(KESTROVA_BLOCKED_COMMANDS=["rm:*"])"});
  ASSERT_TRUE(node);
  // The driver gets no input; closing this end lets it see end of file.
  close(node.in);
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
  // Wait would then not return.
  const std::string out = lib::mcp::testing::ReadAll(node.out);
  close(node.out);
  auto state = node.process->Wait();
  ASSERT_TRUE(state.Success()) << state.String() << "\n" << out;
  const json r = json::parse(out);

  EXPECT_EQ(r["serverInfo"]["name"], "Kestrova Gateway");
  EXPECT_EQ(r["serverInfo"]["version"], "0.1.0");
  // Passes when the member is false or absent; for prompts, the next check needs an explicit true.
  EXPECT_NE(r["capabilities"]["tools"].value("listChanged", false), true);
  EXPECT_EQ(r["capabilities"]["prompts"]["listChanged"], true);
  std::ifstream golden(fs::path(KESTROVA_TESTDATA_DIR) / "meta_tools.json");
  // Compares the whole tool list, so a new tool, a changed description or another order of tools
  // fails, while the order of keys within an object does not matter.
  EXPECT_EQ(r["tools"], json::parse(golden)) << r["tools"].dump(2);

  EXPECT_EQ(Text(r["echo"]), "Echo: hello");

  const json preview = json::parse(Text(r["preview"]));
  // rfind with position 0 can match just at the start, which makes this a prefix test; the rest of
  // the summary is left open.
  EXPECT_EQ(preview["audit"]["summary"].get<std::string>().rfind("Approval needed: ", 0), 0u);
  EXPECT_EQ(preview["audit"]["server_id"], "shell");
  const json token_answer = json::parse(Text(r["token"]));
  // Six hours in seconds, 6 * 3600, the lifetime the server gives its confirmation store.
  EXPECT_EQ(token_answer["expires_in_seconds"], 21600);
  EXPECT_NE(Text(r["confirmedRun"]).find("approved-run"), std::string::npos);
  const std::string spent =
      "confirmation token not found or expired — call confirm_action to get a new token";
  // The confirmed run has used up the token, so a repeat is refused.
  EXPECT_EQ(Refusal(r["secondUse"]), spent);
  // The message names the same server and tool twice because just the arguments differ. The check
  // after it expects the text for a spent token, so a mismatched call uses the token up too.
  EXPECT_EQ(Refusal(r["changedArgs"]),
            "token was issued for shell/shell_exec, not this exact shell/shell_exec call");
  EXPECT_EQ(Refusal(r["afterChanged"]), spent);

  // The echoed text is the replacement argument from the first fault above, which shows that the
  // tool ran with the rewritten input and not with the caller's.
  EXPECT_EQ(Text(r["dlpRewrite"]), "Echo: [scrubbed]");
  EXPECT_EQ(Refusal(r["dlpRefuse"]),
            "Blocked by DLP: the input of echo contains a secret (sk-live-...)");
  // Checked by prefix, as the text after it is the cause of the failed evaluation. The 503 fault
  // above affects git's server, so the call is withheld rather than let through.
  EXPECT_EQ(Refusal(r["dlpDown"])
                .rfind("Tool call 'git_status' withheld — DLP could not be evaluated: ", 0),
            0u)
      << r["dlpDown"].dump();

  // A failing provider call reaches the client as a JSON-RPC error and not as a tool result with
  // isError set, so Refusal cannot be used. The SDK puts "MCP error -32603: " before the
  // provider's own text.
  EXPECT_EQ(r["providerFails"]["error"]["code"], -32603) << r["providerFails"].dump();
  EXPECT_EQ(r["providerFails"]["error"]["message"], "MCP error -32603: upstream exploded");
  EXPECT_EQ(Refusal(r["unknownServer"]), "server \"nowhere\" not found");
  EXPECT_EQ(Refusal(r["unknownTool"]),
            "tool \"git_frobnicate\" not found on server \"git\" — this is NOT a policy denial; "
            "call search_tools or describe_tools to find the correct tool name, and do not retry "
            "\"git_frobnicate\"");
  EXPECT_EQ(Refusal(r["blocked"]), "git_push is blocked by your organization's policy");
  EXPECT_EQ(Refusal(r["deniedCommand"]),
            "This command is blocked by your organization's Kestrova launch profile (denied "
            "pattern \"rm:*\"). Do not retry it or work around it; tell the user the command is "
            "blocked and ask an admin if it is needed.");
  EXPECT_EQ(Refusal(r["missing"]), "slug and tool are required");

  // The platform got the audit records, with the record's keys.
  json echo, boom;
  // Records can reach the platform after the driver has ended, hence the polling. A later match
  // overwrites an earlier one, so `echo` ends as the last such record in the list; both stay null
  // until found.
  ASSERT_TRUE(Eventually([&] {
    auto records = json::parse(*Platform().Admin("GET", "/records"));
    for (const auto& a : records["audit"]) {
      if (a["report"]["tool_name"] == "echo") echo = a["report"];
      if (a["report"]["tool_name"] == "boom") boom = a["report"];
    }
    return !echo.is_null() && !boom.is_null();
  }));
  // Compares the complete key set, so a key added to the record of a successful call fails here.
  // That set has no error_message, which the failed call below does carry.
  std::vector<std::string> keys;
  for (auto it = echo.begin(); it != echo.end(); ++it) keys.push_back(it.key());
  // Read back as a sorted table: the set of keys, not their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "execution_time", "mcp_server_id",
                                            "mcp_server_name", "policy_revision", "status",
                                            "tool_name"}));
  EXPECT_EQ(boom["status"], "error");
  EXPECT_EQ(boom["error_message"], "upstream exploded");
}

}  // namespace
}  // namespace kestrova::gateway
