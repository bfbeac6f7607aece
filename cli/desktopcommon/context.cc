/*
 * Hands a session's credential and environment to processes started below a given desktop process,
 * over a Unix socket carrying one JSON line each way. Start claims the path and runs an accept
 * thread; each admitted connection becomes a task that reads the request, checks who is calling
 * and replies. Callers are refused until SetDesktopPID has named the desktop process. Close, the
 * destructor and the end of the context all lead to one Shutdown, which takes effect once.
 * FetchClaudeDesktopContextAt is the client side, built on the same deadline-bound socket helpers.
 */
#include "cli/desktopcommon/context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/appdirs/appdirs.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/proc/fd.h"
#include "internal/provider/tasks.h"
#include "lib/proc/procfs.h"

namespace kestrova::cli::desktopcommon {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using lib::proc::ErrnoError;
using lib::proc::UniqueFd;
using Clock = std::chrono::steady_clock;

// A budget for the whole exchange, not for each step: both sides fix one deadline at the start and
// pass it to every read and write.
constexpr auto kExchangeTimeout = std::chrono::seconds(2);
constexpr size_t kMaxRequest = 4096;
// Far above the request limit because a reply can carry a whole environment. A line longer than
// its limit is cut there, without an error from ReadLine itself.
constexpr size_t kMaxReply = 1 << 20;
// Bounds the walk up the process tree, so one request cannot cause an unlimited number of process
// lookups.
constexpr int kMaxAncestry = 64;
// Connections served at once; more are dropped unanswered, so a flood from
// a local process cannot pile up threads.
constexpr int kMaxConnections = 32;

constexpr char kNotBelowDesktop[] =
    "caller was not started by the Kestrova-launched Claude Desktop";

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison leaves room for the closing zero byte, which the zeroed struct supplies. With
  // Linux's 108-byte field, a path of 107 bytes fits and one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail("socket path " + lib::base::Quote(path) + " is too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits for `events` on `fd` until `deadline`; false when it passed.
Result<bool> WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each round, so interrupted waits cannot stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // The cast drops the fraction, so one is added to avoid waking early: 1.7 ms left waits up to
    // 2 ms.
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("poll", errno));
    // Poll also returns here for an error or a hang-up; the caller's next socket call then shows
    // which it was.
    if (n > 0) return true;
  }
}

// Connects to `path` within the deadline; the socket is non-blocking.
Result<UniqueFd> DialUnix(const std::string& path, Clock::time_point deadline) {
  ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(ErrnoError("socket", errno));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return Fail(ErrnoError("dial unix " + path, errno));
  }
  ASSIGN_OR_RETURN(bool ready, WaitFd(fd.Get(), POLLOUT, deadline));
  if (!ready) return Fail(ErrnoError("dial unix " + path, ETIMEDOUT));
  // Becoming writable says only that the attempt has ended. The pending socket error tells whether
  // it succeeded.
  int err = 0;
  socklen_t len = sizeof(err);
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(ErrnoError("dial unix " + path, err));
  return fd;
}

// Writes all of `data` before the deadline; once it has passed nothing is
// written.
Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Checked on each round because a send that succeeds never reaches the wait below, so the
    // deadline would otherwise go unnoticed.
    if (Clock::now() >= deadline) return Fail(ErrnoError("write", ETIMEDOUT));
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
    // Reached when the socket's buffer is full; the loop then goes on with the bytes not yet sent.
    ASSIGN_OR_RETURN(bool ready, WaitFd(fd, POLLOUT, deadline));
    if (!ready) return Fail(ErrnoError("write", ETIMEDOUT));
  }
  return lib::base::Ok();
}

// Reads up to and including the first line feed, at most `limit` bytes.
// `out` holds what arrived even when the read fails; end of input before
// a line feed is no failure.
Status ReadLine(int fd, size_t limit, Clock::time_point deadline, std::string* out) {
  char buf[4096];
  while (out->size() < limit) {
    ASSIGN_OR_RETURN(bool ready, WaitFd(fd, POLLIN, deadline));
    if (!ready) return Fail(ErrnoError("read", ETIMEDOUT));
    // Never asks for more than the limit allows: with 4000 of 4096 bytes held, at most 96 more are
    // read.
    size_t want = std::min(sizeof(buf), limit - out->size());
    ssize_t n = ::recv(fd, buf, want, 0);
    // Readiness can prove false by the time of the read, so this waits again under the same
    // deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Fail(ErrnoError("read", errno));
    // The peer closed without a line feed. What arrived is kept, and the caller's parser decides
    // whether it is complete.
    if (n == 0) return lib::base::Ok();
    std::string_view got(buf, static_cast<size_t>(n));
    if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
      // Each side sends one line; whatever follows it is ignored.
      out->append(got.substr(0, nl + 1));
      return lib::base::Ok();
    }
    out->append(got);
  }
  return lib::base::Ok();
}

struct PeerCredentials {
  uid_t uid = 0;
  pid_t pid = 0;
};

// Asks the kernel who is at the other end. The ids are those noted when the connection was made,
// not something the peer states in its message.
Result<PeerCredentials> UnixPeerCredentials(int fd) {
  sockaddr_storage addr{};
  socklen_t alen = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    return Fail(ErrnoError("getsockname", errno));
  }
  if (addr.ss_family != AF_UNIX) return Fail("not a unix socket connection");
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(ErrnoError("getsockopt SO_PEERCRED", errno));
  }
  return PeerCredentials{.uid = cred.uid, .pid = cred.pid};
}

// Empty members are left out, so a reply with nothing to say is "{}". Text that cannot be encoded
// also falls back to that, which keeps the answer a valid line.
std::string ReplyLine(const DesktopContextReply& reply) {
  nlohmann::json j = nlohmann::json::object();
  if (!reply.token.empty()) j["token"] = reply.token;
  if (!reply.env.empty()) j["env"] = reply.env;
  if (!reply.error.empty()) j["error"] = reply.error;
  Result<std::string> text = lib::json::Marshal(j);
  return (text ? *text : std::string("{}")) + "\n";
}

// Removes a socket nobody answers on; refuses anything else at the path.
Status RemoveStaleDesktopContextSocket(const std::string& path) {
  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused as "not a socket" instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return lib::base::Ok();
    return Fail(
        Error::Wrap(ErrnoError("lstat " + path, errno), "inspect Claude Desktop control socket"));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Fail(path + " exists and is not a socket; remove it and retry");
  }
  // A connection that succeeds means a server is still listening, so its socket must stay. The
  // probe closes when this block ends.
  if (Result<UniqueFd> live = DialUnix(path, Clock::now() + kExchangeTimeout); live) {
    return Fail("another Kestrova Claude Desktop session holds the control socket " + path +
                "; quit that Claude Desktop and retry");
  }
  // A file that vanished in the meantime is fine, since the aim was to have the path free.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap(ErrnoError("remove " + path, errno),
                            "remove stale Claude Desktop control socket"));
  }
  return lib::base::Ok();
}

}  // namespace

// Held by shared pointer by the server object and the accept thread. The path, token and
// environment are set before Start and then only read, so they need no lock; `mu` guards the
// process id, listener, closed flag and connection count.
struct DesktopContextServer::Impl {
  std::string path;
  std::string token;
  std::optional<std::map<std::string, std::string>> mcp_env;

  std::mutex mu;
  pid_t desktop_pid = 0;
  UniqueFd listener;
  bool closed = false;
  int connections = 0;

  // Written once to end the accept thread.
  lib::proc::Pipe wake;
  std::thread accept_thread;
  lib::base::Context::Registration ctx_done;

  std::string Authorize(int fd);
  void Serve(UniqueFd conn);
  void AcceptLoop(int listen_fd);
  Status Shutdown();
  // Guarded: the owner and the context's closing thread may both join.
  void JoinAccept() {
    std::lock_guard lock(join_mu);
    if (accept_thread.joinable()) accept_thread.join();
  }
  // Separate from `mu` because the accept thread takes `mu` for each connection: joining it while
  // holding `mu` could wait forever.
  std::mutex join_mu;
  // The connections' handlers and the close when the context ends. Last, so
  // that it is destroyed first: its join runs while the rest still stands.
  provider::Tasks tasks;
};

// Returns an empty string to admit the caller, otherwise the refusal text sent back to it. The
// caller must run as the expected user and be the desktop process or a descendant of it.
std::string DesktopContextServer::Impl::Authorize(int fd) {
  pid_t desktop;
  {
    std::lock_guard lock(mu);
    desktop = desktop_pid;
  }
  // Zero means that no process has been named. One must be refused too: process 1 is the ancestor
  // of ordinary processes, so it would admit nearly every caller.
  if (desktop <= 1) return "no Kestrova Claude Desktop is running yet";
  Result<PeerCredentials> peer = UnixPeerCredentials(fd);
  if (!peer) return "identify caller: " + peer.error().Message();
  if (peer->uid != DesktopContextUserIdSeam().Get()()) return "caller runs as another user";
  // Fetched once, so the whole walk uses the same lookup even if it is replaced meanwhile.
  auto parent_of = DesktopContextParentSeam().Get();
  std::set<pid_t> visited;
  pid_t cur = peer->pid;
  // Climbs from the caller towards the root. With desktop 500 and caller 720, whose parent is 610,
  // whose parent is 500, the third step matches and the caller is admitted.
  for (int step = 0; step < kMaxAncestry; ++step) {
    if (cur == desktop) return "";
    // Stops at the top of the tree, or at an id seen before, which would otherwise send the walk
    // round in a loop.
    if (cur <= 1 || !visited.insert(cur).second) break;
    Result<pid_t> parent = parent_of(cur);
    if (!parent) return "inspect caller ancestry: " + parent.error().Message();
    cur = *parent;
  }
  // The last parent fetched by the 64th step has not been compared inside the loop, so it is
  // compared here.
  if (cur == desktop) return "";
  return kNotBelowDesktop;
}

void DesktopContextServer::Impl::Serve(UniqueFd conn) {
  const Clock::time_point deadline = Clock::now() + kExchangeTimeout;
  std::string line;
  Status read = ReadLine(conn.Get(), kMaxRequest, deadline, &line);
  DesktopContextReply reply;
  // The refusal goes before any complaint about the request, so a caller that is not admitted
  // learns nothing about how its message was read.
  if (std::string refusal = Authorize(conn.Get()); !refusal.empty()) {
    reply.error = refusal;
  } else if (!read) {
    reply.error = "read request: " + read.error().Message();
  } else {
    // As a typed decode would: unknown members are ignored, a missing or
    // null op is the empty op, an op of another type is malformed.
    Result<lib::json::Value> req = lib::json::Parse(line);
    bool malformed = !req || !req->is_object();
    std::string name;
    if (!malformed) {
      // {"op":5} is malformed, while {} and {"op":null} leave the name empty and end as an unknown
      // op.
      if (auto it = req->find("op"); it != req->end() && !it->is_null()) {
        if (it->is_string()) {
          name = it->get<std::string>();
        } else {
          malformed = true;
        }
      }
    }
    if (malformed) {
      reply.error = "malformed request";
    } else if (name == "credential") {
      reply.token = token;
    } else if (name == "mcp-context") {
      // Without an environment the reply stays empty, which the client reports as having no MCP
      // context.
      if (mcp_env) reply.env = *mcp_env;
    } else {
      reply.error = "unknown op " + lib::base::Quote(name);
    }
  }
  (void)WriteAll(conn.Get(), ReplyLine(reply), deadline);
}

void DesktopContextServer::Impl::AcceptLoop(int listen_fd) {
  for (;;) {
    pollfd fds[2] = {{.fd = listen_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake.read.Get(), .events = POLLIN, .revents = 0}};
    // Waits with no time limit; a byte on the wake pipe is what ends the wait at shutdown.
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The pipe is looked at before accepting, so shutdown wins over connections still waiting.
    if (n < 0 || fds[1].revents != 0) return;
    // The flags are given again because on Linux an accepted socket does not inherit them from the
    // listener.
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // The client may have gone between the poll and the accept; that costs one round, not the
      // server.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    UniqueFd conn(c);
    {
      std::lock_guard lock(mu);
      // Going on from here destroys `conn`, which closes the connection without a reply.
      if (closed || connections >= kMaxConnections) continue;
      // Counted before the task starts, so a burst of connections cannot pass the limit while
      // tasks wait to run.
      ++connections;
    }
    // The descriptor is move-only; holding it through a shared pointer keeps the closure copyable.
    tasks.Spawn([this, conn = std::make_shared<UniqueFd>(std::move(conn))] {
      Serve(std::move(*conn));
      // The connection is closed by the time Serve returns, so the slot is given back only after
      // that.
      std::lock_guard lock(mu);
      --connections;
    });
  }
}

// Marks the server closed, stops the accept thread and removes the socket.
Status DesktopContextServer::Impl::Shutdown() {
  UniqueFd l;
  {
    std::lock_guard lock(mu);
    // Only the first call does the work. A later one returns at once, perhaps while the first is
    // still stopping the thread.
    if (closed) return lib::base::Ok();
    closed = true;
    // Taken out under the lock but kept open until the accept thread has ended; closing it sooner
    // would let its number be reused while that thread still polls it.
    l = std::move(listener);
  }
  if (wake.write) {
    char b = 1;
    (void)!::write(wake.write.Get(), &b, 1);
  }
  // Without a listener, Start never got as far as a thread or a socket file, so there is nothing
  // to undo.
  if (!l) return lib::base::Ok();
  JoinAccept();
  std::vector<Error> errs;
  // Closed by hand because the owning type's destructor could not report an error.
  if (::close(l.Release()) != 0) errs.push_back(ErrnoError("close listener", errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    errs.push_back(ErrnoError("remove " + path, errno));
  }
  if (errs.empty()) return lib::base::Ok();
  return Fail(Error::Join(std::move(errs)));
}

DesktopContextServer::DesktopContextServer(
    std::string path, std::string token, std::optional<std::map<std::string, std::string>> mcp_env)
    : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  impl_->token = std::move(token);
  impl_->mcp_env = std::move(mcp_env);
}

// Drops the context's registration first, then closes. Close may return early if the context's
// task is already shutting down, so the accept thread is joined here as well. The tasks come last,
// since that thread can still start new ones until it ends.
DesktopContextServer::~DesktopContextServer() {
  impl_->ctx_done = {};
  (void)Close();
  impl_->JoinAccept();
  impl_->tasks.Join();
}

Status DesktopContextServer::Start(const lib::base::Context& ctx) {
  Impl& s = *impl_;
  const std::filesystem::path dir = std::filesystem::path(s.path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Fail(Error::Wrap(ErrnoError("mkdir " + dir.string(), ec.value()),
                            "create Claude Desktop control socket directory"));
  }
  // Set explicitly because the folder may have existed with wider permissions, and a new one gets
  // its mode from the umask.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Error::Wrap(ErrnoError("chmod " + dir.string(), errno),
                            "secure Claude Desktop control socket directory"));
  }
  RETURN_IF_ERROR(RemoveStaleDesktopContextSocket(s.path));
  // Made before the bind, so a failure here leaves no socket file behind.
  ASSIGN_OR_RETURN(lib::proc::Pipe wake, lib::proc::MakePipe());

  Result<sockaddr_un> addr = UnixAddress(s.path);
  if (!addr) return Fail(Error::Wrap(addr.error(), "listen on Claude Desktop control socket"));
  UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l || ::bind(l.Get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(l.Get(), 64) != 0) {
    return Fail(Error::Wrap(ErrnoError("listen unix " + s.path, errno),
                            "listen on Claude Desktop control socket"));
  }
  // Bind creates the file with a mode that depends on the umask, so it is narrowed afterwards; the
  // folder's 0700 already covers the moment between.
  if (::chmod(s.path.c_str(), 0600) != 0) {
    // The error is captured before unlink, which may overwrite errno.
    Error err = ErrnoError("chmod " + s.path, errno);
    ::unlink(s.path.c_str());
    return Fail(Error::Wrap(err, "secure Claude Desktop control socket"));
  }
  {
    std::lock_guard lock(s.mu);
    // Close may have come first. The closed flag is never cleared, so such a server cannot start,
    // and the socket just bound is removed.
    if (s.closed) {
      l.Reset();
      ::unlink(s.path.c_str());
      return Fail("claude Desktop control socket is closed");
    }
    s.wake = std::move(wake);
    const int fd = l.Get();
    s.listener = std::move(l);
    // Started under the lock, so Shutdown finds both listener and thread or neither. The thread's
    // own shared pointer keeps the state alive while it runs.
    s.accept_thread = std::thread([self = impl_, fd] { self->AcceptLoop(fd); });
  }
  // When the context ends first, the server closes itself; the wake byte
  // only tells the accept thread, so no lock is taken on the ending thread.
  std::weak_ptr<Impl> weak = impl_;
  s.ctx_done = ctx.OnDone([weak] {
    // The weak pointer lets the state go even while the context lives on. The task gets a raw
    // pointer, because as last owner it would have to join itself on destruction.
    if (auto self = weak.lock()) self->tasks.Spawn([raw = self.get()] { (void)raw->Shutdown(); });
  });
  return lib::base::Ok();
}

// Applies to callers checked from now on; one already past the check keeps its answer.
void DesktopContextServer::SetDesktopPID(pid_t pid) {
  std::lock_guard lock(impl_->mu);
  impl_->desktop_pid = pid;
}

Status DesktopContextServer::Close() { return impl_->Shutdown(); }

Result<DesktopContextReply> FetchClaudeDesktopContextAt(const std::string& path,
                                                        std::string_view op) {
  // Connecting, sending and reading share this one deadline.
  const Clock::time_point deadline = Clock::now() + kExchangeTimeout;
  Result<UniqueFd> conn = DialUnix(path, deadline);
  if (!conn) {
    return Fail(Error::Wrap(conn.error(), "no Kestrova Claude Desktop session is running"));
  }
  nlohmann::json req = {{"op", std::string(op)}};
  Result<std::string> text = lib::json::Marshal(req);
  if (!text) return Fail(text.error());
  if (Status st = WriteAll(conn->Get(), *text + "\n", deadline); !st) {
    return Fail(Error::Wrap(st.error(), "ask the Kestrova Claude Desktop session"));
  }
  std::string line;
  if (Status st = ReadLine(conn->Get(), kMaxReply, deadline, &line); !st) {
    return Fail(Error::Wrap(st.error(), "read the Kestrova Claude Desktop session's answer"));
  }
  const Error malformed("malformed answer from the Kestrova Claude Desktop session");
  Result<lib::json::Value> v = lib::json::Parse(line);
  if (!v || !v->is_object()) return Fail(malformed);
  DesktopContextReply reply;
  for (const auto& [key, val] : v->items()) {
    // A null member counts as absent and an unknown key is ignored, but a known key of the wrong
    // type spoils the whole answer.
    if (val.is_null()) continue;
    if (key == "token" || key == "error") {
      if (!val.is_string()) return Fail(malformed);
      (key == "token" ? reply.token : reply.error) = val.get<std::string>();
    } else if (key == "env") {
      if (!val.is_object()) return Fail(malformed);
      for (const auto& [k, e] : val.items()) {
        if (!e.is_string()) return Fail(malformed);
        reply.env[k] = e.get<std::string>();
      }
    }
  }
  // An error takes precedence over anything else in the reply, so a token beside it is not
  // returned.
  if (!reply.error.empty()) return Fail("refused: " + reply.error);
  // An empty answer is valid on the wire, so the client checks that the op it asked for really
  // brought something.
  if (op == "credential" && reply.token.empty()) {
    return Fail("the Kestrova Claude Desktop session returned no credential");
  }
  if (op == "mcp-context" && reply.env.empty()) {
    return Fail("the Kestrova Claude Desktop session returned no MCP context");
  }
  return reply;
}

Result<DesktopContextReply> FetchClaudeDesktopContext(std::string_view op) {
  ASSIGN_OR_RETURN(std::string path, appdirs::Runtime({kDesktopContextSocketName}));
  return FetchClaudeDesktopContextAt(path, op);
}

// By default reads the parent's id from procfs. The object is never destroyed, so connection tasks
// can use it at any point of the process's life.
lib::base::Replaceable<std::function<Result<pid_t>(pid_t)>>& DesktopContextParentSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Result<pid_t>(pid_t)>>(
      [](pid_t pid) -> Result<pid_t> {
        ASSIGN_OR_RETURN(lib::proc::ProcStat st, lib::proc::ProcReader().Stat(pid));
        return st.ppid;
      });
  return *seam;
}

// By default the real user id of this process, which Authorize compares with the id the kernel
// gives for the caller.
lib::base::Replaceable<std::function<uid_t()>>& DesktopContextUserIdSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<uid_t()>>([] { return ::getuid(); });
  return *seam;
}

}  // namespace kestrova::cli::desktopcommon
