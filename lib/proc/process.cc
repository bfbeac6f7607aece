#include "lib/proc/process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lib/proc/internal.h"
#include "lib/proc/procfs.h"

extern char** environ;

namespace kestrova::lib::proc {

const Error kErrProcessDone("os: process already finished");

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

using base::Fail;
using base::Ok;

// What the child reports through the status pipe when it cannot exec.
enum ChildStage : int { kStageChdir = 1, kStageSetup = 2, kStageExec = 3 };
struct ChildFailure {
  int stage;
  int err;
};

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

constexpr std::string_view kFdPathPrefix = "/proc/self/fd/";

// The descriptor a path made by FdPath names, or -1 for any other path.
int FdOfPath(std::string_view path) {
  if (!path.starts_with(kFdPathPrefix)) return -1;
  std::string_view digits = path.substr(kFdPathPrefix.size());
  if (digits.empty() || digits.size() > 9) return -1;
  int fd = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct FdMap {
  int target;
  int source;
};

// Runs in the child between fork and exec: async-signal-safe calls only, no
// allocation, no locks.
// `exec_fd` >= 0: the file open there runs instead of `path`; it stays open
// across exec when `keep_exec_fd` (a script's interpreter reads it by name).
[[noreturn]] void ChildExec(const char* path, char* const* argv, char* const* envp, const char* dir,
                            Grouping grouping, bool ctty, bool subreaper, FdMap* maps, int nmaps,
                            int status_fd, int high, int exec_fd, bool keep_exec_fd) {
  auto fail = [&](int stage) {
    ChildFailure f{stage, errno};
    ssize_t n;
    do {
      n = ::write(status_fd, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
  };

  // Default dispositions for every signal (an ignored SIGPIPE or SIGTERM of
  // ours must not leak into the child); the mask is opened just before exec.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }

  if (grouping == Grouping::kNewSession) {
    if (::setsid() < 0) fail(kStageSetup);
  } else if (grouping == Grouping::kNewGroup) {
    if (::setpgid(0, 0) < 0) fail(kStageSetup);
  }

  // Lift every source above the targets first, so no dup2 overwrites a
  // source still needed, then put each at its number.
  status_fd = ::fcntl(status_fd, F_DUPFD_CLOEXEC, high);
  if (status_fd < 0) ::_exit(127);
  if (exec_fd >= 0) {
    exec_fd = ::fcntl(exec_fd, F_DUPFD_CLOEXEC, high);
    if (exec_fd < 0) fail(kStageSetup);
  }
  for (int i = 0; i < nmaps; ++i) {
    int lifted = ::fcntl(maps[i].source, F_DUPFD_CLOEXEC, high);
    if (lifted < 0) fail(kStageSetup);
    maps[i].source = lifted;
  }
  for (int i = 0; i < nmaps; ++i) {
    if (::dup2(maps[i].source, maps[i].target) < 0) fail(kStageSetup);
  }
  // Close everything below `high` that is not a target; everything at or
  // above it closes at exec.
  for (int fd = 0; fd < high; ++fd) {
    bool keep = false;
    for (int i = 0; i < nmaps; ++i) keep = keep || maps[i].target == fd;
    if (!keep) ::close(fd);
  }
  if (::syscall(SYS_close_range, high, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = high; fd < 65536; ++fd) {
      if (fd != status_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (keep_exec_fd && ::fcntl(exec_fd, F_SETFD, 0) < 0) fail(kStageSetup);

  if (ctty && ::ioctl(0, TIOCSCTTY, 0) < 0) fail(kStageSetup);
  if (subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) fail(kStageSetup);
  if (dir != nullptr && ::chdir(dir) < 0) fail(kStageChdir);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (exec_fd >= 0) {
    ::execveat(exec_fd, "", argv, envp, AT_EMPTY_PATH);
  } else {
    ::execve(path, argv, envp);
  }
  fail(kStageExec);
  ::_exit(127);
}

}  // namespace

std::string FdPath(int fd) { return std::string(kFdPathPrefix) + std::to_string(fd); }

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  if (cmd.path.empty()) return Fail("fork/exec: no program to run");
  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  if (HasNul(cmd.path) || HasNul(cmd.dir) || std::ranges::any_of(args, HasNul) ||
      std::ranges::any_of(cmd.env, HasNul)) {
    return Fail(ErrnoError("fork/exec " + cmd.path, EINVAL));
  }
  if (cmd.controlling_terminal && cmd.grouping != Grouping::kNewSession) {
    return Fail("fork/exec " + cmd.path + ": a controlling terminal needs a new session");
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return Fail(ErrnoError("chdir " + cmd.dir, errno));
    }
  }

  // Descriptors the child gets, and our ends of its pipes.
  std::vector<FdMap> maps;
  UniqueFd null_fd;
  UniqueFd parent_ends[3];
  std::vector<UniqueFd> child_ends;  // closed in the parent after the fork
  const Stdio* streams[3] = {&cmd.std_in, &cmd.std_out, &cmd.std_err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind) {
      case Stdio::Kind::kDefault:
      case Stdio::Kind::kNull:
        if (!null_fd) {
          null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) return Fail(ErrnoError("open /dev/null", errno));
        }
        maps.push_back({target, null_fd.Get()});
        break;
      case Stdio::Kind::kPipe: {
        static constexpr const char* kNames[3] = {"stdin", "stdout", "stderr"};
        ASSIGN_OR_RETURN(Pipe p, MakePipe(), std::string("create ") + kNames[target] + " pipe");
        if (target == 0) {
          maps.push_back({0, p.read.Get()});
          child_ends.push_back(std::move(p.read));
          parent_ends[0] = std::move(p.write);
        } else {
          maps.push_back({target, p.write.Get()});
          child_ends.push_back(std::move(p.write));
          parent_ends[target] = std::move(p.read);
        }
        break;
      }
      case Stdio::Kind::kFd:
        if (s.fd < 0) return Fail(ErrnoError("fork/exec " + cmd.path, EBADF));
        maps.push_back({target, s.fd});
        break;
      case Stdio::Kind::kInherit: maps.push_back({target, target}); break;
    }
  }
  int high = 3;
  for (const ExtraFd& x : cmd.extra_fds) {
    if (x.child_fd < 3 || x.parent_fd < 0) {
      return Fail(ErrnoError("fork/exec " + cmd.path, EBADF));
    }
    maps.push_back({x.child_fd, x.parent_fd});
    high = std::max(high, x.child_fd + 1);
  }

  // A program named by its open descriptor runs from that descriptor, so
  // what runs is the file that was opened, whatever its name means now.
  const int exec_fd = FdOfPath(cmd.path);
  bool keep_exec_fd = false;
  if (exec_fd >= 0) {
    if (::fcntl(exec_fd, F_GETFD) < 0) return Fail(ErrnoError("fork/exec " + cmd.path, errno));
    char magic[2];
    keep_exec_fd =
        ::pread(exec_fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  }

  ASSIGN_OR_RETURN(Pipe status, MakePipe(), "create status pipe");

  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(cmd.env);
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  // Block signals across fork so no handler of ours runs in the child
  // before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ChildExec(cmd.path.c_str(), argv.data(), envp.data(), dir, cmd.grouping,
              cmd.controlling_terminal, cmd.subreaper, maps.data(), static_cast<int>(maps.size()),
              status.write.Get(), high, exec_fd, keep_exec_fd);
  }
  int fork_err = errno;
  if (pid > 0) internal::NoteStarted(pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(ErrnoError("fork/exec " + cmd.path, fork_err));

  status.write.Reset();
  child_ends.clear();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status.read.Get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    internal::NoteReaped(pid);
    if (failure.stage == kStageChdir) return Fail(ErrnoError("chdir " + cmd.dir, failure.err));
    return Fail(ErrnoError("fork/exec " + cmd.path, failure.err));
  }

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pid_t pgid = cmd.grouping == Grouping::kSameGroup ? 0 : pid;
  std::unique_ptr<Process> p(new Process(pid, pgid, std::move(pidfd)));
  p->stdin_ = std::move(parent_ends[0]);
  p->stdout_ = std::move(parent_ends[1]);
  p->stderr_ = std::move(parent_ends[2]);
  return p;
}

Process::~Process() {
  std::lock_guard lock(mu_);
  if (!state_) internal::AdoptChild(pid_, std::move(pidfd_));
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (state_) return Fail(kErrProcessDone);
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0) == 0) return Ok();
    if (errno == ESRCH) return Fail(kErrProcessDone);
    if (errno != ENOSYS) return Fail(ErrnoError("", errno));
  }
  // Not yet reaped, so the pid cannot have been reused.
  return Kill(pid_, sig);
}

Status Process::SignalGroup(int sig) {
  if (pgid_ != 0) {
    // Members keep the group id in use, so while the group answers it is
    // still the child's, even after the child itself was reaped.
    if (::kill(-pgid_, sig) == 0) return Ok();
    if (errno != ESRCH) return Fail(ErrnoError("", errno));
  }
  return Signal(sig);
}

namespace {

bool Running(const ProcStat& s) { return s.state != 'Z' && s.state != 'X'; }

}  // namespace

Status Process::SignalTree(int sig) {
  std::lock_guard tree_lock(tree_mu_);
  bool leader_unreaped;
  {
    std::lock_guard lock(mu_);
    leader_unreaped = !state_.has_value();
  }
  // Roots: the child, its group's members and the descendants seen before;
  // everything below them in the table is the tree.
  if (auto table = ProcReader().List()) {
    std::unordered_map<pid_t, const ProcStat*> by_pid;
    std::unordered_multimap<pid_t, pid_t> children;
    for (const ProcStat& s : *table) {
      by_pid[s.pid] = &s;
      children.emplace(s.ppid, s.pid);
    }
    std::vector<pid_t> todo;
    if (leader_unreaped) todo.push_back(pid_);
    for (const ProcStat& s : *table) {
      if (pgid_ != 0 && s.pgid == pgid_) todo.push_back(s.pid);
    }
    for (const Seen& d : seen_) {
      auto it = by_pid.find(d.pid);
      if (it != by_pid.end() && it->second->start_ticks == d.start_ticks) todo.push_back(d.pid);
    }
    std::unordered_set<pid_t> visited;
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      if (p == getpid() || !visited.insert(p).second) continue;
      auto [first, last] = children.equal_range(p);
      for (auto it = first; it != last; ++it) todo.push_back(it->second);
      if (p == pid_) continue;
      const ProcStat& s = *by_pid.at(p);
      bool known = std::ranges::any_of(
          seen_, [&](const Seen& d) { return d.pid == s.pid && d.start_ticks == s.start_ticks; });
      if (!known && Running(s)) seen_.push_back({s.pid, s.start_ticks});
    }
  }
  bool any = SignalGroup(sig).has_value();
  // Forget the ones that are gone; signal the rest one by one (those still
  // in the group got it already, once more does no harm).
  ProcReader reader;
  std::erase_if(seen_, [&](const Seen& d) {
    auto st = reader.Stat(d.pid);
    if (!st || st->start_ticks != d.start_ticks || !Running(*st)) return true;
    if (pgid_ != 0 && st->pgid == pgid_) return false;
    any = ::kill(d.pid, sig) == 0 || any;
    return false;
  });
  return any ? Ok() : Fail(kErrProcessDone);
}

bool Process::TreeAlive() {
  if (!TryWait()) return true;
  if (pgid_ != 0 && GroupAlive(pgid_)) return true;
  std::lock_guard tree_lock(tree_mu_);
  ProcReader reader;
  return std::ranges::any_of(seen_, [&](const Seen& d) {
    auto st = reader.Stat(d.pid);
    return st && st->start_ticks == d.start_ticks && Running(*st);
  });
}

std::optional<ProcessState> Process::TryWait() {
  std::lock_guard lock(mu_);
  if (state_) return state_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    state_ = ProcessState::FromWaitStatus(status);
    pidfd_.Reset();
    internal::NoteReaped(pid_);
  } else if (r < 0 && errno == ECHILD) {
    // Someone else reaped it (a SIGCHLD set to SIG_IGN does that): the
    // ending is lost, which reads as neither an exit nor a signal.
    state_ = ProcessState::FromWaitStatus(0xffff);
    pidfd_.Reset();
    internal::NoteReaped(pid_);
  }
  return state_;
}

std::optional<ProcessState> Process::waitUntil(const Context& ctx,
                                               std::optional<base::SteadyTime> limit) {
  internal::ContextWaker waker(ctx);
  for (;;) {
    if (auto st = TryWait()) return st;
    if (ctx.Done()) return std::nullopt;
    if (limit && std::chrono::steady_clock::now() >= *limit) return std::nullopt;
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = pidfd_.Get();
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {waker.Fd(), POLLIN, 0}};
    int timeout = internal::PollTimeout(limit);
    if (fd < 0) timeout = timeout < 0 || timeout > 10 ? 10 : timeout;
    ::poll(fds, 2, timeout);
  }
}

ProcessState Process::Wait() { return *waitUntil(Context::Background(), std::nullopt); }

Result<ProcessState> Process::Wait(const Context& ctx) {
  if (auto st = waitUntil(ctx, std::nullopt)) return *st;
  return Fail(*ctx.Err());
}

Result<ProcessState> Process::Terminate(std::chrono::nanoseconds grace,
                                        std::chrono::nanoseconds kill_wait) {
  auto tree_gone = [&](base::SteadyTime limit) -> std::optional<ProcessState> {
    std::optional<ProcessState> st = waitUntil(Context::Background(), limit);
    if (!st) return st;
    while (TreeAlive()) {
      if (std::chrono::steady_clock::now() >= limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return st;
  };
  auto now = [] { return std::chrono::steady_clock::now(); };
  [[maybe_unused]] Status term = SignalTree(SIGTERM);
  if (auto st = tree_gone(now() + grace)) return *st;
  [[maybe_unused]] Status kill = SignalTree(SIGKILL);
  if (auto st = tree_gone(now() + kill_wait)) return *st;
  return Fail("process group did not exit after SIGKILL");
}

Status Kill(pid_t pid, int sig) {
  if (::kill(pid, sig) == 0) return Ok();
  if (errno == ESRCH) return Fail(kErrProcessDone);
  return Fail(ErrnoError("", errno));
}

Status KillGroup(pid_t pgid, int sig) {
  if (pgid <= 0) return Fail(ErrnoError("", EINVAL));
  return Kill(-pgid, sig);
}

bool GroupExists(pid_t pgid) {
  if (pgid <= 0) return false;
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

bool GroupAlive(pid_t pgid) {
  if (!GroupExists(pgid)) return false;
  auto table = ProcReader().List();
  if (!table) return true;  // cannot tell: the probe said it exists
  return std::ranges::any_of(*table, [&](const ProcStat& s) {
    return s.pgid == pgid && s.state != 'Z' && s.state != 'X';
  });
}

}  // namespace kestrova::lib::proc
