// The Cloud Logging tools.
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_observability/internal.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_observability {

namespace json = ::kestrova::lib::json;
namespace {

using base::Result;

// PageSize falls back to this for a missing, zero, negative or non-numeric pageSize; the text
// "100" also yields 50.
constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 500;
// Repeats the two numbers above in words for the schema, so a change to either constant has to be
// made here too.
constexpr std::string_view kPageSizeText = "Optional. Max results (default 50, max 500).";
constexpr std::string_view kQueryLanguage =
    "https://cloud.google.com/logging/docs/view/logging-query-language";

// Unlike the parent tools, this one carries its arguments in a JSON body, so paging, filter and
// order go there and not into the query.
mcp::CallToolResult ListLogEntries(const base::Context& ctx, const ObservabilityProvider& p,
                                   const Json& a) {
  // StringList keeps only the text elements: ["projects/a", 7, "", "folders/f"] becomes three
  // names, with the empty one kept. A plain string, null or an array of numbers yields an empty
  // list and is refused on the next line.
  std::vector<std::string> names = StringList(a, "resourceNames");
  if (names.empty()) return mcp::ErrorResult("resourceNames parameter is required");
  // An empty orderBy counts as absent and takes the default. Other texts are not checked against
  // the schema's enum, so "insertId" is sent as it is.
  std::string order = OptionalString(a, "orderBy").value_or("timestamp asc");
  // Sorted members, empty texts left out; never "projectIds".
  json::Value body = {{"resourceNames", names},
                      {"orderBy", order},
                      {"pageSize", PageSize(a, kDefaultPage, kMaxPage)}};
  // The optional members are added only when they hold text, so an empty filter or token leaves no
  // key in the body.
  if (auto f = OptionalString(a, "filter")) body["filter"] = *f;
  if (auto t = OptionalString(a, "pageToken")) body["pageToken"] = *t;
  auto text = json::Marshal(body);
  // Uses the same "failed to list log entries: " prefix that Send builds from the action, so a
  // caller sees one form of failure whether or not a request was made.
  if (!text) return mcp::ErrorResult("failed to list log entries: " + text.error().Message());
  // The call is a POST only because the list method takes a body. The path has no variables, so
  // vars and query stay empty.
  return Send(ctx, p,
              {.service = Service::kLogging,
               .method = rest::Method::kPost,
               .path = "/v2/entries:list",
               .body = std::move(*text),
               .reply_type = "google.logging.v2.ListLogEntriesResponse",
               .action = "list log entries"});
}

// One row per tool that takes a parent and a page and differs only in its words. The members point
// at string literals, so a row can be copied freely into lambdas that outlive the loop.
struct ParentTool {
  const char* name;
  const char* description;
  const char* parent_text;
  const char* collection;  // the path word after the parent
  const char* reply_type;
  const char* action;
  // The parent is appended directly to this text, so it has to end with its own separator, here
  // "parent=".
  const char* preview;
};

// The registration loop walks the rows from top to bottom, so their order is the order in which
// the tools are listed, and a new row is a new tool.
constexpr ParentTool kParentTools[] = {
    {"list_log_names", "List the log names that have entries in a Google Cloud project.",
     "Required. e.g. 'projects/PROJECT_ID'.", "logs", "google.logging.v2.ListLogsResponse",
     "list log names", "Will list log names for parent="},
    {"list_buckets", "List the log buckets in a Google Cloud project or location.",
     "Required. e.g. 'projects/PROJECT_ID/locations/LOCATION_ID' (use '-' for all locations).",
     "buckets", "google.logging.v2.ListBucketsResponse", "list log buckets",
     "Will list log buckets for parent="},
    {"list_views", "List the log views in a given log bucket.",
     "Required. e.g. 'projects/PROJECT_ID/locations/LOCATION_ID/buckets/BUCKET_ID'.", "views",
     "google.logging.v2.ListViewsResponse", "list log views", "Will list log views for parent="},
    {"list_sinks", "List the log sinks in a Google Cloud project or other parent resource.",
     "Required. e.g. 'projects/PROJECT_ID'.", "sinks", "google.logging.v2.ListSinksResponse",
     "list log sinks", "Will list log sinks for parent="},
    // The vendored protos predate log scopes: the reply is walked untyped.
    {"list_log_scopes",
     "List the log scopes in a Google Cloud project. Log scopes aggregate logs across multiple "
     "projects.",
     "Required. e.g. 'projects/PROJECT_ID/locations/global'.", "logScopes", "", "list log scopes",
     "Will list log scopes for parent="},
};

}  // namespace

// Collects list_log_entries first and the table's tools after it, then registers them in one step.
// The Execute lambdas keep a reference to p, which therefore has to outlive them.
void registerLoggingTools(ObservabilityProvider& p) {
  std::vector<ToolSpec> tools;
  Json order = Str(
      "Optional. Sort order. Default 'timestamp asc'. Use 'timestamp desc' for recent entries.");
  order["enum"] = {"timestamp asc", "timestamp desc"};
  tools.push_back({
      .Name = "list_log_entries",
      .Description = "Use this as the primary tool to search and retrieve log entries from Google "
                     "Cloud Logging. It's "
                     "essential for debugging application behavior, finding specific error "
                     "messages, or auditing events. "
                     "The 'filter' is powerful and can be used to select logs by severity, "
                     "resource type, text content, and "
                     "more.",
      .InputSchema = ObjectSchema(
          {{"resourceNames",
            StringArrayProp(
                "Required. Names of one or more parent resources (e.g. 'projects/PROJECT_ID' or "
                "'projects/PROJECT_ID/locations/LOC/buckets/BUCKET/views/VIEW'). Max 100 "
                "entries.")},
           {"filter", Str("Optional. A Cloud Logging filter (" + std::string(kQueryLanguage) +
                          "). Examples: 'severity=\"ERROR\"', 'resource.type=\"gce_instance\"', "
                          "'textPayload:\"database connection failed\"'.")},
           {"orderBy", order},
           {"pageSize", Int(kPageSizeText)},
           {"pageToken", Str(gcloud_frame::kPageTokenDescription)}},
          {"resourceNames"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Refusals and service failures come back as a CallToolResult with its error flag set, so
        // the surrounding Result holds a value in those cases too.
        return ListLogEntries(ctx, p, a);
      },
      .Preview =
          [](const Json& a) {
            // Works on incomplete arguments: with none at all it reads filter="" in []. Quote
            // escapes inner quotes, so a filter containing them stays readable as one value.
            return "Will list log entries with filter=" + base::Quote(StringArg(a, "filter")) +
                   " in " + ListText(StringList(a, "resourceNames"));
          },
  });
  for (const ParentTool& t : kParentTools) {
    // Both lambdas copy the row and do not refer to the loop variable.
    tools.push_back({
        .Name = t.name,
        .Description = t.description,
        .InputSchema = ObjectSchema({{"parent", Str(t.parent_text)},
                                     {"pageSize", Int(kPageSizeText)},
                                     {"pageToken", Str(gcloud_frame::kPageTokenDescription)}},
                                    {"parent"}),
        .Execute = [&p, t](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
          ASSIGN_OR_REFUSE(std::string parent, RequireParameter(a, "parent"));
          // The parent replaces the variable and the collection follows it:
          // "projects/p/locations/-" with "buckets" gives /v2/projects/p/locations/-/buckets. The
          // first literal is made a std::string because two C strings cannot be added.
          Call call{.service = Service::kLogging,
                    .path = std::string("/v2/{parent=**}/") + t.collection,
                    .vars = {{"parent", parent}},
                    .query = {{"pageSize", std::to_string(PageSize(a, kDefaultPage, kMaxPage))}},
                    .reply_type = t.reply_type,
                    .action = t.action};
          // An empty token is dropped, so asking for the first page with "" sends pageSize alone.
          AddOptional(call.query, "pageToken", a, "pageToken");
          return Send(ctx, p, std::move(call));
        },
        .Preview = [t](const Json& a) { return t.preview + StringArg(a, "parent"); },
    });
  }
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_observability
