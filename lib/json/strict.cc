/*
 * Decodes JSON text against a tree of Shape nodes, for both the sorted and the ordered value type.
 * decode makes a first pass that checks size, syntax and trailing content, then hands the bare
 * value to a Walker, which makes a second pass with one cursor and builds the result. walk picks
 * the work by the node's kind and calls itself for elements and members; record matches names and
 * tracks the position that typeError prints. Because the first pass runs to its end before the
 * second starts, syntax errors win over unknown members and type mismatches.
 */
#include "lib/json/strict.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/json/parser_internal.h"
#include "lib/json/raw.h"

namespace kestrova::lib::json {

using base::Error;
using base::Fail;
using base::Result;

enum class ShapeKind { kAny, kString, kBool, kNumber, kInteger, kObject, kRecord, kArray, kMap };

// `kind` decides which of the later fields are filled. Finished nodes are held through pointers to
// const, so copies of a Shape share one tree and none of them can change it.
struct Shape::Node {
  ShapeKind kind = ShapeKind::kAny;
  std::string type_name;
  std::vector<Member> members;          // kRecord
  std::shared_ptr<const Node> element;  // kArray, kMap
};

namespace {

std::shared_ptr<const Shape::Node> leaf(ShapeKind kind, std::string type_name) {
  auto n = std::make_shared<Shape::Node>();
  n->kind = kind;
  n->type_name = std::move(type_name);
  return n;
}

// Folds only A to Z; other bytes, such as those of accented letters in UTF-8, have to match
// exactly. The length check comes first because the loop indexes both texts by the size of `a`.
bool asciiFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The record's type name without its package ("cache.ServerDef" gives "ServerDef").
std::string_view unqualified(std::string_view type_name) {
  size_t dot = type_name.rfind('.');
  return dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);
}

// The two readers return different types, so the choice must be made with `if constexpr`; a plain
// `if` would not compile.
template <typename J>
Result<J> parseAs(std::string_view raw) {
  if constexpr (std::is_same_v<J, OrderedValue>) {
    return ParseOrdered(raw);
  } else {
    return Parse(raw);
  }
}

// One byte is enough to tell the kind because the text has already passed a syntax check: a `t`
// here can only begin `true`.
RawKind kindOf(char c) {
  switch (c) {
    case 'n': return RawKind::kNull;
    case 't':
    case 'f': return RawKind::kBool;
    case '"': return RawKind::kString;
    case '[': return RawKind::kArray;
    case '{': return RawKind::kObject;
    default: return (c == '-' || (c >= '0' && c <= '9')) ? RawKind::kNumber : RawKind::kInvalid;
  }
}

// One pass over a text already found valid: the parser's cursor moves
// through each value once, whatever the depth of the shape.
template <typename J>
class Walker {
 public:
  // Keeps a reference to the options, not a copy, so they must outlive the walker.
  Walker(std::string_view text, const StrictOptions& o) : p_(text), o_(o) {}

  // Reads the value at the cursor and leaves the cursor just past it, which the loops over
  // elements and members depend on. Each recursive call goes one node down the shape, so its depth
  // is bounded by the shape and not by the text.
  Result<J> walk(const Shape::Node& shape) {
    p_.SkipSpace();
    if (p_.AtEnd()) return Fail("unexpected end of JSON input");
    char first = p_.Peek();
    RawKind kind = kindOf(first);
    // Null is handled before the shape is looked at, so no shape rejects it. The value still has
    // to be skipped, or the caller's next() would find `n` where it expects a comma or a close.
    if (kind == RawKind::kNull) {
      RETURN_IF_ERROR(p_.SkipValue());
      if (o_.null_as_absent && shape.kind == ShapeKind::kRecord) return J::object();
      return J(nullptr);
    }
    switch (shape.kind) {
      case ShapeKind::kAny: return here();
      case ShapeKind::kString: {
        if (kind != RawKind::kString) return typeError(word(kind), shape);
        std::string s;
        RETURN_IF_ERROR(p_.ReadString(&s));
        return J(std::move(s));
      }
      case ShapeKind::kBool:
        if (kind != RawKind::kBool) return typeError(word(kind), shape);
        RETURN_IF_ERROR(p_.SkipValue());
        return J(first == 't');
      case ShapeKind::kNumber: {
        if (kind != RawKind::kNumber) return typeError(word(kind), shape);
        std::string_view span;
        bool integral = false;
        RETURN_IF_ERROR(p_.ReadNumber(&span, &integral));
        // `d` serves only to test the range: `-1e400` fails here with its member path. The result
        // comes from reading the span again, so a number looks the same as one read by Parse or
        // ParseOrdered.
        double d = 0;
        if (!internal::ParseFloat64(span, &d))
          return typeError("number " + std::string(span), shape);
        return parseAs<J>(span);
      }
      case ShapeKind::kInteger: {
        if (kind != RawKind::kNumber) return typeError(word(kind), shape);
        std::string_view span;
        bool integral = false;
        RETURN_IF_ERROR(p_.ReadNumber(&span, &integral));
        int64_t i = 0;
        // Both conditions are needed. For `3.5` from_chars succeeds with 3 but stops at the dot,
        // so the end pointer differs; `9223372036854775808` is read to its end but sets an
        // out-of-range error. `1e3` is refused as well, since reading stops at the `e`.
        auto r = std::from_chars(span.data(), span.data() + span.size(), i);
        if (r.ec != std::errc() || r.ptr != span.data() + span.size()) {
          return typeError("number " + std::string(span), shape);
        }
        return J(i);
      }
      case ShapeKind::kObject:
        if (kind != RawKind::kObject) return typeError(word(kind), shape);
        return here();
      case ShapeKind::kRecord:
        if (kind != RawKind::kObject) return typeError(word(kind), shape);
        return record(shape);
      case ShapeKind::kArray: {
        if (kind != RawKind::kArray) return typeError(word(kind), shape);
        J out = J::array();
        auto& elements = out.template get_ref<typename J::array_t&>();
        p_.Advance();  // '['
        // For `[1,2]`, open sees `1` and leaves it, next takes the comma and returns true, then
        // takes the `]` and returns false. For `[]`, open takes the close itself and the body does
        // not run.
        for (bool more = open(']'); more; more = next()) {
          ASSIGN_OR_RETURN(J v, walk(*shape.element));
          elements.push_back(std::move(v));
        }
        return out;
      }
      case ShapeKind::kMap: {
        if (kind != RawKind::kObject) return typeError(word(kind), shape);
        std::vector<std::pair<std::string, J>> entries;
        p_.Advance();  // '{'
        for (bool more = open('}'); more; more = next()) {
          std::string name;
          RETURN_IF_ERROR(name_(&name));
          // Neither the map key nor, for arrays, the index is added to fields_, so a wrong type
          // under `scores` is reported at `scores` whatever the key was.
          ASSIGN_OR_RETURN(J v, walk(*shape.element));
          entries.emplace_back(std::move(name), std::move(v));
        }
        // Sorted by name, a repeated name taking its last value, as a map.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        J out = J::object();
        auto& o = out.template get_ref<typename J::object_t&>();
        for (size_t k = 0; k < entries.size(); ++k) {
          // With `{"b":1,"a":0.5,"b":2}` the sorted entries are a, b=1, b=2, and b=1 is passed
          // over because the next name equals it. This needs the stable sort, which keeps equal
          // names in text order.
          if (k + 1 < entries.size() && entries[k + 1].first == entries[k].first) continue;
          // Names arrive sorted and distinct: appended without a lookup.
          if constexpr (std::is_same_v<J, OrderedValue>) {
            // The ordered object of nlohmann is a vector of pairs whose own emplace scans the
            // entries for the name, which would cost quadratic time on a large map.
            static_cast<typename J::object_t::Container&>(o).emplace_back(
                std::move(entries[k].first), std::move(entries[k].second));
          } else {
            // Since names arrive in ascending order, the end is the right hint and each insertion
            // takes amortized constant time.
            o.emplace_hint(o.end(), std::move(entries[k].first), std::move(entries[k].second));
          }
        }
        return out;
      }
    }
    return Fail("internal: unknown shape");
  }

 private:
  // After '[' or '{': true when a first element follows.
  bool open(char close) {
    p_.SkipSpace();
    if (!p_.AtEnd() && p_.Peek() == close) {
      p_.Advance();
      return false;
    }
    return true;
  }
  // After an element: true past a ',', false past the close (the text is
  // valid, so it holds one or the other).
  bool next() {
    p_.SkipSpace();
    if (p_.AtEnd()) return false;
    char c = p_.Peek();
    p_.Advance();
    return c == ',';
  }
  // A member's name and the colon after it.
  base::Status name_(std::string* name) {
    p_.SkipSpace();
    RETURN_IF_ERROR(p_.ReadString(name));
    p_.SkipSpace();
    if (p_.AtEnd() || p_.Peek() != ':') return Fail(p_.Invalid("after object key"));
    p_.Advance();
    return base::Ok();
  }
  // The value at the cursor as ParseOrdered or Parse reads it. A number
  // beyond a float64 fails here with no member path, as it is reported for
  // an untyped or map value.
  Result<J> here() {
    J v;
    // A number out of range is reported here and not through the returned status, so both must be
    // checked; without the second test such a number would pass as a good value.
    std::optional<Error> range_error;
    RETURN_IF_ERROR(p_.ParseValue(&v, &range_error));
    if (range_error) return Fail(*range_error);
    return v;
  }

  static std::string word(RawKind k) {
    switch (k) {
      case RawKind::kBool: return "bool";
      case RawKind::kNumber: return "number";
      case RawKind::kString: return "string";
      case RawKind::kArray: return "array";
      case RawKind::kObject: return "object";
      default: return "value";
    }
  }

  // An empty struct_name_ means no record member is being read, so only the type is named.
  // Otherwise, with struct_name_ `Candidate` and fields_ result, candidates, rank, the message
  // says `Candidate.result.candidates.rank`.
  std::unexpected<Error> typeError(const std::string& value, const Shape::Node& shape) const {
    if (struct_name_.empty()) {
      return Fail("json: cannot unmarshal " + value + " into Go value of type " + shape.type_name);
    }
    std::string path;
    for (const auto& f : fields_) path += (path.empty() ? "" : ".") + f;
    return Fail("json: cannot unmarshal " + value + " into Go struct field " + struct_name_ + "." +
                path + " of type " + shape.type_name);
  }

  // Exact matches get a full pass of their own, so a member declared earlier that differs only in
  // case cannot take a name that another member matches exactly.
  const Shape::Member* find(const Shape::Node& record, std::string_view name) const {
    for (const auto& m : record.members) {
      if (m.name == name) return &m;
    }
    if (o_.match == NameMatch::kExact) return nullptr;
    for (const auto& m : record.members) {
      if (asciiFoldEqual(m.name, name)) return &m;
    }
    return nullptr;
  }

  Result<J> record(const Shape::Node& shape) {
    J out = J::object();
    p_.Advance();  // '{'
    for (bool more = open('}'); more; more = next()) {
      std::string name;
      RETURN_IF_ERROR(name_(&name));
      const Shape::Member* m = find(shape, name);
      if (m == nullptr) {
        if (o_.reject_unknown) {
          return Fail(
              Error::WithPayload("json: unknown field " + base::Quote(name), UnknownField{name}));
        }
        RETURN_IF_ERROR(p_.SkipValue());
        continue;
      }
      // While a member is read, struct_name_ holds the record that declares it; nested records
      // replace it in turn. The result is kept in `v` and tested only after both fields are
      // restored, so an error return leaves them as they were.
      std::string saved_struct = std::move(struct_name_);
      struct_name_ = std::string(unqualified(shape.type_name));
      fields_.push_back(m->name);
      auto v = walk(m->shape.node());
      fields_.pop_back();
      struct_name_ = std::move(saved_struct);
      if (!v) return Fail(v.error());
      // Later spellings of one member win; a null one undoes an earlier one.
      if (o_.null_as_absent && v->is_null()) {
        out.erase(m->name);
        continue;
      }
      // Stored under the declared name, so `version` and `VERSION` share one entry. In an ordered
      // result, a repeat replaces the value and keeps the place of the first.
      out[m->name] = std::move(*v);
    }
    return out;
  }

  internal::Parser p_;
  const StrictOptions& o_;
  std::string struct_name_;
  // Declared names of the members being read, outermost first; record pushes and pops them in
  // pairs.
  std::vector<std::string> fields_;
};

// `text` is the caller's memory and has to stay valid for the whole call, since the walker reads a
// part of it.
template <typename J>
Result<J> decode(std::string_view text, const Shape& shape, const StrictOptions& options) {
  // The cap is tested before any parsing and counts the whole text, blanks included.
  if (options.max_bytes > 0 && text.size() > options.max_bytes) return Fail(options.size_message);
  internal::Parser p(text);
  p.SkipSpace();
  size_t start = p.Pos();
  RETURN_IF_ERROR(p.SkipValue());
  // For `  {} x`, start is 2 and the cursor stands at 4 after the value, so the walker gets just
  // `{}`. The span is taken before the trailing check, which moves the cursor on.
  std::string_view value = text.substr(start, p.Pos() - start);
  if (options.reject_trailing) {
    p.SkipSpace();
    if (!p.AtEnd()) {
      if (!options.trailing_message.empty()) return Fail(options.trailing_message);
      return Fail(p.Invalid("after top-level value"));
    }
  }
  Walker<J> w(value, options);
  return w.walk(shape.node());
}

}  // namespace

// No type error names this shape directly, because walk accepts any value for it; the name shows
// up inside derived ones such as `[]interface {}`.
Shape Shape::Any() { return Shape(leaf(ShapeKind::kAny, "interface {}")); }
Shape Shape::String(std::string type_name) {
  return Shape(leaf(ShapeKind::kString, std::move(type_name)));
}
Shape Shape::Bool(std::string type_name) {
  return Shape(leaf(ShapeKind::kBool, std::move(type_name)));
}
Shape Shape::Number(std::string type_name) {
  return Shape(leaf(ShapeKind::kNumber, std::move(type_name)));
}
Shape Shape::Integer(std::string type_name) {
  return Shape(leaf(ShapeKind::kInteger, std::move(type_name)));
}
Shape Shape::Object(std::string type_name) {
  return Shape(leaf(ShapeKind::kObject, std::move(type_name)));
}

Shape Shape::Record(std::string type_name, std::vector<Member> members) {
  auto n = std::make_shared<Node>();
  n->kind = ShapeKind::kRecord;
  n->type_name = std::move(type_name);
  n->members = std::move(members);
  return Shape(std::move(n));
}

Shape Shape::ArrayOf(Shape element) {
  auto n = std::make_shared<Node>();
  n->kind = ShapeKind::kArray;
  // Names build up from the inside: an array of arrays of Number() is called `[][]float64`.
  n->type_name = "[]" + element.node().type_name;
  // Shares the element's node, which keeps it alive after the `element` argument is gone.
  n->element = element.node_;
  return Shape(std::move(n));
}

Shape Shape::MapOf(Shape value) {
  auto n = std::make_shared<Node>();
  n->kind = ShapeKind::kMap;
  n->type_name = "map[string]" + value.node().type_name;
  n->element = value.node_;
  return Shape(std::move(n));
}

StrictOptions Lenient() { return {.reject_unknown = false, .null_as_absent = true}; }

Result<Value> DecodeStrict(std::string_view text, const Shape& shape,
                           const StrictOptions& options) {
  return decode<Value>(text, shape, options);
}

Result<OrderedValue> DecodeOrdered(std::string_view text, const Shape& shape,
                                   const StrictOptions& options) {
  return decode<OrderedValue>(text, shape, options);
}

}  // namespace kestrova::lib::json
