// Both parsers and both writers on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/gcp/protojson/protojson.h"
#include "lib/gcp/protojson/testdata/sample.pb.h"

// Feeds the same bytes to both parsers, and hands a message to both writers only when the lenient
// parse accepted it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrova::test::protojson::Sample s;
  (void)kestrova::lib::gcp::protojson::ParseStrict(text, &s);
  // Drops whatever the strict parse left, so the lenient one starts empty.
  s.Clear();
  if (kestrova::lib::gcp::protojson::ParseLenient(text, &s).has_value()) {
    (void)kestrova::lib::gcp::protojson::WriteCanonical(s);
    (void)kestrova::lib::gcp::protojson::PlainValue(s);
  }
  return 0;
}
