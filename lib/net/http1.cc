/*
 * Sends one HTTP/1.1 request and reads its reply over non-blocking sockets, plain or TLS, reusing
 * kept connections. Exchange builds the head, takes an idle Conn or has Impl::Connect resolve,
 * connect and handshake, then moves bytes with Step and sleeps in Wait when the socket is not
 * ready. Idle connections, TLS contexts and lookup threads are shared by a client's requests, the
 * first two under Impl::mu. Cancelling a Context shuts the socket down through a CancelBox, which
 * has to be disarmed before the descriptor is closed.
 */
#include "lib/net/http1.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/net/bounded_parser.h"

namespace kestrova::lib::net {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A reply head longer than this is refused (libcurl allows 100 KiB a line);
// so is a field over kMaxFieldBytes.
constexpr uint64_t kMaxHead = 256 * 1024;
// Kept connections, across origins.
constexpr size_t kMaxIdle = 128;
// A body up to this size goes out in the same send as the head.
constexpr size_t kCoalesce = 64 * 1024;

// The error of a reply head, or trailer, past kMaxHead or kMaxFieldBytes.
std::string HeadTooLarge() {
  return "malformed reply: head over " + std::to_string(kMaxHead) + " bytes or a field over " +
         std::to_string(kMaxFieldBytes);
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the terminating NUL of its set, so '\0' is ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  // The lengths are compared first, so strncasecmp stays within both views, which need not end in
  // a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An empty Deadline means no limit, so it loses to one that is set; two empty ones stay empty.
Deadline Sooner(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Ends a request's blocking waits from the Context's callback: shuts the
// socket down, which wakes a poll on it at once. The fd is read and shut
// only under the lock, and is taken off before it is closed, so the
// callback never touches a number reused by another file.
struct CancelBox {
  std::mutex mu;
  int fd = -1;
  bool fired = false;

  // A cancellation may fire while the name is still being looked up and there is no socket to
  // shut; fired remembers it, and the socket is shut as soon as it is armed.
  void Arm(int f) {
    std::lock_guard lock(mu);
    fd = f;
    if (fired) ::shutdown(fd, SHUT_RDWR);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    fd = -1;
  }
  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

// A socket BIO whose sends never raise SIGPIPE (OpenSSL's own writes with
// write(2)), for processes that keep SIGPIPE's default.
int BioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "kestrova socket");
    // The retry flag is what makes SSL_get_error report WANT_WRITE instead of a failed call; the
    // callers then poll and try again.
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(BioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(b);
      }
      return static_cast<int>(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::recv(BioFd(b), data, static_cast<size_t>(len), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(b);
      }
      return static_cast<int>(n);
    });
    // OpenSSL flushes its BIO during the handshake and takes 0 as failure, so flush reports
    // success although nothing is buffered here.
    BIO_meth_set_ctrl(
        m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      // OpenSSL refuses reads and writes on a BIO that is not marked initialised. There is no
      // destroy callback, so freeing the BIO leaves the descriptor open for Conn to close.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

std::string TlsErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// One kept connection.
struct Conn {
  // Origin and roots file as put together in Exchange; a kept connection serves only requests with
  // an equal key.
  std::string key;
  int fd = -1;
  SSL* ssl = nullptr;

  // Owns both the descriptor and the SSL. The SSL goes first, along with its BIO, which holds the
  // descriptor's number.
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// kWantRead and kWantWrite name what to poll for, not what was asked: a TLS read may need the
// socket writable, and a write may need it readable.
enum class Io { kDone, kEof, kWantRead, kWantWrite, kError };

// One non-blocking step of a read or write; `n` gets the bytes moved.
Io Step(Conn& c, bool write, char* data, size_t len, size_t& n, std::string& err) {
  n = 0;
  if (c.ssl == nullptr) {
    ssize_t r = write ? ::send(c.fd, data, len, MSG_NOSIGNAL) : ::recv(c.fd, data, len, 0);
    if (r > 0) {
      n = static_cast<size_t>(r);
      return Io::kDone;
    }
    if (r == 0) return Io::kEof;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return write ? Io::kWantWrite : Io::kWantRead;
    }
    err = std::strerror(errno);
    return Io::kError;
  }
  // SSL_get_error looks at the thread's error queue, so an entry left from earlier work would turn
  // a plain WANT_READ into a failure.
  ERR_clear_error();
  int ok = write ? SSL_write_ex(c.ssl, data, len, &n) : SSL_read_ex(c.ssl, data, len, &n);
  if (ok == 1) return Io::kDone;
  switch (SSL_get_error(c.ssl, ok)) {
    case SSL_ERROR_WANT_READ: return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE: return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return Io::kEof;
    case SSL_ERROR_SYSCALL:
      err = errno != 0 ? std::strerror(errno) : "connection closed";
      return Io::kError;
    default: err = TlsErrorText(); return Io::kError;
  }
}

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

// Ignores case and takes subdomains: a.localhost matches, notlocalhost does not, since the suffix
// includes the dot.
bool IsLocalhostName(std::string_view host) {
  std::string h(host);
  for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return h == "localhost" || h.ends_with(".localhost");
}

// Gives an address only when host is a numeric IPv4 or IPv6 address; a name gives nullopt. Resolve
// uses this to skip the lookup and Connect to choose how the certificate is matched.
std::optional<Addr> Literal(const std::string& host, uint16_t port) {
  Addr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// One name lookup's outcome, shared by its thread and the request waiting.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<Addr> addrs;
};

// The client's lookup threads. getaddrinfo cannot be interrupted, so each
// lookup runs on a thread of its own and the Context and the deadline end
// only the request's wait; the thread may outlive that request, but not
// the client: a finished one is joined at the next lookup, the rest when
// the client goes (getaddrinfo's own time-outs bound that wait).
class LookupThreads {
 public:
  LookupThreads() = default;
  LookupThreads(const LookupThreads&) = delete;
  LookupThreads& operator=(const LookupThreads&) = delete;
  ~LookupThreads() {
    std::lock_guard lock(mu_);
    for (Running& r : running_) r.thread.join();
  }

  // Starts `fn` on a new thread; `job` is its outcome.
  void Start(std::shared_ptr<Lookup> job, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::erase_if(running_, [](Running& r) {
      bool done;
      {
        std::lock_guard job_lock(r.job->mu);
        done = r.job->done;
      }
      // done is set near the end of the thread's work, so this join is brief. It has to come
      // before the entry is erased: destroying a joinable std::thread ends the process.
      if (done) r.thread.join();
      return done;
    });
    running_.push_back({std::move(job), std::thread(std::move(fn))});
  }

 private:
  struct Running {
    std::shared_ptr<Lookup> job;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<Running> running_;  // guarded by mu_
};

// Numeric hosts and localhost names are answered at once; other names go to a thread while this
// one waits in 10 ms slices, looking at the Context and the limit between them. A request that
// gives up leaves the thread running, and its result goes unused.
Result<std::vector<Addr>> Resolve(const Context& ctx, LookupThreads& threads,
                                  const std::string& host, uint16_t port, Deadline limit) {
  if (auto lit = Literal(host, port)) return std::vector<Addr>{*lit};
  if (IsLocalhostName(host)) {
    // As libcurl does: the name is loopback by definition, no lookup.
    return std::vector<Addr>{*Literal("127.0.0.1", port), *Literal("::1", port)};
  }
  auto job = std::make_shared<Lookup>();
  // Everything is captured by value, the job through its shared_ptr, because the thread may still
  // run after this call has returned.
  threads.Start(job, [job, host, port, lookup = NameLookupSeam().Get()] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = lookup(host.c_str(), service.c_str(), &hints, &res);
    std::vector<Addr> addrs;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Addr a;
      std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      addrs.push_back(a);
    }
    if (res != nullptr) freeaddrinfo(res);
    std::lock_guard lock(job->mu);
    job->rc = rc;
    job->addrs = std::move(addrs);
    job->done = true;
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  while (!job->done) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (limit && Clock::now() >= *limit)
      return base::Fail(Error::Wrap(kErrTimeout, "lookup " + host));
    job->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (job->rc != 0 || job->addrs.empty()) {
    // A lookup that succeeds with no usable address is reported as EAI_NONAME, as rc is 0 and has
    // no error text to give.
    return base::Fail(Error::Wrap(
        kErrResolve, "lookup " + host + ": " + gai_strerror(job->rc != 0 ? job->rc : EAI_NONAME)));
  }
  return std::move(job->addrs);
}

// Waits until `fd` is ready for `events`, the Context ends or `limit`
// passes (kErrTimeout).
Status Wait(const Context& ctx, int fd, short events, Deadline limit) {
  // limit comes from the client's options and ctx.Deadline() from the caller; poll gets whichever
  // ends first, or -1 (no time-out) when neither is set.
  Deadline until = Sooner(limit, ctx.Deadline());
  while (true) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    int timeout = -1;
    if (until) {
      auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) {
        // The Context's own deadline may be the one that passed, and its error goes before
        // kErrTimeout.
        if (ctx.Done()) return base::Fail(*ctx.Err());
        return base::Fail(kErrTimeout);
      }
      // Rounded up, so the wait ends past the deadline, not just before.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(std::string("poll: ") + std::strerror(errno));
    if (r > 0) {
      // Cancelling shuts the socket, which poll reports as ready, so readiness alone does not mean
      // there is something to read.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Ok();
    }
  }
}

// Later addresses start this long after the one before unless it failed
// first, the attempts overlapping, as libcurl's happy eyeballs do: an
// address that drops connects (an IPv6 route to nowhere) costs this rather
// than the whole connect time-out.
constexpr auto kStagger = std::chrono::milliseconds(200);
// Attempts in flight are watched in slices this long, so the Context ends
// a connect at once or nearly.
constexpr auto kConnectSlice = std::chrono::milliseconds(50);

Error ConnectError(int err) {
  if (err == ECONNREFUSED) return Error::Wrap(kErrConnectionRefused, "connect");
  if (err == ECONNRESET) return Error::Wrap(kErrConnectionReset, "connect");
  return Error(std::string("connect: ") + std::strerror(err));
}

// The socket of the first of `addrs` to accept, families taken in turn.
Result<int> ConnectFirst(const Context& ctx, std::vector<Addr> addrs, Deadline limit) {
  // Alternates families, starting with the first address's: v6a, v6b, v4a becomes v6a, v4a, v6b.
  // One family without a route then delays the other by a single stagger.
  std::vector<Addr> order;
  {
    std::vector<Addr> first, other;
    for (const Addr& a : addrs) {
      (a.sa.ss_family == addrs.front().sa.ss_family ? first : other).push_back(a);
    }
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
      if (i < first.size()) order.push_back(first[i]);
      if (i < other.size()) order.push_back(other[i]);
    }
  }
  std::vector<pollfd> pending;
  std::optional<Error> last;
  size_t next = 0;
  Clock::time_point next_at = Clock::now();
  auto close_all = [&] {
    for (const pollfd& p : pending) ::close(p.fd);
    pending.clear();
  };
  while (true) {
    if (ctx.Done()) {
      close_all();
      return base::Fail(*ctx.Err());
    }
    const auto now = Clock::now();
    // Starts an attempt when none is in flight or the stagger has run out. With three silent
    // addresses the starts fall at about 0, 200 and 400 ms.
    if (next < order.size() && (pending.empty() || now >= next_at)) {
      const Addr& a = order[next++];
      int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = Error(std::string("socket: ") + std::strerror(errno));
        continue;
      }
      // An immediate success wins at once; close_all drops the others and does not know of this
      // fd, which goes to the caller.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0) {
        close_all();
        return fd;
      }
      if (errno != EINPROGRESS) {
        last = ConnectError(errno);
        ::close(fd);
        continue;
      }
      pending.push_back({.fd = fd, .events = POLLOUT, .revents = 0});
      next_at = now + kStagger;
      continue;
    }
    // No address is left to try and none is pending: the last failure stands for them all.
    if (pending.empty()) return base::Fail(last.value_or(Error("connect: no address")));
    Deadline until = Sooner(limit, ctx.Deadline());
    if (until && now >= *until) {
      close_all();
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(Error::Wrap(kErrTimeout, "connect"));
    }
    // Sleeps for the shortest of the slice, the time to the deadline and the time to the next
    // start.
    auto wait = std::chrono::duration_cast<Clock::duration>(kConnectSlice);
    if (until) wait = std::min<Clock::duration>(wait, *until - now);
    if (next < order.size()) wait = std::min<Clock::duration>(wait, next_at - now);
    const int timeout = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    int r = ::poll(pending.data(), pending.size(), timeout);
    if (r < 0 && errno != EINTR) {
      close_all();
      return base::Fail(std::string("poll: ") + std::strerror(errno));
    }
    for (size_t i = 0; r > 0 && i < pending.size();) {
      if (pending[i].revents == 0) {
        ++i;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof(err);
      // POLLOUT marks the end of a connect, good or bad; SO_ERROR tells which, with 0 for success.
      if (::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) {
        int fd = pending[i].fd;
        // Taken out of pending first, or close_all would close the winner too.
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        close_all();
        return fd;
      }
      last = ConnectError(err);
      ::close(pending[i].fd);
      // i stays put: the next entry has moved into this slot.
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace

// Defaults to getaddrinfo. A replacement's result list is released with freeaddrinfo, so it must
// be one that function can free.
base::Replaceable<NameLookupFunc>& NameLookupSeam() {
  static base::Replaceable<NameLookupFunc> seam{NameLookupFunc(::getaddrinfo)};
  return seam;
}

std::optional<Http1Origin> ParseHttp1Origin(std::string_view url) {
  Http1Origin o;
  if (url.size() > 7 && EqualsFold(url.substr(0, 7), "http://")) {
    url.remove_prefix(7);
  } else if (url.size() > 8 && EqualsFold(url.substr(0, 8), "https://")) {
    o.tls = true;
    url.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  for (char c : url) {
    // The authority and target go into the request's head as they are, where a space or line break
    // would split a line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // A plain scan: find_first_of searches its set once per character.
  size_t end = 0;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  std::string_view authority = url.substr(0, end);
  std::string_view rest = url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  o.port = o.tls ? 443 : 80;
  if (!port.empty()) {
    // Five digits keep v at 99999 or less, so it cannot overflow before the range check. Leading
    // zeros count towards the length: 00080 is 80, 000080 is refused.
    if (port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    o.port = static_cast<uint16_t>(v);
  }
  o.host = std::string(host);
  o.authority = std::string(authority);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  o.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return o;
}

struct Http1Client::Impl {
  // A reference: the ClientOptions passed in must outlive the client.
  const ClientOptions& options;
  std::string default_ca_file;
  std::string default_ca_path;

  mutable std::mutex mu;
  // Oldest first: GiveIdle appends and drops from the front, TakeIdle searches from the back.
  mutable std::vector<std::unique_ptr<Conn>> idle;
  mutable std::map<std::string, SSL_CTX*> tls;  // by roots file
  mutable LookupThreads lookups;

  Impl(const ClientOptions& o, std::string file, std::string path)
      : options(o), default_ca_file(std::move(file)), default_ca_path(std::move(path)) {}
  ~Impl() {
    idle.clear();
    for (auto& [_, c] : tls) SSL_CTX_free(c);
  }

  // Searches from the newest, which the server has had the least time to close. The connection
  // leaves the list, so no two requests share it; the caller checks with StillOpen that it still
  // stands.
  std::unique_ptr<Conn> TakeIdle(const std::string& key) const {
    std::lock_guard lock(mu);
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->key == key) {
        auto c = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        return c;
      }
    }
    return nullptr;
  }

  void GiveIdle(std::unique_ptr<Conn> c) const {
    std::lock_guard lock(mu);
    if (idle.size() >= kMaxIdle) idle.erase(idle.begin());
    idle.push_back(std::move(c));
  }

  Result<SSL_CTX*> TlsContext(const std::string& ca_file) const;
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const Http1Origin& o,
                                        const std::string& ca_file, const std::string& key,
                                        CancelBox& box, Deadline limit) const;
};

// Builds a context once per roots file and caches it; the lock is held throughout, so two requests
// cannot build the same one. The cache owns the context and callers borrow it. A failed build is
// freed and not cached, so the next request tries again.
Result<SSL_CTX*> Http1Client::Impl::TlsContext(const std::string& ca_file) const {
  // ca_pem overrides the roots file, so with it set there is one context, under the empty key.
  std::string key = options.ca_pem.empty() ? ca_file : std::string();
  std::lock_guard lock(mu);
  if (auto it = tls.find(key); it != tls.end()) return it->second;
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr) return base::Fail(Error::Wrap(kErrTLS, TlsErrorText()));
  auto fail = [&](std::string what) {
    SSL_CTX_free(c);
    return base::Fail(Error::Wrap(kErrTLS, what + ": " + TlsErrorText()));
  };
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Records are read in one receive with what follows them, not their
  // five-byte header first.
  SSL_CTX_set_read_ahead(c, 1);
  // ALPN's wire form: a length byte, then the name. The - 1 leaves out the literal's NUL.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(c, kAlpn, sizeof(kAlpn) - 1);
  SSL_CTX_set_verify(c, options.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!options.ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.ca_pem.data(), static_cast<int>(options.ca_pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return fail("read trusted roots");
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    // Counts certificates alone: a bundle may also hold keys or CRLs, and one that adds no
    // certificate is an error.
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (added == 0) return fail("read trusted roots");
  } else {
    const std::string& file = ca_file.empty() ? default_ca_file : ca_file;
    const char* f = file.empty() ? nullptr : file.c_str();
    const char* p = default_ca_path.empty() ? nullptr : default_ca_path.c_str();
    if (f == nullptr && p == nullptr) {
      SSL_CTX_set_default_verify_paths(c);
    } else if (SSL_CTX_load_verify_locations(c, f, p) != 1) {
      return fail("load trusted roots " + file);
    }
  }
  if (!options.client_cert_pem.empty()) {
    BIO* cb = BIO_new_mem_buf(options.client_cert_pem.data(),
                              static_cast<int>(options.client_cert_pem.size()));
    // The first certificate is the client's own; those after it, up to the end or the first
    // unreadable one, are sent as its chain.
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    bool ok = cert != nullptr && SSL_CTX_use_certificate(c, cert) == 1;
    X509_free(cert);
    while (ok) {
      X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      if (extra == nullptr) break;
      // On success add0 takes over the certificate, so it is freed here only on failure.
      if (SSL_CTX_add0_chain_cert(c, extra) != 1) {
        X509_free(extra);
        ok = false;
      }
    }
    BIO_free(cb);
    ERR_clear_error();  // the end of the chain reads as an error
    BIO* kb = BIO_new_mem_buf(options.client_key_pem.data(),
                              static_cast<int>(options.client_key_pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The key has to match the certificate set above, hence certificate first, then key, then the
    // check.
    ok = ok && pkey != nullptr && SSL_CTX_use_PrivateKey(c, pkey) == 1 &&
         SSL_CTX_check_private_key(c) == 1;
    EVP_PKEY_free(pkey);
    if (!ok) return fail("client certificate");
  }
  tls.emplace(key, c);
  return c;
}

Result<std::unique_ptr<Conn>> Http1Client::Impl::Connect(const Context& ctx, const Http1Origin& o,
                                                         const std::string& ca_file,
                                                         const std::string& key, CancelBox& box,
                                                         Deadline limit) const {
  // One connect_timeout covers lookup, connect and handshake together, and never extends the
  // request's own limit.
  Deadline connect_limit = limit;
  if (options.connect_timeout.count() > 0) {
    connect_limit = Sooner(limit, Clock::now() + options.connect_timeout);
  }
  auto addrs = Resolve(ctx, lookups, o.host, o.port, connect_limit);
  if (!addrs) return base::Fail(addrs.error());
  auto fd = ConnectFirst(ctx, std::move(*addrs), connect_limit);
  if (!fd) return base::Fail(fd.error());
  auto conn = std::make_unique<Conn>();
  conn->key = key;
  conn->fd = *fd;
  // From here a cancellation can shut the socket; each failing return below disarms first, as conn
  // closes the descriptor on its way out. On success the box stays armed for the caller.
  box.Arm(conn->fd);
  int one = 1;
  ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!o.tls) return conn;

  auto tls_ctx = TlsContext(ca_file);
  if (!tls_ctx) {
    box.Disarm();
    return base::Fail(tls_ctx.error());
  }
  conn->ssl = SSL_new(*tls_ctx);
  BIO* bio = BIO_new(SocketMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(conn->fd)));
  SSL_set_bio(conn->ssl, bio, bio);
  SSL_set_connect_state(conn->ssl);
  // SNI carries names only, so a numeric host sends none, and its certificate is matched by IP
  // address rather than by DNS name.
  const bool literal = Literal(o.host, o.port).has_value();
  if (!literal) SSL_set_tlsext_host_name(conn->ssl, o.host.c_str());
  if (!options.insecure_skip_verify) {
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl), o.host.c_str());
    } else {
      SSL_set1_host(conn->ssl, o.host.c_str());
    }
  }
  while (true) {
    ERR_clear_error();
    int r = SSL_do_handshake(conn->ssl);
    if (r == 1) break;
    int e = SSL_get_error(conn->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      Status w = Wait(ctx, conn->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, connect_limit);
      if (!w) {
        box.Disarm();
        return base::Fail(w.error());
      }
      continue;
    }
    box.Disarm();
    // The order matters: a cancelled request's socket was shut and would look like a reset, and a
    // refused certificate has its own text, clearer than the general TLS error.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    long verify = SSL_get_verify_result(conn->ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return base::Fail(Error::Wrap(kErrTLS, X509_verify_cert_error_string(verify)));
    }
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return base::Fail(Error::Wrap(kErrConnectionReset, "tls handshake"));
    }
    return base::Fail(Error::Wrap(kErrTLS, TlsErrorText()));
  }
  return conn;
}

Http1Client::Http1Client(const ClientOptions& options, std::string default_ca_file,
                         std::string default_ca_path)
    : impl_(std::make_unique<Impl>(options, std::move(default_ca_file),
                                   std::move(default_ca_path))) {}
Http1Client::~Http1Client() = default;

namespace {

// Whether a kept connection still stands: nothing may arrive on an idle
// one but a TLS record of no data (a session ticket), and no end.
bool StillOpen(Conn& c) {
  pollfd p{.fd = c.fd, .events = POLLIN, .revents = 0};
  // Read-ahead may have left bytes inside OpenSSL that poll cannot see.
  const bool buffered = c.ssl != nullptr && SSL_has_pending(c.ssl) == 1;
  if (!buffered && ::poll(&p, 1, 0) == 0) return true;
  // A plain socket that is readable holds either stray bytes or the end; neither leaves it fit for
  // another request.
  if (c.ssl == nullptr) return false;
  char b;
  size_t n = 0;
  std::string err;
  // The read takes in records without data; kWantRead means nothing else was there. A byte of data
  // or an end gives another result, and the caller drops the connection.
  return Step(c, false, &b, 1, n, err) == Io::kWantRead;
}

}  // namespace

// verdict sees the status and headers before the body: kRead goes on, another value ends here with
// Ok, and kFollow also sets following. With on_chunk the body goes out in pieces and out.body is
// left alone; a false from it stops the reading with Ok. The time-out covers both attempts.
Status Http1Client::Exchange(const Context& ctx, const Request& req, const Http1Origin& o,
                             const std::string& ca_file,
                             const std::function<Verdict(const Response&)>& verdict,
                             const std::function<bool(std::string_view)>* on_chunk, Response& out,
                             bool& following) const {
  const ClientOptions& options = impl_->options;
  following = false;
  if (!IsToken(req.method)) return base::Fail("invalid method " + req.method);
  std::string wire;
  wire.reserve(256 + o.target.size() + (req.body.size() <= kCoalesce ? req.body.size() : 0));
  wire += req.method;
  wire += ' ';
  wire += o.target;
  wire += " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_length = false;
  for (const Header& h : req.headers) {
    // One pass: find_first_of searches its set once per character, and
    // a token's value is long.
    const bool breaks_line = std::any_of(
        h.value.begin(), h.value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    // A line break in a value would end the header line early, so the request is refused before
    // anything is sent.
    if (!IsToken(h.name) || breaks_line) {
      return base::Fail("invalid header " + h.name);
    }
    has_host = has_host || EqualsFold(h.name, "Host");
    has_length = has_length || EqualsFold(h.name, "Content-Length");
  }
  if (!has_host) {
    wire += "Host: ";
    wire += o.authority;
    wire += "\r\n";
  }
  for (const Header& h : req.headers) {
    wire += h.name;
    wire += h.value.empty() ? ":" : ": ";
    wire += h.value;
    wire += "\r\n";
  }
  const bool head_only = req.method == "HEAD";
  // A POST, PUT or PATCH without a body still says Content-Length: 0; a GET without one says
  // nothing. A length the caller gave is kept.
  if (!has_length &&
      (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    wire += "Content-Length: ";
    wire += std::to_string(req.body.size());
    wire += "\r\n";
  }
  wire += "\r\n";
  const bool coalesce = req.body.size() <= kCoalesce;
  if (coalesce) wire += req.body;

  Deadline limit;
  if (options.timeout.count() > 0) limit = Clock::now() + options.timeout;
  // For TLS to h on port 443 with roots file r.pem the key is "s h 443 r.pem", so connections
  // verified against different roots files are not mixed. Plain ones leave the last part empty.
  const std::string key = std::string(o.tls ? "s " : "p ") + o.host + " " + std::to_string(o.port) +
                          " " + (o.tls ? ca_file : std::string());

  auto box = std::make_shared<CancelBox>();
  Context::Registration reg = ctx.OnDone([box] { box->Fire(); });

  // Runs at most twice: only attempt 0 may take a kept connection, and only a kept one can set
  // retry.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    if (attempt == 0) {
      conn = impl_->TakeIdle(key);
      if (conn && !StillOpen(*conn)) conn.reset();
    }
    const bool reused = conn != nullptr;
    if (conn) {
      box->Arm(conn->fd);
    } else {
      auto fresh = impl_->Connect(ctx, o, ca_file, key, *box, limit);
      if (!fresh) return base::Fail(fresh.error());
      conn = std::move(*fresh);
    }
    // Ends the connection: taken off the box before its fd is closed.
    auto drop = [&] {
      box->Disarm();
      conn.reset();
    };
    // A kept connection the server had closed fails before any reply byte;
    // the request goes once more on a new one, as libcurl does.
    bool retry = false;
    // Ok with retry set means go round again, so callers look at retry before the status. Once
    // reply bytes have come, the request is not repeated.
    auto failed = [&](const Error& err, bool nothing_read) -> Status {
      drop();
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (reused && nothing_read && attempt == 0) {
        retry = true;
        return base::Ok();
      }
      return base::Fail(err);
    };

    // Send.
    Status sent = base::Ok();
    auto send_all = [&](const std::string& data) -> Status {
      size_t off = 0;
      while (off < data.size()) {
        size_t n = 0;
        std::string err;
        Io r = Step(*conn, true, const_cast<char*>(data.data()) + off, data.size() - off, n, err);
        if (r == Io::kDone) {
          off += n;
          continue;
        }
        if (r == Io::kWantRead || r == Io::kWantWrite) {
          Status w = Wait(ctx, conn->fd, r == Io::kWantRead ? POLLIN : POLLOUT, limit);
          if (!w) return w;
          continue;
        }
        return base::Fail(Error::Wrap(kErrConnectionReset, "send: " + err));
      }
      return base::Ok();
    };
    sent = send_all(wire);
    if (sent && !coalesce) sent = send_all(req.body);
    if (!sent) {
      // A time-out is final: the limit is spent, so a second attempt could not help.
      if (sent.error().Is(kErrTimeout)) {
        drop();
        return base::Fail(sent.error());
      }
      Status st = failed(sent.error(), true);
      if (retry) continue;
      return st;
    }

    // Receive.
    std::optional<BoundedParser<false>> parser;
    auto fresh_parser = [&] {
      parser.emplace();
      // Eager lets one put go on from the head into the body; otherwise it stops at the head's
      // end.
      parser->eager(true);
      parser->header_limit(static_cast<std::uint32_t>(kMaxHead));
      if (options.max_body_bytes != 0) {
        parser->body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
      } else {
        // 0 means no limit, which has to be said, as Beast has a default one.
        parser->body_limit(boost::none);
      }
      // A HEAD reply may state a length but carries no body; without skip the parser would wait
      // for one.
      if (head_only) parser->skip(true);
    };
    fresh_parser();
    std::string in;
    // Bytes of in from start on are those the parser has not taken yet.
    size_t start = 0;
    size_t received = 0;
    bool head_checked = false;
    // The reply cannot be there yet: wait before the first read, rather
    // than a read that finds nothing.
    bool wait_first = true;
    char chunk[16384];
    Status got = base::Ok();
    while (true) {
      if (start < in.size()) {
        boost::system::error_code ec;
        size_t used =
            parser->put(boost::asio::const_buffer(in.data() + start, in.size() - start), ec);
        start += used;
        if (ec == http::error::body_limit) {
          drop();
          return base::Fail(kErrBodyTooLarge);
        }
        if (ec == http::error::header_limit) {
          drop();
          return base::Fail(HeadTooLarge());
        }
        if (ec && ec != http::error::need_more) {
          drop();
          return base::Fail("malformed reply: " + ec.message());
        }
        if (parser->is_header_done() && !head_checked) {
          const auto& msg = parser->get();
          int status = static_cast<int>(msg.result_int());
          // Other 1xx replies are interim and are not shown to verdict; 101 is final.
          if (status >= 200 || status == 101) {
            head_checked = true;
            out.status = status;
            out.headers.clear();
            for (const auto& f : msg) {
              out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
            }
            Verdict v = verdict ? verdict(out) : Verdict::kRead;
            if (v != Verdict::kRead) {
              following = v == Verdict::kFollow;
              // The body may be unread, so the connection cannot serve another request.
              drop();
              return base::Ok();
            }
          }
        }
        if (on_chunk != nullptr && head_checked) {
          std::string& piece = parser->get().body();
          if (!piece.empty()) {
            const bool more = (*on_chunk)(piece);
            piece.clear();  // the body reader appends at the string's end
            if (!more) {
              drop();
              return base::Ok();
            }
          }
        }
        if (parser->is_done()) {
          int status = static_cast<int>(parser->get().result_int());
          if (status < 200 && status != 101) {
            fresh_parser();  // an interim reply: the real one follows
            continue;
          }
          break;
        }
        if (!ec && used > 0 && start < in.size()) continue;
      }
      // More bytes are needed.
      if (start > 0) {
        in.erase(0, start);
        start = 0;
      }
      // The body is taken as it comes: what waits here whole is a head, or
      // a chunked body's trailer, which the parser's head limit leaves out.
      if (in.size() > kMaxHead) {
        drop();
        return base::Fail(HeadTooLarge());
      }
      size_t n = 0;
      std::string err;
      Io r = Io::kWantRead;
      if (!wait_first) r = Step(*conn, false, chunk, sizeof(chunk), n, err);
      wait_first = false;
      // Still zero at a failure means the server sent nothing, the one case in which a failed
      // receive is retried.
      received += n;
      if (r == Io::kDone) {
        in.append(chunk, n);
        continue;
      }
      if (r == Io::kWantRead || r == Io::kWantWrite) {
        Status w = Wait(ctx, conn->fd, r == Io::kWantRead ? POLLIN : POLLOUT, limit);
        if (!w) {
          drop();
          return w;
        }
        continue;
      }
      if (r == Io::kEof) {
        // Only a reply without a length ends with the connection.
        if (parser->is_header_done() && parser->need_eof()) {
          boost::system::error_code ec;
          parser->put_eof(ec);
          if (!ec && parser->is_done()) break;
        }
        got = failed(Error::Wrap(kErrConnectionReset, "closed before the reply ended"),
                     received == 0);
      } else {
        got = failed(Error::Wrap(kErrConnectionReset, "receive: " + err), received == 0);
      }
      break;
    }
    if (retry) continue;
    if (!got) return got;
    if (!conn) return got;

    auto& msg = parser->get();
    if (!head_checked) {
      out.status = static_cast<int>(msg.result_int());
      out.headers.clear();
      for (const auto& f : msg) {
        out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
    }
    if (on_chunk == nullptr) out.body = std::move(msg.body());
    // Bytes left after the reply would be taken for the start of the next one, so such a
    // connection is closed; so is one whose reply ended with the connection.
    const bool keep = parser->keep_alive() && !parser->need_eof() && start == in.size() &&
                      options.reuse_connections;
    // Disarmed first, so a callback from now on has no descriptor to shut. One that came before
    // has already shut the socket, which is why Done is checked before the connection can be kept;
    // the call then fails even though the reply was complete.
    box->Disarm();
    reg.Stop();
    if (ctx.Done()) {
      conn.reset();
      return base::Fail(*ctx.Err());
    }
    if (keep) {
      impl_->GiveIdle(std::move(conn));
    }
    return base::Ok();
  }
}

}  // namespace kestrova::lib::net
