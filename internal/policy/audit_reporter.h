// AuditReporter sends one audit record per tool call to the policy service,
// so calls run on this machine appear in the organisation's audit log.
//
//   AuditReporter audit("https://acme.example.com/api/policy/v1", token);
//   audit.ReportToolCall(ctx, {.MCPServerID = id, .ToolName = "k8s_get", .Status = "success"});
//
// Any number of tasks may use one reporter. Background reports go, in the
// order they were made, through one long-lived sender thread of the
// reporter's (started by the first report), each with its own 5-second
// time-out. Its queue holds kAuditQueueCapacity reports: a report that finds
// it full waits up to kAuditQueueFullWait for a place, and is then logged
// as not sent, never dropped silently. The destructor sends what is still
// queued, for at most kAuditFlushTimeout (cutting short the send then in
// flight), logs what it could not, and joins the sender (the token function
// must outlive the reporter).
#ifndef KESTROVA_INTERNAL_POLICY_AUDIT_REPORTER_H_
#define KESTROVA_INTERNAL_POLICY_AUDIT_REPORTER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/policy/bundle.h"
#include "lib/base/clock.h"

namespace kestrova::policy {

inline constexpr std::chrono::seconds kAuditTimeout{5};
inline constexpr size_t kAuditQueueCapacity = 1024;
inline constexpr std::chrono::seconds kAuditQueueFullWait{2};
inline constexpr std::chrono::seconds kAuditFlushTimeout{10};

// The sender's queue; tests make it small.
struct AuditQueueOptions {
  size_t capacity = kAuditQueueCapacity;
  std::chrono::nanoseconds full_wait = kAuditQueueFullWait;
  std::chrono::nanoseconds flush_timeout = kAuditFlushTimeout;
};

struct ToolCallReport {
  std::string MCPServerID;
  std::string MCPServerName;
  std::string MCPServerSource;
  std::string ToolName;
  std::string Status;
  double ExecutionTime = 0;
  std::string ErrorMessage;
  std::string SessionID;
  std::string DecisionID;
  std::string PolicyRevision;
};

// Payload of a non-200 answer (err.As<AuditReportError>()); the error's text
// is "audit report HTTP " and the status's reason phrase.
struct AuditReportError {
  int StatusCode = 0;
};

// The report's JSON text, keys in the record's order, empty optional texts
// left out.
Result<std::string> MarshalToolCallReport(const ToolCallReport& report);

class AuditReporter {
 public:
  // `clock` (nullptr: the system clock) times the 5-second time-outs and must
  // outlive every report in flight.
  AuditReporter(std::string base_url, TokenFunc token, const Clock* clock = nullptr,
                AuditQueueOptions queue = {});
  ~AuditReporter();
  AuditReporter(const AuditReporter&) = delete;
  AuditReporter& operator=(const AuditReporter&) = delete;

  // Sends now, on the caller's task, with the caller's context (and the
  // 5-second time-out).
  Status SendToolCall(const Context& ctx, const ToolCallReport& report) const;
  // Queues a copy for the sender, which sends it with a fresh 5-second
  // context, so a finished or cancelled call is still reported; returns at
  // once unless the queue is full. Failures are only logged.
  void ReportToolCall(const Context& ctx, const ToolCallReport& report) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

std::shared_ptr<AuditReporter> NewAuditReporter(std::string base_url, TokenFunc token);

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_AUDIT_REPORTER_H_
