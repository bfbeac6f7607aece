#include "internal/provider/tasks.h"

#include <utility>

namespace kestrova::provider {

void Tasks::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard l(mu_);
    if (joined_) {
      // Shutdown is over: nobody would join a new thread.
      fn();
      return;
    }
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.emplace_back();
    auto task = std::prev(tasks_.end());
    task->thread = std::thread([this, task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the task counts as done
      std::lock_guard done_lock(mu_);
      task->done = true;
    });
  }
  // A done task has at most its return left to run.
  for (Task& t : finished) t.thread.join();
}

void Tasks::Join() {
  while (true) {
    std::list<Task> running;
    {
      std::lock_guard l(mu_);
      if (tasks_.empty()) {
        joined_ = true;
        return;
      }
      running.splice(running.end(), tasks_);
    }
    for (Task& t : running) t.thread.join();
  }
}

size_t Tasks::Unjoined() {
  std::lock_guard l(mu_);
  return tasks_.size();
}

}  // namespace kestrova::provider
