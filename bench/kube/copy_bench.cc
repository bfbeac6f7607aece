// copy_from_pod of one 64 MiB file beside `kubectl cp` of the same file,
// both from one fake API server on loopback whose container runs busybox's
// tar in a chroot. Each run copies into a fresh folder; prints each run
// and the ratio of the medians (ours over kubectl's).
//
//   build/test/bench/kube/bench_kube_copy [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/harness.h"
#include "bench/kube/fake_cluster.h"
#include "internal/embedded/kubernetes/kubernetes.h"
#include "lib/base/context.h"
#include "lib/json/json.h"

namespace json = ::kestrova::lib::json;

namespace {

using namespace kestrova;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Median;
using bench::Seconds;

// 67,108,864 bytes. Both copies are checked against this size, and it must stay a multiple of the
// 512 KiB block written below.
constexpr size_t kFileBytes = 64u << 20;

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::Runs(argc, argv, 3);
  std::unique_ptr<bench::FakeCluster> cluster = bench::FakeCluster::Start("kube-copy-bench");
  if (!cluster) return 1;
  // These references point into `cluster`, which has to live as long as they are used.
  const fs::path& dir = cluster->dir;
  const std::string& kubeconfig = cluster->kubeconfig;
  auto p = embedded::kubernetes::New(nullptr, {{"kubeconfig_path", kubeconfig}});
  const lib::base::Context bg = lib::base::Context::Background();
  // Setup and measured copies both go through here. A call can fail in two ways: no result at all,
  // which has an error message, or a result marked as an error, whose first content item holds the
  // text. Either ends the program, so callers need no check.
  auto call = [&](const std::string& tool, const json::Value& args) {
    auto r = p->CallTool(bg, {.name = tool, .arguments = args});
    if (!r || r->is_error) {
      fmt::print(stderr, "{}: {}\n", tool, r ? r->content.front().text : r.error().Message());
      std::exit(1);
    }
  };
  call("run_pod", {{"namespace", "default"}, {"name", "web"}, {"image", "busybox"}});
  auto root = cluster->api->ContainerRoot("default", "web", "web");
  if (!root) return 1;
  // Writes straight into the directory that serves as the container's root, so the file is
  // /data/big.bin when seen from inside the pod.
  fs::create_directories(fs::path(*root) / "data");
  {
    std::ofstream out(fs::path(*root) / "data/big.bin", std::ios::binary);
    std::mt19937_64 rng(44);
    std::vector<uint64_t> buf(1 << 16);
    // Each pass writes 65,536 words of 8 bytes, 512 KiB, so 128 passes give exactly 64 MiB. The
    // seed is fixed, so the content is the same each time. The enclosing scope closes the file
    // before the first copy.
    for (size_t done = 0; done < kFileBytes; done += buf.size() * 8) {
      for (uint64_t& w : buf) w = rng();
      out.write(reinterpret_cast<const char*>(buf.data()),
                static_cast<std::streamsize>(buf.size() * 8));
    }
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    // For copy_from_pod the local path is a folder, and the file lands in it as big.bin; kubectl's
    // target further down is the file itself. That is why the size checks and the removals differ.
    const fs::path a = dir / fmt::format("ours-{}", i);
    auto t0 = Clock::now();
    // The limit is 128 MiB, twice the file, so it doesn't cut the copy short.
    call("copy_from_pod", {{"namespace", "default"},
                           {"name", "web"},
                           {"remote_path", "/data/big.bin"},
                           {"local_path", a.string()},
                           {"max_bytes", 2 * kFileBytes}});
    ours.push_back(Seconds(Clock::now() - t0));
    if (fs::file_size(a / "big.bin") != kFileBytes) {
      fmt::print(stderr, "copy_from_pod wrote {} bytes\n", fs::file_size(a / "big.bin"));
      return 1;
    }
    const fs::path b = dir / fmt::format("kubectl-{}", i);
    // The variable is set for this one command only, so kubectl talks to the fake cluster and the
    // process's own environment is unchanged.
    const std::string cmd = fmt::format(
        "KUBECONFIG={} kubectl cp web:/data/big.bin {} >/dev/null 2>&1", kubeconfig, b.string());
    t0 = Clock::now();
    // This time includes starting a shell and kubectl, while copy_from_pod runs inside this
    // process. Keep that in mind when reading the ratio.
    int rc = std::system(cmd.c_str());
    theirs.push_back(Seconds(Clock::now() - t0));
    // The exit status is tested first because file_size throws when the path doesn't exist, as it
    // may not after a failed copy.
    if (rc != 0 || fs::file_size(b) != kFileBytes) {
      fmt::print(stderr, "kubectl cp failed ({})\n", rc);
      return 1;
    }
    fmt::print("run {}: copy_from_pod {:.3f}s  kubectl cp {:.3f}s\n", i + 1, ours.back(),
               theirs.back());
    fs::remove_all(a);
    fs::remove(b);
  }
  // Each side's median is taken on its own and then divided, so the ratio may match no single run:
  // 0.2 s against 0.4 s prints 0.50.
  fmt::print(
      "64 MiB out of a pod, median of {}: copy_from_pod {:.3f}s, kubectl cp {:.3f}s, ratio "
      "{:.2f}\n",
      runs, Median(ours), Median(theirs), Median(ours) / Median(theirs));
  return 0;
}
