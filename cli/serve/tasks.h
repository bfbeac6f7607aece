// The tasks that end `serve` (SIGINT and SIGTERM, the parent's exit), the
// bounded stop of the providers on the way out, and the one writer of whole
// lines that every thread of `serve` shares.
//
//   SignalTask signals(root, cancel, err);
//   ParentWatcher parent(cancel, err);
//
// Each task owns one thread, joined when the object goes away (no task
// outlives `runServe`).
#ifndef KESTROVA_CLI_SERVE_TASKS_H_
#define KESTROVA_CLI_SERVE_TASKS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/provider/provider.h"
#include "lib/base/context.h"

namespace kestrova::cli::serve {

using lib::base::Context;

// Stops every provider under a 30 s bound and reports a failure on `err`.
inline constexpr std::chrono::seconds kProviderStopBound{30};
void stopProviderManager(const std::shared_ptr<provider::Manager>& mgr, std::ostream& err,
                         std::chrono::nanoseconds bound = kProviderStopBound);

// Ends what the gateway adopted (lib/proc's EndAdopted): SIGTERM, SIGKILL
// after kAdoptedGrace, reaped within kAdoptedKillWait more; a failure is a
// line on `err`.
inline constexpr std::chrono::seconds kAdoptedGrace{2};
inline constexpr std::chrono::seconds kAdoptedKillWait{1};
void endAdopted(std::ostream& err);

// Writes one whole line to a stream several threads write to.
void writeLine(std::ostream& out, std::string_view line);

// SIGINT and SIGTERM while it lives: the first prints "Shutting down..." and
// cancels; after it (or once `ctx` ends) the signals get their default
// action again.
class SignalTask {
 public:
  SignalTask(const Context& ctx, std::function<void()> cancel, std::ostream& err);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;
  // True once a signal was taken.
  bool Signalled() const { return signalled_.load(); }

 private:
  struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe();
    bool Open(int flags);
    void Poke();
  };
  std::shared_ptr<Pipe> stop_;
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

// Compares the parent process id every `interval`; a change prints "Parent
// process exited, shutting down..." and cancels. Ends then, or when it goes
// away.
class ParentWatcher {
 public:
  using ParentFunc = std::function<pid_t()>;
  ParentWatcher(std::function<void()> cancel, std::ostream& err,
                std::chrono::nanoseconds interval = std::chrono::seconds(2),
                ParentFunc parent = nullptr);
  ~ParentWatcher();
  ParentWatcher(const ParentWatcher&) = delete;
  ParentWatcher& operator=(const ParentWatcher&) = delete;
  bool Fired() const { return fired_.load(); }

 private:
  std::pair<Context, std::function<void()>> stop_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace kestrova::cli::serve

#endif  // KESTROVA_CLI_SERVE_TASKS_H_
