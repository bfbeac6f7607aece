// Tasks owns the threads a provider starts, so that its owner can
// join every one of them at shutdown: Spawn starts a thread, Join waits for
// all of them, those started meanwhile by the tasks themselves included.
//
//   Tasks tasks;
//   tasks.Spawn([s] { s->supervise(); });
//   tasks.Join();  // at shutdown; also done by the destructor
//
// Threading: Spawn and Join may be called from any thread, but Join never
// from one of the set's own tasks. Once Join has returned, a Spawn runs the
// task on the calling thread. Finished threads are joined on the next Spawn.
#ifndef KESTROVA_INTERNAL_PROVIDER_TASKS_H_
#define KESTROVA_INTERNAL_PROVIDER_TASKS_H_

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kestrova::provider {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Join(); }

  void Spawn(std::function<void()> fn);
  void Join();
  // Threads started and not yet joined, for tests.
  size_t Unjoined();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool joined_ = false;    // guarded by mu_
};

}  // namespace kestrova::provider

#endif  // KESTROVA_INTERNAL_PROVIDER_TASKS_H_
