// The HTTP client's own cost per request: sequential small POSTs to a
// loopback server on one kept-alive connection, as the gateway sends its
// platform checks, timed per request and in CPU of the calling thread.
//
//   build/test/bench/net/bench_net_client [requests]   # default 20000
#include <time.h>

#include <cstdio>
#include <string>

#include "bench/common/harness.h"
#include "lib/net/http_client.h"
#include "lib/net/http_server.h"

namespace {

namespace net = kestrova::lib::net;
using kestrova::lib::base::Context;

// Starts a server in this process and sends it one prebuilt request over and over from main's
// thread, one at a time. The CPU figure comes from that thread's own clock, so work done on the
// server's threads shows in the wall time but not in the CPU time.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = kestrova::bench::Runs(argc, argv, 20000);
  net::Server server;
  server.Handle("POST", "/check", net::Reply([](const net::ServerRequest&) {
                  return net::Response{.status = 200,
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"decision":"allow","decision_id":"d-1"})"};
                }));
  if (!server.Start()) return 1;
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(5)});
  // Built once, after Start, and reused, so that making the request is not part of the timing.
  const net::Request req{.method = "POST",
                         .url = server.URL() + "/check",
                         .headers = {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer token-of-the-bench"}},
                         .body = std::string(300, 'x')};
  // Results are dropped here; connecting and other first-call costs fall before the clocks start.
  for (int i = 0; i < 200; ++i) (void)client.Do(Context::Background(), req);  // warm up
  // The second round repeats the first on the same client, which shows how steady the figures are.
  for (int round = 0; round < 2; ++round) {
    const auto t0 = kestrova::bench::Clock::now();
    const double cpu0 = ThreadCpuSeconds();
    int failures = 0;
    for (int i = 0; i < requests; ++i) {
      auto res = client.Do(Context::Background(), req);
      // A failed request still counts in the divisor below.
      if (!res || res->status != 200) ++failures;
    }
    const double wall = kestrova::bench::Seconds(kestrova::bench::Clock::now() - t0);
    const double cpu = ThreadCpuSeconds() - cpu0;
    // Seconds over requests, in microseconds: 1 s for 20000 requests prints 50.0 us each.
    std::printf("%d requests: %.1f us each, %.1f us of the caller's CPU each, %d failures\n",
                requests, wall / requests * 1e6, cpu / requests * 1e6, failures);
  }
  return 0;
}
