// The text decoders that read outside input (token parts, settings values,
// release versions, URLs): any input is a value or an error, and what
// decodes re-encodes to an equal value.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "lib/base/base64.h"
#include "lib/base/duration.h"
#include "lib/base/hex.h"
#include "lib/base/percent.h"
#include "lib/base/semver.h"
#include "lib/base/timefmt.h"

namespace base = ::kestrova::lib::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto enc : {base::kBase64Std, base::kBase64URL, base::kBase64RawStd, base::kBase64RawURL}) {
    if (auto d = base::Base64Decode(in, enc)) {
      auto again = base::Base64Decode(base::Base64Encode(*d, enc), enc);
      if (!again || *again != *d) __builtin_trap();
    }
  }
  if (auto d = base::HexDecode(in)) {
    auto again = base::HexDecode(base::HexEncode(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  (void)base::ParseDuration(in);
  (void)base::QueryUnescape(in);
  (void)base::PathUnescape(in);
  (void)base::FormDecode(in);
  (void)base::ParseRFC3339(in);
  if (base::IsValidSemver(in)) {
    std::string c = base::CanonicalSemver(in);
    if (base::CompareSemver(in, c) != 0) __builtin_trap();
  }
  return 0;
}
