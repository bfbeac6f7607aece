// 5,000 rows of a getQueryResults reply of mixed column types: parsing the
// reply with nlohmann alone beside parsing it and decoding its rows into
// row objects (and writing them as run_query does). The run ends with the
// ratios over the plain parse.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_bigquery/rows.h"
#include "lib/json/json.h"

namespace json = ::kestrova::lib::json;

namespace {

namespace rows = kestrova::embedded::gcloud_bigquery::rows;
using json::Value;

constexpr int kRows = 5000;

Value Field(const char* name, const char* type, const char* mode = "NULLABLE") {
  return {{"name", name}, {"type", type}, {"mode", mode}};
}

std::string Reply() {
  // A record column has its own field list, and its cell holds a nested row: an "f" array inside
  // the "v".
  Value rec = Field("address", "RECORD");
  rec["fields"] = {Field("city", "STRING"), Field("zip", "INTEGER")};
  Value fields = {Field("name", "STRING"),
                  Field("id", "INTEGER"),
                  Field("score", "FLOAT"),
                  Field("active", "BOOLEAN"),
                  Field("price", "NUMERIC"),
                  Field("seen", "TIMESTAMP"),
                  Field("day", "DATE"),
                  rec,
                  Field("tags", "INTEGER", "REPEATED"),
                  Field("note", "STRING")};
  Value out = Value::array();
  for (int i = 0; i < kRows; ++i) {
    // Wraps one cell as {"v": x}. Scalars are passed as strings, numbers and booleans included, so
    // the decoder has to convert them by the column's type.
    auto v = [](Value x) { return Value{{"v", std::move(x)}}; };
    // Cells carry no names, so their order must follow the fields above. Row 3 has id "1000003",
    // score "0.750000", active "true" and price "3.3"; its tags are a list of three cells, and its
    // note is null.
    out.push_back({{"f",
                    {v("user-" + std::to_string(i)), v(std::to_string(1000000 + i)),
                     v(std::to_string(i * 0.25)), v(i % 2 ? "true" : "false"),
                     v(std::to_string(i) + "." + std::to_string(i % 100)),
                     v(std::to_string(1700000000000000LL + i * 1234567LL)), v("2024-03-15"),
                     v(Value{{"f", {v("Springfield"), v(std::to_string(10000 + i % 900))}}}),
                     v(Value{v("1"), v("2"), v(std::to_string(i))}), v(nullptr)}}});
  }
  return Value{{"kind", "bigquery#getQueryResultsResponse"},
               {"jobComplete", true},
               {"schema", {{"fields", fields}}},
               {"rows", out},
               {"totalRows", std::to_string(kRows)}}
      .dump();
}

// Made once and never freed, so every benchmark parses the same bytes. The call in main comes
// before the runs, which keeps the building out of the timings.
const std::string& Text() {
  static const std::string* t = new std::string(Reply());
  return *t;
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(Text()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ParseAndDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto got = rows::DecodePage(Value::parse(Text()));
    // The row count is checked as well, so a decoder that drops rows cannot pass for a fast one.
    if (!got || got->size() != size_t(kRows)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ParseAndDecode)->Unit(benchmark::kMillisecond);

// Adds the conversion to an ordered value and the indented text to the work of BM_ParseAndDecode,
// so the gap between the two is the cost of writing.
void BM_ParseDecodeAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto got = rows::DecodePage(Value::parse(Text()));
    if (!got) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(kestrova::lib::json::MarshalIndent(json::OrderedValue(*got)));
  }
}
BENCHMARK(BM_ParseDecodeAndWrite)->Unit(benchmark::kMillisecond);

// Prints the usual console table and remembers each benchmark's time on the way, so that the
// ratios can follow once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the reported name, which must match the strings in Finalize. The adjusted time is
    // in the benchmark's own unit; all three use milliseconds, so they can be divided directly.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double parse = times_["BM_NlohmannParse"];
    // A benchmark that did not run, for example because of a filter, reads as 0 from the map;
    // returning here avoids dividing by it. With a parse of 20 ms and a decode run of 30 ms the
    // first ratio is 1.50.
    if (parse <= 0) return;
    std::printf("parse+decode / parse:       %.2f\n", times_["BM_ParseAndDecode"] / parse);
    std::printf("parse+decode+write / parse: %.2f\n", times_["BM_ParseDecodeAndWrite"] / parse);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("reply: %zu bytes, %d rows\n", Text().size(), kRows);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
