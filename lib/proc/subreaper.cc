#include "lib/proc/subreaper.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/proc/fd.h"
#include "lib/proc/internal.h"
#include "lib/proc/procfs.h"

namespace kestrova::lib::proc {

namespace {

using base::Fail;

// Clock ticks since boot when this process last became a subreaper; only a
// child begun later can have been adopted.
std::atomic<uint64_t> adopting_since{UINT64_MAX};

uint64_t ticksSinceBoot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const uint64_t hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(ts.tv_sec) * hz +
         static_cast<uint64_t>(ts.tv_nsec) * hz / 1000000000;
}

bool running(const ProcStat& s) { return s.state != 'Z' && s.state != 'X'; }

struct Seen {
  pid_t pid;
  uint64_t start_ticks;
};

// The adopted children and everything below them, by one scan of /proc.
std::vector<ProcStat> adoptedTree(const ProcReader& reader) {
  std::vector<ProcStat> out;
  auto list = reader.List();
  if (!list) return out;
  const pid_t self = ::getpid();
  const uint64_t since = adopting_since.load();
  std::multimap<pid_t, const ProcStat*> by_parent;
  for (const ProcStat& s : *list) by_parent.emplace(s.ppid, &s);
  std::vector<const ProcStat*> todo;
  for (auto [it, end] = by_parent.equal_range(self); it != end; ++it) {
    const ProcStat& c = *it->second;
    if (c.start_ticks > since && !internal::Started(c.pid)) todo.push_back(&c);
  }
  while (!todo.empty()) {
    const ProcStat* p = todo.back();
    todo.pop_back();
    out.push_back(*p);
    for (auto [it, end] = by_parent.equal_range(p->pid); it != end; ++it)
      todo.push_back(it->second);
  }
  return out;
}

}  // namespace

namespace internal {

void ReapAdoptedZombies() {
  auto list = ProcReader().List();
  if (!list) return;
  const pid_t self = ::getpid();
  const uint64_t since = adopting_since.load();
  for (const ProcStat& s : *list) {
    if (s.ppid == self && !running(s) && s.start_ticks > since && !Started(s.pid)) {
      ::waitpid(s.pid, nullptr, WNOHANG);
    }
  }
}

}  // namespace internal

base::Status BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) {
    return Fail(ErrnoError("become child subreaper", errno));
  }
  const uint64_t now = ticksSinceBoot();
  adopting_since.store(now);
  // A start time is counted in whole clock ticks: wait for the next one, so
  // that a child started from here on has a later tick than `now` and one
  // forked before has not.
  while (ticksSinceBoot() == now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  internal::WatchAdopted();
  return base::Ok();
}

base::Result<size_t> EndAdopted(std::chrono::nanoseconds grace,
                                std::chrono::nanoseconds kill_wait) {
  if (adopting_since.load() == UINT64_MAX) return size_t{0};
  ProcReader reader;
  std::vector<Seen> seen;
  const pid_t self = ::getpid();
  // Signals what runs of the tree now and of what an earlier scan saw (a
  // descendant whose parent died since is adopted as well, so the scan
  // finds it again), and reaps the adopted that have exited.
  auto sweep = [&](int sig) {
    bool any = false;
    for (const ProcStat& s : adoptedTree(reader)) {
      if (!running(s)) {
        if (s.ppid == self) ::waitpid(s.pid, nullptr, WNOHANG);
        continue;
      }
      auto known = std::ranges::find_if(
          seen, [&](const Seen& d) { return d.pid == s.pid && d.start_ticks == s.start_ticks; });
      if (known == seen.end()) seen.push_back({s.pid, s.start_ticks});
      if (sig != 0) ::kill(s.pid, sig);
      any = true;
    }
    return any;
  };
  auto gone_by = [&](std::chrono::steady_clock::time_point limit) {
    for (;;) {
      if (!sweep(0)) return true;
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (!sweep(SIGTERM)) return size_t{0};
  if (gone_by(std::chrono::steady_clock::now() + grace)) return seen.size();
  sweep(SIGKILL);
  if (gone_by(std::chrono::steady_clock::now() + kill_wait)) return seen.size();
  return Fail("adopted processes did not exit after SIGKILL");
}

}  // namespace kestrova::lib::proc
