// Base64 in the standard and URL-safe alphabets (RFC 4648), with
// "=" padding or raw. Decoding refuses any byte outside the alphabet, bad or
// missing padding and trailing data with "illegal base64 data at input byte
// N"; line breaks (\r, \n) are skipped.
//
//   std::string b = Base64Encode(key, kBase64Std);
//   ASSIGN_OR_RETURN(std::string claims, Base64Decode(part, kBase64RawURL));
#ifndef KESTROVA_LIB_BASE_BASE64_H_
#define KESTROVA_LIB_BASE_BASE64_H_

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::base {

struct Base64Encoding {
  bool url = false;    // '-' and '_' in place of '+' and '/'
  bool padded = true;  // '=' up to a multiple of four
  // Also refuse non-zero bits after the last byte.
  bool strict = false;

  constexpr Base64Encoding Strict() const { return {url, padded, true}; }
};

inline constexpr Base64Encoding kBase64Std{false, true, false};
inline constexpr Base64Encoding kBase64URL{true, true, false};
inline constexpr Base64Encoding kBase64RawStd{false, false, false};
inline constexpr Base64Encoding kBase64RawURL{true, false, false};

std::string Base64Encode(std::string_view data, Base64Encoding enc = kBase64Std);
Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = kBase64Std);

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_BASE64_H_
