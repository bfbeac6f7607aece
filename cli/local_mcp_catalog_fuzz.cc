// The registry's replies on any bytes: the refusal detail and the list and
// record readers never abort.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "cli/local_mcp_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrova::cli::catalogErrorDetail(text);
  (void)kestrova::cli::ParseCatalogList(text);
  (void)kestrova::cli::ParseInstallationList(text);
  (void)kestrova::cli::ParseCatalogEntry(text);
  (void)kestrova::cli::ParseInstallation(text);
  return 0;
}
