// The query and job tools: run_query starts a job under an id of our own
// and reads its rows page by page; list_jobs, get_job and cancel_job look at
// and cancel the caller's jobs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "internal/embedded/gcloud_bigquery/provider.h"
#include "internal/embedded/gcloud_bigquery/records.h"
#include "internal/embedded/gcloud_bigquery/rows.h"
#include "lib/base/uuid.h"

namespace kestrova::embedded::gcloud_bigquery {
namespace {

using base::Fail;
using gcloud_frame::Envelope;
using nlohmann::json;
using OJ = nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kDefaultRows = 1000;
constexpr int64_t kMaxRows = 5000;
constexpr int64_t kDefaultTimeoutMs = 60000;
constexpr int64_t kDefaultJobs = 50;
constexpr int64_t kMaxJobs = 200;
// A time limit past a century is no limit: it saturates rather than
// overflowing the clock.
constexpr int64_t kUnboundedTimeoutMs = int64_t(100) * 365 * 24 * 3600 * 1000;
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

enum class JobState : int { kUnspecified = 0, kPending = 1, kRunning = 2, kDone = 3 };

JobState StateOf(const std::string& s) {
  if (s == "PENDING") return JobState::kPending;
  if (s == "RUNNING") return JobState::kRunning;
  if (s == "DONE") return JobState::kDone;
  return JobState::kUnspecified;
}

// A whole number: an integer unchanged, any other number truncated toward
// zero, 0 for anything else and for a value beyond the 64-bit range.
int64_t WholeNumber(const Json& a, const char* key) {
  if (!a.is_object()) return 0;
  auto it = a.find(key);
  if (it == a.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? int64_t(d) : 0;
  }
  return 0;
}

int64_t Bounded(int64_t v, int64_t dflt, int64_t max) { return v <= 0 ? dflt : std::min(v, max); }

const json& At(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
std::string Text(const json& v, const char* key) {
  const json& x = At(v, key);
  return x.is_string() ? x.get<std::string>() : "";
}

Result<std::string> JobsPath(const std::string& project) {
  return rest::ExpandPath("/bigquery/v2/projects/{project}/jobs", {{"project", project}});
}
Result<std::string> JobPath(const std::string& project, const std::string& id,
                            std::string_view suffix = "") {
  return rest::ExpandPath("/bigquery/v2/projects/{project}/jobs/{job}" + std::string(suffix),
                          {{"project", project}, {"job", id}});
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

Result<json> GetJob(const base::Context& ctx, const rest::Client& c, const std::string& project,
                    const std::string& id, const std::string& location, bool status_only) {
  ASSIGN_OR_RETURN(std::string path, JobPath(project, id));
  rest::CallRequest req{.path = path};
  if (!location.empty()) req.query.push_back({"location", location});
  if (status_only) req.query.push_back({"fields", "status,statistics"});
  return CallJson(ctx, c, req);
}

struct QueryRows {
  std::vector<OJ> rows;
  bool truncated = false;
};

// Waits for the job, then reads its rows until `limit` are held. Each
// request asks only for the rows still missing, so no page past the last
// row taken is fetched. The first error of the wait is "query failed", any
// later one "failed reading rows": `waited` tells them apart.
Result<QueryRows> ReadResults(const base::Context& ctx, const rest::Client& c,
                              const std::string& project, const std::string& id,
                              const std::string& location, size_t limit, bool& waited) {
  waited = false;
  ASSIGN_OR_RETURN(std::string path, ResultsPath(project, id));
  size_t polls = 0;
  std::optional<rows::Decoder> decoder;
  QueryRows out;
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
    ASSIGN_OR_RETURN(json page_value, CallJson(ctx, c, req));
    const json* page = &page_value;
    if (!decoder) {
      if (!At(*page, "jobComplete").is_boolean() || !At(*page, "jobComplete").get<bool>()) {
        RETURN_IF_ERROR(ctx.Sleep(kPollDelays[std::min(polls++, std::size(kPollDelays) - 1)]));
        continue;
      }
      waited = true;
      ASSIGN_OR_RETURN(rows::Decoder d, rows::Decoder::ForSchema(At(*page, "schema")));
      decoder = std::move(d);
    }
    const json& got = At(*page, "rows");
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

Json Int(std::string_view d) { return Prop("integer", d); }

std::string RowsDescription() {
  return "Optional. Max rows to return (default " + std::to_string(kDefaultRows) + ", max " +
         std::to_string(kMaxRows) + ").";
}

mcp::CallToolResult RunQuery(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  REQ(query, "query");
  CLIENT(c, project);
  const std::string location = gcloud_frame::OptString(a, "location");
  const bool dry_run = Flag(a, "dry_run");
  const int64_t limit = Bounded(WholeNumber(a, "max_rows"), kDefaultRows, kMaxRows);
  const int64_t timeout_ms = Bounded(WholeNumber(a, "timeout_ms"), kDefaultTimeoutMs, INT64_MAX);

  json reference = {{"projectId", project}, {"jobId", NewJobID()}};
  if (!location.empty()) reference["location"] = location;
  json body = {{"jobReference", reference},
               {"configuration",
                {{"query", {{"query", query}, {"useLegacySql", Flag(a, "use_legacy_sql")}}}}}};
  if (dry_run) body["configuration"]["dryRun"] = true;

  base::ScopedContext call(timeout_ms >= kUnboundedTimeoutMs
                               ? base::WithCancel(ctx)
                               : base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms)));
  Result<std::string> path = JobsPath(project);
  if (!path) return Failed("failed to start query", path.error());
  auto started =
      CallJson(call.ctx(), c, {.method = rest::Method::kPost, .path = *path, .body = body.dump()});
  if (!started) return Failed("failed to start query", started.error());
  const json& ref = At(*started, "jobReference");
  const std::string id =
      Text(ref, "jobId").empty() ? reference["jobId"].get<std::string>() : Text(ref, "jobId");
  const std::string job_location = Text(ref, "location").empty() ? location : Text(ref, "location");

  if (dry_run) {
    // The start's reply already carries a dry run's estimate; the service
    // keeps no dry-run job to ask again. Its id is what the start reported,
    // none when it reported none.
    json stats = At(*started, "statistics");
    if (!stats.is_object()) {
      auto status = GetJob(call.ctx(), c, project, id, job_location, true);
      if (!status) return Failed("dry-run status", status.error());
      stats = At(*status, "statistics");
    }
    return gcloud_frame::JsonResult(Envelope{
        {"dry_run", true},
        {"job_id", Text(ref, "jobId")},
        {"total_bytes_processed", records::Int64(At(stats, "totalBytesProcessed"))},
    });
  }

  bool waited = false;
  auto read = ReadResults(call.ctx(), c, project, id, job_location, size_t(limit), waited);
  if (!read) return Failed(waited ? "failed reading rows" : "query failed", read.error());
  const size_t n = read->rows.size();
  return gcloud_frame::JsonResult(Envelope{
      {"job_id", id},
      {"rows", OJ(std::move(read->rows))},
      {"row_count", n},
      {"truncated", read->truncated},
  });
}

mcp::CallToolResult ListJobs(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  CLIENT(c, project);
  const std::string state = gcloud_frame::OptString(a, "state_filter");
  const size_t limit = size_t(Bounded(WholeNumber(a, "max_results"), kDefaultJobs, kMaxJobs));
  Result<std::string> path = JobsPath(project);
  if (!path) return Failed("failed to list jobs", path.error());
  OJ jobs = OJ::array();
  std::string token;
  while (jobs.size() < limit) {
    rest::CallRequest req{.path = *path};
    req.query.push_back({"maxResults", std::to_string(limit - jobs.size())});
    if (state == "pending" || state == "running" || state == "done")
      req.query.push_back({"stateFilter", state});
    if (!token.empty()) req.query.push_back({"pageToken", token});
    auto page = CallJson(ctx, c, req);
    if (!page) return Failed("failed to list jobs", page.error());
    if (const json& items = At(*page, "jobs"); items.is_array()) {
      for (const json& j : items) {
        if (jobs.size() >= limit) break;
        const json& ref = At(j, "jobReference");
        jobs.push_back({{"id", Text(ref, "jobId")}, {"location", Text(ref, "location")}});
      }
    }
    token = Text(*page, "nextPageToken");
    if (token.empty()) break;
  }
  const size_t n = jobs.size();
  return gcloud_frame::JsonResult(Envelope{{"jobs", std::move(jobs)}, {"count", n}});
}

mcp::CallToolResult GetJobTool(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  REQ(id, "job_id");
  CLIENT(c, project);
  auto job = GetJob(ctx, c, project, id, gcloud_frame::OptString(a, "location"), false);
  if (!job) return Failed("failed to fetch job", job.error());
  const json& ref = At(*job, "jobReference");
  const std::string job_id = Text(ref, "jobId").empty() ? id : Text(ref, "jobId");
  const std::string location = Text(ref, "location");
  auto status = GetJob(ctx, c, project, job_id, location, true);
  if (!status) return Failed("failed to fetch job status", status.error());
  const json& st = At(*status, "status");
  const JobState state = StateOf(Text(st, "state"));
  const json& failure = At(st, "errorResult");
  const json& stats = At(*status, "statistics");
  return gcloud_frame::JsonResult(Envelope{
      {"job_id", job_id},
      {"location", location},
      {"state", int(state)},
      {"done", state == JobState::kDone},
      {"statistics", stats.is_object() ? records::JobStatistics(stats) : OJ(nullptr)},
      {"err",
       state == JobState::kDone && failure.is_object() ? records::JobError(failure) : OJ(nullptr)},
  });
}

mcp::CallToolResult CancelJob(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  REQ(id, "job_id");
  CLIENT(c, project);
  auto job = GetJob(ctx, c, project, id, gcloud_frame::OptString(a, "location"), false);
  if (!job) return Failed("failed to fetch job", job.error());
  const json& ref = At(*job, "jobReference");
  const std::string job_id = Text(ref, "jobId").empty() ? id : Text(ref, "jobId");
  Result<std::string> path = JobPath(project, job_id, "/cancel");
  if (!path) return Failed("failed to cancel job", path.error());
  rest::CallRequest req{.method = rest::Method::kPost, .path = *path};
  if (std::string loc = Text(ref, "location"); !loc.empty()) req.query.push_back({"location", loc});
  auto done = CallJson(ctx, c, req);
  if (!done) return Failed("failed to cancel job", done.error());
  return gcloud_frame::JsonResult(Envelope{{"success", true}, {"cancelled_job_id", id}});
}

}  // namespace

void registerJobTools(BigQueryProvider& p) {
  using Handler = mcp::CallToolResult (*)(BigQueryProvider&, const base::Context&, const Json&);
  auto run = [&p](Handler h) {
    return [&p, h](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
      return h(p, ctx, a);
    };
  };
  const std::pair<std::string, Json> job_id = {"job_id", Str("Required. Job ID.")};
  const std::pair<std::string, Json> job_location = {"location", Str("Optional. Job location.")};
  Json states = Str("Optional. Restrict to jobs in this state.");
  states["enum"] = {"running", "pending", "done"};
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "run_query",
      .Description = "Runs a BigQuery SQL query and returns up to 1000 rows. For dry_run, returns "
                     "the estimated bytes processed without executing.",
      .InputSchema = ObjectSchema(
          {kProjectProp,
           {"query", Str("Required. SQL query.")},
           {"location", Str("Optional. Job location (e.g. 'US', 'EU').")},
           {"dry_run", Bool("Optional. Estimate cost without executing.")},
           {"use_legacy_sql", Bool("Optional. Use legacy SQL dialect instead of standard SQL.")},
           {"max_rows", Int(RowsDescription())},
           {"timeout_ms", Int("Optional. Max wait time in ms (default " +
                              std::to_string(kDefaultTimeoutMs) + ").")}},
          {"query"}),
      .Execute = run(RunQuery),
      .Preview =
          [](const Json& a) {
            return std::string(Flag(a, "dry_run") ? "Will dry-run query" : "Will run query") +
                   " in project " + ProjectOf(a);
          },
  });
  tools.push_back({
      .Name = "list_jobs",
      .Description = "Lists recent BigQuery jobs for a project.",
      .InputSchema =
          ObjectSchema({kProjectProp,
                        {"state_filter", states},
                        {"max_results", Int("Optional. Max results (default 50, max 200).")}}),
      .Execute = run(ListJobs),
      .Preview = [](const Json& a) { return "Will list jobs in project " + ProjectOf(a); },
  });
  tools.push_back({
      .Name = "get_job",
      .Description = "Gets status and details for a BigQuery job.",
      .InputSchema = ObjectSchema({kProjectProp, job_id, job_location}, {"job_id"}),
      .Execute = run(GetJobTool),
      .Preview = [](const Json& a) { return "Will get job " + StringArg(a, "job_id"); },
  });
  tools.push_back({
      .Name = "cancel_job",
      .Description = "Cancels a running BigQuery job.",
      .InputSchema = ObjectSchema({kProjectProp, job_id, job_location}, {"job_id"}),
      .Destructive = true,
      .Execute = run(CancelJob),
      .Preview = [](const Json& a) { return "Will cancel job " + StringArg(a, "job_id"); },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_bigquery
