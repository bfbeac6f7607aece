// Static name resolution: every identifier becomes a local slot, a cell, a
// free variable, a global, a predeclared or a universal name before the file
// runs, so an undefined name is a compile-time error.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "lib/starlark/internal.h"

namespace kestrova::lib::starlark::internal {
namespace {

// The reference reports a fault at the position of the last instruction
// that carries one: a variable read (not of a universal name), a call, an
// operator, an index, a field; constants and new containers carry none.
// These two mirror its compiler closely enough for the faults that depend
// on them (on entry to a function, and in a slice).

// The position of the first instruction of an expression, if it has one.
std::optional<Pos> FirstPos(const Expr* e) {
  // Null stands for an absent expression, such as the value of a bare return, and yields no
  // position, so callers need not test for it.
  if (!e) return std::nullopt;
  switch (e->kind) {
    case EK::kIdent:
      // This reads the binding, so it is right only once Use has run on the identifier. Function
      // and the slice case of Expr_ both walk the expression first and ask for positions
      // afterwards.
      return e->bind.scope == Scope::kUniversal ? std::nullopt : std::optional<Pos>(e->pos);
    case EK::kParen:
    case EK::kUnary:
    case EK::kBinary:
    case EK::kIndex:
    case EK::kDot:
    // The operand runs before the operator, so these kinds answer for their leftmost operand. In 1
    // + x that is the literal 1, which gives no position; x is not tried, because it is not the
    // first instruction.
    case EK::kCall: return FirstPos(e->x.get());
    case EK::kCond: return FirstPos(e->y.get());  // the condition
    case EK::kSlice: {
      auto p = FirstPos(e->x.get());
      // Unlike the kinds above, a slice falls back to its own position when its operand has none.
      return p ? p : std::optional<Pos>(e->pos);
    }
    case EK::kList:
    case EK::kTuple: return e->elems.empty() ? std::nullopt : FirstPos(e->elems[0].get());
    default: return std::nullopt;
  }
}

// The position in effect after an expression's instructions.
std::optional<Pos> LastPos(const Expr* e) {
  if (!e) return std::nullopt;
  switch (e->kind) {
    case EK::kIdent: return FirstPos(e);
    case EK::kLiteral:
    case EK::kComp: return std::nullopt;
    case EK::kParen: return LastPos(e->x.get());
    case EK::kBinary:
      // For "and" and "or" the operator's own position is not used: the right operand is asked
      // first, then the left. Other binary operators end at the operator itself.
      if (e->op == Tok::kAnd || e->op == Tok::kOr) {
        auto p = LastPos(e->y.get());
        return p ? p : LastPos(e->x.get());
      }
      return e->pos;
    case EK::kCond: {
      auto p = LastPos(e->z.get());
      return p ? p : LastPos(e->x.get());
    }
    case EK::kSlice:
      // Parts are tried from last to first, and absent ones are null and skipped. In a[b:1] the
      // literal 1 has no position, so the result is that of b. The final return means a slice
      // always has a value here, which Expr_ relies on when it dereferences the result.
      for (const Expr* part : {e->w.get(), e->z.get(), e->y.get(), e->x.get()}) {
        if (auto p = LastPos(part)) return p;
      }
      return e->pos;
    case EK::kList:
    case EK::kTuple:
      for (auto it = e->elems.rbegin(); it != e->elems.rend(); ++it) {
        if (auto p = LastPos(it->get())) return p;
      }
      return std::nullopt;
    case EK::kDict:
      if (e->colons.empty()) return std::nullopt;
      return e->colons.back();
    default: return e->pos;  // call '(', unary operator, index '[', field '.', lambda
  }
}

// Gives the place of a function body's first instruction, for FuncDecl::entry. The first statement
// other than pass decides, even if it has none: for "return 1" the result is empty and Function
// falls back to the position it was given.
std::optional<Pos> FirstPos(const std::vector<StmtPtr>& body) {
  for (const auto& s : body) {
    switch (s->kind) {
      case SK::kPass: continue;
      case SK::kExpr:
      case SK::kIf:
      case SK::kReturn: return FirstPos(s->lhs.get());
      case SK::kAssign:
      // Assignments and loops look at the right side because it is evaluated before the target,
      // the same order in which Stmt_ walks them.
      case SK::kFor: return FirstPos(s->rhs.get());
      case SK::kAugAssign: {
        const Expr* lhs = s->lhs.get();
        while (lhs->kind == EK::kParen) lhs = lhs->x.get();
        // An augmented assignment reads its target first. A plain name is that read; for an index
        // or field target the first instruction lies in the object being indexed or selected from.
        return lhs->kind == EK::kIdent ? std::optional<Pos>(lhs->pos) : FirstPos(lhs->x.get());
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Working state for one function while its body is resolved. Function pushes one and FinishFn pops
// it; what must outlive resolution is written to decl instead.
struct FnCtx {
  FuncDecl* decl;
  // Innermost block last. A comprehension adds one while it is being resolved; if and for bodies
  // add none, so their names belong to the function.
  std::vector<std::map<std::string, int>> blocks;  // [0] = function body
  // Maps a captured name to its index in decl->freevars, so that a second use of the name shares
  // the first one's entry.
  std::map<std::string, int> free_index;
  std::vector<Expr*> local_uses;  // identifiers bound to kLocal, fixed up for cells
  // Kept per function, so a break in a def nested inside a loop is still "not in a loop".
  int loop_depth = 0;
};

// Collects every fault of a file, as the reference's resolver reports them
// all; resolution goes on after each.
class Resolver {
 public:
  // All three arguments are held by reference and must outlive the Resolver.
  Resolver(File& f, const StringDict& pre, const std::function<bool(const std::string&)>& universal)
      : file_(f), pre_(pre), universal_(universal) {}

  std::vector<SyntaxError> errors;

  void Run() {
    file_.toplevel = std::make_shared<FuncDecl>();
    file_.toplevel->name = "<toplevel>";
    // Top-level bindings are visible everywhere in the file, even before
    // their statement (a use before assignment fails at run time).
    for (auto& s : file_.stmts) CollectGlobals(*s);
    // The top level is function level 0 with one empty block. Its slots hold comprehension
    // variables only, since plain top-level names become globals.
    fns_.push_back(FnCtx{file_.toplevel.get(), {{}}, {}, {}, 0});
    for (auto& s : file_.stmts) Stmt_(*s);
    FinishFn();
  }

 private:
  void Err(Pos p, std::string msg) { errors.push_back(SyntaxError{p, std::move(msg)}); }

  // Records a top-level name once. A repeat keeps the first index and position, and is reported
  // unless rebind_ok. With x = 1 at 1:1 and x = 2 at 2:1, the second is refused as "cannot
  // reassign global x declared at" the file name followed by :1:1.
  void DeclareGlobal(Expr* id, bool rebind_ok, bool loaded = false) {
    auto it = global_pos_.find(id->name);
    if (it != global_pos_.end()) {
      if (!rebind_ok) {
        bool was_loaded = file_.global_is_load[global_index_.at(id->name)];
        if (loaded) {
          Err(id->pos, "cannot reassign top-level " + id->name);
        } else {
          Err(id->pos, std::string("cannot reassign ") + (was_loaded ? "local " : "global ") +
                           id->name + " declared at " + file_.name + ":" +
                           std::to_string(it->second.line) + ":" + std::to_string(it->second.col));
        }
      }
      return;
    }
    global_pos_[id->name] = id->pos;
    // The index is taken before the push, so it equals the name's place in both file_.globals and
    // file_.global_is_load. The two lists must grow together.
    global_index_[id->name] = static_cast<int>(file_.globals.size());
    file_.globals.push_back(id->name);
    file_.global_is_load.push_back(loaded);
  }

  // Must reach every target shape that AssignTargets binds. Bind fetches top-level names with
  // global_index_.at, which throws std::out_of_range for a name that was not declared here.
  void CollectTargets(Expr* e, bool top) {
    switch (e->kind) {
      case EK::kIdent: DeclareGlobal(e, !top); break;
      case EK::kTuple:
      case EK::kList:
        for (auto& x : e->elems) CollectTargets(x.get(), top);
        break;
      case EK::kParen: CollectTargets(e->x.get(), top); break;
      default: break;
    }
  }

  void CollectGlobals(Stmt& s) {
    switch (s.kind) {
      case SK::kAssign:
      case SK::kAugAssign: CollectTargets(s.lhs.get(), true); break;
      case SK::kDef: {
        // A def has no identifier node yet, so a temporary one stands in. DeclareGlobal copies the
        // name and position out of it and keeps no pointer.
        Expr id;
        id.kind = EK::kIdent;
        id.name = s.fn->name;
        id.pos = s.fn->pos;
        DeclareGlobal(&id, false);
        break;
      }
      case SK::kLoad:
        for (auto& [id, name] : s.loads) DeclareGlobal(id, false, true);
        break;
      // Loop variables may rebind an existing global without a second error, unlike assignments,
      // defs and loads.
      case SK::kFor: CollectTargets(s.lhs.get(), false); break;
      default: break;
    }
    // An if or for at top level is refused, but what its body binds is
    // still a global, so resolution goes on to report later faults.
    if (s.kind == SK::kIf || s.kind == SK::kFor || s.kind == SK::kWhile) {
      for (auto& x : s.body) CollectGlobals(*x);
      for (auto& x : s.orelse) CollectGlobals(*x);
    }
  }

  FnCtx& Cur() { return fns_.back(); }

  int NewLocal(FnCtx& f, const std::string& name) {
    // Slots are handed out in rising order and are not reused, even after a comprehension's block
    // is popped. local_names and local_is_cell are indexed by slot, so all three change together.
    int slot = f.decl->num_locals++;
    f.decl->local_names.push_back(name);
    f.decl->local_is_cell.push_back(false);
    return slot;
  }

  // Finds `name` from function level k; marks captured locals as cells.
  Binding Lookup(size_t k, const std::string& name) {
    // Searches inner blocks before outer ones, then names already captured, then the enclosing
    // function. Level 0 ends the recursion with globals, predeclared and universal names in that
    // order, so a file's own global hides a predeclared name.
    FnCtx& f = fns_[k];
    for (auto b = f.blocks.rbegin(); b != f.blocks.rend(); ++b) {
      auto it = b->find(name);
      if (it != b->end()) return Binding{Scope::kLocal, it->second};
    }
    if (auto it = f.free_index.find(name); it != f.free_index.end())
      return Binding{Scope::kFree, it->second};
    if (k == 0) {
      if (auto it = global_index_.find(name); it != global_index_.end())
        return Binding{Scope::kGlobal, it->second};
      // Both resolved to a slot here, so that a use costs no name lookup.
      if (pre_.count(name)) {
        // The slot is the name's place among the predeclared names this file uses, not its place
        // in pre_. Uses of a, b and a again give 0, 1 and 0.
        auto& used = file_.predeclared_used;
        auto it = std::find(used.begin(), used.end(), name);
        if (it == used.end()) it = used.insert(used.end(), name);
        return Binding{Scope::kPredeclared, static_cast<int>(it - used.begin())};
      }
      if (universal_(name)) return Binding{Scope::kUniversal, UniversalIndex(name)};
      return Binding{};
    }
    // Each level between the use and the definition gets its own free variable. If f binds x, g is
    // nested in f and h in g, a use in h marks f's slot as a cell, gives g a free variable that
    // refers to that cell, and gives h one that refers to g's, even if g itself does not mention
    // x.
    Binding outer = Lookup(k - 1, name);
    if (outer.scope == Scope::kLocal) {
      fns_[k - 1].decl->local_is_cell[outer.index] = true;
      outer.scope = Scope::kCell;
    } else if (outer.scope != Scope::kFree && outer.scope != Scope::kCell) {
      // Globals, predeclared, universal and undefined names need no capture and pass through every
      // level unchanged.
      return outer;
    }
    int idx = static_cast<int>(f.decl->freevars.size());
    f.decl->freevars.push_back(outer);
    f.decl->free_names.push_back(name);
    f.free_index[name] = idx;
    return Binding{Scope::kFree, idx};
  }

  // Resolves one read of a name. An undefined name is reported, its undefined binding is stored,
  // and the walk goes on so that later faults are found too.
  __attribute__((noinline)) void Use(Expr* id) {
    Binding b = Lookup(fns_.size() - 1, id->name);
    if (b.scope == Scope::kUndefined) {
      std::string msg = "undefined: " + id->name;
      if (std::string n = NearestName(id->name, VisibleNames()); !n.empty())
        msg += " (did you mean " + n + "?)";
      Err(id->pos, msg);
    }
    if (b.scope == Scope::kCell) b.scope = Scope::kLocal;
    id->bind = b;
    // A closure further down may still capture this slot, so the use is remembered and FinishFn
    // decides between local and cell.
    if (b.scope == Scope::kLocal) Cur().local_uses.push_back(id);
  }

  // Every name a use here could mean, sorted, for spelling hints.
  std::vector<std::string> VisibleNames() const {
    std::set<std::string> names;
    for (const FnCtx& f : fns_) {
      for (auto& b : f.blocks)
        for (auto& [n, _] : b) names.insert(n);
      for (auto& [n, _] : f.free_index) names.insert(n);
    }
    for (auto& n : file_.globals) names.insert(n);
    for (auto& [n, _] : pre_) names.insert(n);
    // Filtered by the caller's predicate, so a hint does not suggest a universal name that Lookup
    // would refuse.
    for (auto& n : UniversalNames()) {
      if (universal_(n)) names.insert(n);
    }
    return {names.begin(), names.end()};
  }

  // Binds an assignment target in the current scope.
  void Bind(Expr* id) {
    // The block count matters: in a top-level comprehension there are two blocks, so its variable
    // becomes a local slot of the top-level function and not a global.
    if (fns_.size() == 1 && Cur().blocks.size() == 1) {
      // Every top-level binding, even one inside a refused if or for, was
      // declared by CollectGlobals.
      id->bind = Binding{Scope::kGlobal, global_index_.at(id->name)};
      return;
    }
    auto& block = Cur().blocks.back();
    auto it = block.find(id->name);
    // Function and CompExpr give names their slots in advance, so this normally finds one.
    // Assigning to a parameter therefore reuses the parameter's slot.
    int slot = it != block.end() ? it->second : (block[id->name] = NewLocal(Cur(), id->name));
    id->bind = Binding{Scope::kLocal, slot};
    Cur().local_uses.push_back(id);
  }

  void AssignTargets(Expr* e, bool aug) {
    switch (e->kind) {
      case EK::kIdent: Bind(e); break;
      case EK::kTuple:
      case EK::kList:
        if (aug)
          Err(e->pos, std::string("can't use ") + (e->kind == EK::kList ? "list" : "tuple") +
                          " expression in augmented assignment");
        // Elements are walked with aug off, so a nested list or tuple does not repeat the error
        // just reported.
        for (auto& x : e->elems) AssignTargets(x.get(), false);
        break;
      case EK::kParen: AssignTargets(e->x.get(), aug); break;
      case EK::kIndex:
        // An index or field target binds no name; its parts are ordinary reads.
        Expr_(e->x.get());
        Expr_(e->y.get());
        break;
      case EK::kDot: Expr_(e->x.get()); break;
      default: Err(e->pos, "can't assign to " + Describe(e));
    }
  }

  static std::string Describe(Expr* e) {
    switch (e->kind) {
      case EK::kLiteral: return "literal";
      case EK::kCall: return "callexpr";
      case EK::kBinary: return "binaryexpr";
      case EK::kUnary: return "unaryexpr";
      case EK::kSlice: return "sliceexpr";
      case EK::kComp: return "comprehension";
      case EK::kLambda: return "lambdaexpr";
      case EK::kCond: return "condexpr";
      case EK::kDict: return "dictexpr";
      default: return "expression";
    }
  }

  // Names bound anywhere in a function body (not inside nested functions).
  void CollectLocals(std::vector<StmtPtr>& body, std::map<std::string, int>& block, FnCtx& f) {
    // Runs before the body is resolved, so a name assigned anywhere in a function is local
    // throughout it. In a body that prints x and then sets x = 1, the print reads the local slot,
    // not a global x.
    for (auto& s : body) {
      switch (s->kind) {
        case SK::kAssign:
        case SK::kAugAssign:
        case SK::kFor: CollectLocalTargets(s->lhs.get(), block, f); break;
        case SK::kDef:
          // Only the nested function's name is taken; its own locals are collected when Function
          // reaches it. The count check here and in CollectLocalTargets keeps a slot that a
          // parameter or an earlier binding already has.
          if (!block.count(s->fn->name)) block[s->fn->name] = NewLocal(f, s->fn->name);
          break;
        default: break;
      }
      CollectLocals(s->body, block, f);
      CollectLocals(s->orelse, block, f);
    }
  }
  void CollectLocalTargets(Expr* e, std::map<std::string, int>& block, FnCtx& f) {
    if (e->kind == EK::kIdent) {
      if (!block.count(e->name)) block[e->name] = NewLocal(f, e->name);
    } else if (e->kind == EK::kTuple || e->kind == EK::kList) {
      for (auto& x : e->elems) CollectLocalTargets(x.get(), block, f);
    } else if (e->kind == EK::kParen) {
      CollectLocalTargets(e->x.get(), block, f);
    }
  }

  // Resolves a def or lambda in a fixed order: check parameters and resolve defaults, push a
  // context, assign parameter slots, collect body locals, walk the body, then finish. pos is the
  // entry position when the body offers none.
  void Function(FuncDecl* fn, Pos pos) {
    // Defaults are evaluated in the enclosing scope.
    bool seen_optional = false;
    const Param* star = nullptr;       // * or *args
    const Param* star_star = nullptr;  // **kwargs
    int kwonly = 0;
    std::set<std::string> names;
    auto bind = [&](const Param& p) {
      if (!names.insert(p.name).second) Err(p.pos, "duplicate parameter: " + p.name);
    };
    for (auto& p : fn->params) {
      switch (p.kind) {
        case Param::kNormal:
          if (star_star) {
            Err(p.pos, std::string(p.dflt ? "optional" : "required") +
                           " parameter may not follow **" + star_star->name);
          } else if (star) {
            // A parameter after * is keyword-only, so it may be required even when an optional one
            // came earlier, as in def f(a=1, *, b).
            kwonly++;
          } else if (!p.dflt && seen_optional) {
            Err(p.pos, "required parameter may not follow optional");
          }
          if (p.dflt) {
            Expr_(p.dflt.get());
            seen_optional = true;
          }
          bind(p);
          break;
        case Param::kStar:
        case Param::kBareStar:
          if (star_star)
            Err(p.pos, "* parameter may not follow **" + star_star->name);
          else if (star)
            Err(p.pos, "multiple * parameters not allowed");
          else
            star = &p;
          break;
        case Param::kStarStar:
          if (star_star) Err(p.pos, "multiple ** parameters not allowed");
          star_star = &p;
          break;
      }
    }
    // The starred names are checked after the ordinary ones, so for def f(*a, a) the duplicate is
    // reported at *a although it is written first.
    if (star && star->kind == Param::kStar) bind(*star);
    if (star && star->kind == Param::kBareStar && kwonly == 0)
      Err(star->pos, "bare * must be followed by keyword-only parameters");
    if (star_star) bind(*star_star);
    fns_.push_back(FnCtx{fn, {{}}, {}, {}, 0});
    // f and block point into fns_, and a nested function pushes onto that vector and may move its
    // elements. Neither may be used once the walk of the body starts.
    FnCtx& f = Cur();
    auto& block = f.blocks[0];
    // Slots: named params in order, then *args, then **kwargs.
    bool after_star = false;
    // For def f(a, *args, b, **kw) the slots are a 0, b 1, args 2 and kw 3, with num_params 2 and
    // num_kwonly 1. A bare * takes no slot.
    for (auto& p : fn->params) {
      if (p.kind == Param::kNormal) {
        block[p.name] = NewLocal(f, p.name);
        fn->num_params++;
        if (after_star) fn->num_kwonly++;
      } else if (p.kind == Param::kStar || p.kind == Param::kBareStar) {
        after_star = true;
        if (p.kind == Param::kStar) fn->has_varargs = true;
      } else {
        fn->has_kwargs = true;
      }
    }
    for (auto& p : fn->params) {
      if (p.kind == Param::kStar) block[p.name] = NewLocal(f, p.name);
    }
    for (auto& p : fn->params) {
      if (p.kind == Param::kStarStar) block[p.name] = NewLocal(f, p.name);
    }
    if (fn->lambda_body) {
      Expr_(fn->lambda_body.get());
    } else {
      // Comes after the parameters so that they keep the lowest slots.
      CollectLocals(fn->body, block, f);
      for (auto& s : fn->body) Stmt_(*s);
    }
    // With the body bound: a universal name's read carries no position.
    fn->entry =
        (fn->lambda_body ? FirstPos(fn->lambda_body.get()) : FirstPos(fn->body)).value_or(pos);
    FinishFn();
  }

  // Closes the current function. Only now are all its nested functions resolved and local_is_cell
  // final, so uses bound before a capture, as x in y = x followed by lambda: x, are switched from
  // local to cell here.
  void FinishFn() {
    FnCtx& f = Cur();
    for (Expr* id : f.local_uses) {
      if (id->bind.scope == Scope::kLocal && f.decl->local_is_cell[id->bind.index])
        id->bind.scope = Scope::kCell;
    }
    fns_.pop_back();
  }

  // Counts functions only: it stays true inside a top-level if, loop or comprehension.
  bool AtTop() const { return fns_.size() == 1; }

  void Stmt_(Stmt& s) {
    switch (s.kind) {
      case SK::kExpr: Expr_(s.lhs.get()); break;
      case SK::kAssign:
        // The value is resolved before the targets, as it is evaluated. The order also fixes the
        // numbering of free variables and used predeclared names.
        Expr_(s.rhs.get());
        AssignTargets(s.lhs.get(), false);
        break;
      case SK::kAugAssign:
        Expr_(s.rhs.get());
        AssignTargets(s.lhs.get(), true);
        break;
      case SK::kDef: {
        Function(s.fn.get(), s.pos);
        // Once its body is resolved, the def gets an identifier as its target, to carry the
        // binding of the function's name. Going through Bind also records it in local_uses, so a
        // function that calls itself by a captured name is stored in the cell.
        s.lhs = std::make_unique<Expr>();
        s.lhs->kind = EK::kIdent;
        s.lhs->name = s.fn->name;
        s.lhs->pos = s.fn->pos;
        Bind(s.lhs.get());
        break;
      }
      case SK::kIf:
        if (AtTop()) Err(s.pos, "if statement not within a function");
        Expr_(s.lhs.get());
        if_depth_++;
        for (auto& x : s.body) Stmt_(*x);
        for (auto& x : s.orelse) Stmt_(*x);
        if_depth_--;
        break;
      case SK::kFor:
        if (AtTop()) Err(s.pos, "for loop not within a function");
        Expr_(s.rhs.get());
        AssignTargets(s.lhs.get(), false);
        Cur().loop_depth++;
        for (auto& x : s.body) Stmt_(*x);
        Cur().loop_depth--;
        break;
      case SK::kWhile:
        // Not in this dialect; at top level the reference names the place.
        if (AtTop())
          Err(s.pos, "while loop not within a function");
        else
          Err(s.pos, "dialect does not support while loops");
        Expr_(s.lhs.get());
        Cur().loop_depth++;
        for (auto& x : s.body) Stmt_(*x);
        Cur().loop_depth--;
        break;
      case SK::kReturn:
        if (AtTop()) Err(s.pos, "return statement not within a function");
        if (s.lhs) Expr_(s.lhs.get());
        break;
      case SK::kBreak:
      case SK::kContinue:
        if (Cur().loop_depth == 0)
          Err(s.pos, std::string(s.kind == SK::kBreak ? "break" : "continue") + " not in a loop");
        break;
      case SK::kPass: break;
      case SK::kLoad:
        // At most one placement error is given per load, and a loop takes precedence over a
        // conditional. The checks on each name below still run.
        if (!AtTop())
          Err(s.pos, "load statement within a function");
        else if (Cur().loop_depth > 0)
          Err(s.pos, "load statement within a loop");
        else if (if_depth_ > 0)
          Err(s.pos, "load statement within a conditional");
        for (auto& [id, name] : s.loads) {
          if (name.empty())
            Err(id->pos, "load: empty identifier");
          else if (name[0] == '_')
            Err(id->pos, "load: names with leading underscores are not exported: " + name);
          // A load inside a function is refused and binds nothing, so uses of its names are looked
          // up as if it were not there.
          if (AtTop()) Bind(id);
        }
        break;
    }
  }

  // Out of line, so that the frame Expr_ recurses through stays small.
  __attribute__((noinline)) void CallExpr(Expr* e) {
    // Checks the order and repetition of arguments while resolving the callee and then each value
    // from left to right. An error does not stop the walk.
    Expr_(e->x.get());
    bool seen_named = false, seen_star = false, seen_kwargs = false;
    std::set<std::string> names;
    for (auto& a : e->args) {
      Pos pos = a.value->pos;
      switch (a.kind) {
        case Arg::kStarStar:
          if (seen_kwargs) Err(pos, "multiple **kwargs not allowed");
          seen_kwargs = true;
          break;
        case Arg::kStar:
          if (seen_kwargs)
            Err(pos, "*args may not follow **kwargs");
          else if (seen_star)
            Err(pos, "multiple *args not allowed");
          seen_star = true;
          break;
        case Arg::kNamed:
          if (seen_kwargs)
            Err(a.value->rparen, "keyword argument may not follow **kwargs");
          else if (seen_star)
            Err(a.value->rparen, "keyword argument may not follow *args");
          // insert reports false for a name already present, so in f(a=1, a=2) the second a is the
          // one reported.
          if (!names.insert(a.name).second)
            Err(a.value->rparen, "keyword argument " + a.name + " repeated");
          seen_named = true;
          break;
        case Arg::kPos:
          if (seen_star)
            Err(pos, "positional argument may not follow *args");
          else if (seen_kwargs)
            Err(pos, "positional argument may not follow **kwargs");
          else if (seen_named)
            Err(pos, "positional argument may not follow named");
          break;
      }
      // Must follow the checks above: they read a.value->rparen, which Expr_ overwrites when the
      // value is a slice.
      Expr_(a.value.get());
    }
  }

  __attribute__((noinline)) void CompExpr(Expr* e) {
    // The first iterable is evaluated in the enclosing block.
    Expr_(e->clauses[0].expr.get());
    // One block for all clauses: a later clause's iterable already sees
    // every variable the comprehension binds.
    Cur().blocks.emplace_back();
    // All targets get their slots before any clause is resolved, so a name bound by a later clause
    // already hides an outer one in an earlier condition or iterable.
    for (auto& c : e->clauses) {
      if (!c.is_if) CollectLocalTargets(c.target.get(), Cur().blocks.back(), Cur());
    }
    for (size_t i = 0; i < e->clauses.size(); i++) {
      Clause& c = e->clauses[i];
      if (c.is_if) {
        Expr_(c.expr.get());
      } else {
        // The first iterable was resolved before the block was added. In [x for x in x] the last x
        // is therefore the outer one, and walking it again here would bind it to the loop
        // variable.
        if (i > 0) Expr_(c.expr.get());
        AssignTargets(c.target.get(), false);
      }
    }
    Expr_(e->x.get());
    Expr_(e->y.get());
    // The names go out of scope, but their slots stay counted in the enclosing function.
    Cur().blocks.pop_back();
  }

  void Expr_(Expr* e) {
    // Lets the cases below pass on optional parts without testing each one.
    if (!e) return;
    switch (e->kind) {
      case EK::kIdent: Use(e); break;
      case EK::kLiteral: break;
      case EK::kList:
      case EK::kTuple:
      case EK::kDict:
        for (auto& x : e->elems) Expr_(x.get());
        break;
      case EK::kUnary:
      case EK::kParen:
      case EK::kDot: Expr_(e->x.get()); break;
      case EK::kBinary:
        Expr_(e->x.get());
        Expr_(e->y.get());
        break;
      case EK::kCond:
      case EK::kIndex:
        Expr_(e->x.get());
        Expr_(e->y.get());
        Expr_(e->z.get());
        Expr_(e->w.get());
        break;
      case EK::kSlice:
        Expr_(e->x.get());
        Expr_(e->y.get());
        Expr_(e->z.get());
        Expr_(e->w.get());
        // Has to come after the four parts are resolved, because LastPos looks at their bindings
        // to skip universal names.
        e->rparen = *LastPos(e);  // where a slice fault is reported
        break;
      case EK::kCall: CallExpr(e); break;
      case EK::kLambda: Function(e->fn.get(), e->pos); break;
      case EK::kComp: CompExpr(e); break;
    }
  }

  File& file_;
  const StringDict& pre_;
  const std::function<bool(const std::string&)>& universal_;
  // One counter serves the whole file because it is read only for a load at top level, where no
  // function is open.
  int if_depth_ = 0;
  // The stack of open functions, with the top level at [0] and the innermost last; Lookup climbs
  // it by index.
  std::vector<FnCtx> fns_;
  std::map<std::string, Pos> global_pos_;
  std::map<std::string, int> global_index_;
};

}  // namespace

std::vector<SyntaxError> ResolveAll(File& file, const StringDict& predeclared,
                                    const std::function<bool(const std::string&)>& universal) {
  // Resolution appends to the file's lists and raises its counters without resetting them, so a
  // File should go through here once.
  Resolver r(file, predeclared, universal);
  r.Run();
  std::stable_sort(
      r.errors.begin(), r.errors.end(), [](const SyntaxError& a, const SyntaxError& b) {
        return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.col < b.pos.col;
      });
  // errors is a member of r, not a local variable, so without std::move it would be copied.
  return std::move(r.errors);
}

void Resolve(File& file, const StringDict& predeclared) {
  static const std::function<bool(const std::string&)> universal = IsUniversal;
  auto errors = ResolveAll(file, predeclared, universal);
  // Only the earliest error by position is thrown; callers that want them all use ResolveAll.
  if (!errors.empty()) throw errors.front();
}

}  // namespace kestrova::lib::starlark::internal
