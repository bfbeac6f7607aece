// Test-only: a child program with its stdout on a pipe that the test reads
// as it comes (until a wanted text shows up), killed when the object goes;
// and a loopback listener for tests that play a server by hand.
#ifndef KESTROVA_LIB_NET_TEST_CHILD_H_
#define KESTROVA_LIB_NET_TEST_CHILD_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace kestrova::lib::net {

// Set in the AddressSanitizer tree (scripts/asan, with UBSan beside it).
// UBSan checks a vtable by writing its memory to a pipe, which a process
// out of descriptors cannot open, so there every first virtual call reads
// as a fault: a case that exhausts a child's descriptors runs in the other
// trees only.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitizersNeedDescriptors = true;
#else
inline constexpr bool kSanitizersNeedDescriptors = false;
#endif

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, which
// goes to `port`.
inline int ListenOnLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, backlog) != 0) {
    port = 0;
    return fd;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Reads from `fd` up to the blank line that ends a request's head (and
// whatever came with it); what was read, "" when the peer sent nothing.
inline std::string ReadRequestHead(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class TestChild {
 public:
  explicit TestChild(std::vector<std::string> args) {
    int p[2];
    if (pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawned_ = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    if (!spawned_) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    fd_ = p[0];
  }
  ~TestChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  bool Spawned() const { return spawned_; }
  pid_t Pid() const { return pid_; }

  // Reads until the whole output contains `want`; false on EOF or after 10 s.
  bool ReadUntil(const std::string& want) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out_.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // Waits for the exit; the raw wait status.
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  const std::string& Output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool spawned_ = false;
  std::string out_;
};

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_TEST_CHILD_H_
