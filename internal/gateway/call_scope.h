// One governed call's view of the synced installation. The road opens a
// scope for each call; the binding checks made on that thread while it is
// open share the first one's load of the sync cache, so a call's checks all
// judge one state. Nothing outlives the scope: the next call loads afresh
// and sees a rewritten cache at once.
//
//   gateway::CallScope scope;   // first line of Road::Run
//
// Not shared between threads: a check made on another thread (or with no
// scope open) loads the cache itself.
#ifndef KESTROVA_INTERNAL_GATEWAY_CALL_SCOPE_H_
#define KESTROVA_INTERNAL_GATEWAY_CALL_SCOPE_H_

#include <memory>
#include <utility>
#include <vector>

namespace kestrova::gateway {

class CallScope {
 public:
  // kJoin inside an open scope joins it (the outer one ends the view);
  // kFresh starts a view of its own, for a call made within another (a
  // skill's), and gives the outer one back when it ends.
  enum Mode { kJoin, kFresh };
  explicit CallScope(Mode mode = kJoin);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The view open on this thread, or null.
  static CallScope* Current();

  // What `owner` kept for this call, or null.
  std::shared_ptr<const void> Find(const void* owner) const;
  void Keep(const void* owner, std::shared_ptr<const void> value);

 private:
  bool owns_;
  CallScope* previous_;
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> kept_;
};

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_CALL_SCOPE_H_
