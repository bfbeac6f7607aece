// What the observability provider's tool files share: the four REST clients
// a started provider holds, and the one request-and-reply step of every
// tool. Only this folder includes it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/toolkit.h"
#include "lib/gcp/rest/rest.h"

namespace kestrova::embedded::gcloud_observability {

namespace base = ::kestrova::lib::base;
namespace rest = ::kestrova::lib::gcp::rest;

struct Clients {
  std::unique_ptr<rest::Client> logging;
  std::unique_ptr<rest::Client> monitor;
  std::unique_ptr<rest::Client> tracing;
  std::unique_ptr<rest::Client> errors;
};
using ObservabilityProvider = gcloud_frame::Provider<Clients>;

// The service a tool calls.
enum class Service { kLogging, kMonitoring, kTrace, kErrorReporting };

struct Call {
  Service service;
  rest::Method method = rest::Method::kGet;
  // A path template of ExpandPath: "{parent=**}" keeps the value's slashes
  // but still encodes each segment and refuses ".", ".." and empty ones.
  std::string path;
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> body;
  // The declared type of the reply ("google.logging.v2.ListLogsResponse");
  // "" walks it without one.
  std::string reply_type;
  // "list log names": the failure reads "failed to list log names: <cause>".
  std::string action;
};

// Sends the call once and answers with its reply, or the failure text.
mcp::CallToolResult Send(const base::Context& ctx, const ObservabilityProvider& p, Call call);

// The page size: pageSize cut toward zero; 0 or less gives `fallback`,
// more than `max` gives `max`.
int64_t PageSize(const Json& args, int64_t fallback, int64_t max);
// Appends name=value when value is a non-empty text.
void AddOptional(std::vector<std::pair<std::string, std::string>>& query, std::string name,
                 const Json& args, std::string_view key);

using gcloud_frame::Int;
using gcloud_frame::Str;

void registerLoggingTools(ObservabilityProvider& p);
void registerMonitoringTools(ObservabilityProvider& p);
void registerTraceTools(ObservabilityProvider& p);
void registerErrorReportingTools(ObservabilityProvider& p);

}  // namespace kestrova::embedded::gcloud_observability

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_INTERNAL_H_
