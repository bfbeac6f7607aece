/*
 * Splits a version into views of its parts, then validates, orders or normalizes it from those
 * views. Parse runs first in each public function, and the comparison helpers rely on its checks:
 * no empty identifiers and no leading zeros in numbers. Numbers stay text throughout, so their
 * length is not bound by an integer type.
 */
#include "lib/base/semver.h"

namespace kestrova::lib::base {

namespace {

// The views point into the parsed input or at string literals, so a Parsed must not outlive the
// input. Absent parts stay empty.
struct Parsed {
  std::string_view major, minor, patch;
  std::string_view short_suffix;  // ".0.0" or ".0" for the short forms
  std::string_view prerelease;    // with its leading '-'
  std::string_view build;         // with its leading '+'
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-';
}

// True for empty text as well; identifiers that passed Parse are not empty.
bool IsNum(std::string_view v) {
  for (char c : v) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A numeric identifier with a leading zero.
bool IsBadNum(std::string_view v) { return v.size() > 1 && IsNum(v) && v[0] == '0'; }

// Takes the leading digits off *v and leaves the rest to the caller. "0" is accepted, "01" is not;
// on failure *v is unchanged.
bool ParseInt(std::string_view* v, std::string_view* out) {
  if (v->empty() || !IsDigit((*v)[0])) return false;
  std::size_t i = 1;
  while (i < v->size() && IsDigit((*v)[i])) ++i;
  if ((*v)[0] == '0' && i != 1) return false;
  *out = v->substr(0, i);
  v->remove_prefix(i);
  return true;
}

bool ParsePrerelease(std::string_view* v, std::string_view* out) {
  // Index 0 is the '-', so scanning begins at 1; start marks the current identifier. In "-a..b"
  // the second dot finds start == i and fails.
  std::size_t i = 1, start = 1;
  for (; i < v->size() && (*v)[i] != '+'; ++i) {
    const char c = (*v)[i];
    if (!IsIdentChar(c) && c != '.') return false;
    if (c == '.') {
      if (start == i || IsBadNum(v->substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  // The last identifier has no dot after it, so it is checked here; this also refuses a lone "-".
  if (start == i || IsBadNum(v->substr(start, i - start))) return false;
  *out = v->substr(0, i);
  v->remove_prefix(i);
  return true;
}

// Leading zeros are allowed here, unlike in a pre-release: "+meta-data.01" passes.
bool ParseBuild(std::string_view* v, std::string_view* out) {
  std::size_t i = 1, start = 1;
  for (; i < v->size(); ++i) {
    const char c = (*v)[i];
    if (!IsIdentChar(c) && c != '.') return false;
    if (c == '.') {
      if (start == i) return false;
      start = i + 1;
    }
  }
  if (start == i) return false;
  *out = v->substr(0, i);
  v->remove_prefix(i);
  return true;
}

// On false, *p may be partly filled and must not be used.
bool Parse(std::string_view v, Parsed* p) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  if (!ParseInt(&v, &p->major)) return false;
  if (v.empty()) {
    p->minor = p->patch = "0";
    p->short_suffix = ".0.0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!ParseInt(&v, &p->minor)) return false;
  if (v.empty()) {
    p->patch = "0";
    p->short_suffix = ".0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!ParseInt(&v, &p->patch)) return false;
  if (!v.empty() && v[0] == '-' && !ParsePrerelease(&v, &p->prerelease)) {
    return false;
  }
  if (!v.empty() && v[0] == '+' && !ParseBuild(&v, &p->build)) return false;
  return v.empty();
}

// Decimal texts without leading zeros: longer is larger.
int CompareInt(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x < y ? -1 : 1;
}

// Leaves the dot at the front of *x, where the caller's next round strips it.
std::string_view NextIdent(std::string_view* x) {
  std::size_t i = 0;
  while (i < x->size() && (*x)[i] != '.') ++i;
  std::string_view id = x->substr(0, i);
  x->remove_prefix(i);
  return id;
}

int ComparePrerelease(std::string_view x, std::string_view y) {
  // A release ranks above its pre-releases.
  if (x == y) return 0;
  if (x.empty()) return 1;
  if (y.empty()) return -1;
  while (!x.empty() && !y.empty()) {
    x.remove_prefix(1);  // the '-' or '.'
    y.remove_prefix(1);
    const std::string_view dx = NextIdent(&x), dy = NextIdent(&y);
    if (dx == dy) continue;
    const bool nx = IsNum(dx), ny = IsNum(dy);
    if (nx != ny) return nx ? -1 : 1;  // numbers rank below words
    // Longer numbers are larger, so beta.2 sorts before beta.11, which a plain text comparison
    // would reverse.
    if (nx && dx.size() != dy.size()) return dx.size() < dy.size() ? -1 : 1;
    return dx < dy ? -1 : 1;
  }
  // All shared identifiers were equal, so the longer list wins: alpha.13 < alpha.13.2. Both cannot
  // be empty, as equal inputs returned earlier.
  return x.empty() ? -1 : 1;
}

}  // namespace

bool IsValidSemver(std::string_view v) {
  Parsed p;
  return Parse(v, &p);
}

int CompareSemver(std::string_view a, std::string_view b) {
  Parsed pa, pb;
  const bool ok_a = Parse(a, &pa), ok_b = Parse(b, &pb);
  if (!ok_a && !ok_b) return 0;
  if (!ok_a) return -1;
  if (!ok_b) return 1;
  if (int c = CompareInt(pa.major, pb.major)) return c;
  if (int c = CompareInt(pa.minor, pb.minor)) return c;
  if (int c = CompareInt(pa.patch, pb.patch)) return c;
  return ComparePrerelease(pa.prerelease, pb.prerelease);
}

std::string CanonicalSemver(std::string_view v) {
  Parsed p;
  if (!Parse(v, &p)) return "";
  // The build is the tail of the input, so cutting its length removes it. Only short forms have a
  // suffix to add: "v1.2" gains ".0".
  std::string out(v.substr(0, v.size() - p.build.size()));
  out += p.short_suffix;
  return out;
}

}  // namespace kestrova::lib::base
