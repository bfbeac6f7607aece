// The query and job tools: run_query starts a job under an id of our own
// and reads its rows page by page; list_jobs, get_job and cancel_job look at
// and cancel the caller's jobs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "internal/embedded/gcloud_bigquery/provider.h"
#include "internal/embedded/gcloud_bigquery/query.h"
#include "internal/embedded/gcloud_bigquery/records.h"
#include "internal/embedded/gcloud_bigquery/rows.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using gcloud_frame::Envelope;
using gcloud_frame::Int;
using json::Value;
using OJ = json::OrderedValue;

// The defaults apply when the argument is missing, zero, negative or not a number; larger values
// are cut to the maximum.
constexpr int64_t kDefaultRows = 1000;
constexpr int64_t kMaxRows = 5000;
constexpr int64_t kDefaultTimeoutMs = 60000;
constexpr int64_t kDefaultJobs = 50;
constexpr int64_t kMaxJobs = 200;
// A time limit past a century is no limit: it saturates rather than
// overflowing the clock.
constexpr int64_t kUnboundedTimeoutMs = int64_t(100) * 365 * 24 * 3600 * 1000;

// get_job answers these numbers as "state", so they are part of the tool's output: renumbering
// them would change what clients read.
enum class JobState : int { kUnspecified = 0, kPending = 1, kRunning = 2, kDone = 3 };

// Matches the service's spelling exactly. An unknown or empty state becomes kUnspecified, which
// get_job reports as 0 and not done.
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
  // Must come before the integer test, which in nlohmann::json is true for unsigned values too; a
  // value above INT64_MAX would otherwise turn negative.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // 2.9 gives 2 and -0.5 gives 0. The upper bound is strict because 2^63 is a valid double but
    // doesn't fit int64_t, and casting it would be undefined. NaN fails both comparisons and gives
    // 0.
    double d = std::trunc(it->get<double>());
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? int64_t(d) : 0;
  }
  return 0;
}

// For max_rows, 0 gives the default 1000, 20 stays 20 and 9000 becomes 5000. The result is above
// zero as long as dflt and max are, which the casts to size_t rely on.
int64_t Bounded(int64_t v, int64_t dflt, int64_t max) { return v <= 0 ? dflt : std::min(v, max); }

// Looks up a key without throwing and gives null for a missing key or a non-object, so lookups can
// be chained. The result may point into v, which must outlive it: don't pass a temporary.
const Value& At(const Value& v, const char* key) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
// A missing or non-string field reads as "", the same as an empty one; callers use that for "not
// given".
std::string Text(const Value& v, const char* key) {
  const Value& x = At(v, key);
  return x.is_string() ? x.get<std::string>() : "";
}

Result<std::string> JobsPath(const std::string& project) {
  return rest::ExpandPath("/bigquery/v2/projects/{project}/jobs", {{"project", project}});
}
// The suffix joins the template before expansion, so it must be fixed text such as "/cancel"; the
// project and id are filled in as parameters.
Result<std::string> JobPath(const std::string& project, const std::string& id,
                            std::string_view suffix = "") {
  return rest::ExpandPath("/bigquery/v2/projects/{project}/jobs/{job}" + std::string(suffix),
                          {{"project", project}, {"job", id}});
}
// Sends the location only when there is one. With status_only the reply is cut to status and
// statistics, so it has no jobReference to read an id or location from.
Result<Value> GetJob(const base::Context& ctx, const rest::Client& c, const std::string& project,
                     const std::string& id, const std::string& location, bool status_only) {
  ASSIGN_OR_RETURN(std::string path, JobPath(project, id));
  rest::CallRequest req{.path = path};
  if (!location.empty()) req.query.push_back({"location", location});
  if (status_only) req.query.push_back({"fields", "status,statistics"});
  return CallJson(ctx, c, req);
}

// Built from the constants that RunQueryTool applies, so the schema text can't drift from the real
// limits.
std::string RowsDescription() {
  return "Optional. Max rows to return (default " + std::to_string(kDefaultRows) + ", max " +
         std::to_string(kMaxRows) + ").";
}

// Project, query and client are settled first, in that order, so a refused argument costs no
// client. The time limit then covers all of RunQuery, reading the rows included.
mcp::CallToolResult RunQueryTool(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  GCLOUD_REQUIRE(query, a, "query");
  CLIENT(c, project);
  QueryRequest req{
      .project = project,
      .query = query,
      .location = StringArg(a, "location"),
      .use_legacy_sql = Flag(a, "use_legacy_sql"),
      .dry_run = Flag(a, "dry_run"),
      .max_rows = size_t(Bounded(WholeNumber(a, "max_rows"), kDefaultRows, kMaxRows)),
  };
  // The maximum is INT64_MAX, so a long wait is not cut here; the next statement turns anything
  // from a century up into a context without a deadline.
  const int64_t timeout_ms = Bounded(WholeNumber(a, "timeout_ms"), kDefaultTimeoutMs, INT64_MAX);
  base::ScopedContext call(timeout_ms >= kUnboundedTimeoutMs
                               ? base::WithCancel(ctx)
                               : base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms)));
  auto got = RunQuery(call.ctx(), c, req);
  if (!got) {
    // The step that failed picks the message prefix. kRead leaves the switch and gets the one
    // after it; with no default case, the compiler can warn about a step added later.
    switch (got.error().step) {
      case QueryStep::kStart: return Failed("failed to start query", got.error().error);
      case QueryStep::kDryRunStatus: return Failed("dry-run status", got.error().error);
      case QueryStep::kWait: return Failed("query failed", got.error().error);
      case QueryStep::kRead: break;
    }
    return Failed("failed reading rows", got.error().error);
  }
  // A dry run has no rows to report, so it answers the byte estimate instead.
  if (req.dry_run)
    return gcloud_frame::JsonResult(Envelope{
        {"dry_run", true},
        {"job_id", got->job_id},
        {"total_bytes_processed", got->total_bytes_processed},
    });
  // Counted before the rows are moved. The envelope's entries are evaluated in order, so a size
  // taken at "row_count" would come from a moved-from array.
  const size_t n = got->rows.size();
  return gcloud_frame::JsonResult(Envelope{
      {"job_id", got->job_id},
      {"rows", OJ(std::move(got->rows))},
      {"row_count", n},
      {"truncated", got->truncated},
  });
}

mcp::CallToolResult ListJobs(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  CLIENT(c, project);
  const std::string state = StringArg(a, "state_filter");
  // At least 1, so the loop below makes at least one request.
  const size_t limit = size_t(Bounded(WholeNumber(a, "max_results"), kDefaultJobs, kMaxJobs));
  Result<std::string> path = JobsPath(project);
  if (!path) return Failed("failed to list jobs", path.error());
  OJ jobs = OJ::array();
  std::string token;
  // Each page asks for what is still missing: with a limit of 200 and 150 jobs on the first page,
  // the second asks for 50.
  while (jobs.size() < limit) {
    rest::CallRequest req{.path = *path};
    req.query.push_back({"maxResults", std::to_string(limit - jobs.size())});
    // Any other text, "DONE" in capitals included, sends no filter, so jobs in all states are
    // listed.
    if (state == "pending" || state == "running" || state == "done")
      req.query.push_back({"stateFilter", state});
    if (!token.empty()) req.query.push_back({"pageToken", token});
    auto page = CallJson(ctx, c, req);
    if (!page) return Failed("failed to list jobs", page.error());
    // A page without a "jobs" array adds nothing but doesn't end the list; only a missing page
    // token or a full list does.
    if (const Value& items = At(*page, "jobs"); items.is_array()) {
      for (const Value& j : items) {
        // Keeps the limit even when the service sends more than was asked.
        if (jobs.size() >= limit) break;
        const Value& ref = At(j, "jobReference");
        jobs.push_back({{"id", Text(ref, "jobId")}, {"location", Text(ref, "location")}});
      }
    }
    token = Text(*page, "nextPageToken");
    if (token.empty()) break;
  }
  // Taken before the move below empties the array.
  const size_t n = jobs.size();
  return gcloud_frame::JsonResult(Envelope{{"jobs", std::move(jobs)}, {"count", n}});
}

// Fetches the job twice: first for its id and location as the service knows them, then for its
// status and statistics using those. A caller may thus leave the location out.
mcp::CallToolResult GetJobTool(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  GCLOUD_REQUIRE(id, a, "job_id");
  CLIENT(c, project);
  auto job = GetJob(ctx, c, project, id, StringArg(a, "location"), false);
  if (!job) return Failed("failed to fetch job", job.error());
  const Value& ref = At(*job, "jobReference");
  // Falls back on the id the caller gave when the reply names none.
  const std::string job_id = Text(ref, "jobId").empty() ? id : Text(ref, "jobId");
  const std::string location = Text(ref, "location");
  auto status = GetJob(ctx, c, project, job_id, location, true);
  if (!status) return Failed("failed to fetch job status", status.error());
  const Value& st = At(*status, "status");
  const JobState state = StateOf(Text(st, "state"));
  const Value& failure = At(st, "errorResult");
  const Value& stats = At(*status, "statistics");
  // Statistics come out null when the reply has none. An error is shown only for a finished job,
  // so a failing one that isn't done yet has a null err.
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

// Looks the job up first, because the cancel request needs the location the service reports, and
// the caller's may be missing. If the lookup fails, no cancel is sent.
mcp::CallToolResult CancelJob(BigQueryProvider& p, const base::Context& ctx, const Json& a) {
  PROJECT(project);
  GCLOUD_REQUIRE(id, a, "job_id");
  CLIENT(c, project);
  auto job = GetJob(ctx, c, project, id, StringArg(a, "location"), false);
  if (!job) return Failed("failed to fetch job", job.error());
  const Value& ref = At(*job, "jobReference");
  const std::string job_id = Text(ref, "jobId").empty() ? id : Text(ref, "jobId");
  Result<std::string> path = JobPath(project, job_id, "/cancel");
  if (!path) return Failed("failed to cancel job", path.error());
  rest::CallRequest req{.method = rest::Method::kPost, .path = *path};
  // Uses the location from the fetched job, not the caller's argument, which served only for the
  // lookup.
  if (std::string loc = Text(ref, "location"); !loc.empty()) req.query.push_back({"location", loc});
  auto done = CallJson(ctx, c, req);
  if (!done) return Failed("failed to cancel job", done.error());
  // Success means that the service accepted the request; nothing here waits for the job to stop.
  // The id is the one the caller gave.
  return gcloud_frame::JsonResult(Envelope{{"success", true}, {"cancelled_job_id", id}});
}

}  // namespace

// The handlers keep a reference to p, so the provider must outlive the tools registered here.
void registerJobTools(BigQueryProvider& p) {
  using Handler = mcp::CallToolResult (*)(BigQueryProvider&, const base::Context&, const Json&);
  // Adapts a plain handler to the signature Execute needs. The handler is copied into the inner
  // lambda, because h is gone once run returns.
  auto run = [&p](Handler h) {
    return [&p, h](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
      return h(p, ctx, a);
    };
  };
  // Shared by get_job and cancel_job, so both describe the id and location in the same words.
  const std::pair<std::string, Json> job_id = {"job_id", Str("Required. Job ID.")};
  const std::pair<std::string, Json> job_location = {"location", Str("Optional. Job location.")};
  Json states = Str("Optional. Restrict to jobs in this state.");
  // The same three words ListJobs compares against; a state added here would be ignored unless it
  // is added there too.
  states["enum"] = {"running", "pending", "done"};
  std::vector<ToolSpec> tools;
  // The preview reads dry_run the way the handler does, so the text and the action agree on
  // whether the query runs.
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
      .Execute = run(RunQueryTool),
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
  // The only job tool marked destructive; the mark ends up as the destructive hint in the tool
  // list.
  tools.push_back({
      .Name = "cancel_job",
      .Description = "Cancels a running BigQuery job.",
      .InputSchema = ObjectSchema({kProjectProp, job_id, job_location}, {"job_id"}),
      .Destructive = true,
      .Execute = run(CancelJob),
      .Preview = [](const Json& a) { return "Will cancel job " + StringArg(a, "job_id"); },
  });
  // The order of the vector is the order in which clients see these tools.
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_bigquery
