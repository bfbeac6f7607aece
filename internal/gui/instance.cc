/*
 * Keeps one listening process per socket path and lets other processes send it a one-word command.
 * Acquire prepares the folder, takes a file lock, binds or reclaims the socket and gives the guard
 * the descriptor together with the file's device and inode. Serve starts an accept thread, which
 * runs HandleConn on a separate thread for each connection it admits. Close wakes and joins the
 * accept thread first, then the connection threads, and only then closes the descriptors. Dial
 * serves both sides: NotifyRunningInstance sends through it, and Acquire uses it to test whether a
 * socket file is live.
 */
#include "internal/gui/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/config/config.h"

namespace kestrova::gui {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;

// Covers connecting and the exchange separately, so a notify can take about 4 s: up to 2 s to
// connect, then up to 2 s to send and read.
constexpr std::chrono::milliseconds kExchangeTimeout{2000};
// How long a start waits for another start that is checking the same socket.
constexpr std::chrono::milliseconds kLockTimeout{5000};
// Exchanges served at once; a connection beyond them is closed unanswered.
constexpr size_t kMaxConns = 16;

Error Errno(int err) { return Error(std::strerror(err)); }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  // The result is a view into s and lives no longer than its buffer. For "  show \n", b is 2 and
  // the last kept index is 5, so the length is 5 - 2 + 1 = 4.
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound leaves room for the closing zero byte, which addr{} has already set. With a
  // 108-byte sun_path the longest accepted path has 107 bytes.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Fail("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits until fd is ready for `events` or the deadline passes (false).
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each turn, so interrupted polls do not extend the wait. The cast truncates:
    // less than a millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // This includes a hang-up or socket error, so true means that the next call will not wait, not
    // that it will succeed.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report it
  }
}

// A connected, non-blocking socket, or the reason there is none.
Result<int> Dial(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS || err == EAGAIN) {
    if (WaitFor(fd, POLLOUT, std::chrono::steady_clock::now() + kExchangeTimeout)) {
      socklen_t len = sizeof(err);
      // SO_ERROR puts the outcome of the pending connect into err, so a failure falls through to
      // the message below with its real reason.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    } else {
      err = ETIMEDOUT;
    }
  }
  ::close(fd);
  return Fail(Error(fmt::format("dial unix {}: {}", path, std::strerror(err))));
}

// The device and inode identify the bound file, so that Close can tell it from another file at the
// same path.
struct Listener {
  int fd;
  dev_t dev;
  ino_t ino;
};

// Binds, narrows the file to its owner and only then listens, so no client
// reaches a socket whose mode is still the umask's.
Result<Listener> ListenInstance(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno(errno));
  // bind fails if the path exists at all, even with nobody listening. The file is then not this
  // call's, so this branch does not unlink it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errno(err));
  }
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0) {
    // Taken before close and unlink, which may overwrite errno.
    Error err = Errno(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::Wrap(err, fmt::format("chmod {}", path)));
  }
  if (::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errno(err));
  }
  return Listener{fd, st.st_dev, st.st_ino};
}

// Runs with the lock from LockInstance held. It tries a plain bind first and removes a file only
// after dialing it has failed.
Result<Listener> ListenOrReclaim(const std::string& path) {
  auto first = ListenInstance(path);
  if (first) return first;
  // The probe hangs up without a command, so the running instance does not show its window.
  if (auto conn = Dial(path)) {
    ::close(*conn);
    return Fail(kErrAnotherInstance);
  }
  // Stale: nothing answers. Only a socket is ours to remove.
  struct stat st {};
  // lstat judges a symbolic link itself, not its target, so a link is refused as not a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail(fmt::format("remove stale socket {}: not a socket", path));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::Wrap(Errno(errno), fmt::format("remove stale socket {}", path)));
    }
  }
  auto again = ListenInstance(path);
  if (!again) return Fail(Error::Wrap(again.error(), fmt::format("listen {}", path)));
  return again;
}

// The lock two starts take around listening and reclaiming, so that two
// that find the same stale file cannot both take it over.
Result<int> LockInstance(const std::filesystem::path& dir) {
  std::string path = (dir / "gui.lock").string();
  // The lock belongs to the open descriptor, and closing that releases it; the file itself stays.
  // O_CLOEXEC keeps a program started meanwhile from holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Wrap(Errno(errno), fmt::format("lock {}", path)));
  auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  // flock has no timeout of its own, so it is tried without blocking every 10 ms until the
  // deadline.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      return Fail(
          fmt::format("lock {}: {}", path, err == EWOULDBLOCK ? "timed out" : std::strerror(err)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// Owns fd and closes it at the end. Runs without mu_, so reply and show can be called from several
// connection threads at once.
void HandleConn(int fd, const std::function<std::string()>& reply,
                const std::function<void(const std::string&)>& show) {
  auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  char buf[64];
  ssize_t n = -1;
  if (WaitFor(fd, POLLIN, deadline)) n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  // The command comes from a single recv and needs no line feed. A client that hangs up its
  // sending side gives an empty command and is still answered.
  std::string command(Trim(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
  std::string text = reply ? reply() : "";
  std::string line = text + "\n";
  // The deadline covers the write too: a client that said nothing by then
  // gets nothing.
  size_t sent = 0;
  while (sent < line.size() && WaitFor(fd, POLLOUT, deadline)) {
    // The accepted socket is blocking, hence MSG_DONTWAIT. MSG_NOSIGNAL turns a vanished client
    // into an error that ends the loop, where SIGPIPE could end the process.
    ssize_t w = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN && errno != EINTR) break;
    if (w > 0) sent += static_cast<size_t>(w);
  }
  if (command == "show" && show) show(text);
  ::close(fd);
}

}  // namespace

std::string InstanceSocketPath() {
  return (std::filesystem::path(config::DefaultConfigDir()) / "gui.sock").string();
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::Acquire(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  std::error_code ec;
  bool made = std::filesystem::create_directories(dir, ec);
  // Only a newly created folder is narrowed to its owner; an existing one keeps its mode.
  if (made && !ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (ec) return Fail(Error::Wrap(Error(ec.message()), "create config dir"));
  auto lock = LockInstance(dir);
  if (!lock) return Fail(lock.error());
  // The lock spans the bind, the probe and the reclaim, and is released before the result is
  // checked, so both outcomes free it.
  auto lis = ListenOrReclaim(path);
  ::close(*lock);  // releases the lock
  if (!lis) return Fail(lis.error());
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(path, lis->fd, lis->dev, lis->ino));
}

InstanceGuard::InstanceGuard(std::string path, int fd, dev_t dev, ino_t ino)
    : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}

InstanceGuard::~InstanceGuard() { Close(); }

void InstanceGuard::Serve(std::function<std::string()> reply,
                          std::function<void(const std::string&)> show) {
  std::lock_guard lock(mu_);
  if (closed_ || accept_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  reply_ = std::move(reply);
  show_ = std::move(show);
  // Started last: the threads read reply_ and show_ without the mutex, so both must be set by now.
  accept_ = std::thread([this] { AcceptLoop(); });
}

void InstanceGuard::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so connections still waiting are not taken up once Close has
    // written to the pipe.
    if (p[1].revents) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // Finished threads are joined when the next connection arrives. Setting done is their last
    // step, so the join is short.
    conns_.remove_if([](Conn& c) {
      if (!c.done) return false;
      c.thread.join();
      return true;
    });
    if (closed_ || conns_.size() >= kMaxConns) {
      ::close(conn);
      continue;
    }
    // The thread keeps a reference to its entry, which a std::list leaves valid while other
    // entries come and go.
    Conn& c = conns_.emplace_back();
    c.thread = std::thread([this, conn, &c] {
      HandleConn(conn, reply_, show_);
      c.done = true;
    });
  }
}

void InstanceGuard::Close() {
  {
    // The lock must be released before the join below: AcceptLoop takes mu_ for each connection,
    // and the two would otherwise wait for each other.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }
  if (accept_.joinable()) accept_.join();
  // The accept loop has ended: nothing adds to conns_ any more.
  for (Conn& c : conns_) c.thread.join();
  conns_.clear();
  ::close(fd_);
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // Only the file this guard bound: never one a later start put there.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Result<std::string> NotifyRunningInstance(const std::string& path, bool show) {
  auto dialed = Dial(path);
  if (!dialed) return Fail(dialed.error());
  int fd = *dialed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  const std::string command = show ? "show" : "ping";
  const std::string line = command + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    if (!WaitFor(fd, POLLOUT, deadline)) {
      return Fail(Error::Wrap(Error("i/o timeout"), fmt::format("send {}", command)));
    }
    ssize_t w = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return Fail(Error::Wrap(Errno(errno), fmt::format("send {}", command)));
    }
    if (w > 0) sent += static_cast<size_t>(w);
  }
  char buf[256];
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      return Fail(Error::Wrap(Error("i/o timeout"), "read reply"));
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) return std::string(Trim(std::string_view(buf, static_cast<size_t>(n))));
    // The peer closed before sending a byte. A reply of white space alone is no error and comes
    // back as an empty string.
    if (n == 0) return Fail(Error::Wrap(Error("empty reply"), "read reply"));
    if (errno != EAGAIN && errno != EINTR) return Fail(Error::Wrap(Errno(errno), "read reply"));
  }
}

}  // namespace kestrova::gui
