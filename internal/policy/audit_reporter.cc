#include "internal/policy/audit_reporter.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/log.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/net/status_text.h"

namespace kestrova::policy {

namespace {

// Replies to a report are short; anything longer is not worth reading.
constexpr size_t kMaxDrainedReplyBytes = 64 << 10;

using lib::net::StatusText;

// A context that ends with `parent` or after `d` of `clock` time.
std::pair<Context, lib::base::CancelFunc> WithClockTimeout(const Clock& clock,
                                                           const Context& parent,
                                                           std::chrono::nanoseconds d) {
  if (&clock == &lib::base::SystemClock()) return lib::base::WithTimeout(parent, d);
  auto [ctx, cancel_cause] = lib::base::WithCancelCause(parent);
  std::thread([&clock, ctx = ctx, cancel_cause = cancel_cause, d] {
    if (clock.Sleep(ctx, d).has_value()) cancel_cause(lib::base::kDeadlineExceeded);
  }).detach();
  return {ctx, [cancel_cause = cancel_cause] { cancel_cause(lib::base::kCanceled); }};
}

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
    auto [ctx, cancel] = WithClockTimeout(*clock, parent, kAuditTimeout);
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
    cancel();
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
  nlohmann::ordered_json v;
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
  return lib::json::Marshal(v);
}

AuditReporter::AuditReporter(std::string base_url, TokenFunc token, const Clock* clock) {
  auto impl = std::make_shared<Impl>();
  impl->base_url = std::move(base_url);
  impl->token = std::move(token);
  impl->clock = clock != nullptr ? clock : &lib::base::SystemClock();
  impl_ = std::move(impl);
}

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
