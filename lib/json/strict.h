// Reading records against a Shape that declares their members and types.
// Strict (the default) refuses undeclared members, caps the size, and wants
// nothing but white space after the value: members that the record does not
// declare are refused with `json: unknown field "x"`, at every level of
// nested records, arrays and maps of records.
//
//   const json::Shape kRuntime = json::Shape::Record("cache.RuntimeDef",
//       {{"kind", json::Shape::String()}, {"ref", json::Shape::String()}});
//   ASSIGN_OR_RETURN(json::Value v, json::DecodeStrict(bytes, kRuntime, {.max_bytes = 1 << 20}));
//
// Lenient (Lenient()) is for platform replies: members
// the record does not declare are skipped (still checked as JSON), a null
// member reads as an absent one, and a member of the wrong type
// fails with its path from the top, e.g. "json: cannot unmarshal string into
// Go struct field Candidate.result.candidates.rank of type int":
//
//   ASSIGN_OR_RETURN(json::OrderedValue reply, json::DecodeOrdered(body, kReplyShape,
//   json::Lenient())); bool on = reply.value("tool_input", false);  // absent or null: false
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

// What a value may hold. A JSON null is accepted for every shape (the
// field stays at its zero value) and kept as null in the result unless
// StrictOptions::null_as_absent.
class Shape {
 public:
  struct Member;

  // Anything; not looked into.
  static Shape Any();
  // Leaves whose JSON type is checked. Integer takes whole numbers that fit
  // a signed 64-bit integer. `type_name` is the type that type errors
  // name ("int" for an int field, "toolrouter.Status" for a named string).
  static Shape String(std::string type_name = "string");
  static Shape Bool(std::string type_name = "bool");
  static Shape Number(std::string type_name = "float64");
  static Shape Integer(std::string type_name = "int64");
  // Any object (map[string]any).
  static Shape Object(std::string type_name = "map[string]interface {}");
  // A record of these members. `type_name` is the record's type, package
  // included ("cache.ServerDef"); errors about a member name the
  // struct without its package ("ServerDef.servers.slug").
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
  // The default for records: an exact match first, else one that differs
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
  // false: members a record does not declare are skipped, at every level.
  bool reject_unknown = true;
  // Anything but white space after the value fails: with trailing_message
  // when set, else "invalid character 'x' after top-level value". false
  // reads one value from a stream and leaves what follows unread.
  bool reject_trailing = true;
  std::string trailing_message;
  // A field that reads null stays at its zero value. false keeps each
  // null in the result; true leaves a null record member out (as if absent)
  // and reads a null where a record is expected as {}, so that
  // value("member", default) with a default of the declared type is safe.
  bool null_as_absent = false;
};

// The lenient mode: unknown members skipped, trailing content refused,
// nulls as absent. Set
// reject_trailing = false on the result for a reply read as one value of a
// stream, and max_bytes for a cap.
StrictOptions Lenient();

// The payload of an unknown-member error: the name as the text spelled it.
struct UnknownField {
  std::string name;
};

// Syntax errors read as Parse's ("unexpected end of JSON input", "invalid
// character ..."); type errors as "json: cannot unmarshal string into Go
// struct field ServerDef.servers.slug of type int64" (or "... into Go value
// of type cache.ConfigBundle" for the value itself); undeclared members as
// `json: unknown field "x"` with an UnknownField payload. The whole text is
// checked as JSON first; then the first failure in document order is
// reported.
base::Result<Value> DecodeStrict(std::string_view text, const Shape& shape,
                                 const StrictOptions& options = {});
// The same, keeping members in document order (Any and Object members as
// ParseOrdered reads them; a MapOf's entries sorted by name, as maps are
// written), for replies whose parts are passed on as they came.
base::Result<OrderedValue> DecodeOrdered(std::string_view text, const Shape& shape,
                                         const StrictOptions& options = {});

}  // namespace kestrova::lib::json

#endif  // KESTROVA_LIB_JSON_STRICT_H_
