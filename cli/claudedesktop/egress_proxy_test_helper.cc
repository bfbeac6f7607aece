// The inference shim with an egress allow set, as a program for the tests
// that run inside a private network namespace (scripts/netns-run):
//
//   mcp_egress_proxy_test_helper serve HOST[,HOST...]
//       prints "proxy <url>", "base <url>" and "token <api token>", then
//       serves until its standard input ends.
//   mcp_egress_proxy_test_helper tunnel HOST[,HOST...] TARGET ECHO_ADDR
//       serves an echo listener on ECHO_ADDR:443, opens a tunnel to TARGET
//       through the shim, shuts the shim's server down and prints what the
//       tunnel still carries, and whether the shim still accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/claudedesktop/shim.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/base64.h"

namespace cli = kestrova::cli;

namespace {

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t comma = list.find(',', from);
    out.push_back(list.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

int Dial(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadSome(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  auto cred = kestrova::gatewaycred::Credential::Fixed("kvgw_fixed", "http://127.0.0.1:9/gw");
  cred->config = {{"model", "m"}};
  auto shim = cli::claudedesktop::ClaudeDesktopShim::Start(
      {.gateway_url = "http://127.0.0.1:9/gw",
       .credential = cred.get(),
       .model_map = {{"m", "m"}},
       .egress_hosts = Split(argv[2]),
       .warn = [](std::string_view s) { std::cerr << s; }});
  if (!shim) {
    std::cerr << shim.error().Message() << "\n";
    return 1;
  }
  auto& s = **shim;
  if (mode == "serve") {
    std::cout << "proxy " << s.ProxyURL() << "\nbase " << s.BaseURL() << "\ntoken " << s.Token()
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return s.Shutdown(kestrova::lib::base::Context::Background()) ? 0 : 1;
  }
  if (mode != "tunnel" || argc < 5) return 2;
  const std::string target = argv[3], echo_ip = argv[4];
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  inet_pton(AF_INET, echo_ip.c_str(), &addr.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0) {
    perror("echo listener");
    return 1;
  }
  std::thread echo([listener] {
    int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
      if (write(c, buf, static_cast<size_t>(n)) != n) break;
    }
    close(c);
  });
  const int port = std::stoi(s.BaseURL().substr(s.BaseURL().rfind(':') + 1));
  int fd = Dial("127.0.0.1", port);
  std::string auth = kestrova::lib::base::Base64Encode("kestrova:" + s.ProxyToken());
  std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                        "\r\nProxy-Authorization: Basic " + auth + "\r\n\r\n";
  if (write(fd, connect.data(), connect.size()) != static_cast<ssize_t>(connect.size())) return 1;
  std::string established = ReadSome(fd, 39);
  std::cout << "established " << (established == "HTTP/1.1 200 Connection Established\r\n\r\n")
            << std::endl;
  bool shut = static_cast<bool>(s.Shutdown(kestrova::lib::base::Context::Background()));
  std::cout << "shutdown " << shut << std::endl;
  if (write(fd, "ping", 4) != 4) return 1;
  std::cout << "after-shutdown " << ReadSome(fd, 4) << std::endl;
  int again = Dial("127.0.0.1", port);
  std::cout << "new-connection " << (again < 0 ? "refused" : "accepted") << std::endl;
  if (again >= 0) close(again);
  close(fd);  // ends the tunnel, and with it the echo
  echo.join();
  close(listener);
  s.Close();
  return 0;
}
