// The Cloud Trace tools.
#include "internal/embedded/gcloud_observability/internal.h"

namespace kestrova::embedded::gcloud_observability {
namespace {

using base::Result;

// Builds two tools over Cloud Trace's v1 REST paths and hands them to the provider in one batch.
// Each pairs an input schema with an Execute lambda, which turns the arguments into a Call and
// passes it to Send, and a Preview that only formats text. The listing is limited to root spans,
// and the IDs it returns feed the second tool, which fetches one trace in full. Both Execute
// lambdas hold the provider by reference, so it has to outlive them.
constexpr std::string_view kProjectText = "Required. Google Cloud project ID.";

}  // namespace

void registerTraceTools(ObservabilityProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_traces",
      .Description =
          "Retrieve distributed traces from Google Cloud Trace (root spans only). Follow up with "
          "get_trace for full span detail.",
      .InputSchema = ObjectSchema(
          {{"projectId", Str(kProjectText)},
           {"filter", Str("Optional. Trace filter, e.g. 'latency:1s', 'root:main.api.HTTP'.")},
           {"orderBy", Str("Optional. Sort field: 'trace_id', 'name', 'duration', 'start'. Append "
                           "'desc' for descending.")},
           {"pageSize", Int("Optional. Max traces (default 50, max 500).")},
           {"pageToken", Str(gcloud_frame::kPageTokenDescription)},
           {"startTime", Str("Optional. RFC 3339 start time.")},
           {"endTime", Str("Optional. RFC 3339 end time.")}},
          {"projectId"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // A missing projectId ends the call here, before any request is put together.
        ASSIGN_OR_REFUSE(std::string project, RequireParameter(a, "projectId"));
        // Root spans only, whatever the agent asks.
        Call call{
            .service = Service::kTrace,
            .path = "/v1/projects/{projectId}/traces",
            .vars = {{"projectId", project}},
            .query = {{"view", "ROOTSPAN"}, {"pageSize", std::to_string(PageSize(a, 50, 500))}},
            .reply_type = "google.devtools.cloudtrace.v1.ListTracesResponse",
            .action = "list traces"};
        // One name serves as both the argument key and the query key, so these schema names must
        // match the API's query parameters exactly. A new optional argument needs an entry here as
        // well as in the schema, or it is never sent.
        for (const char* key : {"filter", "orderBy", "pageToken", "startTime", "endTime"})
          AddOptional(call.query, key, a, key);
        return Send(ctx, p, std::move(call));
      },
      .Preview =
          [](const Json& a) { return "Will list traces for project " + StringArg(a, "projectId"); },
  });
  tools.push_back({
      .Name = "get_trace",
      .Description = "Retrieve a single distributed trace by ID, including all spans. Often used "
                     "as a follow-on "
                     "to list_traces.",
      .InputSchema = ObjectSchema(
          {{"projectId", Str(kProjectText)}, {"traceId", Str("Required. The trace ID.")}},
          {"projectId", "traceId"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        ASSIGN_OR_REFUSE(std::string project, RequireParameter(a, "projectId"));
        // Both IDs fill placeholders in the path, so neither can be left out; the keys in vars
        // must equal the names inside the braces.
        ASSIGN_OR_REFUSE(std::string trace, RequireParameter(a, "traceId"));
        return Send(ctx, p,
                    {.service = Service::kTrace,
                     .path = "/v1/projects/{projectId}/traces/{traceId}",
                     .vars = {{"projectId", project}, {"traceId", trace}},
                     .reply_type = "google.devtools.cloudtrace.v1.Trace",
                     .action = "get trace"});
      },
      .Preview =
          [](const Json& a) {
            return "Will get trace " + StringArg(a, "traceId") + " in project " +
                   StringArg(a, "projectId");
          },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_observability
