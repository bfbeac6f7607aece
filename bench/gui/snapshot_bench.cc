// The status snapshot the web page asks for every 2 seconds, against a sync
// cache of 300 servers, beside opening that cache alone: the difference is
// what the snapshot adds (settings stat, token lookup, scope, JSON).
//
//   build/test/bench/gui/bench_gui
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/cache/runtime.h"
#include "internal/gui/state.h"
#include "lib/crypto/crypto.h"

namespace fs = std::filesystem;
namespace cache = kestrova::cache;
namespace gui = kestrova::gui;

namespace {

constexpr int kServers = 300;

// A home folder of its own with a master key and a sealed cache; returns
// the cache's path.
std::string Prepare() {
  static const std::string path = [] {
    fs::path home = fs::temp_directory_path() / fmt::format("kestrova-bench-gui-{}", getpid());
    fs::create_directories(home);
    static fs::path made = home;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    setenv("HOME", home.c_str(), 1);
    unsetenv("KESTROVA_PRODUCT");
    unsetenv("KESTROVA_ENVIRONMENT");
    const std::string key_file = (home / "master.key").string();
    FILE* f = fopen(key_file.c_str(), "wb");
    std::string key = *kestrova::lib::crypto::RandomBytes(32);
    fwrite(key.data(), 1, key.size(), f);
    fclose(f);
    setenv("KESTROVA_MASTER_KEY_FILE", key_file.c_str(), 1);
    cache::ConfigBundle b;
    b.Version = 3;
    b.PrincipalScope = std::string(64, 'c');
    for (int i = 0; i < kServers; ++i) {
      cache::ServerDef s;
      s.Runtime.Kind = "remote";
      s.BindingDigest = std::string(64, 'a');
      s.ID = fmt::format("id-{:03}", i);
      s.Slug = fmt::format("srv-{:03}", i);
      s.Name = fmt::format("Server {}", i);
      b.Servers.push_back(std::move(s));
    }
    std::string p = cache::CachePath("kestrova", "prod");
    if (auto w = cache::WriteConfig(p, b); !w) {
      fmt::print(stderr, "write cache: {}\n", w.error().Message());
      abort();
    }
    return p;
  }();
  return path;
}

void BM_LoadConfig(benchmark::State& st) {
  const std::string path = Prepare();
  for (auto _ : st) {
    auto b = cache::LoadConfig(path);
    if (!b || b->Servers.size() != kServers) st.SkipWithError("cache did not load");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& st) {
  Prepare();
  auto state = gui::State::New("v0.0.0");
  for (auto _ : st) {
    auto s = state->Snapshot();
    if (s["ServerCount"] != kServers) st.SkipWithError("snapshot did not see the cache");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
