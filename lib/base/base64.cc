/*
 * Converts bytes to Base64 text and back, using lookup tables built at compile time for both
 * alphabets. The encoder takes three bytes at a time and then finishes a remainder of one or two.
 * The decoder gathers up to four symbols a round and stops at the first fault, returning its
 * offset instead of partial output.
 */
#include "lib/base/base64.h"

#include <array>
#include <cstdint>

namespace kestrova::lib::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> MakeDecodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m{};
  // Symbol values run from 0 to 63, so 0xFF can mark a character outside the alphabet.
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = i;
  return m;
}

constexpr auto kStdMap = MakeDecodeMap(kStd);
constexpr auto kURLMap = MakeDecodeMap(kURL);

std::unexpected<Error> Corrupt(std::size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  const char* alpha = enc.url ? kURL : kStd;
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8. Raw output may be shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    // Without the unsigned step a signed char such as 0xFB would sign-extend and spill over the
    // other bytes.
    return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alpha[v >> 18 & 0x3F];
    out += alpha[v >> 12 & 0x3F];
    out += alpha[v >> 6 & 0x3F];
    out += alpha[v & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // For "f" (0x66) the top six bits are 25, 'Z', and the next six 32, 'g'.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alpha[v >> 18 & 0x3F];
  out += alpha[v >> 12 & 0x3F];
  if (rest == 2) {
    out += alpha[v >> 6 & 0x3F];
    if (enc.padded) out += '=';
  } else if (enc.padded) {
    out += "==";
  }
  return out;
}

// Decodes quantum by quantum (four characters at a time), so the byte offset
// in an error is that of the quantum's first bad or missing character.
Result<std::string> Base64Decode(std::string_view src, Base64Encoding enc) {
  const auto& map = enc.url ? kURLMap : kStdMap;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool trailing_garbage = false;
    std::size_t garbage_at = 0;
    bool end = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // One symbol holds six bits, less than a byte, so raw text fails here too: "Zm9vY" reports
        // 5 - 1 = 4.
        if (j == 1 || enc.padded) return Corrupt(si - j);
        dlen = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // A line break takes no slot. At j == 0 this wraps, and the loop's ++j brings it back to
        // 0.
        --j;
        continue;
      }
      if (!enc.padded || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three symbols, and then the end.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      end = true;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                         uint32_t{dbuf[2]} << 6 | uint32_t{dbuf[3]};
    const uint8_t b0 = val >> 16 & 0xFF, b1 = val >> 8 & 0xFF, b2 = val & 0xFF;
    switch (dlen) {
      case 4:
        out += static_cast<char>(b0);
        out += static_cast<char>(b1);
        out += static_cast<char>(b2);
        break;
      case 3:
        // Three symbols carry 18 bits for 16; the two spare ones land at the top of b2.
        if (enc.strict && b2 != 0) return Corrupt(si - 1);
        out += static_cast<char>(b0);
        out += static_cast<char>(b1);
        break;
      case 2:
        // Here four bits are spare: "Zh==" leaves b1 at 0x10.
        if (enc.strict && (b1 != 0 || b2 != 0)) return Corrupt(si - 2);
        out += static_cast<char>(b0);
        break;
      default: break;
    }
    // Comes after the switch, so strict decoding reports stray bits before trailing text.
    if (trailing_garbage) return Corrupt(garbage_at);
    if (end) return out;
  }
}

}  // namespace kestrova::lib::base
