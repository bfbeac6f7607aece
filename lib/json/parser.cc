#include "lib/json/parser_internal.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace kestrova::lib::json::internal {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendRune(std::string& out, uint32_t r) { base::AppendRune(out, static_cast<char32_t>(r)); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

int ValidUtf8Len(std::string_view s, size_t i) {
  base::DecodedRune r = base::DecodeRune(s.substr(i));
  return r.rune == base::kRuneError && r.width == 1 ? 0 : static_cast<int>(r.width);
}

bool ParseFloat64(std::string_view s, double* out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc() && ptr == s.data() + s.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // strtod tells an underflow (a zero or a subnormal) from an overflow
  // (HUGE_VAL); the "C" locale keeps '.' the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(s);
  char* end = nullptr;
  double d = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || d == HUGE_VAL || d == -HUGE_VAL) return false;
  *out = d;
  return true;
}

std::string QuoteChar(unsigned char c) { return base::QuoteRune(c); }

void Parser::SkipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

Error Parser::invalidAt(char c, std::string_view context) const {
  return Error("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " +
               std::string(context));
}

Error Parser::Invalid(std::string_view context) const {
  if (AtEnd()) return eof();
  return invalidAt(text_[pos_], context);
}

Error Parser::eof() const { return Error("unexpected end of JSON input"); }

Status Parser::ExpectEnd() {
  SkipSpace();
  if (!AtEnd()) return Fail(Invalid("after top-level value"));
  return Ok();
}

Status Parser::SkipValue() { return value<nlohmann::json>(nullptr); }

template <typename J>
Status Parser::ParseValue(J* out) {
  return value(out);
}

// Iterative, with an explicit stack of open containers, so that nesting as
// deep as Go allows cannot exhaust a thread's stack.
template <typename J>
Status Parser::value(J* out) {
  struct Frame {
    bool object;
    J* target;  // the container being filled, or nullptr when validating
  };
  std::vector<Frame> stack;
  J* slot = out;  // where the next value goes
  // After '{' or ',' in an object: the key and colon; slot becomes the member.
  auto member = [&](J* target) -> Status {
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != '"') return Fail(Invalid("looking for beginning of object key string"));
    std::string key;
    RETURN_IF_ERROR(string(target ? &key : nullptr));
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != ':') return Fail(Invalid("after object key"));
    ++pos_;
    slot = target ? &(*target)[key] : nullptr;  // a repeated name: the last one wins
    return Ok();
  };
  auto element = [&](J* target) {
    if (target == nullptr) {
      slot = nullptr;
      return;
    }
    target->push_back(J());
    slot = &target->back();
  };
  for (;;) {
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    char c = text_[pos_];
    if (c == '{' || c == '[') {
      bool object = c == '{';
      if (stack.size() + 1 > static_cast<size_t>(kMaxDepth)) return Fail(invalidAt(c, "exceeded max depth"));
      ++pos_;
      if (slot) *slot = object ? J::object() : J::array();
      stack.push_back({object, slot});
      SkipSpace();
      if (AtEnd()) return Fail(eof());
      if (text_[pos_] != (object ? '}' : ']')) {
        if (object) {
          RETURN_IF_ERROR(member(stack.back().target));
        } else {
          element(stack.back().target);
        }
        continue;
      }
      ++pos_;
      stack.pop_back();
    } else {
      RETURN_IF_ERROR(scalar(slot));
    }
    // A value is complete: close what it completes, or move to the next one.
    for (;;) {
      if (stack.empty()) return Ok();
      SkipSpace();
      if (AtEnd()) return Fail(eof());
      const Frame& f = stack.back();
      char d = text_[pos_];
      if (d == ',') {
        ++pos_;
        if (f.object) {
          RETURN_IF_ERROR(member(f.target));
        } else {
          element(f.target);
        }
        break;
      }
      if (d == (f.object ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      return Fail(Invalid(f.object ? "after object key:value pair" : "after array element"));
    }
  }
}

template <typename J>
Status Parser::scalar(J* out) {
  char c = text_[pos_];
  switch (c) {
    case '"': {
      if (out == nullptr) return string(nullptr);
      std::string s;
      RETURN_IF_ERROR(string(&s));
      *out = std::move(s);
      return Ok();
    }
    case 't':
      RETURN_IF_ERROR(literal("true"));
      if (out) *out = true;
      return Ok();
    case 'f':
      RETURN_IF_ERROR(literal("false"));
      if (out) *out = false;
      return Ok();
    case 'n':
      RETURN_IF_ERROR(literal("null"));
      if (out) *out = nullptr;
      return Ok();
    default:
      break;
  }
  if (c != '-' && !isDigit(c)) return Fail(invalidAt(c, "looking for beginning of value"));
  std::string_view span;
  RETURN_IF_ERROR(number(&span));
  if (out == nullptr) return Ok();
  bool integral = span.find_first_of(".eE") == std::string_view::npos;
  const char* first = span.data();
  const char* last = span.data() + span.size();
  if (integral) {
    int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc()) {
      *out = i;
      return Ok();
    }
    uint64_t u = 0;
    if (span[0] != '-' && std::from_chars(first, last, u).ec == std::errc()) {
      *out = u;
      return Ok();
    }
  }
  double d = 0;
  if (!ParseFloat64(span, &d)) {
    return Fail("json: cannot unmarshal number " + std::string(span) +
                " into Go value of type float64");
  }
  *out = d;
  return Ok();
}

// At end of input Go's scanner feeds one blank, so a cut escape or number
// reports that blank as the invalid character.
Status Parser::string(std::string* out) {
  ++pos_;  // '"'
  size_t start = pos_;
  for (;;) {
    if (AtEnd()) return Fail(eof());
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c < 0x20) return Fail(Invalid("in string literal"));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "in string escape code"));
    char e = text_[pos_];
    if (e == 'u') {
      ++pos_;
      for (int k = 0; k < 4; ++k, ++pos_) {
        if (AtEnd()) return Fail(invalidAt(' ', "in \\u hexadecimal character escape"));
        if (hexValue(text_[pos_]) < 0) return Fail(Invalid("in \\u hexadecimal character escape"));
      }
      continue;
    }
    if (std::string_view("bfnrt\\/\"").find(e) == std::string_view::npos) {
      return Fail(Invalid("in string escape code"));
    }
    ++pos_;
  }
  std::string_view body = text_.substr(start, pos_ - start);
  ++pos_;  // closing '"'
  if (out == nullptr) return Ok();
  // Decode as Go's unquote does: bad surrogates and bad UTF-8 become U+FFFD.
  out->clear();
  out->reserve(body.size());
  auto hex4 = [&](size_t i) {
    uint32_t r = 0;
    for (size_t k = 0; k < 4; ++k) r = r * 16 + hexValue(body[i + k]);
    return r;
  };
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c != '\\') {
      int n = ValidUtf8Len(body, i);
      if (n == 0) {
        out->append(kReplacement);
        ++i;
      } else {
        out->append(body.substr(i, n));
        i += n;
      }
      continue;
    }
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t r = hex4(i);
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          if (r < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            uint32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              appendRune(*out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              i += 6;
              break;
            }
          }
          r = 0xFFFD;
        }
        appendRune(*out, r);
        break;
      }
      default: out->push_back(e); break;  // \\ \/ \"
    }
  }
  return Ok();
}

Status Parser::number(std::string_view* span) {
  size_t start = pos_;
  auto digits = [&] {
    while (!AtEnd() && isDigit(text_[pos_])) ++pos_;
  };
  if (text_[pos_] == '-') {
    ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "in numeric literal"));
    if (!isDigit(text_[pos_])) return Fail(Invalid("in numeric literal"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (!AtEnd() && text_[pos_] == '.') {
    ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "after decimal point in numeric literal"));
    if (!isDigit(text_[pos_])) return Fail(Invalid("after decimal point in numeric literal"));
    digits();
  }
  if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "in exponent of numeric literal"));
    if (!isDigit(text_[pos_])) return Fail(Invalid("in exponent of numeric literal"));
    digits();
  }
  *span = text_.substr(start, pos_ - start);
  return Ok();
}

Status Parser::literal(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k, ++pos_) {
    std::string context = "in literal " + std::string(word) + " (expecting " +
                          QuoteChar(static_cast<unsigned char>(word[k])) + ")";
    if (AtEnd()) return Fail(invalidAt(' ', context));
    if (text_[pos_] != word[k]) return Fail(Invalid(context));
  }
  return Ok();
}

Status Parser::ParseMembers(std::vector<std::pair<std::string, std::string_view>>* out) {
  SkipSpace();
  if (AtEnd()) return Fail(eof());
  if (text_[pos_] != '{') return Fail(Error("internal: not an object"));
  ++pos_;
  SkipSpace();
  if (!AtEnd() && text_[pos_] == '}') {
    ++pos_;
    return Ok();
  }
  for (;;) {
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != '"') return Fail(Invalid("looking for beginning of object key string"));
    std::string key;
    RETURN_IF_ERROR(string(&key));
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != ':') return Fail(Invalid("after object key"));
    ++pos_;
    SkipSpace();
    size_t start = pos_;
    RETURN_IF_ERROR(value<nlohmann::json>(nullptr));
    out->emplace_back(std::move(key), text_.substr(start, pos_ - start));
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    char c = text_[pos_++];
    if (c == ',') continue;
    if (c == '}') return Ok();
    --pos_;
    return Fail(Invalid("after object key:value pair"));
  }
}

Status Parser::ParseElements(std::vector<std::string_view>* out) {
  SkipSpace();
  if (AtEnd()) return Fail(eof());
  if (text_[pos_] != '[') return Fail(Error("internal: not an array"));
  ++pos_;
  SkipSpace();
  if (!AtEnd() && text_[pos_] == ']') {
    ++pos_;
    return Ok();
  }
  for (;;) {
    SkipSpace();
    size_t start = pos_;
    RETURN_IF_ERROR(value<nlohmann::json>(nullptr));
    out->push_back(text_.substr(start, pos_ - start));
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    char c = text_[pos_++];
    if (c == ',') continue;
    if (c == ']') return Ok();
    --pos_;
    return Fail(Invalid("after array element"));
  }
}

template Status Parser::ParseValue<nlohmann::json>(nlohmann::json*);
template Status Parser::ParseValue<nlohmann::ordered_json>(nlohmann::ordered_json*);

}  // namespace kestrova::lib::json::internal
