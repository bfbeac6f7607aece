// `true` started and waited for through lib/proc, bare and under the
// kernel's guard (agentguard::Confine), one after the other, with a home
// folder of its own that holds what a developer's does (ssh's and aws's
// folders, a git configuration), so no stand-in lands in the real one. Prints each run's medians
// and the difference: what the guard costs each started program (at most 10 ms is the aim).
//
//   build/test/bench/guard/bench_guard [runs]
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/harness.h"
#include "internal/agentguard/sandbox.h"
#include "lib/base/context.h"
#include "lib/proc/run.h"

namespace {

using namespace kestrova;
using bench::Clock;
using bench::Median;
using bench::Seconds;

constexpr int kStartsPerRun = 50;

// The median time of one start of `cmd`, over kStartsPerRun starts; < 0
// when a start fails.
double StartTime(const lib::proc::Command& cmd) {
  std::vector<double> took;
  for (int i = 0; i < kStartsPerRun; ++i) {
    auto t0 = Clock::now();
    auto r = lib::proc::Run(lib::base::Context::Background(), cmd);
    took.push_back(Seconds(Clock::now() - t0));
    if (!r || !r->state.Success()) {
      fmt::print(stderr, "{}\n", r ? r->err.data : r.error().Message());
      return -1;
    }
  }
  return Median(took);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::Runs(argc, argv, 3);
  char tmpl[] = "/tmp/kestrova-guard-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path home = tmpl;
  // The home and the stand-ins the guard made in it go at every return.
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{home};
  for (const char* dir : {".ssh", ".aws", ".kestrova", "work"}) {
    std::filesystem::create_directories(home / dir);
  }
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Bench\n";
  std::ofstream(home / ".ssh" / "config") << "Host *\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KESTROVA_MASTER_KEY_FILE", (home / ".kestrova" / ".key").c_str(), 1);
  auto bare_true = lib::proc::LookPath("true");
  if (!bare_true) {
    fmt::print(stderr, "true: {}\n", bare_true.error().Message());
    return 1;
  }
  const lib::proc::Command bare{
      .path = *bare_true, .env = lib::proc::Environ(), .dir = (home / "work").string()};
  std::vector<double> bares, guardeds;
  for (int i = 0; i < runs; ++i) {
    // Confine is part of the cost: each start builds its guard afresh.
    std::vector<double> took, building;
    for (int j = 0; j < kStartsPerRun; ++j) {
      auto s0 = Clock::now();
      auto guarded = agentguard::Confine(bare, agentguard::Program::kShell);
      building.push_back(Seconds(Clock::now() - s0));
      if (!guarded) {
        fmt::print(stderr, "{}\n", guarded.error().Message());
        return 1;
      }
      auto r = lib::proc::Run(lib::base::Context::Background(), *guarded);
      if (!r || !r->state.Success()) {
        fmt::print(stderr, "guarded true: {}\n", r ? r->err.data : r.error().Message());
        return 1;
      }
      took.push_back(Seconds(Clock::now() - s0));
    }
    const double b = StartTime(bare);
    if (b < 0) return 1;
    const double g = Median(took);
    bares.push_back(b);
    guardeds.push_back(g);
    fmt::print(
        "run {}: bare {:.2f} ms, guarded {:.2f} ms (of which building the guard {:.2f} ms)\n",
        i + 1, b * 1e3, g * 1e3, Median(building) * 1e3);
  }
  const double b = Median(bares), g = Median(guardeds);
  fmt::print(
      "median start: bare {:.2f} ms, guarded {:.2f} ms; the guard costs {:.2f} ms ({:.1f}x)\n",
      b * 1e3, g * 1e3, (g - b) * 1e3, g / b);
  return 0;
}
