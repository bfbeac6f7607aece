// The tasks that end `serve` (a signal, the parent's exit) and the bounded
// stop of the providers on the way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "cli/serve/tasks.h"
#include "lib/proc/subreaper.h"

namespace kestrova::cli::serve {

namespace {

// The process's one signal pipe: the handler only writes one byte to its
// write end, which is all a signal handler may do here. It is never closed,
// so a handler still running after its task ended cannot write into a
// descriptor that was closed and handed to something else.
std::atomic<int> g_signal_fd{-1};

void onSignal(int signo) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// The read end of the signal pipe (-1 when it could not be made), with
// anything a past signal left in it drained.
int signalPipeReadEnd() {
  static const int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_signal_fd.store(fds[1]);
    return fds[0];
  }();
  if (read_end >= 0) {
    unsigned char buf[64];
    while (::read(read_end, buf, sizeof(buf)) > 0) {
    }
  }
  return read_end;
}

std::mutex& lineMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

SignalTask::Pipe::~Pipe() {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

bool SignalTask::Pipe::Open(int flags) { return ::pipe2(fds, O_CLOEXEC | flags) == 0; }

void SignalTask::Pipe::Poke() {
  if (fds[1] < 0) return;
  char b = 0;
  (void)!::write(fds[1], &b, 1);
}

void writeLine(std::ostream& out, std::string_view line) {
  std::lock_guard lock(lineMu());
  std::string s(line);
  s += '\n';
  out << s << std::flush;
}

void stopProviderManager(const std::shared_ptr<provider::Manager>& mgr, std::ostream& err,
                         std::chrono::nanoseconds bound) {
  if (!mgr) return;
  auto [ctx, cancel] = lib::base::WithTimeout(Context::Background(), bound);
  lib::base::Status st = mgr->StopAll(ctx);
  cancel();
  if (!st) writeLine(err, fmt::format("[shutdown] provider cleanup: {}", st.error().Message()));
}

void endAdopted(std::ostream& err) {
  auto ended = lib::proc::EndAdopted(kAdoptedGrace, kAdoptedKillWait);
  if (!ended) writeLine(err, "[shutdown] " + ended.error().Message());
}

SignalTask::SignalTask(const Context& ctx, std::function<void()> cancel, std::ostream& err)
    : stop_(std::make_shared<Pipe>()) {
  const int sig = signalPipeReadEnd();
  if (sig < 0 || !stop_->Open(0)) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  thread_ = std::thread([this, ctx, cancel = std::move(cancel), &err, sig, stop = stop_] {
    // The callback may run on a cancelling thread after this one ended: it
    // holds the pipe itself.
    auto wake = ctx.OnDone([stop] { stop->Poke(); });
    pollfd p[2] = {{.fd = sig, .events = POLLIN, .revents = 0},
                   {.fd = stop->fds[0], .events = POLLIN, .revents = 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Unsubscribe either way, so a second signal gets the default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    if (p[0].revents & POLLIN) {
      signalled_.store(true);
      writeLine(err, "Shutting down...");
      cancel();
    }
    wake.Stop();
  });
}

SignalTask::~SignalTask() {
  stop_->Poke();
  if (thread_.joinable()) thread_.join();
}

ParentWatcher::ParentWatcher(std::function<void()> cancel, std::ostream& err,
                             std::chrono::nanoseconds interval, ParentFunc parent)
    : stop_(lib::base::WithCancel(Context::Background())) {
  if (!parent) parent = [] { return ::getppid(); };
  thread_ =
      std::thread([this, cancel = std::move(cancel), &err, interval, parent = std::move(parent)] {
        const pid_t first = parent();
        const Context& stop = stop_.first;
        while (!stop.WaitFor(interval)) {
          if (parent() != first) {
            fired_.store(true);
            writeLine(err, "Parent process exited, shutting down...");
            cancel();
            return;
          }
        }
      });
}

ParentWatcher::~ParentWatcher() {
  stop_.second();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrova::cli::serve
