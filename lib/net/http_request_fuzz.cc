// Server reading any bytes as requests: answers that are HTTP, or a closed
// connection, never a crash, a hang or an exception that reaches its I/O
// loop (which logs it and goes on).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/log.h"
#include "lib/net/http_server.h"

namespace net = ::kestrova::lib::net;

namespace {

std::atomic<bool> logged{false};

// Serves from its first use until the program exits.
struct Target {
  Target() {
    // The server logs only what escaped a handler of its I/O loop.
    kestrova::lib::base::SetLogOutput([](std::string_view) { logged = true; });
    Route(server);
    if (!server.Start()) __builtin_trap();
  }
  net::Server server{{.read_header_timeout = std::chrono::seconds(2),
                      .max_body_bytes = 1 << 16,
                      .max_header_bytes = 1 << 18}};

  static void Route(net::Server& s) {
    s.HandlePrefix("", "/", net::Reply([](const net::ServerRequest& r) {
                     return net::Response{
                         .status = 200,
                         .headers = {{"X-Fields", std::to_string(r.headers.size())}},
                         .body = r.body};
                   }));
    s.Handle("GET", "/stream", [](const net::ServerRequest&, net::ResponseWriter& w) {
      (void)w.WriteHead(200, {{"Content-Type", "text/plain"}});
      (void)w.Write("one");
      (void)w.Write("two");
    });
  }
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) __builtin_trap();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  int fd = Connect(target.server.Port());
  // Sends the input while reading what comes back, then says it is done
  // and reads to the end. Every wait is bounded by the server's own
  // read-header and linger times; a minute without an end is a hang.
  std::string got;
  size_t sent = 0;
  bool write_done = size == 0;
  if (write_done) shutdown(fd, SHUT_WR);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (true) {
    if (std::chrono::steady_clock::now() > give_up) __builtin_trap();
    pollfd p{
        .fd = fd, .events = static_cast<short>(POLLIN | (write_done ? 0 : POLLOUT)), .revents = 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && !write_done) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // the server closed
      if (sent == size) {
        write_done = true;
        shutdown(fd, SHUT_WR);
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!got.empty() && !got.starts_with("HTTP/1.1 ") && !got.starts_with("HTTP/1.0 ")) {
    __builtin_trap();
  }
  if (logged) __builtin_trap();
  return 0;
}
