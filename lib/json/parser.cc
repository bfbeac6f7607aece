/*
 * Checks JSON text against the grammar and turns it into nlohmann values, reporting the first
 * syntax error by its character and context. A single loop, value(), walks the text and calls a
 * sink at each token: Discard ignores the calls, Builder stacks the values and assembles each
 * container when it closes. Strings are first scanned for their end and for errors, and only then
 * decoded, so decoding relies on that check. The Parser's position is shared by all the readers,
 * and each one leaves it just after what it accepted. Numbers too large for a float64 do not stop
 * the walk; they are handed back beside the result.
 */
#include "lib/json/parser_internal.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <optional>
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The digit's value, or -1 for any other character. string() uses the -1 to reject an escape;
// DecodeString runs after that check and ignores the case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Eight bytes at a time: the high bit of each byte of the result is set where
// the byte matches. Borrows can set bits above a true match, never below, so
// the lowest set bit always marks the first matching byte.
constexpr bool kWordScan = std::endian::native == std::endian::little;
// Multiplying by a byte copies it into all eight: kOnes * 0x22 is 0x2222222222222222.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// memcpy allows any alignment. The caller makes sure that eight bytes remain.
uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// XOR turns matching bytes into zero, and taking one from a zero byte sets its high bit. The
// borrow can mark the next byte falsely: looking for 0x22 in 0x22 0x23 gives x = 00 01, and both
// bytes get marked. Only the lowest mark may be used, or the fact that there is none.
uint64_t bytesEqual(uint64_t w, unsigned char b) {
  uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighBits;
}
// For n up to 0x80. With n = 0x20, 0x1F wraps to 0xFF and is marked, 0x20 gives 0 and is not; ~w
// drops bytes from 0x80 up, which are not below n.
uint64_t bytesBelow(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighBits; }

// Validates only: nothing is decoded or kept.
struct Discard {
  void Open() {}
  void Key(std::string_view, bool) {}
  void String(std::string_view, bool) {}
  void Bool(bool) {}
  void Null() {}
  // Only the syntax counts here, so 1e400 passes.
  Status Number(std::string_view, bool) { return Ok(); }
  void Close(bool) {}
};

// Builds J. The values (and member names) of the open containers wait on two
// flat stacks; a container is made in one piece when it closes, so every
// array and record gets exactly its size in one allocation and no member
// is looked up on the way in.
template <typename J>
class Builder {
 public:
  using Object = typename J::object_t;
  using Array = typename J::array_t;

  // Notes how high both stacks stand. For [1,{"a":2}] the array opens at (0, 0) and the object at
  // (1, 0); closing the object folds value 1 and key 0 into one value, and closing the array then
  // finds two.
  void Open() { opens_.push_back({values_.size(), keys_.size()}); }
  // Names and values pair up by position: a nested container removes its own names when it closes,
  // so the k-th name above a frame's mark belongs to the k-th value.
  void Key(std::string_view body, bool plain) {
    keys_.emplace_back();
    DecodeString(body, plain, &keys_.back());
  }
  void String(std::string_view body, bool plain) {
    // The string is made empty in place and decoded straight into, which saves moving a temporary.
    J& v = values_.emplace_back(J::value_t::string);
    DecodeString(body, plain, v.template get_ptr<std::string*>());
  }
  void Bool(bool b) { values_.emplace_back(b); }
  void Null() { values_.emplace_back(nullptr); }
  // Tries int64, then uint64, then float64. 18446744073709551615 fails the first and fits the
  // second; 18446744073709551616 fits neither and becomes a float64, losing precision.
  Status Number(std::string_view span, bool integral) {
    const char* first = span.data();
    const char* last = span.data() + span.size();
    // "-0" is a negative zero, which an integer cannot hold; a decoded
    // float64 keeps its sign.
    if (integral && span != "-0") {
      int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) {
        values_.emplace_back(i);
        return Ok();
      }
      uint64_t u = 0;
      r = std::from_chars(first, last, u);
      if (span[0] != '-' && r.ec == std::errc() && r.ptr == last) {
        values_.emplace_back(u);
        return Ok();
      }
    }
    double d = 0;
    if (!ParseFloat64(span, &d)) {
      // The whole text is checked before decoding, so a syntax error further
      // on wins over this; the first such number is reported after that.
      if (!range_error_) {
        range_error_ = Error("json: cannot unmarshal number " + std::string(span) +
                             " into Go value of type float64");
      }
      // The null stands in so that values stay in step with names until Close pairs them.
      values_.emplace_back(nullptr);
      return Ok();
    }
    values_.emplace_back(d);
    return Ok();
  }
  // Set although Number returned Ok, so it must be looked at even after a successful parse.
  const std::optional<Error>& RangeError() const { return range_error_; }
  void Close(bool object) {
    // Copied out of the frame, so popping it on the next line is harmless.
    auto [first_value, first_key] = opens_.back();
    opens_.pop_back();
    auto begin = values_.begin() + static_cast<ptrdiff_t>(first_value);
    J made = object ? J::object() : J::array();
    if (object) {
      fill(*made.template get_ptr<Object*>(), first_key, first_value);
      keys_.resize(first_key);
    } else {
      Array& a = *made.template get_ptr<Array*>();
      a.reserve(static_cast<size_t>(values_.end() - begin));
      std::move(begin, values_.end(), std::back_inserter(a));
    }
    // Drops the moved-from elements before the push, so the finished container takes the slot of
    // its first element and becomes one value of its parent.
    values_.resize(first_value);
    values_.push_back(std::move(made));
  }
  // Valid once value() has succeeded, when exactly one value is left.
  void Take(J* out) {
    *out = std::move(values_.back());
    values_.pop_back();
  }

 private:
  // Tells the two object types apart: ordered_json's is built on a vector and has reserve, while
  // the std::map of json has none.
  static constexpr bool kOrdered = requires(Object & o) { o.reserve(size_t{}); };

  void fill(Object& o, size_t first_key, size_t first_value) {
    size_t n = keys_.size() - first_key;
    if constexpr (kOrdered) {
      // A repeated name keeps its first place and takes the last value.
      if (repeatsName(first_key)) {
        // operator[] searches the members from the start for each name, which is quadratic, so
        // this route is kept for objects that do repeat a name.
        for (size_t k = 0; k < n; ++k)
          o[keys_[first_key + k]] = std::move(values_[first_value + k]);
        return;
      }
      // Appends through the underlying vector, since the map's own emplace would search for each
      // name. That is sound only because repeatsName found no duplicates.
      auto& members = static_cast<typename Object::Container&>(o);
      members.reserve(n);
      for (size_t k = 0; k < n; ++k) {
        members.emplace_back(std::move(keys_[first_key + k]), std::move(values_[first_value + k]));
      }
    } else {
      // Names often come sorted; the hint makes each such insertion constant
      // time. A repeated name: the last value wins.
      for (size_t k = 0; k < n; ++k) {
        // The hint says "after the last member"; a name that belongs elsewhere is still placed
        // correctly by an ordinary search.
        o.insert_or_assign(o.end(), std::move(keys_[first_key + k]),
                           std::move(values_[first_value + k]));
      }
    }
  }

  bool repeatsName(size_t first_key) {
    size_t n = keys_.size() - first_key;
    const std::string* k = keys_.data() + first_key;
    // Up to eight names need at most 28 comparisons and no extra storage.
    if (n <= 8) {
      for (size_t a = 1; a < n; ++a) {
        for (size_t b = 0; b < a; ++b) {
          if (k[a] == k[b]) return true;
        }
      }
      return false;
    }
    // Sorts views, not the names themselves, so keys_ keeps document order. The views go stale
    // once the names move, and the next assign replaces them before they are read; equal names end
    // up side by side.
    sorted_.assign(k, k + n);
    std::sort(sorted_.begin(), sorted_.end());
    return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end();
  }

  // Heights of values_ and keys_ when the container opened.
  struct Frame {
    size_t values, keys;
  };
  std::vector<Frame> opens_;
  std::vector<J> values_;
  std::vector<std::string> keys_;
  std::vector<std::string_view> sorted_;
  std::optional<Error> range_error_;
};

}  // namespace

// False for an overflow or for text that is not wholly a number; an underflow succeeds with a zero
// or a subnormal.
bool ParseFloat64(std::string_view s, double* out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc() && ptr == s.data() + s.size()) return true;
  // Anything but a range error means malformed text, which a second try would not mend.
  if (ec != std::errc::result_out_of_range) return false;
  // strtod tells an underflow (a zero or a subnormal) from an overflow
  // (HUGE_VAL); the "C" locale keeps '.' the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminating NUL, which a view into a larger text does not have.
  std::string text(s);
  char* end = nullptr;
  double d = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || d == HUGE_VAL || d == -HUGE_VAL) return false;
  *out = d;
  return true;
}

// Takes the byte as a code point of its own, not as part of a UTF-8 sequence, so 0xE9 is shown as
// 'é'.
std::string QuoteChar(unsigned char c) { return base::QuoteRune(c); }

// The character is passed in, not read from the text, so that callers at the end of input can
// report a blank.
Error Parser::invalidAt(char c, std::string_view context) const {
  return Error("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " +
               std::string(context));
}

Error Parser::Invalid(std::string_view context) const {
  if (AtEnd()) return eof();
  return invalidAt(text_[pos_], context);
}

Error Parser::eof() const { return Error("unexpected end of JSON input"); }

// Call after a complete value; value() stops right behind it and leaves "{} x" for this check to
// refuse.
Status Parser::ExpectEnd() {
  SkipSpace();
  if (!AtEnd()) return Fail(Invalid("after top-level value"));
  return Ok();
}

Status Parser::SkipValue() {
  Discard d;
  return value(d);
}

// Reads one value and leaves what follows unread. On a syntax error neither output is touched; on
// success range_error is either empty or the first number that did not fit, in which case the
// value holds nulls in such places.
template <typename J>
Status Parser::ParseValue(J* out, std::optional<Error>* range_error) {
  Builder<J> b;
  RETURN_IF_ERROR(value(b));
  b.Take(out);
  *range_error = b.RangeError();
  return Ok();
}

// Iterative, with the open containers on the heap, so that nesting as deep
// as kMaxDepth allows cannot exhaust a thread's stack.
template <typename B>
Status Parser::value(B& b) {
  // Its length is the current depth, and its last character decides which closing bracket and
  // which messages apply.
  std::string open;  // '{' or '[' per open container
  // After '{' or ',' in an object: the name and the colon.
  auto member = [&]() -> Status {
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != '"') return Fail(Invalid("looking for beginning of object key string"));
    std::string_view body;
    bool plain = false;
    RETURN_IF_ERROR(string(&body, &plain));
    // Passed on before the member's value is read, which keeps names and values in the same order.
    b.Key(body, plain);
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != ':') return Fail(Invalid("after object key"));
    ++pos_;
    return Ok();
  };
  for (;;) {
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    char c = text_[pos_];
    if (c == '{' || c == '[') {
      bool object = c == '{';
      // Counts the container about to open: with a limit of 2, two open ones make 3 and the third
      // bracket is refused before it is consumed.
      if (open.size() + 1 > static_cast<size_t>(max_depth_))
        return Fail(invalidAt(c, "exceeded max depth"));
      ++pos_;
      open.push_back(c);
      b.Open();
      SkipSpace();
      if (AtEnd()) return Fail(eof());
      // The only place where a closing bracket may follow at once. After a comma the loop asks for
      // a value or a name, so [1,] and {"a":1,} fail.
      if (text_[pos_] != (object ? '}' : ']')) {
        if (object) RETURN_IF_ERROR(member());
        continue;
      }
      ++pos_;
      open.pop_back();
      b.Close(object);
    } else {
      RETURN_IF_ERROR(scalar(b));
    }
    // A value is complete: close what it completes, or move to the next one.
    for (;;) {
      if (open.empty()) return Ok();
      SkipSpace();
      if (AtEnd()) return Fail(eof());
      bool object = open.back() == '{';
      char d = text_[pos_];
      if (d == ',') {
        ++pos_;
        if (object) RETURN_IF_ERROR(member());
        break;
      }
      if (d == (object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        b.Close(object);
        // The closed container is itself a complete value of its parent, so go round again: in
        // [[1]] the two brackets close here one after the other.
        continue;
      }
      return Fail(Invalid(object ? "after object key:value pair" : "after array element"));
    }
  }
}

template <typename B>
Status Parser::scalar(B& b) {
  // The caller has skipped white space and made sure that a character is there.
  char c = text_[pos_];
  switch (c) {
    case '"': {
      std::string_view body;
      bool plain = false;
      RETURN_IF_ERROR(string(&body, &plain));
      b.String(body, plain);
      return Ok();
    }
    case 't':
      RETURN_IF_ERROR(literal("true"));
      b.Bool(true);
      return Ok();
    case 'f':
      RETURN_IF_ERROR(literal("false"));
      b.Bool(false);
      return Ok();
    case 'n':
      RETURN_IF_ERROR(literal("null"));
      b.Null();
      return Ok();
    default: break;
  }
  if (c != '-' && !isDigit(c)) return Fail(invalidAt(c, "looking for beginning of value"));
  std::string_view span;
  bool integral = true;
  RETURN_IF_ERROR(number(&span, &integral));
  return b.Number(span, integral);
}

// At end of input the scanner reads one blank, so a cut escape or number
// reports that blank as the invalid character.
Status Parser::string(std::string_view* body, bool* plain) {
  // Checks a literal and returns the text between its quotes, still escaped, as a view into the
  // input. plain tells the decoder that a straight copy will do.
  ++pos_;  // '"'
  size_t start = pos_;
  const char* d = text_.data();
  const size_t n = text_.size();
  uint64_t high = 0;  // high bits of the bytes passed over
  bool escaped = false;
  for (;;) {
    if constexpr (kWordScan) {
      // Runs of ordinary bytes, eight at a time.
      while (pos_ + 8 <= n) {
        uint64_t w = load8(d + pos_);
        uint64_t stop = bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20);
        if (stop != 0) {
          int k = std::countr_zero(stop) / 8;
          // Keeps the k bytes before the stop: for k = 3 the shift by 40 leaves the low 24 bits.
          // With k = 0 it would shift by 64, which is undefined, hence the test.
          if (k > 0) high |= w & (~uint64_t{0} >> (64 - 8 * k)) & kHighBits;
          pos_ += static_cast<size_t>(k);
          break;
        }
        high |= w & kHighBits;
        pos_ += 8;
      }
    }
    if (AtEnd()) return Fail(eof());
    unsigned char c = static_cast<unsigned char>(d[pos_]);
    if (c == '"') break;
    if (c < 0x20) return Fail(Invalid("in string literal"));
    if (c != '\\') {
      // Bytes above 0x7F are noted, not judged; DecodeString validates the UTF-8.
      high |= c & 0x80;
      ++pos_;
      continue;
    }
    escaped = true;
    ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "in string escape code"));
    char e = d[pos_];
    if (e == 'u') {
      ++pos_;
      for (int k = 0; k < 4; ++k, ++pos_) {
        if (AtEnd()) return Fail(invalidAt(' ', "in \\u hexadecimal character escape"));
        if (hexValue(d[pos_]) < 0) return Fail(Invalid("in \\u hexadecimal character escape"));
      }
      // Lone surrogates pass here as well, since the decoder replaces them.
      continue;
    }
    switch (e) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      // This continue belongs to the outer loop, which goes on with the byte after the escape.
      case '"': ++pos_; continue;
      default: return Fail(Invalid("in string escape code"));
    }
  }
  *body = text_.substr(start, pos_ - start);
  *plain = !escaped && high == 0;
  ++pos_;  // closing '"'
  return Ok();
}

void DecodeString(std::string_view body, bool plain, std::string* out) {
  if (plain) {
    out->assign(body);
    return;
  }
  out->clear();
  // Escapes shrink when decoded, so this is enough unless invalid bytes occur, each of which grows
  // from one byte to three.
  out->reserve(body.size());
  auto hex4 = [&](size_t i) {
    uint32_t r = 0;
    for (size_t k = 0; k < 4; ++k) r = r * 16 + static_cast<uint32_t>(hexValue(body[i + k]));
    return r;
  };
  // Valid bytes are copied in runs; only escapes and bad bytes end a run.
  size_t run = 0;
  const size_t n = body.size();
  for (size_t i = 0; i < n;) {
    if constexpr (kWordScan) {
      while (i + 8 <= n) {
        uint64_t w = load8(body.data() + i);
        uint64_t stop = bytesEqual(w, '\\') | (w & kHighBits);
        if (stop != 0) {
          i += static_cast<size_t>(std::countr_zero(stop) / 8);
          break;
        }
        i += 8;
      }
      // The word loop may end exactly at the end of the body, where there is no byte left to look
      // at.
      if (i >= n) break;
    }
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      int w = ValidUtf8Len(body, i);
      if (w > 0) {
        i += static_cast<size_t>(w);
        continue;
      }
      // Flushes the good bytes, then steps over a single bad one, so the cut sequence E2 82 gives
      // two replacements.
      out->append(body.substr(run, i - run));
      out->append(kReplacement);
      run = ++i;
      continue;
    }
    out->append(body.substr(run, i - run));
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
          // i is already past the first four digits; a second escape needs six more characters.
          if (r < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            uint32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              base::AppendRune(
                  *out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
              i += 6;
              break;
            }
          }
          r = 0xFFFD;
        }
        base::AppendRune(*out, static_cast<char32_t>(r));
        break;
      }
      default: out->push_back(e); break;  // \\ \/ \"
    }
    run = i;
  }
  out->append(body.substr(run));
}

// The position must be on the opening quote, which string() steps over without looking.
Status Parser::ReadString(std::string* out) {
  std::string_view body;
  bool plain = false;
  RETURN_IF_ERROR(string(&body, &plain));
  DecodeString(body, plain, out);
  return Ok();
}

// Skips no white space; it tests the first character because number() takes it for granted.
Status Parser::ReadNumber(std::string_view* span, bool* integral) {
  if (AtEnd()) return Fail(eof());
  if (text_[pos_] != '-' && !isDigit(text_[pos_]))
    return Fail(Invalid("looking for beginning of value"));
  return number(span, integral);
}

Status Parser::number(std::string_view* span, bool* integral) {
  size_t start = pos_;
  auto digits = [&] {
    while (!AtEnd() && isDigit(text_[pos_])) ++pos_;
  };
  if (text_[pos_] == '-') {
    ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "in numeric literal"));
    if (!isDigit(text_[pos_])) return Fail(Invalid("in numeric literal"));
  }
  // A leading zero ends the integer part, so 01 reads as 0 and the caller meets the 1 as a stray
  // character.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  *integral = true;
  if (!AtEnd() && text_[pos_] == '.') {
    *integral = false;
    ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "after decimal point in numeric literal"));
    if (!isDigit(text_[pos_])) return Fail(Invalid("after decimal point in numeric literal"));
    digits();
  }
  if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    *integral = false;
    ++pos_;
    if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (AtEnd()) return Fail(invalidAt(' ', "in exponent of numeric literal"));
    if (!isDigit(text_[pos_])) return Fail(Invalid("in exponent of numeric literal"));
    digits();
  }
  *span = text_.substr(start, pos_ - start);
  return Ok();
}

// Starts at the second letter, since scalar() chose the word by its first.
Status Parser::literal(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k, ++pos_) {
    if (!AtEnd() && text_[pos_] == word[k]) continue;
    std::string context = "in literal " + std::string(word) + " (expecting " +
                          QuoteChar(static_cast<unsigned char>(word[k])) + ")";
    if (AtEnd()) return Fail(invalidAt(' ', context));
    return Fail(Invalid(context));
  }
  return Ok();
}

// Appends each member as its decoded name and the raw text of its value, in document order with
// repeats kept. The slices point into the input, which must outlive them, and members read before
// an error stay in out.
Status Parser::ParseMembers(std::vector<std::pair<std::string, std::string_view>>* out) {
  SkipSpace();
  if (AtEnd()) return Fail(eof());
  if (text_[pos_] != '{') return Fail(Error("internal: not an object"));
  ++pos_;
  SkipSpace();
  // At the end of input this falls through to the loop, which reports the unexpected end.
  if (!AtEnd() && text_[pos_] == '}') {
    ++pos_;
    return Ok();
  }
  for (;;) {
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != '"') return Fail(Invalid("looking for beginning of object key string"));
    std::string_view body;
    bool plain = false;
    RETURN_IF_ERROR(string(&body, &plain));
    std::string key;
    DecodeString(body, plain, &key);
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    if (text_[pos_] != ':') return Fail(Invalid("after object key"));
    ++pos_;
    SkipSpace();
    // Taken after the white space, and SkipValue stops right behind the value, so the slice has no
    // blanks around it.
    size_t start = pos_;
    RETURN_IF_ERROR(SkipValue());
    out->emplace_back(std::move(key), text_.substr(start, pos_ - start));
    SkipSpace();
    if (AtEnd()) return Fail(eof());
    char c = text_[pos_++];
    if (c == ',') continue;
    if (c == '}') return Ok();
    // Steps back onto the offending character, because Invalid reports the one at the current
    // position.
    --pos_;
    return Fail(Invalid("after object key:value pair"));
  }
}

// The counterpart for arrays, with raw slices only. A bracket after a comma reaches SkipValue,
// which rejects it as the start of a value.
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
    RETURN_IF_ERROR(SkipValue());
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

// The template's body is in this source file, so code elsewhere can link against these two types
// only.
template Status Parser::ParseValue<nlohmann::json>(nlohmann::json*, std::optional<Error>*);
template Status Parser::ParseValue<nlohmann::ordered_json>(nlohmann::ordered_json*,
                                                           std::optional<Error>*);

}  // namespace kestrova::lib::json::internal
