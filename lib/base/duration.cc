/*
 * Converts nanosecond counts to text such as "1h2m3.5s" and back. Formatting fills a fixed buffer
 * from its end towards its start, so the helpers share a write index that only moves down, and the
 * least significant part is written first. Parsing eats a string_view from the front, one number
 * and unit at a time, and sums the pairs. Both directions work on unsigned magnitudes with the
 * sign kept apart.
 */
#include "lib/base/duration.h"

#include <cstdint>

#include "lib/base/time_quote.h"

namespace kestrova::lib::base {

namespace {

using internal::TimeQuote;

// Writes the fraction of v/10^prec right to left into the tail of buf at
// *w, trailing zeros (and the dot) left out; returns v/10^prec.
uint64_t FormatFraction(char* buf, int* w, uint64_t v, int prec) {
  // Stays true from the first nonzero digit on. With v = 1'500'000'000 and prec 9, eight zeros are
  // skipped, "5" and then "." are written, and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

// Zero needs its own branch because the loop would write nothing; 60 seconds must read "1m0s".
void FormatInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The magnitude of the smallest int64_t, one more than the largest. Parsing lets it through until
// the sign is applied.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Reads [0-9]*; false on overflow past 1<<63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  *x = 0;
  std::size_t i = 0;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying, so the next step cannot wrap around 64 bits.
    if (*x > kLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(c - '0');
    if (*x > kLimit) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Reads the digits of a fraction; past the precision that fits, further
// digits are dropped rather than refused.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Keeps consuming digits so that the unit is next in the string.
    if (overflow) continue;
    if (*x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

bool UnitValue(std::string_view u, uint64_t* unit) {
  static constexpr struct {
    std::string_view name;
    uint64_t ns;
  } kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00B5s", 1'000},  // micro sign
      {"\u03BCs", 1'000},                                            // Greek mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const auto& e : kUnits) {
    if (e.name == u) {
      *unit = e.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating the unsigned value is defined even for the smallest count, where negating n would
  // overflow.
  if (neg) u = -u;

  if (u < 1'000'000'000) {
    // Below a second the unit shrinks instead: 1.2ms, 7µs, 15ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, as the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, &w, u, prec);
    FormatInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, &w, u, 9);
    FormatInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Quotes the whole input, since s shrinks as it is parsed.
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0, f = 0;
    double scale = 1;
    const std::size_t before = s.size();
    if (!LeadingInt(&s, &v)) return invalid();
    const bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"

    // The unit runs to the next digit or dot, so a space becomes part of it and "1h 30m" fails on
    // the unit "h ".
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) {
      return Fail("time: missing unit in duration " + TimeQuote(orig));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitValue(u, &unit)) {
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", f is 5 and scale 10, which adds half of 3'600'000'000'000. The cast drops
    // anything below a nanosecond: "0.5ns" gives 0.
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Returns before the check below because a magnitude of 2^63 fits only when negative.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace kestrova::lib::base
