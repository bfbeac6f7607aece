// The registry's replies on any bytes: the refusal detail, the list and
// record readers and the configuration schema never abort.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/localmcp/catalog.h"
#include "cli/localmcp/install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrova::cli::localmcp::catalogErrorDetail(text);
  (void)kestrova::cli::localmcp::ParseCatalogList(text);
  (void)kestrova::cli::localmcp::ParseInstallationList(text);
  (void)kestrova::cli::localmcp::ParseCatalogEntry(text);
  (void)kestrova::cli::localmcp::ParseInstallation(text);
  (void)kestrova::cli::localmcp::buildConfig(text, kestrova::lib::json::Value::object(),
                                             {{"a", "1"}, {"b", "x"}, {"c", "true"}});
  (void)kestrova::cli::localmcp::validateConfig(
      text, kestrova::lib::json::Value{{"a", 1.5}, {"b", "\xff"}});
  return 0;
}
