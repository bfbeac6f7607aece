// The TypeScript SDK's client against the warming and the degraded gateway
// (start_sdk_server.cc) with the fake platform: the warming set answered
// from memory while the platform is slow, the list-changed notice and the
// full set; the sign-in through a URL-mode elicitation and a fake
// `xdg-open`, and the one upgrade.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/gateway/instructions.h"
#include "lib/mcp/peer_util.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test/peers";

std::vector<std::string> MetaNames() {
  return {"confirm_action", "describe_tools", "execute_tool",     "help",
          "list_servers",   "list_tools",     "reconnect_server", "search_tools"};
}

class StartSdkTest : public test::platform::PlatformSuite {
 protected:
  json Drive(const std::string& mode, std::vector<std::string> env) {
    const fs::path server =
        fs::path(KESTROVA_BINARY_DIR) / "internal/gateway/internal_gateway_start_sdk_server";
    EXPECT_TRUE(fs::exists(server)) << server;
    env.push_back("PEERS_DIR=" + kPeers.string());
    env.push_back("KESTROVA_TEST_REALM=" + Platform().RealmURL());
    env.push_back("KESTROVA_TEST_MCP_DOMAIN=" + Platform().MCPDomain());
    env.push_back("KESTROVA_TEST_RUNS=" + (tmp_.Path() / "runs").string());
    lib::testing::ScopedEnv ca({{"SSL_CERT_FILE", Platform().CAFile()}});
    lib::mcp::testing::Child node = lib::mcp::testing::Spawn(
        {"node", (fs::path(KESTROVA_TESTDATA_DIR) / "sdk_start_driver.mjs").string(), mode,
         server.string()},
        env);
    EXPECT_TRUE(node);
    if (!node) return json();
    close(node.in);
    const std::string out = lib::mcp::testing::ReadAll(node.out);
    close(node.out);
    auto state = node.process->Wait();
    EXPECT_TRUE(state.Success()) << state.String() << "\n" << out;
    return json::parse(out, nullptr, false);
  }
  int Runs() {
    std::error_code ec;
    if (!fs::exists(tmp_.Path() / "runs", ec)) return 0;
    std::string text = lib::testing::ReadFile(tmp_.Path() / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  lib::testing::TempDir tmp_;
  // Each test its own credential file and caches (the children inherit it).
  lib::testing::ScopedEnv home_{{{"HOME", tmp_.Path().string()}}};
};

TEST_F(StartSdkTest, GovernedRunAnswersAtOnceThenSwapsInTheFullSet) {
  // A slow identity service: the bootstrap's sign-in waits on it.
  ASSERT_OK(Fault(R"({"path":"/realms/kestrova/protocol/openid-connect/token","delay_ms":700})"));
  const json r = Drive("warming", {"KESTROVA_GOVERNED_RUN=1",
                                   "KESTROVA_TEST_RELEASE=" + (tmp_.Path() / "release").string()});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(r["firstList"], json(MetaNames()));
  EXPECT_EQ(
      r["warmingCall"]["content"][0]["text"],
      R"({"message":"Kestrova Gateway is still starting up (auth + sync). Retry in a few seconds.","status":"warming"})");
  EXPECT_NE(r["warmingCall"].value("isError", false), true);
  EXPECT_EQ(r["notified"], true);
  std::vector<std::string> full = MetaNames();
  full.push_back("shell_exec");
  std::sort(full.begin(), full.end());
  EXPECT_EQ(r["fullList"], json(full));
  const json& props = r["shellExec"]["inputSchema"]["properties"];
  EXPECT_TRUE(props.contains("confirmed")) << r["shellExec"].dump();
  EXPECT_TRUE(props.contains("confirmation_token"));
  EXPECT_TRUE(props.contains("command"));
  // No credentials, so the router's instructions are not there: the
  // locked-down text alone.
  EXPECT_EQ(r["instructions"], InstructionsFor(std::nullopt, false, LockedDownView()));
  EXPECT_EQ(Runs(), 1);
}

TEST_F(StartSdkTest, AuthenticateElicitsInUrlModeAndUpgradesOnce) {
  const fs::path bin = tmp_.Path() / "bin";
  fs::create_directories(bin);
  lib::testing::WriteFile(bin / "xdg-open", fmt::format(R"SH(#!/bin/bash
c() {{ curl -sS --max-time 20 --cacert '{ca}' -b '{out}/jar' -c '{out}/jar' "$@"; }}
url="$1"
for i in $(seq 1 10); do
  case "$url" in http://127.0.0.1:*) break;; esac
  url=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
  [ -n "$url" ] || exit 1
done
page=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
[ -z "$page" ] || c -o /dev/null "$page"
touch '{out}/browsed'
)SH",
                                                        fmt::arg("ca", Platform().CAFile()),
                                                        fmt::arg("out", tmp_.Path().string())));
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // Replaced rather than added: the child reads the first of two.
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  lib::testing::ScopedEnv browser({{"PATH", bin.string() + ":" + path}});
  const json r = Drive("degraded", {});
  ASSERT_TRUE(r.is_object());
  std::vector<std::string> before = MetaNames();
  std::erase(before, "reconnect_server");
  before.push_back("authenticate");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(r["firstList"], json(before));

  ASSERT_EQ(r["elicitations"].size(), 1u) << r.dump();
  const json& e = r["elicitations"][0];
  EXPECT_EQ(e["mode"], "url");
  const std::string url = e["url"];
  EXPECT_EQ(url.rfind(Platform().RealmURL() + "/protocol/openid-connect/auth?", 0), 0u) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
  EXPECT_NE(url.find("code_challenge="), std::string::npos);
  EXPECT_EQ(e["elicitationId"].get<std::string>().size(), 32u);
  // The browser may still be loading the result page when the sign-in ends.
  bool browsed = false;
  for (int i = 0; i < 500 && !(browsed = fs::exists(tmp_.Path() / "browsed")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(browsed);

  const json answer = json::parse(r["authenticate"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(answer["status"], "ready") << answer.dump();
  EXPECT_EQ(Runs(), 1);
  std::vector<std::string> full = MetaNames();
  full.push_back("shell_exec");
  std::sort(full.begin(), full.end());
  EXPECT_EQ(r["fullList"], json(full));
}

}  // namespace
}  // namespace kestrova::gateway
