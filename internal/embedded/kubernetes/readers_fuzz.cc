// The event, discovery and access-review tools over a cluster that answers
// anything: the first byte picks the tool and its arguments, the rest is
// cut at "\n--\n" into the replies to /api and /apis, to every other
// discovery document, to every event list, to the access review and to
// every other request (the object whose events are asked for). A reply may
// be any bytes. A call must return, never abort or throw, and every text it
// returns is valid UTF-8.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/kubernetes.h"
#include "lib/base/context.h"
#include "lib/base/utf8.h"
#include "lib/net/http_server.h"
#include "lib/testing/fuzz_parts.h"

namespace k8s = ::kestrova::embedded::kubernetes;
namespace net = ::kestrova::lib::net;
using Json = nlohmann::json;

namespace {

struct Replies {
  std::mutex mu;
  std::string roots, documents, events, review, other;
};

Replies& replies() {
  static Replies* r = new Replies;
  return *r;
}

// /api/v1 and /apis/<group>/<version>, not a resource under them.
bool discoveryDocument(std::string_view path) {
  size_t slashes = 0;
  for (char c : path) slashes += c == '/';
  return (path.starts_with("/api/") && slashes == 2) ||
         (path.starts_with("/apis/") && slashes == 3);
}

k8s::KubernetesProvider& provider() {
  static k8s::KubernetesProvider* p = [] {
    static net::Server* server = new net::Server();
    server->HandlePrefix("", "/", net::Reply([](const net::ServerRequest& r) {
                           Replies& s = replies();
                           std::lock_guard<std::mutex> lock(s.mu);
                           const std::string& body =
                               r.path == "/api" || r.path == "/apis"         ? s.roots
                               : discoveryDocument(r.path)                   ? s.documents
                               : r.path.find("/events") != std::string::npos ? s.events
                               : r.path.find("selfsubjectaccessreviews") != std::string::npos
                                   ? s.review
                                   : s.other;
                           return net::Response{.status = r.method == "POST" ? 201 : 200,
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = body};
                         }));
    if (!server->Start()) __builtin_trap();
    char dir[] = "/tmp/readers_fuzz.XXXXXX";
    if (!mkdtemp(dir)) __builtin_trap();
    const std::string config = std::string(dir) + "/config";
    std::ofstream(config)
        << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster: {server: \""
        << server->URL()
        << "\"}\nusers:\n- name: u\n  user: {token: t}\ncontexts:\n- name: x\n  context: {cluster: "
           "c, user: u, "
           "namespace: shop}\ncurrent-context: x\n";
    // The server and the provider stay reachable from here, so they live as
    // long as the process; the server's threads are stopped at exit, before
    // the static objects built ahead of main (kCanceled, which each request's
    // end copies) are destroyed under them. The kubeconfig goes too.
    static std::string made_dir = dir;
    std::atexit([] {
      server->Close();
      std::error_code ec;
      std::filesystem::remove_all(made_dir, ec);
    });
    static std::shared_ptr<k8s::KubernetesProvider>* held =
        new std::shared_ptr<k8s::KubernetesProvider>(
            k8s::New(nullptr, {{"kubeconfig_path", config}}));
    return held->get();
  }();
  return *p;
}

std::pair<std::string, Json> call(uint8_t pick) {
  const Json limit = (pick & 0x10) ? Json(1) : Json(50);
  switch (pick % 4) {
    case 0: {
      Json a = {{"namespace", "shop"}, {"limit", limit}};
      if (pick & 0x20) a["output"] = "full";
      if (pick & 0x40) a.erase("namespace");
      return {"list_events", a};
    }
    case 1:
      return {"list_object_events",
              {{"resource", "pods"}, {"namespace", "shop"}, {"name", "subject"}, {"limit", limit}}};
    case 2: return {"list_api_resources", (pick & 0x20) ? Json{{"group", "core"}} : Json::object()};
    default:
      return {"can_i",
              {{"verb", "get"},
               {"resource", (pick & 0x20) ? "deployments" : "pods"},
               {"namespace", "shop"}}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (256 << 10)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    Replies& s = replies();
    std::lock_guard<std::mutex> lock(s.mu);
    s.roots = std::string(kestrova::lib::testing::CutFuzzPart(in));
    s.documents = std::string(kestrova::lib::testing::CutFuzzPart(in));
    s.events = std::string(kestrova::lib::testing::CutFuzzPart(in));
    s.review = std::string(kestrova::lib::testing::CutFuzzPart(in));
    s.other = std::string(in);
  }
  k8s::KubernetesProvider& p = provider();
  p.ResetMapperFor("");  // each input brings its own discovery
  auto [tool, args] = call(data[0]);
  auto r =
      p.CallTool(kestrova::lib::base::Context::Background(), {.name = tool, .arguments = args});
  if (r)
    for (const auto& c : r->content)
      if (!kestrova::lib::base::IsValidUtf8(c.text)) __builtin_trap();
  return 0;
}
