// Test-only: the clients a hostile local process would open against our
// listeners (one that never reads, one that never ends its body), read back
// by what ended the wait, and a process's CPU time from /proc.
//
//   int fd = HostileConnect(port, /*rcvbuf=*/4096);
//   SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
//   Ending end = ReadToEnd(fd, std::chrono::seconds(30));  // end.closed: the server hung up
#ifndef KESTROVA_LIB_NET_TEST_HOSTILE_H_
#define KESTROVA_LIB_NET_TEST_HOSTILE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::lib::net {

// Descriptors closed when the holder goes, however the test ends.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
};

// A TCP connection to 127.0.0.1:`port`; with `rcvbuf` > 0 its receive
// buffer is made that small first, so that a server writing to it fills its
// own buffers soon. -1 on failure.
inline int HostileConnect(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends as much of `bytes` as the socket takes; false when it failed.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What a read until the end saw: the bytes, and whether the server ended
// the connection (an end of stream or a reset) before `limit`.
struct Ending {
  std::string bytes;
  bool closed = false;
};

inline Ending ReadToEnd(int fd, std::chrono::milliseconds limit) {
  Ending out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
}

// Reads until `want` shows up, the server ends the connection or `limit`;
// whether `want` was seen.
inline bool ReadUntilText(int fd, std::string_view want, std::chrono::milliseconds limit,
                          std::string* got = nullptr) {
  std::string seen;
  auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  if (got) *got = seen;
  return seen.find(want) != std::string::npos;
}

// Waits, reading nothing, until the server ends the connection (a reset or
// its end of stream) or `limit`; whether it did.
inline bool WaitForHangUp(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  }
}

// The listening TCP socket of `port` in this process, found as a peer of
// the process would find it, by its address among the open descriptors;
// -1 when there is none. Shutting it down fails every accept from then on.
inline int ListeningFd(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
      continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    if (ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

// User plus system CPU time of process `pid` in clock ticks
// (/proc/<pid>/stat); -1 when it cannot be read.
inline long ProcessCpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long utime = -1, stime = -1;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  if (utime < 0 || stime < 0) return -1;
  return utime + stime;
}

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_TEST_HOSTILE_H_
