#include "lib/proc/run.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "lib/proc/internal.h"
#include "lib/proc/lookpath.h"

namespace kestrova::lib::proc {
namespace {

using base::Fail;
using base::Ok;
using Clock = std::chrono::steady_clock;

// Where one output stream of the child ends up in the parent.
struct Sink {
  UniqueFd fd;
  Output* capture = nullptr;  // collect up to `cap` bytes
  size_t cap = 0;
  ChunkFn fn;  // or stream to this

  void Deliver(std::string_view chunk) {
    if (fn) {
      fn(chunk);
      return;
    }
    size_t room = capture->data.size() < cap ? cap - capture->data.size() : 0;
    size_t keep = std::min(room, chunk.size());
    capture->data.append(chunk.data(), keep);
    if (keep < chunk.size()) {
      capture->truncated = true;
      capture->dropped += chunk.size() - keep;
    }
  }
  void Close() {
    if (!fd) return;
    fd.Reset();
    if (fn) fn(std::string_view());
  }
};

Result<RunResult> RunLoop(const Context& ctx, Command cmd, const RunOptions& opts, RunResult result,
                          const ChunkFn& out_fn, const ChunkFn& err_fn, bool capture_out,
                          bool capture_err) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (capture_out || out_fn) cmd.std_out = Stdio::Pipe();
  if (capture_err || err_fn) cmd.std_err = Stdio::Pipe();
  if (opts.input) cmd.std_in = Stdio::Pipe();
  ASSIGN_OR_RETURN(std::unique_ptr<Process> child, Process::Start(cmd));

  Sink sinks[2];
  sinks[0].fd = std::move(child->Stdout());
  sinks[0].capture = &result.out;
  sinks[0].cap = opts.stdout_cap;
  sinks[0].fn = out_fn;
  sinks[1].fd = std::move(child->Stderr());
  sinks[1].capture = &result.err;
  sinks[1].cap = opts.stderr_cap;
  sinks[1].fn = err_fn;
  UniqueFd in = std::move(child->Stdin());
  std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
  for (Sink& s : sinks) {
    if (s.fd) (void)SetNonBlocking(s.fd.Get());
  }
  if (in) {
    (void)SetNonBlocking(in.Get());
    if (pending.empty()) in.Reset();
  }

  internal::ContextWaker waker(ctx);
  std::optional<ProcessState> exited;
  std::optional<Clock::time_point> kill_at, drain_until;
  bool killed = false;
  std::vector<char> buf(64 * 1024);

  for (;;) {
    Clock::time_point now = Clock::now();
    if (!exited) exited = child->TryWait();
    if (exited && !drain_until) drain_until = now + opts.drain_grace;
    if (!exited && ctx.Done() && !result.interrupted) {
      result.interrupted = ctx.Err();
      (void)child->SignalTree(SIGTERM);
      kill_at = now + opts.term_grace;
    }
    if (!exited && kill_at && !killed && now >= *kill_at) {
      (void)child->SignalTree(SIGKILL);
      killed = true;
    }
    bool reading = sinks[0].fd || sinks[1].fd;
    if (exited) {
      if (!reading) break;
      if (now >= *drain_until) {
        // Take what is already buffered, then let the holder keep its pipe.
        for (Sink& s : sinks) {
          for (int i = 0; s.fd && i < 16; ++i) {
            ssize_t n = ::read(s.fd.Get(), buf.data(), buf.size());
            if (n <= 0) break;
            s.Deliver(std::string_view(buf.data(), n));
          }
        }
        result.output_abandoned = true;
        break;
      }
    }

    std::vector<pollfd> fds;
    int sink_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (sinks[i].fd) {
        sink_index[i] = static_cast<int>(fds.size());
        fds.push_back({sinks[i].fd.Get(), POLLIN, 0});
      }
    }
    int in_index = -1;
    if (in) {
      in_index = static_cast<int>(fds.size());
      fds.push_back({in.Get(), POLLOUT, 0});
    }
    if (!exited) fds.push_back({child->ExitFd(), POLLIN, 0});
    if (!result.interrupted && !exited) fds.push_back({waker.Fd(), POLLIN, 0});

    std::optional<Clock::time_point> wake;
    if (exited) wake = drain_until;
    if (kill_at && !killed) wake = wake ? std::min(*wake, *kill_at) : *kill_at;
    int timeout = internal::PollTimeout(wake);
    if (!exited && child->ExitFd() < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return Fail(ErrnoError("poll", errno));
    }

    for (int i = 0; i < 2; ++i) {
      if (sink_index[i] < 0 || fds[sink_index[i]].revents == 0) continue;
      ssize_t n = ::read(sinks[i].fd.Get(), buf.data(), buf.size());
      if (n > 0) {
        sinks[i].Deliver(std::string_view(buf.data(), n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        sinks[i].Close();
      }
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t n = internal::WriteNoSigpipe(in.Get(), pending.substr(0, 64 * 1024));
      if (n > 0) {
        pending.remove_prefix(n);
        if (pending.empty()) in.Reset();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in.Reset();  // the child closed its input: the rest is not wanted
      }
    }
  }
  for (Sink& s : sinks) s.Close();
  // The leader may die of SIGTERM while a descendant that ignores it lives
  // on: the rest of the tree still gets SIGKILL once the grace is over.
  if (result.interrupted && !killed && child->TreeAlive()) {
    while (Clock::now() < *kill_at && child->TreeAlive()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)child->SignalTree(SIGKILL);
  }
  result.state = *exited;
  return result;
}

class RealRunnerImpl final : public Runner {
 public:
  Result<RunResult> Run(const Context& ctx, const Command& cmd, const RunOptions& opts) override {
    return proc::Run(ctx, cmd, opts);
  }
  Result<RunResult> RunStreaming(const Context& ctx, const Command& cmd,
                                 const OutputHandlers& handlers, const RunOptions& opts) override {
    return proc::RunStreaming(ctx, cmd, handlers, opts);
  }
  Result<std::string> LookPath(std::string_view file) override { return proc::LookPath(file); }
};

}  // namespace

Status RunResult::ExitStatus() const {
  if (state.Success()) return Ok();
  return Fail(Error::WithPayload(state.String(), state));
}

ChunkFn ByLines(std::function<void(std::string_view)> on_line) {
  auto partial = std::make_shared<std::string>();
  return [partial, on_line = std::move(on_line)](std::string_view chunk) {
    if (chunk.empty()) {
      if (!partial->empty()) on_line(*partial);
      partial->clear();
      return;
    }
    size_t start = 0;
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      if (partial->empty()) {
        on_line(chunk.substr(start, nl - start));
      } else {
        partial->append(chunk.substr(start, nl - start));
        on_line(*partial);
        partial->clear();
      }
      start = nl + 1;
    }
    partial->append(chunk.substr(start));
  };
}

Result<RunResult> Run(const Context& ctx, const Command& cmd, const RunOptions& opts) {
  return RunLoop(ctx, cmd, opts, RunResult{}, nullptr, nullptr,
                 cmd.std_out.kind == Stdio::Kind::kDefault,
                 cmd.std_err.kind == Stdio::Kind::kDefault);
}

Result<RunResult> RunStreaming(const Context& ctx, const Command& cmd,
                               const OutputHandlers& handlers, const RunOptions& opts) {
  return RunLoop(ctx, cmd, opts, RunResult{}, handlers.on_stdout, handlers.on_stderr, false, false);
}

Runner& RealRunner() {
  static RealRunnerImpl* r = new RealRunnerImpl();
  return *r;
}

}  // namespace kestrova::lib::proc
