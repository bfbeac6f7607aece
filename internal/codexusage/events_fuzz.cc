// A streamed body in pieces: the store only ever holds valid windows, and
// the pending line stays within its bound.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <memory>
#include <string_view>

#include "internal/codexusage/codexusage.h"

namespace codexusage = ::kestrova::codexusage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto store = std::make_shared<codexusage::Store>(true);
  codexusage::EventBody body(store);
  // The first byte chooses where the input is cut into reads.
  size_t step = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 64;
  for (size_t at = 0; at < in.size(); at += step) body.Read(in.substr(at, step));
  store->ObserveEvent(in);
  codexusage::Snapshot s = store->GetSnapshot();
  for (const auto& w : {s.primary, s.secondary}) {
    if (w && !w->Valid()) __builtin_trap();
  }
  (void)codexusage::Rows(s, {});
  return 0;
}
