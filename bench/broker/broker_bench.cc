// What the inference broker adds to a streamed model answer: time to the
// first event and the whole exchange, through the broker beside straight to
// the upstream it forwards to (an in-process SSE upstream on loopback that
// answers a Messages stream of 24 events).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/broker/broker.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/net/http_client.h"
#include "lib/net/http_server.h"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

// The handler writes one message_start, kEvents - 2 = 22 deltas and one message_stop, 24 in all. A
// value below 2 would still send the start and the stop, so the total would no longer match.
constexpr int kEvents = 24;
const std::string kBody =
    R"({"model":"claude-sonnet-4-5","stream":true,"max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";

// The broker gets a raw pointer to cred, so cred is declared before it: members are destroyed in
// reverse order, and the credential has to outlive the broker.
struct Setup {
  lib::net::Server upstream{lib::net::ServerOptions{.handler_threads = 8}};
  std::unique_ptr<gatewaycred::Credential> cred;
  std::unique_ptr<broker::Broker> broker;
  lib::net::Client client;

  Setup() {
    upstream.Handle("POST", "/llm-gateway/v1/messages",
                    [](const lib::net::ServerRequest&, lib::net::ResponseWriter& w) {
                      (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
                      (void)w.Write("event: message_start\ndata: {\"type\":\"message_start\"}\n\n");
                      for (int i = 0; i < kEvents - 2; ++i) {
                        (void)w.Write(
                            "event: content_block_delta\ndata: "
                            "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
                            "\"text\":\"word \"}}\n\n");
                      }
                      (void)w.Write("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
                    });
    if (!upstream.Start()) std::abort();
    // This base stops at /llm-gateway while the handler sits at /llm-gateway/v1/messages. The
    // broker's /v1/messages reaches it only when joined to this base.
    cred = gatewaycred::Credential::Fixed("gw-key", upstream.URL() + "/llm-gateway");
    auto b = broker::Broker::Start({.credential = cred.get(), .warn = [](std::string_view) {}});
    if (!b) std::abort();
    broker = std::move(*b);
  }
  // Both forms share the method, the body and the header names, so the pair differs in the hop and
  // in the key: the broker's own token on one side, the upstream's key on the other.
  lib::net::Request Req(bool through_broker) const {
    if (through_broker) {
      return {.method = "POST",
              .url = broker->BaseURL() + "/v1/messages",
              .headers = {{"x-api-key", broker->Token()}, {"Content-Type", "application/json"}},
              .body = kBody};
    }
    return {.method = "POST",
            .url = upstream.URL() + "/llm-gateway/v1/messages",
            .headers = {{"x-api-key", "gw-key"}, {"Content-Type", "application/json"}},
            .body = kBody};
  }
};

// Built on the first call, ahead of that benchmark's timed loop, and never deleted, so every
// benchmark here uses the same servers and the same client.
Setup& Shared() {
  static Setup* s = new Setup();
  return *s;
}

// Time from sending the request to the first event's bytes.
void FirstEvent(benchmark::State& state, bool through_broker) {
  Setup& s = Shared();
  lib::net::Request req = s.Req(through_broker);
  for (auto _ : state) {
    auto start = Clock::now();
    bool first = false;
    auto r = s.client.Stream(lib::base::Context::Background(), req, nullptr, [&](std::string_view) {
      // Only the first piece sets the iteration's time; later pieces would overwrite it with a
      // longer one.
      if (!first) {
        first = true;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      }
      // Returning true keeps the stream going, so each iteration reads the answer to its end
      // although only its start is timed.
      return true;
    });
    // Without a first piece no iteration time was set, so an empty 200 answer counts as a failure
    // too.
    if (!r || r->status != 200 || !first) state.SkipWithError("exchange failed");
  }
}

// The whole streamed exchange, all events read.
void Exchange(benchmark::State& state, bool through_broker) {
  Setup& s = Shared();
  lib::net::Request req = s.Req(through_broker);
  for (auto _ : state) {
    size_t bytes = 0;
    auto r =
        s.client.Stream(lib::base::Context::Background(), req, nullptr, [&](std::string_view c) {
          bytes += c.size();
          return true;
        });
    if (!r || r->status != 200) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(bytes);
  }
}

// Manual time makes the library report what SetIterationTime was given; otherwise the figure would
// cover the whole exchange.
BENCHMARK_CAPTURE(FirstEvent, direct, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FirstEvent, broker, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Exchange, direct, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Exchange, broker, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
