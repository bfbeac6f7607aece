// Tree-walking evaluator and the public entry points.
#include <cstdio>

#include <fmt/format.h>

#include "lib/starlark/internal.h"

namespace kestrova::lib::starlark {

using namespace internal;  // NOLINT

// Compiles Starlark source, runs it by walking its syntax tree and turns faults into results for
// the host. ExecFile and Eval go through Compile, which parses and resolves, and RunTop, which
// runs the statements; Call enters at CallValue. Variables were resolved to slot numbers
// beforehand, so the Evaluator reads and writes slots by index. Faults travel inside as thrown
// StarlarkError values that gather one call frame per level, and ToError makes them an Error at
// the public boundary. The frame stack in the Thread is shared by all levels, nested runs
// included, so each push needs its pop on both the normal and the failing path.
struct Thread::Impl {
  struct Frame {
    const FuncDecl* decl;  // nullptr for built-ins
    // Owned by the callee (its declaration, built-in or call site), which
    // outlives the frame.
    const std::string* name;
    // Null for built-ins, which have no source position. ToError tests it before building a
    // position text.
    const std::string* file;
    // Moved by SetPos as evaluation goes on. Whatever it holds when a fault passes through is the
    // position reported for this frame.
    Pos pos;  // current position
  };
  // Outermost call first. Its size serves as the call depth, and its entries are searched to
  // detect recursion.
  std::vector<Frame> stack;
};

Thread::Thread(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}
// A global function and its module hold each other by shared_ptr, which reference counts alone
// cannot free, so the end of a thread runs the cycle collector.
Thread::~Thread() { CollectCycles(); }

// The first reason wins and later calls change nothing. The reason is stored before the flag is
// raised, so whoever sees the flag and then takes the lock reads a complete text.
void Thread::Cancel(std::string reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled.load()) return;
  reason_ = std::move(reason);
  cancelled.store(true, std::memory_order_release);
}

void Thread::StepSlow() {
  // A limit of 0 means none. With a limit of 100, step 101 cancels, and the test below then throws
  // in the same call.
  if (max_steps_ != 0 && steps_ > max_steps_) Cancel("too many steps");
  if (cancelled.load(std::memory_order_relaxed)) {
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reason = reason_;
    }
    // The last field marks the fault as a cancellation, which keeps CallMethod from putting a
    // method name in front of the text.
    throw StarlarkError{"Starlark computation cancelled: " + reason, {}, true};
  }
}

// The total grows and is not reduced when memory is released, so this bounds what a thread
// allocates over its life, not what it holds. Reaching the limit exactly is allowed: with 1000,
// charges of 600 and 400 pass and one more byte throws.
void Thread::Alloc(uint64_t bytes) {
  alloc_ += bytes;
  if (max_alloc_ != 0 && alloc_ > max_alloc_)
    Throw(fmt::format("memory limit exceeded: more than {} bytes allocated", max_alloc_));
}

std::string EvalError::Backtrace() const {
  std::string out = "Traceback (most recent call last):\n";
  std::string suffix;
  size_t n = stack.size();
  // A failing built-in in the innermost frame has no line to show, so it moves to the last line:
  // "Error in append: ...". Built-ins further out stay in the list as "<builtin>".
  if (n > 0 && stack[n - 1].position == "<builtin>") {
    suffix = " in " + stack[n - 1].name;
    n--;
  }
  for (size_t i = 0; i < n; i++) out += "  " + stack[i].position + ": in " + stack[i].name + "\n";
  return out + "Error" + suffix + ": " + msg;
}

namespace {

// Leaves an Iterate call early. The loop callback returns nothing, so throwing is its way to stop
// the iteration.
struct BreakSignal {};
struct ContinueSignal {};

// The state of one activation. It holds references, so the thread and the module must outlive it.
struct Env {
  Thread& t;
  Module& m;
  // Indexed by Binding::index. A variable captured by an inner function has a Cell in its slot in
  // place of the plain value.
  std::vector<Value> locals;
  const FunctionObj* fn;  // nullptr at top level
  std::string filename;
};

std::string PosText(const std::string& file, Pos p) {
  return fmt::format("{}:{}:{}", file, p.line, p.col);
}

class Evaluator {
 public:
  explicit Evaluator(Env& env) : e_(env) {}

  // Tells the enclosing block how a statement ended. The value of a return travels separately in
  // ret, which has a meaning with kReturn alone.
  enum class Flow { kNormal, kBreak, kContinue, kReturn };

  Flow ExecBlock(const std::vector<StmtPtr>& body, Value& ret) {
    // Any outcome but kNormal skips the rest of the block and goes up unchanged until a loop or a
    // function call deals with it.
    for (auto& s : body) {
      Flow f = Exec(*s, ret);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  // Writes to the top frame, which is the evaluator's own again once nested calls have popped
  // theirs. Evaluating a subexpression moves the position, so code sets it again just before an
  // operation that may throw.
  void SetPos(Pos p) { e_.t.impl()->stack.back().pos = p; }

  Flow Exec(const Stmt& s, Value& ret) {
    e_.t.Step();
    SetPos(s.pos);
    switch (s.kind) {
      case SK::kExpr: Eval(*s.lhs); return Flow::kNormal;
      case SK::kAssign: {
        Value v = Eval(*s.rhs);
        Assign(*s.lhs, v);
        return Flow::kNormal;
      }
      case SK::kAugAssign: {
        Tok op = static_cast<Tok>(static_cast<int>(s.op) - static_cast<int>(Tok::kPlusEq) +
                                  static_cast<int>(Tok::kPlus));
        static const Tok kMap[] = {Tok::kPlus,       Tok::kMinus,   Tok::kStar, Tok::kSlash,
                                   Tok::kSlashSlash, Tok::kPercent, Tok::kAmp,  Tok::kPipe,
                                   Tok::kCaret,      Tok::kLtLt,    Tok::kGtGt};
        op = kMap[static_cast<int>(s.op) - static_cast<int>(Tok::kPlusEq)];
        const Expr& lhs = *s.lhs;
        if (lhs.kind == EK::kIndex) {
          // Container and index are evaluated once and used for both the read and the write, so
          // the call in a[f()] += 1 runs a single time. The old value is read before the right
          // side is evaluated.
          Value x = Eval(*lhs.x), i = Eval(*lhs.y);
          Value old = Index(x, i);
          SetPos(s.pos);
          Value v = AugOp(op, old, Eval(*s.rhs));
          SetPos(s.pos);
          SetIndex(x, i, v);
        } else if (lhs.kind == EK::kDot) {
          Value x = Eval(*lhs.x);
          Value old = GetAttr(e_.t, x, lhs.name);
          Value v = AugOp(op, old, Eval(*s.rhs));
          SetField(x, lhs.name, v);
        } else {
          Value old = Eval(lhs);
          Value v = AugOp(op, old, Eval(*s.rhs));
          SetPos(s.pos);
          Assign(lhs, v);
        }
        return Flow::kNormal;
      }
      // The default values of the parameters are evaluated here, when the def runs, not when the
      // function is called.
      case SK::kDef: Assign(*s.lhs, MakeFunction(s.fn)); return Flow::kNormal;
      case SK::kIf: {
        if (Eval(*s.lhs).Truth()) return ExecBlock(s.body, ret);
        return ExecBlock(s.orelse, ret);
      }
      case SK::kFor: {
        Value it = Eval(*s.rhs);
        SetPos(s.pos);
        if (!IsIterable(it)) Throw(it.Type() + " value is not iterable");
        Flow result = Flow::kNormal;
        try {
          Iterate(it, [&](const Value& v) {
            e_.t.Step();
            Assign(*s.lhs, v);
            Flow f = ExecBlock(s.body, ret);
            // The exception is caught just below, in the same statement, so an inner loop does not
            // end an outer one. A continue needs no code: the callback returns and the next
            // element follows.
            if (f == Flow::kBreak) throw BreakSignal{};
            if (f == Flow::kReturn) {
              // Recorded before the throw, because the handler cannot tell a return from a break.
              result = Flow::kReturn;
              throw BreakSignal{};
            }
          });
        } catch (BreakSignal&) {
        }
        return result;
      }
      case SK::kWhile: Throw("while loops are not supported");
      case SK::kReturn: ret = s.lhs ? Eval(*s.lhs) : Value(); return Flow::kReturn;
      case SK::kBreak: return Flow::kBreak;
      case SK::kContinue: return Flow::kContinue;
      case SK::kPass: return Flow::kNormal;
      case SK::kLoad: {
        if (!e_.t.load_)
          Throw("cannot load " + s.module + ": load not implemented by this application");
        auto r = e_.t.load_(e_.t, s.module);
        // The load callback may run other code on this thread, so the position is put back on the
        // load statement before an error is raised.
        SetPos(s.pos);
        if (!r) Throw("cannot load " + s.module + ": " + r.error().Message());
        for (auto& [id, name] : s.loads) {
          auto it = r->find(name);
          if (it == r->end()) {
            // A missing name is reported at its own place in the list of names, not at the start
            // of the statement.
            SetPos(id->pos);
            std::string msg = "load: name " + name + " not found in module " + s.module;
            std::vector<std::string> names;
            for (auto& [k, _] : *r) names.push_back(k);
            if (std::string n = NearestName(name, names); !n.empty())
              msg += " (did you mean " + n + "?)";
            Throw(msg);
          }
          Assign(*id, it->second);
        }
        return Flow::kNormal;
      }
    }
    return Flow::kNormal;
  }

  Value AugOp(Tok op, const Value& old, const Value& rhs) {
    // x += y on a list extends it in place.
    if (op == Tok::kPlus && old.IsList()) {
      // Left to Binary, which decides about a right side that cannot be iterated.
      if (!IsIterable(rhs)) return Binary(e_.t, op, old, rhs);
      CheckMutable(old, "apply += to");
      // A separate vector is filled first, so x += x does not insert a list into itself while it
      // grows: [1, 2] becomes [1, 2, 1, 2].
      auto add = ToVector(rhs);
      auto* l = old.As<ListObj>();
      // Charged before the insert, so hitting the memory limit leaves the list as it was.
      e_.t.Alloc(add.size() * sizeof(Value));
      l->elems.insert(l->elems.end(), add.begin(), add.end());
      NoteStores(old);
      // The same list goes back to be assigned to its target, so other names for it see the added
      // elements.
      return old;
    }
    return Binary(e_.t, op, old, rhs);
  }

  void SetField(const Value& x, const std::string& name, const Value& v) {
    if (x.Is(ObjKind::kHost)) {
      // Checked here for every host type, before the object's own SetField gets a chance to run.
      if (x.object()->frozen) Throw("cannot set field on a frozen " + x.Type());
      auto* h = x.As<HostObject>();
      auto st = h->SetField(name, v);
      if (!st) {
        std::string msg = st.error().Message();
        // Only a refusal that carries this payload means the name is unknown. Other refusals keep
        // their text without a suggestion.
        if (st.error().As<NoSuchAttr>()) {
          if (std::string n = NearestName(name, h->AttrNames()); !n.empty())
            msg += " (did you mean ." + n + "?)";
        }
        Throw(msg);
      }
      return;
    }
    Throw("can't assign to ." + name + " field of " + x.Type());
  }

  void Assign(const Expr& lhs, const Value& v) {
    switch (lhs.kind) {
      case EK::kIdent: {
        const Binding& b = lhs.bind;
        switch (b.scope) {
          case Scope::kLocal: e_.locals[b.index] = v; return;
          case Scope::kCell:
            // Writes into the cell and leaves the cell in its slot. Inner functions share that
            // cell, and replacing it would cut them off from later changes.
            e_.locals[b.index].As<Cell>()->v = v;
            NoteStore(e_.locals[b.index], v);
            return;
          case Scope::kGlobal: e_.m.globals[b.index] = v; return;
          default: Throw("cannot assign to " + lhs.name);
        }
      }
      case EK::kParen: Assign(*lhs.x, v); return;
      case EK::kTuple:
      case EK::kList: {
        if (!IsIterable(v) || v.IsDict()) {
          if (!IsIterable(v)) Throw("got " + v.Type() + " in sequence assignment");
        }
        // Takes the elements out before any target is bound, so an assignment that changes v
        // cannot alter what the later targets receive.
        auto elems = ToVector(v);
        size_t n = lhs.elems.size();
        // The count is checked before the first target is bound, so a mismatch changes none of
        // them. Three values for two names gives "too many values to unpack (got 3, want 2)".
        if (elems.size() != n)
          Throw(fmt::format("too {} values to unpack (got {}, want {})",
                            elems.size() < n ? "few" : "many", elems.size(), n));
        // Recursion handles nested targets such as a, (b, c).
        for (size_t i = 0; i < n; i++) Assign(*lhs.elems[i], elems[i]);
        return;
      }
      case EK::kIndex: {
        Value x = Eval(*lhs.x);
        // By now v has been computed, so in x[i] = v the right side runs before x and i.
        Value i = Eval(*lhs.y);
        SetPos(lhs.pos);
        SetIndex(x, i, v);
        return;
      }
      case EK::kDot: {
        Value x = Eval(*lhs.x);
        SetPos(lhs.pos);
        SetField(x, lhs.name, v);
        return;
      }
      default: Throw("cannot assign");
    }
  }

  Value MakeFunction(const std::shared_ptr<FuncDecl>& decl) {
    auto f = std::make_shared<FunctionObj>();
    f->decl = decl;
    f->module = module_ptr;
    f->file = file_ptr;
    // Fills two lists in step, one entry per ordinary parameter, and BindArgs reads them by
    // parameter number. The *args and **kwargs parameters get no entry, which would shift the
    // numbers.
    for (auto& p : decl->params) {
      if (p.kind != Param::kNormal) continue;
      f->has_default.push_back(p.dflt != nullptr);
      // Evaluated once, so calls that rely on a default share one value.
      f->defaults.push_back(p.dflt ? Eval(*p.dflt) : Value::Unbound());
    }
    for (const Binding& b : decl->freevars) {
      // The cell itself is shared, not its content, so the closure sees later assignments. A
      // variable of the running function comes from its locals, one from further out from the
      // closure's own list. With three nested functions the middle one passes the outermost's cell
      // on to the innermost.
      if (b.scope == Scope::kCell)
        f->free.push_back(std::static_pointer_cast<Cell>(e_.locals[b.index].shared()));
      else
        f->free.push_back(e_.fn->free[b.index]);
    }
    return Value::Obj(f);
  }

  // A reference to where the variable lives: no copy of the handle. Slots
  // stay put while an expression is evaluated (expressions bind nothing
  // outside their own comprehension slots), so callers may hold it.
  const Value& Lookup(const Expr& id) {
    const Binding& b = id.bind;
    const Value* v;
    switch (b.scope) {
      case Scope::kLocal: v = &e_.locals[b.index]; break;
      case Scope::kCell: v = &e_.locals[b.index].As<Cell>()->v; break;
      case Scope::kFree: v = &e_.fn->free[b.index]->v; break;
      case Scope::kGlobal: v = &e_.m.globals[b.index]; break;
      // Predeclared and universal names return at once, since the unbound test below is for slots
      // the program itself fills.
      case Scope::kPredeclared: return e_.m.predeclared[b.index];
      case Scope::kUniversal: return b.index >= 0 ? UniversalAt(b.index) : Universal(id.name);
      default: Throw("undefined: " + id.name);
    }
    if (v->IsUnbound()) Unassigned(id);
    return *v;
  }

  [[noreturn]] __attribute__((noinline)) void Unassigned(const Expr& id) {
    // Reads do not set the position, so it must be set here for the error to point at the name.
    SetPos(id.pos);
    // A name bound by load sits among the globals but belongs to its file, so the message calls it
    // local.
    bool global = id.bind.scope == Scope::kGlobal;
    Throw(std::string(global && !e_.m.is_load[id.bind.index] ? "global" : "local") + " variable " +
          id.name + " referenced before assignment");
  }

  // The value of x, by reference for a variable; otherwise held in tmp.
  const Value& EvalRef(const Expr& x, Value& tmp) {
    // The caller must keep tmp alive and unchanged as long as it uses the result, which may refer
    // to it.
    if (x.kind == EK::kIdent) return Lookup(x);
    tmp = Eval(x);
    return tmp;
  }

  // Eval recurses once per level of the tree: the cases with bulky frames
  // live out of line so that a level stays cheap.
  Value Eval(const Expr& x) {
    switch (x.kind) {
      case EK::kIdent: return Lookup(x);
      case EK::kLiteral: return x.lit;
      case EK::kParen: return Eval(*x.x);
      case EK::kBinary: return EvalBinary(x);
      case EK::kCall: return EvalCall(x);
      // In a if c else b, c is in y, a in x and b in z. The branch not chosen is not evaluated.
      case EK::kCond: return Eval(*x.y).Truth() ? Eval(*x.x) : Eval(*x.z);
      default: return EvalOther(x);
    }
  }

  __attribute__((noinline)) Value EvalBinary(const Expr& x) {
    e_.t.Step();
    // The result of and and or is one of the operands, not a bool: 0 or "a" gives "a". They are
    // handled before the operands are fetched, because the right one must not run when the left
    // decides.
    if (x.op == Tok::kAnd) {
      Value a = Eval(*x.x);
      return a.Truth() ? Eval(*x.y) : a;
    }
    if (x.op == Tok::kOr) {
      Value a = Eval(*x.x);
      return a.Truth() ? a : Eval(*x.y);
    }
    // Each operand needs its own holder. With one shared holder, the right operand in f() + g()
    // would overwrite the left before the two are combined.
    Value ta, tb;
    const Value& a = EvalRef(*x.x, ta);
    const Value& b = EvalRef(*x.y, tb);
    SetPos(x.pos);
    return Binary(e_.t, x.op, a, b);
  }

  __attribute__((noinline)) Value EvalOther(const Expr& x) {
    switch (x.kind) {
      case EK::kList:
      case EK::kTuple: {
        std::vector<Value> elems;
        elems.reserve(x.elems.size());
        for (auto& e : x.elems) elems.push_back(Eval(*e));
        return x.kind == EK::kList ? MakeList(std::move(elems)) : MakeTuple(std::move(elems));
      }
      case EK::kDict: {
        Value d = MakeDict();
        auto* obj = d.As<DictObj>();
        // Keys and values alternate in elems, with one colon per pair: the third pair is elems 4
        // and 5 and uses colons[2].
        for (size_t i = 0; i < x.elems.size(); i += 2) {
          Value k = Eval(*x.elems[i]);
          Value v = Eval(*x.elems[i + 1]);
          SetPos(x.colons[i / 2]);
          // A dict literal refuses a repeated key. A dict comprehension makes no such test.
          if (DictLookup(obj, k)) Throw("duplicate key: " + k.Repr());
          DictSetItem(obj, k, v);
        }
        return d;
      }
      case EK::kUnary: {
        Value v = Eval(*x.x);
        SetPos(x.pos);
        return Unary(x.op, v);
      }
      case EK::kIndex: {
        Value ta, ti;
        const Value& a = EvalRef(*x.x, ta);
        const Value& i = EvalRef(*x.y, ti);
        SetPos(x.pos);
        return Index(a, i);
      }
      case EK::kSlice: {
        Value a = Eval(*x.x);
        // An absent bound becomes None, so SliceOf sees no difference between x[:] and
        // x[None:None].
        Value lo = x.y ? Eval(*x.y) : Value();
        Value hi = x.z ? Eval(*x.z) : Value();
        Value st = x.w ? Eval(*x.w) : Value();
        SetPos(x.rparen);  // set by the resolver
        return SliceOf(e_.t, a, lo, hi, st);
      }
      case EK::kDot: {
        Value a = Eval(*x.x);
        SetPos(x.pos);
        return GetAttr(e_.t, a, x.name);
      }
      case EK::kLambda: return MakeFunction(x.fn);
      case EK::kComp: {
        Value result = x.dict_comp ? MakeDict() : MakeList({});
        Comp(x, 0, result);
        return result;
      }
      default: return Eval(x);
    }
  }

  // Each level handles clause i and recurses for the rest; past the last clause the body adds one
  // entry to result. For [x + y for x in a if x for y in b] the clauses are 0 to 2, and level 3
  // appends. A false condition just returns, and the loop above goes on with its next element.
  void Comp(const Expr& x, size_t i, const Value& result) {
    if (i == x.clauses.size()) {
      if (x.dict_comp) {
        Value k = Eval(*x.x);
        Value v = Eval(*x.y);
        SetPos(x.colons[0]);
        DictSetItem(result.As<DictObj>(), k, v);
      } else {
        ListAppend(e_.t, result.As<ListObj>(), Eval(*x.x));
      }
      return;
    }
    const Clause& c = x.clauses[i];
    if (c.is_if) {
      if (Eval(*c.expr).Truth()) Comp(x, i + 1, result);
      return;
    }
    Value it = Eval(*c.expr);
    SetPos(c.pos);
    if (!IsIterable(it)) Throw(it.Type() + " value is not iterable");
    Iterate(it, [&](const Value& v) {
      e_.t.Step();
      // Comprehension variables are bound through the same Assign as other targets, so unpacking
      // works and each element overwrites the slot of the previous one.
      Assign(*c.target, v);
      Comp(x, i + 1, result);
    });
  }

  __attribute__((noinline)) Value EvalCall(const Expr& x) {
    // recv.name(...) on a string, list or dict calls the method directly,
    // without making a bound method first.
    Value fn, recv_tmp;
    const Value* recv_ref = &recv_tmp;
    MethodFn method = nullptr;
    if (x.x->kind == EK::kDot) {
      recv_ref = &EvalRef(*x.x->x, recv_tmp);
      const Value& recv = *recv_ref;
      // The method or attribute is looked up before the arguments are evaluated, so an unknown
      // name fails before any argument has run.
      method = FindMethod(recv, x.x->name);
      if (!method) {
        SetPos(x.x->pos);
        fn = GetAttr(e_.t, recv, x.x->name);
      }
    } else {
      fn = Eval(*x.x);
    }
    // Up to four positional arguments stay on the stack.
    constexpr size_t kInline = 4;
    bool simple = x.args.size() <= kInline;
    for (const Arg& a : x.args) simple = simple && a.kind == Arg::kPos;
    if (simple) {
      // The array has four slots whatever the call needs, and the span below covers just the
      // filled ones, so the callee sees the true count.
      Value buf[kInline];
      for (size_t i = 0; i < x.args.size(); i++) buf[i] = Eval(*x.args[i].value);
      std::span<const Value> args(buf, x.args.size());
      // The arguments may have moved the position, and the callee's caller should appear at this
      // call.
      SetPos(x.pos);
      e_.t.Step();
      if (method) return CallMethod(e_.t, method, x.x->name, *recv_ref, args, {});
      return CallValue(e_.t, fn, args, {});
    }
    std::vector<Value> args;
    Kwargs kwargs;
    for (const Arg& a : x.args) {
      switch (a.kind) {
        case Arg::kPos: args.push_back(Eval(*a.value)); break;
        case Arg::kNamed: kwargs.emplace_back(a.name, Eval(*a.value)); break;
        case Arg::kStar: {
          Value v = Eval(*a.value);
          SetPos(x.pos);
          if (!IsIterable(v)) Throw("argument after * must be iterable, not " + v.Type());
          // Elements join the positional list where the star stands: f(1, *[2, 3]) passes 1, 2, 3.
          for (auto& e : ToVector(v)) args.push_back(e);
          break;
        }
        case Arg::kStarStar: {
          Value v = Eval(*a.value);
          SetPos(x.pos);
          if (!v.IsDict()) Throw("argument after ** must be a mapping, not " + v.Type());
          for (auto& e : v.As<DictObj>()->entries) {
            // The entry list can hold dead slots, whose key and value must not be passed on.
            if (!e.live) continue;
            if (!e.key.IsString()) Throw("keywords must be strings, not " + e.key.Type());
            // Duplicates are not looked for here. With f(a=1, **{"a": 2}) both entries are passed,
            // and BindArgs rejects the second.
            kwargs.emplace_back(*e.key.StringValue(), e.value);
          }
          break;
        }
      }
    }
    SetPos(x.pos);
    e_.t.Step();
    if (method) return CallMethod(e_.t, method, x.x->name, *recv_ref, args, kwargs);
    return CallValue(e_.t, fn, args, kwargs);
  }

  // Both must be set before code runs, as CallFunction and RunTop do. MakeFunction stores them in
  // each function it creates, so the function keeps its module and file alive.
  std::shared_ptr<Module> module_ptr;
  std::shared_ptr<File> file_ptr;

 private:
  Env& e_;
};

// Binds arguments to parameters as the reference does, with its texts.
void BindArgs(const FunctionObj& f, std::span<const Value> args, const Kwargs& kwargs,
              std::vector<Value>& locals) {
  // Expects all locals unbound on entry, since an unbound slot means "not given yet". Slots hold
  // the positional parameters, then the keyword-only ones, then *args, then **kwargs. For def f(a,
  // b, *args, c, **kw) that is a, b, c, args, kw with np 3 and npos 2, so f(1, 2, 3, c=4) puts 1
  // and 2 in slots 0 and 1, 4 in slot 2, (3,) in slot 3 and {} in slot 4.
  const FuncDecl& d = *f.decl;
  std::string name = d.name;
  int np = d.num_params;
  int npos = np - d.num_kwonly;
  size_t nargs = args.size();
  // Positional parameters.
  size_t n = std::min<size_t>(nargs, npos);
  for (size_t i = 0; i < n; i++) locals[(i)] = args[i];
  Value varargs;
  if (d.has_varargs) {
    std::vector<Value> rest;
    // Positional arguments beyond npos go here and not to keyword-only parameters.
    for (size_t i = n; i < nargs; i++) rest.push_back(args[i]);
    locals[(np)] = MakeTuple(std::move(rest));
  } else if (nargs > static_cast<size_t>(npos)) {
    Throw(fmt::format("function {} accepts {}{} positional argument{} ({} given)", name,
                      npos != np || (np > npos) ? "at most " : (d.has_kwargs ? "" : ""), npos,
                      npos == 1 ? "" : "s", nargs));
  }
  Value kwdict;
  if (d.has_kwargs) {
    kwdict = MakeDict();
    locals[(np + (d.has_varargs ? 1 : 0))] = kwdict;
  }
  for (auto& [k, v] : kwargs) {
    int idx = -1;
    for (int i = 0; i < np; i++) {
      if (d.local_names[(i)] == k) {
        idx = i;
        break;
      }
    }
    if (idx < 0) {
      if (!d.has_kwargs)
        Throw(fmt::format("function {} got an unexpected keyword argument {}", name, Quote(k)));
      auto* kd = kwdict.As<DictObj>();
      // A name that matches no parameter can still be given twice, and the second use is refused
      // instead of replacing the first.
      if (DictLookup(kd, MakeString(k)))
        Throw(fmt::format("function {} got multiple values for parameter {}", name, Quote(k)));
      DictSetItem(kd, MakeString(k), v);
      continue;
    }
    Value& slot = locals[(idx)];
    // The slot was filled by a positional argument or an earlier keyword: f(1, a=2) fails here
    // when a is the first parameter.
    if (!slot.IsUnbound())
      Throw(fmt::format("function {} got multiple values for parameter {}", name, Quote(k)));
    slot = v;
  }
  // Defaults; report the first missing parameter.
  std::vector<std::string> missing;
  // Runs after positional and keyword arguments, so a default fills just what they left open.
  // Missing names are collected first so that one error lists them all.
  for (int i = 0; i < np; i++) {
    Value& slot = locals[(i)];
    if (!slot.IsUnbound()) continue;
    if (f.has_default[i])
      slot = f.defaults[i];
    else
      missing.push_back(d.local_names[(i)]);
  }
  if (!missing.empty()) {
    if (missing.size() == 1)
      Throw(fmt::format("function {} missing 1 argument ({})", name, missing[0]));
    std::string list;
    for (size_t i = 0; i < missing.size(); i++) list += (i ? ", " : "") + missing[i];
    Throw(fmt::format("function {} missing {} arguments ({})", name, missing.size(), list));
  }
}

// Without recursion a chain of calls is as deep as the distinct functions
// of the program, which a large file may make many: past this the call
// fails instead of overflowing the stack.
constexpr size_t kMaxCallDepth = 400;

Value CallFunction(Thread& t, const Value& fnv, std::span<const Value> args, const Kwargs& kwargs) {
  // Pushes a frame, binds the arguments, boxes the captured variables, runs the body and pops the
  // frame. The two try blocks differ in the position they report: the function's entry for a fault
  // in binding, the current position for one in the body.
  auto* f = fnv.As<FunctionObj>();
  auto* impl = t.impl();
  // Checked before the push, so the error belongs to the caller. Frames of built-ins and of the
  // top level count as well.
  if (impl->stack.size() >= kMaxCallDepth)
    Throw(fmt::format("call stack exceeds {} frames (calling {})", kMaxCallDepth, f->decl->name));
  const FuncDecl& d = *f->decl;
  // Entry faults are raised in the callee's frame, as the reference does.
  impl->stack.push_back(Thread::Impl::Frame{f->decl.get(), &d.name, &f->module->filename, d.entry});
  Env env{t, *f->module, std::vector<Value>(d.num_locals, Value::Unbound()), f,
          f->module->filename};
  try {
    // Leaves out the frame just pushed and compares declarations, not function objects, so two
    // closures made by the same def count as recursion. The search covers the whole thread stack,
    // so recursion through a built-in that calls back is found too.
    for (size_t i = 0; i + 1 < impl->stack.size(); i++) {
      if (impl->stack[i].decl == f->decl.get()) Throw("function " + d.name + " called recursively");
    }
    BindArgs(*f, args, kwargs, env.locals);
  } catch (StarlarkError& err) {
    // An empty stack means the fault arose in this very step. The mark makes ToError give the
    // position of the call instead of the def.
    if (err.stack.empty()) err.at_entry = true;
    err.stack.push_back(CallFrame{d.name, PosText(f->module->filename, d.entry)});
    impl->stack.pop_back();
    throw;
  }
  // Comes after binding, because BindArgs works on plain values. From here on the body reaches
  // these variables through their cells.
  for (int i = 0; i < d.num_locals; i++) {
    if (d.local_is_cell[i]) {
      auto c = std::make_shared<Cell>();
      c->v = env.locals[i];
      env.locals[i] = Value::Obj(c);
    }
  }
  Evaluator ev(env);
  ev.module_ptr = f->module;
  ev.file_ptr = f->file;
  // Stays None if the body ends without a return.
  Value ret;
  try {
    if (d.lambda_body) {
      ret = ev.Eval(*d.lambda_body);
    } else {
      ev.ExecBlock(d.body, ret);
    }
  } catch (StarlarkError& err) {
    // Nested calls have popped their frames, so the top one is this call's. Adding it while the
    // fault passes outwards makes err.stack run from the innermost frame to the outermost.
    auto& fr = impl->stack.back();
    err.stack.push_back(CallFrame{*fr.name, PosText(*fr.file, fr.pos)});
    impl->stack.pop_back();
    throw;
  }
  impl->stack.pop_back();
  return ret;
}

}  // namespace

namespace internal {

Value CallMethod(Thread& t, MethodFn m, const std::string& name, const Value& recv,
                 std::span<const Value> args, const Kwargs& kw) {
  auto* impl = t.impl();
  // The frame keeps a pointer to name, so the caller's string must last for the whole call.
  impl->stack.push_back(Thread::Impl::Frame{nullptr, &name, nullptr, Pos{}});
  try {
    Value r = m(t, recv, args, kw, name);
    impl->stack.pop_back();
    return r;
  } catch (StarlarkError& err) {
    // Adds the method name to a fault raised by the method itself, unless it is there already:
    // "got 2 arguments" becomes "append: got 2 arguments". Faults from deeper calls have frames by
    // now and keep their text, and so do cancellations.
    if (err.stack.empty() && !err.cancelled &&
        !(err.msg.starts_with(name) && err.msg.compare(name.size(), 2, ": ") == 0))
      err.msg = name + ": " + err.msg;
    err.stack.push_back(CallFrame{name, "<builtin>"});
    impl->stack.pop_back();
    throw;
  }
}

// Dispatches by kind: Starlark functions first, then bound methods, then plain built-ins, which
// report faults by throwing (native) or by a failed Result (fn).
Value CallValue(Thread& t, const Value& fn, std::span<const Value> args, const Kwargs& kw) {
  if (fn.Is(ObjKind::kFunction)) return CallFunction(t, fn, args, kw);
  if (!fn.Is(ObjKind::kBuiltin)) Throw("invalid call of non-function (" + fn.Type() + ")");
  auto* b = fn.As<BuiltinObj>();
  if (b->method) return CallMethod(t, b->method, b->name, b->recv, args, kw);
  auto* impl = t.impl();
  impl->stack.push_back(Thread::Impl::Frame{nullptr, &b->name, nullptr, Pos{}});
  try {
    Value r;
    if (b->native) {
      r = b->native(t, args, kw);
    } else {
      auto res = b->fn(t, args, kw);
      if (!res) {
        if (const EvalError* inner = res.error().As<EvalError>()) {
          // A nested Starlark failure keeps its frames.
          StarlarkError e{inner->msg, {}, false};
          // An EvalError lists the outermost frame first and a StarlarkError the innermost, so the
          // frames are copied in reverse. The handler below then adds this built-in as the next
          // frame outwards.
          for (auto it = inner->stack.rbegin(); it != inner->stack.rend(); ++it)
            e.stack.push_back(*it);
          throw e;
        }
        Throw(res.error().Message());
      }
      r = std::move(*res);
    }
    impl->stack.pop_back();
    return r;
  } catch (StarlarkError& err) {
    err.stack.push_back(CallFrame{b->name, "<builtin>"});
    impl->stack.pop_back();
    throw;
  }
}

}  // namespace internal

namespace {

// Turns a thrown fault into an Error with an EvalError payload.
base::Error ToError(StarlarkError& err, Thread& t, size_t depth) {
  auto* impl = t.impl();
  // Takes down the frames above depth that no handler has popped, such as the top-level one of
  // RunTop. Frames below depth belong to an outer run on the same thread and stay.
  while (impl->stack.size() > depth) {
    auto& fr = impl->stack.back();
    err.stack.push_back(CallFrame{*fr.name, fr.file ? PosText(*fr.file, fr.pos) : "<builtin>"});
    impl->stack.pop_back();
  }
  EvalError ev;
  ev.msg = err.msg;
  ev.stack.assign(err.stack.rbegin(), err.stack.rend());
  std::string pos;
  bool skip = err.at_entry;  // the callee's entry frame: report the call site
  // Looks for the innermost frame with a source position. If f, defined at a.star:3:1, is called
  // with wrong arguments at a.star:9:2, the entry frame is passed over and the message starts with
  // a.star:9:2.
  for (auto it = ev.stack.rbegin(); it != ev.stack.rend(); ++it) {
    if (it->position == "<builtin>") continue;
    if (skip) {
      skip = false;
      continue;
    }
    pos = it->position;
    break;
  }
  return base::Error::WithPayload((pos.empty() ? "" : pos + ": ") + err.msg, ev);
}

// Compile errors have no call stack, so they become plain errors without an EvalError payload.
// Callers can tell the two kinds apart by that.
base::Error ToError(const SyntaxError& e, const std::string& file) {
  return base::Error(PosText(file, e.pos) + ": " + e.msg);
}

Result<std::pair<std::shared_ptr<File>, std::shared_ptr<Module>>> Compile(
    std::string_view filename, std::string_view src, const StringDict& predeclared, bool expr) {
  std::shared_ptr<File> file;
  try {
    // Parsing and resolving throw the same error type, so one handler serves both and nothing runs
    // if either fails.
    file = Parse(std::string(filename), src, expr);
    Resolve(*file, predeclared);
  } catch (SyntaxError& e) {
    return base::Fail(ToError(e, std::string(filename)));
  }
  auto m = std::make_shared<Module>();
  m->filename = std::string(filename);
  // All globals start unbound, which lets a read before the first assignment be detected.
  m->globals.assign(file->globals.size(), Value::Unbound());
  m->names = file->globals;
  m->is_load = file->global_is_load;
  // Copies just the names the file uses, in the order of this list, because predeclared variables
  // are read by their index in it.
  for (const std::string& name : file->predeclared_used)
    m->predeclared.push_back(predeclared.at(name));
  if (!m->globals.empty()) TrackModule(m);
  return std::make_pair(file, m);
}

Result<Value> RunTop(Thread& t, File& file, const std::shared_ptr<File>& fp,
                     const std::shared_ptr<Module>& m) {
  auto* impl = t.impl();
  // Taken before the push, so after a fault ToError removes the top-level frame as well.
  size_t depth = impl->stack.size();
  const FuncDecl& top = *file.toplevel;
  Env env{t, *m, std::vector<Value>(top.num_locals, Value::Unbound()), nullptr, m->filename};
  // Captured top-level slots need their cell before any statement runs, since assignments write
  // into it and closures copy a pointer to it.
  for (int i = 0; i < top.num_locals; i++) {
    if (top.local_is_cell[i]) env.locals[i] = Value::Obj(std::make_shared<Cell>());
    if (top.local_is_cell[i]) env.locals[i].As<Cell>()->v = Value::Unbound();
  }
  // Static because the frame stores a pointer to the name.
  static const std::string kToplevel = "<toplevel>";
  impl->stack.push_back(
      Thread::Impl::Frame{file.toplevel.get(), &kToplevel, &m->filename, Pos{1, 1}});
  Evaluator ev(env);
  ev.module_ptr = m;
  ev.file_ptr = fp;
  Value last;
  try {
    for (auto& s : file.stmts) {
      // A program that is one lone expression yields its value, which is how Eval gets its result.
      // In all other cases the result is None.
      if (s->kind == SK::kExpr && file.stmts.size() == 1) {
        t.Step();
        ev.SetPos(s->pos);
        last = ev.Eval(*s->lhs);
      } else {
        Value ret;
        ev.Exec(*s, ret);
      }
    }
  } catch (StarlarkError& err) {
    // Returns without a pop of its own, because ToError has already brought the stack back to
    // depth.
    return base::Fail(ToError(err, t, depth));
  } catch (BreakSignal&) {
  }
  impl->stack.pop_back();
  return last;
}

}  // namespace

Result<StringDict> ExecFile(Thread& thread, std::string_view filename, std::string_view source,
                            const StringDict& predeclared) {
  RunScope scope;  // first: it collects after everything below is released
  ASSIGN_OR_RETURN(auto compiled, Compile(filename, source, predeclared, false));
  auto& [file, m] = compiled;
  // Loaded names are file-local and not exported.
  std::vector<bool> loaded(m->globals.size(), false);
  for (auto& s : file->stmts) {
    if (s->kind != SK::kLoad) continue;
    for (auto& [id, name] : s->loads) loaded[id->bind.index] = true;
  }
  auto run = RunTop(thread, *file, file, m);
  if (!run) return std::unexpected(run.error());
  StringDict out;
  for (size_t i = 0; i < m->globals.size(); i++) {
    // A global may still be unbound at the end, for instance if it is assigned in a branch that
    // was not taken. It is left out of the result.
    if (loaded[i] || m->globals[i].IsUnbound()) continue;
    // Exported values are frozen, so code that loads this module cannot change them. A failed run
    // returns earlier and exports nothing.
    m->globals[i].Freeze();
    out[m->names[i]] = m->globals[i];
  }
  return out;
}

Result<Value> Eval(Thread& thread, std::string_view filename, std::string_view expr,
                   const StringDict& predeclared) {
  // The result is returned as computed and, unlike the exports of ExecFile, is not frozen here.
  RunScope scope;
  ASSIGN_OR_RETURN(auto compiled, Compile(filename, expr, predeclared, true));
  auto& [file, m] = compiled;
  return RunTop(thread, *file, file, m);
}

Result<Value> Call(Thread& thread, const Value& fn, std::span<const Value> args,
                   const Kwargs& kwargs) {
  RunScope scope;
  // Built-ins may use Call while a program is running on the thread. Remembering the depth limits
  // the clean-up after a fault to the frames of this call.
  size_t depth = thread.impl()->stack.size();
  try {
    return CallValue(thread, fn, args, kwargs);
  } catch (StarlarkError& err) {
    return base::Fail(ToError(err, thread, depth));
  }
}

Status CheckPositional(std::string_view fn, std::span<const Value> args, const Kwargs& kwargs,
                       size_t min, size_t max) {
  if (!kwargs.empty()) return base::Fail(fmt::format("{}: unexpected keyword arguments", fn));
  if (args.size() < min) {
    // With min equal to max the text names the exact count, as in "want 2"; otherwise it says "at
    // least" here and "at most" below. Keyword arguments are refused before any counting.
    return base::Fail(fmt::format("{}: got {} arguments, want {}{}", fn, args.size(),
                                  min == max ? "" : "at least ", min));
  }
  if (args.size() > max) {
    return base::Fail(fmt::format("{}: got {} arguments, want {}{}", fn, args.size(),
                                  min == max ? "" : "at most ", max));
  }
  return base::Ok();
}

}  // namespace kestrova::lib::starlark
