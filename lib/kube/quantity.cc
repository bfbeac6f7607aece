#include "lib/kube/quantity.h"

#include <algorithm>
#include <limits>

namespace kestrova::lib::kube {
namespace {

using base::Fail;
using i128 = __int128;

constexpr std::string_view kErrFormat =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kErrSuffix = "unable to parse quantity's suffix";
constexpr std::string_view kErrNumeric = "unable to parse numeric part of quantity";
// |value| stays below this so that scaling by 10^3 more cannot overflow.
constexpr i128 kLimit = i128(1) << 120;
constexpr int kNanoScale = -9;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string toText(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
  std::string out;
  while (u) {
    out.push_back(char('0' + int(u % 10)));
    u /= 10;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

struct Parsed {
  bool positive = true;
  std::string num, denom, suffix, value;
};

// apimachinery's parseQuantityString.
base::Result<Parsed> split(std::string_view s) {
  Parsed p;
  size_t pos = 0, end = s.size();
  if (pos < end && (s[0] == '-' || s[0] == '+')) {
    p.positive = s[0] != '-';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  if (pos >= end) {
    p.num = "0";
    p.value = "0";
    return p;
  }
  size_t i = pos;
  while (i < end && isDigit(s[i])) ++i;
  p.num = std::string(s.substr(pos, i - pos));
  pos = i;
  if (pos >= end) {
    p.value = std::string(s);
    return p;
  }
  if (p.num.empty()) p.num = "0";
  if (s[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && isDigit(s[i])) ++i;
    p.denom = std::string(s.substr(pos, i - pos));
    pos = i;
    if (pos >= end) {
      p.value = std::string(s);
      return p;
    }
  }
  p.value = std::string(s.substr(0, pos));
  size_t suffix_start = pos;
  while (pos < end && std::string_view("eEinumkKMGTP").find(s[pos]) != std::string_view::npos)
    ++pos;
  if (pos < end && (s[pos] == '-' || s[pos] == '+')) ++pos;
  while (pos < end && isDigit(s[pos])) ++pos;
  if (pos < end) return Fail(std::string(kErrFormat));
  p.suffix = std::string(s.substr(suffix_start));
  return p;
}

struct Suffix {
  int base;  // 10 or 2
  int exponent;
  QuantityFormat format;
};

base::Result<Suffix> interpret(std::string_view s) {
  static constexpr std::pair<std::string_view, int> kDecimal[] = {
      {"n", -9}, {"u", -6}, {"m", -3}, {"", 0},   {"k", 3},
      {"M", 6},  {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  static constexpr std::pair<std::string_view, int> kBinary[] = {
      {"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  for (const auto& [text, e] : kDecimal) {
    if (s == text) return Suffix{10, e, QuantityFormat::kDecimalSI};
  }
  for (const auto& [text, e] : kBinary) {
    if (s == text) return Suffix{2, e, QuantityFormat::kBinarySI};
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view rest = s.substr(1);
    bool neg = false;
    if (rest[0] == '-' || rest[0] == '+') {
      neg = rest[0] == '-';
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest.size() > 9) return Fail(std::string(kErrSuffix));
    int e = 0;
    for (char c : rest) {
      if (!isDigit(c)) return Fail(std::string(kErrSuffix));
      e = e * 10 + (c - '0');
    }
    return Suffix{10, neg ? -e : e, QuantityFormat::kDecimalExponent};
  }
  return Fail(std::string(kErrSuffix));
}

// Moves factors of `base` from `v` into the returned count.
int removeFactors(i128* v, i128 base) {
  int times = 0;
  if (*v == 0) return 0;
  while (*v % base == 0) {
    *v /= base;
    ++times;
  }
  return times;
}

i128 pow10(int n) {
  i128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

}  // namespace

base::Result<Quantity> ParseQuantity(std::string_view text) {
  if (text.empty()) return Fail(std::string(kErrFormat));
  if (text == "0") return Quantity();
  ASSIGN_OR_RETURN(Parsed p, split(text));
  ASSIGN_OR_RETURN(Suffix sfx, interpret(p.suffix));
  if (p.num.size() + p.denom.size() > 38) return Fail(std::string(kErrNumeric));
  i128 digits = 0;
  for (char c : p.num + p.denom) digits = digits * 10 + (c - '0');
  Quantity q;
  q.format_ = sfx.format;
  if (sfx.base == 2) {
    for (int i = 0; i < sfx.exponent; ++i) {
      digits *= 2;
      if (digits >= kLimit) return Fail("quantity too large");
    }
  }
  if (!p.positive) digits = -digits;
  // To nano units, rounding a finer value up (away from zero) as the
  // machinery does, so that asking for a little never gives nothing.
  int scale = (sfx.base == 10 ? sfx.exponent : 0) - static_cast<int>(p.denom.size());
  i128 nano = digits;
  if (scale >= kNanoScale) {
    for (int k = scale - kNanoScale; k > 0 && nano != 0; --k) {
      if (nano >= kLimit / 10 || nano <= -kLimit / 10) return Fail("quantity too large");
      nano *= 10;
    }
  } else if (kNanoScale - scale > 38) {
    nano = digits == 0 ? 0 : (digits > 0 ? 1 : -1);
  } else {
    i128 d = pow10(kNanoScale - scale);
    i128 r = digits / d;
    if (digits % d != 0) r += digits > 0 ? 1 : -1;
    nano = r;
  }
  if (q.format_ == QuantityFormat::kBinarySI) {
    // Binary quantities are capped at the int64 range, and one below 1 is
    // written in decimal.
    const i128 max = i128(std::numeric_limits<int64_t>::max()) * pow10(9);
    if (nano > max) nano = max;
    if (nano > 0 && nano < pow10(9)) q.format_ = QuantityFormat::kDecimalSI;
  }
  q.nano_ = nano;
  // The machinery keeps the text it parsed when it is already canonical
  // (and its fast path took it).
  std::string shifted = p.num + p.denom;
  const int written_scale = scale;
  if (sfx.base == 2) {
    bool fast = p.denom.empty() && int(p.num.size()) + int(sfx.exponent * 3 / 10) < 15;
    if (fast && sfx.exponent % 10 == 0 && !shifted.empty() && ((shifted.back() - '0') & 7) != 0 &&
        shifted.size() < 18) {
      int64_t v = std::stoll(shifted);
      if ((v & 7) != 0) q.cached_ = std::string(text);
    }
  } else {
    bool fast = int(p.num.size() + p.denom.size()) <= 18 && written_scale >= kNanoScale;
    if (fast && written_scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0')
      q.cached_ = std::string(text);
  }
  return q;
}

std::string Quantity::String() const {
  if (!cached_.empty()) return cached_;
  if (nano_ == 0) return "0";
  const i128 one = pow10(9);
  QuantityFormat format = format_;
  if (format == QuantityFormat::kBinarySI &&
      ((nano_ > -1024 * one && nano_ < 1024 * one) || nano_ % one != 0)) {
    format = QuantityFormat::kDecimalSI;
  }
  if (format == QuantityFormat::kBinarySI) {
    i128 v = nano_ / one;
    int e = removeFactors(&v, 1024);
    static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return toText(v) + std::string(kBinary[std::min(e, 6)]);
  }
  i128 v = nano_;
  int e = kNanoScale + removeFactors(&v, 10);
  while (e % 3 != 0) {
    v *= 10;
    --e;
  }
  if (format == QuantityFormat::kDecimalExponent)
    return toText(v) + (e == 0 ? "" : "e" + std::to_string(e));
  static constexpr std::string_view kDecimal[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  if (e >= -9 && e <= 18) return toText(v) + std::string(kDecimal[(e + 9) / 3]);
  return toText(v) + "e" + std::to_string(e);
}

std::strong_ordering Quantity::operator<=>(const Quantity& o) const { return nano_ <=> o.nano_; }

// Both operands are below 2^120 nano units, so the sum cannot overflow;
// it is held inside that range.
Quantity Quantity::operator+(const Quantity& o) const {
  Quantity out;
  out.format_ = format_;
  out.nano_ = std::clamp(nano_ + o.nano_, -kLimit + 1, kLimit - 1);
  return out;
}

int64_t Quantity::MilliValue() const {
  const i128 d = pow10(6);
  i128 v = nano_ / d;
  if (nano_ % d != 0 && nano_ > 0) ++v;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string CanonicalQuantity(std::string_view text) {
  base::Result<Quantity> q = ParseQuantity(text);
  return q ? q->String() : std::string(text);
}

}  // namespace kestrova::lib::kube
