// github_download_tarball on a 64 MiB archive (the hard cap) beside what a
// shell does with the same link: curl for the API's 302, curl for the
// archive piped into sha256sum and base64. Both run against one fake GitHub
// on loopback. Prints each run, the median ratio and the tool's peak memory
// (the process's high-water mark less the resident size before the first
// call).
//
//   build/test/bench/github/bench_github_tarball [runs]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/harness.h"
#include "internal/embedded/github/github.h"
#include "lib/base/context.h"
#include "lib/json/json.h"
#include "test/github/cc/fake_github.h"

namespace json = ::kestrova::lib::json;

namespace {

using namespace kestrova;
using bench::Clock;
using bench::Median;
using bench::Seconds;

// 67,108,864 bytes, used both as the size of the file and as the tool's `max_bytes`, so the
// archive exactly meets the limit.
constexpr size_t kArchiveBytes = 64u << 20;
constexpr char kSha[] = "0123456789abcdef0123456789abcdef01234567";

// Reads the current resident size from the kernel's status text. The 6 skips "VmRSS:", and atol
// passes over the padding and stops at the unit. Gives 0 when the line or the file is absent.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// On Linux ru_maxrss is in KiB, the unit residentKiB returns, so the two can be subtracted. The
// kernel only ever raises it, so one reading after the last call covers every call.
long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::Runs(argc, argv, 5);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // literal's pointer.
  char dir_template[] = "/tmp/bench-github-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string archive = dir + "/archive.tar.gz";
  {
    // The inner scope frees this 64 MiB buffer before residentKiB takes the starting size.
    std::string bytes(kArchiveBytes, '\0');
    std::mt19937_64 rng(1);
    // Fills whole 8-byte words from a fixed seed, so the archive is the same on each run. 64 MiB
    // divides by 8, so no byte is left at zero.
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // fake server is told its path.
    std::ofstream(archive, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto fake = test::github::FakeGitHub::Start(dir + "/github");
  if (!fake) {
    std::fprintf(stderr, "fake GitHub: %s\n", fake.error().Message().c_str());
    return 1;
  }
  auto& gh = **fake;
  if (!gh.SetArchive(fmt::format(R"({{"file":"{}"}})", archive))) return 1;

  // Environment lookups through this hook find nothing, so the machine's own settings don't reach
  // the tool that way. The API base, the archive host and the CA file all come from the fake
  // server.
  embedded::github::Options options{
      .lookup_env = [](std::string_view) { return std::optional<std::string>(); },
      .public_api_base = gh.PublicBase(),
      .public_archive_host = gh.ArchiveHost(),
      .ca_file = gh.CAFile()};
  auto p = embedded::github::NewWithOptions(nullptr, embedded::github::Credentials{{"token", "t"}},
                                            options);
  if (!p->Start(lib::base::Context::Background())) return 1;
  const json::OrderedValue args = {
      {"owner", "o"}, {"repo", "r"}, {"sha", kSha}, {"max_bytes", kArchiveBytes}};

  // Taken after Start, so what the provider sets up there counts towards the starting size and not
  // the calls.
  const long before = residentKiB();
  std::vector<double> tool, peer;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto r = p->CallTool(lib::base::Context::Background(),
                         {.name = "github_download_tarball", .arguments = args});
    tool.push_back(Seconds(Clock::now() - start));
    // A good answer has exactly two content items, and the second is the text printed after the
    // first run. The checks come after the clock is read, so they add nothing to the time.
    if (!r || r->is_error || r->content.size() != 2) {
      std::fprintf(stderr, "tool failed: %s\n",
                   r ? r->content[0].text.c_str() : r.error().Message().c_str());
      return 1;
    }
    if (i == 0) std::printf("tool: %s\n", r->content[1].text.c_str());
  }
  // Read before the curl runs, so only the tool's phase can have raised it.
  const long peak = peakKiB();

  const std::string link_url = fmt::format("{}repos/o/r/tarball/{}", gh.PublicBase(), kSha);
  // Doubled braces are fmt's escape: curl receives %{redirect_url}. The first curl doesn't follow
  // the redirect but prints its target, and the second fetches that without the token. `>(...)` is
  // bash syntax, hence the explicit bash below.
  const std::string script = fmt::format(
      "set -e; loc=$(curl -sS --cacert {ca} -H 'Authorization: Bearer t' -o /dev/null "
      "-w '%{{redirect_url}}' {link}); curl -sS --cacert {ca} \"$loc\" | tee >(sha256sum > "
      "{dir}/peer.sha) | base64 -w0 > /dev/null; wait",
      fmt::arg("ca", gh.CAFile()), fmt::arg("link", link_url), fmt::arg("dir", dir));
  // std::system hands the line to sh, so the script has to arrive as one single-quoted word. Each
  // quote inside closes the word, adds an escaped quote and opens it again: 'x' becomes '\''x'\''.
  const std::string cmd = "bash -c " + std::string("'") + [&] {
    std::string s;
    for (char c : script) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s;
  }() + "'";
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "peer failed\n");
      return 1;
    }
    peer.push_back(Seconds(Clock::now() - start));
  }
  std::ifstream sha_in(dir + "/peer.sha");
  std::string peer_sha;
  // sha256sum prints the digest, then a file name; >> stops at the blank and keeps the digest. It
  // is printed for the reader, and the program compares it with nothing.
  sha_in >> peer_sha;
  std::printf("peer sha256: %s\n", peer_sha.c_str());

  for (int i = 0; i < runs; ++i)
    std::printf("run %d: tool %.3fs  curl|sha256sum|base64 %.3fs\n", i, tool[i], peer[i]);
  // The ratio is taken between the medians, not run by run: 0.30 s against 0.60 s prints 0.50, the
  // tool being twice as fast.
  const double t = Median(tool), c = Median(peer);
  std::printf("median: tool %.3fs, peer %.3fs, ratio tool/peer %.2f\n", t, c, t / c);
  std::printf(
      "tool peak memory: %.1f MiB over a %.1f MiB start (high-water %.1f MiB; archive %zu MiB)\n",
      (peak - before) / 1024.0, before / 1024.0, peak / 1024.0, kArchiveBytes >> 20);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
