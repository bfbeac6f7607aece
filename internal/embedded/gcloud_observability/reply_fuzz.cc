// The reply walk on any bytes: it either refuses the text or writes one
// JSON object, and walking what it wrote gives the same text again.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/embedded/gcloud_observability/reply.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace obs = ::kestrova::embedded::gcloud_observability;
namespace json = ::kestrova::lib::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* type : {"google.logging.v2.ListLogEntriesResponse",
                           "google.monitoring.v3.ListTimeSeriesResponse", ""}) {
    auto out = obs::WriteReply(in, obs::ReplyType(type));
    if (!out) continue;
    if (!json::Check(*out) || json::KindOf(*out) != json::RawKind::kObject) __builtin_trap();
    auto again = obs::WriteReply(*out, obs::ReplyType(type));
    if (!again || *again != *out) __builtin_trap();
  }
  return 0;
}
