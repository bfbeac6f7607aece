// Any bytes as the tools argument of describe_tools, both as the JSON value
// they parse to and as a text: the handler must answer with one text item
// and never fail or abort. Also the runtime capability envelope's parser.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/runtime_view.h"

namespace {

namespace gw = ::kestrova::gateway;

gw::Gateway& Fixture() {
  static std::shared_ptr<gw::Gateway> g = [] {
    auto mgr = std::make_shared<kestrova::provider::Manager>();
    (void)mgr->Add(std::make_shared<gw::testing::FakeProvider>(
        "kubernetes", std::vector<std::string>{"list_pods", "get_pod_logs"}));
    (void)mgr->Add(
        std::make_shared<gw::testing::FakeProvider>("memory", std::vector<std::string>{"recall"}));
    return gw::Gateway::New(mgr, std::make_shared<gw::testing::FakeChecker>(), nullptr);
  }();
  return *g;
}

void Describe(gw::Json tools) {
  auto r = Fixture().HandleToolCall(
      kestrova::lib::base::Context::Background(),
      {.name = "describe_tools", .arguments = {{"tools", std::move(tools)}}});
  if (!r.has_value() || r->content.size() != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = kestrova::lib::mcp::ParseJson(text); v.has_value()) Describe(std::move(*v));
  Describe(gw::Json(std::string(text)));
  auto view = gw::ParseRuntimeView(text);
  if (!view.has_value() &&
      view.error().Message().rfind("invalid KESTROVA_RUNTIME_CAPABILITIES: ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
