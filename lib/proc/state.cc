/*
 * Takes a wait status word apart with the sys/wait.h macros and words the result. The number
 * getters ask their predicate first and give a fixed value when it fails, so String can build on
 * them.
 */
#include "lib/proc/state.h"

#include <sys/wait.h>

#include <array>
#include <string_view>

namespace kestrova::lib::proc {
namespace {

// The lower-case names of the Linux signals, by number.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string SignalString(int sig) {
  // Numbers 1 to 31 index the table directly; others take the fallback, so 40 gives "signal 40".
  if (sig > 0 && sig < static_cast<int>(kSignalNames.size())) {
    return std::string(kSignalNames[sig]);
  }
  return "signal " + std::to_string(sig);
}

bool ProcessState::Exited() const { return WIFEXITED(status_); }
bool ProcessState::Signaled() const { return WIFSIGNALED(status_); }
// The code is the second byte: Exit(3) stores 3 << 8 = 768, read back as 3. Real codes are 0 to
// 255, so -1 cannot be one.
int ProcessState::ExitCode() const { return Exited() ? WEXITSTATUS(status_) : -1; }
int ProcessState::TermSignal() const { return Signaled() ? WTERMSIG(status_) : 0; }
bool ProcessState::CoreDumped() const { return Signaled() && WCOREDUMP(status_); }

// A status that fits none of the four branches gives an empty text.
std::string ProcessState::String() const {
  std::string res;
  if (Exited()) {
    res = "exit status " + std::to_string(ExitCode());
  } else if (Signaled()) {
    res = "signal: " + SignalString(TermSignal());
  } else if (WIFSTOPPED(status_)) {
    res = "stop signal: " + SignalString(WSTOPSIG(status_));
  } else if (WIFCONTINUED(status_)) {
    res = "continued";
  }
  // True for signaled statuses only, so the suffix can follow no other text: 139 is signal 11 plus
  // the core bit 0x80.
  if (CoreDumped()) res += " (core dumped)";
  return res;
}

}  // namespace kestrova::lib::proc
