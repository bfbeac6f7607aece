// The BigQuery provider: its per-project client cache, the project rule and
// the dataset and table tools (the query and job tools are in jobs.cc).
#include "internal/embedded/gcloud_bigquery/bigquery.h"

#include <map>
#include <mutex>

#include "internal/embedded/gcloud_bigquery/provider.h"
#include "internal/embedded/gcloud_bigquery/records.h"
#include "internal/embedded/gcloud_frame/frame.h"
#include "internal/embedded/gcpauth/gcpauth.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using gcloud_frame::Envelope;
using json::Value;
using OJ = json::OrderedValue;

constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";
constexpr std::string_view kNoProject =
    "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set";

}  // namespace

Result<std::shared_ptr<const rest::Client>> BigQueryProvider::ClientFor(
    const base::Context& ctx, const std::string& project) {
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(project); it != clients_.end()) return it->second;
  std::shared_ptr<gcpauth::Source> creds = creds_;
  if (!creds) {
    base::Logf(
        "gcloud-bigquery: building a BigQuery client for project {} without the self-healing "
        "credential "
        "because Start has not run (or Stop already cleared it); it falls back to plain ADC and "
        "will NOT "
        "self-heal a reauth-expired credential",
        base::Quote(project));
    const std::vector<std::string> scopes = {std::string(kBigQueryScope)};
    ASSIGN_OR_RETURN(creds, gcpauth::NewWithScopes(ctx, scopes));
  }
  auto client = std::make_shared<const rest::Client>(
      gcloud_frame::Connection{.creds = creds}.RestOptions("bigquery"));
  clients_[project] = client;
  return std::shared_ptr<const rest::Client>(client);
}

std::string ProjectOf(const Json& a) {
  std::string p = StringArg(a, "project_id");
  return p.empty() ? base::Getenv("GOOGLE_CLOUD_PROJECT") : p;
}
Result<std::string> RequireProject(const Json& a) {
  std::string p = ProjectOf(a);
  if (p.empty()) return Fail(std::string(kNoProject));
  return p;
}

mcp::CallToolResult Failed(std::string_view what, const base::Error& e) {
  return mcp::ErrorResult(std::string(what) + ": " + e.Message());
}

Result<Value> CallJson(const base::Context& ctx, const rest::Client& c,
                       const rest::CallRequest& req) {
  ASSIGN_OR_RETURN(std::string body, c.Call(ctx, req));
  if (body.empty()) return Value::object();
  Value v = Value::parse(body, nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON in the reply");
  return v;
}

mcp::CallToolResult Record(const OJ& v) {
  auto text = lib::json::MarshalIndent(v);
  if (!text) return mcp::ErrorResult("failed to marshal response: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

const std::pair<std::string, Json> kProjectProp = {
    "project_id", Str("Optional. Falls back to GOOGLE_CLOUD_PROJECT env var.")};

namespace {

// Every segment is escaped: an id cannot reach another resource.
Result<std::string> DatasetsPath(const std::string& project) {
  return rest::ExpandPath("/bigquery/v2/projects/{project}/datasets", {{"project", project}});
}
Result<std::string> DatasetPath(const std::string& project, const std::string& dataset,
                                std::string_view suffix = "") {
  return rest::ExpandPath(
      "/bigquery/v2/projects/{project}/datasets/{dataset}" + std::string(suffix),
      {{"project", project}, {"dataset", dataset}});
}
Result<std::string> TablePath(const std::string& project, const std::string& dataset,
                              const std::string& table) {
  return rest::ExpandPath("/bigquery/v2/projects/{project}/datasets/{dataset}/tables/{table}",
                          {{"project", project}, {"dataset", dataset}, {"table", table}});
}

struct Listed {
  std::vector<OJ> items;
  bool truncated = false;
};

// Walks a listing until kListLimit entries are held; each page asks only
// for what is still missing, so a cut is known exactly.
Result<Listed> Walk(const base::Context& ctx, const rest::Client& c, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> query, const char* key,
                    const std::function<OJ(const Value&)>& item) {
  Listed out;
  std::string token;
  while (true) {
    rest::CallRequest req{.path = path, .query = query};
    req.query.push_back({"maxResults", std::to_string(kListLimit - int(out.items.size()))});
    if (!token.empty()) req.query.push_back({"pageToken", token});
    ASSIGN_OR_RETURN(Value page, CallJson(ctx, c, req));
    static const Value kNone;
    auto found = page.is_object() ? page.find(key) : page.end();
    const Value& items = found != page.end() ? *found : kNone;  // in place, not a copy
    bool over = false;
    if (items.is_array()) {
      for (const Value& e : items) {
        if (int(out.items.size()) >= kListLimit) {
          over = true;
          break;
        }
        out.items.push_back(item(e));
      }
    }
    token = page.is_object() && page.contains("nextPageToken") && page["nextPageToken"].is_string()
                ? page["nextPageToken"].get<std::string>()
                : "";
    if (int(out.items.size()) >= kListLimit) {
      out.truncated = over || !token.empty();
      return out;
    }
    if (token.empty()) return out;
  }
}

mcp::CallToolResult Result_(Envelope env) { return gcloud_frame::JsonResult(std::move(env)); }

constexpr std::string_view kDatasetDesc = "Required. Dataset ID.";
constexpr std::string_view kTableDesc = "Required. Table ID.";

void registerDatasetTools(BigQueryProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_datasets",
      .Description = "Lists BigQuery datasets in a project.",
      .InputSchema =
          ObjectSchema({kProjectProp,
                        {"include_hidden",
                         Bool("Optional. Include datasets whose ID begins with underscore.")}}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        PROJECT(project);
        CLIENT(c, project);
        Result<std::string> path = DatasetsPath(project);
        if (!path) return Failed("failed to list datasets", path.error());
        std::vector<std::pair<std::string, std::string>> query;
        if (Flag(a, "include_hidden")) query.push_back({"all", "true"});
        auto got = Walk(ctx, c, *path, query, "datasets", [](const Value& d) -> OJ {
          const Value r =
              d.is_object() && d.contains("datasetReference") && d["datasetReference"].is_object()
                  ? d["datasetReference"]
                  : Value::object();
          return {{"dataset_id", r.value("datasetId", "")},
                  {"project_id", r.value("projectId", "")}};
        });
        if (!got) return Failed("failed to list datasets", got.error());
        size_t n = got->items.size();
        Envelope env = {{"datasets", OJ(std::move(got->items))}, {"count", n}};
        if (got->truncated) env.push_back({"truncated", true});
        return Result_(std::move(env));
      },
      .Preview = [](const Json& a) { return "Will list datasets in project " + ProjectOf(a); },
  });
  tools.push_back({
      .Name = "get_dataset",
      .Description = "Gets BigQuery dataset metadata.",
      .InputSchema =
          ObjectSchema({kProjectProp, {"dataset_id", Str(kDatasetDesc)}}, {"dataset_id"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        PROJECT(project);
        GCLOUD_REQUIRE(dataset, a, "dataset_id");
        CLIENT(c, project);
        Result<std::string> path = DatasetPath(project, dataset);
        if (!path) return Failed("failed to fetch dataset metadata", path.error());
        auto got = CallJson(ctx, c, {.path = *path});
        if (!got) return Failed("failed to fetch dataset metadata", got.error());
        return Record(records::Dataset(*got));
      },
      .Preview = [](const Json& a) { return "Will get dataset " + StringArg(a, "dataset_id"); },
  });
  tools.push_back({
      .Name = "create_dataset",
      .Description = "Creates a new BigQuery dataset.",
      .InputSchema = ObjectSchema({kProjectProp,
                                   {"dataset_id", Str(kDatasetDesc)},
                                   {"location", Str("Optional. Location (e.g. 'US', 'EU').")},
                                   {"description", Str("Optional. Description.")}},
                                  {"dataset_id"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        PROJECT(project);
        GCLOUD_REQUIRE(dataset, a, "dataset_id");
        CLIENT(c, project);
        std::string location = StringArg(a, "location");
        std::string description = StringArg(a, "description");
        Value body = {{"datasetReference", {{"projectId", project}, {"datasetId", dataset}}}};
        if (!description.empty()) body["description"] = description;
        if (!location.empty()) body["location"] = location;
        Result<std::string> path = DatasetsPath(project);
        if (!path) return Failed("failed to create dataset", path.error());
        auto made =
            CallJson(ctx, c, {.method = rest::Method::kPost, .path = *path, .body = body.dump()});
        if (!made) return Failed("failed to create dataset", made.error());
        Result<std::string> get_path = DatasetPath(project, dataset);
        if (!get_path)
          return Failed("dataset created but failed to fetch metadata", get_path.error());
        auto got = CallJson(ctx, c, {.path = *get_path});
        if (!got) return Failed("dataset created but failed to fetch metadata", got.error());
        return Record(records::Dataset(*got));
      },
      .Preview =
          [](const Json& a) {
            return "Will create dataset " + StringArg(a, "dataset_id") + " in project " +
                   ProjectOf(a);
          },
  });
  tools.push_back({
      .Name = "delete_dataset",
      .Description =
          "Deletes a BigQuery dataset. With delete_contents=true, deletes all tables first.",
      .InputSchema = ObjectSchema(
          {kProjectProp,
           {"dataset_id", Str(kDatasetDesc)},
           {"delete_contents", Bool("Optional. If true, delete all tables in the dataset.")}},
          {"dataset_id"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        PROJECT(project);
        GCLOUD_REQUIRE(dataset, a, "dataset_id");
        CLIENT(c, project);
        const bool contents = Flag(a, "delete_contents");
        const char* what =
            contents ? "failed to delete dataset (with contents)" : "failed to delete dataset";
        Result<std::string> path = DatasetPath(project, dataset);
        if (!path) return Failed(what, path.error());
        rest::CallRequest req{.method = rest::Method::kDelete, .path = *path};
        if (contents) req.query.push_back({"deleteContents", "true"});
        auto got = c.Call(ctx, req);
        if (!got) return Failed(what, got.error());
        return Result_({{"success", true}, {"deleted", dataset}});
      },
      .Preview =
          [](const Json& a) {
            return "Will delete dataset " + StringArg(a, "dataset_id") +
                   (Flag(a, "delete_contents") ? " (with contents)" : "");
          },
  });
  RegisterTools(p, std::move(tools));
}

void registerTableTools(BigQueryProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_tables",
      .Description = "Lists tables in a BigQuery dataset.",
      .InputSchema =
          ObjectSchema({kProjectProp, {"dataset_id", Str(kDatasetDesc)}}, {"dataset_id"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        PROJECT(project);
        GCLOUD_REQUIRE(dataset, a, "dataset_id");
        CLIENT(c, project);
        Result<std::string> path = DatasetPath(project, dataset, "/tables");
        if (!path) return Failed("failed to list tables", path.error());
        auto got = Walk(ctx, c, *path, {}, "tables", [](const Value& t) -> OJ {
          const Value r =
              t.is_object() && t.contains("tableReference") && t["tableReference"].is_object()
                  ? t["tableReference"]
                  : Value::object();
          return {{"dataset_id", r.value("datasetId", "")},
                  {"project_id", r.value("projectId", "")},
                  {"table_id", r.value("tableId", "")}};
        });
        if (!got) return Failed("failed to list tables", got.error());
        size_t n = got->items.size();
        Envelope env = {{"tables", OJ(std::move(got->items))}, {"count", n}};
        if (got->truncated) env.push_back({"truncated", true});
        return Result_(std::move(env));
      },
      .Preview = [](const Json& a) { return "Will list tables in " + StringArg(a, "dataset_id"); },
  });
  struct Reader {
    const char* name;
    const char* description;
    const char* preview;
    bool schema_only;
  };
  for (Reader r :
       {Reader{
            "get_table",
            "Gets BigQuery table metadata, including schema, type, partitioning, and clustering.",
            "Will get table ", false},
        Reader{"describe_table_schema",
               "Returns the schema (field names, types, modes) for a BigQuery table.",
               "Will describe schema of ", true}}) {
    std::string preview = r.preview;
    const bool schema_only = r.schema_only;
    tools.push_back({
        .Name = r.name,
        .Description = r.description,
        .InputSchema = ObjectSchema(
            {kProjectProp, {"dataset_id", Str(kDatasetDesc)}, {"table_id", Str(kTableDesc)}},
            {"dataset_id", "table_id"}),
        .Execute = [&p, schema_only](const base::Context& ctx,
                                     const Json& a) -> Result<mcp::CallToolResult> {
          PROJECT(project);
          GCLOUD_REQUIRE(dataset, a, "dataset_id");
          GCLOUD_REQUIRE(table, a, "table_id");
          CLIENT(c, project);
          Result<std::string> path = TablePath(project, dataset, table);
          if (!path) return Failed("failed to fetch table metadata", path.error());
          auto got = CallJson(ctx, c, {.path = *path});
          if (!got) return Failed("failed to fetch table metadata", got.error());
          if (!schema_only) return Record(records::Table(*got));
          const Value& t = *got;
          return Result_(
              {{"table_id", table},
               {"description",
                t.is_object() && t.contains("description") && t["description"].is_string()
                    ? t["description"].get<std::string>()
                    : ""},
               {"num_rows",
                records::Uint64(t.is_object() && t.contains("numRows") ? t["numRows"] : Value())},
               {"schema",
                records::Columns(t.is_object() && t.contains("schema") ? t["schema"] : Value())}});
        },
        .Preview =
            [preview](const Json& a) {
              return preview + StringArg(a, "dataset_id") + "." + StringArg(a, "table_id");
            },
    });
  }
  RegisterTools(p, std::move(tools));
}

}  // namespace

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<BigQueryProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google BigQuery",
          .instructions =
              "[ALWAYS use these tools for Google BigQuery. Prefer these structured tools over the "
              "generic gcloud or bq CLI.]",
          .description = "Query and manage BigQuery datasets, tables, and jobs",
      },
      std::move(confirm));
  registerDatasetTools(*p);
  registerTableTools(*p);
  registerJobTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_bigquery
