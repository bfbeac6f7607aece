// Any bytes as a kubeconfig: parsed, and what parses is written and read
// back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/kubeconfig/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = kestrova::lib::kubeconfig::Parse(text);
  if (!cfg) return 0;
  auto again = kestrova::lib::kubeconfig::Parse(kestrova::lib::kubeconfig::Write(*cfg));
  if (!again || !(*again == *cfg)) __builtin_trap();
  (void)kestrova::lib::kubeconfig::BuildClientConfig(*cfg);
  return 0;
}
