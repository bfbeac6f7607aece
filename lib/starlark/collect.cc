// Breaks reference cycles that run through a module. A function holds its
// module and the module's globals hold the function, so with reference
// counting alone a file that defines a function never dies. Every module
// that has globals is tracked; when no program runs anywhere, the graph
// reachable from the tracked modules is checked by trial deletion: a node
// whose count exceeds the references the graph itself holds is held from
// outside, and so is everything it reaches; the rest is garbage and its
// contents are dropped, which frees it.
//
// Collection waits for a moment when no run is active (RunScope), so no
// evaluator reads a module while its globals are dropped. Objects the graph
// cannot see into (host objects, host built-ins' captures) count as outside
// holders: the check only ever keeps too much.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "lib/starlark/internal.h"

namespace kestrova::lib::starlark::internal {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  bool collecting = false;
  std::vector<std::weak_ptr<Module>> modules;
  std::vector<std::weak_ptr<Object>> objects;
  // Released entries are dropped when the lists reach these sizes, so a
  // long run that makes many short-lived ones holds no more than twice
  // the live ones.
  size_t modules_prune_at = 1024, objects_prune_at = 1024;
  // Entries added since the last collection. Only they can have formed
  // new cycles, so a run that added none (most calls) skips the walk;
  // cycles the host let go of meanwhile go at the next one.
  size_t fresh = 0;
};

template <typename T>
void Prune(std::vector<std::weak_ptr<T>>& v, size_t& at) {
  std::erase_if(v, [](const std::weak_ptr<T>& w) { return w.expired(); });
  at = std::max<size_t>(1024, 2 * v.size());
}

// Never destroyed: runs may end while static values are released at exit.
State& state() {
  static State* s = new State;
  return *s;
}

class Collector {
 public:
  void Run(std::vector<std::shared_ptr<Module>> mods, std::vector<std::shared_ptr<Object>> objs) {
    for (auto& m : mods) Add(m.get(), m);
    for (auto& o : objs) Add(o.get(), o);
    // One handle per node: the one Add keeps.
    mods.clear();
    objs.clear();
    // Count the references the graph holds to each of its nodes.
    for (size_t i = 0; i < nodes_.size(); i++) {
      Children(i, [&](size_t c) { nodes_[c].internal++; });
    }
    // Nodes held from outside (beyond our own handle) and all they reach
    // stay.
    std::vector<size_t> todo;
    for (size_t i = 0; i < nodes_.size(); i++) {
      if (nodes_[i].hold.use_count() - 1 > nodes_[i].internal) {
        nodes_[i].alive = true;
        todo.push_back(i);
      }
    }
    while (!todo.empty()) {
      size_t i = todo.back();
      todo.pop_back();
      Children(i, [&](size_t c) {
        if (!nodes_[c].alive) {
          nodes_[c].alive = true;
          todo.push_back(c);
        }
      });
    }
    for (auto& n : nodes_) {
      if (!n.alive) Clear(n);
    }
  }

  // Dropped after the collection is over, as destructors may run anything.
  std::vector<Value> grave;
  std::vector<std::shared_ptr<Module>> grave_modules;
  std::vector<std::shared_ptr<void>> holds;

  void ReleaseHolds() {
    for (auto& n : nodes_) holds.push_back(std::move(n.hold));
    nodes_.clear();
  }

 private:
  struct Node {
    Module* module = nullptr;  // else obj
    Object* obj = nullptr;
    std::shared_ptr<void> hold;
    long internal = 0;
    bool alive = false;
  };

  size_t Add(Module* m, const std::shared_ptr<Module>& sp) {
    auto [it, fresh] = index_.try_emplace(m, nodes_.size());
    if (fresh) nodes_.push_back(Node{.module = m, .hold = sp});
    return it->second;
  }
  size_t Add(Object* o, const std::shared_ptr<Object>& sp) {
    auto [it, fresh] = index_.try_emplace(o, nodes_.size());
    if (fresh) nodes_.push_back(Node{.obj = o, .hold = sp});
    return it->second;
  }

  // Calls fn with the node of each reference node i holds, adding nodes as
  // found; nodes_ may grow meanwhile.
  template <typename F>
  void Children(size_t i, F&& fn) {
    auto value = [&](const Value& v) {
      if (CanHoldRefs(v)) fn(Add(v.object(), v.shared()));
    };
    if (Module* m = nodes_[i].module) {
      for (const Value& v : m->globals) value(v);
      for (const Value& v : m->predeclared) value(v);
      return;
    }
    Object* o = nodes_[i].obj;
    if (o->kind == ObjKind::kHost) {  // only cells are added as host objects
      value(static_cast<Cell*>(o)->v);
      return;
    }
    switch (o->kind) {
      case ObjKind::kList:
        for (const Value& v : static_cast<ListObj*>(o)->elems) value(v);
        break;
      case ObjKind::kTuple:
        for (const Value& v : static_cast<TupleObj*>(o)->elems) value(v);
        break;
      case ObjKind::kDict:
        for (const auto& e : static_cast<DictObj*>(o)->entries) {
          value(e.key);
          value(e.value);
        }
        break;
      case ObjKind::kFunction: {
        auto* f = static_cast<FunctionObj*>(o);
        for (const Value& v : f->defaults) value(v);
        for (const auto& c : f->free) {
          if (c) fn(Add(c.get(), c));
        }
        if (f->module) fn(Add(f->module.get(), f->module));
        break;
      }
      case ObjKind::kBuiltin: value(static_cast<BuiltinObj*>(o)->recv); break;
      default: break;
    }
  }

  void Bury(std::vector<Value>& vs) {
    for (Value& v : vs) grave.push_back(std::exchange(v, Value()));
  }

  void Clear(Node& n) {
    if (Module* m = n.module) {
      for (Value& v : m->globals) grave.push_back(std::exchange(v, Value::Unbound()));
      Bury(m->predeclared);
      return;
    }
    Object* o = n.obj;
    if (o->kind == ObjKind::kHost) {
      grave.push_back(std::exchange(static_cast<Cell*>(o)->v, Value()));
      return;
    }
    switch (o->kind) {
      case ObjKind::kList: Bury(static_cast<ListObj*>(o)->elems); break;
      case ObjKind::kTuple: Bury(static_cast<TupleObj*>(o)->elems); break;
      case ObjKind::kDict: {
        auto* d = static_cast<DictObj*>(o);
        for (auto& e : d->entries) {
          grave.push_back(std::exchange(e.key, Value()));
          grave.push_back(std::exchange(e.value, Value()));
        }
        break;
      }
      case ObjKind::kFunction: {
        auto* f = static_cast<FunctionObj*>(o);
        Bury(f->defaults);
        for (auto& c : f->free) grave.push_back(Value::Obj(std::exchange(c, nullptr)));
        grave_modules.push_back(std::exchange(f->module, nullptr));
        break;
      }
      case ObjKind::kBuiltin:
        grave.push_back(std::exchange(static_cast<BuiltinObj*>(o)->recv, Value()));
        break;
      default: break;
    }
  }

  std::vector<Node> nodes_;
  std::unordered_map<const void*, size_t> index_;
};

// Collects when no run is active (and, unless forced, when something was
// tracked since the last time); the caller holds no lock.
void CollectIfIdle(bool force) {
  State& s = state();
  std::vector<std::shared_ptr<Module>> mods;
  std::vector<std::shared_ptr<Object>> objs;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.active > 0 || s.collecting || (!force && s.fresh == 0)) return;
    s.fresh = 0;
    Prune(s.modules, s.modules_prune_at);
    Prune(s.objects, s.objects_prune_at);
    for (auto& w : s.modules) {
      if (auto m = w.lock()) mods.push_back(std::move(m));
    }
    for (auto& w : s.objects) {
      if (auto o = w.lock()) objs.push_back(std::move(o));
    }
    if (mods.empty() && objs.empty()) return;
    s.collecting = true;
  }
  Collector c;
  c.Run(std::move(mods), std::move(objs));
  c.ReleaseHolds();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.collecting = false;
  }
  s.idle.notify_all();
  // c's graves and handles go here, outside the collection: freeing them
  // may run host destructors, which may start runs.
}

}  // namespace

void TrackModule(const std::shared_ptr<Module>& m) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.modules.size() >= s.modules_prune_at) Prune(s.modules, s.modules_prune_at);
  s.modules.push_back(m);
  s.fresh++;
}

void TrackObject(const std::shared_ptr<Object>& o) {
  State& s = state();
  o->tracked = true;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.objects.size() >= s.objects_prune_at) Prune(s.objects, s.objects_prune_at);
  s.objects.push_back(o);
  s.fresh++;
}

RunScope::RunScope() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  s.idle.wait(lock, [&] { return !s.collecting; });
  s.active++;
}

RunScope::~RunScope() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.active--;
  }
  CollectIfIdle(/*force=*/false);
}

void CollectCycles() { CollectIfIdle(/*force=*/true); }

}  // namespace kestrova::lib::starlark::internal
