// ProcReader reads what Linux's /proc tells about a process: parent, group,
// session, start time, executable, environment and command line, and the
// process table. The root is a value, so tests point it at a fixture tree.
//
//   ProcReader procs;
//   ASSIGN_OR_RETURN(ProcStat st, procs.Stat(pid));   // st.ppid, st.pgid
//   ASSIGN_OR_RETURN(std::string exe, procs.Exe(pid));
//
// Methods are virtual so that callers' tests can substitute a fake table.
// Thread-safe: a ProcReader holds only its root.
#ifndef KESTROVA_LIB_PROC_PROCFS_H_
#define KESTROVA_LIB_PROC_PROCFS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::proc {

using base::Result;

struct ProcStat {
  pid_t pid = 0;
  std::string comm;  // the short name the kernel keeps (at most 15 bytes)
  char state = '?';  // R, S, D, Z, T, ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  // Start time in clock ticks since boot: with the pid, a stable identity of
  // one process across pid reuse.
  uint64_t start_ticks = 0;
  // The same as a wall-clock time (boot time plus the ticks).
  std::chrono::system_clock::time_point start_time;
};

class ProcReader {
 public:
  explicit ProcReader(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
  virtual ~ProcReader() = default;

  virtual Result<ProcStat> Stat(pid_t pid) const;
  // The target of the exe link ("/usr/bin/sleep"); a deleted file keeps the
  // kernel's " (deleted)" suffix.
  virtual Result<std::string> Exe(pid_t pid) const;
  virtual Result<std::vector<std::string>> Environ(pid_t pid) const;
  virtual Result<std::vector<std::string>> Cmdline(pid_t pid) const;
  // Every process whose stat could be read, by ascending pid.
  virtual Result<std::vector<ProcStat>> List() const;

 private:
  Result<std::string> readFile(pid_t pid, const char* name) const;
  // Stat with the boot time already read (none: no start time).
  Result<ProcStat> statWithBoot(pid_t pid, std::optional<int64_t> boot) const;
  std::filesystem::path root_;
};

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_PROCFS_H_
