// RewriteJS over every JavaScript file that bun bundles for
// server-everything's bin (the package and its dependencies, as installed in
// test/peers), beside a plain read of the same files. bun's metafile names
// the files, as the npm build asks it. One run of each, reading first so the
// page cache is warm for both; prints the two times and their ratio.
//
//   build/test/bench/mcppackage/bench_mcppackage_rewrite
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/harness.h"
#include "internal/mcppackage/js_rewrite.h"
#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/proc/run.h"

namespace fs = std::filesystem;

namespace {

using namespace kestrova;
using bench::Clock;
using bench::Seconds;

// Runs bun as a child to bundle kEntry, takes the list of inputs from the metafile it writes, and
// times two passes over those files in this process. The first pass only reads and the second
// reads again and rewrites, so the read is in both terms of the ratio. The setup must succeed step
// by step before a clock starts: a failure there goes through fail and ends the program with
// status 1.
constexpr char kEntry[] = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
constexpr char kBun[] = "node_modules/@oven/bun-linux-x64/bin/bun";
constexpr const char* kSourceExtensions[] = {".js", ".cjs", ".mjs", ".jsx",
                                             ".ts", ".cts", ".mts", ".tsx"};

// A file that cannot be opened gives an empty string, not an error; a source like that adds 0 to
// the byte total.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The match is exact, dot and case included: "a.d.ts" has the extension ".ts" and counts, "a.json"
// does not.
bool isSource(const std::string& key) {
  const std::string ext = fs::path(key).extension().string();
  for (const char* e : kSourceExtensions)
    if (ext == e) return true;
  return false;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "bench_mcppackage_rewrite: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main() {
  const fs::path peers = fs::path(KESTROVA_SOURCE_DIR) / "test/peers";
  const fs::path meta = fs::temp_directory_path() / fmt::format("kestrova-bench-meta-{}", getpid());
  // kEntry is relative and resolves against .dir, while the metafile and the bundle go to absolute
  // paths under meta.
  lib::proc::Command cmd{
      .path = (peers / kBun).string(),
      .args = {"bun", "build", "--target=bun", "--metafile=" + (meta / "meta.json").string(),
               "--outdir", (meta / "out").string(), kEntry},
      .env = {"PATH=/usr/bin:/bin", "HOME=" + meta.string()},
      .dir = peers.string(),
      .std_out = lib::proc::Stdio::Pipe(),
      .std_err = lib::proc::Stdio::Pipe(),
  };
  auto ran = lib::proc::Run(lib::base::Context::Background(), cmd);
  if (!ran) return fail(ran.error().Message());
  if (!ran->state.Success())
    return fail("bun build: " + ran->state.String() + "\n" + ran->err.data);
  auto parsed = lib::json::Parse(readAll(meta / "meta.json"));
  // Comes after the metafile is read but before the parse is checked, so the folder goes even when
  // the parse fails.
  fs::remove_all(meta);
  if (!parsed) return fail("read bun metafile: " + parsed.error().Message());

  std::vector<std::string> files;
  // Relative keys are taken from peers, where bun ran; one that starts with '/' is used as it
  // stands.
  for (const auto& [key, _] : (*parsed)["inputs"].items())
    if (isSource(key)) files.push_back(key[0] == '/' ? key : (peers / key).string());
  if (files.empty()) return fail("bun's metafile lists no JavaScript inputs");

  size_t bytes = 0;
  Clock::time_point t0 = Clock::now();
  for (const std::string& f : files) bytes += readAll(f).size();
  const double read = Seconds(Clock::now() - t0);

  size_t notes = 0, findings = 0;
  t0 = Clock::now();
  for (const std::string& f : files) {
    const std::string text = readAll(f);
    mcppackage::JSRewrite r = mcppackage::RewriteJS(peers.string(), f, text, "arm64");
    notes += r.notes.size();
    findings += r.findings.size();
  }
  const double rewrite = Seconds(Clock::now() - t0);

  std::printf("%zu files, %.2f MB; %zu notes, %zu findings\n", files.size(), bytes / 1e6, notes,
              findings);
  std::printf("read:          %8.2f ms\n", read * 1e3);
  std::printf("read+RewriteJS:%8.2f ms\n", rewrite * 1e3);
  // With 20 ms to read and 100 ms to read and rewrite, this prints 5.0x.
  std::printf("ratio:         %8.1fx\n", rewrite / read);
  return 0;
}
