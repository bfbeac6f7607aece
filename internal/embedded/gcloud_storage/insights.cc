// The Storage Insights tools: dataset configurations over Storage Insights
// v1 REST, and the schema and query tools over a BigQuery client of their
// own for each call.
#include <fmt/format.h>

#include "internal/embedded/gcloud_bigquery/query.h"
#include "internal/embedded/gcloud_bigquery/records.h"
#include "internal/embedded/gcloud_storage/internal.h"
#include "internal/embedded/gcloud_storage/storage.h"
#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using gcloud_frame::Str;
using json::Value;
namespace bq = ::kestrova::embedded::gcloud_bigquery;
namespace bq_records = ::kestrova::embedded::gcloud_bigquery::records;

// Registers three tools that list dataset configurations, fetch the schema of a linked metadata
// table and run SQL against a linked dataset. The first two reach the Insights service through the
// provider's client, looked up on each call; the schema and query tools build a BigQuery client
// per call from the provider's credentials or a fallback. REST replies are read through small
// helpers that treat a missing or mistyped member as an empty value, then rebuilt as records in
// which most zero values are dropped. The query tool does not fetch a configuration: it takes
// project, location and dataset from the JSON text it is given.
constexpr std::string_view kNotInitialized =
    "storage insights client not initialized — install/enable the Storage Insights API";
constexpr std::string_view kNoProject =
    "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set";
constexpr std::string_view kMetadataTable = "object_metadata";
// Used when job_timeout_ms is missing or below 1.
constexpr int64_t kDefaultQueryMs = 20000;
constexpr size_t kMaxRows = 1000;

// The argument wins over the environment. The result can still be empty, so tools that need a
// project test for that before building a path.
std::string ProjectOf(const Json& a) {
  std::string p = StringArg(a, "project_id");
  return p.empty() ? base::Getenv("GOOGLE_CLOUD_PROJECT") : p;
}

// Never fails: a missing key or a value that is not an object gives a shared static null, so
// lookups can be chained without checks in between. The reference otherwise points into the value
// passed in and must not outlive it.
const Value& At(const Value& v, std::string_view key) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
std::string Text(const Value& v, std::string_view key) {
  const Value& x = At(v, key);
  return x.is_string() ? x.get<std::string>() : "";
}
// The JSON form of protobuf writes 64-bit integers as strings, so both 123 and "123" give 123.
// Anything else gives 0, which Put then leaves out.
int64_t Int(const Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    try {
      // stoll throws on text that holds no number and on one out of range; both end as 0.
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
// The names must be listed in enum order starting from 0, because the position is the result:
// "IDENTITY_TYPE_PER_PROJECT" is third in its list and gives 2. An unknown name gives 0, the same
// as unspecified.
int64_t EnumNumber(const Value& v, std::initializer_list<std::string_view> names) {
  if (v.is_number_integer()) return v.get<int64_t>();
  int64_t i = 0;
  for (std::string_view n : names) {
    if (v.is_string() && v.get<std::string>() == n) return i;
    ++i;
  }
  return 0;
}

// A protobuf timestamp in the plain form: {"seconds", "nanos"}, zero members
// left out; nothing when unset.
std::optional<OJ> Timestamp(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = base::ParseRFC3339(v.get<std::string>());
  if (!t) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 leaves negative nanos, while protobuf
  // wants them from 0 to 999999999. Half a second before the epoch first gives 0 and -500000000,
  // then becomes seconds -1 and nanos 500000000.
  int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  OJ out = OJ::object();
  if (secs != 0) out["seconds"] = secs;
  if (nanos != 0) out["nanos"] = nanos;
  // The epoch itself has both members zero and so reads as unset.
  if (out.empty()) return std::nullopt;
  return out;
}

// The key is skipped altogether rather than written as null. Members that must appear even when
// empty are assigned to the record directly instead of going through here.
void Put(OJ& out, const char* key, OJ v) {
  // Zero values are left out, as the plain form of a message writes them.
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
      (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
      ((v.is_array() || v.is_object()) && v.empty()))
    return;
  out[key] = std::move(v);
}

// Entries that are not strings are dropped, and a value that is not an array gives an empty list,
// which Put leaves out.
OJ Texts(const Value& v) {
  OJ out = OJ::array();
  if (v.is_array())
    for (const Value& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
// Unlike Texts, this keeps a place for every entry: "123" becomes 123 and an unreadable one
// becomes 0.
OJ Numbers(const Value& v) {
  OJ out = OJ::array();
  if (v.is_array())
    for (const Value& e : v) out.push_back(Int(e));
  return out;
}

// Returns an empty object when there are no locations, so OneOf still shows which of the two
// members was set.
OJ Locations(const Value& v) {
  OJ out = OJ::object();
  Put(out, "locations", Texts(At(v, "locations")));
  return out;
}
// Each bucket entry gives one list item: {"bucketName": "logs"} becomes {"CloudStorageBucket":
// {"BucketName": "logs"}}. A name wins over a prefix pattern, and an entry with neither keeps its
// place with null inside.
OJ Buckets(const Value& v) {
  OJ list = OJ::array();
  const Value& b = At(v, "cloudStorageBuckets");
  if (b.is_array()) {
    for (const Value& e : b) {
      OJ chosen = nullptr;
      if (At(e, "bucketName").is_string()) {
        chosen = {{"BucketName", Text(e, "bucketName")}};
      } else if (At(e, "bucketPrefixRegex").is_string()) {
        chosen = {{"BucketPrefixRegex", Text(e, "bucketPrefixRegex")}};
      }
      list.push_back(OJ{{"CloudStorageBucket", std::move(chosen)}});
    }
  }
  OJ out = OJ::object();
  Put(out, "cloud_storage_buckets", std::move(list));
  return out;
}

// One oneof group: null, or the member the resource sets.
struct Member {
  // The key looked up in the REST reply; name below is the key written to the record, and value
  // converts what was found.
  const char* api;
  const char* name;
  std::function<OJ(const Value&)> value;
};
// Takes the first listed member that is present and not null. Its converted value is stored
// without Put, so a set member with a false or empty value still shows, and a group with nothing
// set returns null.
OJ OneOf(const Value& c, std::initializer_list<Member> members) {
  for (const Member& m : members) {
    const Value& v = At(c, m.api);
    if (!v.is_null()) return OJ{{m.name, m.value(v)}};
  }
  return nullptr;
}

}  // namespace

// A DatasetConfig of the REST reply in the plain record form, members in
// the message's order.
OJ InsightsConfigRecord(const Value& c) {
  // Two ways of writing are mixed on purpose below: Put drops zero values, while direct assignment
  // keeps a member even when it is null or empty.
  OJ out = OJ::object();
  Put(out, "name", Text(c, "name"));
  if (auto t = Timestamp(At(c, "createTime"))) out["create_time"] = *t;
  if (auto t = Timestamp(At(c, "updateTime"))) out["update_time"] = *t;
  if (At(c, "labels").is_object()) {
    // The map gives the labels in key order whatever order the reply used. Values are assigned
    // directly further down, so a label with an empty value keeps its key.
    std::map<std::string, std::string> sorted;
    for (auto it = c["labels"].begin(); it != c["labels"].end(); ++it)
      sorted[it.key()] = it->is_string() ? it->get<std::string>() : "";
    OJ labels = OJ::object();
    for (auto& [k, v] : sorted) labels[k] = v;
    Put(out, "labels", std::move(labels));
  }
  Put(out, "uid", Text(c, "uid"));
  Put(out, "organization_number", Int(At(c, "organizationNumber")));
  // The three groups from here on are always written, as null when the resource sets none of their
  // members.
  out["SourceOptions"] = OneOf(c, {{"sourceProjects", "SourceProjects",
                                    [](const Value& v) {
                                      OJ o = OJ::object();
                                      Put(o, "project_numbers", Numbers(At(v, "projectNumbers")));
                                      return o;
                                    }},
                                   {"sourceFolders", "SourceFolders",
                                    [](const Value& v) {
                                      OJ o = OJ::object();
                                      Put(o, "folder_numbers", Numbers(At(v, "folderNumbers")));
                                      return o;
                                    }},
                                   {"organizationScope", "OrganizationScope", [](const Value& v) {
                                      // A scope sent as false still gives {"OrganizationScope":
                                      // false}, because OneOf tests for null and not for truth.
                                      return OJ(v.is_boolean() && v.get<bool>());
                                    }}});
  out["CloudStorageLocations"] =
      OneOf(c, {{"includeCloudStorageLocations", "IncludeCloudStorageLocations", Locations},
                {"excludeCloudStorageLocations", "ExcludeCloudStorageLocations", Locations}});
  out["CloudStorageBuckets"] =
      OneOf(c, {{"includeCloudStorageBuckets", "IncludeCloudStorageBuckets", Buckets},
                {"excludeCloudStorageBuckets", "ExcludeCloudStorageBuckets", Buckets}});
  // The type test has to come first: operator[] on a const object is undefined for a missing key,
  // and get<bool> throws on another type. The same holds for the flag after this one and for
  // linked below.
  Put(out, "include_newly_created_buckets",
      At(c, "includeNewlyCreatedBuckets").is_boolean() &&
          c["includeNewlyCreatedBuckets"].get<bool>());
  Put(out, "skip_verification_and_ingest",
      At(c, "skipVerificationAndIngest").is_boolean() &&
          c["skipVerificationAndIngest"].get<bool>());
  Put(out, "retention_period_days", Int(At(c, "retentionPeriodDays")));
  // A link that is present is written even when both of its members are dropped, so an empty link
  // stays distinct from no link. Identity and status are handled the same way.
  if (const Value& l = At(c, "link"); l.is_object()) {
    OJ link = OJ::object();
    Put(link, "dataset", Text(l, "dataset"));
    Put(link, "linked", At(l, "linked").is_boolean() && l["linked"].get<bool>());
    out["link"] = std::move(link);
  }
  if (const Value& i = At(c, "identity"); i.is_object()) {
    OJ id = OJ::object();
    Put(id, "name", Text(i, "name"));
    // Written as the enum's number, so PER_CONFIG appears as 1 and an unspecified type is left
    // out.
    Put(id, "type",
        EnumNumber(At(i, "type"), {"IDENTITY_TYPE_UNSPECIFIED", "IDENTITY_TYPE_PER_CONFIG",
                                   "IDENTITY_TYPE_PER_PROJECT"}));
    out["identity"] = std::move(id);
  }
  if (const Value& s = At(c, "status"); s.is_object()) {
    OJ st = OJ::object();
    Put(st, "code", Int(At(s, "code")));
    Put(st, "message", Text(s, "message"));
    OJ details = OJ::array();
    if (At(s, "details").is_array())
      for (const Value& d : s["details"]) {
        // The REST form carries the detail decoded; only its type survives.
        OJ one = OJ::object();
        // A detail without a type still adds an empty object, which keeps the number of details
        // unchanged.
        Put(one, "type_url", Text(d, "@type"));
        details.push_back(std::move(one));
      }
    Put(st, "details", std::move(details));
    out["status"] = std::move(st);
  }
  // The listed order gives the numbers: ACTIVE is 1 and PROCESSING is 4.
  Put(out, "dataset_config_state",
      EnumNumber(At(c, "datasetConfigState"), {"CONFIG_STATE_UNSPECIFIED", "CONFIG_STATE_ACTIVE",
                                               "CONFIG_STATE_VERIFICATION_IN_PROGRESS",
                                               "CONFIG_STATE_CREATED", "CONFIG_STATE_PROCESSING"}));
  Put(out, "description", Text(c, "description"));
  return out;
}

namespace {

// A BigQuery client for one call, signed in as the provider is; without the
// provider's credentials it falls back to application default credentials.
Result<std::shared_ptr<const rest::Client>> BigQueryClient(const base::Context& ctx,
                                                           const StorageProvider& p) {
  // A failure from Clients is not returned here; it only leaves the credentials empty and leads to
  // the fallback. The query tool can therefore run without the provider's clients, while the
  // schema tool has already stopped at INSIGHTS in that case.
  std::shared_ptr<gcpauth::Source> creds;
  if (auto c = p.Clients()) creds = (*c)->creds;
  if (!creds) {
    base::Logf(
        "gcloud-storage: building a Google API client without the self-healing credential because "
        "Start has not run (or Stop already cleared it); it falls back to plain ADC and will NOT "
        "self-heal a reauth-expired credential");
    const std::vector<std::string> scopes = {std::string(gcloud_frame::kCloudPlatformScope)};
    ASSIGN_OR_RETURN(creds, gcpauth::NewWithScopes(ctx, scopes));
  }
  // The client belongs to the caller and ends with the tool call, so nothing is shared between
  // calls.
  return std::make_shared<const rest::Client>(
      gcloud_frame::Connection{.creds = creds}.RestOptions("bigquery"));
}

// An empty body reads as {} so that At and Text work on it. Invalid JSON becomes a Fail instead of
// a throw.
Result<Value> CallJson(const base::Context& ctx, const rest::Client& c,
                       const rest::CallRequest& req) {
  ASSIGN_OR_RETURN(std::string body, c.Call(ctx, req));
  if (body.empty()) return Value::object();
  Value v = Value::parse(body, nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON in the reply");
  return v;
}

// The config argument's name and link.dataset, keys matched in any case.
struct ConfigShape {
  // Either field stays empty when its key is missing or null; the query tool decides what that
  // means.
  std::string name;
  std::string dataset;
};
// Returns a pointer into the object, valid only as long as the object, or null when nothing
// matches. The key must be given in lower case, since only the object's own keys are lowered. With
// both "Name" and "name" present, "name" wins; among keys that match only by folding, the first
// one met stays.
const Value* FoldFind(const Value& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    // Equal lengths are also what keeps key[i] below within bounds.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower((unsigned char)k[i]) == key[i];
    // An exact match wins over a folded one.
    if (same && (!found || k == key)) found = &*it;
  }
  return found;
}
Result<ConfigShape> ParseConfig(const std::string& text) {
  const auto bad = [] {
    return Fail("invalid configuration provided. Expected a JSON object string");
  };
  Value v = Value::parse(text, nullptr, false);
  if (v.is_discarded() || !(v.is_object() || v.is_null())) return bad();
  ConfigShape out;
  if (v.is_null()) return out;
  if (const Value* n = FoldFind(v, "name"); n && !n->is_null()) {
    if (!n->is_string()) return bad();
    out.name = n->get<std::string>();
  }
  if (const Value* l = FoldFind(v, "link"); l && !l->is_null()) {
    if (!l->is_object()) return bad();
    if (const Value* d = FoldFind(*l, "dataset"); d && !d->is_null()) {
      if (!d->is_string()) return bad();
      out.dataset = d->get<std::string>();
    }
  }
  return out;
}

// Declares var as a reference to the Insights client, or returns an error result from the
// enclosing function. The holder variable stays in scope next to the reference, so what it holds
// lasts as long as the reference is used. It expands to several statements and needs the provider
// as p, so it cannot be the unbraced body of an if.
#define INSIGHTS(var)                                                                     \
  auto var##_clients = p.Clients();                                                       \
  if (!var##_clients) return mcp::ErrorResult(var##_clients.error().Message());           \
  if (!(*var##_clients)->insights) return mcp::ErrorResult(std::string(kNotInitialized)); \
  const rest::Client& var = *(*var##_clients)->insights

}  // namespace

// The function-local static gives every caller the same holder, built on first use. Unless
// replaced, it opens a new client from the options.
base::Replaceable<InsightsOpenFn>& InsightsOpenSeam() {
  static base::Replaceable<InsightsOpenFn> seam(
      [](rest::ClientOptions o) -> Result<std::shared_ptr<const rest::Client>> {
        return std::make_shared<const rest::Client>(std::move(o));
      });
  return seam;
}

// The Execute functions keep a reference to the provider, so it must outlive the registered tools.
// They ask it for clients when called, not here, so registering does not need a started provider.
void registerInsightsTools(StorageProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_insights_configs",
      .Description = "Lists Storage Insights dataset configurations for a project.",
      .InputSchema = ObjectSchema(
          {{"project_id", Str("Optional. Falls back to GOOGLE_CLOUD_PROJECT env var.")},
           {"location", Str("Optional. Location filter (default '-' for all).")}}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        INSIGHTS(c);
        std::string project = ProjectOf(a);
        if (project.empty()) return mcp::ErrorResult(std::string(kNoProject));
        std::string location = StringArg(a, "location");
        // The dash is the service's wildcard for all locations. An empty name would leave an empty
        // path segment instead.
        if (location.empty()) location = "-";
        const std::string path = "/v1/projects/" + rest::EscapeSegment(project) + "/locations/" +
                                 rest::EscapeSegment(location) + "/datasetConfigs";
        OJ configs = OJ::array();
        std::string token;
        // The first request carries no token, and each later one passes on the token of the page
        // before. The loop ends on an empty token and not on an empty page, since a page without
        // entries may still have a successor. A failed page ends the tool with an error and drops
        // what was gathered.
        do {
          rest::CallRequest req{.path = path};
          if (!token.empty()) req.query.push_back({"pageToken", token});
          auto page = CallJson(ctx, c, req);
          if (!page) return Failed("failed to list insights configs", page.error());
          if (At(*page, "datasetConfigs").is_array())
            for (const Value& cfg : (*page)["datasetConfigs"])
              configs.push_back(InsightsConfigRecord(cfg));
          token = Text(*page, "nextPageToken");
        } while (!token.empty());
        // Taken before the list is moved into the result: braced initialisers run left to right,
        // so the count would otherwise be read from a moved-from list.
        size_t n = configs.size();
        return MapResult({{"configs", std::move(configs)}, {"count", n}});
      },
      .Preview =
          [](const Json& a) {
            return "Will list storage-insights configs in project " + ProjectOf(a);
          },
  });
  tools.push_back({
      .Name = "get_metadata_table_schema",
      .Description =
          "Gets the BigQuery table schema linked to a Storage Insights dataset configuration.",
      .InputSchema = ObjectSchema(
          {{"dataset_config_name", Str("Required. Insights dataset config ID.")},
           {"dataset_config_location", Str("Required. Insights dataset config location.")},
           {"project_id", Str("Optional. Falls back to GOOGLE_CLOUD_PROJECT env var.")}},
          {"dataset_config_name", "dataset_config_location"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        INSIGHTS(c);
        GCLOUD_REQUIRE(name, a, "dataset_config_name");
        GCLOUD_REQUIRE(location, a, "dataset_config_location");
        std::string project = ProjectOf(a);
        if (project.empty()) return mcp::ErrorResult(std::string(kNoProject));
        auto cfg = CallJson(ctx, c,
                            {.path = "/v1/projects/" + rest::EscapeSegment(project) +
                                     "/locations/" + rest::EscapeSegment(location) +
                                     "/datasetConfigs/" + rest::EscapeSegment(name)});
        if (!cfg) return Failed("failed to fetch insights dataset config", cfg.error());
        std::string linked = Text(At(*cfg, "link"), "dataset");
        // Covers both a configuration with no link and a link whose dataset is missing or empty,
        // since At and Text give "" for each.
        if (linked.empty())
          return mcp::ErrorResult("dataset config has no linked BigQuery dataset");
        // Keeps only the last path segment: "projects/1/datasets/ds" gives "ds", and a bare "ds"
        // stays as it is.
        std::string dataset =
            linked.substr(linked.rfind('/') == std::string::npos ? 0 : linked.rfind('/') + 1);
        auto bq = BigQueryClient(ctx, p);
        if (!bq) return Failed("failed to create BigQuery client", bq.error());
        // Only the dataset ID comes from the link; the project in this path is the one from the
        // arguments or the environment.
        auto table = CallJson(
            ctx, **bq,
            {.path = "/bigquery/v2/projects/" + rest::EscapeSegment(project) + "/datasets/" +
                     rest::EscapeSegment(dataset) + "/tables/" + std::string(kMetadataTable)});
        if (!table)
          return mcp::ErrorResult(
              fmt::format("failed to fetch metadata table schema for dataset {} table {}: {}",
                          dataset, kMetadataTable, table.error().Message()));
        return MapResult({{"dataset_id", dataset},
                          {"description", Text(*table, "description")},
                          {"schema", bq_records::Columns(At(*table, "schema"))},
                          {"table", std::string(kMetadataTable)}});
      },
      .Preview =
          [](const Json& a) {
            return "Will fetch metadata table schema for " + StringArg(a, "dataset_config_name");
          },
  });
  tools.push_back({
      .Name = "execute_insights_query",
      .Description =
          "Executes a BigQuery SQL query against an insights dataset. The config parameter is the "
          "JSON-stringified insights dataset configuration object (with `name` and `link.dataset` "
          "fields).",
      .InputSchema = ObjectSchema(
          {{"config", Str("Required. JSON-stringified insights dataset config.")},
           {"query", Str("Required. BigQuery SQL query to execute.")},
           {"job_timeout_ms", Prop("integer", "Optional. Max job runtime (default 20000ms).")}},
          {"config", "query"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(config_text, a, "config");
        GCLOUD_REQUIRE(sql, a, "query");
        ASSIGN_OR_REFUSE(ConfigShape cfg, ParseConfig(config_text));
        // Also catches a null link, a null dataset and a configuration text of "null", which all
        // parse to an empty field.
        if (cfg.dataset.empty())
          return mcp::ErrorResult(
              "the provided configuration is missing the `link.dataset` property");
        // Splits on every slash and keeps empty pieces. For
        // "projects/p1/locations/us/datasetConfigs/c1" this gives six parts, with p1 at index 1
        // and us at index 3. An empty name gives one empty part.
        std::vector<std::string> parts;
        for (size_t i = 0;;) {
          size_t j = cfg.name.find('/', i);
          parts.push_back(cfg.name.substr(i, j == std::string::npos ? std::string::npos : j - i));
          if (j == std::string::npos) break;
          i = j + 1;
        }
        // Four parts are what the reads at index 1 and 3 need.
        if (parts.size() < 4)
          return mcp::ErrorResult(
              "invalid configuration name format; expected "
              "`projects/{projectId}/locations/{locationId}/datasetConfigs/{datasetConfigId}`");
        const std::string project = parts[1], location = parts[3];
        // A name such as "projects/p1/locations//datasetConfigs/c1" has enough parts but an empty
        // one at index 3.
        if (location.empty())
          return mcp::ErrorResult("could not extract location from the configuration name");
        std::optional<int64_t> ms = Integer(a, "job_timeout_ms");
        // A value of 500 is used as given; 0, a negative number or no number gives 20000.
        const int64_t deadline = ms && *ms >= 1 ? *ms : kDefaultQueryMs;
        auto client = BigQueryClient(ctx, p);
        if (!client) return Failed("failed to create BigQuery client", client.error());
        // One time limit covers all of RunQuery, reading the rows included, while building the
        // client above falls outside it. The named variable keeps the limited context alive until
        // the query returns.
        base::ScopedContext call(base::WithTimeout(ctx, std::chrono::milliseconds(deadline)));
        auto got = bq::RunQuery(
            call.ctx(), **client,
            {.project = project, .query = sql, .location = location, .max_rows = kMaxRows});
        // The step recorded in the error tells a failure while reading rows from one of the query
        // itself, so the message can say which it was.
        if (!got)
          return Failed(
              got.error().step == bq::QueryStep::kRead ? "failed reading rows" : "query failed",
              got.error().error);
        // Counted before the rows are moved into the envelope on the next line.
        size_t n = got->rows.size();
        gcloud_frame::Envelope env = {{"row_count", n}, {"rows", OJ(std::move(got->rows))}};
        // Added only when rows were cut off, so its absence means the result is whole.
        if (got->truncated) env.push_back({"truncated", true});
        return MapResult(std::move(env));
      },
      .Preview =
          [](const Json& a) { return "Will execute insights query: " + StringArg(a, "query"); },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_storage
