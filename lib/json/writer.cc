/*
 * Turns JSON values into text, and checks, parses or reshapes JSON text. Output from a value goes
 * through write: encode walks the tree with its own stack, hands leaves to encodeScalar and
 * strings to appendQuoted, and indentation is a second pass over the finished compact text.
 * Compact and Indent work on text alone, and both run Check first because their loops rely on
 * well-formed input. Failures come back as a Status or Result, and no state is kept between calls.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/json/parser_internal.h"

namespace kestrova::lib::json {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    int n = internal::ValidUtf8Len(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JSONP; they are escaped unconditionally.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9. Masking with 0xFE matches both, and the low
      // four bits supply the last digit, 8 or 9.
      out.append(s.substr(start, i - start));
      out.append("\\u202");
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Writes f as plain decimal when its magnitude is zero or in [1e-6, 1e21), and in exponent form
// otherwise. JSON has no NaN or infinity, so those fail before anything is appended.
Status appendFloat(std::string& out, double f) {
  if (std::isnan(f)) return Fail("json: unsupported value: NaN");
  if (std::isinf(f))
    return Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double abs = std::fabs(f);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // The shortest round-trip digits come from the scientific form; the fixed
  // form writes those digits and pads with zeros (1<<62 as 4611686018427388000).
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  if (exp) {
    size_t n = sci.size();
    // The exponent has no leading zero: 1e-7, not 1e-07.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      // Drops the zero between the sign and the last digit. Only exponents from -07 to -09 get
      // here; 1e-10 and 1e+21 are written as they are.
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return Ok();
  }
  // The sign goes out first so that the digit handling sees only magnitudes; negative zero
  // therefore comes out as -0.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view es = sci.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exponent);
  if (digits == "0") {
    out.push_back('0');
  } else if (exponent >= 0) {
    // whole is the number of digits before the point. 1500 is 1.5e+03: digits 15, whole 4, two
    // zeros added. 1234.5 has digits 12345 and whole 4, so the point goes after 1234.
    size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole, std::string::npos);
    }
  } else {
    // 0.00015 is 1.5e-04: three zeros follow the point, then 15.
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  }
  return Ok();
}

// One value that holds no other.
template <typename J>
Status encodeScalar(std::string& out, const J& v, const WriteOptions& o) {
  using nlohmann::detail::value_t;
  // float64_numbers sends integers through double, so one beyond 2^53 may lose precision:
  // 9007199254740993 is written as 9007199254740992. Without it integers keep all their digits.
  // Containers do not belong here; encode opens them itself.
  switch (v.type()) {
    case value_t::null: out.append("null"); return Ok();
    case value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); return Ok();
    case value_t::number_integer: {
      auto i = v.template get<int64_t>();
      if (o.float64_numbers) return appendFloat(out, static_cast<double>(i));
      out.append(std::to_string(i));
      return Ok();
    }
    case value_t::number_unsigned: {
      auto u = v.template get<uint64_t>();
      if (o.float64_numbers) return appendFloat(out, static_cast<double>(u));
      out.append(std::to_string(u));
      return Ok();
    }
    case value_t::number_float: return appendFloat(out, v.template get<double>());
    case value_t::string:
      appendQuoted(out, v.template get_ref<const std::string&>(), o.escape_html);
      return Ok();
    case value_t::binary: return Fail("json: unsupported type: binary");
    case value_t::array:
    case value_t::object:
    case value_t::discarded: break;
  }
  return Fail("json: unsupported value: discarded");
}

// Iterative, with the open containers on the heap: a value as deep as the
// reader allows (or deeper, built in code) is written on any thread's stack.
template <typename J>
Status encode(std::string& out, const J& root, const WriteOptions& o) {
  // One open container: its opening bracket is written and its closing one is still owed.
  // container and members point into root, which must stay unchanged while encode runs.
  struct Frame {
    const J* container;
    // An object's members in the order written; unused for an array.
    std::vector<typename J::const_iterator> members;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const J& v) -> Status {
    if (v.is_array()) {
      out.push_back('[');
      if (v.empty()) {
        out.push_back(']');
      } else {
        stack.push_back({.container = &v});
      }
      return Ok();
    }
    if (!v.is_object()) return encodeScalar(out, v, o);
    out.push_back('{');
    if (v.empty()) {
      out.push_back('}');
      return Ok();
    }
    Frame f{.container = &v};
    f.members.reserve(v.size());
    for (auto it = v.cbegin(); it != v.cend(); ++it) f.members.push_back(it);
    if (o.sort_keys) {
      std::stable_sort(f.members.begin(), f.members.end(),
                       [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    stack.push_back(std::move(f));
    return Ok();
  };
  RETURN_IF_ERROR(open(root));
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool object = f.container->is_object();
    size_t size = object ? f.members.size() : f.container->size();
    if (f.next == size) {
      out.push_back(object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    // next moves on before the child is opened, so when the child's frames are gone the loop
    // resumes at the following element.
    size_t k = f.next++;
    // open may grow the stack: f is not used after it.
    if (object) {
      const auto& it = f.members[k];
      appendQuoted(out, it.key(), o.escape_html);
      out.push_back(':');
      RETURN_IF_ERROR(open(it.value()));
    } else {
      RETURN_IF_ERROR(open((*f.container)[k]));
    }
  }
  return Ok();
}

template <typename J>
Result<std::string> write(const J& v, const WriteOptions& o) {
  std::string out;
  RETURN_IF_ERROR(encode(out, v, o));
  // Indent parses the text again through Check, so indented output must also pass the parser's
  // limits, while compact output goes out unparsed.
  if (o.indent) {
    ASSIGN_OR_RETURN(out, Indent(out));
  }
  // Added last, since Indent drops whitespace outside strings and would remove it.
  if (o.trailing_newline) out.push_back('\n');
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, escape_html);
  return out;
}

Result<std::string> FormatFloat(double f) {
  std::string out;
  RETURN_IF_ERROR(appendFloat(out, f));
  return out;
}

Result<std::string> Marshal(const Value& v) { return write(v, {}); }
Result<std::string> Marshal(const OrderedValue& v) { return write(v, {}); }
Result<std::string> MarshalIndent(const Value& v) { return write(v, {.indent = true}); }
Result<std::string> MarshalIndent(const OrderedValue& v) { return write(v, {.indent = true}); }
Result<std::string> Write(const Value& v, const WriteOptions& o) { return write(v, o); }
Result<std::string> Write(const OrderedValue& v, const WriteOptions& o) { return write(v, o); }
Result<std::string> Canonical(const Value& v) { return write(v, {}); }
Result<std::string> Canonical(const OrderedValue& v) { return write(v, {}); }

Result<Value> Parse(std::string_view text) {
  internal::Parser p(text);
  Value v;
  // A range error is held back until the whole text has been read, so a syntax error, even one
  // after the value, is reported in preference.
  std::optional<base::Error> range_error;
  RETURN_IF_ERROR(p.ParseValue(&v, &range_error));
  RETURN_IF_ERROR(p.ExpectEnd());
  if (range_error) return Fail(*range_error);
  return v;
}

Result<OrderedValue> ParseOrdered(std::string_view text) {
  internal::Parser p(text);
  OrderedValue v;
  std::optional<base::Error> range_error;
  RETURN_IF_ERROR(p.ParseValue(&v, &range_error));
  RETURN_IF_ERROR(p.ExpectEnd());
  if (range_error) return Fail(*range_error);
  return v;
}

Status Check(std::string_view text) { return CheckDepth(text, internal::kMaxDepth); }

Status CheckDepth(std::string_view text, int max_depth) {
  internal::Parser p(text, max_depth);
  RETURN_IF_ERROR(p.SkipValue());
  return p.ExpectEnd();
}

Result<std::string> Compact(std::string_view text, bool escape_html) {
  // The loop reads the byte after a backslash without a bounds check. Valid JSON never ends on a
  // backslash, so this call must stay first.
  RETURN_IF_ERROR(Check(text));
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        out.push_back(c);
        out.push_back(text[++i]);
        continue;
      }
      if (c == '"') in_string = false;
    } else if (isSpace(c)) {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    if (escape_html) {
      // In valid JSON these three occur only inside strings, so in_string need not be tested.
      if (c == '<' || c == '>' || c == '&') {
        out.append("\\u00");
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      }
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
          static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out.append("\\u202");
        out.push_back(kHex[static_cast<unsigned char>(text[i + 2]) & 0xF]);
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The line break after an opening bracket waits for the next token, so {"a":[]} becomes { on one
// line, "a": [] one level in, and } on a line of its own. The first line gets no prefix, and
// whitespace already in the text outside strings is dropped.
Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  RETURN_IF_ERROR(Check(text));
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool need_indent = false;  // just after '{' or '[': empty ones stay {} and []
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':': out.append(": "); break;
      case '}':
      case ']':
        if (need_indent) {
          // depth was not raised for an empty container, so it must not be lowered here.
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestrova::lib::json
