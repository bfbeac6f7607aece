// What the hand-rolled benchmarks share: the run count from the command
// line, a steady clock in seconds and the median of a set of runs.
//
//   const int runs = bench::Runs(argc, argv, 5);
//   double took = bench::Seconds(bench::Clock::now() - t0);
#ifndef KESTROVA_BENCH_COMMON_HARNESS_H_
#define KESTROVA_BENCH_COMMON_HARNESS_H_

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace kestrova::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The upper median: the middle run of an odd count, the later of the two
// middle ones of an even count.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// argv[1] as a count of at least 1, else `fallback`.
inline int Runs(int argc, char** argv, int fallback) {
  return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

}  // namespace kestrova::bench

#endif  // KESTROVA_BENCH_COMMON_HARNESS_H_
