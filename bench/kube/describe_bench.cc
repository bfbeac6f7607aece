// describe_resource of a node carrying 500 pods (each with requests and
// limits, and 200 events about the node) beside `kubectl describe node` of
// the same node, both from one fake API server on loopback. Both list the
// node's pods and its events and sum the allocations; prints each run and
// the ratio of the medians (ours over kubectl's).
//
//   build/test/bench/kube/bench_kube_describe [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The check on the tool's answer looks for this number in the text, so it also has to be the full
// count of pods on node-1.
constexpr int kPods = 500;
constexpr int kEvents = 200;

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::Runs(argc, argv, 5);
  std::unique_ptr<bench::FakeCluster> cluster = bench::FakeCluster::Start("kube-describe-bench");
  if (!cluster) return 1;
  const fs::path& dir = cluster->dir;
  const std::string& kubeconfig = cluster->kubeconfig;
  // Wrapping everything in one List lets a single kubectl call create all 700 objects. It holds no
  // Node, so node-1 has to exist in the fake cluster already.
  json::Value list = {{"kind", "List"}, {"apiVersion", "v1"}, {"items", json::Value::array()}};
  // `nodeName` places each pod on node-1 directly, with no scheduling. The extra braces around the
  // container make `containers` an array holding one object. Summed over 500 pods, the requests
  // come to 2500m CPU and 8000Mi memory, and the limits to 16000Mi memory; no CPU limit is set.
  for (int i = 0; i < kPods; ++i)
    list["items"].push_back(
        {{"apiVersion", "v1"},
         {"kind", "Pod"},
         {"metadata", {{"name", fmt::format("p-{}", i)}, {"namespace", "default"}}},
         {"spec",
          {{"nodeName", "node-1"},
           {"containers",
            {{{"name", "c"},
              {"image", "i"},
              {"resources",
               {{"requests", {{"cpu", "5m"}, {"memory", "16Mi"}}},
                {"limits", {{"memory", "32Mi"}}}}}}}}}},
         {"status", {{"phase", "Running"}}}});
  // `involvedObject` gives node-1 as both name and uid, so a search for the node's events by
  // either finds them. Timestamps go up by one second, from 10:00:00 for event 0 to 10:03:19 for
  // event 199; the minutes would stop being valid at 3,600 events.
  for (int i = 0; i < kEvents; ++i)
    list["items"].push_back(
        {{"apiVersion", "v1"},
         {"kind", "Event"},
         {"metadata", {{"name", fmt::format("e-{}", i)}, {"namespace", "default"}}},
         {"involvedObject", {{"kind", "Node"}, {"name", "node-1"}, {"uid", "node-1"}}},
         {"reason", "Tick"},
         {"message", fmt::format("tick {}", i)},
         {"type", "Normal"},
         {"count", 1},
         {"source", {{"component", "kubelet"}}},
         {"lastTimestamp", fmt::format("2025-03-04T10:{:02}:{:02}Z", i / 60, i % 60)}});
  // The temporary stream closes at the end of this statement, so kubectl reads a complete file.
  std::ofstream(dir / "objects.json") << list.dump();
  const std::string env = "KUBECONFIG=" + kubeconfig;
  // Loading happens once, before any timing. Validation is turned off, so the objects are sent
  // without a schema check by kubectl.
  if (std::system((env + " kubectl create --validate=false -f " + (dir / "objects.json").string() +
                   " >/dev/null")
                      .c_str()) != 0)
    return 1;

  auto p = embedded::kubernetes::New(nullptr, {{"kubeconfig_path", kubeconfig}});
  const lib::base::Context bg = lib::base::Context::Background();
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = p->CallTool(bg, {.name = "describe_resource",
                              .arguments = {{"resource", "nodes"}, {"name", "node-1"}}});
    ours.push_back(Seconds(Clock::now() - t0));
    // A describe that missed some pods would be quicker and flatter the ratio, so the text must
    // contain "(500 in total)". The result is tested before its content is read.
    if (!r || r->is_error ||
        r->content.front().text.find(fmt::format("({} in total)", kPods)) == std::string::npos) {
      // The full text can be long, so only its first 400 characters are shown.
      fmt::print(stderr, "describe_resource: {}\n",
                 r ? r->content.front().text.substr(0, 400) : r.error().Message());
      return 1;
    }
    t0 = Clock::now();
    // Counts the start of a shell and of kubectl as well as the requests, unlike the call above,
    // which runs in this process. The output is thrown away, so the exit status is the only check
    // on this side.
    int rc = std::system((env + " kubectl describe node node-1 >/dev/null 2>&1").c_str());
    theirs.push_back(Seconds(Clock::now() - t0));
    if (rc != 0) {
      fmt::print(stderr, "kubectl describe failed ({})\n", rc);
      return 1;
    }
    fmt::print("run {}: describe_resource {:.3f}s  kubectl describe {:.3f}s\n", i + 1, ours.back(),
               theirs.back());
  }
  // Medians keep one slow run from deciding the result. A ratio below 1 means describe_resource
  // was faster: 0.05 s against 0.20 s prints 0.25.
  fmt::print(
      "describe of a node with {} pods and {} events, median of {}: describe_resource {:.3f}s, "
      "kubectl describe {:.3f}s, ratio {:.2f}\n",
      kPods, kEvents, runs, Median(ours), Median(theirs), Median(ours) / Median(theirs));
  return 0;
}
