#include "internal/policy/audit_reporter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/log.h"
#include "lib/json/json.h"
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

// A server that records the tool names of the reports it receives, in
// the order they came; the first waits `first_delay`, so a report sent
// beside it would overtake it.
struct RecordingAuditServer {
  explicit RecordingAuditServer(std::chrono::milliseconds first_delay = 0ms) {
    server.Handle("POST", "/audit/tool-call",
                  lib::net::Reply([this, first_delay](const lib::net::ServerRequest& req) {
                    bool first;
                    {
                      std::lock_guard lock(mu);
                      first = !started;
                      started = true;
                    }
                    if (first) std::this_thread::sleep_for(first_delay);
                    auto v = lib::json::Parse(req.body);
                    std::lock_guard lock(mu);
                    names.push_back(v ? (*v)["tool_name"].get<std::string>() : "?");
                    return lib::net::Response{.status = 200};
                  }));
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
  bool Started() {
    std::lock_guard lock(mu);
    return started;
  }
  lib::net::Server server;
  std::mutex mu;
  bool started = false;
  std::vector<std::string> names;
};

ToolCallReport Report(int i) {
  return {.MCPServerID = "srv", .ToolName = "t" + std::to_string(i), .Status = "success"};
}

// Reports reach the platform in the order of the calls, and the reporter's
// end sends every one still queued before it returns.
TEST(AuditReporterTest, BackgroundReportsArriveInOrderAndAreFlushedAtTheEnd) {
  RecordingAuditServer rec(100ms);
  ASSERT_OK(rec.server.Start());
  std::vector<std::string> want;
  {
    AuditReporter audit(rec.server.URL(), nullptr);
    for (int i = 0; i < 20; ++i) {
      audit.ReportToolCall(Context::Background(), Report(i));
      want.push_back("t" + std::to_string(i));
    }
    EXPECT_LT(rec.Names().size(), want.size());  // the first is still held
  }
  EXPECT_EQ(rec.Names(), want);
}

// A full queue holds the caller for a bounded time, then says what it left
// out; the reports it had taken are still sent.
TEST(AuditReporterTest, AFullQueueWaitsThenLogsTheReportItCouldNotTake) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RecordingAuditServer rec;
  lib::net::Server held;
  held.Handle("POST", "/audit/tool-call", lib::net::Reply([&](const lib::net::ServerRequest& r) {
                released.wait();
                std::lock_guard lock(rec.mu);
                auto v = lib::json::Parse(r.body);
                rec.names.push_back(v ? (*v)["tool_name"].get<std::string>() : "?");
                return lib::net::Response{.status = 200};
              }));
  ASSERT_OK(held.Start());
  lib::base::LogCapture log;
  {
    AuditReporter audit(held.URL(), nullptr, nullptr,
                        {.capacity = 2, .full_wait = 200ms, .flush_timeout = 10s});
    // t0 is taken by the sender and held by the server; t1 and t2 fill the
    // queue; t3 finds no place.
    for (int i = 0; i < 3; ++i) audit.ReportToolCall(Context::Background(), Report(i));
    auto fourth = std::async(std::launch::async,
                             [&] { audit.ReportToolCall(Context::Background(), Report(3)); });
    if (fourth.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a full queue held the caller without end";
    }
    release.set_value();
  }
  EXPECT_NE(log.Text().find("[audit] tool-call report of t3 on srv not sent: 2 reports wait to "
                            "be sent already"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"t0", "t1", "t2"}));
}

// A caller held by a full queue is let in as soon as the sender takes a
// report off it, not at the end of its wait: nothing is logged as lost and
// every report arrives in order.
TEST(AuditReporterTest, ACallerHeldByAFullQueueGetsThePlaceTheSenderFrees) {
  RecordingAuditServer rec(300ms);
  ASSERT_OK(rec.server.Start());
  lib::base::LogCapture log;
  {
    AuditReporter audit(rec.server.URL(), nullptr, nullptr,
                        {.capacity = 1, .full_wait = 30s, .flush_timeout = 10s});
    // t0 is held by the server, t1 fills the queue; t2 and t3 wait for places.
    audit.ReportToolCall(Context::Background(), Report(0));
    for (int i = 0; i < 2000 && !rec.Started(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(rec.Started()) << "the first report never reached the server";
    audit.ReportToolCall(Context::Background(), Report(1));
    auto third = std::async(std::launch::async,
                            [&] { audit.ReportToolCall(Context::Background(), Report(2)); });
    if (third.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the caller waited on after the sender freed a place";
    }
    auto fourth = std::async(std::launch::async,
                             [&] { audit.ReportToolCall(Context::Background(), Report(3)); });
    if (fourth.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the caller waited on after the sender freed a place";
    }
  }
  EXPECT_EQ(log.Text().find("not sent"), std::string::npos) << log.Text();
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
}

// A platform that stops answering cannot hold the reporter's end for a
// send time-out per queued report: the flush has a time-out of its own and
// says what it could not send.
TEST(AuditReporterTest, TheFlushAtTheEndIsBoundedAndSaysWhatItLeft) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  lib::net::Server silent;
  silent.Handle("POST", "/audit/tool-call", lib::net::Reply([&](const lib::net::ServerRequest&) {
                  released.wait();
                  return lib::net::Response{.status = 200};
                }));
  ASSERT_OK(silent.Start());
  lib::base::LogCapture log;
  auto ended = std::async(std::launch::async, [&] {
    AuditReporter audit(silent.URL(), nullptr, nullptr, {.flush_timeout = 200ms});
    for (int i = 0; i < 5; ++i) audit.ReportToolCall(Context::Background(), Report(i));
  });
  if (ended.wait_for(4s) != std::future_status::ready) {
    ADD_FAILURE() << "the reporter's end waits for every queued report's own time-out";
  }
  release.set_value();
  ended.wait();
  EXPECT_NE(log.Text().find("tool-call reports not sent: the reporter stopped"), std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace kestrova::policy
