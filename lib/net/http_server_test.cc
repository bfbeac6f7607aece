/*
 * Drives a Server over real loopback and Unix-domain sockets and checks what comes back. Routing,
 * body caps and shutdown go through Client, while timeouts, pipelining and oversized heads use raw
 * sockets, where a test controls the bytes sent and can see the server close. Handlers run on
 * other threads than the test body, so what they share by reference is a Gate or an atomic. Tests
 * register their routes before Start, and the raw-socket ones mostly ask for "Connection: close"
 * so that the end of the reply shows up as EOF.
 */
#include "lib/net/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/net/http_client.h"
#include "lib/net/test_child.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::net {
namespace {

using ::testing::HasSubstr;

// A one-way latch between a handler and the test thread. It never closes again, so an Open that
// comes before the WaitOpen is not lost.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    // Set under the mutex: otherwise a waiter could read false, miss the notify and then sleep
    // until its timeout.
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when `d` passes with the gate still shut, so a broken test fails after ten
  // seconds instead of hanging. The predicate covers both spurious wake-ups and a gate that was
  // already open.
  bool WaitOpen(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Handler Text(std::string body) {
  // The body is captured by value because the handler runs long after this call's parameter is
  // gone.
  return Reply([body](const ServerRequest&) { return Response{.status = 200, .body = body}; });
}

// An exact route beats a prefix, the longer of two matching prefixes wins, and an empty method
// matches whatever method comes. A path known only under another method gives 405, an unknown one
// 404. For "/a/b/c?x=1" both prefixes fit and "/a/b/" is chosen, with the query playing no part in
// the match.
TEST(ServerTest, Routes) {
  Server server;
  server.Handle("GET", "/a", Text("exact a"));
  server.HandlePrefix("", "/a", Text("prefix a"));
  server.HandlePrefix("", "/a/b/", Text("prefix a/b"));
  server.Handle("POST", "/post", Text("posted"));
  ASSERT_TRUE(server.Start());
  EXPECT_GT(server.Port(), 0);
  Client client;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/a", 200, "exact a"},
           {"POST", "/a", 200, "prefix a"},  // exact route is GET only
           {"GET", "/a/x", 200, "prefix a"},
           {"GET", "/a/b/c?x=1", 200, "prefix a/b"},
           {"POST", "/post", 200, "posted"},
           {"GET", "/post", 405, "Method Not Allowed\n"},
           {"GET", "/nothing", 404, "404 page not found\n"},
       }) {
    // Names the failing row, since the assertions below are the same lines for all of them.
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = client.Do(Context::Background(), {.method = c.method, .url = server.URL() + c.path});
    // Must be an ASSERT: the lines below dereference `res`, which holds an error when the exchange
    // failed.
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

// The cap is inclusive: 100 bytes reach the handler, 101 are answered 413 without it.
TEST(ServerTest, RequestBodyOverCapIsRefused) {
  Server server({.max_body_bytes = 100});
  // Atomic because the handler increments it on a server thread while the test reads it on its
  // own.
  std::atomic<int> calls{0};
  server.Handle("POST", "/up", [&](const ServerRequest& r, ResponseWriter& w) {
    ++calls;
    (void)w.Send({.status = 200, .body = std::to_string(r.body.size())});
  });
  ASSERT_TRUE(server.Start());
  Client client;
  auto ok =
      client.Do(Context::Background(),
                {.method = "POST", .url = server.URL() + "/up", .body = std::string(100, 'a')});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "100");
  auto big =
      client.Do(Context::Background(),
                {.method = "POST", .url = server.URL() + "/up", .body = std::string(101, 'a')});
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->status, 413);
  // Still 1 after two requests, so the refused body never got as far as the handler.
  EXPECT_EQ(calls.load(), 1);
}

// With oversized_body_to_handler the handler decides what an over-cap body
// gets: it sees the head and no body, and the connection ends after it.
TEST(ServerTest, AnOverCapBodyCanBeTheHandlersToAnswer) {
  Server server({.max_body_bytes = 100, .oversized_body_to_handler = true});
  // The reply packs what the handler saw into one string: the X-Who value, a space, and the body
  // size. An over-cap request from "me" gives "me 0", which shows that headers arrive although the
  // body does not.
  server.Handle("POST", "/up", [&](const ServerRequest& r, ResponseWriter& w) {
    (void)w.Send({.status = r.body_too_large ? 400 : 200,
                  .body = r.GetHeader("X-Who").value_or("") + " " + std::to_string(r.body.size())});
  });
  ASSERT_TRUE(server.Start());
  Client client;
  auto big = client.Do(Context::Background(), {.method = "POST",
                                               .url = server.URL() + "/up",
                                               .headers = {{"X-Who", "me"}},
                                               .body = std::string(101, 'a')});
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body, "me 0");
  // On a kept-alive connection, body bytes left unread would be parsed as the start of the next
  // request, so this one has to close.
  EXPECT_EQ(big->GetHeader("Connection").value_or(""), "close");
  auto ok =
      client.Do(Context::Background(),
                {.method = "POST", .url = server.URL() + "/up", .body = std::string(100, 'a')});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  // This request carries no X-Who, so the text before the space is empty.
  EXPECT_EQ(ok->body, " 100");
}

// Returns a connected, blocking descriptor that the caller must close, or -1. A failed socket()
// ends up as -1 too, because connect() then fails on the bad descriptor.
int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// Reads until EOF or `d`; returns what arrived and whether EOF was seen.
std::pair<std::string, bool> ReadUntilEof(int fd, std::chrono::milliseconds d) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Recomputed on each pass, so data that trickles in cannot stretch the total wait beyond `d`
    // by more than rounding.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    // The floor of 1 matters: the deadline may pass after the loop test, and a negative timeout
    // would make poll wait forever. A timeout or an interrupted poll just goes back to the loop's
    // clock check.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    // A read error such as a connection reset counts as the end as well, so true means the
    // connection is over, not that it closed cleanly.
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<size_t>(n));
  }
  return {out, false};
}

TEST(ServerTest, SlowHeadersAreCutOff) {
  Server server({.read_header_timeout = std::chrono::milliseconds(200)});
  server.Handle("GET", "/", Text("hi"));
  ASSERT_TRUE(server.Start());
  int fd = ConnectTcp(server.Port());
  ASSERT_GE(fd, 0);
  // The blank line that ends a head is left out, so the server keeps waiting for more headers
  // until its 200 ms run out.
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  auto [got, eof] = ReadUntilEof(fd, std::chrono::seconds(5));
  close(fd);
  // The 5 second wait is far longer than the header timeout, so an EOF within it comes from the
  // server giving up.
  EXPECT_TRUE(eof);
  // The cut-off is silent: no error status is sent before the close.
  EXPECT_EQ(got, "");

  // A prompt request on a fresh connection is served.
  fd = ConnectTcp(server.Port());
  // With "Connection: close" the server ends the connection after replying; without it
  // ReadUntilEof would sit out its full 5 seconds and report no EOF.
  std::string full = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, full.data(), full.size()), static_cast<ssize_t>(full.size()));
  auto [reply, eof2] = ReadUntilEof(fd, std::chrono::seconds(5));
  close(fd);
  EXPECT_TRUE(eof2);
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nhi"));
}

// Sends `request` on a new connection, then ends the sending side; what
// came back before the server closed.
std::string Exchange(int port, const std::string& request) {
  int fd = ConnectTcp(port);
  // Failures come back as text that cannot match a status line, so the caller's matcher fails and
  // prints the reason.
  if (fd < 0) return "no connection";
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // otherwise SIGPIPE would end the whole test process. send may take only part of the data,
    // hence the running offset.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server answered and closed early
    off += static_cast<size_t>(n);
  }
  // Closes only the sending half: the server sees the end of input while the reply can still be
  // read.
  shutdown(fd, SHUT_WR);
  auto [reply, eof] = ReadUntilEof(fd, std::chrono::seconds(60));
  close(fd);
  // The prefix makes a StartsWith check fail for a reply that looked right but whose connection
  // never ended.
  return eof ? reply : "no end: " + reply;
}

// Small requests sent back to back fill the read buffer many times over:
// each is answered, and the connection ends with the last one's close.
TEST(ServerTest, APipelineLongerThanTheReadBufferIsAnsweredWhole) {
  Server server({.max_header_bytes = 4096});
  server.Handle("GET", "/", Text("hi"));
  ASSERT_TRUE(server.Start());
  const std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipeline;
  size_t sent = 0;
  // One request is 27 bytes, so the loop stops at 2593 of them (70011 bytes); with the closing
  // request below, `sent` is 2594.
  for (; pipeline.size() < 70000; ++sent) pipeline += one;
  pipeline += "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ++sent;
  int fd = ConnectTcp(server.Port());
  ASSERT_GE(fd, 0);
  // Sent from its own thread: the answers are read while it sends.
  std::thread sender([&] {
    // Sending everything before reading could deadlock: with unread replies filling the socket
    // buffers, the server would stop reading and this send would block.
    for (size_t off = 0; off < pipeline.size();) {
      ssize_t n = send(fd, pipeline.data() + off, pipeline.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  auto [reply, eof] = ReadUntilEof(fd, std::chrono::seconds(60));
  // Releases the sender if it is still blocked in send after a failed read; without it the join
  // could hang. The descriptor is closed only after the join, so the thread never uses a number
  // that has been reused.
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  size_t answered = 0;
  // Counts status lines. The ++at steps past the start of the last match, which find would
  // otherwise return again.
  for (size_t at = 0; (at = reply.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
    ++answered;
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(answered, sent);
}

// Beast's fields hold 64 KiB each: a longer field, or a head past
// max_header_bytes, is answered 431, and the server goes on serving.
TEST(ServerTest, OversizedHeadsAndFieldsAre431AndTheServerGoesOn) {
  // 204800 bytes, well above one 64 KiB field, so the single 70000-byte fields below run into the
  // field bound and not this one.
  Server server({.max_header_bytes = 200 << 10});
  // Any method and path lands here, and the reply is the length of the longest header value, which
  // shows whether a large value arrived whole.
  server.HandlePrefix("", "/", Reply([](const ServerRequest& r) {
                        size_t longest = 0;
                        for (const Header& h : r.headers)
                          longest = std::max(longest, h.value.size());
                        return Response{.status = 200, .body = std::to_string(longest)};
                      }));
  ASSERT_TRUE(server.Start());
  const std::string big(70000, 'a');
  // Each field is about 1 KB and fine by itself, but 300 of them pass 300000 bytes, so only the
  // total breaks a limit.
  std::string many_fields;
  for (int i = 0; i < 300; ++i)
    many_fields += fmt::format("X-{}: {}\r\n", i, std::string(1000, 'b'));
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // the reply's status line
  };
  const std::vector<Case> cases = {
      {"a 70 KB value", "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a 70 KB name", "GET / HTTP/1.1\r\nHost: x\r\nX-" + big + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a 70 KB trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " +
           big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a head over max_header_bytes", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"trailers over max_header_bytes",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
           many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a value at the bound",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(60 << 10, 'c') +
           "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Exchange(server.Port(), c.request);
    EXPECT_THAT(reply, ::testing::StartsWith(c.want));
    // Only the last case gets through to the handler. Its value is 60 << 10 = 61440 bytes, just
    // under 65536, and that number is the body.
    if (c.want.starts_with("HTTP/1.1 200 ")) {
      EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n61440"));
    }
    // Runs after each case on a new connection, so a server brought down by one request is noticed
    // under that case's name.
    EXPECT_THAT(Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

// A handler that throws, or asks for a header the serializer cannot hold,
// answers 500 or cuts its response short; the server goes on.
TEST(ServerTest, AHandlerThatThrowsOrSendsAnOversizedHeaderDoesNotEndTheServer) {
  Server server;
  server.Handle("GET", "/throw", [](const ServerRequest&, ResponseWriter&) {
    // Nothing has been written yet, so the server can still turn the exception into a complete
    // 500.
    throw std::runtime_error("handler failed");
  });
  server.Handle("GET", "/big-header", Reply([](const ServerRequest&) {
                  return Response{.status = 200, .headers = {{"X-Big", std::string(70000, 'a')}}};
                }));
  server.Handle("GET", "/big-stream-header", [](const ServerRequest&, ResponseWriter& w) {
    // The body is written only if the head was accepted. An oversized header fails before anything
    // is sent, which leaves room for the 500 the test expects.
    if (w.WriteHead(200, {{"X-Big", std::string(70000, 'a')}})) (void)w.Write("unseen");
  });
  server.Handle("GET", "/throw-mid-stream", [](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {});
    (void)w.Write("part");
    // The 200 head is already out and the status cannot be changed any more; the only way left to
    // signal failure is to end the body early.
    throw std::runtime_error("handler failed");
  });
  server.Handle("GET", "/ok", Text("ok"));
  ASSERT_TRUE(server.Start());
  Client client;
  for (const char* path : {"/throw", "/big-header", "/big-stream-header"}) {
    SCOPED_TRACE(path);
    auto res = client.Do(Context::Background(), {.url = server.URL() + path});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Internal Server Error\n");
    // A normal request after each failing one checks that neither the server nor this client is
    // left unusable.
    auto ok = client.Do(Context::Background(), {.url = server.URL() + "/ok"});
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->body, "ok");
  }
  // A chunked body that stops without its last chunk is no whole answer.
  EXPECT_FALSE(client.Do(Context::Background(), {.url = server.URL() + "/throw-mid-stream"}));
  auto ok = client.Do(Context::Background(), {.url = server.URL() + "/ok"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "ok");
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Server server;
  // Echoing the path makes each reply tell which request it belongs to.
  server.HandlePrefix("GET", "/", Reply([](const ServerRequest& r) {
                        return Response{.status = 200, .body = r.path};
                      }));
  ASSERT_TRUE(server.Start());
  int fd = ConnectTcp(server.Port());
  // Both requests go out in a single write, so the second is sent without waiting for the first
  // answer.
  std::string two =
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n";
  ASSERT_EQ(write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  auto [reply, eof] = ReadUntilEof(fd, std::chrono::seconds(5));
  close(fd);
  EXPECT_TRUE(eof);
  // Searching with the blank line in front finds the path only where a body starts.
  size_t one = reply.find("\r\n\r\n/one");
  size_t second = reply.find("\r\n\r\n/two");
  EXPECT_NE(one, std::string::npos) << reply;
  EXPECT_NE(second, std::string::npos) << reply;
  EXPECT_LT(one, second);
}

TEST(ServerTest, StreamsToHttp10ClientWithoutChunking) {
  // HTTP/1.0 has no chunked coding, so a body of unknown length is ended by closing the
  // connection. The two writes must therefore appear joined and bare as "one two", with EOF after
  // them although the request did not ask for a close.
  Server server;
  server.Handle("GET", "/s", [](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/plain"}});
    (void)w.Write("one ");
    (void)w.Write("two");
  });
  ASSERT_TRUE(server.Start());
  int fd = ConnectTcp(server.Port());
  std::string req = "GET /s HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  auto [reply, eof] = ReadUntilEof(fd, std::chrono::seconds(5));
  close(fd);
  EXPECT_TRUE(eof);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\none two"));
  EXPECT_THAT(reply, ::testing::Not(HasSubstr("chunked")));
}

TEST(ServerPeerTest, ServerSentEventsReachCurlOneByOne) {
  Server server;
  constexpr int kEvents = 3;
  // One gate per event keeps handler and test in lockstep. The handler writes event 0 and blocks
  // on seen[0]; the test reads it, checks that "data: 1" is absent and opens the gate; only then
  // is event 1 written. A server that held events back would stall at the first one.
  Gate seen[kEvents];
  // The handler only records a timeout here; the test thread asserts on it after curl has ended.
  std::atomic<bool> all_seen_in_time{true};
  server.Handle("GET", "/sse", [&](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
    for (int i = 0; i < kEvents; ++i) {
      (void)w.Write(fmt::format("event: tick\ndata: {}\n\n", i));
      // The stream stays open until curl has shown this event.
      if (!seen[i].WaitOpen()) all_seen_in_time = false;
    }
  });
  ASSERT_TRUE(server.Start());
  // The real curl, its output read as it comes.
  TestChild curl({"curl", "-sS", "-N", "--max-time", "30", server.URL() + "/sse"});
  ASSERT_TRUE(curl.Spawned());
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(curl.ReadUntil(fmt::format("data: {}\n\n", i))) << curl.Output();
    // Nothing of the next event exists yet.
    EXPECT_EQ(curl.Output().find(fmt::format("data: {}", i + 1)), std::string::npos);
    // Opened only after the absence check above, since the next event may arrive at once.
    seen[i].Open();
  }
  // A wait status, to be decoded with the W* macros. Exit code 0 means curl took the stream as
  // properly ended, not cut off.
  int st = curl.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(all_seen_in_time);
  EXPECT_EQ(curl.Output(),
            "event: tick\ndata: 0\n\nevent: tick\ndata: 1\n\nevent: tick\ndata: 2\n\n");
}

TEST(ServerTest, UnixSocketReportsPeerCredentials) {
  testing::TempDir dir;
  std::string path = (dir.Path() / "s.sock").string();
  testing::WriteFile(path, "stale");  // not a socket: must not be removed
  {
    Server blocked({.unix_socket = path});
    // Start has to fail here and leave the file alone.
    EXPECT_FALSE(blocked.Start());
  }
  std::filesystem::remove(path);

  Server server({.unix_socket = path});
  server.Handle("GET", "/who", Reply([](const ServerRequest& r) {
                  // `peer` is optional; the 500 keeps a request without credentials from
                  // dereferencing nothing.
                  if (!r.peer) return Response{.status = 500};
                  return Response{
                      .status = 200,
                      .body = fmt::format("{} {} {}", r.peer->uid, r.peer->pid, r.remote)};
                }));
  ASSERT_TRUE(server.Start());
  // Mode 0600, so only the owning user can connect. The mask drops bits such as set-uid from the
  // comparison.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Client client({.unix_socket = path});
  // The connection goes to the socket path given to Client; the host in the URL does not pick the
  // server.
  auto res = client.Do(Context::Background(), {.url = "http://localhost/who"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  // Client and server share this process, so the peer's uid and pid are the test's own.
  EXPECT_EQ(res->body, fmt::format("{} {} unix", getuid(), getpid()));
  ASSERT_TRUE(server.Shutdown(Context::Background()));
  // Shutdown removes the socket file that Start created.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServerTest, GracefulShutdownWaitsForInFlightRequest) {
  Server server;
  // `entered` tells the test that the request is inside the handler; `release` holds it there
  // while shutdown is under way.
  Gate entered, release;
  server.Handle("GET", "/slow", [&](const ServerRequest&, ResponseWriter& w) {
    entered.Open();
    release.WaitOpen();
    (void)w.Send({.status = 200, .body = "finished"});
  });
  server.Handle("GET", "/quick", Text("quick"));
  ASSERT_TRUE(server.Start());
  std::string url = server.URL();
  // This client's connection stays open, idle: it must not hold shutdown up.
  Client other;
  ASSERT_TRUE(other.Do(Context::Background(), {.url = url + "/quick"}));
  Client client;
  // Do blocks until the handler is released, so it needs a thread of its own.
  auto pending = std::async(
      std::launch::async, [&] { return client.Do(Context::Background(), {.url = url + "/slow"}); });
  // Without this wait Shutdown could begin before the slow request arrived, and there would be
  // nothing in flight to wait for.
  ASSERT_TRUE(entered.WaitOpen());
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
  // `ctx = ctx` gives the closure its own copy. The 10 second deadline leaves ample time, so
  // Shutdown should end by draining and not by expiry.
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { return server.Shutdown(ctx); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "shutdown did not wait for the request";
  // New connections are no longer accepted.
  auto refused = other.Do(Context::Background(), {.url = url + "/quick"});
  // Neither the client's idle connection nor a new one gets an answer once shutdown has begun.
  EXPECT_FALSE(refused);
  // Must come before both get() calls below, which wait for the handler to finish.
  release.Open();
  auto res = pending.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "finished");
  EXPECT_TRUE(shutdown.get());
  cancel();
}

TEST(ServerTest, ShutdownDeadlineCancelsHandlers) {
  Server server;
  Gate entered;
  std::atomic<bool> handler_cancelled{false};
  server.Handle("GET", "/forever", [&](const ServerRequest&, ResponseWriter& w) {
    entered.Open();
    // Waits for the request's context to be cancelled, 20 seconds at most; true means the
    // cancellation came first.
    handler_cancelled = w.Ctx().WaitFor(std::chrono::seconds(20));
  });
  ASSERT_TRUE(server.Start());
  Client client;
  auto pending = std::async(std::launch::async, [&] {
    return client.Do(Context::Background(), {.url = server.URL() + "/forever"});
  });
  ASSERT_TRUE(entered.WaitOpen());
  // 100 ms is far less than the handler's 20 seconds, so the deadline is sure to pass while the
  // request is active.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto st = server.Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded)) << st.error().Message();
  // Read straight after Shutdown returns, so this also requires Shutdown to have waited for the
  // cancelled handler to store its result.
  EXPECT_TRUE(handler_cancelled);
  auto res = pending.get();
  // The handler never wrote a response, and the client must see an error, not an empty success.
  EXPECT_FALSE(res);
}

}  // namespace
}  // namespace kestrova::lib::net
