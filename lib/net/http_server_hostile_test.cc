// The server against local clients that mean harm: ones that never read,
// never end a body, hold every descriptor, or frame a request so that two
// readers of the same bytes disagree.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/net/http_server.h"
#include "lib/net/test_child.h"
#include "lib/net/test_hostile.h"

namespace kestrova::lib::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Generous: what a test waits for at most, never what it asserts.
constexpr auto kPatience = 30s;

Handler Ok(std::string body = "ok") {
  return Reply([body](const ServerRequest&) { return Response{.status = 200, .body = body}; });
}

// Clients that ask for big answers and never read them hold no handler:
// the status is still answered while they stay.
TEST(ServerHostileTest, NonReadingClientsHoldNoHandler) {
  // A write deadline far past the test's patience: only writes off the
  // handler threads leave one for the status.
  Server server({.handler_threads = 2, .write_timeout = 300s});
  server.Handle("GET", "/big", Ok(std::string(4 << 20, 'x')));
  server.Handle("GET", "/status", Ok("fine"));
  ASSERT_TRUE(server.Start());
  Fds held;
  for (int i = 0; i < 16; ++i) {
    int fd = HostileConnect(server.Port(), 4096);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    ASSERT_TRUE(
        SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  int fd = HostileConnect(server.Port());
  ASSERT_GE(fd, 0);
  held.fds.push_back(fd);
  ASSERT_TRUE(SendAll(fd, "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  Ending end = ReadToEnd(fd, kPatience);
  EXPECT_TRUE(end.closed);
  EXPECT_THAT(end.bytes, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(end.bytes, HasSubstr("\r\n\r\nfine"));
}

// A write the client does not take in time drops the connection, whether
// the handler sent its whole answer or streams it; a streaming handler's
// Write then fails.
TEST(ServerHostileTest, AStalledWriteDropsTheConnection) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "sent whole");
    std::promise<bool> write_failed;
    Server server({.handler_threads = 2, .write_timeout = 200ms});
    server.Handle("GET", "/big", [&](const ServerRequest&, ResponseWriter& w) {
      if (!stream) {
        (void)w.Send({.status = 200, .body = std::string(16 << 20, 'x')});
        return;
      }
      std::string piece(1 << 20, 'y');
      for (int i = 0; i < 64; ++i) {
        if (!w.Write(piece)) {
          write_failed.set_value(true);
          return;
        }
      }
      write_failed.set_value(false);
    });
    ASSERT_TRUE(server.Start());
    int fd = HostileConnect(server.Port(), 4096);
    ASSERT_GE(fd, 0);
    Fds held{{fd}};
    ASSERT_TRUE(SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (stream) {
      auto failed = write_failed.get_future();
      ASSERT_EQ(failed.wait_for(kPatience), std::future_status::ready);
      EXPECT_TRUE(failed.get());
    }
    // Nothing read: the server hangs up on a client that takes nothing.
    EXPECT_TRUE(WaitForHangUp(fd, kPatience));
  }
}

// A request whose body never comes, or stops after its first chunk, is cut
// off at the whole request's deadline, unanswered.
TEST(ServerHostileTest, ABodyThatNeverEndsIsCutOff) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a length and no body", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"half the body",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a')},
      {"one chunk, then silence",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
  };
  std::atomic<int> served{0};
  Server server({.read_header_timeout = 10s, .read_timeout = 300ms});
  server.Handle("POST", "/up", [&](const ServerRequest&, ResponseWriter& w) {
    ++served;
    (void)w.Send({.status = 200});
  });
  ASSERT_TRUE(server.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = HostileConnect(server.Port());
    ASSERT_GE(fd, 0);
    Fds held{{fd}};
    ASSERT_TRUE(SendAll(fd, c.bytes));
    Ending end = ReadToEnd(fd, kPatience);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.bytes, "");
  }
  EXPECT_EQ(served, 0);
}

// At the cap, a new client waits in the backlog; it is served as soon as
// one of those before it goes.
TEST(ServerHostileTest, OpenConnectionsAreCapped) {
  Server server({.max_connections = 3});
  server.Handle("GET", "/", Ok());
  ASSERT_TRUE(server.Start());
  Fds held;
  for (int i = 0; i < 3; ++i) {
    int fd = HostileConnect(server.Port());
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    // Each is taken (it is answered) and then kept open.
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(ReadUntilText(fd, "\r\n\r\nok", kPatience));
  }
  int late = HostileConnect(server.Port());
  ASSERT_GE(late, 0);
  Fds late_fd{{late}};
  ASSERT_TRUE(SendAll(late, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Not taken while the three stay.
  Ending early = ReadToEnd(late, 500ms);
  EXPECT_FALSE(early.closed);
  EXPECT_EQ(early.bytes, "");
  close(held.fds.back());
  held.fds.pop_back();
  Ending end = ReadToEnd(late, kPatience);
  EXPECT_TRUE(end.closed);
  EXPECT_THAT(end.bytes, StartsWith("HTTP/1.1 200 OK"));
}

// The admission check sees the head alone: a refused request is answered
// and closed without its body being waited for or read.
TEST(ServerHostileTest, AHeadRefusedByAdmitIsAnsweredBeforeItsBody) {
  std::atomic<int> served{0};
  Server server({.admit = [](const ServerRequest& head) -> std::optional<Response> {
    EXPECT_EQ(head.body, "");
    if (head.GetHeader("Authorization") == "Bearer right") return std::nullopt;
    return Response{.status = 401, .body = "unauthorized"};
  }});
  server.Handle("POST", "/up", [&](const ServerRequest& req, ResponseWriter& w) {
    ++served;
    (void)w.Send({.status = 200, .body = std::to_string(req.body.size())});
  });
  ASSERT_TRUE(server.Start());
  // A length under the body bound and one over it, which the parser finds
  // at the end of the head.
  for (size_t length : {size_t{1} << 20, size_t{33554000}}) {
    SCOPED_TRACE(length);
    int fd = HostileConnect(server.Port());
    ASSERT_GE(fd, 0);
    Fds held{{fd}};
    ASSERT_TRUE(SendAll(
        fd, fmt::format("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", length) +
                std::string(1000, 'a')));
    Ending end = ReadToEnd(fd, kPatience);
    EXPECT_TRUE(end.closed);
    EXPECT_THAT(end.bytes, StartsWith("HTTP/1.1 401 Unauthorized"));
    EXPECT_THAT(end.bytes, HasSubstr("Connection: close"));
  }
  int fd = HostileConnect(server.Port());
  ASSERT_GE(fd, 0);
  Fds held{{fd}};
  ASSERT_TRUE(SendAll(fd,
                      "POST /up HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer right\r\n"
                      "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
  Ending end = ReadToEnd(fd, kPatience);
  EXPECT_THAT(end.bytes, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(end.bytes, HasSubstr("\r\n\r\n5"));
  EXPECT_EQ(served, 1);
}

// Framing two readers could read differently is refused, and what follows
// it on the connection is never served as a request of its own.
TEST(ServerHostileTest, AmbiguousFramingIs400AndCloses) {
  const std::string smuggled = "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string status;
  } cases[] = {
      {"a coding that does not end in chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"chunked, then another coding",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"chunked twice",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400"},
      {"a coding on HTTP/1.0",
       "POST /up HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"no Host", "GET /up HTTP/1.1\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"two Host", "GET /up HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"HTTP/1.0 without Host", "GET /up HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
  };
  std::atomic<int> secret{0};
  Server server;
  server.HandlePrefix("", "/up", Ok());
  server.Handle("GET", "/secret", [&](const ServerRequest&, ResponseWriter& w) {
    ++secret;
    (void)w.Send({.status = 200});
  });
  ASSERT_TRUE(server.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = HostileConnect(server.Port());
    ASSERT_GE(fd, 0);
    Fds held{{fd}};
    ASSERT_TRUE(SendAll(fd, c.bytes));
    shutdown(fd, SHUT_WR);
    Ending end = ReadToEnd(fd, kPatience);
    EXPECT_TRUE(end.closed);
    EXPECT_THAT(end.bytes, StartsWith(c.status));
    // One answer only: one head, whose end is the only blank line.
    size_t blank = end.bytes.find("\r\n\r\n");
    EXPECT_NE(blank, std::string::npos);
    EXPECT_EQ(end.bytes.find("\r\n\r\n", blank + 1), std::string::npos) << end.bytes;
  }
  EXPECT_EQ(secret, 0);
}

// A listener that fails for good ends the accept loop, and its owner is
// told why, once.
TEST(ServerHostileTest, TheEndOfAcceptingIsReported) {
  std::promise<std::string> ended;
  std::atomic<int> calls{0};
  Server server({.on_accept_end = [&](const Error& why) {
    if (calls++ == 0) ended.set_value(why.Message());
  }});
  server.Handle("GET", "/", Ok());
  ASSERT_TRUE(server.Start());
  int fd = ListeningFd(server.Port());
  ASSERT_GE(fd, 0);
  // A listening socket shut down fails every accept from then on.
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
  EXPECT_THAT(got.get(), StartsWith(fmt::format("accept tcp 127.0.0.1:{}: ", server.Port())));
  server.Close();
  EXPECT_EQ(calls, 1);
}

// The child half of the descriptor-limit test: serves under a limit of 64
// descriptors with the connection cap the parent names, its log on stdout.
TEST(ServerChildProcess, Serve) {
  const char* cap = std::getenv("KV_NET_SERVE_CHILD");
  if (cap == nullptr) GTEST_SKIP() << "run by DescriptorExhaustionNeverSpins";
  rlimit lim{.rlim_cur = 64, .rlim_max = 64};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  base::SetLogOutput([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  Server server({.handler_threads = 2, .max_connections = std::strtoul(cap, nullptr, 10)});
  server.Handle("GET", "/ok", Ok());
  ASSERT_TRUE(server.Start());
  std::printf("port %d ready\n", server.Port());
  std::fflush(stdout);
  while (true) pause();
}

// With every descriptor taken by clients whose bodies never come, the
// server does not spin on accept, and serves again once they leave: at the
// default cap it never runs out, past it the accept backs off.
TEST(ServerHostileTest, DescriptorExhaustionNeverSpins) {
  struct Case {
    const char* name;
    const char* cap;
    bool runs_out;
  } cases[] = {{"the default cap", "0", false}, {"no cap below the limit", "1000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runs_out && kSanitizersNeedDescriptors) {
      std::printf("%s: not run under the sanitizers\n", c.name);
      continue;
    }
    setenv("KV_NET_SERVE_CHILD", c.cap, 1);
    TestChild child({"/proc/self/exe", "--gtest_filter=ServerChildProcess.Serve"});
    unsetenv("KV_NET_SERVE_CHILD");
    ASSERT_TRUE(child.Spawned());
    ASSERT_TRUE(child.ReadUntil(" ready")) << child.Output();
    int port = 0;
    ASSERT_EQ(std::sscanf(child.Output().c_str() + child.Output().find("port "), "port %d", &port),
              1)
        << child.Output();
    Fds held;
    for (int i = 0; i < 100; ++i) {
      int fd = HostileConnect(port);
      ASSERT_GE(fd, 0);
      held.fds.push_back(fd);
      ASSERT_TRUE(SendAll(fd, "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    }
    if (c.runs_out) {
      ASSERT_TRUE(child.ReadUntil("Too many open files")) << child.Output();
    }
    std::this_thread::sleep_for(500ms);  // past the first back-offs
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    long before = ProcessCpuTicks(child.Pid());
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(2s);
    long used = ProcessCpuTicks(child.Pid()) - before;
    // Under a tenth of one core over the window; a spinning accept takes it
    // all.
    EXPECT_LT(used, ticks_per_second * 2 / 10) << used << " ticks";
    // Logged once, not per failed accept.
    std::string out = child.Output();
    size_t first = out.find("Too many open files");
    if (first != std::string::npos) {
      EXPECT_EQ(out.find("Too many open files", first + 1), std::string::npos) << out;
    }
    for (int fd : held.fds) close(fd);
    held.fds.clear();
    int fd = HostileConnect(port);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    Ending end = ReadToEnd(fd, kPatience);
    EXPECT_THAT(end.bytes, StartsWith("HTTP/1.1 200 OK"));
  }
}

}  // namespace
}  // namespace kestrova::lib::net
