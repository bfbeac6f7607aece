// Helpers shared by this folder's tests.
#ifndef KESTROVA_LIB_PROC_TEST_UTIL_H_
#define KESTROVA_LIB_PROC_TEST_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace kestrova::lib::proc::testutil

#endif  // KESTROVA_LIB_PROC_TEST_UTIL_H_
