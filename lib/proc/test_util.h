// Helpers shared by this folder's tests.
#ifndef KESTROVA_LIB_PROC_TEST_UTIL_H_
#define KESTROVA_LIB_PROC_TEST_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/proc/process.h"
#include "lib/proc/procfs.h"

namespace kestrova::lib::proc::testutil {

inline Command Sh(const std::string& script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", script};
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

// Running or sleeping: not gone and not a zombie waiting for its reaper.
inline bool IsAlive(pid_t pid) {
  auto st = ProcReader().Stat(pid);
  return st.has_value() && st->state != 'Z' && st->state != 'X';
}

// Waits (up to 5 s) for `pid` to stop being alive.
inline bool BecomesDead(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (IsAlive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits (up to 5 s) for `pid` to vanish from the table altogether.
inline bool Vanishes(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ProcReader().Stat(pid).has_value()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A sleep length no other process uses ("77.<our pid><n>"), so the sleeps a
// test starts can be found in /proc by their argument.
inline std::string UniqueSleep() {
  static std::atomic<int> n{0};
  return "77." + std::to_string(::getpid()) + std::to_string(++n);
}

// The living processes with `arg` among their arguments.
inline std::vector<pid_t> LivingWithArg(const std::string& arg) {
  std::vector<pid_t> out;
  ProcReader procs;
  auto table = procs.List();
  if (!table) return out;
  for (const ProcStat& s : *table) {
    if (s.state == 'Z' || s.state == 'X') continue;
    auto argv = procs.Cmdline(s.pid);
    if (argv && std::ranges::find(*argv, arg) != argv->end()) out.push_back(s.pid);
  }
  return out;
}

// Waits (up to 5 s) until no living process has `arg` among its arguments.
inline bool NoneLeftWithArg(const std::string& arg) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!LivingWithArg(arg).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrova::lib::proc::testutil

#endif  // KESTROVA_LIB_PROC_TEST_UTIL_H_
