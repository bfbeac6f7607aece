/*
 * Builds quoted text by decoding the input rune by rune, keeping printable runes and escaping the
 * others. QuoteRune reuses Quote and then swaps the quoting style, so both share one set of
 * escapes.
 */
#include "lib/base/quote.h"

#include "lib/base/utf8.h"

namespace kestrova::lib::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const char* prefix, char32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

void AppendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    AppendHex(out, "\\u", r, 4);
  } else {
    AppendHex(out, "\\U", r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // A real U+FFFD in the input also decodes to kRuneError but is three bytes wide, so the width
    // tells it from an invalid byte.
    if (d.width == 1 && d.rune == kRuneError) {
      auto b = static_cast<unsigned char>(s[0]);
      AppendHex(out, "\\x", b, 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string rune;
  AppendRune(rune, r);
  std::string q = Quote(rune);
  q = q.substr(1, q.size() - 2);
  // Quote escaped '"' and left "'" bare; single quotes need the reverse.
  if (q == "\\\"") q = "\"";
  if (q == "'") q = "\\'";
  return "'" + q + "'";
}

}  // namespace kestrova::lib::base
