/*
 * Decides from the program's name and one environment variable whether this start takes the place
 * of the codex command, then runs a version probe, a startup-configuration read or a supervised
 * app-server. In the last form a relay thread pulls request lines from the application, lets the
 * guard rewrite or refuse them and writes what passes to the child's pipe, while another thread
 * carries the child's output back. The relay and the wait for the child report into one shared
 * value, on which the supervising task sleeps together with cancellation. Whichever ends first
 * decides how the other is stopped, and the threads are joined before the supervisor returns
 * because they borrow its locals.
 */
#include "cli/codexdesktop/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cli/codexdesktop/builds.h"
#include "cli/codexdesktop/model_list.h"
#include "internal/codexrun/codexrun.h"
#include "internal/guilog/guilog.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/proc/process.h"
#include "lib/proc/signal_cancel.h"

namespace kestrova::cli::codexdesktop {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using lib::proc::ErrnoError;
using lib::proc::Process;
using lib::proc::Stdio;
using lib::proc::UniqueFd;

// Works as a marker among an error's causes: the relay attaches it to a failed write towards the
// child, and the supervisor tests for it with Is(). A child that stopped reading is left to give
// its own exit status, while other relay errors get it killed.
const Error kErrCodexDesktopAppServerInput("relay Codex Desktop app-server input");

namespace {

// Returned before any child is started; a failure of a running app-server gives 1 instead.
constexpr int kUsageExit = 64;
// The startup-configuration form and the app-server form open the log under the same name, so
// their records carry a pid to tell the processes apart.
constexpr char kGuardLogName[] = "codex-desktop-guard.log";
constexpr char kGuardLogSource[] = "codex-desktop-guard";
// The relay reads the application through a buffer of this size.
constexpr size_t kReadChunk = 4096;
// One request line may be long (attachments travel inline), but not without
// end: past this the application is not speaking the protocol.
constexpr size_t kMaxRequestLine = size_t{64} << 20;
// How long the app-server's output may still drain once it has exited (a
// descendant may hold it open).
constexpr std::chrono::seconds kOutputDrain{2};

std::string Pid() { return std::to_string(::getpid()); }

// Callers supply the line feed, and the result of the write is dropped.
void Stderr(std::string_view line) { (void)CodexDesktopFdOutput(2)(line); }

// A context that the three signals end, for the life of the value.
class SignalContext {
 public:
  // The callback copies the cancel function out of pair_, so pair_ has to be built first. The
  // order of the member declarations ensures that, not the order of this list.
  SignalContext()
      : pair_(lib::base::WithCancelCause(Context::Background())),
        signals_([cancel = pair_.second] { cancel(lib::base::kCanceled); }) {}
  const Context& ctx() const { return pair_.first; }

 private:
  std::pair<Context, std::function<void(Error)>> pair_;
  lib::proc::SignalCancel signals_;
};

// The app-server's input. Closing it while the relay may be inside a write
// would let the descriptor's number be reused under that write, so the
// close waits for the write in progress to come back.
class AppServerInput {
 public:
  explicit AppServerInput(UniqueFd fd) : fd_(std::move(fd)) {}
  // Counts itself in under the lock, writes without it, then counts itself out. Holding mu_ across
  // the write would make Close wait for a child that has stopped reading, and clean-up calls Close
  // before it kills that child.
  Status Write(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      // Refused once Close has run, even while an earlier write still keeps the descriptor open.
      if (closed_) return Fail("write |1: file already closed");
      ++writers_;
    }
    Status st = CodexDesktopFdOutput(fd_.Get())(bytes);
    std::lock_guard lock(mu_);
    // The last writer out releases the descriptor. With one write in progress, Close finds
    // writers_ at 1 and only sets closed_; this line then takes it to 0 and resets.
    if (--writers_ == 0 && closed_) fd_.Reset();
    return st;
  }
  // May be called again: the supervisor does so when the relay ends and once more in clean-up.
  // Releasing the descriptor is what gives the child the end of its input.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (writers_ == 0) fd_.Reset();
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;          // guarded by mu_ once threads run
  bool closed_ = false;  // guarded by mu_
  int writers_ = 0;      // guarded by mu_
};

// One result slot each for the relay and the app-server's exit, and the
// cancellation, all waited on together by the main task.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> relay;   // guarded by mu
  std::optional<Status> exited;  // guarded by mu
  bool cancelled = false;        // guarded by mu

  // `slot` has to be a member of this same value, since mu covers no other. Storing under the lock
  // means a woken waiter finds the slot filled.
  void Set(std::optional<Status>& slot, Status st) {
    std::lock_guard lock(mu);
    slot = std::move(st);
    cv.notify_all();
  }
  template <typename Pred>
  void WaitFor(Pred pred) {
    // Returns on cancellation too, so a return does not prove that the awaited slot is filled;
    // callers look at the slot or the context afterwards. `pred` runs with mu held and must not
    // lock it again.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cancelled || pred(); });
  }
};

// Copies a descriptor into a writer until its end, a failure of the writer
// or `stop`. The first failure of the writer is kept.
class Copier {
 public:
  // The thread keeps a pointer to this object, so a Copier stays where it was built. `to` runs on
  // that thread, and whatever it borrows must live until the join.
  Copier(UniqueFd from, std::function<Status(std::string_view)> to)
      : from_(std::move(from)), to_(std::move(to)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Copier() { Join(); }
  // Waits up to `limit` for the end of the copy, then stops it.
  void Drain(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    // The wait lets go of mu_ while it sleeps, so run can set done_. If a descendant holds the
    // pipe open, the limit passes and the event wakes the poll; the thread itself is collected by
    // Join, not here.
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
      uint64_t one = 1;
      (void)!::write(stop_.Get(), &one, sizeof one);
    }
  }
  void Join() {
    // The waiter thread joins and the destructor calls this again; joining a second time without
    // the test would throw.
    if (thread_.joinable()) thread_.join();
  }
  // Settled only once Join has returned. It stays empty when the copy ended at the end of its
  // source or by the stop event.
  std::optional<Error> Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void run() {
    char buf[32 * 1024];
    for (;;) {
      pollfd p[2] = {{.fd = from_.Get(), .events = POLLIN, .revents = 0},
                     {.fd = stop_.Get(), .events = POLLIN, .revents = 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop event wins over data that is ready in the same poll, so a descendant that keeps
      // printing cannot prolong the loop by its output.
      if (n < 0 || (p[1].revents & POLLIN)) break;
      // Also reached on a hang-up, which poll reports unasked; the read then returns the remaining
      // bytes or the end.
      ssize_t got = ::read(from_.Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (Status st = to_(std::string_view(buf, static_cast<size_t>(got))); !st) {
        std::lock_guard lock(mu_);
        failure_ = st.error();
        break;
      }
    }
    // Released now and not at destruction: after a failed writer the child's next output then
    // fails, where an open pipe that nobody reads would fill up and block it.
    from_.Reset();
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  UniqueFd from_;
  std::function<Status(std::string_view)> to_;
  UniqueFd stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;             // guarded by mu_
  std::optional<Error> failure_;  // guarded by mu_
  std::thread thread_;
};

// Reads lines of any length from the application.
class LineReader {
 public:
  explicit LineReader(CodexDesktopRequestInput& in) : in_(in) {}
  enum class End { kNone, kEof, kError };
  // Text and an end can come together: a last line without a line feed arrives as text with kEof.
  // An oversized line carries only its error, with the text left empty.
  struct Line {
    std::string text;  // with its line feed when it had one
    End end = End::kNone;
    std::optional<Error> error;
    bool too_long = false;
  };
  Line Next() {
    Line line;
    for (;;) {
      // What is buffered is searched before anything is read, so several requests that arrived in
      // one chunk are handed out one per call.
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line.text = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      // Everything up to here holds no line feed, so the next search starts behind it. A 1 MiB
      // line arriving in 256 chunks of 4096 bytes is searched once, not from its start for each
      // chunk.
      scanned_ = buf_.size();
      // Tested before another read, so the buffer passes the limit by one chunk at most: at
      // exactly 67108864 bytes it may still take 4096 more, and a line feed among those still
      // completes the line.
      if (buf_.size() > kMaxRequestLine) {
        line.end = End::kError;
        line.too_long = true;
        line.error =
            Error(fmt::format("Codex app-server JSONL request exceeds {} bytes", kMaxRequestLine));
        return line;
      }
      char chunk[kReadChunk];
      auto n = in_.Read(chunk, sizeof chunk);
      // The unfinished line is handed over both at the end and on an error; `end` tells the two
      // apart.
      if (!n || *n == 0) {
        line.text = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        line.end = n ? End::kEof : End::kError;
        if (!n) line.error = n.error();
        return line;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  CodexDesktopRequestInput& in_;
  std::string buf_;
  size_t scanned_ = 0;
};

// "<a>\n<b>" for two parts, the one part alone, or success.
Status Combine(std::optional<Error> a, std::optional<Error> b) {
  if (a && b) return Fail(Error::Join({*a, *b}));
  if (a) return Fail(*a);
  if (b) return Fail(*b);
  return Ok();
}

// The child gets our own standard streams, so the application reads the real CLI's version text
// directly. The result is the child's exit code, 1 if it did not start, or 255 if it ended other
// than by exiting.
int VersionProbe(const std::string& target, const CodexDesktopEnv& env) {
  lib::proc::Command cmd{.path = target,
                         .args = {target, "--version"},
                         .env = env,
                         .std_in = Stdio::Inherit(),
                         .std_out = Stdio::Inherit(),
                         .std_err = Stdio::Inherit(),
                         .grouping = lib::proc::Grouping::kSameGroup};
  auto child = Process::Start(cmd);
  if (!child) {
    Stderr(
        fmt::format("kestrova: launch Codex Desktop version probe: {}\n", child.error().Message()));
    return 1;
  }
  lib::proc::ProcessState st = (*child)->Wait();
  return st.Exited() ? st.ExitCode() : 255;
}

// A note of the catalogue step: one line on standard error, one record in
// the log.
void CatalogNote(guilog::Writer* log, const std::string& text) {
  Stderr(text + "\n");
  // `log` is null when the guard log could not be opened; the note then goes to standard error
  // alone.
  if (log != nullptr) (void)log->Write(text + "\n");
}

}  // namespace

// --- the application's input

CodexDesktopRequestInput::CodexDesktopRequestInput(int fd, bool owned)
    : fd_(fd), owned_(owned), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CodexDesktopRequestInput::~CodexDesktopRequestInput() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> CodexDesktopRequestInput::Read(char* buf, size_t size) {
  {
    // The flag is read once, before the wait. A Close that comes during the wait is noticed
    // through the event, which Close signals as well.
    std::lock_guard lock(mu_);
    if (closed_) return Fail("read |0: file already closed");
  }
  for (;;) {
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                   {.fd = event_.Get(), .events = POLLIN, .revents = 0}};
    // Without an event descriptor only the input is polled; p[1].revents keeps its initial 0 and
    // the interrupt test below stays false.
    int n = ::poll(p, event_.Get() >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("poll", errno));
    // Tested before the input, so an interrupt wins over waiting bytes. The event is not consumed
    // here, which keeps later reads failing until ClearInterrupt.
    if (p[1].revents & POLLIN) return Fail("read |0: i/o timeout");
    ssize_t got = ::read(fd_, buf, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return Fail(ErrnoError("read |0", errno));
    return static_cast<size_t>(got);
  }
}

Status CodexDesktopRequestInput::Interrupt() {
  if (event_.Get() < 0) return Fail("no interrupt event");
  uint64_t one = 1;
  // EAGAIN means the counter is full and therefore readable already, so the interrupt stands and
  // the call counts as done.
  if (::write(event_.Get(), &one, sizeof one) < 0 && errno != EAGAIN) {
    return Fail(ErrnoError("signal input interrupt", errno));
  }
  return Ok();
}

void CodexDesktopRequestInput::ClearInterrupt() {
  uint64_t count;
  // One read sets the counter back to zero however many interrupts were added, and returns at once
  // when there were none because the descriptor is non-blocking.
  if (event_.Get() >= 0) (void)!::read(event_.Get(), &count, sizeof count);
}

void CodexDesktopRequestInput::Close() {
  (void)Interrupt();
  // The event is signalled before the flag is set, so a reader already past the flag test is
  // woken. Read does not hold this lock while it waits, so Close is not held up by it.
  std::lock_guard lock(mu_);
  closed_ = true;
}

void InterruptDesktopInput(CodexDesktopRequestInput& input) {
  if (!input.Interrupt()) input.Close();
}

// --- writers

CodexDesktopOutput CodexDesktopTee(std::vector<CodexDesktopOutput> outs) {
  return [outs = std::move(outs)](std::string_view bytes) -> Status {
    for (const auto& out : outs) {
      // An empty function in the list is passed over; calling it would throw.
      if (out) (void)out(bytes);
    }
    return Ok();
  };
}

CodexDesktopOutput CodexDesktopPrefixWriter(std::string prefix, CodexDesktopOutput out) {
  return [prefix = std::move(prefix), out = std::move(out)](std::string_view bytes) {
    // The prefix goes before each call's bytes, not before each line: with prefix "x ", the bytes
    // "a\nb\n" come out as "x a\nb\n".
    return out(prefix + std::string(bytes));
  };
}

// --- the relay

Status RelayCodexDesktopRequests(CodexDesktopRequestInput& input,
                                 const CodexDesktopOutput& app_server_input,
                                 CodexDesktopReplier& replier, const CodexDesktopOutput& events,
                                 const CodexDesktopRPCGuard& guard) {
  LineReader reader(input);
  for (;;) {
    LineReader::Line read = reader.Next();
    // Comes before the empty-line test, as an oversized line has no text and would be reported as
    // an empty request.
    if (read.too_long) return Fail(*read.error);
    if (read.text.empty() && read.end == LineReader::End::kEof) return Ok();
    std::string_view line = read.text;
    // One line feed and one carriage return are taken off, so "{}\r\n" reaches the guard as "{}";
    // forwarding adds a line feed again.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Also the empty result of a failed read, the interrupt's among them.
    if (line.empty()) return Fail("empty Codex app-server JSONL request");
    // The result is a line to forward, a denial to answer, or another error that ends the relay. A
    // Drop is only noted here, and the line it came with is still forwarded below.
    auto rewrite = guard.RewriteRequest(line);
    if (rewrite && rewrite->Drop) {
      (void)events("kestrova: dropped " + rewrite->Drop->String() + "\n");
    }
    if (!rewrite) {
      const CodexDesktopDenial* denial = AsCodexDesktopDenial(rewrite.error());
      if (denial == nullptr) return Fail(rewrite.error());
      (void)events("kestrova: blocked " + denial->Text() + "\n");
      // There may be no reply to give; the refusal is then only noted on `events`, and the loop
      // goes on to the next line.
      if (auto reply = CodexDesktopDenialReply(line, *denial)) {
        if (Status st = replier.Reply(*reply); !st) {
          return Fail(Error::Wrap(st.error(), "answer blocked Codex Desktop request"));
        }
      }
    } else {
      // Noted before the line is sent: the app-server may answer at once, and the thread that
      // filters its output must already find the note. The pointer is null when the models are not
      // governed.
      if (guard.ModelLists) guard.ModelLists->NoteRequest(rewrite->Line);
      if (Status st = app_server_input(rewrite->Line + "\n"); !st) {
        return Fail(Error::WithCauses(
            kErrCodexDesktopAppServerInput.Message() + ": " + st.error().Message(),
            {kErrCodexDesktopAppServerInput, st.error()}));
      }
    }
    // A last line without a line feed has been handled by now, just as text that came with a
    // failed read is handled before that failure is returned.
    if (read.end == LineReader::End::kEof) return Ok();
    if (read.end == LineReader::End::kError) return Fail(*read.error);
  }
}

// --- supervision

Status SuperviseCodexDesktopAppServer(const Context& ctx, const std::string& target,
                                      const std::vector<std::string>& args,
                                      CodexDesktopRequestInput& input, const CodexDesktopEnv& env,
                                      const CodexDesktopOutput& output,
                                      const CodexDesktopDiagnostics& diagnostics,
                                      CodexDesktopRPCGuard guard) {
  // An interrupt left from an earlier session on this input would make the first read fail. A
  // closed input stays closed.
  input.ClearInterrupt();
  CodexDesktopReplyWriter::Transform transform;
  if (!guard.ModelUngoverned) {
    // Copies of the guard share this record: the relay notes requests in it and the output filter
    // consults it. It must be set before the lambda copies the guard, or the filter would hold a
    // null pointer.
    guard.ModelLists = std::make_shared<CodexDesktopModelLists>();
    transform = [filter = guard](std::string_view line) {
      return filter.FilterModelListLine(line);
    };
  }
  CodexDesktopReplyWriter replies(output, std::move(transform));

  // With a descriptor the child writes its diagnostics there itself. Otherwise the relay's notes
  // and the copy of the child's standard error come from two threads, and both go through this one
  // writer.
  std::shared_ptr<CodexDesktopSyncWriter> sync;
  CodexDesktopOutput diag;
  if (diagnostics.fd >= 0) {
    diag = CodexDesktopFdOutput(diagnostics.fd);
  } else {
    sync = std::make_shared<CodexDesktopSyncWriter>(diagnostics.out);
    diag = [sync](std::string_view b) { return sync->Write(b); };
  }

  lib::proc::Command cmd{
      .path = target,
      .args = {target},
      .env = env,
      .std_in = Stdio::Pipe(),
      .std_out = Stdio::Pipe(),
      .std_err = diagnostics.fd >= 0 ? Stdio::Fd(diagnostics.fd) : Stdio::Pipe()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto started = Process::Start(cmd);
  if (!started) {
    // Closed as on the normal way out, so the input is finished with whatever the result.
    input.Close();
    return Fail(Error::Wrap(started.error(), "start Codex Desktop app-server"));
  }
  std::unique_ptr<Process> server = std::move(*started);
  AppServerInput pipe(std::move(server->Stdin()));

  Outcomes outcomes;
  // Cancellation uses the same condition variable as the two results, so one wait covers all
  // three. The registration is declared after `outcomes` and is therefore destroyed before it.
  auto registration = ctx.OnDone([&] {
    std::lock_guard lock(outcomes.mu);
    outcomes.cancelled = true;
    outcomes.cv.notify_all();
  });

  Copier out_copy(std::move(server->Stdout()), [&](std::string_view b) -> Status {
    auto n = replies.Write(b);
    if (!n) return Fail(n.error());
    return Ok();
  });
  std::optional<Copier> err_copy;
  // Built in place because a Copier cannot be moved. With a descriptor there is no standard error
  // pipe to read.
  if (diagnostics.fd < 0) err_copy.emplace(std::move(server->Stderr()), diag);

  std::vector<CodexDesktopOutput> event_outs = {diag};
  if (guard.Events) {
    event_outs.push_back([events = guard.Events](std::string_view b) {
      events(b);
      return Ok();
    });
  }
  const CodexDesktopOutput events = CodexDesktopTee(std::move(event_outs));
  // Borrows the pipe, the reply writer, the events and the guard by reference, so it must be
  // joined before this function returns on any path.
  std::thread relay([&] {
    Status st = RelayCodexDesktopRequests(
        input, [&](std::string_view b) { return pipe.Write(b); }, replies, events, guard);
    outcomes.Set(outcomes.relay, std::move(st));
  });
  std::thread waiter([&] {
    // The exit is reported only after both copies have ended, so what the child printed has been
    // passed on before the main task acts on it. Each Drain has its own limit, so two copies held
    // open take about four seconds.
    lib::proc::ProcessState st = server->Wait();
    out_copy.Drain(kOutputDrain);
    if (err_copy) err_copy->Drain(kOutputDrain);
    out_copy.Join();
    if (err_copy) err_copy->Join();
    Status result = Ok();
    // The child's own bad exit outranks a failed output copy, which is reported only when the exit
    // was a success.
    if (!st.Success()) {
      result = Fail(st.String());
    } else if (auto failure = out_copy.Failure()) {
      result = Fail(*failure);
    }
    outcomes.Set(outcomes.exited, std::move(result));
  });

  // While relay_ended is false the relay may still be reading, and while server_exited is false
  // the child may still run; clean-up goes by these two.
  bool relay_ended = false, server_exited = false;
  Status result = Ok();
  outcomes.WaitFor([&] { return outcomes.relay || outcomes.exited; });
  std::optional<Status> relay_result;
  std::optional<Status> exit_result;
  {
    // Both slots are copied under one lock, so the branches below work from a fixed view even if
    // the second result arrives meanwhile.
    std::unique_lock lock(outcomes.mu);
    relay_result = outcomes.relay;
    exit_result = outcomes.exited;
  }
  // Cancellation outranks a result that came in with it, here and again after the second wait.
  if (ctx.Done()) {
    result = Fail(*ctx.Cause());
  } else if (relay_result) {
    relay_ended = true;
    // A guard or input failure kills the child at once. After a clean end, or a failed write to
    // the child, only its input is closed, so it can finish and give its own status.
    const Status& r = *relay_result;
    if (!r && !r.error().Is(kErrCodexDesktopAppServerInput)) {
      (void)server->SignalTree(SIGKILL);
    } else {
      pipe.Close();
    }
    // Has no time limit: the child may take as long as it needs after the end of its input, unless
    // a signal cancels.
    outcomes.WaitFor([&] { return outcomes.exited.has_value(); });
    std::lock_guard lock(outcomes.mu);
    exit_result = outcomes.exited;
  } else {
    server_exited = true;
    // The relay may be waiting for an application that sends nothing; this wakes it.
    InterruptDesktopInput(input);
    outcomes.WaitFor([&] { return outcomes.relay.has_value(); });
    std::lock_guard lock(outcomes.mu);
    relay_result = outcomes.relay;
    relay_ended = relay_result.has_value();
    // The interrupt itself makes the read fail, and an idle relay then returns "empty Codex
    // app-server JSONL request". Such errors follow from the exit and are set aside; a failed
    // write to the child is kept.
    if (relay_result && !*relay_result &&
        !relay_result->error().Is(kErrCodexDesktopAppServerInput)) {
      relay_result = Ok();
    }
  }
  if (ctx.Done()) {
    result = Fail(*ctx.Cause());
  } else if (relay_result && exit_result) {
    // Both results are in, so the child has already been waited for and clean-up skips the
    // reported kill.
    server_exited = true;
    std::optional<Error> relay_part, exit_part;
    if (!*relay_result) {
      // The marked error already names its step; others get a phrase for the input side. After a
      // blank line both parts exist: the guard error first, then the killed app-server on a second
      // line.
      relay_part = relay_result->error().Is(kErrCodexDesktopAppServerInput)
                       ? relay_result->error()
                       : Error::Wrap(relay_result->error(), "guard Codex Desktop app-server input");
    }
    if (!*exit_result)
      exit_part = Error::Wrap(exit_result->error(), "codex Desktop app-server exited");
    result = Combine(relay_part, exit_part);
  }

  // Clean-up, on every way out.
  pipe.Close();
  if (!relay_ended) InterruptDesktopInput(input);
  input.Close();
  if (!server_exited) {
    // A child that ended by itself just before the kill does not count as a failure.
    if (Status st = server->SignalTree(SIGKILL);
        !st && !st.error().Is(lib::proc::kErrProcessDone)) {
      result = Combine(result ? std::nullopt : std::optional<Error>(result.error()),
                       Error::Wrap(st.error(), "terminate Codex Desktop app-server"));
    }
  }
  waiter.join();
  relay.join();
  (void)server->SignalTree(SIGKILL);  // a descendant left behind by an exited app-server
  // A failed write to the application already shows in the exit part.
  (void)replies.Flush();
  return result;
}

// --- the three forms

int RunCodexDesktopStartupConfig(const std::vector<std::string>& accepted,
                                 const CodexDesktopEnv& env, int out_fd,
                                 const CodexDesktopProxyConfig& cfg, int diag_fd) {
  // The record is written before the child starts, so it shows an attempt and not a success. If
  // the log cannot be opened, the read goes on without it.
  if (auto log = guilog::OpenNamed(kGuardLogName, kGuardLogSource)) {
    bool sign_out =
        std::find(accepted.begin(), accepted.end(), "--startup-sign-out") != accepted.end();
    (void)(*log)->Write(fmt::format(
        "kestrova: startup config read pid={} preset={} sign_out={} target={}\n", Pid(),
        cfg.Capabilities.Preset, sign_out ? "true" : "false", lib::base::Quote(cfg.Target)));
    (void)(*log)->Close();
  }
  SignalContext signals;
  lib::proc::Command cmd{.path = cfg.Target,
                         .args = {cfg.Target, "--strict-config"},
                         .env = env,
                         .std_in = Stdio::Null(),
                         .std_out = Stdio::Fd(out_fd),
                         .std_err = Stdio::Fd(diag_fd)};
  for (std::string& w : cfg.PinnedOverrides()) cmd.args.push_back(std::move(w));
  // The first accepted element is skipped, so the list must not be empty. The pins come before the
  // application's own arguments.
  cmd.args.insert(cmd.args.end(), accepted.begin() + 1, accepted.end());
  auto note = [&](const Error& err) {
    (void)CodexDesktopFdOutput(diag_fd)(
        fmt::format("kestrova: read Codex Desktop startup config: {}\n", err.Message()));
    return 1;
  };
  auto child = Process::Start(cmd);
  if (!child) return note(child.error());
  auto st = (*child)->Wait(signals.ctx());
  // A signal ended the wait before the child did. The tree is killed, and the second Wait, which
  // takes no context, collects the final state for the message.
  if (!st) {
    (void)(*child)->SignalTree(SIGKILL);
    return note(Error((*child)->Wait().String()));
  }
  // A child ended by a signal has no exit code to pass on, so its state goes into the note and the
  // result is 1.
  if (!st->Exited()) return note(Error(st->String()));
  return st->ExitCode();
}

std::string CodexDesktopModelCatalog(const Context& ctx, const std::string& target,
                                     const CodexDesktopEnv& env, guilog::Writer* log,
                                     const std::vector<gatewaycred::CodexRouteModel>& routes) {
  const std::string dir = CodexDesktopResolvedRuntimeDir();
  if (dir.empty()) {
    CatalogNote(
        log,
        fmt::format("kestrova: direct-tool model catalog unavailable pid={}: no runtime directory",
                    Pid()));
    return "";
  }
  // The lambda gives the macros a Result to return into, so reading, extending and writing share
  // one failure path. The caller then goes on with an empty path instead of ending the session.
  auto written = [&]() -> Result<codexrun::WrittenCatalog> {
    ASSIGN_OR_RETURN(std::string catalog,
                     codexrun::InstalledCodexCatalogReader()(ctx, target, env));
    ASSIGN_OR_RETURN(std::string extended, codexrun::AddCodexRouteModels(catalog, routes));
    return codexrun::WriteDirectToolCodexCatalog(extended, dir);
  }();
  if (!written) {
    CatalogNote(log, fmt::format("kestrova: direct-tool model catalog unavailable pid={}: {}",
                                 Pid(), written.error().Message()));
    return "";
  }
  CatalogNote(log, fmt::format("kestrova: direct-tool model catalog pid={}: {} models switched "
                               "from code mode",
                               Pid(), written->switched));
  return written->path;
}

std::unique_ptr<guilog::Writer> OpenCodexDesktopGuardLog(const CodexDesktopProxyConfig& cfg) {
  auto log = guilog::OpenNamed(kGuardLogName, kGuardLogSource);
  if (!log) {
    Stderr(
        fmt::format("kestrova: Codex Desktop guard log unavailable: {}\n", log.error().Message()));
    return nullptr;
  }
  (void)(*log)->Write(
      fmt::format("kestrova: guard started pid={} preset={} model={} allowed_models={} target={}\n",
                  Pid(), cfg.Capabilities.Preset, lib::base::Quote(cfg.Model),
                  cfg.AllowedModels.size(), lib::base::Quote(cfg.Target)));
  // The record names the first entry of the supported list, which must therefore not be empty.
  if (!cfg.UnreviewedCLI.empty()) {
    (void)(*log)->Write(fmt::format(
        "kestrova: compatibility mode pid={}: {} is not a reviewed build; running under {} rules\n",
        Pid(), cfg.UnreviewedCLI, SupportedCodexDesktopCLIs()[0].version));
  }
  return std::move(*log);
}

CodexDesktopProxyRun MaybeRunCodexDesktopProxy(std::string_view program,
                                               const std::vector<std::string>& args) {
  auto target = lib::base::LookupEnv(kCodexDesktopProxyTargetEnv);
  if (!target || target->empty()) return {};
  // Only the last path component counts: "/x/proxy/codex" is taken over, "/x/codex-cli" is not.
  if (std::filesystem::path(program).filename() != "codex") return {};

  // Judged before the bootstrap is loaded, so a start that is wrong in both is reported as an
  // unsupported invocation.
  auto accepted = CodexDesktopProxyArgs(args);
  if (!accepted) {
    Stderr("kestrova: rejected unsupported Codex Desktop CLI invocation\n");
    return {true, kUsageExit};
  }
  auto cfg = LoadCodexDesktopProxyConfig();
  if (!cfg) {
    Stderr(fmt::format("kestrova: invalid Codex Desktop proxy bootstrap: {}\n",
                       cfg.error().Message()));
    return {true, kUsageExit};
  }
  const CodexDesktopEnv child_env = cfg->ChildEnvironment(lib::base::Environ());
  // A single accepted element means the version probe; the other forms drop that element and pass
  // on the rest.
  if (accepted->size() == 1) return {true, VersionProbe(cfg->Target, child_env)};
  if (std::find(accepted->begin(), accepted->end(), "--print-startup-config") != accepted->end()) {
    return {true, RunCodexDesktopStartupConfig(*accepted, child_env, 1, *cfg, 2)};
  }

  // A closed application output must come back as an error, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  // In place before the catalogue step, so a signal reaches that step as well as the app-server.
  SignalContext signals;
  std::unique_ptr<guilog::Writer> log = OpenCodexDesktopGuardLog(*cfg);
  // Assigned before the overrides are drawn up below, so the path is in place by then.
  cfg->ModelCatalog =
      CodexDesktopModelCatalog(signals.ctx(), cfg->Target, child_env, log.get(), cfg->ModelRoutes);
  std::vector<std::string> server_args = {"--strict-config"};
  for (std::string& w : cfg->PinnedOverrides()) server_args.push_back(std::move(w));
  server_args.insert(server_args.end(), accepted->begin() + 1, accepted->end());

  CodexDesktopRPCGuard guard{.Model = cfg->Model,
                             .AllowedModels = cfg->AllowedModels,
                             .Workspace = cfg->Workspace,
                             .RuntimeDir = CodexDesktopResolvedRuntimeDir(),
                             .Capabilities = cfg->Capabilities,
                             .Instructions = cfg->Instructions,
                             .ModelUngoverned = cfg->Scope == "mcp"};
  if (log != nullptr) {
    // Holds a bare pointer to the log, which is why the log is closed only after the supervisor
    // has returned and its threads are joined.
    guard.Events = [w = log.get(), prefix = "pid=" + Pid() + " "](std::string_view b) {
      (void)w->Write(prefix + std::string(b));
    };
  }
  CodexDesktopRequestInput input(0, false);
  Status st = SuperviseCodexDesktopAppServer(signals.ctx(), cfg->Target, server_args, input,
                                             child_env, CodexDesktopFdOutput(1), {.fd = 2}, guard);
  if (log != nullptr) (void)log->Close();
  if (!st) {
    Stderr(
        fmt::format("kestrova: run managed Codex Desktop app-server: {}\n", st.error().Message()));
    return {true, 1};
  }
  return {true, 0};
}

}  // namespace kestrova::cli::codexdesktop
