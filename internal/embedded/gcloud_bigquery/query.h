// One SQL query run as a BigQuery job under an id of our own: started with
// jobs.insert, waited for and read with jobs.getQueryResults (int64
// timestamps) page by page into row objects (rows.h), each page asking only
// for the rows still missing. run_query is built on it; other tools that
// query BigQuery (Storage Insights) can be too.
//
//   base::ScopedContext call(base::WithTimeout(ctx, 60s));
//   auto got = RunQuery(call.ctx(), client, {.project = "p", .query = "SELECT 1"});
//   if (!got) return Fail(got.error().error);   // got.error().step says where
//
// The context bounds every step; when it ends the job is not cancelled, it
// goes on in the service. Safe to call from any thread; keeps no state.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_QUERY_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/embedded/gcloud_bigquery/rows.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/gcp/rest/rest.h"

namespace kestrova::embedded::gcloud_bigquery {

struct QueryRequest {
  std::string project;
  std::string query;
  std::string location;  // "" lets the service choose
  bool use_legacy_sql = false;
  bool dry_run = false;  // estimate only: no rows are read
  size_t max_rows = 1000;
};

struct QueryResult {
  // As the start reported it; a dry run may report none ("").
  std::string job_id;
  std::vector<rows::OJ> rows;
  // Rows remain beyond those returned (on the page, a further page, or by
  // the service's count).
  bool truncated = false;
  // A dry run's estimate; 0 without statistics.
  int64_t total_bytes_processed = 0;
};

enum class QueryStep {
  kStart,         // jobs.insert
  kDryRunStatus,  // a dry run's statistics, when the start gave none
  kWait,          // the job's completion, its failure included
  kRead,          // a page of rows or their decoding
};
struct QueryFailure {
  QueryStep step;
  lib::base::Error error;
};

std::expected<QueryResult, QueryFailure> RunQuery(const lib::base::Context& ctx,
                                                  const lib::gcp::rest::Client& client,
                                                  const QueryRequest& req);

}  // namespace kestrova::embedded::gcloud_bigquery

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_QUERY_H_
