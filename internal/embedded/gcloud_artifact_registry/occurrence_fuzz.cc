// Feeds one input both as an argument text to the three patterns and as
// the JSON of a Container Analysis occurrence to the flattening: neither
// may abort, and an accepted resource URL can never add a quote to the
// filter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_artifact_registry/vulnerability.h"
#include "lib/json/json.h"

namespace gar = kestrova::embedded::gcloud_artifact_registry;
namespace json = ::kestrova::lib::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (gar::ValidResourceURL(text)) {
    std::string filter = gar::OccurrenceFilter(text);
    if (std::count(filter.begin(), filter.end(), '"') != 4 ||
        filter.find('\\') != std::string::npos)
      __builtin_trap();
  }
  if (gar::ValidProjectID(text) && (text.size() < 2 || text.size() > 100)) __builtin_trap();
  (void)gar::ValidOccurrenceName(text);

  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  auto rec = gar::FlattenOccurrence(v);
  if (rec && rec->size() != 12) __builtin_trap();
  (void)gar::VersionString(v);
  return 0;
}
