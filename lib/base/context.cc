#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::lib::base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

namespace {
using TimerKey = std::pair<SteadyTime, uint64_t>;
void RemoveTimer(const TimerKey& key);
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<SteadyTime> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Context::Registration parent_link;
  std::optional<TimerKey> timer;  // the deadline's entry in the timer queue

  ~State() {
    if (timer) RemoveTimer(*timer);
  }

  void Cancel(const Error& e, const std::optional<Error>& c) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : std::optional<Error>(e);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    Context::Registration link;
    std::optional<TimerKey> t;
    {
      std::lock_guard lock(mu);
      link = std::move(parent_link);
      t = std::exchange(timer, std::nullopt);
    }
    link.Stop();
    // An ended context lets go of its timer at once, not at its deadline.
    if (t) RemoveTimer(*t);
  }

  // A deadline in the past ends the context on first look, so callers never
  // depend on the timer thread's promptness.
  bool CheckDone() {
    std::optional<SteadyTime> d;
    {
      std::lock_guard lock(mu);
      if (done) return true;
      d = deadline;
    }
    if (d && std::chrono::steady_clock::now() >= *d) {
      Cancel(kDeadlineExceeded, std::nullopt);
      return true;
    }
    return false;
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Context::Registration::~Registration() { Stop(); }

bool Context::Registration::Stop() {
  if (!impl_) return false;
  auto impl = std::move(impl_);
  auto s = impl->state.lock();
  if (!s) return false;
  // The callback is destroyed outside the lock: it may own the last handle
  // of a derived context, whose own link then stops a registration here.
  std::function<void()> removed;
  {
    std::lock_guard lock(s->mu);
    auto it = s->callbacks.find(impl->id);
    if (it == s->callbacks.end()) return false;
    removed = std::move(it->second);
    s->callbacks.erase(it);
  }
  return true;
}

namespace {

// One process-wide thread fires deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed
    return *t;
  }
  TimerKey Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    TimerKey key;
    {
      std::lock_guard lock(mu_);
      key = {when, next_id_++};
      queue_.emplace(key, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
    return key;
  }
  void Remove(const TimerKey& key) {
    std::weak_ptr<Context::State> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = queue_.find(key);
    if (it == queue_.end()) return;
    dropped = std::move(it->second);
    queue_.erase(it);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        // A copy: the entry may be removed while the lock is released, and
        // wait_until reads its time point again after waking.
        const SteadyTime wake = it->first.first;
        cv_.wait_until(lock, wake);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->CheckDone();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 0;
  std::map<TimerKey, std::weak_ptr<Context::State>> queue_;
};

void RemoveTimer(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

}  // namespace

namespace {
void AddTimer(Context::State& s, const std::weak_ptr<Context::State>& weak) {
  TimerKey key = DeadlineTimer::Get().Add(*s.deadline, weak);
  {
    std::lock_guard lock(s.mu);
    if (!s.done) {
      s.timer = key;
      return;
    }
  }
  RemoveTimer(key);  // ended before the entry was in place
}
}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return state_ && state_->CheckDone(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  for (;;) {
    if (state_->CheckDone()) return true;
    std::unique_lock lock(state_->mu);
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (std::chrono::steady_clock::now() >= until) return state_->done;
    state_->cv.wait_until(lock, wake, [&] { return state_->done; });
    if (state_->done) return true;
    if (std::chrono::steady_clock::now() >= until) {
      lock.unlock();
      return state_->CheckDone();
    }
  }
}

Status Context::Sleep(std::chrono::nanoseconds d) const {
  if (WaitFor(d)) return Fail(*Err());
  return Ok();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_shared<Registration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = id;
      lock.unlock();
      // The deadline may already have passed without anyone looking.
      state_->CheckDone();
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (auto d = parent.Deadline()) s->deadline = d;
  std::weak_ptr<Context::State> weak = s;
  if (parent.state_) {
    auto link = parent.OnDone([weak, pw = std::weak_ptr<Context::State>(parent.state_)] {
      auto child = weak.lock();
      auto p = pw.lock();
      if (!child || !p) return;
      std::optional<Error> e, c;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        c = p->cause;
      }
      child->Cancel(e.value_or(kCanceled), c);
    });
    std::lock_guard lock(s->mu);
    if (!s->done) s->parent_link = std::move(link);
  }
  if (s->deadline) AddTimer(*s, weak);
  Context ctx(s);
  return {ctx, [weak](Error cause) {
            if (auto st = weak.lock()) st->Cancel(kCanceled, cause);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel] { cancel(kCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = std::make_shared<Context::State>();
  s->deadline = deadline;
  std::weak_ptr<Context::State> weak = s;
  if (parent.state_) {
    auto link = parent.OnDone([weak, pw = std::weak_ptr<Context::State>(parent.state_)] {
      auto child = weak.lock();
      auto p = pw.lock();
      if (!child || !p) return;
      std::optional<Error> e, c;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        c = p->cause;
      }
      child->Cancel(e.value_or(kCanceled), c);
    });
    std::lock_guard lock(s->mu);
    if (!s->done) s->parent_link = std::move(link);
  }
  AddTimer(*s, weak);
  Context ctx(s);
  return {ctx, [weak] {
            if (auto st = weak.lock()) st->Cancel(kCanceled, std::nullopt);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace kestrova::lib::base
