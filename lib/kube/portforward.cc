/*
 * Forwards local TCP ports to a pod, each accepted connection over a WebSocket of its own. New
 * checks the arguments, and ForwardPorts then binds the listeners, starts a thread that watches
 * the pod, and polls for connections, giving each a thread that runs serve. All of them share one
 * Impl and its run context: a stop, Close, or a recorded failure ends that context, which wakes
 * the poll loop through an eventfd. ForwardPorts returns after every thread has been joined, with
 * the first failure if there was one.
 */
#include "lib/kube/portforward.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/kube/errors.h"
#include "lib/kube/exec.h"
#include "lib/net/websocket.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;

// The group is left empty, which names the core group.
const GroupVersionResource kPods{.version = "v1", .resource = "pods"};

// Local data goes out in messages of at most this much.
constexpr size_t kChunkBytes = 32 << 10;
// A longer message from the server fails that connection.
constexpr size_t kMaxMessageBytes = 1 << 20;
// The server's error text for one connection is kept to this much.
constexpr size_t kMaxErrorBytes = 64 << 10;
// Watch failures in a row after which the pod counts as out of reach, and
// the pause between attempts.
constexpr int kWatchAttempts = 3;
// Three failures in a row mean two pauses, because the third ends the forward at once.
constexpr std::chrono::seconds kWatchRetryPause{1};
// How long a finished connection waits for the server's close frame.
constexpr std::chrono::seconds kCloseWait{1};

struct ListenAddress {
  int family;
  std::string ip;
  bool required;  // false for the two halves of "localhost": one is enough
};

// Checks each address without opening a socket. Just the exact word localhost is expanded, and no
// other host name is looked up.
Result<std::vector<ListenAddress>> parseAddresses(const std::vector<std::string>& addresses) {
  std::vector<ListenAddress> out;
  for (const std::string& a : addresses) {
    if (a == "localhost") {
      out.push_back({AF_INET, "127.0.0.1", false});
      out.push_back({AF_INET6, "::1", false});
      continue;
    }
    // Large enough for either family. The parsed bytes are not kept, and listen parses the text
    // again into the socket address.
    unsigned char buf[sizeof(in6_addr)];
    // inet_pton reads only up to a NUL: "127.0.0.1\0..." must not pass as
    // the address before it.
    if (a.find('\0') != std::string::npos) {
      return Fail(fmt::format("{} is not a valid IP", a));
    } else if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
      out.push_back({AF_INET, a, true});
    } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
      out.push_back({AF_INET6, a, true});
    } else {
      return Fail(fmt::format("{} is not a valid IP", a));
    }
  }
  if (out.empty()) return Fail("no address to listen on");
  return out;
}

// Takes plain decimal digits and nothing else. zero_ok is for a local port, where 0 asks the
// system to choose one.
Result<uint16_t> parsePort(std::string_view text, bool zero_ok) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing end with the end of the text refuses trailing characters, as in 80a. Signs and
  // spaces are refused by from_chars itself. Parsing into unsigned leaves room for 65536 to be
  // seen and refused, not wrapped to 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535 ||
      (v == 0 && !zero_ok))
    return Fail(fmt::format("invalid port {:?}", text));
  return static_cast<uint16_t>(v);
}

bool isTerminal(const json::Value& pod) {
  if (!pod.is_object() || !pod.contains("status") || !pod["status"].is_object()) return false;
  const json::Value& st = pod["status"];
  // A phase that is not a string compares unequal to both names. A true result therefore means
  // that the phase can be read as a string, which watchPod does for its message.
  return st.contains("phase") && (st["phase"] == "Succeeded" || st["phase"] == "Failed");
}

std::string framed(std::string_view data) {
  // The leading zero byte is the data channel number. It is built by count because a string made
  // from the literal "\0" would be empty.
  std::string msg(1, '\0');
  msg.append(data);
  return msg;
}

// Sends all of `data`; false when the local side is gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return where SIGPIPE would otherwise end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// A bare 8080 uses that port on both sides, and 8080:80 sets them apart. With :80 the local port
// keeps its default value. A second colon ends up in the remote text, so 1:2:3 fails on 2:3.
Result<ForwardedPort> ParseForwardSpec(std::string_view spec) {
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) {
    // Zero is refused here because the same number is also the remote port.
    ASSIGN_OR_RETURN(uint16_t p, parsePort(spec, false));
    return ForwardedPort{.local = p, .remote = p};
  }
  std::string_view local = spec.substr(0, colon);
  ForwardedPort out;
  if (!local.empty()) {
    ASSIGN_OR_RETURN(out.local, parsePort(local, true));
  }
  ASSIGN_OR_RETURN(out.remote, parsePort(spec.substr(colon + 1), false));
  return out;
}

// Shared by ForwardPorts, the pod watcher and the connection threads. The members above mu are set
// up in New before any of those threads exist and are read without the lock; the ones marked as
// guarded change later.
struct PortForwarder::Impl {
  std::shared_ptr<const Client> client;
  std::string ns, pod;
  std::vector<ListenAddress> addresses;
  std::function<void()> ready;
  base::Context run = base::Context::Background();  // ends on stop, Close or a failure
  base::CancelFunc cancel;                          // of `run`; safe from any thread
  int wake = -1;                                    // eventfd, readable once `run` has ended
  base::Context::Registration on_done;

  mutable std::mutex mu;
  std::vector<ForwardedPort> ports;  // guarded by mu (local filled in when bound)
  bool listening = false;            // guarded by mu
  bool started = false;              // guarded by mu
  std::optional<Error> failure;      // guarded by mu: the first one wins

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  void fail(Error e) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(e);
    }
    // The error is stored before the context ends, so it is in place when the other threads react.
    // mu is already released, so nothing that runs because of the cancel can block on it here.
    cancel();
  }

  std::string ref() const { return ns + "/" + pod; }

  Status listen(std::vector<int>* fds, std::vector<uint16_t>* remote_of);
  void serve(int fd, uint16_t remote);
  void watchPod();
};

// Fills both vectors in step: entry i of remote_of belongs to socket i of fds. On an error the
// sockets opened so far stay in fds, and the caller closes them.
Status PortForwarder::Impl::listen(std::vector<int>* fds, std::vector<uint16_t>* remote_of) {
  // Binding works on a copy, and ports is replaced once all listeners are up. GetPorts can
  // therefore not see a half-filled list.
  std::vector<ForwardedPort> want;
  {
    std::lock_guard lock(mu);
    want = ports;
  }
  for (ForwardedPort& port : want) {
    size_t bound = 0;
    std::string last_error;
    for (const ListenAddress& a : addresses) {
      int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Must be called right after the failing step, while errno still belongs to it, and the text
      // is made before close can change errno. It returns an error for a required address and
      // success for an optional one, so the loop moves on to the next.
      auto refuse = [&](const char* step) -> Status {
        last_error = fmt::format("{} {}:{}: {}", step, a.ip, port.local, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        if (a.required)
          return Fail(fmt::format("unable to listen on port {}: {}", port.local, last_error));
        return {};
      };
      if (fd < 0) {
        RETURN_IF_ERROR(refuse("socket"));
        continue;
      }
      // SO_REUSEADDR lets a new run bind the port while old connections from an earlier one are
      // still in TIME_WAIT.
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage ss{};
      socklen_t len;
      // The IPv6 branch also sets IPV6_V6ONLY. Without it a socket on :: could take the IPv4 side
      // of the port as well and clash with one on 0.0.0.0.
      if (a.family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port.local);
        inet_pton(AF_INET, a.ip.c_str(), &sin->sin_addr);
        len = sizeof *sin;
      } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port.local);
        inet_pton(AF_INET6, a.ip.c_str(), &sin6->sin6_addr);
        len = sizeof *sin6;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        RETURN_IF_ERROR(refuse("bind"));
        continue;
      }
      if (::listen(fd, SOMAXCONN) != 0) {
        RETURN_IF_ERROR(refuse("listen"));
        continue;
      }
      if (port.local == 0) {
        // The first address picks the port; the others share it.
        sockaddr_storage got{};
        socklen_t got_len = sizeof got;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
        port.local =
            ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
      }
      fds->push_back(fd);
      remote_of->push_back(port.remote);
      ++bound;
    }
    // Reached with zero only when every address was optional, because a failed required one has
    // already returned. last_error is from the last address tried.
    if (bound == 0)
      return Fail(fmt::format("unable to listen on any of the requested ports: {}", last_error));
  }
  std::lock_guard lock(mu);
  // From here on the list holds the port numbers really bound, including those the system chose.
  ports = want;
  listening = true;
  return {};
}

// One local connection, carried over its own WebSocket until either side
// ends it or the forwarder stops.
void PortForwarder::Impl::serve(int fd, uint16_t remote) {
  // A child of run: stopping the forwarder ends this connection, while cancelling conn leaves the
  // others alone.
  base::ScopedContext conn(base::WithCancel(run));
  Target target{.gvr = kPods, .namespace_ = ns, .name = pod, .subresource = "portforward"};
  Result<std::unique_ptr<net::WebSocket>> dialed =
      client->DialStream(conn.ctx(), target, {{"ports", std::to_string(remote)}},
                         {std::string(kChannelV4)}, kMaxMessageBytes);
  // A failed dial costs just this one connection. The forwarder keeps listening and records no
  // failure.
  if (!dialed) {
    ::close(fd);
    return;
  }
  std::unique_ptr<net::WebSocket> ws = std::move(*dialed);

  // Local to remote, until the local side stops sending.
  std::thread pump([&] {
    std::string buf(kChunkBytes, '\0');
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the local side has finished sending. The pump ends, but the WebSocket stays
      // open, so an answer still on its way can arrive.
      if (n <= 0) return;
      if (!ws->Write(conn.ctx(), framed(std::string_view(buf.data(), static_cast<size_t>(n)))))
        return;
    }
  });

  // Remote to local. Each channel opens with the port in two bytes.
  size_t prefix[2] = {0, 0};
  bool clean = false;
  std::string error_text;
  for (;;) {
    Result<net::WebSocketMessage> msg = ws->Read(conn.ctx());
    if (!msg) {
      // Tells a proper close by the server from a broken connection or a cancelled context, which
      // decides below whether to close in turn.
      clean = msg.error().Is(net::kErrWebSocketClosed);
      break;
    }
    std::string_view data = msg->data;
    if (data.empty()) continue;
    unsigned ch = static_cast<unsigned char>(data.front());
    data.remove_prefix(1);
    // One port is requested, so there are two channels: 0 for data and 1 for errors. Skipping the
    // rest also keeps ch within the bounds of prefix.
    if (ch > 1) continue;
    // Counted per channel and across messages, because the two bytes may arrive split. Anything
    // after them in the same message is payload: with 0, 80, 0, 'h' the first byte is the channel,
    // the next two are skipped and 'h' is sent on.
    while (prefix[ch] < 2 && !data.empty()) {
      ++prefix[ch];
      data.remove_prefix(1);
    }
    if (data.empty()) continue;
    if (ch == 0) {
      if (!sendAll(fd, data)) break;
    } else {
      // The server could not reach the pod's port: this connection is over.
      error_text.append(data.substr(0, kMaxErrorBytes - error_text.size()));
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The closing handshake is made when the server closed or reported an error, and otherwise there
  // is no wait. Its context comes from conn, so a stop cuts the wait short.
  if (clean || !error_text.empty()) {
    base::ScopedContext bye(base::WithTimeout(conn.ctx(), kCloseWait));
    (void)ws->Close(bye.ctx());
  }
  // The shutdown above wakes a pump blocked in recv, and this cancel ends the context its Write
  // runs under. Without both, the join could wait on a side that has gone quiet. fd is closed
  // after the join, so its number cannot be reused while the pump still reads from it.
  conn.Cancel();
  pump.join();
  ::close(fd);
}

// Ends the forward when its pod is deleted or has ended; a watch that
// keeps failing ends it too.
void PortForwarder::Impl::watchPod() {
  int failures = 0;
  // Returns true when watchPod should stop: the context has ended, even during the pause, or this
  // was the third failure in a row. Errors caused by stopping are not recorded as a lost pod.
  auto failed = [&](const Error& e) {
    if (run.Done()) return true;
    if (++failures >= kWatchAttempts) {
      fail(Error::Wrap(e, "lost connection to pod"));
      return true;
    }
    return !run.Sleep(kWatchRetryPause).has_value();
  };
  while (!run.Done()) {
    // Each round starts with a fresh read. It gives the pod's present state and the resource
    // version from which the watch goes on, so a change between the two calls is not missed.
    Result<json::Value> cur = client->Get(run, {.gvr = kPods, .namespace_ = ns, .name = pod});
    if (!cur) {
      if (run.Done()) return;
      // A missing pod is final, so this is not counted as a failure to retry.
      if (cur.error().Is(kErrNotFound))
        return fail(Error(fmt::format("pod {} was deleted", ref())));
      if (failed(cur.error())) return;
      continue;
    }
    if (isTerminal(*cur))
      return fail(Error(fmt::format("pod {} has ended (phase {})", ref(),
                                    (*cur)["status"]["phase"].get<std::string>())));
    std::string rv;
    if ((*cur)["metadata"].is_object() && (*cur)["metadata"].contains("resourceVersion") &&
        (*cur)["metadata"]["resourceVersion"].is_string())
      rv = (*cur)["metadata"]["resourceVersion"].get<std::string>();
    bool gone = false, ended = false;
    Result<WatchEnd> end =
        client->Watch(run, {.gvr = kPods, .namespace_ = ns},
                      {.field_selector = "metadata.name=" + pod, .resource_version = rv},
                      [&](const WatchEvent& ev) {
                        if (ev.type == "DELETED") gone = true;
                        if (ev.object && isTerminal(*ev.object)) ended = true;
                        // Returning false asks the watch to stop. An ERROR event does so too, and
                        // unless an earlier check returns, the next round reads the pod again and
                        // gets a new resource version.
                        return !gone && !ended && ev.type != "ERROR";
                      });
    if (gone) return fail(Error(fmt::format("pod {} was deleted", ref())));
    if (ended) continue;  // the GET above reports the phase
    if (end) {
      // Only a watch that ends without an error clears the count. A successful read does not, so a
      // server that answers reads but keeps refusing watches still reaches the limit.
      failures = 0;
      continue;
    }
    if (failed(end.error())) return;
  }
}

PortForwarder::PortForwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// This only cancels. A ForwardPorts call still running in another thread holds its own reference
// to the Impl and can finish its cleanup.
PortForwarder::~PortForwarder() { Close(); }

// Checks the arguments and prepares the Impl, but opens no listener. A port already in use is
// therefore reported by ForwardPorts, not here.
Result<std::shared_ptr<PortForwarder>> PortForwarder::New(std::shared_ptr<const Client> client,
                                                          std::string namespace_, std::string pod,
                                                          const std::vector<std::string>& addresses,
                                                          const std::vector<std::string>& ports,
                                                          base::Context stop,
                                                          std::function<void()> ready) {
  if (!client) return Fail("port-forward: no client");
  auto impl = std::make_shared<Impl>();
  ASSIGN_OR_RETURN(impl->addresses, parseAddresses(addresses));
  for (const std::string& spec : ports) {
    ASSIGN_OR_RETURN(ForwardedPort p, ParseForwardSpec(spec));
    impl->ports.push_back(p);
  }
  if (impl->ports.empty()) return Fail("no port to forward");
  impl->client = std::move(client);
  impl->ns = std::move(namespace_);
  impl->pod = std::move(pod);
  impl->ready = std::move(ready);
  // Derived from stop, so the caller's context ends the run, while Close cancels run without
  // touching stop.
  std::tie(impl->run, impl->cancel) = base::WithCancel(stop);
  // poll can wait on descriptors but not on a context, so the end of run is turned into a readable
  // eventfd.
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  int wake = impl->wake;
  // The Impl outlives the registration (a member of it), so the raw
  // descriptor is still open whenever this runs.
  impl->on_done = impl->run.OnDone([wake] {
    // An eventfd takes writes of eight bytes. The value is not read back, so the descriptor stays
    // readable and a poll that starts later returns at once as well.
    uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  });
  return std::shared_ptr<PortForwarder>(new PortForwarder(std::move(impl)));
}

void PortForwarder::Close() { impl_->cancel(); }

Result<std::vector<ForwardedPort>> PortForwarder::GetPorts() const {
  std::lock_guard lock(impl_->mu);
  // Before the sockets are bound, a local port may still be the 0 that was asked for. Failing here
  // keeps that number from being taken for a real one.
  if (!impl_->listening) return Fail("the forwarder is not listening");
  return impl_->ports;
}

Status PortForwarder::ForwardPorts() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    // One run per forwarder, as a finished run leaves its context cancelled for good.
    if (impl->started) return Fail("the forwarder has already run");
    impl->started = true;
  }
  // A stop that came before the start is a normal end: no port is opened and ready is not called.
  if (impl->run.Done()) return {};
  std::vector<int> listeners;
  std::vector<uint16_t> remote_of;
  if (Status st = impl->listen(&listeners, &remote_of); !st) {
    for (int fd : listeners) ::close(fd);
    return st;
  }
  // Called on this thread once every socket listens. A client that connects during the call waits
  // in the backlog until the loop below accepts it.
  if (impl->ready) impl->ready();

  // done tells the loop that serve has returned, so it can join the thread without waiting for a
  // live connection.
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks;
  std::thread watcher([impl] { impl->watchPod(); });

  std::vector<pollfd> pfds;
  for (int fd : listeners) pfds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  // The wake descriptor goes last, so index i means the same listener in pfds and in remote_of.
  pfds.push_back({.fd = impl->wake, .events = POLLIN, .revents = 0});
  while (!impl->run.Done()) {
    // There is no timeout: the loop sleeps until a connection arrives or the eventfd reports the
    // end of run.
    int n = ::poll(pfds.data(), pfds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      impl->fail(Error(fmt::format("poll: {}", std::strerror(errno))));
      break;
    }
    // Finished threads are collected each time poll wakes, so they do not pile up for as long as
    // the forwarder runs.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->t.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    // Stops one short of the end to leave out the wake descriptor, which the loop condition
    // answers by checking run.
    for (size_t i = 0; i + 1 < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      int fd = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      uint16_t remote = remote_of[i];
      // The thread takes its own references to impl and done, and copies of the numbers, because
      // the locals of this round are gone before it ends.
      tasks.push_back({std::thread([impl, fd, remote, done] {
                         impl->serve(fd, remote);
                         done->store(true);
                       }),
                       done});
    }
  }
  // Needed after a poll error as well as a stop, and it must come before the joins, since open
  // connections would otherwise keep them waiting.
  impl->cancel();
  for (int fd : listeners) ::close(fd);
  for (Task& t : tasks) t.t.join();
  watcher.join();
  std::lock_guard lock(impl->mu);
  // The watcher and connection threads have ended, so none of them can still record an error. A
  // stop or Close leaves failure empty and counts as success.
  if (impl->failure) return Fail(*impl->failure);
  return {};
}

}  // namespace kestrova::lib::kube
