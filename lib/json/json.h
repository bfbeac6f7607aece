// JSON texts in the one form the system writes and reads: compact or
// indented by two spaces, HTML-safe escapes, numbers in their shortest form.
// nlohmann values are the in-memory form: `Value` (nlohmann::json) keeps
// object members sorted by byte, as maps are written; `OrderedValue`
// (nlohmann::ordered_json) keeps them in insertion order, as records are.
//
//   ASSIGN_OR_RETURN(std::string text, json::Marshal(record));        // {"b":1,"a":"\u003c"}
//   ASSIGN_OR_RETURN(json::Value v, json::Parse(R"({"a":[1,2.5]})"));
//
// This header only forward-declares nlohmann; include <nlohmann/json.hpp>
// where values are built or read. Every function is thread-safe.
#ifndef KESTROVA_LIB_JSON_JSON_H_
#define KESTROVA_LIB_JSON_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/result.h"

namespace kestrova::lib::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

struct WriteOptions {
  // The default: "<", ">" and "&" written as \u003c, \u003e, \u0026.
  // false writes them as they are. U+2028 and U+2029 are
  // escaped either way.
  bool escape_html = true;
  // Each member and element on a line of its own, indented by two spaces.
  bool indent = false;
  // A line feed after the value.
  bool trailing_newline = false;
  // Sort the members of every object by byte, whatever order the value
  // holds them in (for an OrderedValue that stands for a map).
  bool sort_keys = false;
  // Write every number as a float64 would be written (as values decoded
  // without a type hold them): 1.0 and 1 both give 1, integers beyond 2^53 lose precision.
  bool float64_numbers = false;
};

// Compact and HTML-safe. Fails for NaN and infinities with
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
base::Result<std::string> Marshal(const Value& v);
base::Result<std::string> Marshal(const OrderedValue& v);
// As Marshal, one member or element per line, indented by two spaces.
base::Result<std::string> MarshalIndent(const Value& v);
base::Result<std::string> MarshalIndent(const OrderedValue& v);
base::Result<std::string> Write(const Value& v, const WriteOptions& options);
base::Result<std::string> Write(const OrderedValue& v, const WriteOptions& options);

// The one compact form that stores write and hash: Marshal's bytes (members
// in the value's order, so build records as OrderedValue and maps as Value;
// HTML-safe; U+2028/U+2029 escaped; invalid UTF-8 as \ufffd).
base::Result<std::string> Canonical(const Value& v);
base::Result<std::string> Canonical(const OrderedValue& v);

// s as a JSON string literal, quotes included, escaped as Marshal escapes it.
std::string Quote(std::string_view s, bool escape_html = true);
// A float64's number text: shortest round trip, exponent form below 1e-6
// and from 1e21 on ("1e+21", "1e-7"). Fails for NaN and infinities.
base::Result<std::string> FormatFloat(double f);

// Reads exactly one value (white space around it allowed). Errors read
// "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value".
// Repeated member names: the last wins (in an OrderedValue, at the place of
// the first). Invalid UTF-8 and lone surrogate escapes inside strings are
// accepted and become U+FFFD. Nesting deeper than 10,000 fails with
// "invalid character '[' exceeded max depth"; a number beyond a float64
// fails with "json: cannot unmarshal number 1e400 into Go value of type
// float64", but only once the whole text is found valid: syntax is
// checked first. "-0" reads as a float negative zero. Neither reading nor
// writing recurses, so any thread's stack will do; input size is the
// caller's to cap.
base::Result<Value> Parse(std::string_view text);
base::Result<OrderedValue> ParseOrdered(std::string_view text);
// Checks that text holds exactly one valid value; the error as Parse's.
base::Status Check(std::string_view text);
// As Check, with nesting deeper than max_depth failing as Parse's does past
// 10,000. Copying or comparing a parsed value recurses once per level, so a
// reader whose values are copied bounds outside input well below that.
base::Status CheckDepth(std::string_view text, int max_depth);

// Compact or Indent a text holding one valid value: white
// space outside strings removed (or laid out), member order, duplicates and
// number texts kept. Compact with escape_html escapes as Marshal does for
// raw values. The result has no white space before or after the value.
base::Result<std::string> Compact(std::string_view text, bool escape_html = false);
base::Result<std::string> Indent(std::string_view text, std::string_view prefix = "",
                                 std::string_view indent = "  ");

}  // namespace kestrova::lib::json

#endif  // KESTROVA_LIB_JSON_JSON_H_
