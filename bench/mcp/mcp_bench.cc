// tools/call round trips over stdio to a trivial handler: our server
// (lib_mcp_test_server) beside one written with the TypeScript SDK, in one
// run, both driven by our stdio client. Prints p50, p99 and calls per second
// for 10,000 sequential calls and for 10,000 calls from 32 threads.
//
//   build/mcp/bench/mcp/bench_mcp [calls]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/mcp/client.h"
#include "lib/mcp/peer_util.h"

using namespace kestrova::lib;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50_us = 0, p99_us = 0, calls_per_s = 0;
  int failures = 0;
};

Figures Summarise(std::vector<double>& lat_us, double seconds, int failures) {
  std::sort(lat_us.begin(), lat_us.end());
  Figures f;
  f.failures = failures;
  if (lat_us.empty()) return f;
  f.p50_us = lat_us[lat_us.size() / 2];
  f.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  f.calls_per_s = lat_us.size() / seconds;
  return f;
}

Figures Run(mcp::Client& client, int calls, int threads) {
  std::vector<std::vector<double>> per(threads);
  std::atomic<int> next{0}, failures{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      mcp::CallToolRequest req{.name = "echo", .arguments = {{"text", "ping"}}};
      while (next.fetch_add(1) < calls) {
        auto t0 = Clock::now();
        auto r = client.CallTool(base::Context::Background(), req);
        auto t1 = Clock::now();
        if (!r || r->content.empty() || r->content[0].text != "ping") {
          ++failures;
          continue;
        }
        per[t].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& th : pool) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return Summarise(all, seconds, failures.load());
}

bool Bench(const char* label, const std::vector<std::string>& argv, const std::string& env, int calls) {
  mcp::testing::Child child = mcp::testing::Spawn(argv, {env});
  if (!child) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    return false;
  }
  auto client = mcp::NewStdioClient(child.out, child.in);
  auto ctx = base::Context::Background();
  if (!client->Start(ctx) ||
      !client->Initialize(ctx, {.protocol_version = "2025-06-18", .client_info = {"bench", "1"}})) {
    std::fprintf(stderr, "%s: initialize failed\n", label);
    (void)mcp::testing::Stop(child, SIGKILL);
    return false;
  }
  (void)Run(*client, 500, 4);  // warm-up
  for (int threads : {1, 32}) {
    Figures f = Run(*client, calls, threads);
    std::printf("%-14s %-11s %8d %10.1f %10.1f %12.0f %8d\n", label,
                threads == 1 ? "sequential" : "32-parallel", calls, f.p50_us, f.p99_us,
                f.calls_per_s, f.failures);
  }
  (void)client->Close();
  (void)child.process->Wait();  // ends at the end of its input
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::printf("%-14s %-11s %8s %10s %10s %12s %8s\n", "server", "load", "calls", "p50 us",
              "p99 us", "calls/s", "failed");
  bool ok = Bench("lib/mcp", {KESTROVA_MCP_TEST_SERVER}, "KESTROVA_BENCH=1", calls);
  ok &= Bench("typescript-sdk", {"node", KESTROVA_SOURCE_DIR "/bench/mcp/sdk_server.mjs"},
              "PEERS_DIR=" KESTROVA_SOURCE_DIR "/test/peers", calls);
  return ok ? 0 : 1;
}
