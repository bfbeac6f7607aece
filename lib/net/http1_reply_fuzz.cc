// Http1Client reading any bytes as a reply: an answer or an error, never a
// crash or a hang, and a body no longer than what was sent.
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "lib/net/http_client.h"
#include "lib/net/test_child.h"

namespace net = ::kestrova::lib::net;
using net::ListenOnLoopback;
using net::ReadRequestHead;

namespace {

// A loopback listener that answers every connection's request with the
// reply of the moment and closes it. Its thread ends with the object: the
// listener is shut, which ends the accept.
class Replier {
 public:
  Replier() {
    fd_ = ListenOnLoopback(16, port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)ReadRequestHead(c);
        std::string reply;
        {
          std::lock_guard lock(mu_);
          reply = reply_;
        }
        (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~Replier() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  void Set(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Replier replier;
  static net::Client client(
      {.timeout = std::chrono::seconds(5), .max_body_bytes = 1 << 20, .direct_http1 = true});
  std::string reply(reinterpret_cast<const char*>(data), size);
  replier.Set(reply);
  for (const char* method : {"GET", "HEAD"}) {
    auto res = client.Do(kestrova::lib::base::Context::Background(),
                         {.method = method, .url = replier.URL()});
    if (res && res->body.size() > size) __builtin_trap();
  }
  return 0;
}
