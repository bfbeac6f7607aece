/*
 * Splits a JSON object or array one level deep, leaving each value as text, and joins such texts
 * back into an object. The splitting functions run Check over the whole text first, then pick by
 * first byte with KindOf, and only then let internal::Parser cut out the pieces. ParseRawObject
 * copies the values into its map, while RawMembers and RawElements return views that are valid
 * only as long as the caller's text.
 */
#include "lib/json/raw.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json/parser_internal.h"

namespace kestrova::lib::json {

using base::Fail;
using base::Result;

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Null and object need no word of their own: ParseRawObject handles both before it asks for one.
const char* kindWord(RawKind k) {
  switch (k) {
    case RawKind::kBool: return "bool";
    case RawKind::kNumber: return "number";
    case RawKind::kString: return "string";
    case RawKind::kArray: return "array";
    default: return "value";
  }
}

}  // namespace

// Looks at one byte only, so "nope" gives kNull and "-x" gives kNumber; run Check first where
// validity matters.
RawKind KindOf(std::string_view raw) {
  raw = trimSpace(raw);
  if (raw.empty()) return RawKind::kInvalid;
  switch (raw.front()) {
    case 'n': return RawKind::kNull;
    case 't':
    case 'f': return RawKind::kBool;
    case '"': return RawKind::kString;
    case '[': return RawKind::kArray;
    case '{': return RawKind::kObject;
    default: break;
  }
  if (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) return RawKind::kNumber;
  return RawKind::kInvalid;
}

bool IsNull(std::string_view raw) { return trimSpace(raw) == "null"; }

Result<RawObject> ParseRawObject(std::string_view text) {
  // Syntax first: the whole text is checked before decoding.
  RETURN_IF_ERROR(Check(text));
  RawObject out;
  RawKind kind = KindOf(text);
  if (kind == RawKind::kNull) {
    out.null = true;
    return out;
  }
  if (kind != RawKind::kObject) {
    return Fail(std::string("json: cannot unmarshal ") + kindWord(kind) +
                " into Go value of type map[string]json.RawMessage");
  }
  internal::Parser p(text);
  std::vector<std::pair<std::string, std::string_view>> members;
  RETURN_IF_ERROR(p.ParseMembers(&members));
  for (auto& [name, raw] : members) out.members[std::move(name)] = std::string(raw);
  return out;
}

Result<std::string> EncodeRawObject(const RawObject& object, const WriteOptions& options) {
  std::string out;
  if (object.null) {
    out = "null";
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, raw] : object.members) {
      if (!first) out.push_back(',');
      first = false;
      out.append(Quote(name, options.escape_html));
      out.push_back(':');
      // Handled before Compact, which fails on an empty text because that is not valid JSON.
      if (raw.empty()) {
        out.append("null");
        continue;
      }
      auto compact = Compact(raw, options.escape_html);
      if (!compact) {
        return Fail(base::Wrap(compact.error(),
                               "json: error calling MarshalJSON for type json.RawMessage"));
      }
      out.append(*compact);
    }
    out.push_back('}');
  }
  if (options.indent) {
    ASSIGN_OR_RETURN(out, Indent(out));
  }
  // Added after Indent, so the newline ends both the compact and the indented form.
  if (options.trailing_newline) out.push_back('\n');
  return out;
}

Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view text) {
  RETURN_IF_ERROR(Check(text));
  // Unlike ParseRawObject, a null text is an error here.
  if (KindOf(text) != RawKind::kObject) return Fail("json: not an object");
  internal::Parser p(text);
  std::vector<std::pair<std::string, std::string_view>> members;
  RETURN_IF_ERROR(p.ParseMembers(&members));
  return members;
}

Result<std::vector<std::string_view>> RawElements(std::string_view text) {
  RETURN_IF_ERROR(Check(text));
  if (KindOf(text) != RawKind::kArray) return Fail("json: not an array");
  internal::Parser p(text);
  std::vector<std::string_view> elements;
  RETURN_IF_ERROR(p.ParseElements(&elements));
  return elements;
}

Result<Value> ParseValue(std::string_view raw) { return Parse(raw); }

}  // namespace kestrova::lib::json
