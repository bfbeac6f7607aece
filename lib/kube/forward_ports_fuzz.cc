// A port-forward's ports and listen address, as a tool call hands them
// over: the text before the first newline is the port pair ("L:R", ":R" or
// "R"), the rest the address. Parsing must never abort; an accepted port
// pair holds exactly the decimal numbers written, each
// within 0..65535 and a remote port of at least 1; an accepted address is
// "localhost" or a whole IP literal, never one cut short at a NUL.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/kube/client.h"
#include "lib/kube/portforward.h"

namespace kube = ::kestrova::lib::kube;

namespace {

// The value of a run of decimal digits, or nothing when the text is not
// one or the value is beyond 65535.
std::optional<uint32_t> decimalPort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

std::optional<kube::ForwardedPort> expectedSpec(std::string_view spec) {
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) {
    std::optional<uint32_t> p = decimalPort(spec);
    if (!p || *p == 0) return std::nullopt;
    return kube::ForwardedPort{.local = static_cast<uint16_t>(*p),
                               .remote = static_cast<uint16_t>(*p)};
  }
  std::string_view local = spec.substr(0, colon);
  std::optional<uint32_t> l = local.empty() ? std::optional<uint32_t>(0) : decimalPort(local);
  std::optional<uint32_t> r = decimalPort(spec.substr(colon + 1));
  if (!l || !r || *r == 0) return std::nullopt;
  return kube::ForwardedPort{.local = static_cast<uint16_t>(*l),
                             .remote = static_cast<uint16_t>(*r)};
}

bool wholeIpLiteral(const std::string& a) {
  if (a.find('\0') != std::string::npos) return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

std::shared_ptr<const kube::Client> offlineClient() {
  static std::shared_ptr<const kube::Client> client = [] {
    auto c = kube::Client::New({.host = "https://127.0.0.1:1"});
    if (!c) __builtin_trap();
    return std::shared_ptr<const kube::Client>(std::move(*c));
  }();
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string spec(in.substr(0, nl));
  std::string address(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  auto parsed = kube::ParseForwardSpec(spec);
  std::optional<kube::ForwardedPort> want = expectedSpec(spec);
  if (parsed.has_value() != want.has_value()) __builtin_trap();
  if (parsed && *parsed != *want) __builtin_trap();

  // Building the forwarder checks both and contacts nothing.
  auto fw = kube::PortForwarder::New(offlineClient(), "ns", "pod", {address}, {spec},
                                     kestrova::lib::base::Context::Background(), nullptr);
  if (fw) {
    if (!parsed) __builtin_trap();
    if (address != "localhost" && !wholeIpLiteral(address)) __builtin_trap();
    if ((*fw)->GetPorts().has_value()) __builtin_trap();  // nothing listens before it runs
  }
  return 0;
}
