// Any bytes as what terraform printed: the readers of its plan stream,
// workspace list and state never abort.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/embedded/terraform/internal.h"
#include "lib/mcp/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace tf = kestrova::embedded::terraform::internal;
  (void)tf::DiagnosticsText(tf::ReadPlanStream(text));
  (void)tf::ReadWorkspaces(text);
  if (auto state = kestrova::lib::mcp::ParseJson(text)) {
    (void)tf::FindResource(*state, "terraform_data.a");
  }
  return 0;
}
