// The session store's lock between processes: an exclusive flock(2) on
// "sessions.lock" in a folder, holding the holder's process id as text.
// LockedMutate runs one whole open-change-save cycle of the store under it.
//
//   RETURN_IF_ERROR(sessions::LockedMutate(sessions::kLockTimeout, sessions::kLockInterval,
//       [&](sessions::Store& s) { return s.DeleteSession(id); }));
//
// The lock belongs to the open file, so the system drops it when the holder
// closes it or dies; two acquisitions inside one process exclude each other
// exactly as two processes do. Nothing ever breaks or steals a lock.
#ifndef KESTROVA_INTERNAL_SESSIONS_LOCK_H_
#define KESTROVA_INTERNAL_SESSIONS_LOCK_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "internal/sessions/sessions.h"
#include "lib/base/clock.h"
#include "lib/base/result.h"

namespace kestrova::sessions {

// What every caller waits for the lock, and how often it tries again.
inline constexpr std::chrono::seconds kLockTimeout{5};
inline constexpr std::chrono::milliseconds kLockInterval{25};

// A held lock; released by Release or when destroyed. Movable, not
// copyable; one thread uses it at a time.
class Lock {
 public:
  Lock() = default;
  Lock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  ~Lock();

  const std::string& Path() const { return path_; }
  bool Held() const { return fd_ >= 0; }
  // Unlocks and closes; a second call does nothing. Reports only the
  // failure of closing.
  base::Status Release();

 private:
  std::string path_;
  int fd_ = -1;
};

// One attempt on "<folder>/sessions.lock" (folder 0700 and file 0600
// created when missing). Held elsewhere: ErrStoreLocked, as
// "... (pid <n>)" when the file names the holder.
base::Result<Lock> AcquireLock(const std::string& folder);
// AcquireLock again every `interval` while the lock is held elsewhere, until
// `timeout` has passed on `clock`; at least one attempt. Other failures
// return at once.
base::Result<Lock> AcquireLockWithRetry(const std::string& folder, std::chrono::nanoseconds timeout,
                                        std::chrono::nanoseconds interval,
                                        const base::Clock& clock = base::SystemClock());

struct MutateOptions {
  const base::Clock* Clock = nullptr;  // the system clock when null
  std::ostream* Warn = nullptr;        // standard error when null
};

// Lock the configuration folder, open the store, run `change`, save, unlock
// (after the save). A store that cannot be decrypted is moved aside to a
// backup name that exists nowhere yet (MoveAside) and the change runs on an
// empty store; a warning names the backup. A failing change saves nothing.
base::Status LockedMutate(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                          const std::function<base::Status(Store&)>& change,
                          const MutateOptions& options = {});

// Moves `path` to "<path>.bak", or "<path>.bak.1", ".bak.2", ... when that
// is taken, never replacing an existing file, and returns the new name.
base::Result<std::string> MoveAside(const std::string& path);

}  // namespace kestrova::sessions

#endif  // KESTROVA_INTERNAL_SESSIONS_LOCK_H_
