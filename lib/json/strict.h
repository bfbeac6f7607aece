// Strict reading of records: a size cap, nothing but white space after the
// value, and members that the record does not declare refused with Go's
// `json: unknown field "x"` (DisallowUnknownFields), at every level of
// nested records, arrays and maps of records.
//
//   const json::Shape kRuntime = json::Shape::Record("cache.RuntimeDef",
//       {{"kind", json::Shape::String()}, {"ref", json::Shape::String()}});
//   ASSIGN_OR_RETURN(json::Value v, json::DecodeStrict(bytes, kRuntime, {.max_bytes = 1 << 20}));
//
// The result holds each record member under its declared name, however the
// text spelled it. Shapes are immutable and may be shared between threads.
#ifndef KESTROVA_LIB_JSON_STRICT_H_
#define KESTROVA_LIB_JSON_STRICT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::lib::json {

// What a value may hold. A JSON null is accepted for every shape (Go leaves
// the field at its zero value) and kept as null in the result.
class Shape {
 public:
  struct Member;

  // Anything; not looked into.
  static Shape Any();
  // Leaves whose JSON type is checked. Integer takes whole numbers that fit
  // a signed 64-bit integer.
  static Shape String();
  static Shape Bool();
  static Shape Number();
  static Shape Integer();
  // Any object (map[string]any).
  static Shape Object();
  // A record: only these members. `type_name` shows in type errors the way
  // Go names the struct ("cache.ServerDef").
  static Shape Record(std::string type_name, std::vector<Member> members);
  static Shape ArrayOf(Shape element);
  static Shape MapOf(Shape value);

  struct Node;
  const Node& node() const { return *node_; }

 private:
  explicit Shape(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Shape::Member {
  std::string name;
  Shape shape;
};

enum class NameMatch {
  // Go's default for records: an exact match first, else one that differs
  // only in the case of ASCII letters.
  kCaseInsensitive,
  kExact,
};

struct StrictOptions {
  // Input longer than this fails with size_message; 0 means no cap. Exactly
  // max_bytes is accepted.
  size_t max_bytes = 0;
  std::string size_message = "json: input exceeds size limit";
  NameMatch match = NameMatch::kCaseInsensitive;
  bool reject_unknown = true;
  // Anything but white space after the value fails: with trailing_message
  // when set, else Go's "invalid character 'x' after top-level value".
  bool reject_trailing = true;
  std::string trailing_message;
};

// The payload of an unknown-member error: the name as the text spelled it.
struct UnknownField {
  std::string name;
};

// Syntax errors read as Go's ("unexpected end of JSON input", "invalid
// character ..."); type errors as "json: cannot unmarshal string into Go
// struct field cache.ServerDef.servers.slug of type int64"; undeclared
// members as `json: unknown field "x"` with an UnknownField payload. The
// first failure in document order is reported.
base::Result<Value> DecodeStrict(std::string_view text, const Shape& shape,
                                 const StrictOptions& options = {});

}  // namespace kestrova::lib::json

#endif  // KESTROVA_LIB_JSON_STRICT_H_
