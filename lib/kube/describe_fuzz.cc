// The describers over a cluster that answers anything: the first byte picks
// the kind (one past the table is a kind without a describer), the rest is
// cut at "\n--\n" into the replies to the object's GET, to every event
// search and to every other list or GET (pods, replica sets, endpoints,
// leases, ...). A reply may be any bytes. Describing must return, never
// abort or throw, and what it returns is valid UTF-8 text or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/utf8.h"
#include "lib/kube/client.h"
#include "lib/kube/describer.h"
#include "lib/net/http_server.h"
#include "lib/testing/fuzz_parts.h"

namespace kube = ::kestrova::lib::kube;
namespace net = ::kestrova::lib::net;

namespace {

constexpr std::pair<const char*, const char*> kKinds[] = {
    {"", "Pod"},
    {"apps", "Deployment"},
    {"apps", "ReplicaSet"},
    {"apps", "StatefulSet"},
    {"apps", "DaemonSet"},
    {"batch", "Job"},
    {"batch", "CronJob"},
    {"", "Service"},
    {"", "Node"},
    {"", "Namespace"},
    {"", "ConfigMap"},
    {"", "Secret"},
    {"", "ServiceAccount"},
    {"", "PersistentVolumeClaim"},
    {"networking.k8s.io", "Ingress"},
    {"example.com", "Widget"},
};
constexpr size_t kNumKinds = sizeof(kKinds) / sizeof(kKinds[0]);

// The replies of the input being run; the server thread reads them.
struct Replies {
  std::mutex mu;
  std::string object, events, other;
};

Replies& replies() {
  static Replies* r = new Replies;
  return *r;
}

const kube::Client& client() {
  static const kube::Client* c = [] {
    // Kept reachable: it serves every input until the process ends.
    static net::Server* server = new net::Server();
    server->HandlePrefix("", "/", net::Reply([](const net::ServerRequest& r) {
                           Replies& s = replies();
                           std::lock_guard<std::mutex> lock(s.mu);
                           std::string body = r.path.find("/events") != std::string::npos ? s.events
                                              : r.path.ends_with("/subject") &&
                                                      r.path.find("/leases/") == std::string::npos
                                                  ? s.object
                                                  : s.other;
                           return net::Response{.status = 200,
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = std::move(body)};
                         }));
    if (!server->Start()) __builtin_trap();
    // Its threads are stopped at exit, before the static objects built
    // ahead of main (kCanceled, which each request's end copies) are
    // destroyed under them.
    std::atexit([] { server->Close(); });
    auto made = kube::Client::New({.host = server->URL()});
    if (!made) __builtin_trap();
    return made->release();
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (256 << 10)) return 0;
  const auto& [group, kind] = kKinds[data[0] % kNumKinds];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    Replies& s = replies();
    std::lock_guard<std::mutex> lock(s.mu);
    s.object = std::string(kestrova::lib::testing::CutFuzzPart(in));
    s.events = std::string(kestrova::lib::testing::CutFuzzPart(in));
    s.other = std::string(in);
  }
  std::optional<kube::Describer> d = kube::DescriberFor(group, kind, client());
  if (!d) {
    if (std::string_view(kind) != "Widget") __builtin_trap();
    return 0;
  }
  const kestrova::lib::base::Context ctx = kestrova::lib::base::Context::Background();
  kestrova::lib::base::Result<std::string> text = (*d)(ctx, "shop", "subject", {});
  if (text && !kestrova::lib::base::IsValidUtf8(*text)) __builtin_trap();
  return 0;
}
