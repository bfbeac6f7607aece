/*
 * Publishes the current snapshot on a Unix socket, answering each connection with one line and
 * then closing it. Local::Listen creates a randomly named socket in the folder and starts a thread
 * that runs Accept. Accept calls the observation callback afresh for each client, and Close ends
 * the loop and joins the thread. The free Listen function supplies the callback that reads the
 * store.
 */
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/claudeusage/claudeusage.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::claudeusage {
namespace {

using lib::base::Fail;

// Limits each send call, not the whole message. One thread serves the clients in turn, so a
// stalled reader delays the next by this long.
constexpr auto kWriteDeadline = std::chrono::milliseconds(200);

// Reads errno, so call it before anything else that may change it, such as close.
std::string Errno(std::string_view op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<Local>> Local::Listen(const std::string& folder,
                                             std::function<std::string()> observation) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", folder, ec.message()));
  // create_directories leaves an existing folder's mode alone, so the mode is set here in either
  // case.
  if (::chmod(folder.c_str(), 0700) != 0) return Fail(Errno("chmod", folder));
  ASSIGN_OR_RETURN(std::string random, lib::crypto::RandomBytes(8));
  std::string path = fmt::format("{}/{}.sock", folder, lib::base::HexEncode(random));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The `>=` keeps a byte for the terminating NUL copied below. With Linux's 108-byte field the
  // longest path is 107.
  if (path.size() >= sizeof addr.sun_path)
    return Fail(fmt::format("listen unix {}: path too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket", path));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string err = Errno("listen unix", path);
    ::close(fd);
    return Fail(err);
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    std::string err = Errno("chmod", path);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(err);
  }
  std::unique_ptr<Local> local(new Local());
  local->fd_ = fd;
  local->path_ = path;
  local->observation_ = std::move(observation);
  // Start the thread last: Accept reads fd_ and observation_ at once. It holds a raw pointer, so
  // the object must outlive the thread.
  local->task_ = std::thread([l = local.get()] { l->Accept(); });
  return local;
}

void Local::Accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // An interrupted call or a client that hung up while queued must not end the service.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    timeval tv{
        .tv_sec = 0,
        .tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kWriteDeadline).count()};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string line = observation_() + "\n";
    for (std::string_view rest(line); !rest.empty();) {
      // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE. send may take
      // only part of the text, hence the loop.
      ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a reader that does not read in time is dropped
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(c);
  }
}

void Local::Close() {
  std::call_once(close_once_, [this] {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::shutdown(fd_, SHUT_RDWR);
    // shutdown wakes the blocked accept4. The descriptor is closed after the join, so its number
    // cannot be reused while Accept still uses it.
    task_.join();
    ::close(fd_);
    fd_ = -1;
  });
}

Result<std::unique_ptr<Local>> Listen(const std::string& folder, const std::string& scope,
                                      std::shared_ptr<Store> store) {
  // Nothing to publish is a success holding a null pointer, so callers must test the pointer as
  // well as the result.
  if (scope.empty() || !store) return std::unique_ptr<Local>();
  return Local::Listen(folder, [scope, store] {
    std::optional<Snapshot> s = store->GetSnapshot();
    return fmt::format("{{\"scope\":{},\"snapshot\":{}}}", lib::json::Quote(scope),
                       s ? s->ToJson() : "null");
  });
}

}  // namespace kestrova::claudeusage
