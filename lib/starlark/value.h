// Starlark values: a small handle (None, Bool, small Int and Float inline;
// everything else a shared heap object). Values are not thread-safe while
// mutable; a frozen value may be read from any thread.
//
//   Value list = MakeList({Value::Int(1), MakeString("a")});
//   std::string text = list.Repr();   // [1, "a"]
#ifndef KESTROVA_LIB_STARLARK_VALUE_H_
#define KESTROVA_LIB_STARLARK_VALUE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::starlark {

using base::Result;
using base::Status;

enum class ObjKind : uint8_t {
  kBigInt,
  kString,
  kList,
  kTuple,
  kDict,
  kFunction,
  kBuiltin,
  kRange,
  kHost
};

class Object {
 public:
  explicit Object(ObjKind k) : kind(k) {}
  virtual ~Object() = default;
  const ObjKind kind;
  bool frozen = false;
  bool tracked = false;  // watched by the cycle collector
};

class Value {
 public:
  enum class Kind : uint8_t { kNone, kBool, kInt, kFloat, kObject, kUnbound };

  Value() : kind_(Kind::kNone), i_(0) {}
  static Value None() { return Value(); }
  // Marks an unassigned variable; never seen by programs.
  static Value Unbound() {
    Value v;
    v.kind_ = Kind::kUnbound;
    return v;
  }
  bool IsUnbound() const { return kind_ == Kind::kUnbound; }
  static Value Bool(bool b) {
    Value v;
    v.kind_ = Kind::kBool;
    v.b_ = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind_ = Kind::kInt;
    v.i_ = i;
    return v;
  }
  static Value Float(double f) {
    Value v;
    v.kind_ = Kind::kFloat;
    v.f_ = f;
    return v;
  }
  static Value Obj(std::shared_ptr<Object> o) {
    Value v;
    v.kind_ = Kind::kObject;
    v.obj_ = std::move(o);
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsSmallInt() const { return kind_ == Kind::kInt; }
  bool IsInt() const { return kind_ == Kind::kInt || Is(ObjKind::kBigInt); }
  bool IsFloat() const { return kind_ == Kind::kFloat; }
  bool IsString() const { return Is(ObjKind::kString); }
  bool IsList() const { return Is(ObjKind::kList); }
  bool IsTuple() const { return Is(ObjKind::kTuple); }
  bool IsDict() const { return Is(ObjKind::kDict); }
  bool Is(ObjKind k) const { return kind_ == Kind::kObject && obj_->kind == k; }

  bool BoolValue() const { return b_; }
  int64_t SmallInt() const { return i_; }
  double FloatValue() const { return f_; }
  Object* object() const { return obj_.get(); }
  const std::shared_ptr<Object>& shared() const { return obj_; }
  template <typename T>
  T* As() const {
    return static_cast<T*>(obj_.get());
  }

  // The int as int64 when it is an Int within range.
  std::optional<int64_t> ToInt64() const;
  // The text of a String, else nullptr.
  const std::string* StringValue() const;

  // "NoneType", "bool", "int", "float", "string", "list", ...
  std::string Type() const;
  // str(x) and repr(x).
  std::string Str() const;
  std::string Repr() const;
  bool Truth() const;
  // Freezes this value and everything reachable from it.
  void Freeze() const;

 private:
  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    double f_;
  };
  std::shared_ptr<Object> obj_;
};

using StringDict = std::map<std::string, Value>;
using Kwargs = std::vector<std::pair<std::string, Value>>;

class Thread;

// Payload of a HostObject::SetField error for a field the type lacks.
struct NoSuchAttr {};

// The candidate nearest to `name` (case and underscores ignored, at most
// half of it mistyped), or "" when none is close.
std::string NearestName(std::string_view name, const std::vector<std::string>& candidates);

// A host function. Arguments arrive unpacked: positional then keyword.
using BuiltinFunction =
    std::function<Result<Value>(Thread&, std::span<const Value> args, const Kwargs& kwargs)>;

struct StringObj : Object {
  explicit StringObj(std::string s) : Object(ObjKind::kString), text(std::move(s)) {}
  std::string text;
  // hash() of the text once computed, 0 before; strings never change, so
  // any thread may fill it in.
  mutable std::atomic<uint32_t> hash{0};
};
// Containers hand their elements to a per-thread queue when destroyed, so a
// deeply nested value is released without recursion.
struct ListObj : Object {
  ListObj() : Object(ObjKind::kList) {}
  ~ListObj() override;
  std::vector<Value> elems;
  int iterating = 0;  // active for-loops over this list
};
struct TupleObj : Object {
  TupleObj() : Object(ObjKind::kTuple) {}
  ~TupleObj() override;
  std::vector<Value> elems;
};

// Insertion-ordered hash table.
struct DictObj : Object {
  DictObj() : Object(ObjKind::kDict) {}
  ~DictObj() override;
  struct Entry {
    Value key, value;
    uint32_t hash;
    bool live;
  };
  std::vector<Entry> entries;
  std::unordered_multimap<uint32_t, size_t> idx;  // hash -> entry
  size_t size = 0;
  int iterating = 0;
};

struct BuiltinObj : Object {
  BuiltinObj(std::string n, BuiltinFunction f, Value r = Value())
      : Object(ObjKind::kBuiltin), name(std::move(n)), fn(std::move(f)), recv(std::move(r)) {}
  std::string name;
  BuiltinFunction fn;
  Value recv;  // the receiver of a bound method, else None
  // Set for methods of built-in types: called with the receiver.
  Value (*method)(Thread&, const Value& recv, std::span<const Value>, const Kwargs&,
                  const std::string& name) = nullptr;
  // Set for the interpreter's own functions, which fail by throwing.
  Value (*native)(Thread&, std::span<const Value>, const Kwargs&) = nullptr;
};

// Application-defined values (modules, structs) derive from HostObject.
class HostObject : public Object {
 public:
  HostObject() : Object(ObjKind::kHost) {}
  virtual std::string TypeName() const = 0;
  virtual std::string String() const { return "<" + TypeName() + ">"; }
  virtual bool Truth() const { return true; }
  // Result<nullopt> means no such field.
  virtual Result<std::optional<Value>> Attr(const std::string& name) const {
    (void)name;
    return std::nullopt;
  }
  virtual std::vector<std::string> AttrNames() const { return {}; }
  // Set a field; only for types with settable fields. An error carrying a
  // NoSuchAttr payload gets a spelling hint from AttrNames.
  virtual Status SetField(const std::string& name, const Value& v) {
    (void)v;
    return base::Fail("can't assign to ." + name + " field of " + TypeName());
  }
  virtual Result<uint32_t> Hash() const { return base::Fail("unhashable: " + TypeName()); }
  // `x op y` ("+", "*", ...) with this value as x (this_left) or as y;
  // nullopt when the type does not define it.
  virtual Result<std::optional<Value>> Binary(std::string_view op, const Value& other,
                                              bool this_left) const {
    (void)op, (void)other, (void)this_left;
    return std::nullopt;
  }
  // Iteration; nullopt when the type is not iterable. The callback returns
  // false to stop.
  virtual bool Iterable() const { return false; }
  virtual void Iterate(const std::function<bool(const Value&)>& fn) const { (void)fn; }
  virtual void FreezeChildren() {}
};

Value MakeString(std::string s);
Value MakeList(std::vector<Value> elems);
Value MakeTuple(std::vector<Value> elems);
Value MakeDict();
Value MakeBuiltin(std::string name, BuiltinFunction fn);
// An Int from decimal text (any size); nullopt for bad text.
std::optional<Value> ParseInt(std::string_view decimal);

// Dictionary access; errors for unhashable keys and frozen or iterated dicts.
Result<std::optional<Value>> DictGet(const Value& dict, const Value& key);
Status DictSet(const Value& dict, const Value& key, const Value& value);
// Visits the live entries in insertion order.
void DictForEach(const Value& dict, const std::function<void(const Value&, const Value&)>& fn);

// Equality as the == operator; fails on too deep nesting.
Result<bool> Equal(const Value& x, const Value& y);

}  // namespace kestrova::lib::starlark

#endif  // KESTROVA_LIB_STARLARK_VALUE_H_
