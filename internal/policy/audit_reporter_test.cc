#include "internal/policy/audit_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::policy {
namespace {

using namespace std::chrono_literals;

// A clock whose time never moves: a Sleep ends only with its context (or
// Release), and then takes a moment more to return, so that a caller who
// does not wait for the sleeping thread finds it still inside Sleep.
class StillClock final : public lib::base::Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1767225600)); }
  Status Sleep(const Context& ctx, std::chrono::nanoseconds) const override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++sleeping_;
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    lock.unlock();
    std::this_thread::sleep_for(100ms);
    lock.lock();
    --sleeping_;
    ++returned_;
    if (released_) return lib::base::Ok();
    return lib::base::Fail(*ctx.Err());
  }
  // Ends every Sleep as if the time had come.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Sleeping() const {
    std::lock_guard l(mu_);
    return sleeping_;
  }
  int Returned() const {
    std::lock_guard l(mu_);
    return returned_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  mutable int sleeping_ = 0;
  mutable int returned_ = 0;
};

// With a clock of its own the time-out is waited out by a thread of the
// send's: the send ends that wait instead of waiting for the time-out, and
// returns only once the thread is gone.
TEST(AuditReporterTest, SendEndsAndJoinsItsTimeoutThread) {
  lib::net::Server server;
  server.Handle("POST", "/audit/tool-call", lib::net::Reply([](const lib::net::ServerRequest&) {
                  return lib::net::Response{.status = 200};
                }));
  ASSERT_OK(server.Start());
  StillClock clock;
  AuditReporter audit(server.URL(), nullptr, &clock);
  auto sent = std::async(std::launch::async, [&] {
    return audit.SendToolCall(Context::Background(),
                              {.MCPServerID = "srv", .ToolName = "t", .Status = "success"});
  });
  if (sent.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the send still waits for its time-out after the reply came";
    clock.Release();
  }
  ASSERT_OK(sent.get());
  EXPECT_EQ(clock.Sleeping(), 0);
  EXPECT_EQ(clock.Returned(), 1);
}

// Reports go out one per tool call; each must not cost a new connection.
TEST(AuditReporterTest, ReportsShareOneConnection) {
  struct Case {
    const char* name;
    size_t reply_bytes;
    bool reused;
  };
  const Case cases[] = {
      {"short reply", 40, true},
      {"empty reply", 0, true},
      // Not worth draining: the connection goes with it.
      {"oversized reply", (64 << 10) + 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> remotes;
    lib::net::Server server;
    server.Handle(
        "POST", "/audit/tool-call", lib::net::Reply([&](const lib::net::ServerRequest& req) {
          std::lock_guard lock(mu);
          remotes.push_back(req.remote);
          return lib::net::Response{.status = 200, .body = std::string(c.reply_bytes, 'x')};
        }));
    ASSERT_OK(server.Start());
    AuditReporter audit(server.URL(), nullptr);
    for (int i = 0; i < 3; ++i) {
      ASSERT_OK(audit.SendToolCall(Context::Background(),
                                   {.MCPServerID = "srv", .ToolName = "t", .Status = "success"}));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(remotes.size(), 3u);
    EXPECT_EQ(remotes[0] == remotes[1] && remotes[1] == remotes[2], c.reused)
        << remotes[0] << " " << remotes[1] << " " << remotes[2];
  }
}

}  // namespace
}  // namespace kestrova::policy
