// Row values by column type. The schema is compiled once per reply into a
// tree of fields with their output order, so each row is a walk of that
// tree with no lookups by name.
#include "internal/embedded/gcloud_bigquery/rows.h"

#include <gmp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>

#include "internal/embedded/gcloud_bigquery/records.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery::rows {

namespace json = ::kestrova::lib::json;

using base::Fail;
using base::Result;
using json::Value;

// Several type names can share a kind. Single handles kRecord and kRange itself and hands the rest
// to Basic, so a new scalar kind needs both an entry in KindOf and a case in Basic.
enum class Kind {
  kString,  // STRING, GEOGRAPHY, JSON: the text unchanged
  kInteger,
  kFloat,
  kBoolean,
  kBytes,
  kNumeric,  // NUMERIC, BIGNUMERIC
  kDate,
  kTime,
  kDateTime,
  kTimestamp,
  kInterval,
  kRange,
  kRecord,
};

// One column, and also the root, since a row is decoded like an unnamed RECORD. `fields` must stay
// in schema order because Record matches cells to it by position.
struct Decoder::Field {
  std::string name;
  Kind kind = Kind::kString;
  bool repeated = false;
  Kind element = Kind::kDate;  // of a RANGE
  std::vector<Field> fields;   // of a RECORD
  // Indices into `fields` in output order: names in byte order, a repeated
  // name once (the last column of that name wins, as in a map).
  std::vector<size_t> order;
};

namespace {

using Field = Decoder::Field;

// Records nest at most 15 deep in BigQuery; a deeper schema is not one of
// its replies.
constexpr int kMaxDepth = 16;
// The longest BIGNUMERIC text is under 100 characters; the exponent bound
// keeps a hostile "1e999999999" from asking for a huge power of ten.
constexpr size_t kMaxDecimalText = 1024;
// This bounds the exponent as written. Fraction digits, fewer than 1024 of them, add to the scale
// later, so the power of ten stays below 10^11024.
constexpr long kMaxDecimalExponent = 10000;

// Names match exactly, case included. The keys are views of string literals, so the static map may
// keep them.
std::optional<Kind> KindOf(std::string_view t) {
  static const std::map<std::string_view, Kind> kKinds = {
      {"STRING", Kind::kString},     {"GEOGRAPHY", Kind::kString},
      {"JSON", Kind::kString},       {"INTEGER", Kind::kInteger},
      {"INT64", Kind::kInteger},     {"FLOAT", Kind::kFloat},
      {"FLOAT64", Kind::kFloat},     {"BOOLEAN", Kind::kBoolean},
      {"BOOL", Kind::kBoolean},      {"BYTES", Kind::kBytes},
      {"NUMERIC", Kind::kNumeric},   {"BIGNUMERIC", Kind::kNumeric},
      {"DATE", Kind::kDate},         {"TIME", Kind::kTime},
      {"DATETIME", Kind::kDateTime}, {"TIMESTAMP", Kind::kTimestamp},
      {"INTERVAL", Kind::kInterval}, {"RANGE", Kind::kRange},
      {"RECORD", Kind::kRecord},     {"STRUCT", Kind::kRecord},
  };
  auto it = kKinds.find(t);
  if (it == kKinds.end()) return std::nullopt;
  return it->second;
}

// The member, or null; never a copy.
const Value& Member(const Value& v, const char* key) {
  // Static, so that the returned reference stays valid after the call.
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// An absent member and one of the wrong shape both read as empty. CompileField then refuses an
// empty type, while an empty name goes through.
std::string TextAt(const Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Compile and CompileField call each other, one round for each level of nested records.
Result<void> Compile(const Value& fields, int depth, Field& into);

Result<Field> CompileField(const Value& f, int depth) {
  if (!f.is_object()) return Fail("schema field is not an object");
  Field out{.name = TextAt(f, "name")};
  std::string type = TextAt(f, "type");
  std::optional<Kind> kind = KindOf(type);
  if (!kind) return Fail("unrecognized type: " + type);
  out.kind = *kind;
  // No other mode is told apart: a null in a REQUIRED column still decodes to null.
  out.repeated = TextAt(f, "mode") == "REPEATED";
  if (out.kind == Kind::kRange) {
    std::string et = TextAt(Member(f, "rangeElementType"), "type");
    std::optional<Kind> ek = KindOf(et);
    // Limiting the element here means RangeValue can pass it to Basic without meeting a RANGE or
    // RECORD.
    if (!ek || (*ek != Kind::kDate && *ek != Kind::kDateTime && *ek != Kind::kTimestamp))
      return Fail("unrecognized range element type: " + et);
    out.element = *ek;
  }
  if (out.kind == Kind::kRecord) {
    // ForSchema starts at depth 1, so records may nest 15 deep and the one at depth 16 is refused.
    // The test comes before the recursion, which bounds the stack a deep schema can use.
    if (depth >= kMaxDepth) return Fail("schema nests records too deeply");
    RETURN_IF_ERROR(Compile(Member(f, "fields"), depth + 1, out));
  }
  return out;
}

Result<void> Compile(const Value& fields, int depth, Field& into) {
  if (!fields.is_null() && !fields.is_array()) return Fail("schema fields are not a list");
  if (fields.is_array()) {
    into.fields.reserve(fields.size());
    for (const Value& f : fields) {
      ASSIGN_OR_RETURN(Field c, CompileField(f, depth));
      into.fields.push_back(std::move(c));
    }
  }
  // The keys are views of the names inside into.fields, so the map is built only once that vector
  // is full and its strings no longer move. Columns b, a, b give a=1 and b=2, and thus the order
  // {1, 2}. Indices, unlike views, stay right when the Field itself is moved.
  std::map<std::string_view, size_t> by_name;
  for (size_t i = 0; i < into.fields.size(); ++i) by_name[into.fields[i].name] = i;
  into.order.reserve(by_name.size());
  for (const auto& [name, i] : by_name) into.order.push_back(i);
  return {};
}

// --- Scalars ---------------------------------------------------------------

Result<OJ> Integer(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it can't use, so the end pointer has to be compared as
  // well: "12x" would otherwise read as 12. Blanks and a leading plus are refused, and so is a
  // number beyond int64.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Fail("invalid INTEGER value " + base::Quote(s));
  return OJ(n);
}

Result<OJ> Float(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The same whole-text rule as for integers. Exponents and the words for infinity and NaN are
  // accepted, while a number too large for a double is an error.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Fail("invalid FLOAT value " + base::Quote(s));
  return OJ(d);
}

Result<OJ> Boolean(std::string_view s) {
  // Just these spellings count; a mixed form such as "tRUE" is an error.
  for (std::string_view t : {"true", "TRUE", "True", "t", "T", "1"})
    if (s == t) return OJ(true);
  for (std::string_view f : {"false", "FALSE", "False", "f", "F", "0"})
    if (s == f) return OJ(false);
  return Fail("invalid BOOLEAN value " + base::Quote(s));
}

Result<OJ> Bytes(std::string_view s) {
  // Decoding and encoding again makes a malformed cell an error here instead of passing it on.
  auto raw = base::Base64Decode(s, base::kBase64Std);
  if (!raw) return Fail("invalid BYTES value: " + raw.error().Message());
  return OJ(base::Base64Encode(*raw, base::kBase64Std));
}

// Exactly `n` digits at s[at..].
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  // Tested before any character is read, so callers need not check the length themselves.
  if (at + n > s.size()) return false;
  // After a false return `out` may hold part of a number. Callers ask for at most nine digits,
  // which an int can hold.
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct Date {
  int year, month, day;
};
struct Clock {
  int hour, minute, second;
  int nanos;
};

std::optional<Date> ParseDate(std::string_view s) {
  Date d{};
  // The length is tested first, which makes the fixed positions after it valid to read.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !Digits(s, 0, 4, d.year) ||
      !Digits(s, 5, 2, d.month) || !Digits(s, 8, 2, d.day))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(unsigned(d.month)),
                                  std::chrono::day(unsigned(d.day))};
  // Digits alone would let 2023-02-29 or month 13 through; the calendar check refuses them. Year
  // 0000 is accepted.
  if (!ymd.ok()) return std::nullopt;
  return d;
}

std::optional<Clock> ParseClock(std::string_view s) {
  Clock c{};
  // Hours end at 23 and seconds at 59, so neither 24:00:00 nor a leap second written as :60 is
  // accepted.
  if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !Digits(s, 0, 2, c.hour) ||
      !Digits(s, 3, 2, c.minute) || !Digits(s, 6, 2, c.second) || c.hour > 23 || c.minute > 59 ||
      c.second > 59)
    return std::nullopt;
  if (s.size() > 8) {
    // The number of characters after the dot. A bare dot gives 0 and is refused, and more than
    // nine digits would go beyond nanoseconds.
    size_t n = s.size() - 9;
    if (s[8] != '.' || n == 0 || n > 9 || !Digits(s, 9, n, c.nanos)) return std::nullopt;
    // Pads the fraction to nine places: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500,000,000.
    for (size_t i = n; i < 9; ++i) c.nanos *= 10;
  }
  return c;
}

std::string FormatDate(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}
std::string FormatClock(const Clock& c) {
  char buf[32];
  // A fraction is written with all nine digits, so .5 comes out as .500000000; TimestampValue
  // trims its fraction instead.
  if (c.nanos == 0)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%09d", c.hour, c.minute, c.second, c.nanos);
  return buf;
}

Result<OJ> DateValue(std::string_view s) {
  auto d = ParseDate(s);
  if (!d) return Fail("invalid DATE value " + base::Quote(s));
  return OJ(FormatDate(*d));
}
Result<OJ> TimeValue(std::string_view s) {
  auto c = ParseClock(s);
  if (!c) return Fail("invalid TIME value " + base::Quote(s));
  return OJ(FormatClock(*c));
}
Result<OJ> DateTimeValue(std::string_view s) {
  std::optional<Date> d;
  std::optional<Clock> c;
  // Any of the three separators is read, but the result has a T: "2026-01-02 03:04:05" becomes
  // "2026-01-02T03:04:05". If the test fails, both parts stay unset and the value is refused.
  if (s.size() > 11 && (s[10] == 'T' || s[10] == 't' || s[10] == ' ')) {
    d = ParseDate(s.substr(0, 10));
    c = ParseClock(s.substr(11));
  }
  if (!d || !c) return Fail("invalid DATETIME value " + base::Quote(s));
  return OJ(FormatDate(*d) + "T" + FormatClock(*c));
}

// Microseconds since the epoch as RFC 3339 in UTC, the fraction trimmed.
Result<OJ> TimestampValue(std::string_view s) {
  int64_t us = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), us);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Fail("invalid TIMESTAMP value " + base::Quote(s));
  constexpr int64_t kPerDay = 86'400'000'000;
  int64_t days = us / kPerDay, rem = us % kPerDay;
  // Division cuts toward zero, so an instant before 1970 leaves a negative remainder. For -1 that
  // is day 0 and -1 µs, which becomes day -1 and 86,399,999,999 µs, or
  // 1969-12-31T23:59:59.999999Z.
  if (rem < 0) {
    rem += kPerDay;
    --days;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  int year = int(ymd.year());
  if (year < 0 || year > 9999)
    return Fail("TIMESTAMP value " + base::Quote(s) + " is outside years 0 to 9999");
  int64_t secs = rem / 1'000'000, micros = rem % 1'000'000;
  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, unsigned(ymd.month()),
                    unsigned(ymd.day()), int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
  std::string out(buf, n);
  // 500000 prints as .500000 and is trimmed to .5. Because micros is not 0, a nonzero digit stops
  // the trimming before it reaches the dot.
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", int(micros));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return OJ(std::move(out));
}

// The result is an object with one member for each part, not a text.
Result<OJ> IntervalValue(std::string_view s) {
  auto iv = records::ParseInterval(s);
  if (!iv) return Fail("invalid INTERVAL value " + base::Quote(s));
  return std::move(*iv);
}

// Declared early because RangeValue decodes both ends with it.
Result<OJ> Basic(Kind kind, std::string_view s);

// "[start, end)", either end "UNBOUNDED".
Result<OJ> RangeValue(Kind element, std::string_view s) {
  size_t comma = s.find(", ");
  if (s.size() < 2 || s.front() != '[' || s.back() != ')' || comma == std::string_view::npos)
    return Fail("invalid RANGE value " + base::Quote(s));
  // In "[2026-01-01, UNBOUNDED)" the comma is at 11 and the size is 23, so the ends are 10
  // characters from 1 and 9 from 13. The bracket tests above keep both counts from going below
  // zero.
  std::string_view ends[2] = {s.substr(1, comma - 1), s.substr(comma + 2, s.size() - comma - 3)};
  OJ out = OJ::object();
  const char* keys[2] = {"start", "end"};
  for (int i = 0; i < 2; ++i) {
    if (ends[i] == "UNBOUNDED") {
      // An open end is null, and its key is still present.
      out[keys[i]] = nullptr;
      continue;
    }
    auto v = Basic(element, ends[i]);
    if (!v) return Fail("invalid RANGE value " + base::Quote(s) + ": " + v.error().Message());
    out[keys[i]] = std::move(*v);
  }
  return out;
}

Result<OJ> Basic(Kind kind, std::string_view s) {
  switch (kind) {
    case Kind::kString: return OJ(std::string(s));
    case Kind::kInteger: return Integer(s);
    case Kind::kFloat: return Float(s);
    case Kind::kBoolean: return Boolean(s);
    case Kind::kBytes: return Bytes(s);
    case Kind::kNumeric: {
      // The number stays a text, since a double could not hold all its digits.
      ASSIGN_OR_RETURN(std::string exact, ExactDecimal(s));
      return OJ(std::move(exact));
    }
    case Kind::kDate: return DateValue(s);
    case Kind::kTime: return TimeValue(s);
    case Kind::kDateTime: return DateTimeValue(s);
    case Kind::kTimestamp: return TimestampValue(s);
    case Kind::kInterval: return IntervalValue(s);
    // Single takes these two before it calls Basic, and CompileField keeps them out of a RANGE, so
    // they end in the internal error below.
    case Kind::kRange:
    case Kind::kRecord: break;
  }
  return Fail("internal: not a basic type");
}

// --- Cells -----------------------------------------------------------------

Result<OJ> Record(const Field& rec, const Value& cell);

Result<OJ> Single(const Field& f, const Value& v) {
  // Null comes before any look at the kind, so a column of any type may be null, a whole RECORD
  // too.
  if (v.is_null()) return OJ(nullptr);
  if (f.kind == Kind::kRecord) return Record(f, v);
  // Scalars arrive as JSON texts whatever their type; a bare number or boolean is refused.
  if (!v.is_string()) return Fail("value of column " + base::Quote(f.name) + " is not a text");
  const std::string& s = v.get_ref<const std::string&>();
  if (f.kind == Kind::kRange) return RangeValue(f.element, s);
  return Basic(f.kind, s);
}

Result<OJ> Cell(const Field& f, const Value& v) {
  if (!f.repeated) return Single(f, v);
  OJ out = OJ::array();
  // A null repeated column becomes an empty list, not null. A null element inside a list, in
  // contrast, stays in it as null.
  if (v.is_null()) return out;
  if (!v.is_array())
    return Fail("value of repeated column " + base::Quote(f.name) + " is not a list");
  for (const Value& e : v) {
    auto it = e.find("v");  // end() for a non-object too
    if (it == e.end())
      return Fail("element of repeated column " + base::Quote(f.name) + " has no value");
    ASSIGN_OR_RETURN(OJ x, Single(f, *it));
    out.push_back(std::move(x));
  }
  return out;
}

// {"f": [{"v": ...}, ...]} with one cell per field.
Result<OJ> Record(const Field& rec, const Value& cell) {
  const Value* cells = nullptr;
  if (cell.is_object()) {
    auto it = cell.find("f");
    if (it != cell.end() && it->is_array()) cells = &*it;
  }
  if (cells == nullptr) return Fail("row is not of the form {\"f\": [...]}");
  // Cells carry no names and are matched by position, so a different count would pair values with
  // the wrong columns or index past the end below.
  if (cells->size() != rec.fields.size())
    return Fail("row has " + std::to_string(cells->size()) + " values for " +
                std::to_string(rec.fields.size()) + " columns");
  OJ out = OJ::object();
  // Goes by output order, not cell order. Of two columns with the same name the earlier is skipped
  // without being decoded, so a bad value in it raises no error.
  for (size_t i : rec.order) {
    const Value& c = (*cells)[i];
    auto it = c.find("v");
    if (it == c.end())
      return Fail("value of column " + base::Quote(rec.fields[i].name) + " is missing");
    ASSIGN_OR_RETURN(OJ v, Cell(rec.fields[i], *it));
    // `order` holds each name once, so a plain append keeps keys unique.
    out.get_ref<OJ::object_t&>().emplace_back(rec.fields[i].name, std::move(v));
  }
  return out;
}

}  // namespace

Result<Decoder> Decoder::ForSchema(const Value& schema) {
  if (!schema.is_null() && !schema.is_object()) return Fail("schema is not an object");
  // Made a RECORD so that Row can use the same path as a nested record, whose cell has the same
  // form as a row.
  auto root = std::make_shared<Field>(Field{.kind = Kind::kRecord});
  RETURN_IF_ERROR(Compile(Member(schema, "fields"), 1, *root));
  return Decoder(std::move(root));
}

Result<OJ> Decoder::Row(const Value& row) const { return Record(*root_, row); }

// One row that fails to decode fails the whole call, and the rows before it are dropped. Absent
// rows give an empty list.
Result<std::vector<OJ>> Decoder::Rows(const Value& rows, size_t limit) const {
  std::vector<OJ> out;
  if (rows.is_null()) return out;
  if (!rows.is_array()) return Fail("rows are not a list");
  // A caller may pass a huge limit to mean no limit, so the space reserved is capped by the rows
  // at hand.
  out.reserve(std::min(limit, rows.size()));
  for (const Value& r : rows) {
    // Rows past the limit are not decoded, so errors in them go unnoticed.
    if (out.size() >= limit) break;
    ASSIGN_OR_RETURN(OJ v, Row(r));
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<OJ>> DecodePage(const Value& page, size_t limit) {
  if (!page.is_object()) return Fail("reply is not an object");
  // A page without a schema compiles to zero columns; it passes when it has no rows, but a row
  // with any cell then fails the count check in Record.
  ASSIGN_OR_RETURN(Decoder d, Decoder::ForSchema(Member(page, "schema")));
  return d.Rows(Member(page, "rows"), limit);
}

// Gives the value as an integer or as a fraction in lowest terms: "10.00" becomes "10", "1.50"
// becomes "3/2" and "-0.25" becomes "-1/4". The digits are gathered without the dot, and `scale`
// counts the places it stood from the right.
Result<std::string> ExactDecimal(std::string_view s) {
  // Only the first 64 characters are quoted, which keeps an overlong text out of the message.
  auto bad = [&] { return Fail("invalid NUMERIC value " + base::Quote(s.substr(0, 64))); };
  if (s.empty() || s.size() > kMaxDecimalText) return bad();
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  std::string digits;
  long scale = 0;
  bool dot = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    // A second dot matches neither branch and ends in bad().
    if (s[i] == '.' && !dot) {
      dot = true;
    } else if (s[i] >= '0' && s[i] <= '9') {
      digits += s[i];
      if (dot) ++scale;
    } else {
      return bad();
    }
  }
  // Refuses texts such as "." or "e5"; "5." and ".5" both pass.
  if (digits.empty()) return bad();
  if (i < s.size()) {
    long exp = 0;
    std::string_view e = s.substr(i + 1);
    // from_chars accepts a minus but no plus.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), exp);
    if (e.empty() || ec != std::errc() || p != e.data() + e.size() || exp > kMaxDecimalExponent ||
        exp < -kMaxDecimalExponent)
      return bad();
    // For "1.5e3" the digits are 15 and the scale is 1 - 3 = -2, so 15 is multiplied by 100.
    scale -= exp;
  }
  if (negative) digits.insert(digits.begin(), '-');
  mpq_t q;
  // Starts as 0/1, so the denominator is already right when the scale is 0 or less. The failing
  // returns all lie above, which lets a single mpq_clear at the end free it.
  mpq_init(q);
  mpz_set_str(mpq_numref(q), digits.c_str(), 10);
  if (scale > 0) {
    mpz_ui_pow_ui(mpq_denref(q), 10, (unsigned long)scale);
  } else if (scale < 0) {
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, (unsigned long)-scale);
    mpz_mul(mpq_numref(q), mpq_numref(q), p);
    mpz_clear(p);
  }
  // Reduces 150/100 to 3/2. It has to run before the denominator is compared with 1, or "10.00"
  // would print as 1000/100.
  mpq_canonicalize(q);
  auto text = [](const mpz_t z) {
    // The size leaves out the sign and the closing zero byte, hence the 2, and may be one too
    // large in base 10, so the text is cut to its real length afterwards.
    std::string out(mpz_sizeinbase(z, 10) + 2, '\0');
    mpz_get_str(out.data(), 10, z);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
  };
  std::string out = text(mpq_numref(q));
  if (mpz_cmp_ui(mpq_denref(q), 1) != 0) out += "/" + text(mpq_denref(q));
  mpq_clear(q);
  return out;
}

}  // namespace kestrova::embedded::gcloud_bigquery::rows
