/*
 * Two pipes meet in one poll: the handler feeds the first, the destructor the second, and either
 * ends the thread's wait. The thread then exits, so the function runs at most once per object,
 * however many signals arrive.
 */
#include "lib/proc/signal_cancel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

namespace kestrova::lib::proc {
namespace {

std::atomic<int> signal_write_fd{-1};

void OnSignal(int) {
  // The write may change errno under the code the signal interrupted.
  const int saved = errno;
  const int fd = signal_write_fd.load();
  const char b = 1;
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

SignalCancel::SignalCancel(std::function<void()> cancel) {
  int sig[2], stop[2];
  // Non-blocking, so a full pipe fails the write instead of stalling the handler.
  if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(sig[0]);
    ::close(sig[1]);
    return;
  }
  sig_r_.Reset(sig[0]);
  sig_w_.Reset(sig[1]);
  stop_r_.Reset(stop[0]);
  stop_w_.Reset(stop[1]);
  // Set before the handlers go in, so the first signal already finds a descriptor.
  signal_write_fd.store(sig_w_.Get());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  thread_ = std::thread([this, cancel = std::move(cancel)] {
    pollfd p[2] = {{.fd = sig_r_.Get(), .events = POLLIN, .revents = 0},
                   {.fd = stop_r_.Get(), .events = POLLIN, .revents = 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (p[0].revents & POLLIN) cancel();
  });
}

SignalCancel::~SignalCancel() {
  // No thread means a pipe2 failed before any handler was installed: nothing to restore.
  if (!thread_.joinable()) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  signal_write_fd.store(-1);
  const char b = 1;
  (void)!::write(stop_w_.Get(), &b, 1);
  thread_.join();
}

}  // namespace kestrova::lib::proc
