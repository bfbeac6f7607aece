/*
 * Runs `claude auth login` on a pseudo-terminal and decides from `claude auth status` whether the
 * repair worked. A reader thread turns terminal output into actions, and a responder thread
 * answers them by asking the caller for a code and typing it. Meanwhile the calling thread polls
 * the status in Verdict, and a watcher thread hands it any abort or the end of the caller's
 * context. They meet in one Shared record under a single mutex and condition variable. The
 * verdict, not the exit of the login program, settles the result; the session is stopped and
 * reaped before RepairLogin returns.
 */
#include "internal/claudeauth/claudeauth.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/claudeauth/internal.h"
#include "lib/base/duration.h"
#include "lib/json/strict.h"
#include "lib/proc/process.h"
#include "lib/proc/pty.h"
#include "lib/proc/run.h"

namespace kestrova::claudeauth {

// Besides being matched with Is, this message serves as a prefix: ReportExit appends ": " and the
// last terminal line, and CarriesAReason strips the same prefix to find out whether a line was
// there. The two must stay in step.
const Error kErrExitedEarly("the Claude sign-in exited before it finished");
const Error kErrCancelled("the Claude sign-in was cancelled");
const Error kErrQuitting("the Claude sign-in was stopped because Kestrova is quitting");
const Error kErrCodeRefused(
    "Claude did not accept the sign-in code; copy the whole value from the browser, including "
    "the part after the # character");
const Error kErrTimedOut(
    "timed out waiting for the Claude sign-in to finish; sign in again and launch Claude Desktop "
    "again");
const Error kErrUnreadableStatus("could not read `claude auth status` output");

namespace internal {
namespace {

using lib::base::Fail;
using lib::base::ScopedContext;
using lib::proc::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadBytes = 4096;
// With four actions waiting, a fifth is dropped and logged, so a slow responder cannot hold up the
// reader.
constexpr size_t kActionQueue = 4;
// Counts calls to the prompt callback across the whole run. After three answers, a further action
// that would ask again ends the run with kErrCodeRefused.
constexpr int kMaxCodes = 3;
constexpr int kRechecks = 3;
constexpr size_t kStatusOutputCap = 1 << 20;

// The payload of a status check whose program exited non-zero.
struct ExitStatus {};

class Logger {
 public:
  explicit Logger(std::function<void(std::string_view)> w) : w_(std::move(w)) {}
  void Line(std::string_view text) const {
    std::string line = fmt::format("kestrova-gui: {}\n", text);
    if (w_) {
      w_(line);
      return;
    }
    // write may take only part of the line, so the rest is sent again. A real error ends the
    // attempt silently, as there is nowhere left to report it.
    for (std::string_view rest(line); !rest.empty();) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::function<void(std::string_view)> w_;
};

// `claude auth status`: whether a credential exists.
Result<bool> CheckStatus(const Context& ctx, const std::string& claude,
                         const std::vector<std::string>& env, std::chrono::nanoseconds timeout) {
  static const lib::json::Shape kShape = lib::json::Shape::Record(
      "claudeauth.claudeAuthStatus", {{"loggedIn", lib::json::Shape::Bool()}});
  lib::proc::Command cmd{.path = claude,
                         .args = {claude, "auth", "status"},
                         .env = env,
                         .std_in = lib::proc::Stdio::Null(),
                         .std_err = lib::proc::Stdio::Null()};
  ScopedContext check(lib::base::WithTimeout(ctx, timeout));
  auto run = lib::proc::Run(
      check.ctx(), cmd, {.stdout_cap = kStatusOutputCap, .term_grace = std::chrono::seconds(0)});
  std::optional<Error> run_err;
  std::string out;
  if (!run) {
    run_err = run.error();
  } else {
    // Output is kept even when the program was interrupted or exited non-zero, because the
    // decoding below is tried before the run error is looked at.
    out = run->out.data;
    if (run->interrupted) {
      run_err = *run->interrupted;
    } else if (!run->state.Success()) {
      run_err = Error::WithPayload(run->state.String(), ExitStatus{});
    }
  }
  // A readable answer wins over a bad exit: {"loggedIn":false} with exit code 1 yields false, not
  // an error. Only when decoding fails is the run error returned, or kErrUnreadableStatus if the
  // run itself went well.
  auto decoded = lib::json::DecodeStrict(out, kShape, lib::json::Lenient());
  if (decoded) {
    const auto& v = *decoded;
    // An object without loggedIn counts as not signed in.
    return v.is_object() && v.value("loggedIn", false);
  }
  if (run_err) return Fail(lib::base::Wrap(*run_err, "check Claude sign-in status"));
  return Fail(Error::WithCauses(
      fmt::format("{}: {}", kErrUnreadableStatus.Message(), decoded.error().Message()),
      {kErrUnreadableStatus}));
}

// These failures may pass by the next poll: a non-zero exit, unreadable output, or one check
// running out of time. For any other error Verdict::Run gives up at once.
bool IsStatusRetryable(const Error& err) {
  return err.As<ExitStatus>() != nullptr || err.Is(kErrUnreadableStatus) ||
         err.Is(lib::base::kDeadlineExceeded);
}

// What the tasks of one RepairLogin share, under one lock.
struct Shared {
  // Guards every field below. All waiters share cv and wait for different things, so changes are
  // announced with notify_all and each waiter tests its own condition; notify_one could wake the
  // wrong thread.
  std::mutex mu;
  std::condition_variable cv;
  // The run's queues.
  std::deque<Action> actions;
  // Set once the reader is finished. Actions queued before that are still handed out first.
  bool actions_closed = false;
  std::optional<Error> abort;  // capacity 1
  bool stopped = false;
  // The verdict loop's queue and the watcher's inputs.
  std::optional<Error> verdict_abort;  // capacity 1
  bool caller_done = false;
  bool repair_done = false;

  // Puts without waiting: a queue already holding an error keeps it.
  void ReportAbort(Error err) {
    {
      std::lock_guard lock(mu);
      if (abort) return;
      abort = std::move(err);
    }
    cv.notify_all();
  }
};

// The child and who may still kill it.
struct ProcRecord {
  // Guards reaped, and with it the right to send signals. Process::Wait is called outside the
  // lock, after reaped is set, so a late Terminate returns at once and does not block behind the
  // wait.
  std::mutex mu;
  bool reaped = false;
  std::unique_ptr<lib::proc::Process> process;

  void Terminate() {
    std::lock_guard lock(mu);
    if (reaped) return;
    // The whole group, so nothing the sign-in started outlives it.
    if (!process->SignalGroup(SIGKILL)) (void)process->Signal(SIGKILL);
  }
  void Reap() {
    {
      std::lock_guard lock(mu);
      if (reaped) return;
      // Set before the wait, not after it: once a child has been waited for, its pid may go to an
      // unrelated process, and Terminate would then signal that one.
      reaped = true;
    }
    process->Wait();
  }
};

// Expects a non-blocking descriptor. Partial writes continue where they stopped, and each time the
// terminal is full it gets up to one second to make room before the write fails.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, 1000) > 0) continue;
      return Fail("write: terminal not accepting input");
    }
    return Fail(fmt::format("write: {}", strerror(errno)));
  }
  return {};
}

// One running `claude auth login` with its reader and responder.
class Session {
 public:
  Session(Shared& shared, const Logger& log, const Options& opts, const Timings& t)
      : shared_(shared), log_(log), opts_(opts), t_(t) {}
  // Covers the early return after a failed Start, where started_ is still false and Stop has
  // nothing to do. After an explicit Stop the once flag makes this a no-op.
  ~Session() { Stop(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Status Start(const std::string& claude, const std::vector<std::string>& env) {
    // With echo off the terminal does not send the typed code back, so it does not turn up in the
    // output that the scanner reads.
    auto pty = lib::proc::OpenPty({.rows = 40, .cols = 120, .echo = false});
    if (!pty) return Fail(lib::base::Wrap(pty.error(), "allocate a terminal for Claude sign-in"));
    lib::proc::Command cmd{.path = claude,
                           .args = {claude, "auth", "login"},
                           .env = PtyEnvironment(env),
                           .std_in = lib::proc::Stdio::Fd(pty->replica.Get()),
                           .std_out = lib::proc::Stdio::Fd(pty->replica.Get()),
                           .std_err = lib::proc::Stdio::Fd(pty->replica.Get()),
                           .grouping = lib::proc::Grouping::kNewSession,
                           .controlling_terminal = true};
    auto child = lib::proc::Process::Start(cmd);
    if (!child) return Fail(lib::base::Wrap(child.error(), "start the Claude sign-in"));
    // The child holds its own copies. If this one stayed open, the terminal would still have a
    // user after the child is gone, and the reader would not see the end of input.
    pty->replica.Reset();
    // Made non-blocking on the next line: Drain relies on EAGAIN to get back to its stall check
    // and the wake pipe, and WriteAll relies on it to limit its wait.
    main_ = std::move(pty->main);
    ::fcntl(main_.Get(), F_SETFL, ::fcntl(main_.Get(), F_GETFL) | O_NONBLOCK);
    int wake[2];
    // The child is already running but started_ is not yet set, so Stop would skip it. It has to
    // be killed and reaped right here.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      (*child)->SignalGroup(SIGKILL);
      (*child)->Wait();
      return Fail(fmt::format("start the Claude sign-in: pipe: {}", strerror(errno)));
    }
    wake_r_.Reset(wake[0]);
    wake_w_.Reset(wake[1]);
    proc_ = std::make_shared<ProcRecord>();
    proc_->process = std::move(*child);
    std::tie(stop_ctx_, stop_cancel_) = lib::base::WithCancel(Context::Background());
    // A limit on the child's life that does not depend on the caller's context or on the verdict
    // loop. When it runs out the child is killed, the reader sees the terminal end, and the run
    // finishes as an early exit.
    std::tie(kill_ctx_, kill_cancel_) =
        lib::base::WithTimeout(Context::Background(), t_.kill_after);
    // Captures the process record and not this, so a callback that is still running when the
    // session is destroyed has a live record to work on.
    kill_reg_ = kill_ctx_.OnDone([p = proc_] { p->Terminate(); });
    started_ = true;
    reader_ = std::thread([this] { Drain(); });
    responder_ = std::thread([this] { Respond(); });
    return {};
  }

  // Ends the run once: stop signal, timer, group kill, terminal, reap.
  void Stop() {
    // Both the watcher and RepairLogin may call this. call_once makes the second caller wait until
    // the first is done, so when Stop returns the threads are joined and the child is reaped,
    // whoever did the work.
    std::call_once(stop_once_, [this] {
      if (!started_) return;
      {
        // Set under the lock so that WaitOutGrace cannot test the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(shared_.mu);
        shared_.stopped = true;
      }
      shared_.cv.notify_all();
      // Also the signal for a prompt_code call in progress. The callback has to return when this
      // context ends, because the join of the responder below waits for it.
      stop_cancel_();
      // Unregistered before the cancel, since cancelling ends the context as well and would
      // otherwise run the kill callback.
      kill_reg_.Stop();
      kill_cancel_();
      proc_->Terminate();
      // The reader waits on the terminal and on this pipe; the terminal is
      // closed only once nothing uses it.
      (void)!::write(wake_w_.Get(), "x", 1);
      // The reader goes first: on its way out it closes the action queue, which is what releases a
      // responder waiting in TakeAction.
      reader_.join();
      responder_.join();
      main_.Reset();
      proc_->Reap();
    });
  }

  const Context& StopSignal() const { return stop_ctx_; }

 private:
  bool FlowEnded() const { return stop_ctx_.Done(); }

  // Waits up to `d` for the terminal or the wake pipe; false once woken.
  bool WaitReadable(std::chrono::nanoseconds d) {
    pollfd p[2] = {{.fd = main_.Get(), .events = POLLIN, .revents = 0},
                   {.fd = wake_r_.Get(), .events = POLLIN, .revents = 0}};
    // Never below 1 ms, as a zero timeout would make poll return at once and turn the reader's
    // wait into a busy loop.
    int ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    int n = ::poll(p, 2, ms);
    // Only the wake pipe gives false. A timeout or a failed poll counts as "try again", and the
    // next read shows the state of the terminal.
    return !(n > 0 && (p[1].revents & POLLIN));
  }

  // Reads until the terminal ends, stays silent for stall_limit, or Stop writes to the wake pipe.
  // All three ways out close the action queue, which the responder takes as the end of the
  // sign-in.
  void Drain() {
    char buf[kReadBytes];
    auto backoff = t_.backoff_min;
    std::optional<Clock::time_point> stall_start;
    for (;;) {
      ssize_t n = ::read(main_.Get(), buf, sizeof buf);
      if (n > 0) {
        for (Action a : scanner_.Consume(std::string_view(buf, static_cast<size_t>(n)))) {
          bool dropped = false;
          {
            std::lock_guard lock(shared_.mu);
            if (shared_.actions.size() >= kActionQueue) {
              dropped = true;
            } else {
              shared_.actions.push_back(a);
            }
          }
          shared_.cv.notify_all();
          if (dropped)
            log_.Line("dropped a Claude sign-in prompt: the responder is not keeping up");
        }
        // Any output starts the silence measurement afresh and brings the wait back to its
        // shortest.
        backoff = t_.backoff_min;
        stall_start.reset();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      bool stalled = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      // The end of input (EIO once the child and its descendants closed the
      // terminal) ends reading.
      if (!stalled) break;
      if (!stall_start) stall_start = Clock::now();
      if (Clock::now() - *stall_start >= t_.stall_limit) {
        log_.Line(
            fmt::format("the Claude sign-in terminal produced nothing for {} and never ended; "
                        "giving up on reading it",
                        lib::base::FormatDuration(t_.stall_limit)));
        break;
      }
      if (!WaitReadable(backoff)) break;
      // Doubles up to backoff_max during silence. This costs no reaction time, because poll
      // returns as soon as output arrives; it only spaces out the stall checks.
      backoff = std::min(backoff * 2, t_.backoff_max);
    }
    {
      std::lock_guard lock(shared_.mu);
      shared_.actions_closed = true;
    }
    shared_.cv.notify_all();
  }

  // The next action, or nullopt once the reader has closed the queue.
  std::optional<Action> TakeAction() {
    std::unique_lock lock(shared_.mu);
    shared_.cv.wait(lock, [&] { return !shared_.actions.empty() || shared_.actions_closed; });
    if (shared_.actions.empty()) return std::nullopt;
    Action a = shared_.actions.front();
    shared_.actions.pop_front();
    return a;
  }

  // kOver means the sign-in is still waiting and the user should be asked; kEnded means the
  // terminal closed meanwhile; kStop means the session is being shut down and nothing should be
  // reported.
  enum class Grace { kOver, kEnded, kStop };

  // The user is asked only when the sign-in has not finished by itself
  // some time after the prompt appeared.
  Grace WaitOutGrace() {
    auto deadline = Clock::now() + t_.code_grace;
    std::unique_lock lock(shared_.mu);
    for (;;) {
      // Tested before actions_closed, because Stop causes both, and a shutdown seen here must not
      // be reported as an early exit.
      if (shared_.stopped) return Grace::kStop;
      if (!shared_.actions.empty()) {
        // Actions arriving during the grace period are thrown away, so a prompt that is drawn
        // again does not lead to a second question. The deadline stays where it was.
        shared_.actions.pop_front();
        continue;
      }
      if (shared_.actions_closed) return Grace::kEnded;
      if (Clock::now() >= deadline) return Grace::kOver;
      shared_.cv.wait_until(lock, deadline);
    }
  }

  // Called after the queue is closed, when the reader has passed its last output to the scanner. A
  // last line of "Login failed" gives "the Claude sign-in exited before it finished: Login
  // failed", and OnAbort bases its decision on that text.
  void ReportExit() {
    std::string line = scanner_.LastLine();
    if (line.empty()) {
      shared_.ReportAbort(kErrExitedEarly);
    } else {
      shared_.ReportAbort(Error::WithCauses(fmt::format("{}: {}", kErrExitedEarly.Message(), line),
                                            {kErrExitedEarly}));
    }
  }

  void Respond() {
    // Turned off when the user gives no code at the first prompt. The loop then keeps taking
    // actions without answering them, because it still has to notice the end of the queue and
    // report the exit.
    bool prompting = true;
    int asked = 0;
    for (;;) {
      std::optional<Action> action = TakeAction();
      if (!action) {
        ReportExit();
        return;
      }
      if (!prompting) continue;
      if (*action == Action::kCodePrompt) {
        Grace g = WaitOutGrace();
        if (g == Grace::kStop) return;
        if (g == Grace::kEnded) {
          ReportExit();
          return;
        }
      }
      if (asked == kMaxCodes) {
        shared_.ReportAbort(kErrCodeRefused);
        return;
      }
      // Without a callback this stays an empty answer, which is treated like a user who gave no
      // code.
      Result<std::optional<std::string>> code = std::optional<std::string>();
      // The second argument tells the callback that this question follows a refused code.
      if (opts_.prompt_code) code = opts_.prompt_code(stop_ctx_, *action == Action::kCodeRejected);
      if (!code) {
        Error err = lib::base::Wrap(code.error(), "ask for the Claude sign-in code");
        log_.Line(fmt::format("Claude sign-in prompt: {}", err.Message()));
        shared_.ReportAbort(err);
        return;
      }
      // An empty answer after the stop signal comes from the shutdown, not from the user, so it is
      // not reported as a cancellation.
      if (!*code && FlowEnded()) return;
      ++asked;
      if (!*code) {
        // No code at the first prompt leaves the browser way open. After a rejected code the same
        // empty answer means the user has given up, and the run is aborted.
        if (*action == Action::kCodePrompt) {
          log_.Line("Claude sign-in prompt: no code given; finishing in the browser");
          prompting = false;
          continue;
        }
        log_.Line(fmt::format("Claude sign-in prompt: {}", kErrCancelled.Message()));
        shared_.ReportAbort(kErrCancelled);
        return;
      }
      // Before the code goes out: Claude may answer before this thread runs
      // again, and a rejection read while a code was still awaited would be
      // lost.
      scanner_.CodeSubmitted();
      // A carriage return is what the Enter key sends on a terminal.
      if (auto w = WriteAll(main_.Get(), **code + "\r"); !w) {
        Error err = lib::base::Wrap(w.error(), "type the Claude sign-in code");
        log_.Line(fmt::format("Claude sign-in prompt: {}", err.Message()));
        shared_.ReportAbort(err);
        return;
      }
      if (t_.after_code_typed) t_.after_code_typed();
    }
  }

  // These three are references, so the caller must keep the objects alive until Stop has joined
  // both threads. RepairLogin does so by declaring the session after the log and the shared
  // record.
  Shared& shared_;
  const Logger& log_;
  const Options& opts_;
  const Timings t_;
  Scanner scanner_;
  UniqueFd main_;
  UniqueFd wake_r_, wake_w_;
  std::shared_ptr<ProcRecord> proc_;
  Context stop_ctx_ = Context::Background();
  lib::base::CancelFunc stop_cancel_;
  Context kill_ctx_ = Context::Background();
  lib::base::CancelFunc kill_cancel_;
  Context::Registration kill_reg_;
  bool started_ = false;
  std::thread reader_, responder_;
  std::once_flag stop_once_;
};

// What the first status check found. Only kAbsent lets a later loggedIn=true prove that this
// sign-in produced the credential; kUndetermined means that check gave no answer.
enum class Baseline { kUndetermined, kAbsent, kPresent };

class Verdict {
 public:
  Verdict(Shared& shared, const Logger& log, const std::string& claude,
          const std::vector<std::string>& env, const Timings& t)
      : shared_(shared), log_(log), claude_(claude), env_(env), t_(t) {}

  // Accepts as soon as a credential appears that was absent at the start. If one was present, or
  // the first check failed, a positive answer proves nothing, and the loop goes on until an abort,
  // an error that is not retryable, or the timeout.
  Status Run() {
    // Built on the background context on purpose: the end of the caller's context arrives as
    // kErrQuitting through verdict_abort, so it is not mistaken for a timeout.
    ScopedContext wait(lib::base::WithTimeout(Context::Background(), t_.overall));
    const Context& ctx = wait.ctx();
    Baseline baseline = Baseline::kUndetermined;
    std::optional<Error> last_check;
    auto tick = Clock::now();
    for (bool first = true;; first = false) {
      Result<bool> status = CheckStatus(ctx, claude_, env_, t_.status_timeout);
      if (first) {
        if (!status) {
          log_.Line(
              fmt::format("Claude sign-in repair: baseline `claude auth status` gave no answer: {}",
                          status.error().Message()));
        } else {
          log_.Line(fmt::format("Claude sign-in repair: baseline `claude auth status` loggedIn={}",
                                *status));
          baseline = *status ? Baseline::kPresent : Baseline::kAbsent;
        }
      }
      if (!status && !IsStatusRetryable(status.error())) {
        log_.Line(
            fmt::format("Claude sign-in repair: rejected, the status check could not be run: {}",
                        status.error().Message()));
        return Fail(status.error());
      }
      if (!status) {
        // A check that failed because the overall time ran out says nothing new, so the earlier
        // error is kept for the timeout message.
        if (!ctx.Done()) last_check = status.error();
      } else {
        if (*status && baseline == Baseline::kAbsent) {
          log_.Line(
              "Claude sign-in repair: accepted, a credential appeared that was not there when the "
              "repair started");
          return {};
        }
        // A readable answer clears older errors, so the timeout message names a failed check only
        // if no good one followed it.
        last_check.reset();
      }
      // The next tick of a ticker that started with the loop; ticks missed
      // during a slow check are dropped, as a ticker drops them.
      auto now = Clock::now();
      // With an interval of 2s and a check that ends 7s after the start, the tick moves from 0 to
      // 2, then on to 4 and 6. As 6s is already past, the next check starts at once, and the tick
      // after that falls back on the regular grid.
      tick += t_.status_interval;
      while (tick + t_.status_interval <= now) tick += t_.status_interval;
      const auto deadline = *ctx.Deadline();
      std::optional<Error> aborted;
      {
        std::unique_lock lock(shared_.mu);
        shared_.cv.wait_until(lock, std::min(tick, deadline),
                              [&] { return shared_.verdict_abort.has_value(); });
        aborted = shared_.verdict_abort;
      }
      // Looked at before the deadline, so an abort that arrives together with the timeout is still
      // judged by OnAbort, which may accept the sign-in.
      if (aborted) return OnAbort(ctx, baseline, *aborted);
      if (Clock::now() >= deadline || ctx.Done()) {
        log_.Line(fmt::format("Claude sign-in repair: rejected, timed out after {}",
                              lib::base::FormatDuration(t_.overall)));
        if (!last_check) return Fail(kErrTimedOut);
        return Fail(Error::WithCauses(
            fmt::format("{} (last check: {})", kErrTimedOut.Message(), last_check->Message()),
            {kErrTimedOut, *last_check}));
      }
    }
  }

 private:
  static bool CarriesAReason(const Error& err) {
    if (!err.Is(kErrExitedEarly)) return false;
    std::string_view m = err.Message();
    std::string prefix = kErrExitedEarly.Message() + ": ";
    if (!m.starts_with(prefix)) return false;
    m.remove_prefix(prefix.size());
    return m.find_first_not_of(" \t\r\n") != std::string_view::npos;
  }
  static bool ReportedFailure(const Error& err) {
    // Lowered first so that "Login failed" and "LOGIN FAILED" match too. The whole message is
    // searched, including the last terminal line that ReportExit appended.
    std::string lower = err.Message();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("login failed") != std::string::npos;
  }

  // The first readable answer decides, even a negative one; only failed checks are repeated. That
  // makes up to three checks with two pauses between them, and if the context ends during a pause
  // the answer is false.
  bool CompletedDespiteAbort(const Context& ctx) {
    std::optional<Error> last;
    for (int i = 0; i < kRechecks; ++i) {
      Result<bool> status = CheckStatus(ctx, claude_, env_, t_.status_timeout);
      if (status) return *status;
      last = status.error();
      if (i + 1 < kRechecks && ctx.WaitFor(t_.recheck_interval)) return false;
    }
    log_.Line(
        fmt::format("Claude sign-in status could not be re-checked after the sign-in ended: {}",
                    last->Message()));
    return false;
  }

  Status OnAbort(const Context& ctx, Baseline baseline, const Error& err) {
    // Handled first, so that quitting does not wait for another status check.
    if (err.Is(kErrQuitting)) {
      log_.Line("Claude sign-in repair: rejected, Kestrova is quitting");
      return Fail(err);
    }
    bool failure = ReportedFailure(err);
    // An absent baseline makes a credential found now sufficient proof. Otherwise the sign-in must
    // have left a last line without "login failed" in it: with a credential already present,
    // "Login successful" leads to a check and can be accepted, while an exit without any text is
    // rejected unchecked.
    if (baseline == Baseline::kAbsent || (CarriesAReason(err) && !failure)) {
      if (CompletedDespiteAbort(ctx)) {
        log_.Line(
            "Claude sign-in repair: accepted, the sign-in exited cleanly and the credential is "
            "present");
        return {};
      }
      log_.Line(
          fmt::format("Claude sign-in repair: rejected, the sign-in ended without a credential: {}",
                      err.Message()));
      return Fail(err);
    }
    if (failure) {
      log_.Line(fmt::format(
          "Claude sign-in repair: rejected, the sign-in reported a failure and the credential was "
          "not known to be absent before the repair: {}",
          err.Message()));
      return Fail(err);
    }
    log_.Line(fmt::format(
        "Claude sign-in repair: rejected, the sign-in ended without proving it did anything and "
        "the credential was not known to be absent before the repair: {}",
        err.Message()));
    return Fail(err);
  }

  Shared& shared_;
  const Logger& log_;
  const std::string& claude_;
  const std::vector<std::string>& env_;
  const Timings t_;
};

}  // namespace

Status RepairLogin(const Context& ctx, const Options& opts, const std::string& claude_path,
                   const std::vector<std::string>& env, const Timings& timings) {
  // Shared, not on this frame alone: the caller's cancel callback may still
  // be running when this returns.
  auto shared = std::make_shared<Shared>();
  Logger log(opts.err_writer);
  Session session(*shared, log, opts, timings);
  // Returns before the watcher exists; from there on, each path has to reach the join below, since
  // destroying a joinable std::thread terminates the program.
  RETURN_IF_ERROR(session.Start(claude_path, env));

  // Passes the run's abort on to the verdict, and stops the run when the
  // caller's context ends.
  std::thread watcher([&session, shared, &ctx] {
    Context::Registration reg = ctx.OnDone([shared] {
      {
        std::lock_guard lock(shared->mu);
        shared->caller_done = true;
      }
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    bool passed = false;
    for (;;) {
      shared->cv.wait(lock, [&] {
        // Without the passed flag the condition would stay true once an abort is set, and the
        // watcher would spin instead of waiting for the end of the repair or the caller.
        return shared->repair_done || shared->caller_done || (!passed && shared->abort);
      });
      // Comes first, so a caller that cancels just as the verdict is reached does not turn the
      // finished repair into a quit.
      if (shared->repair_done) return;
      if (shared->caller_done) {
        // Stop takes this mutex itself and joins threads that need it, so calling it with the lock
        // held would deadlock.
        lock.unlock();
        session.Stop();
        lock.lock();
        // An abort already passed on stays. The early exit that Stop itself provokes lands in
        // abort and is not forwarded, so the verdict sees kErrQuitting.
        if (!shared->verdict_abort) shared->verdict_abort = kErrQuitting;
        shared->cv.notify_all();
        return;
      }
      passed = true;
      if (!shared->verdict_abort) shared->verdict_abort = *shared->abort;
      shared->cv.notify_all();
    }
  });

  Status verdict = Verdict(*shared, log, claude_path, env, timings).Run();
  {
    std::lock_guard lock(shared->mu);
    // Must be set before the join, as it is what releases a watcher whose caller never cancels.
    // The session stays alive until then because the watcher may be inside its Stop.
    shared->repair_done = true;
  }
  shared->cv.notify_all();
  watcher.join();
  // After a success the login program may still be running, and this ends it.
  session.Stop();
  return verdict;
}

}  // namespace internal

Status RepairLogin(const Context& ctx, const Options& opts, const std::string& claude_path,
                   const std::vector<std::string>& env) {
  // Default timings; the overload in internal takes them as a parameter so that they can be
  // varied.
  return internal::RepairLogin(ctx, opts, claude_path, env, internal::Timings{});
}

}  // namespace kestrova::claudeauth
