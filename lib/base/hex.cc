#include "lib/base/hex.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace kestrova::lib::base {

namespace {

std::string Encode(std::string_view data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a code point, U+ and four hex digits, then the character in
// single quotes when it prints: U+0067 'g', or U+0000 alone.
std::unexpected<Error> InvalidByte(char ch) {
  const auto r = static_cast<char32_t>(static_cast<unsigned char>(ch));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(r));
  if (IsPrint(r)) {
    text += " '";
    AppendRune(text, r);
    text += "'";
  }
  return Fail(std::move(text));
}

}  // namespace

std::string HexEncode(std::string_view data) { return Encode(data, "0123456789abcdef"); }

std::string HexEncodeUpper(std::string_view data) { return Encode(data, "0123456789ABCDEF"); }

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int a = Nibble(text[j - 1]);
    const int b = Nibble(text[j]);
    if (a < 0) return InvalidByte(text[j - 1]);
    if (b < 0) return InvalidByte(text[j]);
    out += static_cast<char>(a << 4 | b);
  }
  if (text.size() % 2 == 1) {
    // A bad last byte is the earlier fault.
    if (Nibble(text[j - 1]) < 0) return InvalidByte(text[j - 1]);
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace kestrova::lib::base
