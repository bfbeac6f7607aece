#include "internal/policy/audit_reporter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/log.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/net/status_text.h"

namespace kestrova::policy {

namespace json = ::kestrova::lib::json;

namespace {

// Replies to a report are short; anything longer is not worth reading.
constexpr size_t kMaxDrainedReplyBytes = 64 << 10;

using lib::net::StatusText;

// A context that ends with `parent` or after `d` of `clock` time, for the
// life of the scope. The system clock's deadline needs no thread; any other
// clock is waited on by a thread of this scope's own, which the end of the
// scope wakes (by cancelling the context) and joins.
class ClockTimeout {
 public:
  ClockTimeout(const Clock& clock, const Context& parent, std::chrono::nanoseconds d) {
    if (&clock == &lib::base::SystemClock()) {
      std::tie(ctx_, cancel_) = lib::base::WithTimeout(parent, d);
      return;
    }
    auto [ctx, cancel_cause] = lib::base::WithCancelCause(parent);
    ctx_ = ctx;
    cancel_ = [cancel_cause] { cancel_cause(lib::base::kCanceled); };
    timer_ = std::thread([&clock, ctx = ctx, cancel_cause = cancel_cause, d] {
      if (clock.Sleep(ctx, d).has_value()) cancel_cause(lib::base::kDeadlineExceeded);
    });
  }
  ~ClockTimeout() {
    // The timer's sleep ends only with the context: cancel before joining.
    cancel_();
    if (timer_.joinable()) timer_.join();
  }
  ClockTimeout(const ClockTimeout&) = delete;
  ClockTimeout& operator=(const ClockTimeout&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  lib::base::CancelFunc cancel_;
  std::thread timer_;
};

}  // namespace

struct AuditReporter::Impl {
  std::string base_url;
  TokenFunc token;
  const Clock* clock;
  lib::net::Client http{lib::net::ClientOptions{.timeout = kAuditTimeout, .direct_http1 = true}};

  AuditQueueOptions queue_opts;

  // The sender and its queue. The sender is joined before the reporter
  // goes: a report still queued at exit would be lost, and a send still
  // running would run into the TLS library's teardown.
  // Each wait has a condition of its own, and a wake-up goes only to a
  // thread that waits: at full load a pop would otherwise wake every caller
  // held by a full queue, at the sender's cost.
  mutable std::mutex mu;
  mutable std::condition_variable has_work;  // for the sender: a report, or stopping
  mutable std::condition_variable has_room;  // for callers held by a full queue
  mutable std::condition_variable ended;     // for the destructor: the sender is done
  mutable std::deque<ToolCallReport> queue;
  mutable std::thread sender;
  mutable bool stopping = false;
  mutable bool sender_done = false;
  mutable bool sender_waits = false;  // the sender waits on has_work
  mutable int room_waiters = 0;       // callers waiting on has_room
  // Every send's parent: ended by the reporter's end once the flush
  // time-out has passed, which also cuts short the send then in flight.
  std::pair<Context, lib::base::CancelFunc> sending = lib::base::WithCancel(Context::Background());

  ~Impl() {
    {
      std::unique_lock lock(mu);
      stopping = true;
      has_work.notify_one();
      if (sender.joinable()) {
        ended.wait_for(lock, queue_opts.flush_timeout, [&] { return sender_done; });
      }
    }
    sending.second();
    if (sender.joinable()) sender.join();
  }

  void Enqueue(const ToolCallReport& report) const {
    std::unique_lock lock(mu);
    if (!sender.joinable()) sender = std::thread([this] { RunSender(); });
    ++room_waiters;
    const bool room = has_room.wait_for(lock, queue_opts.full_wait,
                                        [&] { return queue.size() < queue_opts.capacity; });
    --room_waiters;
    if (!room) {
      lock.unlock();
      lib::base::Logf(
          "[audit] tool-call report of {} on {} not sent: {} reports wait to be sent already",
          report.ToolName, report.MCPServerID, queue_opts.capacity);
      return;
    }
    queue.push_back(report);
    const bool wake = sender_waits;
    lock.unlock();
    if (wake) has_work.notify_one();
  }

  // Sends the queue in order until the reporter stops, then what is left,
  // until the flush time-out ends the sending context.
  void RunSender() const {
    const Context& ctx = sending.first;
    std::unique_lock lock(mu);
    for (;;) {
      sender_waits = true;
      has_work.wait(lock, [&] { return stopping || !queue.empty(); });
      sender_waits = false;
      if (queue.empty()) break;  // stopping, and nothing is left
      if (ctx.Done()) {
        lib::base::Logf("[audit] {} tool-call reports not sent: the reporter stopped",
                        queue.size());
        queue.clear();
        has_room.notify_all();
        break;
      }
      ToolCallReport report = std::move(queue.front());
      queue.pop_front();
      const bool wake = room_waiters > 0;
      lock.unlock();
      if (wake) has_room.notify_one();  // a place is free
      if (auto sent = Send(ctx, report); !sent.has_value()) {
        lib::base::Logf("[audit] tool-call report failed (best-effort): {}",
                        sent.error().Message());
      }
      lock.lock();
    }
    sender_done = true;
    ended.notify_all();
  }

  Status Send(const Context& parent, const ToolCallReport& report) const {
    ASSIGN_OR_RETURN(std::string body, MarshalToolCallReport(report));
    ClockTimeout timeout(*clock, parent, kAuditTimeout);
    const Context& ctx = timeout.ctx();
    lib::net::Request req{.method = "POST", .url = base_url + "/audit/tool-call"};
    req.headers.push_back({"Content-Type", "application/json"});
    if (token) {
      if (auto t = token(ctx); t.has_value() && !t->empty())
        req.headers.push_back({"Authorization", "Bearer " + *t});
    }
    req.body = std::move(body);
    // The reply body is read and dropped: a transfer cut short closes the
    // connection, and a new TLS handshake per report costs both sides more
    // than the report. A reply beyond the cap is cut off all the same.
    size_t drained = 0;
    auto res = http.Stream(
        ctx, req, [](const lib::net::Response&) { return true; },
        [&drained](std::string_view chunk) {
          drained += chunk.size();
          return drained <= kMaxDrainedReplyBytes;
        });
    if (!res.has_value()) return lib::base::Fail(res.error());
    if (res->status != 200) {
      return lib::base::Fail(
          Error::WithPayload(fmt::format("audit report HTTP {}", StatusText(res->status)),
                             AuditReportError{res->status}));
    }
    return lib::base::Ok();
  }
};

Result<std::string> MarshalToolCallReport(const ToolCallReport& r) {
  json::OrderedValue v;
  v["mcp_server_id"] = r.MCPServerID;
  if (!r.MCPServerName.empty()) v["mcp_server_name"] = r.MCPServerName;
  if (!r.MCPServerSource.empty()) v["mcp_server_source"] = r.MCPServerSource;
  v["tool_name"] = r.ToolName;
  v["status"] = r.Status;
  v["execution_time"] = r.ExecutionTime;
  if (!r.ErrorMessage.empty()) v["error_message"] = r.ErrorMessage;
  if (!r.SessionID.empty()) v["session_id"] = r.SessionID;
  if (!r.DecisionID.empty()) v["decision_id"] = r.DecisionID;
  if (!r.PolicyRevision.empty()) v["policy_revision"] = r.PolicyRevision;
  return json::Marshal(v);
}

AuditReporter::AuditReporter(std::string base_url, TokenFunc token, const Clock* clock,
                             AuditQueueOptions queue) {
  auto impl = std::make_unique<Impl>();
  impl->queue_opts = queue;
  impl->base_url = std::move(base_url);
  impl->token = std::move(token);
  impl->clock = clock != nullptr ? clock : &lib::base::SystemClock();
  impl_ = std::move(impl);
}

AuditReporter::~AuditReporter() = default;

std::shared_ptr<AuditReporter> NewAuditReporter(std::string base_url, TokenFunc token) {
  return std::make_shared<AuditReporter>(std::move(base_url), std::move(token));
}

Status AuditReporter::SendToolCall(const Context& ctx, const ToolCallReport& report) const {
  return impl_->Send(ctx, report);
}

void AuditReporter::ReportToolCall(const Context&, const ToolCallReport& report) const {
  // The caller's context is deliberately unused: a finished or cancelled
  // tool call must still be reported.
  impl_->Enqueue(report);
}

}  // namespace kestrova::policy
