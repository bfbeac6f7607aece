#include "lib/proc/internal.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kestrova::lib::proc::internal {

ContextWaker::ContextWaker(const base::Context& ctx) {
  fd_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*fd_) {
    fd_.reset();
    return;
  }
  std::shared_ptr<UniqueFd> fd = fd_;
  reg_ = ctx.OnDone([fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd->Get(), &one, sizeof one);
  });
}

ContextWaker::~ContextWaker() { reg_.Stop(); }

int PollTimeout(std::optional<base::SteadyTime> t) {
  if (!t) return -1;
  auto left = *t - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds(0)) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

namespace {

// One thread that reaps the children nobody waits for any more.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // never destroyed: the thread may run at exit
    return *r;
  }

  void WatchAdopted() {
    adopting_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }

  void Adopt(pid_t pid, UniqueFd pidfd) {
    std::lock_guard lock(mu_);
    children_.push_back({pid, std::move(pidfd)});
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd pidfd;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { loop(); }) {}

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      bool any_without_fd = false;
      {
        std::lock_guard lock(mu_);
        std::erase_if(children_, [](Child& c) {
          int status;
          pid_t r = ::waitpid(c.pid, &status, WNOHANG);
          const bool gone = r == c.pid || (r < 0 && errno == ECHILD);
          if (gone) NoteReaped(c.pid);
          return gone;
        });
        fds.push_back({wake_.Get(), POLLIN, 0});
        for (const Child& c : children_) {
          if (c.pidfd) {
            fds.push_back({c.pidfd.Get(), POLLIN, 0});
          } else {
            any_without_fd = true;
          }
        }
      }
      // Orphans adopted as a subreaper exit unannounced: looked for each
      // second, so none stays a zombie for long.
      const bool adopting = adopting_.load();
      if (adopting) ReapAdoptedZombies();
      ::poll(fds.data(), fds.size(), any_without_fd ? 100 : adopting ? 1000 : -1);
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &v, sizeof v);
    }
  }

  std::mutex mu_;
  std::atomic<bool> adopting_{false};
  std::vector<Child> children_;
  UniqueFd wake_;
  // Runs for the life of the process: the reaper is never destroyed.
  std::thread thread_;
};

}  // namespace

void AdoptChild(pid_t pid, UniqueFd pidfd) { Reaper::Get().Adopt(pid, std::move(pidfd)); }

void WatchAdopted() { Reaper::Get().WatchAdopted(); }

namespace {

struct StartedSet {
  std::mutex mu;
  std::unordered_set<pid_t> pids;
};
StartedSet& started() {
  static StartedSet* s = new StartedSet();  // never destroyed: the reaper may use it at exit
  return *s;
}

}  // namespace

void NoteStarted(pid_t pid) {
  std::lock_guard lock(started().mu);
  started().pids.insert(pid);
}

void NoteReaped(pid_t pid) {
  std::lock_guard lock(started().mu);
  started().pids.erase(pid);
}

bool Started(pid_t pid) {
  std::lock_guard lock(started().mu);
  return started().pids.contains(pid);
}

ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data.data(), data.size());
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // Consume the SIGPIPE this write raised so it never reaches the process.
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace kestrova::lib::proc::internal
