/*
 * Walks the text rune by rune and builds the quoted form, choosing for each step between a
 * replacement, a plain copy and an escape.
 */
#include "lib/base/toml_quote.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace kestrova::lib::base {

std::string TomlBasicString(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    // The width matters: a real U+FFFD in the input decodes with width 3 and is copied below.
    if (r.rune == kRuneError && r.width == 1) {
      out += "\\uFFFD";
    } else if (r.width > 1) {
      out.append(s.substr(0, r.width));
    } else {
      char c = s[0];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    }
    // The width is at least 1 for non-empty input, so the loop always ends.
    s.remove_prefix(r.width);
  }
  return out + "\"";
}

}  // namespace kestrova::lib::base
