// One read of 100,000 rows (an integer and a 32-character text each)
// through the postgresql provider's query tool, result text included,
// beside `psql -c` of the same statement on the same throwaway server with
// its output thrown away. Prints each run and the ratio of the medians
// (ours over psql's).
//
//   build/test/bench/databases/bench_postgresql_read [runs]
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/harness.h"
#include "internal/embedded/postgresql/postgresql.h"
#include "internal/embedded/postgresql/testserver.h"
#include "lib/base/context.h"
#include "lib/json/json.h"

namespace {

using namespace kestrova;
using bench::Clock;
using bench::Median;
using bench::Seconds;

constexpr int kRows = 100000;

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::Runs(argc, argv, 1);
  auto server = embedded::postgresql::TestServer::Start();
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().Message());
    return 1;
  }
  const std::string url =
      (*server)->URL("postgres", embedded::postgresql::TestServer::kPassword, "postgres");
  auto p = embedded::postgresql::New(nullptr, {{"read_url", url}});
  const std::string sql =
      fmt::format("SELECT g, md5(g::text) FROM generate_series(1, {}) g", kRows);
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = p->CallTool(lib::base::Context::Background(),
                         {.name = "query", .arguments = {{"sql", sql}, {"max_rows", kRows}}});
    ours.push_back(Seconds(Clock::now() - t0));
    if (!r || r->is_error) {
      fmt::print(stderr, "query: {}\n", r ? r->content.front().text : r.error().Message());
      return 1;
    }
    auto v = lib::json::Parse(r->content.front().text);
    if (!v || (*v)["row_count"] != kRows) {
      fmt::print(stderr, "query returned {}\n", r->content.front().text.substr(0, 300));
      return 1;
    }
    const std::string cmd =
        fmt::format("{} -X -q -A -t -d '{}' -c '{}' >/dev/null", (*server)->PsqlPath(), url, sql);
    t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    theirs.push_back(Seconds(Clock::now() - t0));
    if (rc != 0) {
      fmt::print(stderr, "psql failed ({})\n", rc);
      return 1;
    }
    fmt::print("run {}: query tool {:.3f}s  psql -c {:.3f}s\n", i + 1, ours.back(), theirs.back());
  }
  fmt::print("{} rows, median of {}: query tool {:.3f}s, psql -c {:.3f}s, ratio {:.2f}\n", kRows,
             runs, Median(ours), Median(theirs), Median(ours) / Median(theirs));
  return 0;
}
