// The Error Reporting tool.
#include "internal/embedded/gcloud_observability/internal.h"

namespace kestrova::embedded::gcloud_observability {

void registerErrorReportingTools(ObservabilityProvider& p) {
  // The enum only advises the caller through the schema. Execute forwards whatever text it gets,
  // so PERIOD_2_HOURS goes out as given, while a missing value becomes PERIOD_6_HOURS.
  Json period = Str("Optional. Time range to query (default PERIOD_6_HOURS).");
  period["enum"] = {"PERIOD_1_HOUR", "PERIOD_6_HOURS", "PERIOD_1_DAY", "PERIOD_1_WEEK",
                    "PERIOD_30_DAYS"};
  Json order = Str("Optional. Sort order (default COUNT_DESC).");
  order["enum"] = {"COUNT_DESC", "LAST_SEEN_DESC", "CREATED_DESC", "AFFECTED_USERS_DESC"};
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_group_stats",
      .Description =
          "Aggregate similar stack traces across a time range, returning counts and affected-user "
          "statistics.\n\nDO NOT use this for generic error searches \u2014 use list_log_entries "
          "for "
          "that. This tool is specifically for finding recurring crash signatures.",
      .InputSchema = ObjectSchema(
          {{"projectName", Str("Required. 'projects/PROJECT_ID' or 'projects/PROJECT_NUMBER'.")},
           {"timeRangePeriod", period},
           {"order", order},
           {"pageSize", Int("Optional. Max results (default 20, max 500).")},
           {"pageToken", Str(gcloud_frame::kPageTokenDescription)}},
          {"projectName"}),
      .Execute = [&p](const base::Context& ctx,
                      const Json& a) -> base::Result<mcp::CallToolResult> {
        // On a missing, empty or non-text projectName the macro returns the refusal from this
        // lambda, before a Call is built or a request sent.
        ASSIGN_OR_REFUSE(std::string project, RequireParameter(a, "projectName"));
        // The values reach the service unchanged; it judges them.
        Call call{
            .service = Service::kErrorReporting,
            .path = "/v1beta1/{projectName=**}/groupStats",
            .vars = {{"projectName", project}},
            .query = {{"timeRange.period",
                       OptionalString(a, "timeRangePeriod").value_or("PERIOD_6_HOURS")},
                      {"order", OptionalString(a, "order").value_or("COUNT_DESC")},
                      {"pageSize", std::to_string(PageSize(a, 20, 500))}},
            .reply_type = "google.devtools.clouderrorreporting.v1beta1.ListGroupStatsResponse",
            .action = "list group stats"};
        // Period, order and page size are sent on each call because they have defaults. The token
        // has none, so it is added only when it holds text; PageSize turns a request for 700 into
        // 500.
        AddOptional(call.query, "pageToken", a, "pageToken");
        return Send(ctx, p, std::move(call));
      },
      .Preview =
          [](const Json& a) {
            // A preview does not validate: it must still give a sentence when projectName is
            // absent, and then ends after "for ".
            return "Will list error group stats for " + StringArg(a, "projectName");
          },
  });
  // The Execute lambda holds p by reference, so the provider has to outlive the tools registered
  // here.
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_observability
