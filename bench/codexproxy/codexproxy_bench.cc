// A recorded output stream of the real Codex app-server (testdata/, made by
// record.py: answers to initialize, model/list three times, config/read,
// thread/start and more, about 48 KB), repeated to about 8 MB, through the
// reply writer with the model-list filter of a governed session, beside a
// plain copy of the same bytes in the same 32 KiB pieces to /dev/null (and
// the writer without the filter). Prints each run and the ratios of the
// medians (over the plain copy).
//
//   build/test/bench/codexproxy/bench_codexproxy [runs]
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/common/harness.h"
#include "cli/codexdesktop/guard.h"
#include "cli/codexdesktop/model_list.h"
#include "cli/codexdesktop/replies.h"
#include "internal/runtimecaps/capabilities.h"

namespace {

using namespace kestrova;
using bench::Clock;
using bench::Median;
using bench::Seconds;

constexpr size_t kTargetBytes = size_t{8} << 20;
// What one read of the app-server's output pipe hands the writer.
constexpr size_t kPiece = 32 * 1024;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The application's end, the same for both: the bytes written to /dev/null.
struct Sink {
  explicit Sink(int fd) : write(cli::codexdesktop::CodexDesktopFdOutput(fd)) {}
  cli::codexdesktop::CodexDesktopOutput write;
  size_t total = 0;
  lib::base::Status Take(std::string_view b) {
    total += b.size();
    return write(b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::Runs(argc, argv, 5);
  const std::string dir = CODEXPROXY_TESTDATA;
  const std::string stream = Read(dir + "/app_server_output.jsonl");
  const std::vector<std::string> requests = Lines(Read(dir + "/requests.jsonl"));
  if (stream.empty() || requests.empty()) {
    fmt::print(stderr, "no recording in {}\n", dir);
    return 1;
  }
  const size_t repeats = kTargetBytes / stream.size() + 1;

  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return 1;
  std::vector<double> plain, lines_only, through;
  for (int run = 0; run < runs; ++run) {
    Sink copy(null_fd);
    Clock::time_point t0 = Clock::now();
    for (size_t r = 0; r < repeats; ++r) {
      for (size_t at = 0; at < stream.size(); at += kPiece) {
        (void)copy.Take(std::string_view(stream).substr(at, kPiece));
      }
    }
    plain.push_back(Seconds(Clock::now() - t0));

    // The writer alone, whole lines without a transform.
    Sink whole(null_fd);
    cli::codexdesktop::CodexDesktopReplyWriter bare(
        [&](std::string_view b) { return whole.Take(b); });
    t0 = Clock::now();
    for (size_t r = 0; r < repeats; ++r) {
      for (size_t at = 0; at < stream.size(); at += kPiece) {
        (void)bare.Write(std::string_view(stream).substr(at, kPiece));
      }
    }
    (void)bare.Flush();
    lines_only.push_back(Seconds(Clock::now() - t0));

    int hidden = 0;
    cli::codexdesktop::CodexDesktopRPCGuard guard{
        .Model = "gpt-5.5",
        .AllowedModels = {"gpt-5.5", "gpt-5.6-sol"},
        .Workspace = "/home/user",
        .Capabilities = runtimecaps::GuardedDevelopment()};
    guard.ModelLists = std::make_shared<cli::codexdesktop::CodexDesktopModelLists>();
    guard.Events = [&](std::string_view) { ++hidden; };
    Sink out(null_fd);
    cli::codexdesktop::CodexDesktopReplyWriter writer(
        [&](std::string_view b) { return out.Take(b); },
        [&guard](std::string_view line) { return guard.FilterModelListLine(line); });
    t0 = Clock::now();
    for (size_t r = 0; r < repeats; ++r) {
      for (const std::string& req : requests) guard.ModelLists->NoteRequest(req);
      for (size_t at = 0; at < stream.size(); at += kPiece) {
        (void)writer.Write(std::string_view(stream).substr(at, kPiece));
      }
    }
    (void)writer.Flush();
    through.push_back(Seconds(Clock::now() - t0));
    // Every model/list answer must have been filtered, or this measured nothing.
    if (hidden != static_cast<int>(3 * repeats) || copy.total != repeats * stream.size()) {
      fmt::print(stderr, "filtered {} of {} model lists\n", hidden, 3 * repeats);
      return 1;
    }
    fmt::print(
        "run {}: {:.1f} MB, plain copy {:.4f}s, reply writer {:.4f}s, reply writer and filter "
        "{:.4f}s\n",
        run + 1, static_cast<double>(copy.total) / 1e6, plain.back(), lines_only.back(),
        through.back());
  }
  fmt::print(
      "median of {}: plain copy {:.4f}s, reply writer {:.4f}s (ratio {:.1f}), reply writer and "
      "filter {:.4f}s (ratio {:.1f})\n",
      runs, Median(plain), Median(lines_only), Median(lines_only) / Median(plain), Median(through),
      Median(through) / Median(plain));
  return 0;
}
