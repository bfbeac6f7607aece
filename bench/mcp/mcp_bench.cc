// tools/call round trips over stdio to a trivial handler: our server
// (lib_mcp_test_server) beside one written with the TypeScript SDK, in one
// run, both driven by our stdio client. For 50,000 sequential calls and for
// 50,000 calls from 32 threads (fewer last well under a second for ours,
// too short for steady figures) it prints p50, p99, calls per second, and
// per call: the server's CPU time and voluntary context switches (summed
// over its threads from /proc) and our client's CPU time and voluntary
// switches (getrusage, the whole benchmark process).
// Wall-clock figures are noisy on a shared machine; the CPU and switch
// counts much less so.
//
//   build/test/bench/mcp/bench_mcp [calls] [label=server-path ...]
//   build/test/bench/mcp/bench_mcp --line-reader [MiB]   # one long line
//   build/test/bench/mcp/bench_mcp --pipe-floor [calls]  # a bare echo child
//
// Extra label=path arguments add stdio servers to the run (an older build of
// lib_mcp_test_server, say, for before/after figures from one run);
// BENCH_THREADS=N runs only the load of N threads (1 for sequential);
// BENCH_PAUSE_US=N spaces each thread's calls N µs apart.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/mcp/client.h"
#include "lib/mcp/fd_io.h"
#include "lib/mcp/peer_util.h"

using namespace kestrova::lib;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
  double cpu_us = 0;     // user + system
  double voluntary = 0;  // voluntary context switches
};

// A process's CPU time and voluntary switches, summed over its live threads.
Usage ProcessUsage(pid_t pid) {
  Usage u;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return u;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string task = dir + "/" + e->d_name;
    std::ifstream sched(task + "/schedstat");
    double ns = 0;
    if (sched >> ns) u.cpu_us += ns / 1000.0;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        u.voluntary += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(d);
  return u;
}

Usage SelfUsage() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {.cpu_us = us(r.ru_utime) + us(r.ru_stime), .voluntary = static_cast<double>(r.ru_nvcsw)};
}

struct Figures {
  double p50_us = 0, p99_us = 0, calls_per_s = 0;
  double server_cpu_us = 0, server_vcsw = 0, client_cpu_us = 0, client_vcsw = 0;
  int failures = 0;
};

Figures Run(mcp::Client& client, pid_t server, int calls, int threads,
            std::chrono::microseconds pause = {}) {
  std::vector<std::vector<double>> per(threads);
  std::atomic<int> next{0}, failures{0};
  Usage s0 = ProcessUsage(server), c0 = SelfUsage();
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      mcp::CallToolRequest req{.name = "echo", .arguments = {{"text", "ping"}}};
      while (next.fetch_add(1) < calls) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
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
  Usage s1 = ProcessUsage(server), c1 = SelfUsage();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures.load();
  if (all.empty()) return f;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.calls_per_s = all.size() / seconds;
  f.server_cpu_us = (s1.cpu_us - s0.cpu_us) / calls;
  f.server_vcsw = (s1.voluntary - s0.voluntary) / calls;
  f.client_cpu_us = (c1.cpu_us - c0.cpu_us) / calls;
  f.client_vcsw = (c1.voluntary - c0.voluntary) / calls;
  return f;
}

bool Bench(const std::string& label, const std::vector<std::string>& argv, const std::string& env,
           int calls) {
  mcp::testing::Child child = mcp::testing::Spawn(argv, {env});
  if (!child) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    return false;
  }
  auto client = mcp::NewStdioClient(child.out, child.in);
  auto ctx = base::Context::Background();
  if (!client->Start(ctx) ||
      !client->Initialize(ctx, {.protocol_version = "2025-06-18", .client_info = {"bench", "1"}})) {
    std::fprintf(stderr, "%s: initialize failed\n", label.c_str());
    (void)mcp::testing::Stop(child, SIGKILL);
    return false;
  }
  (void)Run(*client, child.process->Pid(), 500, 4);  // warm-up
  std::vector<int> loads = {1, 32};
  if (const char* only = std::getenv("BENCH_THREADS")) loads = {std::atoi(only)};
  // BENCH_PAUSE_US=N: each call waits N µs first, as an agent's calls
  // arrive apart (the figures per call then include the idle time's cost).
  std::chrono::microseconds pause{0};
  if (const char* p = std::getenv("BENCH_PAUSE_US"))
    pause = std::chrono::microseconds(std::atoi(p));
  for (int threads : loads) {
    Figures f = Run(*client, child.process->Pid(), calls, threads, pause);
    std::printf("%-16s %-11s %7d %9.1f %9.1f %9.0f %11.1f %10.2f %11.1f %10.2f %7d\n",
                label.c_str(),
                threads == 1 ? "sequential" : (std::to_string(threads) + "-parallel").c_str(),
                calls, f.p50_us, f.p99_us, f.calls_per_s, f.server_cpu_us, f.server_vcsw,
                f.client_cpu_us, f.client_vcsw, f.failures);
    std::fflush(stdout);
  }
  (void)client->Close();
  (void)child.process->Wait();  // ends at the end of its input
  return true;
}

// One long line through a pipe into LineReader, then a short one: how long
// until each is returned (or refused) and how much memory the process grew.
void BenchLineReader(const char* label, size_t line_bytes) {
  int p[2];
  if (pipe(p) != 0) return;
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  std::thread writer([&] {
    std::string chunk(1 << 20, 'a');
    for (size_t left = line_bytes; left > 0;) {
      size_t n = std::min(left, chunk.size());
      if (!mcp::internal::WriteAll(p[1], std::string_view(chunk).substr(0, n))) break;
      left -= n;
    }
    (void)mcp::internal::WriteAll(p[1], "\n{\"after\":1}\n");
    close(p[1]);
  });
  auto t0 = Clock::now();
  mcp::internal::LineReader reader(p[0]);
  auto first = reader.Next();
  auto t1 = Clock::now();
  auto second = reader.Next();
  auto t2 = Clock::now();
  writer.join();
  close(p[0]);
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  std::printf("%-22s %12zu %-10s %10.1f %10.1f %12ld\n", label, line_bytes,
              first ? "read" : "refused",
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              std::chrono::duration<double, std::milli>(t2 - t0).count(),
              (after.ru_maxrss - before.ru_maxrss) / 1024);
  (void)second;
}

// The machine's floor for the same round trip: a child that only echoes
// each line back with poll, read and write over the same kind of pipes,
// no JSON. Its CPU per round trip is what the kernel alone costs a server.
void BenchPipeFloor(int calls) {
  int req[2], ans[2];
  if (pipe(req) != 0 || pipe(ans) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(req[1]);
    close(ans[0]);
    char buf[65536];
    for (;;) {
      pollfd f{req[0], POLLIN, 0};
      (void)poll(&f, 1, -1);
      ssize_t n = read(req[0], buf, sizeof buf);
      if (n <= 0) _exit(0);
      if (!mcp::internal::WriteAll(ans[1], std::string_view(buf, static_cast<size_t>(n)))) _exit(1);
    }
  }
  close(req[0]);
  close(ans[1]);
  const std::string line =
      R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"echo","arguments":{"text":"ping"}}})"
      "\n";
  char buf[65536];
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!mcp::internal::WriteAll(req[1], line)) break;
    for (size_t got = 0; got < line.size();) {
      pollfd f{ans[0], POLLIN, 0};
      (void)poll(&f, 1, -1);
      ssize_t n = read(ans[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  close(req[1]);
  close(ans[0]);
  int status;
  rusage r;
  if (wait4(pid, &status, 0, &r) != pid) return;
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  std::printf("%-16s %-11s %7d %9s %9s %9.0f %11.1f %10.2f\n", "pipe echo", "sequential", calls,
              "-", "-", calls / seconds, (us(r.ru_utime) + us(r.ru_stime)) / calls,
              static_cast<double>(r.ru_nvcsw) / calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--pipe-floor") {
    std::printf("%-16s %-11s %7s %9s %9s %9s %11s %10s\n", "server", "load", "calls", "p50 us",
                "p99 us", "calls/s", "srv cpu us", "srv vcsw");
    BenchPipeFloor(argc > 2 ? std::atoi(argv[2]) : 50000);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--line-reader") {
    std::printf("%-22s %12s %-10s %10s %10s %12s\n", "line", "bytes", "first", "ms first",
                "ms next", "max RSS +MiB");
    // One size per run, as the memory figure is the process's peak.
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    BenchLineReader((std::to_string(mib) + " MiB line").c_str(), mib << 20);
    return 0;
  }
  int calls = argc > 1 ? std::atoi(argv[1]) : 50000;
  std::printf("%-16s %-11s %7s %9s %9s %9s %11s %10s %11s %10s %7s\n", "server", "load", "calls",
              "p50 us", "p99 us", "calls/s", "srv cpu us", "srv vcsw", "cli cpu us", "cli vcsw",
              "failed");
  bool ok = Bench("lib/mcp", {KESTROVA_MCP_TEST_SERVER}, "KESTROVA_BENCH=1", calls);
  for (int i = 2; i < argc; ++i) {
    std::string spec = argv[i];
    size_t eq = spec.find('=');
    if (eq == std::string::npos) continue;
    ok &= Bench(spec.substr(0, eq), {spec.substr(eq + 1)}, "KESTROVA_BENCH=1", calls);
  }
  ok &= Bench("typescript-sdk", {"node", KESTROVA_SOURCE_DIR "/bench/mcp/sdk_server.mjs"},
              "PEERS_DIR=" KESTROVA_SOURCE_DIR "/test/peers", calls);
  return ok ? 0 : 1;
}
