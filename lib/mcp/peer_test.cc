// Against real peers: the TypeScript SDK's client drives our server, and our
// clients talk to the reference server "everything" over each transport.

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "lib/mcp/client.h"
#include "lib/mcp/http_transports.h"
#include "lib/mcp/peer_util.h"

namespace kestrova::lib::mcp {
namespace {

using base::Context;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test/peers";
const fs::path kEverything =
    kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

TEST(SdkClientPeerTest, DrivesOurServer) {
  fs::path server = fs::path(KESTROVA_BINARY_DIR) / "lib/mcp/lib_mcp_test_server";
  ASSERT_TRUE(fs::exists(server)) << server;
  testing::Child node = testing::Spawn(
      {"node", fs::path(KESTROVA_TESTDATA_DIR) / "sdk_client_driver.mjs", server.string()},
      {"PEERS_DIR=" + kPeers.string()});
  ASSERT_TRUE(node);
  close(node.in);
  std::string out = testing::ReadAll(node.out);
  close(node.out);
  proc::ProcessState state = node.process->Wait();
  ASSERT_TRUE(state.Success()) << state.String() << "\n" << out;
  auto parsed = ParseJson(out);
  ASSERT_TRUE(parsed) << out;
  const Json& r = *parsed;

  EXPECT_EQ(r["versions"].dump(),
            R"({"2025-11-25":"2025-11-25","2025-06-18":"2025-06-18","2025-03-26":"2025-03-26",)"
            R"("2024-11-05":"2024-11-05","2099-01-01":"2025-11-25"})");
  EXPECT_EQ(r["serverInfo"]["name"], "kestrova-test-server");
  EXPECT_EQ(r["instructions"], "test instructions");
  EXPECT_EQ(r["capabilities"]["tools"]["listChanged"], true);

  EXPECT_EQ(r["tools"].dump(),
            R"(["block","cancelled","echo","fail","login","peak","refuse","slow","swap"])");
  EXPECT_EQ(r["echoTool"]["annotations"]["destructiveHint"], true);
  EXPECT_EQ(r["echo"]["content"][0]["text"], "hello");

  EXPECT_EQ(r["fail"]["isMcpError"], true);
  EXPECT_EQ(r["fail"]["code"], kInternalError);
  EXPECT_EQ(r["fail"]["message"], "MCP error -32603: provider exploded");
  EXPECT_EQ(r["refuse"]["isError"], true);
  EXPECT_EQ(r["refuse"]["content"][0]["text"], "refused by policy");

  EXPECT_EQ(r["login"]["content"][0]["text"], "accept");
  EXPECT_EQ(r["elicitParams"]["mode"], "url");
  EXPECT_EQ(r["elicitParams"]["url"], "https://login.kestrova.localhost/authorize");

  EXPECT_GE(r["listChanged"].get<int>(), 1);
  EXPECT_NE(r["toolsAfterSwap"].dump().find("\"added\""), std::string::npos);

  EXPECT_EQ(r["abort"], "rejected");
  EXPECT_EQ(r["cancelled"], "1");

  EXPECT_EQ(r["slowDone"], 20);
  EXPECT_EQ(r["peak"], 5);  // the pool, full but never over
}

// The conformance runner's client scenarios over streamable HTTP. Its
// remaining client scenarios test OAuth, form-mode elicitation and resuming a
// standalone GET stream, which this library does not offer.
TEST(ConformancePeerTest, ClientScenarios) {
  fs::path driver = fs::path(KESTROVA_BINARY_DIR) / "lib/mcp/lib_mcp_conformance_client";
  ASSERT_TRUE(fs::exists(driver)) << driver;
  for (const char* scenario : {"initialize", "tools_call"}) {
    testing::Child runner = testing::Spawn(
        {"node", "--import",
         (fs::path(KESTROVA_TESTDATA_DIR) / "conformance/register.mjs").string(),
         (kPeers / "node_modules/@modelcontextprotocol/conformance/dist/index.js").string(),
         "client", "--command", driver.string(), "--scenario", scenario});
    ASSERT_TRUE(runner);
    close(runner.in);
    std::string out = testing::ReadAll(runner.out);
    close(runner.out);
    proc::ProcessState state = runner.process->Wait();
    // The runner reports on standard error and exits 1 when a check fails.
    EXPECT_TRUE(state.Success()) << scenario << ": " << state.String();
  }
}

// Any HTTP answer means the server listens; false once `child` (when
// given) has exited without one.
bool WaitReady(const std::string& url, testing::Child* child = nullptr) {
  net::Client http;
  for (int i = 0; i < 150; ++i) {
    if (child != nullptr && child->process->TryWait()) return false;
    base::ScopedContext probe(base::WithTimeout(Context::Background(), 500ms));
    auto res = http.Do(probe.ctx(), {.method = "HEAD", .url = url});
    if (res) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

testing::Child StartEverything(const std::string& mode, int port) {
  return testing::Spawn({"node", kEverything.string(), mode}, {"PORT=" + std::to_string(port)},
                        /*pipes=*/false);
}

// server-everything takes its port on the command line, so it cannot pick
// its own: one is drawn at random below the kernel's range for outgoing
// connections, and a child that ends without answering (its SSE mode exits
// quietly when the port is taken) is started again on another, a bounded
// number of times. `*port` is the port it listens on.
testing::Child StartEverythingOnSomePort(const std::string& mode, const std::string& ready_path,
                                         int* port) {
  constexpr int kPortTries = 10;
  static std::mt19937 gen(std::random_device{}());
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    *port = std::uniform_int_distribution<int>(20000, 32000)(gen);
    testing::Child child = StartEverything(mode, *port);
    if (!child) return child;
    if (WaitReady("http://127.0.0.1:" + std::to_string(*port) + ready_path, &child)) return child;
    testing::Stop(child);
  }
  return {};
}

void ListAndEcho(Client& client) {
  auto ctx = Context::Background();
  ASSERT_TRUE(client.Start(ctx));
  auto init = client.Initialize(
      ctx, {.protocol_version = "2026-07-28", .client_info = {"kestrova-gateway", "0.1.0"}});
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->protocol_version, "2025-11-25");  // the server's answer is accepted
  auto tools = client.ListAllTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  bool has_echo = false;
  for (const Tool& t : *tools) has_echo |= t.name == "echo";
  EXPECT_TRUE(has_echo);
  auto echo = client.CallTool(ctx, {.name = "echo", .arguments = {{"message", "hi"}}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->content.at(0).text, "Echo: hi");
}

TEST(EverythingPeerTest, Stdio) {
  testing::Child child = testing::Spawn({"node", kEverything.string(), "stdio"});
  ASSERT_TRUE(child);
  auto client = NewStdioClient(child.out, child.in);
  ListAndEcho(*client);
  EXPECT_TRUE(client->Close());
  testing::Stop(child);
}

TEST(EverythingPeerTest, LegacySse) {
  int port = 0;
  testing::Child child = StartEverythingOnSomePort("sse", "/message", &port);
  ASSERT_TRUE(child);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = NewSseClient(base + "/sse");
  ASSERT_TRUE(client);
  ListAndEcho(**client);
  EXPECT_TRUE((*client)->Close());
  testing::Stop(child);
}

TEST(EverythingPeerTest, StreamableHttpAndARestartEndsTheSession) {
  int port = 0;
  testing::Child child = StartEverythingOnSomePort("streamableHttp", "/mcp", &port);
  ASSERT_TRUE(child);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto client = NewStreamableHttpClient(url);
  ASSERT_TRUE(client);
  ListAndEcho(**client);

  // Concurrent calls share the session.
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto r = (*client)->CallTool(Context::Background(),
                                   {.name = "echo", .arguments = {{"message", std::to_string(i)}}});
      return r && r->content.at(0).text == "Echo: " + std::to_string(i);
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());

  testing::Stop(child);
  auto down =
      (*client)->CallTool(Context::Background(), {.name = "echo", .arguments = {{"message", "x"}}});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(net::kErrConnectionRefused)) << down.error().Message();

  child = StartEverything("streamableHttp", port);
  ASSERT_TRUE(WaitReady(url));
  auto gone =
      (*client)->CallTool(Context::Background(), {.name = "echo", .arguments = {{"message", "x"}}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrSessionTerminated)) << gone.error().Message();
  EXPECT_TRUE((*client)->Close());
  testing::Stop(child);
}

}  // namespace
}  // namespace kestrova::lib::mcp
