// Hexadecimal: lower-case encoding; decoding takes
// either case and fails with these texts ("encoding/hex: invalid byte:
// U+0067 'g'", "encoding/hex: odd length hex string").
//
//   std::string digest_hex = HexEncode(digest);
#ifndef KESTROVA_LIB_BASE_HEX_H_
#define KESTROVA_LIB_BASE_HEX_H_

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::base {

std::string HexEncode(std::string_view data);
std::string HexEncodeUpper(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_HEX_H_
