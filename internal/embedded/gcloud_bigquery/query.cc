// RunQuery: the job's start, its wait and the reading of its rows.
#include "internal/embedded/gcloud_bigquery/query.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/embedded/gcloud_bigquery/provider.h"
#include "internal/embedded/gcloud_bigquery/records.h"
#include "lib/base/uuid.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
using OJ = json::OrderedValue;

// How long one getQueryResults request may hold while the job runs; the
// service answers sooner when the job is done.
constexpr int64_t kServerWaitMs = 10000;

// Pauses between polls of a job that is not done yet; the last repeats.
// Each poll also holds on the service's side until the job ends or
// kServerWaitMs passes, so these only pace a service that answers at once.
constexpr std::chrono::milliseconds kPollDelays[] = {
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400),
    std::chrono::milliseconds(800), std::chrono::milliseconds(1000)};

const Value& At(const Value& v, const char* key) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
std::string Text(const Value& v, const char* key) {
  const Value& x = At(v, key);
  return x.is_string() ? x.get<std::string>() : "";
}

Result<std::string> ResultsPath(const std::string& project, const std::string& id) {
  return rest::ExpandPath("/bigquery/v2/projects/{project}/queries/{job}",
                          {{"project", project}, {"job", id}});
}

std::string NewJobID() {
  std::string id = "kestrova_" + base::NewUUIDv4();
  std::replace(id.begin(), id.end(), '-', '_');
  return id;
}

// Waits for the job, then reads its rows until `limit` are held. Each
// request asks only for the rows still missing, so no page past the last
// row taken is fetched. `waited` tells a failure of the wait from one of
// the reading.
Result<QueryResult> ReadResults(const base::Context& ctx, const rest::Client& c,
                                const std::string& project, const std::string& id,
                                const std::string& location, size_t limit, bool& waited) {
  waited = false;
  ASSIGN_OR_RETURN(std::string path, ResultsPath(project, id));
  size_t polls = 0;
  std::optional<rows::Decoder> decoder;
  QueryResult out{.job_id = id};
  std::string token;
  while (true) {
    rest::CallRequest req{.path = path};
    if (!location.empty()) req.query.push_back({"location", location});
    req.query.push_back({"maxResults", std::to_string(limit - out.rows.size())});
    if (!token.empty()) req.query.push_back({"pageToken", token});
    int64_t wait = kServerWaitMs;
    if (auto left = ctx.Remaining())
      wait = std::min<int64_t>(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
    req.query.push_back({"timeoutMs", std::to_string(std::max<int64_t>(wait, 0))});
    req.query.push_back({"formatOptions.useInt64Timestamp", "true"});
    ASSIGN_OR_RETURN(Value page_value, CallJson(ctx, c, req));
    const Value* page = &page_value;
    if (!decoder) {
      if (!At(*page, "jobComplete").is_boolean() || !At(*page, "jobComplete").get<bool>()) {
        RETURN_IF_ERROR(ctx.Sleep(kPollDelays[std::min(polls++, std::size(kPollDelays) - 1)]));
        continue;
      }
      waited = true;
      ASSIGN_OR_RETURN(rows::Decoder d, rows::Decoder::ForSchema(At(*page, "schema")));
      decoder = std::move(d);
    }
    const Value& got = At(*page, "rows");
    ASSIGN_OR_RETURN(std::vector<OJ> taken, decoder->Rows(got, limit - out.rows.size()));
    const size_t served = got.is_array() ? got.size() : 0;
    for (OJ& r : taken) out.rows.push_back(std::move(r));
    token = Text(*page, "pageToken");
    if (out.rows.size() >= limit) {
      // Rows left behind: on this page, on a further page, or by the count.
      out.truncated = served > taken.size() || !token.empty() ||
                      records::Uint64(At(*page, "totalRows")) > out.rows.size();
      return out;
    }
    if (token.empty()) return out;
  }
}

}  // namespace

std::expected<QueryResult, QueryFailure> RunQuery(const base::Context& ctx, const rest::Client& c,
                                                  const QueryRequest& req) {
  auto fail = [](QueryStep step, base::Error e) {
    return std::unexpected(QueryFailure{.step = step, .error = std::move(e)});
  };
  Value reference = {{"projectId", req.project}, {"jobId", NewJobID()}};
  if (!req.location.empty()) reference["location"] = req.location;
  Value body = {
      {"jobReference", reference},
      {"configuration", {{"query", {{"query", req.query}, {"useLegacySql", req.use_legacy_sql}}}}}};
  if (req.dry_run) body["configuration"]["dryRun"] = true;
  Result<std::string> path =
      rest::ExpandPath("/bigquery/v2/projects/{project}/jobs", {{"project", req.project}});
  if (!path) return fail(QueryStep::kStart, path.error());
  auto started =
      CallJson(ctx, c, {.method = rest::Method::kPost, .path = *path, .body = body.dump()});
  if (!started) return fail(QueryStep::kStart, started.error());
  const Value& ref = At(*started, "jobReference");
  const std::string id =
      Text(ref, "jobId").empty() ? reference["jobId"].get<std::string>() : Text(ref, "jobId");
  const std::string location = Text(ref, "location").empty() ? req.location : Text(ref, "location");

  if (req.dry_run) {
    // The start's reply already carries a dry run's estimate; the service
    // keeps no dry-run job to ask again. Its id is what the start reported,
    // none when it reported none.
    Value stats = At(*started, "statistics");
    if (!stats.is_object()) {
      Result<std::string> job_path = rest::ExpandPath("/bigquery/v2/projects/{project}/jobs/{job}",
                                                      {{"project", req.project}, {"job", id}});
      if (!job_path) return fail(QueryStep::kDryRunStatus, job_path.error());
      rest::CallRequest get{.path = *job_path};
      if (!location.empty()) get.query.push_back({"location", location});
      get.query.push_back({"fields", "status,statistics"});
      auto status = CallJson(ctx, c, get);
      if (!status) return fail(QueryStep::kDryRunStatus, status.error());
      stats = At(*status, "statistics");
    }
    return QueryResult{.job_id = Text(ref, "jobId"),
                       .total_bytes_processed = records::Int64(At(stats, "totalBytesProcessed"))};
  }

  bool waited = false;
  auto read =
      ReadResults(ctx, c, req.project, id, location, std::max<size_t>(req.max_rows, 1), waited);
  if (!read) return fail(waited ? QueryStep::kRead : QueryStep::kWait, read.error());
  return std::move(*read);
}

}  // namespace kestrova::embedded::gcloud_bigquery
