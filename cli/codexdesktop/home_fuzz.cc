// The sign-in's claims and the API URL as outside text: a history folder is
// always four safe segments below the root, and a segment holds only the
// characters a folder name may hold here and is never dots alone.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "cli/codexdesktop/home.h"
#include "lib/base/base64.h"
#include "lib/testing/fuzz_parts.h"

namespace {

void checkSegment(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) __builtin_trap();
  }
  if (!s.empty() && s.find_first_not_of('.') == std::string_view::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::cli::codexdesktop;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view url = kestrova::lib::testing::CutFuzzPart(in);
  checkSegment(CodexDesktopHistorySegment(url));
  const std::string token =
      "e30." + kestrova::lib::base::Base64Encode(in, kestrova::lib::base::kBase64RawURL) + ".sig";
  auto dir = CodexDesktopHistoryDir("/root", url, token);
  if (dir) {
    if (!dir->starts_with("/root/")) __builtin_trap();
    std::string_view rest = std::string_view(*dir).substr(6);
    int segments = 0;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg.empty()) __builtin_trap();
      checkSegment(seg);
      ++segments;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (segments != 4 || !dir->ends_with("/gateway")) __builtin_trap();
  }
  (void)IsCodexDesktopRuntimeDir(url);
  return 0;
}
