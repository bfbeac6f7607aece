/*
 * Cuts manifest text into documents and turns each into a JSON value. Text that starts with a
 * brace is split by counting brackets and parsed as JSON; other text is split at separator lines,
 * loaded by yaml-cpp and walked recursively into JSON, with plain scalars typed here and not by
 * yaml-cpp. The two routes meet in one check that admits objects and skips empty documents. The
 * first failure ends decoding, and no documents are returned.
 */
#include "lib/kube/manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

namespace kestrova::lib::kube {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

const Error kErrExcessiveAliasing = Error("yaml: document contains excessive aliasing");

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An integer with its base taken from its prefix (sign, 0x, 0o, 0b, and a
// leading 0 for octal), on text whose underscores are already gone.
bool parseGoInt(std::string_view s, json::Value* out) {
  // A false result leaves *out untouched, and the caller then tries a float. 0x1F gives 31 and 012
  // gives 10; 08 fails on the digit 8 and later becomes 8 through the float pattern.
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X')
      base = 16, body.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, body.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, body.remove_prefix(2);
    else
      base = 8, body.remove_prefix(1);
  }
  if (body.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : body) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Letters in a decimal number end here too: 1e3 stops at e, worth 14, and is left to the float
    // pattern.
    if (d >= base) return false;
    v = v * base + d;
    // Stopping past 2^64 keeps the next multiplication far inside 128 bits, however many digits
    // follow.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (neg) {
    if (v > (static_cast<unsigned __int128>(1) << 63)) return false;
    *out = static_cast<int64_t>(-static_cast<__int128>(v));
    return true;
  }
  if (v <= static_cast<unsigned __int128>(INT64_MAX)) {
    *out = static_cast<int64_t>(v);
    return true;
  }
  // Read back from JSON, a number beyond int64 is a float64.
  if (v <= static_cast<unsigned __int128>(UINT64_MAX)) {
    *out = static_cast<double>(static_cast<uint64_t>(v));
    return true;
  }
  // Only 2^64 itself gets this far, since the loop rejects larger values; the caller reads it as a
  // float.
  return false;
}

// A float as it comes back from JSON: an integral float below 1e21 is
// written without a fraction, and reading that text back gives an integer.
Result<json::Value> floatValue(double f) {
  if (std::isinf(f))
    return Fail(f > 0 ? "error converting YAML to JSON: json: unsupported value: +Inf"
                      : "error converting YAML to JSON: json: unsupported value: -Inf");
  if (std::isnan(f)) return Fail("error converting YAML to JSON: json: unsupported value: NaN");
  // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 1e3 becomes the
  // integer 1000 and 1e19 stays a float, as does negative zero, which would lose its sign as an
  // integer.
  if (f == std::trunc(f) && std::fabs(f) < 9.2e18 && !(f == 0 && std::signbit(f)))
    return json::Value(static_cast<int64_t>(f));
  return json::Value(f);
}

// The type of a plain scalar by the YAML 1.1 rules: null, bool (yes/no/on/off
// too), integer, float, else text.
Result<json::Value> resolvePlain(const std::string& s) {
  static const std::vector<std::string_view> kNull = {"", "~", "null", "Null", "NULL"};
  static const std::vector<std::string_view> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                      "True", "TRUE", "on",  "On",  "ON"};
  static const std::vector<std::string_view> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto w : kNull)
    if (s == w) return json::Value(nullptr);
  for (auto w : kTrue)
    if (s == w) return json::Value(true);
  for (auto w : kFalse)
    if (s == w) return json::Value(false);
  for (auto w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
    if (s == w) return floatValue(INFINITY);
  for (auto w : {"-.inf", "-.Inf", "-.INF"})
    if (s == w) return floatValue(-INFINITY);
  for (auto w : {".nan", ".NaN", ".NAN"})
    if (s == w) return floatValue(NAN);
  char c = s[0];
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return json::Value(s);
  // Underscores are dropped only in this copy: 1_000 reads as 1000, but text that proves to be no
  // number is returned unchanged.
  std::string plain;
  for (char ch : s)
    if (ch != '_') plain += ch;
  json::Value v;
  // Integers come first because the float pattern also matches bare digits and would read 012 as
  // 12, not 10.
  if (parseGoInt(plain, &v)) return v;
  static const re2::RE2 kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (re2::RE2::FullMatch(plain, kFloat)) {
    // strtod sets errno on a range error but never clears it, so an old value would look like a
    // failure. Text out of range, such as 1e999, stays a string.
    errno = 0;
    double f = std::strtod(plain.c_str(), nullptr);
    if (errno == 0) return floatValue(f);
  }
  return json::Value(s);
}

// Running totals for one document, shared by reference through the whole recursion and never
// lowered. A node reached through ten aliases counts ten times, as each visit builds its own JSON
// copy; anchors nested seven deep and ten wide would expand to ten million leaves.
struct Budget {
  size_t nodes = 0;
  size_t scalar_bytes = 0;
};

Result<json::Value> convert(const YAML::Node& n, int depth, Budget& budget);

Result<json::Value> scalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  // yaml-cpp tags quoted and block scalars "!", so a quoted 12 or yes stays text. Tags other than
  // str and null are ignored, and the text decides the type.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::Value(text);
  if (tag == "tag:yaml.org,2002:null") return json::Value(nullptr);
  return resolvePlain(text);
}

// JSON keys are strings, so a key is typed like any scalar and then written back as text: an
// unquoted yes becomes "true" and 012 becomes "10". Null, sequence and map keys fail.
Result<std::string> keyText(const YAML::Node& k) {
  if (k.Type() == YAML::NodeType::Null)
    return Fail(
        "error converting YAML to JSON: unsupported map key of type: %!s(<nil>), key: <nil>");
  if (k.Type() != YAML::NodeType::Scalar)
    return Fail("error converting YAML to JSON: yaml: invalid map key");
  ASSIGN_OR_RETURN(json::Value v, scalar(k));
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null())
    return Fail(
        "error converting YAML to JSON: unsupported map key of type: %!s(<nil>), key: <nil>");
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number_float()) return json::FormatFloat(v.get<double>());
  return v.dump();
}

Result<json::Value> convert(const YAML::Node& n, int depth, Budget& budget) {
  // Aliases share nodes in yaml-cpp, so the walk is what expands them.
  if (++budget.nodes > kMaxManifestNodes || budget.scalar_bytes > kMaxManifestNodes * 1024)
    return Fail(kErrExcessiveAliasing);
  // The root is at depth 0, so a node at depth 400 still converts and one at 401 fails before
  // recursing further.
  if (depth > kMaxManifestDepth)
    return Fail(fmt::format("error converting YAML to JSON: yaml: exceeded max depth of {}",
                            kMaxManifestDepth));
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return json::Value(nullptr);
    case YAML::NodeType::Scalar: budget.scalar_bytes += n.Scalar().size(); return scalar(n);
    case YAML::NodeType::Sequence: {
      json::Value arr = json::Value::array();
      for (const auto& item : n) {
        ASSIGN_OR_RETURN(json::Value v, convert(item, depth + 1, budget));
        arr.push_back(std::move(v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      json::Value obj = json::Value::object();
      for (const auto& kv : n) {
        ASSIGN_OR_RETURN(std::string key, keyText(kv.first));
        ASSIGN_OR_RETURN(json::Value v, convert(kv.second, depth + 1, budget));
        // Different YAML keys can end as the same text, such as 1 and "1"; the later entry then
        // replaces the earlier.
        obj[key] = std::move(v);
      }
      return obj;
    }
  }
  return json::Value(nullptr);
}

// kubectl's YAMLReader: documents end at a line that begins with "---" and
// holds nothing else but a comment. A bad separator ends the stream with
// `error` after the documents before it.
struct Split {
  std::vector<std::string_view> docs;
  std::optional<Error> error;
};
Split splitYAML(std::string_view text) {
  Split out;
  std::vector<std::string_view>& docs = out.docs;
  size_t doc_start = 0, pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, next - pos);
    if (line.starts_with("---")) {
      std::string_view rest = line.substr(3);
      while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
      // Adds nothing for a leading separator or for two in a row. The piece is stored before the
      // separator is checked, so the document ahead of a bad separator is still decoded.
      if (pos > doc_start) docs.push_back(text.substr(doc_start, pos - doc_start));
      if (!rest.empty() && rest.front() != '#') {
        out.error = Error(fmt::format("invalid Yaml document separator: {}", rest));
        return out;
      }
      doc_start = next;
    }
    pos = next;
  }
  if (text.size() > doc_start) docs.push_back(text.substr(doc_start));
  return out;
}

// The extent of the JSON value at the start of `text` (white space already
// skipped): brackets counted outside strings. Parse checks the rest.
size_t jsonExtent(std::string_view text) {
  // In {"a":"}"}{"b":1} the brace inside the string is not counted, so the first extent is 9.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      // A closing bracket with none open also ends the value, at depth -1, so the result is at
      // least 1 and DecodeManifest's loop advances. Bracket kinds are not compared; that is left
      // to Parse.
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && isSpace(c))
      return i;
  }
  return text.size();
}

Status checkDocument(const json::Value& v) {
  if (v.is_object() || v.is_null()) return {};
  std::string_view word = v.is_array()     ? "array"
                          : v.is_string()  ? "string"
                          : v.is_boolean() ? "bool"
                                           : "number";
  return Fail(fmt::format(
      "json: cannot unmarshal {} into Go value of type map[string]interface {{}}", word));
}

}  // namespace

Result<json::Value> YAMLToJSON(std::string_view document) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(document));
  } catch (const YAML::DeepRecursion&) {
    // DeepRecursion derives from YAML::Exception, so its handler must come first. It reports the
    // same limit as convert, and the two guards read alike.
    return Fail(fmt::format("error converting YAML to JSON: yaml: exceeded max depth of {}",
                            kMaxManifestDepth));
  } catch (const YAML::Exception& e) {
    // Marks count lines from 0, and from the start of this document, not of the whole manifest.
    return Fail(
        fmt::format("error converting YAML to JSON: yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(fmt::format("error converting YAML to JSON: yaml: {}", e.what()));
  }
  Budget budget;
  try {
    return convert(root, 0, budget);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("error converting YAML to JSON: yaml: {}", e.msg));
  }
}

Result<std::vector<json::Value>> DecodeManifest(std::string_view text) {
  std::vector<json::Value> docs;
  auto fail = [&](const Error& cause) {
    return Fail(
        Error::Wrap(cause, fmt::format("failed to parse manifest document {}", docs.size() + 1)));
  };
  auto take = [&](json::Value v) -> Status {
    if (Status s = checkDocument(v); !s) return fail(s.error());
    // Null and {} are dropped without moving the number used in failures: after "a: 1" and a
    // comment-only document, a list fails as document 2.
    if (v.is_object() && !v.empty()) docs.push_back(std::move(v));
    return {};
  };
  size_t lead = 0;
  while (lead < text.size() && lead < kManifestSniffBytes && isSpace(text[lead])) ++lead;
  // Only an opening brace selects JSON. Text behind more white space than the sniff limit takes
  // the YAML route, which reads JSON as well.
  if (lead < text.size() && text[lead] == '{') {
    std::string_view rest = text.substr(lead);
    while (!rest.empty()) {
      size_t n = jsonExtent(rest);
      Result<json::Value> v = json::Parse(rest.substr(0, n));
      if (!v) return fail(v.error());
      RETURN_IF_ERROR(take(std::move(*v)));
      rest.remove_prefix(n);
      while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    }
  } else {
    Split parts = splitYAML(text);
    for (std::string_view part : parts.docs) {
      Result<json::Value> v = YAMLToJSON(part);
      if (!v) return fail(v.error());
      RETURN_IF_ERROR(take(std::move(*v)));
    }
    // Raised after the documents ahead of the bad separator, so a failure in one of them is
    // reported first.
    if (parts.error) return fail(*parts.error);
  }
  if (docs.empty()) return Fail("manifest contains no documents");
  return docs;
}

}  // namespace kestrova::lib::kube
