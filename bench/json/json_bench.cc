// lib/json reading a tools/list reply of about 1 MB (a few hundred tools with
// descriptions, input schemas and annotations, some text outside ASCII and
// some escapes), built the same way on every run.
//
//   build/test/bench/json/bench_json                      # the benchmarks
//   build/test/bench/json/bench_json --write_document=F   # the document, for the peer
//   python3 bench/json/python_peer.py build/test/bench/json/bench_json
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace json = kestrova::lib::json;

namespace {

constexpr size_t kTargetBytes = 1 << 20;

// Generates whole tools until their written size nears the target, then wraps them in a JSON-RPC
// reply. Every choice comes from one generator, so adding, dropping or reordering a draw changes
// everything after it and makes earlier timings incomparable.
std::string Document() {
  // The standard fixes mt19937's sequence for a given seed, and draws are reduced with % instead
  // of a library distribution, whose results may differ between standard libraries.
  std::mt19937 rng(20261219);
  // initializer_list has no operator[], hence begin()[...]. The list must not be empty, or the %
  // would divide by zero.
  auto pick = [&](std::initializer_list<std::string_view> words) {
    return std::string(words.begin()[rng() % words.size()]);
  };
  auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s +=
          pick({"read",  "the",      "file",        "at",        "path",        "and",   "return",
                "its",   "contents", "as",          "text",      "lines",       "from",  "offset",
                "until", "limit",    "repository",  "branch",    "commit",      "issue", "café",
                "naïve", "“quoted”", "\"escaped\"", "tab\there", "line\nbreak", "<b>",   "résumé"});
    }
    return s;
  };
  json::OrderedValue tools = json::OrderedValue::array();
  size_t bytes = 0;
  // Stops once the count reaches 1,048,576 - 4,096 = 1,044,480 bytes. The last tool may overshoot
  // that, so the document is near 1 MiB but not exactly that size.
  for (int t = 0; bytes < kTargetBytes - 4096; ++t) {
    json::OrderedValue props = json::OrderedValue::object();
    int n = 2 + static_cast<int>(rng() % 6);
    json::OrderedValue required = json::OrderedValue::array();
    for (int p = 0; p < n; ++p) {
      // Picks can repeat within a tool, and the index keeps the keys apart: two draws of "path"
      // might become path_0 and path_3. Without it the later property would replace the earlier
      // one while `required` could name it twice.
      std::string name =
          pick({"path", "query", "limit", "offset", "owner", "repo", "ref", "body", "title"}) +
          "_" + std::to_string(p);
      json::OrderedValue prop = json::OrderedValue::object();
      prop["type"] = pick({"string", "integer", "number", "boolean", "array"});
      prop["description"] = sentence(6 + static_cast<int>(rng() % 20));
      if (prop["type"] == "integer") {
        prop["minimum"] = 0;
        prop["maximum"] = static_cast<int64_t>(rng() % 100000);
        // Gives the reader fractions as well as whole numbers: a draw of 7 makes 10.5, and the
        // range is 0 to 148.5.
        prop["default"] = 1.5 * (rng() % 100);
      }
      if (prop["type"] == "array") prop["items"] = {{"type", "string"}};
      if (rng() % 2) required.push_back(name);
      props[name] = std::move(prop);
    }
    json::OrderedValue tool = json::OrderedValue::object();
    tool["name"] = "tool_" + std::to_string(t);
    tool["title"] = sentence(3);
    tool["description"] = sentence(20 + static_cast<int>(rng() % 60));
    // A braced list of pairs that each start with a string becomes an object. `props` and
    // `required` are moved in, so neither may be used after this.
    tool["inputSchema"] = {{"type", "object"},
                           {"properties", std::move(props)},
                           {"required", std::move(required)},
                           {"additionalProperties", false}};
    tool["annotations"] = {
        {"readOnlyHint", rng() % 2 == 0}, {"destructiveHint", false}, {"openWorldHint", true}};
    // The tool is written here only to learn its size, with the same escaping option as the final
    // write so that the count matches. The 1 is for the comma between tools; the envelope isn't
    // counted.
    bytes += json::Write(tool, {.escape_html = false})->size() + 1;
    tools.push_back(std::move(tool));
  }
  json::OrderedValue reply = json::OrderedValue::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = 7;
  reply["result"] = {{"tools", std::move(tools)}, {"nextCursor", nullptr}};
  return *json::Write(reply, {.escape_html = false});
}

// One copy for the whole process. The benchmarks and --write_document share it, so a peer given
// the written file reads the same bytes.
const std::string& Doc() {
  static const std::string* doc = new std::string(Document());
  return *doc;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::Parse(Doc());
    // A failure is reported as an error for this benchmark, so the time of a failed parse can't
    // pass for a result.
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  // The total over all iterations, from which the library derives bytes per second: 1 MiB read in
  // 10 ms shows as about 100 MiB/s.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Doc().size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Same bytes and same accounting as BM_Parse, so the two rows differ only in the call being timed.
void BM_ParseOrdered(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::ParseOrdered(Doc());
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Doc().size()));
}
BENCHMARK(BM_ParseOrdered)->Unit(benchmark::kMillisecond);

void BM_Check(benchmark::State& state) {
  for (auto _ : state) {
    // Only success or failure is looked at here, so this row can be set beside the two that hand
    // back a parsed value.
    auto s = json::Check(Doc());
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Doc().size()));
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond);

// The reply read through a Shape in the lenient mode, as the platform
// clients read theirs.
void BM_DecodeLenient(benchmark::State& state) {
  using json::Shape;
  // The shapes are built once, before the loop, so their cost stays out of the timing.
  Shape tool = Shape::Record("mcp.Tool", {{"name", Shape::String()},
                                          {"title", Shape::String()},
                                          {"description", Shape::String()},
                                          {"inputSchema", Shape::Object()},
                                          {"annotations", Shape::Object()}});
  // The document also carries `jsonrpc` and `nextCursor`, which no record here names. The
  // benchmark therefore depends on Lenient() accepting unlisted members; if it refused them, the
  // run would end up as an error.
  Shape reply = Shape::Record(
      "mcp.Reply",
      {{"id", Shape::Integer()},
       {"result", Shape::Record("mcp.ListToolsResult", {{"tools", Shape::ArrayOf(tool)}})}});
  for (auto _ : state) {
    auto v = json::DecodeOrdered(Doc(), reply, json::Lenient());
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Doc().size()));
}
BENCHMARK(BM_DecodeLenient)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write_document=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Handled before the library sees the arguments, because it doesn't know this flag and the
    // check below would reject it. No benchmark runs in this mode. A file that can't be opened
    // leaves the stream failed, which gives exit status 1.
    if (a.starts_with(kWrite)) {
      std::ofstream out(std::string(a.substr(kWrite.size())), std::ios::binary);
      out << Doc();
      return out ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows, so anything left is a mistake: it is printed and the
  // program ends with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
