// The Cloud Monitoring tools.
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_observability/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::gcloud_observability {
namespace {

using base::Result;

// The three list tools of one shape: a named parent, a filter, for two of
// them an order, and a page.
struct NamedList {
  const char* name;
  const char* description;
  // Names the argument in the schema, in the refusal text and in the preview. The path template
  // calls its variable "name" whichever of the two is used here.
  const char* path_arg;    // "name" or "parent"
  const char* collection;  // the path word after it
  const char* filter_text;
  const char* order_text;  // nullptr: no orderBy
  // Both limits are written out again in page_text, which is what the agent reads, so the three
  // have to change together.
  int64_t default_page;
  int64_t max_page;
  const char* page_text;
  const char* reply_type;
  const char* action;
  const char* preview;
};

// registerMonitoringTools picks these rows by index, so moving a row changes which tool is
// registered where, and a new row needs its own push_back there.
constexpr NamedList kNamedLists[] = {
    {"list_metric_descriptors",
     "Discover the types of metrics available in a Google Cloud project. Good first step before "
     "list_time_series.",
     "name", "metricDescriptors", "Optional. Monitoring filter. Example: 'metric.type : \"cpu\"'.",
     nullptr, 50, 500, "Optional. Max results (default 50, max 500).",
     "google.monitoring.v3.ListMetricDescriptorsResponse", "list metric descriptors",
     "Will list metric descriptors for "},
    {"list_alert_policies", "List the alerting policies in a Google Cloud project.", "name",
     "alertPolicies", "Optional. Alert policy filter.", "Optional. Sort field(s).", 50, 500,
     "Optional. Max results (default 50, max 500).",
     "google.monitoring.v3.ListAlertPoliciesResponse", "list alert policies",
     "Will list alert policies for "},
    // The vendored protos have no alerts: the reply is walked untyped.
    {"list_alerts", "List the alerts (alert policy violations) in a Google Cloud project.",
     "parent", "alerts", "Optional. Alert filter, e.g. 'state=\"OPEN\"'.",
     "Optional. Sort field(s), e.g. 'open_time desc'.", 20, 1000,
     "Optional. Max results (default 20, max 1000).", "", "list alerts", "Will list alerts for "},
};

constexpr std::string_view kProjectText = "Required. 'projects/PROJECT_ID_OR_NUMBER'.";

// Turns one row into a tool. The row is copied into the lambdas, while p is held by reference and
// has to outlive the tool.
ToolSpec NamedListTool(ObservabilityProvider& p, const NamedList& t) {
  // Starts with no properties but with the required list in place; the properties are filled in
  // below, because orderBy is there for only some rows.
  Json schema = ObjectSchema({}, {t.path_arg});
  Json ordered = Json::object();
  ordered[t.path_arg] = Str(kProjectText);
  ordered["filter"] = Str(t.filter_text);
  // The test also keeps a null pointer from reaching Str.
  if (t.order_text != nullptr) ordered["orderBy"] = Str(t.order_text);
  ordered["pageSize"] = Int(t.page_text);
  ordered["pageToken"] = Str(gcloud_frame::kPageTokenDescription);
  schema["properties"] = ordered;
  return {
      .Name = t.name,
      .Description = t.description,
      .InputSchema = schema,
      .Execute = [&p, t](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // The refusal names the row's own argument, so list_alerts answers "parent parameter is
        // required" where list_alert_policies says "name".
        ASSIGN_OR_REFUSE(std::string name, RequireParameter(a, t.path_arg));
        // For list_alerts with parent "projects/p" and no page size, this becomes
        // /v3/projects/p/alerts?pageSize=20; a pageSize of 1500 is cut to 1000 there but to 500
        // for the other two rows.
        Call call{.service = Service::kMonitoring,
                  .path = std::string("/v3/{name=**}/") + t.collection,
                  .vars = {{"name", name}},
                  .query = {{"pageSize", std::to_string(PageSize(a, t.default_page, t.max_page))}},
                  .reply_type = t.reply_type,
                  .action = t.action};
        AddOptional(call.query, "filter", a, "filter");
        // An orderBy passed to list_metric_descriptors is dropped without an error, since its row
        // has no order text and its schema does not offer the argument.
        if (t.order_text != nullptr) AddOptional(call.query, "orderBy", a, "orderBy");
        AddOptional(call.query, "pageToken", a, "pageToken");
        return Send(ctx, p, std::move(call));
      },
      .Preview = [t](const Json& a) { return t.preview + StringArg(a, t.path_arg); },
  };
}

// Checks name, filter, interval and endTime in that order and reports the first one that fails; no
// request is sent until all four hold.
mcp::CallToolResult ListTimeSeries(const base::Context& ctx, const ObservabilityProvider& p,
                                   const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireParameter(a, "name"));
  ASSIGN_OR_REFUSE(std::string filter, RequireParameter(a, "filter"));
  auto interval = a.is_object() ? a.find("interval") : a.end();
  // The order of the tests matters: the iterator may be dereferenced only after it is known not to
  // be end. A text such as "1h" or an array is refused with the same message as a missing
  // interval.
  if (!a.is_object() || interval == a.end() || !interval->is_object())
    return mcp::ErrorResult("interval parameter is required and must be an object");
  // Looks inside the nested object, so the refusal says "endTime parameter is required" without
  // the interval prefix.
  ASSIGN_OR_REFUSE(std::string end, RequireParameter(*interval, "endTime"));
  // Nested request fields travel as dotted query names, such as interval.endTime.
  Call call{.service = Service::kMonitoring,
            .path = "/v3/{name=**}/timeSeries",
            .vars = {{"name", name}},
            .query = {{"filter", filter},
                      {"interval.endTime", end},
                      {"pageSize", std::to_string(PageSize(a, 50, 500))}},
            .reply_type = "google.monitoring.v3.ListTimeSeriesResponse",
            .action = "list time series"};
  // The start is optional: an empty or missing startTime leaves only the end in the query.
  AddOptional(call.query, "interval.startTime", *interval, "startTime");
  // An aggregation of the wrong type, such as the text "60s", is ignored and not refused, in
  // contrast to interval. Inside it, a non-text aligner is skipped in the same way.
  if (auto agg = a.find("aggregation"); agg != a.end() && agg->is_object()) {
    AddOptional(call.query, "aggregation.alignmentPeriod", *agg, "alignmentPeriod");
    AddOptional(call.query, "aggregation.perSeriesAligner", *agg, "perSeriesAligner");
  }
  AddOptional(call.query, "pageToken", a, "pageToken");
  return Send(ctx, p, std::move(call));
}

}  // namespace

// The table's tools are split around list_time_series, which puts metric discovery first and the
// two alert tools last in the listing.
void registerMonitoringTools(ObservabilityProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back(NamedListTool(p, kNamedLists[0]));
  // The nested schema has its own required list, so endTime is mandatory inside interval just as
  // ListTimeSeries enforces it.
  Json interval = ObjectSchema({{"startTime", Str("Optional. RFC 3339 timestamp.")},
                                {"endTime", Str("Required. RFC 3339 timestamp.")}},
                               {"endTime"});
  interval["type"] = "object";
  interval["description"] = "Required. Time interval for the data.";
  // No required list is passed, as either member may be given without the other.
  Json aggregation = ObjectSchema(
      {{"alignmentPeriod", Str("Alignment period in seconds (e.g. '60s'). Minimum 60s.")},
       {"perSeriesAligner",
        Str("Aligner enum (ALIGN_NONE, ALIGN_DELTA, ALIGN_RATE, ALIGN_MEAN, ALIGN_SUM, etc.).")}});
  aggregation["type"] = "object";
  aggregation["description"] = "Optional. Aggregation specification.";
  tools.push_back({
      .Name = "list_time_series",
      .Description =
          "Retrieve metric data over a time interval. Core tool for monitoring/observability.",
      .InputSchema =
          ObjectSchema({{"name", Str("Required. 'projects/PROJECT_ID_OR_NUMBER', "
                                     "'organizations/...', or 'folders/...'.")},
                        {"filter", Str("Required. Monitoring time-series filter.")},
                        {"interval", interval},
                        {"aggregation", aggregation},
                        {"pageSize", Int("Optional. Max results (default 50, max 500).")},
                        {"pageToken", Str(gcloud_frame::kPageTokenDescription)}},
                       {"name", "filter", "interval"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        return ListTimeSeries(ctx, p, a);
      },
      .Preview =
          [](const Json& a) {
            // Only name and filter are shown; the interval is left out, and missing values appear
            // as empty text.
            return "Will list time series for " + StringArg(a, "name") +
                   " with filter=" + base::Quote(StringArg(a, "filter"));
          },
  });
  tools.push_back(NamedListTool(p, kNamedLists[1]));
  tools.push_back(NamedListTool(p, kNamedLists[2]));
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_observability
