// Process starts one child program with an exact argument list, environment,
// working folder and set of descriptors, and owns it until it is reaped.
//
//   Command cmd{.path = "/bin/sh", .args = {"sh", "-c", "exit 3"},
//               .env = {"PATH=/usr/bin:/bin"}};
//   ASSIGN_OR_RETURN(auto child, Process::Start(cmd));
//   ProcessState st = child->Wait();        // st.String() == "exit status 3"
//
// Nothing is inherited by accident: the environment is exactly `env` (pass
// Environ() to hand down ours), every descriptor not named in the Command is
// closed in the child, and the standard streams default to /dev/null, so a
// child never sees our stdin/stdout (which carry MCP) unless asked with
// Stdio::Inherit(). By default the child leads a new process group, so a
// signal to the group reaches its descendants too, and it is a child
// subreaper, so a descendant that leaves the group (setsid) and loses its
// parent stays in the child's tree, where SignalTree finds it.
//
// Threading: every method may be called from any thread; several threads may
// wait at once. A Process destroyed before its child was reaped hands the
// child to a background reaper (it is not killed), so no zombie is left.
#ifndef KESTROVA_LIB_PROC_PROCESS_H_
#define KESTROVA_LIB_PROC_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/proc/fd.h"
#include "lib/proc/state.h"

namespace kestrova::lib::proc {

using base::Context;

// "os: process already finished": the child was reaped before the call.
extern const Error kErrProcessDone;

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind {
    kDefault,  // /dev/null for Process::Start; captured by Run
    kNull,     // /dev/null
    kPipe,     // a pipe whose other end the Process holds
    kFd,       // the descriptor `fd` (the caller keeps it open during Start)
    kInherit,  // the same stream of this process: only when asked for
  };
  Kind kind = Kind::kDefault;
  int fd = -1;

  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio Pipe() { return {Kind::kPipe, -1}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
  static Stdio Inherit() { return {Kind::kInherit, -1}; }
};

enum class Grouping {
  kNewGroup,    // leader of a new process group (the default)
  kNewSession,  // leader of a new session and group (no controlling terminal)
  kSameGroup,   // stays in our group; group signals reach the child alone
};

// A descriptor of ours handed to the child at a chosen number (for example a
// readiness pipe's write end as descriptor 3).
struct ExtraFd {
  int child_fd;
  int parent_fd;
};

struct Command {
  // The program, run as given: no search path (use LookPath first). A
  // relative path is taken from `dir` when that is set. FdPath(fd) runs the
  // file open at our descriptor `fd` itself (execveat), never a name looked
  // up again; a script's interpreter finds it open at a number above the
  // child's own descriptors, which a binary does not inherit.
  std::string path;
  // The whole argument vector, argv[0] included; empty means {path}.
  std::vector<std::string> args;
  // The whole environment, "NAME=value" entries in order.
  std::vector<std::string> env;
  // Working folder; empty keeps ours.
  std::string dir;
  Stdio std_in;
  Stdio std_out;
  Stdio std_err;
  Grouping grouping = Grouping::kNewGroup;
  // With kNewSession: standard input (a terminal) becomes the session's
  // controlling terminal.
  bool controlling_terminal = false;
  std::vector<ExtraFd> extra_fds;
  // The child is a child subreaper (PR_SET_CHILD_SUBREAPER, kept across
  // exec): an orphaned descendant is re-parented to it, not to init, so
  // everything it started stays below it while it lives.
  bool subreaper = true;
};

// "/proc/self/fd/<fd>": a Command path naming our open descriptor. The
// caller keeps `fd` open while starts may use it.
std::string FdPath(int fd);

// Our own environment as "NAME=value" entries.
std::vector<std::string> Environ();

class Process {
 public:
  // Starts the child. Start errors read "chdir /x: no such file or
  // directory", "fork/exec /x: permission denied".
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  // The child's process group, or 0 when it shares ours (kSameGroup).
  pid_t Pgid() const { return pgid_; }

  // Our ends of the pipes asked for (empty otherwise); close-on-exec. Take
  // them with std::move to own them elsewhere.
  UniqueFd& Stdin() { return stdin_; }
  UniqueFd& Stdout() { return stdout_; }
  UniqueFd& Stderr() { return stderr_; }

  // Readable once the child has exited (a pidfd), for callers' poll loops;
  // -1 when the system has none.
  int ExitFd() const { return pidfd_.Get(); }

  // Sends `sig` to the child alone; kErrProcessDone once it has been reaped.
  Status Signal(int sig);
  // Sends `sig` to the child's whole group while it has members, even after
  // the child itself was reaped (a wrapper that exits leaves its children in
  // the group); when the group is gone or the child has no group of its own,
  // to the child alone. 0 probes.
  Status SignalGroup(int sig);
  // SignalGroup, and `sig` to every descendant of the child and of its group
  // found in /proc, those that left the group (setsid, setpgid) included.
  // Each descendant seen is remembered by pid and start time, so a later
  // call still reaches it once its parent has died. kErrProcessDone when
  // nothing was left to signal.
  Status SignalTree(int sig);
  // True while the child is unreaped, its group has a member that has not
  // exited, or a descendant SignalTree saw still runs.
  bool TreeAlive();

  // Blocks until the child exits.
  ProcessState Wait();
  // Waits until the child exits or `ctx` ends (then the context's error; the
  // child is left running).
  Result<ProcessState> Wait(const Context& ctx);
  // The state once the child was reaped, reaping it if it has just exited.
  std::optional<ProcessState> TryWait();

  // SIGTERM to the tree; after `grace` SIGKILL to the tree; then waits up to
  // `kill_wait` for the child and the rest of its tree to be gone. Fails
  // with "process group did not exit after SIGKILL" otherwise.
  Result<ProcessState> Terminate(std::chrono::nanoseconds grace,
                                 std::chrono::nanoseconds kill_wait);

 private:
  Process(pid_t pid, pid_t pgid, UniqueFd pidfd)
      : pid_(pid), pgid_(pgid), pidfd_(std::move(pidfd)) {}
  // Waits for exit up to `limit` (nullopt: no limit) or until ctx ends.
  std::optional<ProcessState> waitUntil(const Context& ctx, std::optional<base::SteadyTime> limit);

  const pid_t pid_;
  const pid_t pgid_;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::mutex mu_;
  std::optional<ProcessState> state_;  // set once reaped; guarded by mu_

  // Descendants SignalTree has seen: a pid with its start time, which tells
  // a reused pid apart.
  struct Seen {
    pid_t pid;
    uint64_t start_ticks;
  };
  std::mutex tree_mu_;      // taken before mu_, never the other way round
  std::vector<Seen> seen_;  // guarded by tree_mu_
};

// Signal-level helpers for any process or group id.
// kill(pid, sig); kErrProcessDone when there is no such process.
Status Kill(pid_t pid, int sig);
// kill(-pgid, sig); kErrProcessDone when there is no such group.
Status KillGroup(pid_t pgid, int sig);
// The signal-0 probe: true when the group exists (a refusal for lack of
// permission counts as existing). Zombies still count.
bool GroupExists(pid_t pgid);
// True when the group has a member that has not yet exited (zombies awaiting
// their reaper do not count).
bool GroupAlive(pid_t pgid);

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_PROCESS_H_
