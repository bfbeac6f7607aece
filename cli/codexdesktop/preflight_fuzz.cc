// The app-server's answer lines as outside text: the two answers never
// abort the decoder or the policy comparison, and a build that pins no
// model provider never fails where one that pins it passes.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "cli/codexdesktop/preflight.h"
#include "lib/testing/fuzz_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::cli::codexdesktop;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view first = kestrova::lib::testing::CutFuzzPart(in);
  auto requirements = DecodeCodexDesktopRequirementsResponse(first);
  auto profiles = DecodeCodexDesktopRequirementsResponse(in);
  if (!requirements || !profiles) return 0;
  const bool pinned =
      ValidateCodexDesktopPolicyResponses(*requirements, *profiles, "", true).has_value();
  const bool unpinned =
      ValidateCodexDesktopPolicyResponses(*requirements, *profiles, "", false).has_value();
  if (pinned && !unpinned) __builtin_trap();
  return 0;
}
