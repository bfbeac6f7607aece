// Internals shared by the interpreter's files: the syntax tree, heap types
// that the public header keeps opaque, and the operators. Inside the
// interpreter a failure is thrown as StarlarkError and turned into an Error
// at the public entry points.
#ifndef KESTROVA_LIB_STARLARK_INTERNAL_H_
#define KESTROVA_LIB_STARLARK_INTERNAL_H_

#include <gmp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/starlark/starlark.h"
#include "lib/starlark/value.h"

namespace kestrova::lib::starlark::internal {

struct Pos {
  int line = 0, col = 0;
};

// A run-time fault. `stack` fills in as the error unwinds through calls.
struct StarlarkError {
  std::string msg;
  std::vector<CallFrame> stack;  // innermost first while unwinding
  bool cancelled = false;
  // Raised on entry to a function (recursion, arguments): the text's
  // position is the call site, not the callee's frame.
  bool at_entry = false;
};
[[noreturn]] void Throw(std::string msg);

// A compile-time fault.
struct SyntaxError {
  Pos pos;
  std::string msg;
};

struct BigIntObj : Object {
  BigIntObj() : Object(ObjKind::kBigInt) { mpz_init(z); }
  ~BigIntObj() override { mpz_clear(z); }
  mpz_t z;
};
// Normalises: small when it fits in int64.
Value IntFromMpz(const mpz_t z);
void IntToMpz(const Value& v, mpz_t out);  // out must be initialised

struct RangeObj : Object {
  RangeObj(int64_t a, int64_t b, int64_t s) : Object(ObjKind::kRange), start(a), stop(b), step(s) {}
  int64_t start, stop, step;
  int64_t Len() const;
  int64_t At(int64_t i) const { return start + i * step; }
};

// ---- syntax tree ----

enum class Tok {
  kEOF,
  kNewline,
  kIndent,
  kOutdent,
  kIdent,
  kInt,
  kFloat,
  kString,
  kBytes,
  // punctuation
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kSlashSlash,
  kPercent,
  kAmp,
  kPipe,
  kCaret,
  kLtLt,
  kGtGt,
  kTilde,
  kDot,
  kComma,
  kEq,
  kSemi,
  kColon,
  kLParen,
  kRParen,
  kLBrack,
  kRBrack,
  kLBrace,
  kRBrace,
  kLt,
  kGt,
  kGe,
  kLe,
  kEqEq,
  kNe,
  kPlusEq,
  kMinusEq,
  kStarEq,
  kSlashEq,
  kSlashSlashEq,
  kPercentEq,
  kAmpEq,
  kPipeEq,
  kCaretEq,
  kLtLtEq,
  kGtGtEq,
  kStarStar,
  // keywords
  kAnd,
  kBreak,
  kContinue,
  kDef,
  kElif,
  kElse,
  kFor,
  kIf,
  kIn,
  kLambda,
  kLoad,
  kNot,
  kNotIn,
  kOr,
  kPass,
  kReturn,
  kWhile,
};
const char* TokText(Tok t);

enum class Scope : uint8_t { kUndefined, kLocal, kCell, kFree, kGlobal, kPredeclared, kUniversal };

struct Binding {
  Scope scope = Scope::kUndefined;
  int index = 0;
};

struct FuncDecl;
struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;

enum class EK {
  kIdent,
  kLiteral,
  kList,
  kTuple,
  kDict,
  kUnary,
  kBinary,
  kCond,
  kIndex,
  kSlice,
  kDot,
  kCall,
  kLambda,
  kComp,
  kParen,
};

struct Arg {
  enum Kind { kPos, kNamed, kStar, kStarStar } kind = kPos;
  std::string name;
  ExprPtr value;
};

struct Clause {
  bool is_if = false;
  ExprPtr target;  // for-clause vars
  ExprPtr expr;    // iterable or condition
  Pos pos;
};

struct Expr {
  EK kind;
  Pos pos;
  Tok op = Tok::kEOF;
  std::string name;  // identifier, field name
  Binding bind;
  Value lit;
  ExprPtr x, y, z, w;
  std::vector<ExprPtr> elems;  // list/tuple; dict: key, value pairs
  std::vector<Pos> colons;     // dict and dict comprehension: each entry's ':'
  std::vector<Arg> args;
  Pos rparen;
  std::shared_ptr<FuncDecl> fn;  // lambda
  bool dict_comp = false;
  std::vector<Clause> clauses;
};

struct Param {
  enum Kind { kNormal, kStar, kStarStar, kBareStar } kind = kNormal;
  std::string name;
  Pos pos;
  ExprPtr dflt;
};

enum class SK {
  kExpr,
  kAssign,
  kAugAssign,
  kDef,
  kIf,
  kFor,
  kWhile,
  kReturn,
  kBreak,
  kContinue,
  kPass,
  kLoad
};

struct Stmt {
  SK kind;
  Pos pos;
  Tok op = Tok::kEOF;
  ExprPtr lhs, rhs;
  std::vector<StmtPtr> body, orelse;
  std::shared_ptr<FuncDecl> fn;
  // load
  std::string module;
  std::vector<std::pair<Expr*, std::string>> loads;  // local ident, name in module
  std::vector<ExprPtr> load_idents;
};

struct FuncDecl {
  std::string name;
  Pos pos;
  std::vector<Param> params;
  std::vector<StmtPtr> body;
  ExprPtr lambda_body;  // for lambdas
  // Filled by the resolver.
  int num_locals = 0;
  std::vector<std::string> local_names;
  std::vector<bool> local_is_cell;
  std::vector<Binding> freevars;  // how the enclosing function reaches each
  std::vector<std::string> free_names;
  int num_params = 0;  // named parameters (normal + keyword-only)
  int num_kwonly = 0;
  bool has_varargs = false, has_kwargs = false;
  std::vector<int> param_slot;  // local slot of each named param, then *args, **kwargs
  // Where the frame stands before the body runs, as the reference reports
  // a fault in binding the arguments: the first variable the body reads,
  // when that is the first thing it does, else the def or lambda.
  Pos entry;
};

struct File {
  std::string name;
  std::vector<StmtPtr> stmts;
  std::shared_ptr<FuncDecl> toplevel;  // locals of top-level comprehensions
  std::vector<std::string> globals;
  std::vector<bool> global_is_load;           // bound by load: file-local
  std::vector<std::string> predeclared_used;  // by Binding index
};

// Parses a file or a lone expression (wrapped as one expression statement).
std::unique_ptr<File> Parse(std::string filename, std::string_view src, bool expr_only);
// Binds every identifier; throws the first SyntaxError by position.
void Resolve(File& file, const StringDict& predeclared);
// Every fault, in order of position, with the universe given by `universal`.
std::vector<SyntaxError> ResolveAll(File& file, const StringDict& predeclared,
                                    const std::function<bool(const std::string&)>& universal);
bool IsUniversal(const std::string& name);
// Queues a dying container's elements for release (see ListObj).
void ReleaseLater(Value& v);
void ReleaseLater(std::vector<Value>& elems);
std::vector<std::string> UniversalNames();

// ---- values ----

struct Cell : Object {
  Cell() : Object(ObjKind::kHost) {}
  ~Cell() override;
  Value v;
};

struct Module;
struct FunctionObj : Object {
  FunctionObj() : Object(ObjKind::kFunction) {}
  ~FunctionObj() override;
  std::shared_ptr<FuncDecl> decl;
  std::shared_ptr<File> file;  // keeps the tree alive
  std::shared_ptr<Module> module;
  std::vector<Value> defaults;  // one per named parameter; unset = required
  std::vector<bool> has_default;
  std::vector<std::shared_ptr<Cell>> free;
};

struct Module {
  std::string filename;
  std::vector<Value> globals;
  std::vector<bool> defined;
  std::vector<std::string> names;
  std::vector<bool> is_load;
  // The predeclared values the file uses, copied at compile time: functions
  // may run after the caller's dict is gone.
  std::vector<Value> predeclared;
};

// Cycles through modules (a function holds its module, whose globals hold
// the function) are broken by a collector (collect.cc). Compile tracks each
// module with globals; each public entry point runs inside a RunScope, and
// the outermost one to end, or a Thread's end, collects what is unreachable.
void TrackModule(const std::shared_ptr<Module>& m);
class RunScope {
 public:
  RunScope();
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
};
// Collects now unless a run is active anywhere (a Thread's end).
void CollectCycles();
void TrackObject(const std::shared_ptr<Object>& o);
// Whether a value may hold references back to what holds it.
inline bool CanHoldRefs(const Value& v) {
  if (v.kind() != Value::Kind::kObject) return false;
  switch (v.object()->kind) {
    case ObjKind::kList:
    case ObjKind::kTuple:
    case ObjKind::kDict:
    case ObjKind::kFunction:
    case ObjKind::kBuiltin: return true;
    default: return false;
  }
}
// A list, dict or cell that a program stores into may close a cycle; the
// collector watches it from then on. New containers filled as they are
// built cannot, so only changes to existing ones call these.
inline void NoteStore(const Value& container, const Value& v) {
  if (CanHoldRefs(v) && !container.object()->tracked) TrackObject(container.shared());
}
inline void NoteStores(const Value& container) {
  if (!container.object()->tracked) TrackObject(container.shared());
}

const Value& Universal(const std::string& name);  // None value if absent
// The universe by slot: -1 for a name it lacks.
int UniversalIndex(const std::string& name);
const Value& UniversalAt(int index);

uint32_t Hash(const Value& v);  // throws for unhashable
bool Eq(const Value& x, const Value& y, int depth = 0);
// Ordered comparison for <, <=, >, >=; throws when not comparable.
int Cmp(const Value& x, const Value& y, int depth = 0, Tok op = Tok::kLt);
// Nesting beyond this fails a comparison, which also stops cycles.
inline constexpr int kMaxCompareDepth = 100;
bool CompareOp(Tok op, const Value& x, const Value& y);
Value Binary(Thread& t, Tok op, const Value& x, const Value& y);
Value Unary(Tok op, const Value& x);
bool Contains(const Value& container, const Value& x);
Value Index(const Value& x, const Value& i);
// "list index 5 out of range [-3:2]", or "...: empty list".
[[noreturn]] void ThrowOutOfRange(const Value& i, int64_t n, const Value& x);
Value SliceOf(Thread& t, const Value& x, const Value& lo, const Value& hi, const Value& step);
void SetIndex(const Value& x, const Value& i, const Value& v);
Value GetAttr(Thread& t, const Value& x, const std::string& name);
std::vector<std::string> AttrNames(const Value& x);
// Calls fn for each element; throws for non-iterables. Marks lists and dicts
// as iterated so they refuse changes meanwhile.
void Iterate(const Value& x, const std::function<void(const Value&)>& fn);
std::vector<Value> ToVector(const Value& iterable);
bool IsIterable(const Value& x);
int64_t Len(const Value& x);  // -1 when it has no length
void CheckMutable(const Value& x, const char* what);
void Repr(std::string& out, const Value& v, int depth);
void Str(std::string& out, const Value& v);
std::string FormatFloat(double f, char conv, int prec);
std::string FloatText(double f, char conv);
std::string Quote(std::string_view s);
Value CallValue(Thread& t, const Value& fn, std::span<const Value> args, const Kwargs& kw);
// String methods etc. (library.cc)
using MethodFn = Value (*)(Thread&, const Value& recv, std::span<const Value>, const Kwargs&,
                           const std::string& name);
// The method of a string, list or dict by name, from a hash table; nullptr
// when it has none.
MethodFn FindMethod(const Value& recv, const std::string& name);
// Calls a method as its bound built-in would be called: with a frame, and
// the method's name before the text of a failure.
Value CallMethod(Thread& t, MethodFn m, const std::string& name, const Value& recv,
                 std::span<const Value> args, const Kwargs& kw);
Value MethodOf(const Value& recv, const std::string& name);  // None if absent
std::vector<std::string> MethodNames(const Value& recv);
std::string Percent(Thread& t, const std::string& format, const Value& args);
void DictSetItem(DictObj* d, const Value& k, const Value& v);
Value* DictLookup(DictObj* d, const Value& k);
bool DictDelete(DictObj* d, const Value& k);
void ListAppend(Thread& t, ListObj* l, Value v);
std::string TypeName(const Value& v);
// An index operand: 32 bits, as in the reference. Throws `prefix` followed
// by "got T, want int" or "X out of range".
int64_t AsInt32(const Value& v, std::string_view prefix);
// Argument unpacking with the reference's error texts. Each spec is a
// parameter name, "name?" for optional; kwargs may be named.
void UnpackArgs(const std::string& fn, std::span<const Value> args, const Kwargs& kw,
                std::initializer_list<const char*> names, std::initializer_list<Value*> out);

}  // namespace kestrova::lib::starlark::internal

#endif  // KESTROVA_LIB_STARLARK_INTERNAL_H_
