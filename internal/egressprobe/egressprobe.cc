/*
 * Probes a fixed set of provider hosts and one gateway host in parallel and reduces the results to
 * one status. Each probe resolves its host, discards sinkhole addresses, then attempts a TLS
 * handshake with the first address left, all under one deadline. Resolver and dialler can be
 * replaced through the Prober; the system versions here use getaddrinfo and OpenSSL on a
 * non-blocking socket. Failures travel as error values up to the probe, which turns them into an
 * outcome and a text. The status is worked out only after the probes have finished.
 */
#include "internal/egressprobe/egressprobe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace kestrova::egressprobe {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;

// SystemResolve attaches this as a cause and probe looks for it with Is, so the message around it
// can change freely. A replacement resolver can return it to report a time-out.
const Error kErrResolveTimeout("i/o timeout");

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kReachable: return "reachable";
    case Outcome::kResolveBlocked: return "resolve_blocked";
    case Outcome::kConnectFailed: return "connect_failed";
  }
  // Reached only by a value outside the enumerators. Without a default label, a compiler's switch
  // warning can point out an enumerator that has no name yet.
  return "connect_failed";
}

std::string_view StatusName(Status s) {
  switch (s) {
    case Status::kNotBlocked: return "not_blocked";
    case Status::kPresentNotBlocked: return "present_not_blocked";
    case Status::kBlocked: return "blocked";
    case Status::kInconclusive: return "inconclusive";
  }
  return "inconclusive";
}

namespace {

int remainingMillis(const Context& ctx) {
  auto left = ctx.Remaining();
  // A context without a deadline gets a nominal minute; waitFd cuts that down to its own short
  // slice.
  if (!left) return 60000;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
}

// 0.0.0.0, ::, 127.0.0.0/8 and ::1: what a DNS block answers with.
bool isSinkhole(const std::string& addr) {
  in_addr v4;
  if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return a == 0 || (a >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1)
    return IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6);
  // Text that is not an IP address is not a sinkhole, so probe would go on to dial it.
  return false;
}

HostResult probe(const Prober& p, const Context& parent, const std::string& host) {
  HostResult r{.Host = host};
  // Resolution and dial share this one deadline: with the default of 2 s, a lookup that takes 1.5
  // s leaves 0.5 s for the handshake.
  auto [ctx, cancel] = lib::base::WithTimeout(
      parent, p.Timeout.count() > 0 ? std::chrono::nanoseconds(p.Timeout)
                                    : std::chrono::nanoseconds(kDefaultTimeout));
  auto addrs = p.Resolve ? p.Resolve(ctx, host) : SystemResolve(ctx, host);
  if (!addrs) {
    // A slow resolver is no evidence of a DNS block, so a time-out counts as a failed connection;
    // other resolver errors count as blocked resolution.
    const bool timed_out =
        addrs.error().Is(kErrResolveTimeout) || addrs.error().Is(lib::base::kDeadlineExceeded);
    r.Outcome = timed_out ? Outcome::kConnectFailed : Outcome::kResolveBlocked;
    r.Err = "resolve: " + addrs.error().Message();
    cancel();
    return r;
  }
  r.Addrs = *addrs;
  std::string chosen;
  for (const std::string& a : r.Addrs) {
    if (!isSinkhole(a)) {
      chosen = a;
      break;
    }
  }
  if (chosen.empty()) {
    r.Outcome = Outcome::kResolveBlocked;
    r.Err = "resolved only to sinkhole addresses";
    cancel();
    return r;
  }
  // An IPv6 address has colons of its own, so it is bracketed to set the port apart: ::2 becomes
  // [::2]:443.
  const std::string address =
      chosen.find(':') != std::string::npos ? "[" + chosen + "]:443" : chosen + ":443";
  auto dialled = p.DialTLS ? p.DialTLS(ctx, address, host) : SystemDialTLS(ctx, address, host);
  cancel();
  if (!dialled) {
    r.Outcome = Outcome::kConnectFailed;
    r.Err = dialled.error().Message();
    return r;
  }
  r.Outcome = Outcome::kReachable;
  return r;
}

// Closes the socket on every return path of SystemDialTLS; a negative fd, from a failed socket
// call, is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` on `fd` until the context's deadline.
lib::base::Status waitFd(const Context& ctx, int fd, short events, std::string_view what) {
  for (;;) {
    if (auto e = ctx.Err()) return Fail(fmt::format("{}: i/o timeout", what));
    struct pollfd p {
      .fd = fd, .events = events, .revents = 0
    };
    // Waits at most 100 ms at a time so that the context is checked again soon, even when its
    // deadline is far off. The clamp to 0 matters when the deadline passes between the check and
    // this call, since a negative timeout makes poll wait without limit.
    int n = ::poll(&p, 1, std::max(0, std::min(remainingMillis(ctx), 100)));
    // Errors and hang-ups also make poll return a positive count, so Ok means only that there is
    // something to look at; the caller must find out what.
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(fmt::format("{}: {}", what, strerror(errno)));
  }
}

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  // This text stays when OpenSSL has queued no error, as can happen when the peer just closes the
  // connection.
  char buf[256] = "handshake failed";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  // The queue belongs to the thread, and entries left in it could confuse a later SSL_get_error.
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

}  // namespace

lib::base::Result<std::vector<std::string>> SystemResolve(const Context& ctx,
                                                          const std::string& host) {
  // getaddrinfo cannot be interrupted: a lookup that outlasts the deadline
  // ends at the resolver's own limit and then counts as a time-out.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // unique_ptr does not call its deleter on null, so a failed lookup that leaves res null is fine.
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // The context is checked first, so even a successful answer that arrives after the deadline is a
  // time-out. EAI_AGAIN, a temporary resolver failure, is treated the same way.
  if (ctx.Err() || rc == EAI_AGAIN) {
    return Fail(
        Error::WithCauses(fmt::format("lookup {}: i/o timeout", host), {kErrResolveTimeout}));
  }
  if (rc != 0) {
    const char* why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return Fail(fmt::format("lookup {}: {}", host, why));
  }
  std::vector<std::string> out;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf)) {
      std::string s(buf);
      // Repeats are dropped while the resolver's order is kept, and probe relies on that order
      // when it picks an address.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

lib::base::Status SystemDialTLS(const Context& ctx, const std::string& address,
                                const std::string& server_name) {
  const std::string what = "dial tcp " + address;
  // The last colon separates the port, as an IPv6 address contains others: "[::1]:443" splits into
  // "[::1]" and "443", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(what + ": missing port in address");
  std::string ip = address.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    // Testing port before it grows keeps it from overflowing: it can reach at most 65535 * 10 + 9
    // before the next digit is refused. A final value such as 70000, or an empty port, which
    // leaves 0, is caught after the loop.
    if (c < '0' || c > '9' || port > 65535) return Fail(what + ": invalid port");
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return Fail(what + ": invalid port");
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) ==
             1) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
  } else {
    return Fail(what + ": not an IP address");
  }
  FdCloser fd{::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Fail(fmt::format("{}: {}", what, strerror(errno)));
  // On a non-blocking socket EINPROGRESS is the usual answer and means the connection is still
  // being set up.
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
    return Fail(fmt::format("{}: {}", what, strerror(errno)));
  RETURN_IF_ERROR(waitFd(ctx, fd.fd, POLLOUT, what));
  // The socket becomes writable when the attempt ends, whether it worked or not; SO_ERROR tells
  // the two apart.
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return Fail(fmt::format("{}: {}", what, strerror(soerr)));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  if (!sctx) return Fail(sslError("tls"));
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(sctx.get());
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  // Locals are destroyed in reverse order, so the SSL object goes before its context and the
  // socket closes last. SSL_set_fd does not take over the descriptor, which stays with FdCloser.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl) return Fail(sslError("tls"));
  // The dialled address is a bare IP, so the name is given twice: here for the server to choose
  // its certificate, and on the next line for the check of that certificate.
  SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  SSL_set1_host(ssl.get(), server_name.c_str());
  SSL_set_fd(ssl.get(), fd.fd);
  for (;;) {
    // On a non-blocking socket the handshake takes several calls; each WANT result says which
    // readiness to wait for before calling again.
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
      RETURN_IF_ERROR(waitFd(ctx, fd.fd, POLLIN, "tls handshake"));
    } else if (err == SSL_ERROR_WANT_WRITE) {
      RETURN_IF_ERROR(waitFd(ctx, fd.fd, POLLOUT, "tls handshake"));
    } else {
      // A rejected certificate gets its own message with the reason. The result is also X509_V_OK
      // when the handshake failed before any certificate arrived, and then the queued error is
      // reported.
      long v = SSL_get_verify_result(ssl.get());
      if (v != X509_V_OK) {
        ERR_clear_error();
        return Fail(
            fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v)));
      }
      return Fail(sslError("tls handshake"));
    }
  }
  // Sends the closing alert without waiting for the peer's; the completed handshake is already the
  // answer, so the result is not checked.
  SSL_shutdown(ssl.get());
  return Ok();
}

Result Prober::Run(const Context& ctx, const std::string& gateway_host,
                   bool control_present) const {
  Result r;
  // Sized before any thread starts, so each task writes to its own element and the vector never
  // reallocates under them.
  r.Providers.resize(std::size(kProviderHosts));
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < std::size(kProviderHosts); ++i) {
      tasks.emplace_back(
          [&, i] { r.Providers[i] = probe(*this, ctx, std::string(kProviderHosts[i])); });
    }
    if (!gateway_host.empty())
      tasks.emplace_back([&] { r.Gateway = probe(*this, ctx, gateway_host); });
  }  // every task joined here
  if (gateway_host.empty())
    r.Gateway = {.Outcome = Outcome::kConnectFailed, .Err = "gateway host unknown"};
  bool provider_reachable = false;
  for (const HostResult& h : r.Providers) provider_reachable |= h.Outcome == Outcome::kReachable;
  if (provider_reachable)
    r.Status = control_present ? Status::kPresentNotBlocked : Status::kNotBlocked;
  else if (r.Gateway.Outcome == Outcome::kReachable)
    r.Status = Status::kBlocked;
  else
    r.Status = Status::kInconclusive;
  return r;
}

Result Run(const Context& ctx, const std::string& gateway_host, bool control_present) {
  return Prober{}.Run(ctx, gateway_host, control_present);
}

}  // namespace kestrova::egressprobe
