// What the server's bounds on hostile clients (read and write deadlines, the
// connection cap, the check of each head) cost a served request: the same
// sequential requests on one kept-alive loopback connection, to a server
// with every bound set as the companion and the shim set them and to one
// with the deadlines off, for a governed call (a small POST answered with
// JSON) and the companion's page (a 20 KiB GET).
//
//   build/test/bench/net/bench_net_server_deadlines [requests]   # default 20000
#include <cstdio>
#include <optional>
#include <string>

#include "bench/common/harness.h"
#include "lib/net/http_client.h"
#include "lib/net/http_server.h"

namespace {

namespace net = kestrova::lib::net;
using kestrova::lib::base::Context;
using namespace std::chrono_literals;

net::ServerOptions Bounded() {
  return {.read_header_timeout = 5s,
          .read_timeout = 30s,
          .write_timeout = 30s,
          .admit = [](const net::ServerRequest& head) -> std::optional<net::Response> {
            if (head.GetHeader("Authorization") == "Bearer token-of-the-bench") return std::nullopt;
            return net::Response{.status = 401};
          }};
}

net::ServerOptions Unbounded() {
  return {.read_header_timeout = 0ms,
          .read_timeout = 0ms,
          .write_timeout = 0ms,
          .max_connections = 1 << 20};
}

// Microseconds per request over `requests` requests.
double PerRequest(const net::ServerOptions& options, const net::Request& proto, int requests,
                  int* failures) {
  net::Server server(options);
  server.Handle("POST", "/v1/messages", net::Reply([](const net::ServerRequest&) {
                  return net::Response{.status = 200,
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"id":"msg_1","type":"message"})"};
                }));
  const std::string page(20 << 10, 'p');
  server.Handle("GET", "/", net::Reply([&page](const net::ServerRequest&) {
                  return net::Response{.status = 200,
                                       .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                       .body = page};
                }));
  if (!server.Start()) return -1;
  net::Client client(net::ClientOptions{.timeout = 5s});
  net::Request req = proto;
  req.url = server.URL() + req.url;
  for (int i = 0; i < 200; ++i) (void)client.Do(Context::Background(), req);  // warm up
  const auto t0 = kestrova::bench::Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto res = client.Do(Context::Background(), req);
    if (!res || res->status != 200) ++*failures;
  }
  return kestrova::bench::Seconds(kestrova::bench::Clock::now() - t0) / requests * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = kestrova::bench::Runs(argc, argv, 20000);
  const std::pair<const char*, net::Request> kinds[] = {
      {"governed call",
       {.method = "POST",
        .url = "/v1/messages",
        .headers = {{"Content-Type", "application/json"},
                    {"Authorization", "Bearer token-of-the-bench"}},
        .body = std::string(300, 'x')}},
      {"companion page",
       {.method = "GET", .url = "/", .headers = {{"Authorization", "Bearer token-of-the-bench"}}}},
  };
  for (const auto& [name, req] : kinds) {
    for (int round = 0; round < 4; ++round) {
      int failures = 0;
      // Each first in turn, so that neither gains from going second.
      double off = 0, on = 0;
      if (round % 2 == 0) {
        off = PerRequest(Unbounded(), req, requests, &failures);
        on = PerRequest(Bounded(), req, requests, &failures);
      } else {
        on = PerRequest(Bounded(), req, requests, &failures);
        off = PerRequest(Unbounded(), req, requests, &failures);
      }
      std::printf("%s, %d requests: %.1f us each with the bounds, %.1f us without, %d failures\n",
                  name, requests, on, off, failures);
    }
  }
  return 0;
}
