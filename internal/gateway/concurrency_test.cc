// Many execute_tool calls at once through the stdio server: every call is
// answered, and no more than the server's worker limit run at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "lib/mcp/stdio_server.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeChecker;
using testing::FakeDLP;
using testing::FakeProvider;
using testing::RecordingReporter;

constexpr int kWorkers = 5;
constexpr int kCalls = 50;

// Holds each call until kWorkers calls are inside at once, then lets that
// wave go: the pool must fill. Before it does, calls beyond the limit (if
// the server let any through) get a moment to arrive and be counted. A
// wave that never fills gives up after a while, so a broken server fails
// the test instead of hanging it.
class Waves {
 public:
  void Pass() {
    std::unique_lock l(mu_);
    inside_++;
    max_inside_ = std::max(max_inside_, inside_);
    const int wave = wave_;
    if (++arrived_ == kWorkers) {
      cv_.wait_for(l, 50ms, [&] { return arrived_ > kWorkers; });
      arrived_ = 0;
      wave_++;
      cv_.notify_all();
    } else if (!cv_.wait_for(l, 20s, [&] { return wave_ != wave; })) {
      gave_up_++;
    }
    inside_--;
  }
  int MaxInside() {
    std::lock_guard l(mu_);
    return max_inside_;
  }
  int GaveUp() {
    std::lock_guard l(mu_);
    return gave_up_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, max_inside_ = 0, arrived_ = 0, wave_ = 0, gave_up_ = 0;
};

TEST(GatewayConcurrencyTest, FiftyCallsOverSeveralProvidersAllAnswerWithinTheWorkerLimit) {
  auto waves = std::make_shared<Waves>();
  auto mgr = std::make_shared<provider::Manager>();
  const std::vector<std::string> slugs = {"alpha", "beta", "gamma", "memory"};
  for (const auto& slug : slugs) {
    auto p = std::make_shared<FakeProvider>(slug, std::vector<std::string>{"work"});
    p->on_call = [waves, slug](const provider::ToolCall& c) -> base::Result<mcp::CallToolResult> {
      waves->Pass();
      return mcp::TextResult(slug + ":" + c.arguments.value("n", std::string()));
    };
    ASSERT_OK(mgr->Add(p));
  }
  auto checker = std::make_shared<FakeChecker>();
  checker->ids = {{"alpha", "a"}, {"beta", "b"}, {"gamma", "c"}};
  auto g = Gateway::New(mgr, checker, embedded::NewConfirmationStore(std::chrono::hours(6)),
                        {WithLocalDLP(std::make_shared<FakeDLP>()),
                         WithToolCallReporter(std::make_shared<RecordingReporter>())});

  int to_server[2], from_server[2];
  ASSERT_EQ(pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_server, O_CLOEXEC), 0);
  base::Status served;
  std::thread server([&] {
    served = mcp::ServeStdio(base::Context::Background(), g->MCPServer(), to_server[0],
                             from_server[1], {.workers = kWorkers, .queue_size = 100});
    close(from_server[1]);
  });

  std::string requests = Json{{"jsonrpc", "2.0"},
                              {"id", 0},
                              {"method", "initialize"},
                              {"params",
                               {{"protocolVersion", "2025-06-18"},
                                {"capabilities", Json::object()},
                                {"clientInfo", {{"name", "load"}, {"version", "1"}}}}}}
                             .dump() +
                         "\n";
  for (int i = 1; i <= kCalls; ++i) {
    Json call = {{"jsonrpc", "2.0"},
                 {"id", i},
                 {"method", "tools/call"},
                 {"params",
                  {{"name", "execute_tool"},
                   {"arguments",
                    {{"slug", slugs[i % slugs.size()]},
                     {"tool", "work"},
                     {"args", {{"n", std::to_string(i)}}}}}}}};
    requests += call.dump() + "\n";
  }
  std::thread writer([&] {
    for (size_t off = 0; off < requests.size();) {
      ssize_t n = write(to_server[1], requests.data() + off, requests.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(to_server[1]);  // the end of input drains the queue and ends serving
  });

  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(from_server[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(from_server[0]);
  writer.join();
  server.join();
  close(to_server[0]);
  ASSERT_OK(served);

  std::map<int, std::string> answers;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    Json m = Json::parse(out.substr(start, nl - start));
    if (m["id"] == 0) continue;
    ASSERT_TRUE(m.contains("result")) << m.dump();
    EXPECT_FALSE(m["result"].value("isError", false)) << m.dump();
    answers[m["id"].get<int>()] = m["result"]["content"][0]["text"];
  }
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (int i = 1; i <= kCalls; ++i) {
    EXPECT_EQ(answers[i], slugs[i % slugs.size()] + ":" + std::to_string(i));
  }
  EXPECT_EQ(waves->GaveUp(), 0);
  EXPECT_EQ(waves->MaxInside(), kWorkers);
}

}  // namespace
}  // namespace kestrova::gateway
