// Pieces shared by the files of this folder only.
#ifndef KESTROVA_LIB_PROC_INTERNAL_H_
#define KESTROVA_LIB_PROC_INTERNAL_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/base/context.h"
#include "lib/proc/fd.h"

namespace kestrova::lib::proc::internal {

// An eventfd that becomes readable when a context ends, for poll loops. The
// descriptor outlives a callback that races with destruction.
class ContextWaker {
 public:
  explicit ContextWaker(const base::Context& ctx);
  ~ContextWaker();
  // -1 for a context that can never end.
  int Fd() const { return fd_ ? fd_->Get() : -1; }

 private:
  std::shared_ptr<UniqueFd> fd_;
  base::Context::Registration reg_;
};

// Milliseconds for poll() until `t` (rounded up), or -1 for none.
int PollTimeout(std::optional<base::SteadyTime> t);

// Hands an unreaped child to the background reaper.
void AdoptChild(pid_t pid, UniqueFd pidfd);
// From now on the background reaper also reaps, about once a second, the
// adopted orphans that have exited (ReapAdoptedZombies).
void WatchAdopted();
// Reaps every exited child that no Process started and that began after
// BecomeSubreaper (subreaper.cc).
void ReapAdoptedZombies();

// The children a Process started and has not yet reaped: EndAdopted leaves
// them to their owners.
void NoteStarted(pid_t pid);
void NoteReaped(pid_t pid);
bool Started(pid_t pid);

// write() that reports EPIPE instead of raising SIGPIPE in this process.
ssize_t WriteNoSigpipe(int fd, std::string_view data);

}  // namespace kestrova::lib::proc::internal

#endif  // KESTROVA_LIB_PROC_INTERNAL_H_
