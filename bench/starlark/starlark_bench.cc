// main() of mixed.star (dicts, strings, loops) on our interpreter beside
// CPython on the same text, in one run: best and median of N calls each,
// and the ratio of the medians.
//
//   build/test/bench/starlark/bench_starlark [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/starlark/starlark.h"

using namespace kestrova::lib;
using Clock = std::chrono::steady_clock;

namespace {

// KESTROVA_SOURCE_DIR is a build-time macro, so the script is found whatever directory the
// benchmark is started from.
const std::string kDir = std::string(KESTROVA_SOURCE_DIR) + "/bench/starlark";

struct Figures {
  double best = 0, median = 0;
};

// Takes its own copy because it sorts, and needs at least one sample. The median is the element at
// index size / 2: the 4th smallest of 7, and the upper of the two middle ones for an even count,
// the 3rd of 4.
Figures Summarise(std::vector<double> s) {
  std::sort(s.begin(), s.end());
  return {s.front(), s[s.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::ifstream in(kDir + "/mixed.star");
  std::stringstream ss;
  ss << in.rdbuf();

  starlark::Thread thread("bench");
  auto globals = starlark::ExecFile(thread, "mixed.star", ss.str(), {});
  if (!globals) {
    std::fprintf(stderr, "mixed.star: %s\n", globals.error().Message().c_str());
    return 1;
  }
  starlark::Value main_fn = globals->at("main");
  std::string ours_result;
  std::vector<double> ours;
  // Runs one call more than asked: with runs = 7 there are 8 calls, and call 0 gives only the
  // result, so 7 times are kept.
  for (int i = 0; i <= runs; ++i) {
    auto t0 = Clock::now();
    auto r = starlark::Call(thread, main_fn, {});
    // The clock is read before the error check, so that only the call itself is timed.
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "main: %s\n", r.error().Message().c_str());
      return 1;
    }
    if (i == 0)
      ours_result = r->Repr();  // the first call warms up
    else
      ours.push_back(s);
  }

  auto python = proc::LookPath("python3");
  if (!python) {
    std::fprintf(stderr, "python3 not found\n");
    return 1;
  }
  proc::Command cmd{
      .path = *python,
      .args = {"python3", kDir + "/cpython_main.py", kDir + "/mixed.star", std::to_string(runs)},
      .env = {"PATH=/usr/bin:/bin"}};
  auto pr = proc::Run(base::Context::Background(), cmd);
  if (!pr || !pr->state.Success()) {
    std::fprintf(stderr, "python3 failed: %s\n",
                 pr ? pr->err.data.c_str() : pr.error().Message().c_str());
    return 1;
  }
  // The script's first line of output is its result and each later line one time in seconds;
  // std::stod throws on a line that is not a number.
  std::istringstream lines(pr->out.data);
  std::string py_result, line;
  std::getline(lines, py_result);
  std::vector<double> py;
  while (std::getline(lines, line)) py.push_back(std::stod(line));
  // The times compare only if both interpreters computed the same thing, so the results must match
  // as text before any figure is printed.
  if (py_result != ours_result) {
    std::fprintf(stderr, "results differ: ours %s, CPython %s\n", ours_result.c_str(),
                 py_result.c_str());
    return 1;
  }

  Figures o = Summarise(ours), p = Summarise(py);
  std::printf("mixed.star main(), %d calls each (result %s)\n", runs, ours_result.c_str());
  std::printf("  lib/starlark  best %8.1f ms  median %8.1f ms\n", o.best * 1e3, o.median * 1e3);
  std::printf("  CPython       best %8.1f ms  median %8.1f ms\n", p.best * 1e3, p.median * 1e3);
  // Above 1 means ours is slower: medians of 0.030 s and 0.020 s print as 30.0 ms, 20.0 ms and
  // 1.50x.
  std::printf("  ratio (median, ours / CPython): %.2fx\n", o.median / p.median);
  return 0;
}
