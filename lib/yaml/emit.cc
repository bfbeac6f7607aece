/*
 * Writes an ordered JSON value as block-style YAML, picking for each string the plainest form that
 * still reads back as that string. Marshal hands the value to a Writer, where Node and Value call
 * each other down the tree and append to one output buffer, while a stack of mapping keys tells
 * the flow option where it is. Strings go through Text, which joins two separate judgements:
 * Analyze says which styles the characters permit, and ReadsAsOtherThanText says whether plain
 * text would be taken for a number, a date or a keyword. A string may pass one and fail the other,
 * so both are needed.
 */
#include "lib/yaml/emit.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

namespace kestrova::lib::yaml {
namespace {

using base::Fail;
using base::Result;
using Json = json::OrderedValue;

// Bounds the recursion of Node and Value, and so the stack. The root has depth 0, so 1001 nested
// non-empty collections pass and one more fails.
constexpr int kMaxDepth = 1000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty run is not a number; without this a lone "-" would count as one once its sign is
  // removed.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsBin(char c) { return c == '0' || c == '1'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "1." and ".5" are floats, "." and "+" are
  // not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are plain text, since an exponent needs digits.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Integers in any base a YAML 1.1 or 1.2 reader takes, and sexagesimal
// numbers (1:30, 1:30.5).
bool IsIntOrSexagesimal(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // "0x" alone is too short to be a based number; it falls through the later checks and ends as
  // text.
  if (s.size() > 2 && s[0] == '0') {
    char b = s[1];
    if (b == 'x' || b == 'X') return AllOf(s.substr(2), IsHex);
    if (b == 'o' || b == 'O') return AllOf(s.substr(2), IsOct);
    if (b == 'b' || b == 'B') return AllOf(s.substr(2), IsBin);
  }
  if (AllOf(s, IsDigit)) return true;
  // [0-9]+(:[0-5]?[0-9])+(\.[0-9]*)?
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return false;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    size_t n = i - start;
    // Each group after a colon is one or two digits and at most 59, so "1:30" is a number and
    // "1:60" is text.
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// YYYY-M-D, optionally followed by a time.
bool IsTimestampText(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4) return false;
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i] != '-') return false;
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i - start < 1 || i - start > 2) return false;
  }
  // What follows the separator is not examined, so "2024-1-2 lunch" is treated as a date too; the
  // cost is only a pair of quotes.
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// True when a plain scalar with this text would read as something other than
// the same text, to a YAML 1.1 or 1.2 reader.
bool ReadsAsOtherThanText(std::string_view s) {
  // Words match exactly, in the spellings listed: "Yes" gets quotes and "yEs" does not. "<<" and
  // "=" are here because YAML 1.1 gives them a meaning of their own.
  static constexpr std::string_view kWords[] = {
      "",      "~",     "null",  "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "y",     "Y",     "yes",   "Yes",  "YES",  "n",    "N",    "no",   "No",    "NO",    "on",
      "On",    "ON",    "off",   "Off",  "OFF",  ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
      "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN", "<<",   "="};
  for (std::string_view w : kWords)
    if (s == w) return true;
  // YAML 1.1 allows underscores inside numbers, so "1_000" is tested as "1000". The date test uses
  // the text as it stands.
  std::string plain;
  for (char c : s)
    if (c != '_') plain.push_back(c);
  return IsIntOrSexagesimal(plain) || IsFloatText(plain) || IsTimestampText(s);
}

// The code point at s[i] and its width; an invalid byte reads as itself with
// width 1 and `valid` false.
struct Rune {
  uint32_t cp;
  size_t width;
  bool valid;
};
// Needs i < s.size(). Every result has a width of at least 1, so loops that step by it always end.
Rune DecodeAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // Refuses a continuation byte in first position, a lead byte no code point uses, and a sequence
  // cut off by the end of the text.
  if (n == 0 || b > 0xF4 || i + n > s.size()) return {b, 1, false};
  // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, leaving 3; then 3 << 6 |
  // 0x29 gives 0xE9.
  uint32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
  // below the 0x80 a two-byte form must reach.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b, 1, false};
  return {cp, n, true};
}

bool IsBreak(uint32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}
// Tab, carriage return and the byte order mark are left out, so text holding one of them ends up
// double-quoted with an escape.
bool IsPrintable(uint32_t cp) {
  return cp == '\n' || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}
bool IsBlankOrEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return true;
  Rune r = DecodeAt(s, i);
  return r.cp == ' ' || r.cp == '\t' || IsBreak(r.cp);
}

// What the text allows, as a YAML emitter judges it.
struct Analysis {
  // The style flags start out true and are only ever cleared, so the order of the checks in
  // Analyze does not matter.
  bool block_plain = true, flow_plain = true, single_quoted = true, literal = true;
  bool line_breaks = false;
  // Breaks other than a line feed, which a literal block would not keep.
  bool other_breaks = false;
};
Analysis Analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.flow_plain = a.literal = false;
    return a;
  }
  bool flow_ind = false, block_ind = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, prev_space = false, prev_break = false;
  // A text that opens like a document marker would end the document if written plain at the start
  // of a line.
  if ((s.starts_with("---") || s.starts_with("...")) && IsBlankOrEnd(s, 3))
    flow_ind = block_ind = true;
  bool preceded_by_blank = true;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeAt(s, i);
    bool followed_by_blank = IsBlankOrEnd(s, i + r.width);
    // Non-ASCII characters become '\0' here, which none of the indicator checks below match.
    char c = r.cp < 0x80 ? static_cast<char>(r.cp) : '\0';
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos && c != '\0')
        flow_ind = block_ind = true;
      // These are indicators in block context only before a blank: ":x" may stay plain there, ":
      // x" may not.
      if (c == '?' || c == ':') {
        flow_ind = true;
        if (followed_by_blank) block_ind = true;
      }
      if (c == '-' && followed_by_blank) flow_ind = block_ind = true;
    } else {
      if (c != '\0' && std::string_view(",?[]{}").find(c) != std::string_view::npos)
        flow_ind = true;
      // "a:b" can stand plain after a key but is quoted inside [...]; "a: b" is quoted in both, as
      // it would read as a mapping.
      if (c == ':') {
        flow_ind = true;
        if (followed_by_blank) block_ind = true;
      }
      // A comment needs a blank before the hash, so "a#b" stays plain and "a #b" does not.
      if (c == '#' && preceded_by_blank) flow_ind = block_ind = true;
    }
    if (!r.valid || !IsPrintable(r.cp)) special = true;
    bool last = i + r.width == s.size();
    if (r.cp == ' ') {
      if (i == 0) leading_space = true;
      if (last) trailing_space = true;
      // Tracks which of the two came first: "a\n b" sets break_space and can still be a literal
      // block, while "a \nb" sets space_break and needs double quotes.
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (IsBreak(r.cp)) {
      a.line_breaks = true;
      if (r.cp != '\n') a.other_breaks = true;
      if (i == 0) leading_break = true;
      if (last) trailing_break = true;
      if (prev_space) space_break = true;
      prev_space = false;
      prev_break = true;
    } else {
      prev_space = prev_break = false;
    }
    preceded_by_blank = r.cp == ' ' || r.cp == '\t' || IsBreak(r.cp);
    i += r.width;
  }
  // A reader strips blanks and breaks at the edges of a plain scalar, so such text needs quotes or
  // a block.
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.flow_plain = a.block_plain = false;
  if (trailing_space) a.literal = false;
  if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
  if (space_break || special) a.flow_plain = a.block_plain = a.single_quoted = a.literal = false;
  if (a.line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeAt(s, i);
    std::string_view raw = s.substr(i, r.width);
    i += r.width;
    // Validity comes first because an invalid byte carries its own value as cp: a stray 0x85 has
    // to become \x85, not the \N of a real U+0085.
    if (!r.valid) {
      out += fmt::format("\\x{:02X}", r.cp);
      continue;
    }
    switch (r.cp) {
      case 0: out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    // Printable characters are copied as their original bytes, so non-ASCII text stays readable; a
    // line feed never gets here, as the switch has escaped it.
    if (IsPrintable(r.cp)) {
      out += raw;
    } else if (r.cp <= 0xFF) {
      out += fmt::format("\\x{:02X}", r.cp);
    } else if (r.cp <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", r.cp);
    } else {
      out += fmt::format("\\U{:08X}", r.cp);
    }
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling the quote is the only escape this style has, which is why text with special
    // characters is kept away from it.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// "|", the indentation hint when the text starts with a blank or a break,
// and the chomping hint; then the lines at `indent`.
std::string Literal(std::string_view s, int indent) {
  std::string out = "|";
  // A reader takes the indentation from the first non-empty line, so text that begins with a blank
  // or a break must state it. The 2 matches the step that Node and Value add for their content.
  if (s[0] == ' ' || s[0] == '\n') out += "2";
  bool ends_break = s.back() == '\n';
  // Chooses how final breaks are kept: "a\nb" gets "-", "a\nb\n" needs no hint, and "a\n\n" or a
  // lone "\n" gets "+".
  bool ends_two = s.size() == 1 || (s.size() >= 2 && s[s.size() - 2] == '\n');
  if (!ends_break) {
    out += "-";
  } else if (ends_two) {
    out += "+";
  }
  std::string pad(indent, ' ');
  size_t start = 0;
  // One final break is left off because Value and Node write it after the scalar. For "a\n\n" the
  // body is "a\n", giving the lines "a" and "", and the caller's newline completes the second.
  std::string_view body = ends_break ? s.substr(0, s.size() - 1) : s;
  while (true) {
    size_t nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? body.size() - start : nl - start);
    out += "\n";
    // Empty lines get no padding, so the output has no trailing blanks.
    if (!line.empty()) out += pad + std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

enum class Place { kBlock, kFlow, kKey };

// `indent` is where a literal block's lines go.
std::string Text(std::string_view s, Place place, int indent) {
  Analysis a = Analyze(s);
  bool other = ReadsAsOtherThanText(s);
  // Keys and flow items must stay on one line, so only a block value may become a literal; a break
  // elsewhere is escaped by the double quotes below.
  if (!other && a.line_breaks && !a.other_breaks && place == Place::kBlock && a.literal)
    return Literal(s, indent);
  if (a.line_breaks || other) return DoubleQuoted(s);
  // A key is judged by the block rules, as it stands outside any brackets.
  bool plain = place == Place::kFlow ? a.flow_plain : a.block_plain;
  if (plain) return std::string(s);
  if (a.single_quoted) return SingleQuoted(s);
  return DoubleQuoted(s);
}

// The fewest digits that read back as the same float64, in exponent form
// (1e+06, 1.5e-05) below 1e-4 and from 1e+06 on, with YAML's words for the
// non-finite values.
std::string Float(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision to_chars gives the shortest text that reads back exactly, and 64 bytes
  // hold any double in this form. The code below only moves the point, so no digit changes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, end);  // d[.ddd]e[+-]XX
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // 1500000 becomes 1.5e+06, while 100000 has exponent 5 and is written out in full.
  if (exp < -4 || exp >= 6) {  // exponent form outside [1e-4, 1e+06)
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    // 0.00015 arrives as 1.5e-04: digits "15", three zeros after the point.
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1500 arrives as 1.5e+03: digits "15" and two zeros to fill four places. A whole value gets
    // no point, so 3.0 is written as 3.
    out += digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    // 12.5 arrives as 1.25e+01, so the point goes after two of the digits "125".
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

bool IsScalar(const Json& v) { return !v.is_object() && !v.is_array(); }
// The type test is needed because empty() is also true for a JSON null, which must be written as
// null.
bool IsEmptyCollection(const Json& v) { return (v.is_object() || v.is_array()) && v.empty(); }

// Serves one Run, which moves the buffer out. It keeps a reference to the options, so they must
// outlive it.
class Writer {
 public:
  explicit Writer(const EmitOptions& o) : o_(o) {}

  Result<std::string> Run(const Json& v) {
    if (IsScalar(v) || IsEmptyCollection(v)) {
      RETURN_IF_ERROR(Inline(v, 0, Place::kBlock));
    } else {
      RETURN_IF_ERROR(Node(v, 0, 0, false));
    }
    if (out_.empty() || out_.back() != '\n') out_ += '\n';
    return std::move(out_);
  }

 private:
  std::string Scalar(const Json& v, Place place, int indent) {
    switch (v.type()) {
      case Json::value_t::null: return "null";
      case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
      case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
      // Kept apart from the signed case so that values above the int64 maximum do not turn
      // negative.
      case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
      case Json::value_t::number_float: return Float(v.get<double>());
      case Json::value_t::string: return Text(v.get_ref<const std::string&>(), place, indent);
      default: return "null";
    }
  }

  // A scalar or an empty collection after "key:" or "-".
  base::Status Inline(const Json& v, int indent, Place place) {
    if (v.is_object()) {
      out_ += "{}";
    } else if (v.is_array()) {
      out_ += "[]";
    } else {
      out_ += Scalar(v, place, indent);
    }
    return base::Ok();
  }

  base::Status Flow(const Json& seq) {
    out_ += '[';
    bool first = true;
    for (const Json& item : seq) {
      if (!first) out_ += ", ";
      first = false;
      // Empty collections are refused here as well, since IsScalar is false for them. The error
      // leaves a half-written line in out_, but Run returns the error instead of the text.
      if (!IsScalar(item)) return Fail("yaml: a flow sequence holds only scalars");
      out_ += Scalar(item, Place::kFlow, 0);
    }
    out_ += ']';
    return base::Ok();
  }

  // A non-empty mapping or sequence whose lines start at `indent`; with
  // `inline_first` its first line continues the current one ("- ").
  base::Status Node(const Json& v, int indent, int depth, bool inline_first) {
    if (depth > kMaxDepth) return Fail("yaml: value nested too deeply");
    bool first = true;
    auto start_line = [&] {
      // For [{"a":1,"b":2}] the mapping is written at indent 2 with inline_first: "a" continues
      // the "- " line and "b" gets two spaces.
      if (!(first && inline_first)) out_ += std::string(indent, ' ');
      first = false;
    };
    if (v.is_object()) {
      for (const auto& [key, value] : v.items()) {
        start_line();
        out_ += Text(key, Place::kKey, indent + 2);
        out_ += ':';
        path_.push_back(key);
        // The status is held until the key is popped, so path_ stays balanced on failure too.
        base::Status st = Value(value, indent, depth);
        path_.pop_back();
        RETURN_IF_ERROR(st);
      }
      return base::Ok();
    }
    for (const Json& item : v) {
      start_line();
      out_ += '-';
      if (IsScalar(item) || IsEmptyCollection(item)) {
        out_ += ' ';
        RETURN_IF_ERROR(Inline(item, indent + 2, Place::kBlock));
        out_ += '\n';
      } else {
        out_ += ' ';
        // List positions are not put on path_: in {"a":[{"b":[1]}]} the inner list is known to the
        // flow option as "a", "b".
        RETURN_IF_ERROR(Node(item, indent + 2, depth + 1, true));
      }
    }
    return base::Ok();
  }

  // What follows "key:" of a mapping at `indent`.
  base::Status Value(const Json& value, int indent, int depth) {
    if (IsScalar(value) || IsEmptyCollection(value)) {
      out_ += ' ';
      RETURN_IF_ERROR(Inline(value, indent + 2, Place::kBlock));
      out_ += '\n';
      return base::Ok();
    }
    // Asked only for non-empty lists that are a mapping's direct value; a list inside a list
    // always takes block form.
    if (value.is_array() && o_.flow && o_.flow(path_)) {
      out_ += ' ';
      RETURN_IF_ERROR(Flow(value));
      out_ += '\n';
      return base::Ok();
    }
    out_ += '\n';
    return Node(value, indent + 2, depth + 1, false);
  }

  const EmitOptions& o_;
  std::vector<std::string> path_;
  std::string out_;
};

}  // namespace

// Treats the text as the value of a top-level key, so the lines of a literal block are indented by
// two.
std::string Scalar(std::string_view text) { return Text(text, Place::kBlock, 2); }

Result<std::string> Marshal(const Json& value, const EmitOptions& options) {
  return Writer(options).Run(value);
}

}  // namespace kestrova::lib::yaml
