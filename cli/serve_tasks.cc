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

#include "cli/serve.h"

namespace kestrova::cli {

namespace {

// The write end of the running SignalTask's pipe; the handler only writes
// one byte to it, which is all a signal handler may do here.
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

SignalTask::SignalTask(const Context& ctx, std::function<void()> cancel, std::ostream& err)
    : stop_(std::make_shared<Pipe>()) {
  auto sig = std::make_shared<Pipe>();
  if (!sig->Open(O_NONBLOCK) || !stop_->Open(0)) return;
  g_signal_fd.store(sig->fds[1]);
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
    pollfd p[2] = {{.fd = sig->fds[0], .events = POLLIN, .revents = 0},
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
    g_signal_fd.store(-1);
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
  thread_ = std::thread([this, cancel = std::move(cancel), &err, interval,
                         parent = std::move(parent)] {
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

}  // namespace kestrova::cli
