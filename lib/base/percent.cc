/*
 * Escapes and unescapes text for URL queries and path segments, and builds form encoding on top.
 * One Escape and one Unescape serve both uses, with Mode deciding the characters that differ. Both
 * form decoders share ParsePairs, which skips bad pairs and remembers the first error; they differ
 * only in whether that error is returned.
 */
#include "lib/base/percent.h"

#include <optional>

#include "lib/base/quote.h"

namespace kestrova::lib::base {

namespace {

enum class Mode { kQuery, kPathSegment };

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::kPathSegment) {
        // In a path segment $ & + : = @ stay as they are, while a query escapes this whole group.
        return c == '/' || c == ';' || c == ',' || c == '?';
      }
      return true;
    // Takes in the space, the percent sign and every byte from 0x80 up, so UTF-8 text is escaped
    // byte by byte: é becomes %C3%A9.
    default: return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first and guards the two reads: "%4" is refused, "%41" passes.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // For "%2F" this is 2 << 4 | 15, which is 47, the slash.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      // In a path segment a plus stands for itself and falls to the branch below.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Reads every pair; the first error is kept in *first_error.
FormPairs ParsePairs(std::string_view s, std::optional<Error>* first_error) {
  FormPairs pairs;
  auto note = [&](Error e) {
    if (!first_error->has_value()) *first_error = std::move(e);
  };
  // With "a=1&b=%zz&c" the result is (a, 1) and (c, empty), and the error noted is the one for
  // "%zz".
  while (!s.empty()) {
    std::string_view part = s;
    const std::size_t amp = s.find('&');
    if (amp == std::string_view::npos) {
      s = {};
    } else {
      part = s.substr(0, amp);
      s.remove_prefix(amp + 1);
    }
    if (part.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    // Stray separators, as in "a=1&&b=2", are no error.
    if (part.empty()) continue;
    std::string_view key = part, value;
    // Only the first equals sign splits, so "a=b=c" gives the value "b=c".
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      key = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    // Unescaped only after the split, so an escaped %26 or %3D stays part of the key or value.
    auto k = QueryUnescape(key);
    if (!k) {
      note(k.error());
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      note(v.error());
      continue;
    }
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQuery); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string FormEncode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair adds at least "=", so an empty out means this is the first one. Order and
    // repeated keys are kept.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Result<FormPairs> FormDecode(std::string_view s) {
  std::optional<Error> err;
  FormPairs pairs = ParsePairs(s, &err);
  // One bad pair fails the whole input, even though the good ones were read.
  if (err.has_value()) return Fail(*err);
  return pairs;
}

FormPairs FormDecodeLenient(std::string_view s) {
  std::optional<Error> err;
  return ParsePairs(s, &err);
}

}  // namespace kestrova::lib::base
