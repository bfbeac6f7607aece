#include "lib/base/context.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrova::lib::base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

namespace {
using TimerKey = std::pair<SteadyTime, uint64_t>;
void RemoveTimer(const TimerKey& key);
}  // namespace

// What a context tells when it ends: a callback (OnDone) or a derived
// context (`child`). Linked into the list of the context it waits on, under
// that context's lock; the owner keeps the node alive while it is linked (a
// registration holds its context, a derived context its parent).
struct ContextNode {
  ContextNode* prev = nullptr;
  ContextNode* next = nullptr;
  bool linked = false;
  Context::State* child = nullptr;  // set for a derived context's link
  std::function<void()> fn;
};

// A context's state. Set once and then only read: the deadline (before the
// state is shared), and err and cause (before `done` is set, under mu).
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<SteadyTime> deadline;
  ContextNode* head = nullptr;  // under mu: what to tell when it ends, in order
  ContextNode* tail = nullptr;
  // The context this one derives from, held while linked to it.
  std::shared_ptr<State> parent;
  ContextNode link{.child = this};  // in parent's list, under parent->mu
  std::optional<TimerKey> timer;    // under mu: the deadline's entry in the timer queue
  bool own_deadline = false;        // a deadline sooner than the parent's, set before sharing
  bool timer_armed = false;         // under mu: the entry was asked for (at most once)
  int waiters = 0;                  // under mu: threads in WaitFor

  ~State() {
    // Nothing is linked here any more: registrations and children hold this
    // state while they are.
    Unlink();
    if (timer) RemoveTimer(*timer);
  }

  void PushLocked(ContextNode* n) {
    n->prev = tail;
    n->next = nullptr;
    (tail ? tail->next : head) = n;
    tail = n;
    n->linked = true;
  }
  void RemoveLocked(ContextNode* n) {
    (n->prev ? n->prev->next : head) = n->next;
    (n->next ? n->next->prev : tail) = n->prev;
    n->prev = n->next = nullptr;
    n->linked = false;
  }

  // Takes this context off its parent's list.
  void Unlink() {
    std::shared_ptr<State> p = std::move(parent);
    if (!p) return;
    std::lock_guard lock(p->mu);
    if (link.linked) p->RemoveLocked(&link);
  }

  // Links a derived context; false when this one has ended already.
  bool Adopt(const std::shared_ptr<State>& child) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return false;
    child->parent = shared_from_this();
    PushLocked(&child->link);
    return true;
  }

  void Cancel(const Error& e, const std::optional<Error>& c) {
    std::optional<TimerKey> t;
    bool wake;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? c : std::optional<Error>(e);
      done.store(true, std::memory_order_release);
      // An ended context lets go of its timer at once, not at its deadline.
      t = std::exchange(timer, std::nullopt);
      wake = waiters > 0;
    }
    if (wake) cv.notify_all();
    if (t) RemoveTimer(*t);
    // One at a time, none under the lock: a callback may end other contexts
    // or drop the last handle of one linked here. Nothing is linked once
    // done is set.
    for (;;) {
      std::function<void()> fn;
      std::shared_ptr<State> child;
      {
        std::lock_guard lock(mu);
        ContextNode* n = head;
        if (!n) break;
        RemoveLocked(n);
        if (n->child) {
          child = n->child->weak_from_this().lock();  // null while it is being destroyed
        } else {
          fn = std::move(n->fn);
        }
      }
      if (child) {
        child->Cancel(*err, cause);
      } else if (fn) {
        fn();
      }
    }
    // And of its parent.
    Unlink();
  }

  // Whoever only looks (Done, Err, WaitFor) checks the deadline itself:
  // the timer is needed only once something is linked here to be told.
  void ArmTimer();

  // A deadline in the past ends the context on first look, so callers never
  // depend on the timer thread's promptness.
  bool CheckDone() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Cancel(kDeadlineExceeded, std::nullopt);
      return true;
    }
    return false;
  }
};

struct Context::Registration::Impl {
  ContextNode node;
  std::shared_ptr<Context::State> state;
};

Context::Registration::Registration() noexcept = default;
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
  // The callback is destroyed outside the lock: it may own the last handle
  // of a derived context, which then takes itself off a list here.
  std::unique_ptr<Impl> impl = std::move(impl_);
  std::lock_guard lock(impl->state->mu);
  if (!impl->node.linked) return false;  // ran, or runs now
  impl->state->RemoveLocked(&impl->node);
  return true;
}

namespace {

// One process-wide thread fires deadlines. The queue is never destroyed, so
// contexts that outlive the end of the program (in other static objects)
// may still add and remove entries; the thread is joined at exit by the
// Stopper, after which deadlines are seen only by those who look
// (CheckDone), as they always are.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed
    return *t;
  }
  TimerKey Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    TimerKey key;
    bool notify;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      key = {when, next_id_++};
      queue_.emplace(key, std::move(s));
      notify = when < wake_at_;
      if (!started_) {
        started_ = true;
        start = true;
        owner_ = getpid();
        thread_ = std::thread([this] { Run(); });
      }
    }
    // Constructed once the thread runs, so destroyed (at exit) before any
    // static object built earlier: those may still hold contexts.
    if (start) static Stopper stopper(*this);
    // The thread looks at the queue again by wake_at_ on its own: only a
    // deadline sooner than that needs it woken (a send's timeout that
    // replaces an ended one of the same length does not).
    if (notify) cv_.notify_one();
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
  // Stops the thread and joins it when static objects are destroyed.
  class Stopper {
   public:
    explicit Stopper(DeadlineTimer& t) : t_(t) {}
    ~Stopper() { t_.Stop(); }

   private:
    DeadlineTimer& t_;
  };

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // A child forked from the program has no such thread to wait for, and
    // the thread cannot wait for itself (a deadline's callback may end the
    // program); the timer is never destroyed, so the handle may stay.
    if (getpid() != owner_ || thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A deadline still queued at exit is not waited for.
      if (stopping_) return;
      if (queue_.empty()) {
        wake_at_ = SteadyTime::max();
        cv_.wait(lock);
        wake_at_ = SteadyTime::min();
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        // A copy: the entry may be removed while the lock is released, and
        // wait_until reads its time point again after waking.
        const SteadyTime wake = it->first.first;
        wake_at_ = wake;
        cv_.wait_until(lock, wake);
        wake_at_ = SteadyTime::min();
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
  bool started_ = false;   // under mu_: the thread was started (at most once)
  bool stopping_ = false;  // under mu_: Stop has begun
  std::thread thread_;
  pid_t owner_ = 0;  // the process the thread runs in
  uint64_t next_id_ = 0;
  // Under mu_: when the thread next looks at the queue unwoken (min while it
  // is not waiting, max while it waits for a first entry).
  SteadyTime wake_at_ = SteadyTime::min();
  std::map<TimerKey, std::weak_ptr<Context::State>> queue_;
};

void RemoveTimer(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

void AddTimer(Context::State& s, const std::weak_ptr<Context::State>& weak) {
  TimerKey key = DeadlineTimer::Get().Add(*s.deadline, weak);
  {
    std::lock_guard lock(s.mu);
    if (!s.done.load(std::memory_order_relaxed)) {
      s.timer = key;
      return;
    }
  }
  RemoveTimer(key);  // ended before the entry was in place
}

}  // namespace

void Context::State::ArmTimer() {
  {
    std::lock_guard lock(mu);
    if (!own_deadline || timer_armed || done.load(std::memory_order_relaxed)) return;
    timer_armed = true;
  }
  AddTimer(*this, weak_from_this());
}

namespace {

// A context derived from `parent` with `deadline` (none: the parent's, if
// any). Only a deadline sooner than the parent's gets a timer: a later one
// is never reached first, and the parent's own ends both.
std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<Context::State>();
  const bool own_deadline = deadline.has_value();
  s->deadline = own_deadline ? deadline : (parent ? parent->deadline : std::nullopt);
  s->own_deadline = own_deadline;
  if (parent && !parent->Adopt(s)) {
    // Already ended: so is the child, with the parent's error and cause.
    s->Cancel(*parent->err, parent->cause);
    return s;
  }
  // The parent's deadline must now end the child even if nobody looks.
  if (parent) parent->ArmTimer();
  return s;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return state_ && state_->CheckDone(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  return state_->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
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
  State& s = *state_;
  auto ended = [&] { return s.done.load(std::memory_order_acquire); };
  for (;;) {
    if (s.CheckDone()) return true;
    std::unique_lock lock(s.mu);
    auto wake = until;
    if (s.deadline && *s.deadline < wake) wake = *s.deadline;
    if (std::chrono::steady_clock::now() >= until) return ended();
    ++s.waiters;
    s.cv.wait_until(lock, wake, ended);
    --s.waiters;
    if (ended()) return true;
    if (std::chrono::steady_clock::now() >= until) {
      lock.unlock();
      return s.CheckDone();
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
  if (!state_->done.load(std::memory_order_acquire)) {
    auto impl = std::make_unique<Registration::Impl>();
    impl->node.fn = std::move(fn);
    impl->state = state_;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->done.load(std::memory_order_relaxed)) {
        state_->PushLocked(&impl->node);
        reg.impl_ = std::move(impl);
      }
    }
    if (reg.impl_) {
      state_->ArmTimer();
      // The deadline may already have passed without anyone looking.
      state_->CheckDone();
      return reg;
    }
    fn = std::move(impl->node.fn);
  }
  fn();
  return reg;
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = Derive(parent.state_, std::nullopt);
  std::weak_ptr<Context::State> weak = s;
  return {Context(std::move(s)), [weak](Error cause) {
            if (auto st = weak.lock()) st->Cancel(kCanceled, cause);
          }};
}

namespace {
CancelFunc CancelOf(const std::shared_ptr<Context::State>& s) {
  return [weak = std::weak_ptr<Context::State>(s)] {
    if (auto st = weak.lock()) st->Cancel(kCanceled, std::nullopt);
  };
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Derive(parent.state_, std::nullopt);
  CancelFunc cancel = CancelOf(s);
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  const bool sooner = !pd || deadline < *pd;
  auto s = Derive(parent.state_, sooner ? std::optional<SteadyTime>(deadline) : std::nullopt);
  CancelFunc cancel = CancelOf(s);
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace kestrova::lib::base
