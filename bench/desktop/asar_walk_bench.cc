// The Claude Desktop contract check walking an asset archive of 64 MiB (64
// assets of 1 MiB under assets/v1), with every marker in the first asset and
// then in the last. The walk stops once all are found, so the first reads
// about one asset and the second all of them; "bytes_read" is what the
// process read from files meanwhile (/proc/self/io), per check.
//
//   build/test/bench/desktop/bench_desktop
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cli/claudedesktop/contract.h"

namespace cli = kestrova::cli;
namespace fs = std::filesystem;

namespace {

constexpr int kAssets = 64;
constexpr size_t kAssetBytes = 1 << 20;

uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// <tmp>/<name>/Resources with ion-dist.asar, markers in asset `marked`.
std::string makeResources(const std::string& name, int marked) {
  const fs::path resources = fs::temp_directory_path() / ("kestrova-bench-" + name) / "Resources";
  fs::create_directories(resources);
  std::string markers;
  for (const cli::claudedesktop::ContractCapability& c : cli::claudedesktop::BaseContract())
    markers += std::string(c.marker) + ";";
  std::string index = R"({"files":{"assets":{"files":{"v1":{"files":{)";
  std::string data;
  for (int i = 0; i < kAssets; ++i) {
    std::string asset(kAssetBytes, 'x');
    if (i == marked) asset.replace(0, markers.size(), markers);
    index += fmt::format(R"({}"a{:02}.js":{{"size":{},"offset":"{}"}})", i ? "," : "", i,
                         asset.size(), data.size());
    data += asset;
  }
  index += "}}}}}}";
  const uint32_t padded = static_cast<uint32_t>((index.size() + 3) / 4 * 4);
  std::string head;
  for (uint32_t v : {4u, padded + 8, padded + 4, static_cast<uint32_t>(index.size())})
    for (int b = 0; b < 4; ++b) head.push_back(static_cast<char>(v >> (8 * b)));
  head += index;
  head.resize(16 + padded, '\0');
  std::ofstream(resources / "ion-dist.asar", std::ios::binary) << head << data;
  return resources.string();
}

std::map<std::string, double> per_check;

void BM_ContractWalk(benchmark::State& state, const std::string& name, int marked) {
  const std::string resources = makeResources(name, marked);
  uint64_t read = 0;
  for (auto _ : state) {
    const uint64_t before = bytesRead();
    auto ok =
        cli::claudedesktop::ValidateClaudeDesktopContractFor("3.1623.0", "1", resources, false);
    read += bytesRead() - before;
    if (!ok) state.SkipWithError(ok.error().Message().c_str());
  }
  const double each = static_cast<double>(read) / static_cast<double>(state.iterations());
  state.counters["bytes_read"] = each;
  per_check[name] = each;
  fs::remove_all(fs::path(resources).parent_path());
}

BENCHMARK_CAPTURE(BM_ContractWalk, markers_first, std::string("first"), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContractWalk, markers_last, std::string("last"), kAssets - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (per_check.count("first") && per_check.count("last") && per_check["first"] > 0)
    std::printf("bytes read per check: markers first %.0f, markers last %.0f (ratio %.1f)\n",
                per_check["first"], per_check["last"], per_check["last"] / per_check["first"]);
  return 0;
}
