/*
 * DecodeRune is the base of this code: validation, both replacements and trimming step through the
 * text by the width it returns. A bad byte comes back as kRuneError with width 1, while a real
 * U+FFFD has width 3, so callers must look at the width as well as the rune. Non-empty input gives
 * a width of at least 1, which is what ends their loops.
 */
#include "lib/base/utf8.h"

#include <utf8proc.h>

namespace kestrova::lib::base {

namespace {

// Plain char may be signed, and a byte such as 0xE9 would then be negative and fail the range
// tests.
inline unsigned char Byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

inline bool InRange(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const unsigned char b0 = Byte(s, 0);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kRuneError, 1};
  // The allowed range of the second byte depends on the first; this is what
  // rules out overlong forms, surrogates and values past U+10FFFF.
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (InRange(b0, 0xC2, 0xDF)) {
    n = 2;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    n = 3;
    // The smallest three-byte value is then E0 A0 80, U+0800; anything lower fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (InRange(b0, 0xF0, 0xF4)) {
    n = 4;
    // F0 90 80 80 is U+10000, the first value that needs four bytes.
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Must precede the reads of the later bytes, which don't check the length.
  if (s.size() < n) return kBad;
  if (!InRange(Byte(s, 1), lo, hi)) return kBad;
  for (std::size_t i = 2; i < n; ++i) {
    if (!InRange(Byte(s, i), 0x80, 0xBF)) return kBad;
  }
  // The shift leaves the value bits of the first byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3
  // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t r = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (Byte(s, i) & 0x3F);
  return {r, n};
}

bool IsValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  // Replaced up front, so the branches below see only scalar values and the last one needs no
  // upper limit.
  if (!IsValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (Byte(s, i) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // ASCII was skipped above, so width 1 can only mean a bad byte here.
    if (d.width == 1) return false;
    i += d.width;
  }
  return true;
}

std::string ReplaceInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

std::string ReplaceInvalidRuns(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1 && d.rune == kRuneError) {
      // Written at the first bad byte of a run; the flag holds back the rest until a valid rune
      // clears it. "a\xE6\x97c" gets one replacement, not two.
      if (!in_run) out.append(replacement);
      in_run = true;
    } else {
      out.append(s.substr(i, d.width));
      in_run = false;
    }
    i += d.width;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Keeps surrogates and values that are too large away from the utf8proc lookup.
  if (!IsValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    // Leaves out controls, format characters, unassigned and private use code points, and the
    // separators: U+00A0 is a space for IsSpace but isn't printable here.
    default: return false;
  }
}

// Returns a view into the caller's text, so that text must outlive it. Invalid bytes stop the
// trimming on either side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most 4 bytes).
    std::size_t start = s.size() - 1;
    // Continuation bytes have 10 as their top bits; the walk back ends at the first byte that
    // doesn't, or after four bytes.
    while (start > 0 && s.size() - start < 4 && (Byte(s, start) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    // The rune must reach the very end. In "x \x80" the walk stops at the space; without this test
    // the suffix removal would drop the 0x80 byte instead.
    if (start + d.width != s.size()) break;  // an invalid tail byte
    if (d.width == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

}  // namespace kestrova::lib::base
