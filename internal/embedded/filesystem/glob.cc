/*
 * Matches one name against a wildcard pattern without building any compiled form. The pattern is
 * consumed in pieces: scanChunk cuts off a run of stars and the star-free chunk behind it, and
 * matchChunk tries that chunk at one position of the name. Match moves the position forward where
 * a star allows it. Valid runs the same two helpers against an empty name, so syntax is judged by
 * the code that does the matching, and Match calls it before anything else.
 */
#include "internal/embedded/filesystem/glob.h"

#include <cstdint>

namespace kestrova::embedded::filesystem::glob {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 character from the front of `s`: an invalid byte reads as
// U+FFFD of width 1, as the rest of the program decodes names.
char32_t decode(std::string_view s, size_t* width) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  *width = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return kRuneError;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t r = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Smallest value that needs n bytes, indexed by n. It rejects overlong forms: C0 80 decodes to
  // 0, below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *width = n;
  return r;
}

enum class Step { kMatched, kFailed, kBad };

// One end of a class range: its character, or kBad.
bool classChar(std::string_view* chunk, char32_t* r) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return false;
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  size_t n;
  *r = decode(c, &n);
  // Width tells an invalid byte from a real U+FFFD in the pattern, which takes three bytes and is
  // accepted.
  if (*r == kRuneError && n == 1 && static_cast<uint8_t>(c[0]) >= 0x80) return false;
  c.remove_prefix(n);
  // A class still needs its "]", so running out here is malformed. Success therefore means the
  // chunk is not empty, and matchChunk relies on that when it reads chunk[0] next.
  if (c.empty()) return false;
  *chunk = c;
  return true;
}

// Splits off the next run of stars and the star-free chunk after it.
void scanChunk(std::string_view* pattern, bool* star, std::string_view* chunk) {
  std::string_view p = *pattern;
  *star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    *star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      // A star inside brackets is an ordinary character: "a*[*]b" splits into "a", then a star
      // with the chunk "[*]b".
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = p.substr(0, i);
  *pattern = p.substr(i);
}

// Matches `chunk` at the front of `s`, leaving the rest in *rest. Keeps
// reading the chunk after a mismatch so a malformed one is always told.
Step matchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set, s is no longer read; the loop goes on only to check the chunk's syntax.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n;
          r = decode(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A "]" closes the class only after at least one entry. In "[]a]" the first one reaches
          // classChar, which refuses it, so the pattern is malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!classChar(&chunk, &lo)) return Step::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!classChar(&chunk, &hi)) return Step::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n;
          decode(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Step::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals compare byte by byte, so a multi-byte character takes several rounds, while
          // "?" and classes consume a whole character at once.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return Step::kFailed;
  *rest = s;
  return Step::kMatched;
}

}  // namespace

bool Valid(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, rest;
    scanChunk(&pattern, &star, &chunk);
    // Against an empty name every chunk fails at its first element but is still read to its end,
    // so kBad depends on the pattern alone.
    if (matchChunk(chunk, "", &rest) == Step::kBad) return false;
  }
  return true;
}

bool Match(std::string_view pattern, std::string_view name) {
  if (!Valid(pattern)) return false;
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, t;
    scanChunk(&pattern, &star, &chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    // The last chunk must use up the name; an earlier one may stop short.
    if (matchChunk(chunk, name, &t) == Step::kMatched && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool found = false;
    if (star) {
      // The star taking nothing was tried above, so this starts at one byte and stops before a
      // "/". For "*.yaml" and ".ci.yaml" the chunk ".yaml" fits at i = 2, the star having taken
      // ".ci".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (matchChunk(chunk, name.substr(i + 1), &t) == Step::kMatched) {
          // The last chunk has to end the name: "*a" on "baa" first fits with "a" left over and
          // must go on to the next position.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  // Decides only the empty pattern, which matches just the empty name; otherwise the last chunk
  // has already used up the name.
  return name.empty();
}

}  // namespace kestrova::embedded::filesystem::glob
