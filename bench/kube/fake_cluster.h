// The Kubernetes benchmarks' cluster: a fake API server on loopback in a
// fresh temporary folder, and a kubeconfig for it that kubectl and the
// provider both read. The server stops and the folder goes with the object.
//
//   std::unique_ptr<FakeCluster> c = FakeCluster::Start("kube-copy-bench");
//   if (!c) return 1;
#ifndef KESTROVA_BENCH_KUBE_FAKE_CLUSTER_H_
#define KESTROVA_BENCH_KUBE_FAKE_CLUSTER_H_

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::bench {

struct FakeCluster {
  std::filesystem::path dir;
  std::unique_ptr<test::kubeapi::FakeKubeAPI> api;
  std::string kubeconfig;

  // nullptr, after saying why on standard error when the server does not
  // start; `name` heads the folder's name.
  static std::unique_ptr<FakeCluster> Start(std::string_view name) {
    auto c = std::make_unique<FakeCluster>();
    c->dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, getpid());
    std::filesystem::create_directories(c->dir);
    auto api = test::kubeapi::FakeKubeAPI::Start(c->dir / "kubeapi");
    if (!api) {
      fmt::print(stderr, "fake: {}\n", api.error().Message());
      return nullptr;
    }
    c->api = std::move(*api);
    auto kubeconfig = c->api->WriteKubeconfig(c->dir / "config");
    if (!kubeconfig) return nullptr;
    c->kubeconfig = *kubeconfig;
    return c;
  }
  ~FakeCluster() {
    api.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace kestrova::bench

#endif  // KESTROVA_BENCH_KUBE_FAKE_CLUSTER_H_
