// Context carries cancellation and a deadline across API boundaries. Every
// blocking call takes one; cancelling it ends HTTP requests, waits and child
// processes promptly.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   RETURN_IF_ERROR(ctx.Sleep(std::chrono::milliseconds(250)));
//
// A Context is a cheap shared handle; all operations are thread-safe and many
// threads may wait on one context. The function returned with a derived
// context cancels it and releases its timer and its link to the parent: call
// it when done (calling it again does nothing). A derived context holds its
// parent until it ends; only a deadline sooner than the parent's takes a
// timer (the parent's own ends both otherwise). Timers are fired by one
// process-wide thread, started with the first one and joined when the
// program exits (a deadline still pending then is not waited for).
#ifndef KESTROVA_LIB_BASE_CONTEXT_H_
#define KESTROVA_LIB_BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::lib::base {

// "context canceled" and "context deadline exceeded".
extern const Error kCanceled;
extern const Error kDeadlineExceeded;

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // Never done, no deadline.
  static Context Background();

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done, else nullopt.
  std::optional<Error> Err() const;
  // The cause given to a cancel-with-cause function, else Err().
  std::optional<Error> Cause() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt without one; zero once past).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Sleeps `d`; fails with Err() if the context ends first.
  Status Sleep(std::chrono::nanoseconds d) const;

  // Runs `fn` once, on the cancelling thread, when the context ends (at once,
  // on this thread, if it already has). Destroying the registration before
  // that removes `fn`; a callback already running is not waited for.
  class Registration {
   public:
    Registration() noexcept;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    // True when the callback was removed before it ran.
    bool Stop();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;  // internal

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                SteadyTime deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The function cancels with `cause` as Cause(); Err() stays kCanceled.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// A derived context that is cancelled when the scope ends: no early return
// can leave its timer or its registration with the parent behind.
//
//   base::ScopedContext call(base::WithTimeout(ctx, 10s));
//   ASSIGN_OR_RETURN(auto reply, client.Do(call.ctx(), req));
class [[nodiscard]] ScopedContext {
 public:
  explicit ScopedContext(std::pair<Context, CancelFunc> derived)
      : ctx_(std::move(derived.first)), cancel_(std::move(derived.second)) {}
  ~ScopedContext() { Cancel(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // Cancels now; the destructor then does nothing more.
  void Cancel() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_CONTEXT_H_
