#include "internal/sessions/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"

namespace kestrova::sessions {

using base::Fail;

namespace {

// Backups kept beside one store before moving aside refuses: each is a
// store that some key opened once, so none is ever replaced.
constexpr int kMaxBackups = 1000;

// What the lock file names as its holder; empty when it cannot be read.
std::string holderText(const std::string& path) {
  auto r = fsutil::ReadRegularFile(path, 64);
  return r ? *r : std::string();
}

}  // namespace

Lock::Lock(Lock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

base::Status Lock::Release() {
  if (fd_ < 0) return base::Ok();
  (void)::flock(fd_, LOCK_UN);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(fsutil::PathError("close", path_, errno));
  return base::Ok();
}

base::Result<Lock> AcquireLock(const std::string& folder) {
  std::string path = (std::filesystem::path(folder) / "sessions.lock").string();
  RETURN_IF_ERROR(fsutil::MkdirAll(folder, 0700), "create lock dir");
  // The holder truncates the file to write its id: a link planted in its
  // place must not aim that at another file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::Wrap(fsutil::PathError("open", path, errno), "open lock file"));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The holder's id is only shown to whoever waits; failures to write it
    // do not matter.
    std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      (void)!::write(fd, pid.data(), pid.size());
      (void)::fsync(fd);
    }
    return Lock(std::move(path), fd);
  }
  ::close(fd);
  std::string holder = holderText(path);
  if (holder.empty()) return Fail(ErrStoreLocked);
  return Fail(base::Error::WithCauses(fmt::format("{} (pid {})", ErrStoreLocked.Message(), holder),
                                      {ErrStoreLocked}));
}

base::Result<Lock> AcquireLockWithRetry(const std::string& folder, std::chrono::nanoseconds timeout,
                                        std::chrono::nanoseconds interval,
                                        const base::Clock& clock) {
  const base::WallTime deadline = clock.Now() + timeout;
  for (;;) {
    auto lock = AcquireLock(folder);
    if (lock) return lock;
    if (!lock.error().Is(ErrStoreLocked)) return lock;
    if (clock.Now() >= deadline) return lock;
    RETURN_IF_ERROR(clock.Sleep(base::Context::Background(), interval));
  }
}

base::Result<std::string> MoveAside(const std::string& path) {
  for (int i = 0; i < kMaxBackups; ++i) {
    std::string name = i == 0 ? path + ".bak" : fmt::format("{}.bak.{}", path, i);
    // A hard link fails when the name exists, so no earlier backup is ever
    // replaced, as a rename would.
    if (::link(path.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return Fail(fsutil::PathError("link", name, errno));
    }
    if (::unlink(path.c_str()) != 0) {
      int e = errno;
      ::unlink(name.c_str());
      return Fail(fsutil::PathError("remove", path, e));
    }
    return name;
  }
  return Fail(fmt::format("{} backups of {} exist already", kMaxBackups, path));
}

base::Status LockedMutate(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                          const std::function<base::Status(Store&)>& change,
                          const MutateOptions& options) {
  const base::Clock& clock = options.Clock ? *options.Clock : base::SystemClock();
  std::ostream& warn = options.Warn ? *options.Warn : std::cerr;
  ASSIGN_OR_RETURN(Lock lock,
                   AcquireLockWithRetry(config::DefaultConfigDir(), timeout, interval, clock),
                   "lock session store");
  std::string path = StorePath();
  auto store = Open(path);
  if (!store && store.error().Is(ErrStoreUndecryptable)) {
    auto backup = MoveAside(path);
    if (!backup) {
      // The file stays where it is: starting fresh over it would lose it.
      return Fail(
          base::Error::WithCauses(fmt::format("open session store: {} (moving it aside failed: {})",
                                              store.error().Message(), backup.error().Message()),
                                  {store.error(), backup.error()}));
    }
    warn << fmt::format(
        "Warning: session store could not be decrypted; backed up to {} and starting fresh.\n"
        "Run 'kestrova sessions reconcile' to re-discover sessions from disk.\n",
        *backup);
    store = Open(path);
  }
  if (!store) return Fail(base::Wrap(store.error(), "open session store"));
  RETURN_IF_ERROR(change(**store));
  // The lock is released after the save, when `lock` goes.
  return (*store)->Save();
}

}  // namespace kestrova::sessions
