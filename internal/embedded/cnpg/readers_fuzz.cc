// The readers of what a cluster hands back: a Cluster object, its pods and a
// secret's certificate text, each any bytes. The input is cut at "\n--\n"
// into the Cluster's JSON, a JSON list of pods and a PEM text. Reading
// must return, never abort or throw, and what it gives must be writable as
// JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/embedded/cnpg/internal.h"
#include "lib/base/clock.h"
#include "lib/testing/fuzz_parts.h"

namespace cnpg = ::kestrova::embedded::cnpg;
namespace json = ::kestrova::lib::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view cluster_text = kestrova::lib::testing::CutFuzzPart(in);
  const std::string_view pods_text = kestrova::lib::testing::CutFuzzPart(in);
  const std::string pem(kestrova::lib::testing::CutFuzzPart(in));
  json::Value cluster = json::Parse(cluster_text).value_or(json::Value());
  std::vector<json::Value> pods;
  if (auto v = json::Parse(pods_text); v && v->is_array()) {
    for (const auto& p : *v) pods.push_back(p);
  }
  json::OrderedValue view = cnpg::StatusView(cluster, pods);
  if (!json::Marshal(view)) __builtin_trap();
  auto cert = cnpg::DescribeCertificate(pem, kestrova::lib::base::SystemClock().Now());
  if (cert && !json::Marshal(*cert)) __builtin_trap();
  return 0;
}
