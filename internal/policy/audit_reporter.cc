#include "internal/policy/audit_reporter.h"

#include <algorithm>
#include <mutex>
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
  lib::net::Client http{lib::net::ClientOptions{.timeout = kAuditTimeout}};

  // Background reports, joined before the reporter goes: a report still in
  // flight at exit would be lost, and its thread would run into the TLS
  // library's teardown.
  mutable std::mutex mu;
  mutable std::vector<std::thread> threads;
  mutable std::vector<std::thread::id> finished;

  ~Impl() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      all.swap(threads);
    }
    for (std::thread& t : all) t.join();
  }

  // Joins the threads that have said they are done (under `mu`).
  void ReapLocked() const {
    for (std::thread::id id : finished) {
      auto it = std::find_if(threads.begin(), threads.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads.end()) continue;
      it->join();
      threads.erase(it);
    }
    finished.clear();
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

AuditReporter::AuditReporter(std::string base_url, TokenFunc token, const Clock* clock) {
  auto impl = std::make_unique<Impl>();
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
  const Impl* impl = impl_.get();
  std::lock_guard lock(impl->mu);
  impl->ReapLocked();
  impl->threads.emplace_back([impl, report] {
    if (auto sent = impl->Send(Context::Background(), report); !sent.has_value()) {
      lib::base::Logf("[audit] tool-call report failed (best-effort): {}", sent.error().Message());
    }
    std::lock_guard done(impl->mu);
    impl->finished.push_back(std::this_thread::get_id());
  });
}

}  // namespace kestrova::policy
