// The observability provider: its record, start and the shared request step.
#include <algorithm>
#include <optional>

#include "internal/embedded/gcloud_observability/internal.h"
#include "internal/embedded/gcloud_observability/observability.h"
#include "internal/embedded/gcloud_observability/reply.h"

namespace kestrova::embedded::gcloud_observability {
namespace {

using base::Result;

// There is no default case, so a compiler with switch warnings can flag a Service left out here.
// The last return is reached only by a value outside the enum. The reference points into c and
// must not outlive it.
const rest::Client& ClientOf(const Clients& c, Service s) {
  switch (s) {
    case Service::kLogging: return *c.logging;
    case Service::kMonitoring: return *c.monitor;
    case Service::kTrace: return *c.tracing;
    case Service::kErrorReporting: return *c.errors;
  }
  return *c.logging;
}

}  // namespace

// Takes the call by value because its query is sorted in place. Failures come back as error
// results that the tool can return as they are.
mcp::CallToolResult Send(const base::Context& ctx, const ObservabilityProvider& p, Call call) {
  auto clients = p.Clients();
  // This message goes out as it is, without the "failed to" prefix that fail puts before the later
  // ones.
  if (!clients) return mcp::ErrorResult(clients.error().Message());
  auto fail = [&](const base::Error& e) {
    return mcp::ErrorResult("failed to " + call.action + ": " + e.Message());
  };
  // Expanded before the request, so a path that cannot be filled in sends nothing.
  auto path = rest::ExpandPath(call.path, call.vars);
  if (!path) return fail(path.error());
  // One order for the query, whatever order the tool added it in.
  std::stable_sort(call.query.begin(), call.query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto body =
      ClientOf(**clients, call.service)
          .Call(ctx,
                {.method = call.method, .path = *path, .query = call.query, .body = call.body});
  if (!body) return fail(body.error());
  // A reply type that is not found gives nullptr, which is no error: the reply is then written by
  // the untyped rules.
  auto text = WriteReply(*body, ReplyType(call.reply_type));
  if (!text) return fail(text.error());
  return mcp::TextResult(std::move(*text));
}

// Absent, zero and negative sizes give the fallback, which is not held to max itself. With
// fallback 50 and max 1000, -3 gives 50 and 5000 gives 1000.
int64_t PageSize(const Json& args, int64_t fallback, int64_t max) {
  int64_t n = Integer(args, "pageSize").value_or(0);
  if (n <= 0) return fallback;
  return std::min(n, max);
}

// Appends and never replaces, so adding a name twice sends it twice. The query name and the
// argument key may differ.
void AddOptional(std::vector<std::pair<std::string, std::string>>& query, std::string name,
                 const Json& args, std::string_view key) {
  if (auto v = OptionalString(args, key)) query.emplace_back(std::move(name), std::move(*v));
}

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<ObservabilityProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Cloud Observability",
          .instructions =
              "[ALWAYS use these tools for Google Cloud Logging, Monitoring, Trace, and Error "
              "Reporting. Prefer these structured tools over the generic gcloud CLI tool for these "
              "surfaces.]",
          .description = "Query Google Cloud Logging, Monitoring, Trace, and Error Reporting",
      },
      std::move(confirm),
      [](const base::Context&,
         const gcloud_frame::Connection& conn) -> Result<std::shared_ptr<const Clients>> {
        // All four clients are made together, since ClientOf dereferences whichever one is asked
        // for without a null check.
        auto c = std::make_shared<Clients>();
        c->logging = std::make_unique<rest::Client>(conn.RestOptions("logging"));
        c->monitor = std::make_unique<rest::Client>(conn.RestOptions("monitoring"));
        c->tracing = std::make_unique<rest::Client>(conn.RestOptions("cloudtrace"));
        c->errors = std::make_unique<rest::Client>(conn.RestOptions("clouderrorreporting"));
        return std::shared_ptr<const Clients>(std::move(c));
      });
  registerLoggingTools(*p);
  registerMonitoringTools(*p);
  registerTraceTools(*p);
  registerErrorReportingTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_observability
