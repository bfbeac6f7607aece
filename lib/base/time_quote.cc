/*
 * Double-quotes a string byte by byte, writing control and non-ASCII bytes as \xNN.
 */
#include "lib/base/time_quote.h"

namespace kestrova::lib::base::internal {

std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes, not runes, are escaped: U+00E9 becomes \xc3\xa9.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrova::lib::base::internal
