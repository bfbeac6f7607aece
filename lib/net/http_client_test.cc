/*
 * Drives Client end to end over loopback sockets and checks the status, headers, body and error
 * kind that come back. Tests on the bool-parameterized fixtures pass their options through Opts,
 * which selects the transport, so one test body holds both transports to the same result; the
 * Http1ClientTest cases fix the direct one or call its URL parser. Well-formed exchanges run
 * against the library's Server with handlers that record or echo what arrived, while odd, cut-off
 * or surplus replies come from small socket listeners that write given bytes. Connection reuse is
 * judged by comparing the peer addresses a handler saw or by counting accepts. Handlers and helper
 * threads share state with the test body, so declaration order and joins matter: a server has to
 * stop before the state its handlers use is destroyed.
 */
#include "lib/net/http_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/net/bounded_parser.h"
#include "lib/net/http1.h"
#include "lib/net/http_server.h"
#include "lib/net/test_child.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::net {
namespace {

using base::kCanceled;
using base::kDeadlineExceeded;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A one-shot signal between threads.
class Gate {
 public:
  // The flag is never cleared, so a WaitOpen that begins after Open still returns true at once; no
  // wake-up can be missed.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the time runs out with the gate still shut, so a signal that never comes
  // fails the test instead of hanging it. The predicate also absorbs spurious wake-ups.
  bool WaitOpen(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A handler that reports the request it saw.
struct Seen {
  // Guards requests, which handler threads append to while the test body reads. A test that walks
  // requests directly has to take this lock itself.
  std::mutex mu;
  std::vector<ServerRequest> requests;
  void Add(const ServerRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  // Returns a copy, so the caller can go on using it after the lock is gone. At least one request
  // must have been recorded, since back() on an empty vector is undefined. It is the caller's own
  // request only while requests are made one after another.
  ServerRequest Last() {
    std::lock_guard lock(mu);
    return requests.back();
  }
};

// Each test below runs twice: over libcurl, and over Http1Client
// (ClientOptions::direct_http1), which must behave the same.
class ModeTest : public ::testing::TestWithParam<bool> {
 protected:
  // Takes the options by value so that a test can name just the fields it cares about;
  // direct_http1 is overwritten with the test parameter whatever the caller put there.
  ClientOptions Opts(ClientOptions o = {}) const {
    o.direct_http1 = GetParam();
    return o;
  }
};
// Gives the instances readable names, such as Modes/ClientTest.TimeOuts/http1 in place of a bare
// index, so a failure shows which transport it came from.
std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "http1" : "libcurl";
}

class ClientTest : public ModeTest {
 protected:
  // GoogleTest builds a new fixture for each test, so each gets its own server and an empty
  // record. The handlers are in place before Start, and base_ is read after it, once the listening
  // port is known. If Start fails, the fatal assertion here keeps the test body from running.
  void SetUp() override {
    // Serves whatever method a test sends and reports it back in X-Method. The redirect test
    // relies on that to see which method was used after the client followed a redirect.
    server_.Handle("", "/echo", [this](const ServerRequest& r, ResponseWriter& w) {
      seen_.Add(r);
      (void)w.Send({.status = 200, .headers = {{"X-Method", r.method}}, .body = r.body});
    });
    // Answers with the request target as the server received it, so a client that rewrote the path
    // before sending would show up in the body.
    server_.HandlePrefix("", "/raw/", [this](const ServerRequest& r, ResponseWriter& w) {
      seen_.Add(r);
      (void)w.Send({.status = 200, .body = r.target});
    });
    // The gate opens before the wait begins, which tells a test that its request is in flight. The
    // wait is on the handler's own context rather than a plain sleep, so it can end before the 20
    // s are over.
    server_.Handle("GET", "/stall", [this](const ServerRequest&, ResponseWriter& w) {
      stall_entered_.Open();
      w.Ctx().WaitFor(std::chrono::seconds(20));
      (void)w.Send({.status = 200});
    });
    // The same 1000 bytes in two forms: one Send of the whole body, or, for ?chunked, a head
    // followed by ten writes of 100 bytes. In the second form the size isn't known when the head
    // goes out.
    server_.Handle("GET", "/big", [](const ServerRequest& r, ResponseWriter& w) {
      std::string body(1000, 'x');
      if (r.query == "chunked") {
        (void)w.WriteHead(200, {});
        for (int i = 0; i < 10; ++i) (void)w.Write(body.substr(0, 100));
      } else {
        (void)w.Send({.status = 200, .body = body});
      }
    });
    server_.HandlePrefix("", "/redirect/", [](const ServerRequest& r, ResponseWriter& w) {
      // /redirect/<status>/<target path>
      std::string rest = r.path.substr(std::string("/redirect/").size());
      // For /redirect/302/raw/x, rest is "302/raw/x" and slash is 3, giving status 302 and
      // Location "/raw/x". The path needs a slash after the status: without one, slash is npos and
      // the substr for Location throws.
      size_t slash = rest.find('/');
      int status = std::atoi(rest.substr(0, slash).c_str());
      (void)w.Send(
          {.status = status, .headers = {{"Location", rest.substr(slash)}}, .body = "moved"});
    });
    // Points back at itself, so a client that follows it stops only when its redirect policy says
    // so.
    server_.Handle("", "/loop", [](const ServerRequest&, ResponseWriter& w) {
      (void)w.Send({.status = 302, .headers = {{"Location", "/loop"}}});
    });
    ASSERT_TRUE(server_.Start());
    base_ = server_.URL();
  }

  Seen seen_;
  Gate stall_entered_;
  // Declared after what its handlers use, so it stops (and its handlers end)
  // before those are destroyed.
  Server server_;
  // Has no trailing slash; tests append paths that begin with one.
  std::string base_;
};

// These fixtures add nothing of their own and don't share the server of ClientTest: their tests
// start whatever peer they need. The separate names group the tests, and each name needs its own
// INSTANTIATE_TEST_SUITE_P at the end of the file to be run.
class ClientPoolTest : public ModeTest {};
class ClientStreamTest : public ModeTest {};
class ClientFailureTest : public ModeTest {};
class ClientProxyTest : public ModeTest {};
class ClientTlsTest : public ModeTest {};

// Pins both sides of the contract: the caller's headers arrive with their order and values, and
// headers a transport might add by itself stay out. One client serves all the cases, so a header
// left over from an earlier case could show up in a later one's absent list.
TEST_P(ClientTest, SendsHeadersExactlyAsGiven) {
  Client client(Opts());
  struct Case {
    std::string name;
    Request req;
    std::vector<Header> want;         // must arrive, in this order
    std::vector<std::string> absent;  // must not arrive
  };
  // Big enough to tempt libcurl into its own defaults for posts, an Expect: 100-continue header
  // and a form content type. The case that uses it fails if either one gets through.
  std::string large(200000, 'b');
  std::vector<Case> cases = {
      {"plain get adds nothing",
       {.url = base_ + "/echo"},
       {},
       {"Accept", "User-Agent", "Expect", "Content-Type"}},
      {"given order and case kept",
       {.url = base_ + "/echo",
        .headers = {{"X-B", "2"}, {"x-a", "1"}, {"Accept", "text/event-stream"}}},
       {{"X-B", "2"}, {"x-a", "1"}, {"Accept", "text/event-stream"}},
       {}},
      {"large post has no Expect or form type",
       {.method = "POST", .url = base_ + "/echo", .body = large},
       {{"Content-Length", "200000"}},
       {"Expect", "Content-Type", "Accept"}},
      {"empty value is sent",
       {.url = base_ + "/echo", .headers = {{"X-Empty", ""}}},
       {{"X-Empty", ""}},
       {}},
      {"caller's content type",
       {.method = "POST",
        .url = base_ + "/echo",
        .headers = {{"Content-Type", "application/json"}},
        .body = "{}"},
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}},
       {}},
  };
  // The echo handler ties the two ends together: the response body and X-Method show what the
  // client got back, and seen_ shows what the server read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Do(Context::Background(), c.req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.req.body);
    // Sent as X-Method and asked for as x-method, so this also relies on header lookup ignoring
    // case.
    EXPECT_EQ(res->GetHeader("x-method"), c.req.method);
    ServerRequest got = seen_.Last();
    EXPECT_EQ(got.body, c.req.body);
    // The wanted headers appear in the given order.
    size_t pos = 0;
    // pos is the index of the last match and the next search starts there, so a header that
    // arrived earlier than its predecessor isn't found. If the server saw Host, X-B, x-a, Accept,
    // pos goes 1, 2, 3. Other headers may stand in between.
    for (const Header& h : c.want) {
      auto it = std::find(got.headers.begin() + pos, got.headers.end(), h);
      ASSERT_NE(it, got.headers.end()) << h.name << ": " << h.value;
      pos = it - got.headers.begin();
    }
    for (const std::string& name : c.absent) {
      EXPECT_FALSE(got.GetHeader(name)) << name;
    }
  }
}

// One client, one connection, requests of every kind in a row: nothing of
// one request's method or body carries over to the next.
TEST_P(ClientTest, EachRequestOnAReusedHandleIsItsOwn) {
  // A body left over from the last request would be read from standard
  // input: the time-out makes that a failure rather than a hang.
  Client client(Opts({.timeout = std::chrono::seconds(10)}));
  struct Step {
    Request req;
    std::string want_method;  // as the server saw it
    std::string want_body;    // as the server saw it
  };
  const std::string u = base_ + "/echo";
  // The order is the point: requests with a body are followed by ones without, and HEAD sits
  // between two GETs, so a method or body setting that stuck to the handle would surface in the
  // very next step. The second DELETE, for instance, must arrive empty right after one that
  // carried "gone".
  const Step steps[] = {
      {{.method = "POST", .url = u, .body = "one"}, "POST", "one"},
      {{.url = u}, "GET", ""},
      {{.method = "HEAD", .url = u}, "HEAD", ""},
      {{.url = u}, "GET", ""},
      {{.method = "DELETE", .url = u, .body = "gone"}, "DELETE", "gone"},
      {{.method = "DELETE", .url = u}, "DELETE", ""},
      {{.method = "PUT", .url = u}, "PUT", ""},
      {{.method = "PATCH", .url = u, .body = "p"}, "PATCH", "p"},
      {{.url = u}, "GET", ""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.req.method + " " + st.req.body);
    auto res = client.Do(Context::Background(), st.req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    ServerRequest got = seen_.Last();
    EXPECT_EQ(got.method, st.want_method);
    EXPECT_EQ(got.body, st.want_body);
    EXPECT_EQ(res->body, st.req.method == "HEAD" ? "" : st.want_body);
  }
  // A new connection would come from another local port, so equal remote values show that every
  // step used the same connection. Without that, the steps would prove nothing about a reused
  // handle.
  std::lock_guard lock(seen_.mu);
  for (const ServerRequest& r : seen_.requests) EXPECT_EQ(r.remote, seen_.requests[0].remote);
}

// Requests that were in flight at once each leave their connection for
// the next ones: a second burst as wide as the first opens none.
TEST_P(ClientPoolTest, ABurstOfConcurrentRequestsKeepsItsConnections) {
  constexpr int kWide = 48;
  // This lock and the three variables after it are captured by reference in the handler. They are
  // declared before the server, so the server is destroyed first.
  std::mutex mu;
  std::condition_variable cv;
  // Never reset: after the first burst it stays at kWide or more, so handlers in the second burst
  // pass the wait at once.
  int inside = 0;
  std::set<std::string> remotes;
  // A handler blocks its thread until the whole burst has arrived. With fewer than kWide threads,
  // the last requests would have no thread to run on and the first ones would sit out their 10 s.
  Server server({.handler_threads = kWide + 2});
  server.Handle("GET", "/meet", Reply([&](const ServerRequest& r) {
                  std::unique_lock lock(mu);
                  remotes.insert(r.remote);
                  ++inside;
                  cv.notify_all();
                  // The first burst waits until all of it is in: it needs
                  // kWide connections at once.
                  cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= kWide; });
                  return Response{.status = 200};
                }));
  ASSERT_TRUE(server.Start());
  Client client(Opts());
  // The joins at the end of each round matter: all 48 requests of the first burst are finished,
  // and their connections idle, before the second burst begins.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kWide; ++i) {
      callers.emplace_back([&] {
        auto res = client.Do(Context::Background(), {.url = server.URL() + "/meet"});
        EXPECT_TRUE(res && res->status == 200);
      });
    }
    for (auto& t : callers) t.join();
  }
  std::lock_guard lock(mu);
  // The set collects peer addresses over both rounds. The first round needs 48 connections at
  // once, so any connection opened in the second would make the size 49 or more.
  EXPECT_EQ(remotes.size(), static_cast<size_t>(kWide));
}

// Both paths must come back byte for byte. A client that normalized the first would ask for
// /raw/b/c, and one that decoded the second would turn %2e%2e into two dots.
TEST_P(ClientTest, KeepsDotSegmentsAndReusesConnections) {
  Client client(Opts());
  for (const char* path : {"/raw/a/../b/./c", "/raw/%2e%2e/x?q=1"}) {
    auto res = client.Do(Context::Background(), {.url = base_ + path});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, path);
  }
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.requests.size(), 2u);
  EXPECT_EQ(seen_.requests[0].remote, seen_.requests[1].remote) << "connection not reused";
}

TEST_P(ClientTest, ConcurrentRequests) {
  Client client(Opts());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        // Unique for each request, since j stays below 100: thread 3, request 4 sends "304". An
        // answer handed to the wrong caller would therefore not match and would go uncounted; 8
        // threads of 10 requests make 80 matches.
        std::string body = std::to_string(i * 100 + j);
        auto res = client.Do(Context::Background(),
                             {.method = "POST", .url = base_ + "/echo", .body = body});
        if (res && res->body == body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST_P(ClientTest, CancelEndsStalledRequestPromptly) {
  Client client(Opts());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the structured binding cancel.
  std::thread canceller([&, cancel = cancel] {
    // Waits until the handler has the request, so the cancel strikes a transfer that is waiting
    // for its reply and not one that has yet to be sent.
    ASSERT_TRUE(stall_entered_.WaitOpen());
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(ctx, {.url = base_ + "/stall"});
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed assertion returns from the test, and destroying a
  // std::thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kCanceled)) << res.error().Message();
  EXPECT_THAT(res.error().Message(), HasSubstr("Get \"" + base_ + "/stall\""));
  // The stall lasts 20 s; the poll interval is 1 s. Well under either.
  EXPECT_LT(took, std::chrono::milliseconds(900));
}

// The client's own time limit and a context's deadline are told apart by error kind. The first
// gives kErrTimeout, the second kDeadlineExceeded and explicitly not kErrTimeout, even though both
// limits here are 200 ms against the same stalled handler.
TEST_P(ClientTest, TimeOuts) {
  {
    Client client(Opts({.timeout = std::chrono::milliseconds(200)}));
    auto res = client.Do(Context::Background(), {.url = base_ + "/stall"});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kErrTimeout)) << res.error().Message();
  }
  {
    Client client(Opts());
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto res = client.Do(ctx, {.url = base_ + "/stall"});
    cancel();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kDeadlineExceeded)) << res.error().Message();
    EXPECT_FALSE(res.error().Is(kErrTimeout));
  }
}

// A TCP listener that accepts and, per `mode`, closes at once or after
// sending a partial response.
class RawServer {
 public:
  // Good for a single connection, because the thread accepts once and then ends; a test that needs
  // another answer makes another RawServer. The listener is set up before the thread starts, so
  // Port() is valid as soon as the constructor returns.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ListenOnLoopback(4, port_);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request is read before the reply and the close. On Linux, closing a socket that still
      // holds unread input sends a reset, which could cost the client reply bytes already on their
      // way.
      char buf[4096];
      (void)read(c, buf, sizeof(buf));
      if (!reply_.empty()) (void)write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  // If no client ever connected, the thread is still blocked in accept. On Linux the shutdown
  // makes that call return with an error, after which the join can finish.
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

using lib::testing::RefusingPort;

TEST_P(ClientFailureTest, DistinguishesTransportFailures) {
  Client client(Opts());
  {
    // First case: a port that nobody accepts on. The message ending is pinned as well as the kind,
    // so both transports have to word the failure the same way.
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    auto res = client.Do(Context::Background(),
                         {.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/"});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kErrConnectionRefused)) << res.error().Message();
    EXPECT_FALSE(res.error().Is(kErrConnectionReset));
    EXPECT_THAT(res.error().Message(), ::testing::EndsWith("/\": connect: connection refused"));
  }
  struct Case {
    std::string name;
    std::string reply;
  };
  // In the first case the peer closes without sending a byte; in the second it promises 100 bytes
  // and sends the 5 of "short". Both count as kErrConnectionReset, so a cut-off body is never
  // returned as a complete one.
  for (const Case& c : std::vector<Case>{
           {"closed before any answer", ""},
           {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
       }) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.reply);
    auto res = client.Do(Context::Background(),
                         {.url = "http://127.0.0.1:" + std::to_string(raw.Port()) + "/"});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kErrConnectionReset)) << res.error().Message();
    EXPECT_FALSE(res.error().Is(kErrConnectionRefused));
  }
}

// A loopback listener whose thread hands each connection it accepts to
// `serve` and then closes it, counting connections.
class ConnectionLoop {
 public:
  // Connections are served one at a time on a single thread, so a second one waits in the listen
  // queue until serve returns. serve must leave the descriptor open, because the loop closes it
  // afterwards.
  explicit ConnectionLoop(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ListenOnLoopback(8, port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before serving, so by the time a client has its answer, Connections() already
        // includes the connection it came on.
        ++connections_;
        serve_(c);
        close(c);
      }
    });
  }
  // Ends a blocked accept, but the join still waits for a serve_ call in progress. Tests declare
  // their Client after the server, so the client and any connection it kept go first and a serve_
  // waiting for input sees the end of it.
  ~ConnectionLoop() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A listener that answers each connection's requests with `replies` in turn
// (one reply per request read) and then closes it, counting connections.
class ScriptServer {
 public:
  // Each connection starts again from the first reply, and an empty head from ReadRequestHead ends
  // the script early. With a single reply, the server closes right after the first request on each
  // connection, without announcing it in the headers. Bodies are not read, only heads.
  explicit ScriptServer(std::vector<std::string> replies)
      : replies_(std::move(replies)), loop_([this](int c) {
          for (const std::string& reply : replies_) {
            if (ReadRequestHead(c).empty()) break;
            (void)write(c, reply.data(), reply.size());
          }
        }) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(loop_.Port()) + "/"; }
  int Connections() const { return loop_.Connections(); }

 private:
  std::vector<std::string> replies_;
  ConnectionLoop loop_;  // last: stopped before what it serves with goes
};

// Reply shapes both paths read alike.
TEST_P(ClientFailureTest, ReadsEveryReplyShape) {
  struct Case {
    std::string name;
    std::string reply;
    std::string method;
    int want_status;
    std::string want_body;
  };
  // Each entry ends the body in a different way. The interim 100 has to be skipped to reach the
  // 200; without a length, the close marks the end; the chunks of 3 and 2 bytes join into "abcde".
  // For HEAD the length of 50 describes a body that isn't sent, so a client that went looking for
  // it would meet the close and fail.
  const std::vector<Case> cases = {
      {"interim 100 first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET", 200,
       "ok"},
      {"no length, ended by close", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end", "GET", 200,
       "until the end"},
      {"chunked",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST", 201, "abcde"},
      {"head has a length but no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", "HEAD",
       200, ""},
      {"http/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "GET", 404, "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, because some of these replies end with the connection
    // and none should affect the next.
    ScriptServer server({c.reply});
    Client client(Opts({.timeout = std::chrono::seconds(10)}));
    auto res = client.Do(Context::Background(), {.method = c.method, .url = server.URL()});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->body, c.want_body);
  }
}

// Asks `url` `times` times, each answer to be `body`, a moment apart, so
// what the server sent or did after a reply has arrived before the next.
void AskInTurn(const Client& client, const std::string& url, const std::string& body, int times) {
  for (int i = 0; i < times; ++i) {
    SCOPED_TRACE(i);
    auto res = client.Do(Context::Background(), {.url = url});
    // A fatal failure here returns from this helper only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, body);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A server that closes a kept connection after its reply: the next request
// goes on a new connection and succeeds.
TEST_P(ClientFailureTest, AKeptConnectionTheServerClosedIsNotUsed) {
  ScriptServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  Client client(Opts({.timeout = std::chrono::seconds(10)}));
  // The reply has a length and no Connection: close, so the client may keep the connection. The
  // pause between requests lets the server's close arrive, and the client has to notice it: three
  // answers, three connections.
  AskInTurn(client, server.URL(), "ok", 3);
  EXPECT_EQ(server.Connections(), 3);
}

// Beast's fields hold 64 KiB each: a reply with a longer field, or a head
// past 256 KiB, is an error, not an exception out of the read.
TEST(Http1ClientTest, AReplyHeadOrFieldOverItsBoundIsAnError) {
  // 70000 bytes is over the 65536 that a single field may hold, while the head as a whole stays
  // far below 256 KiB. These cases therefore test the field bound alone.
  const std::string big(70000, 'a');
  std::string many_fields;
  // The opposite case: each field is about 1 KB, well within its own bound, but 300 of them come
  // to roughly 302,000 bytes, over the 262144 allowed for a head.
  for (int i = 0; i < 300; ++i)
    many_fields += "X-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  struct Case {
    std::string name;
    std::string reply;
    bool ok;
  };
  // Trailers after the last chunk come under the same bounds as the head, so they get their own
  // cases. The final entry sits exactly at kMaxFieldBytes and must pass, which pins the limit as
  // inclusive.
  const std::vector<Case> cases = {
      {"a 70 KB value", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok",
       false},
      {"a 70 KB name", "HTTP/1.1 200 OK\r\nX-" + big + ": 1\r\nContent-Length: 2\r\n\r\nok", false},
      {"a 70 KB trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       false},
      {"a head over 256 KiB", "HTTP/1.1 200 OK\r\n" + many_fields + "Content-Length: 2\r\n\r\nok",
       false},
      {"trailers over 256 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + many_fields +
           "\r\n",
       false},
      {"a value at the bound",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMaxFieldBytes, 'c') +
           "\r\nContent-Length: 2\r\n\r\nok",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // send, not write: the client may leave before the whole reply is out.
    ConnectionLoop server([&c](int fd) {
      if (!ReadRequestHead(fd).empty())
        (void)send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
    });
    Client client({.timeout = std::chrono::seconds(10), .direct_http1 = true});
    auto res = client.Do(Context::Background(),
                         {.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/"});
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body, "ok");
    } else {
      ASSERT_FALSE(res);
      // One message serves an oversized field and an oversized head alike, and it quotes the head
      // bound: 256 * 1024 = 262144.
      EXPECT_THAT(res.error().Message(), HasSubstr("malformed reply: head over 262144 bytes"));
    }
  }
}

// A header that would start another line is refused before anything is
// sent, not passed on.
TEST(Http1ClientTest, RefusesHeadersThatBreakTheRequest) {
  ScriptServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  Client client({.direct_http1 = true});
  // Besides the line breaks, the list covers a NUL inside a value, a space in a name and an empty
  // name. The NUL value is built with an explicit length of 3, since a plain literal would stop
  // after "1".
  for (const Header& h : std::vector<Header>{{"X-A", "1\r\nX-Injected: 2"},
                                             {"X-A", "1\nX-Injected: 2"},
                                             {"X-A", "1\rX-Injected: 2"},
                                             {"X-A", std::string("1\0X", 3)},
                                             {"X A", "1"},
                                             {"", "1"}}) {
    SCOPED_TRACE(h.name + ": " + h.value);
    auto res = client.Do(Context::Background(), {.url = server.URL(), .headers = {h}});
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Message(), HasSubstr("invalid header"));
  }
  // A space in the method would split the request line into more parts than it may have, so the
  // method is checked as the headers are.
  auto bad_method = client.Do(Context::Background(), {.method = "GET /x", .url = server.URL()});
  ASSERT_FALSE(bad_method);
  // The server counts a connection as soon as it accepts one, so zero means that the refusals came
  // before connecting, not merely before writing.
  EXPECT_EQ(server.Connections(), 0);
}

// A lookup that does not come back: the connect time-out, or the Context,
// ends the request's wait for it.
TEST(Http1ClientTest, ALookupThatHangsEndsWithTheConnectTimeoutOrTheContext) {
  // Shared with the lookup threads, which outlive the request that waited.
  auto answer = std::make_shared<Gate>();
  // Replaces the name lookup with one that blocks until the gate opens, or for 20 s, and then
  // reports a temporary failure. The lambda holds its own reference to the gate, which keeps it
  // alive for lookup threads still inside after the test has ended.
  base::ScopedOverride lookup(NameLookupSeam(),
                              [answer](const char*, const char*, const addrinfo*, addrinfo**) {
                                answer->WaitOpen(std::chrono::seconds(20));
                                return EAI_AGAIN;
                              });
  const Request req{.url = "http://lookup-hangs.example/"};

  // The connect time-out has to cover the lookup as well as the TCP connect. Its 200 ms are far
  // below the 5 s bound checked afterwards, which in turn is far below the 20 s the lookup can
  // hang.
  Client quick({.connect_timeout = std::chrono::milliseconds(200), .direct_http1 = true});
  auto start = std::chrono::steady_clock::now();
  auto timed_out = quick.Do(Context::Background(), req);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kErrTimeout)) << timed_out.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A 60 s connect time-out lies beyond both the 20 s lookup and the 5 s bound, so only the
  // cancel, sent after about 100 ms, can end this request in time.
  Client patient({.connect_timeout = std::chrono::seconds(60), .direct_http1 = true});
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto canceled = patient.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(kCanceled)) << canceled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Lets the blocked lookup threads go now instead of leaving them to wait out their 20 s.
  answer->Open();
}

TEST(Http1ClientTest, ParsesOrigins) {
  struct Case {
    std::string url;
    std::optional<Http1Origin> want;
  };
  // The accepted URLs show what is kept and what is dropped. The host keeps its case, and an IPv6
  // address loses its brackets in host but not in authority. A missing port becomes 80 or 443 and
  // stays out of authority; the fragment goes, dot segments stay, and a bare query gains a leading
  // slash. Port 65536 is one past the largest valid one.
  const std::vector<Case> cases = {
      {"http://example.com", Http1Origin{false, "example.com", 80, "example.com", "/"}},
      {"https://Example.com:8443/a/../b?q=1#frag",
       Http1Origin{true, "Example.com", 8443, "Example.com:8443", "/a/../b?q=1"}},
      {"https://[::1]:9/x", Http1Origin{true, "::1", 9, "[::1]:9", "/x"}},
      {"http://h?x=1", Http1Origin{false, "h", 80, "h", "/?x=1"}},
      {"HTTPS://h/", Http1Origin{true, "h", 443, "h", "/"}},
      {"http://user:pw@h/", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://h:65536/", std::nullopt},
      {"http://h:8x/", std::nullopt},
      {"http://h/a b", std::nullopt},
      {"http://h/a\r\nX: 1", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http:///x", std::nullopt},
      {"ftp://h/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseHttp1Origin(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The presence check has passed, so this is a URL that was rejected as expected, and neither
    // optional holds anything to compare.
    if (!got) continue;
    EXPECT_EQ(got->tls, c.want->tls);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->authority, c.want->authority);
    EXPECT_EQ(got->target, c.want->target);
  }
}

// A listener on 127.0.0.1 whose accept queue is full, so it drops further
// SYNs and a connect to it hangs.
class DroppingListener {
 public:
  // Nothing ever calls accept on this socket. With a backlog of 0, a few unanswered connections
  // are enough to fill the queue, after which Linux ignores new connection attempts instead of
  // refusing them.
  DroppingListener() {
    fd_ = ListenOnLoopback(0, port_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    // Non-blocking sockets, since the later connects would hang just as the client's should; their
    // results don't matter. The descriptors stay open until the destructor, because closing them
    // early could make room in the queue.
    for (int i = 0; i < 4; ++i) {
      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers_.push_back(f);
    }
  }
  ~DroppingListener() {
    for (int f : fillers_) close(f);
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A connect to a listener that drops it hangs: the Context ends it, and so
// does the connect time-out.
TEST_P(ClientFailureTest, CancelAndTimeOutDuringConnect) {
  DroppingListener dropping;
  ASSERT_NE(dropping.Port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(dropping.Port()) + "/";
  {
    // The 20 s connect time-out can't fire before the context's 150 ms deadline, so the error must
    // be kDeadlineExceeded. The block after this one reverses the roles: a background context and
    // a 150 ms connect time-out must give kErrTimeout.
    Client client(Opts({.connect_timeout = std::chrono::seconds(20)}));
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
    auto start = std::chrono::steady_clock::now();
    auto res = client.Do(ctx, {.url = url});
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kDeadlineExceeded)) << res.error().Message();
    // The limit is below one second so that a client which noticed the deadline only at a 1 s poll
    // would fail here.
    EXPECT_LT(took, std::chrono::milliseconds(900));
  }
  {
    Client client(Opts({.connect_timeout = std::chrono::milliseconds(150)}));
    auto res = client.Do(Context::Background(), {.url = url});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kErrTimeout)) << res.error().Message();
  }
}

// "localhost" is 127.0.0.1 and ::1: with the first dropping connects (a
// full accept queue) and the second answering, the request goes through
// the second well before the connect time-out.
TEST_P(ClientFailureTest, AnAddressThatDropsConnectsDoesNotHoldUpTheNext) {
  DroppingListener dropping;
  ASSERT_NE(dropping.Port(), 0);
  // Bound to ::1 on the same port number as the dropping IPv4 listener, because the URL has room
  // for one port that applies to both addresses of localhost.
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  int only = 1;
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  b.sin6_port = htons(static_cast<uint16_t>(dropping.Port()));
  // A machine without IPv6 loopback can't run this scenario, so the test is skipped there instead
  // of failing.
  if (bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0 || listen(v6, 4) != 0) {
    close(v6);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  std::thread answer([v6] {
    int c = accept(v6, nullptr, nullptr);
    if (c < 0) return;
    (void)ReadRequestHead(c);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nvia6";
    (void)write(c, reply.data(), reply.size());
    close(c);
  });
  Client client(Opts({.connect_timeout = std::chrono::seconds(15)}));
  auto res = client.Do(Context::Background(),
                       {.url = "http://localhost:" + std::to_string(dropping.Port()) + "/"});
  // If the client never reached ::1, the thread is still blocked in accept and the join would
  // hang; the shutdown wakes it. All of this comes before the assertions, which could return
  // early.
  shutdown(v6, SHUT_RDWR);
  answer.join();
  close(v6);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "via6");
}

TEST_P(ClientTest, RedirectsFollowOnlyWhatThePolicyAllows) {
  {
    // With no redirect policy set, nothing is followed: the 302 is an ordinary response, with its
    // Location and body intact.
    Client client(Opts());
    auto res = client.Do(Context::Background(), {.url = base_ + "/redirect/302/echo"});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->GetHeader("Location"), "/echo");
    EXPECT_EQ(res->body, "moved");
  }
  {
    std::vector<std::pair<std::string, std::string>> asked;
    // The predicate receives absolute URLs: the server sends Location "/echo", and to arrives as
    // base_ + "/echo". The vector records each question, which lets the test check that one
    // redirect asks exactly once.
    Client client(Opts({.redirects = {.allow = [&](std::string_view from, std::string_view to) {
                          asked.emplace_back(from, to);
                          return to.ends_with("/echo");
                        }}}));
    auto res = client.Do(Context::Background(), {.url = base_ + "/redirect/301/echo"});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    // url names where the chain ended, not what the caller asked for.
    EXPECT_EQ(res->url, base_ + "/echo");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, base_ + "/redirect/301/echo");
    EXPECT_EQ(asked[0].second, base_ + "/echo");

    // Refused by the predicate: the 3xx comes back as it is.
    res = client.Do(Context::Background(), {.url = base_ + "/redirect/302/raw/x"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
  }
  Client all(Opts({.redirects = {.allow = [](auto, auto) { return true; }, .max_redirects = 3}}));
  struct Case {
    int status;
    std::string want_method;
    std::string want_body;
  };
  // For a POST, 303 and 302 turn the next request into a GET without a body, while 307 and 308
  // repeat the method and body. The echo handler shows both: after 302 the client sees GET and an
  // empty body, after 307 POST and "data".
  for (const Case& c : std::vector<Case>{
           {303, "GET", ""}, {302, "GET", ""}, {307, "POST", "data"}, {308, "POST", "data"}}) {
    SCOPED_TRACE(c.status);
    auto res = all.Do(Context::Background(),
                      {.method = "POST",
                       .url = base_ + "/redirect/" + std::to_string(c.status) + "/echo",
                       .headers = {{"Content-Type", "text/plain"}},
                       .body = "data"});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->GetHeader("X-Method"), c.want_method);
    EXPECT_EQ(res->body, c.want_body);
  }
  // The predicate always agrees, so max_redirects = 3 is what stops the loop. Running out of
  // redirects is an error, unlike a refusal by allow, which returns the 3xx itself.
  auto res = all.Do(Context::Background(), {.url = base_ + "/loop"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kErrTooManyRedirects)) << res.error().Message();
}

// A policy that refuses with an error ends the request with that error, for
// Do and Stream alike, and sees the chain's first URL and the count so far.
TEST_P(ClientTest, RedirectCheckRefusesWithItsError) {
  std::vector<std::tuple<std::string, std::string, int>> asked;
  Client client(Opts({.redirects = {.check = [&](std::string_view first, std::string_view to,
                                                 int followed) -> Status {
                        asked.emplace_back(first, to, followed);
                        // followed counts the redirects already taken. On /loop the check is
                        // called with 0, 1 and 2, and the third call refuses, so two redirects are
                        // followed and asked ends up with three entries.
                        if (followed >= 2) return base::Fail("stopped after 2 redirects");
                        return base::Ok();
                      }}}));
  auto res = client.Do(Context::Background(), {.url = base_ + "/redirect/302/echo"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_tuple(base_ + "/redirect/302/echo", base_ + "/echo", 0));

  // The lambda keeps appending for as long as the client lives, so the entry from the first
  // request has to go before the next count.
  asked.clear();
  res = client.Do(Context::Background(), {.url = base_ + "/loop"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "Get \"" + base_ + "/loop\": stopped after 2 redirects");
  ASSERT_EQ(asked.size(), 3u);
  // By the third call the chain has passed through several responses, but the check is still given
  // the URL it started from.
  EXPECT_EQ(std::get<0>(asked[2]), base_ + "/loop") << "the first URL of the chain";
  EXPECT_EQ(std::get<2>(asked[2]), 2);

  // Set by the head callback, which returns the assigned value, true, and so would let the
  // transfer continue. It has to stay false: the error comes back from Stream before any head is
  // delivered.
  bool head_seen = false;
  auto streamed = client.Stream(
      Context::Background(), {.url = base_ + "/loop"},
      [&](const Response&) { return head_seen = true; }, [](std::string_view) { return true; });
  ASSERT_FALSE(streamed);
  EXPECT_FALSE(head_seen) << "the refused 3xx is not handed on";
  EXPECT_NE(streamed.error().Message().find("stopped after 2 redirects"), std::string::npos);
}

TEST_P(ClientTest, BodyOverCapFails) {
  // One byte below the 1000 that /big sends. Both of its forms have to fail, including the one
  // written piece by piece, where the excess shows only as the body arrives.
  Client client(Opts({.max_body_bytes = 999}));
  for (const char* q : {"", "?chunked"}) {
    SCOPED_TRACE(q);
    auto res = client.Do(Context::Background(), {.url = base_ + "/big" + q});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kErrBodyTooLarge)) << res.error().Message();
  }
  // A cap equal to the body size passes, so the limit is inclusive.
  Client roomy(Opts({.max_body_bytes = 1000}));
  auto res = roomy.Do(Context::Background(), {.url = base_ + "/big?chunked"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body.size(), 1000u);
}

TEST_P(ClientStreamTest, ChunksArriveAsWrittenAndStopEndsTransfer) {
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  Gate handler_done;
  std::atomic<bool> saw_gone{false};
  // After what the handler uses: the connection's cancel can still wake it
  // once the test has seen handler_done, so the server must stop first.
  Server server;
  server.Handle("GET", "/events", [&](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    // Wakes the wait below when the connection's context ends. Taking mu before notifying closes a
    // gap: the context changes without this lock, so the notification could otherwise fall between
    // the predicate's check and the sleep, and be lost.
    auto wake = w.Ctx().OnDone([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    for (int i = 0; i < 100; ++i) {
      if (!w.Write("data: " + std::to_string(i) + "\n\n")) break;
      // The next event is written only once the client has seen this one.
      std::unique_lock lock(mu);
      // Event i needs acked to exceed i, so event 0 waits for one acknowledgement, event 1 for
      // two. This lockstep keeps two events from arriving in one chunk, which is why the test can
      // compare chunks one to one.
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return acked > i || w.Ctx().Done(); }))
        break;
      if (w.Ctx().Done()) break;
    }
    // The client stopped after three: the server notices it left.
    saw_gone = w.Ctx().WaitFor(std::chrono::seconds(10));
    // Opened after saw_gone is stored, so once the test gets past the gate it reads the final
    // value.
    handler_done.Open();
  });
  ASSERT_TRUE(server.Start());
  Client client(Opts());
  std::vector<std::string> chunks;
  int head_status = 0;
  auto res = client.Stream(
      Context::Background(), {.url = server.URL() + "/events"},
      [&](const Response& head) {
        head_status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        std::lock_guard lock(mu);
        // Runs on the client's side while the handler waits on the same mutex and condition. The
        // acknowledgement goes out even for the chunk that ends the stream, so the handler is
        // never left waiting for it.
        ++acked;
        cv.notify_all();
        // False on the third chunk, which stops the transfer. A stop asked for by the callback
        // counts as success, so Stream still returns the 200 response.
        return chunks.size() < 3;
      });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(res->GetHeader("content-type"), "text/event-stream");
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n", "data: 2\n\n"}));
  ASSERT_TRUE(handler_done.WaitOpen());
  EXPECT_TRUE(saw_gone);
}

TEST_P(ClientStreamTest, CancelWhileStreaming) {
  Server server;
  server.Handle("GET", "/events", [&](const ServerRequest&, ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    (void)w.Write("data: first\n\n");
    // Holds the response open, so the stream can't end by itself before the cancel does its work.
    w.Ctx().WaitFor(std::chrono::seconds(20));
  });
  ASSERT_TRUE(server.Start());
  Client client(Opts());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::string got;
  auto res = client.Stream(ctx, {.url = server.URL() + "/events"}, nullptr,
                           [&, cancel = cancel](std::string_view chunk) {
                             got += chunk;
                             cancel();  // from inside: the transfer ends at once
                             return true;
                           });
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kCanceled)) << res.error().Message();
  // The chunk in hand was delivered once and nothing followed. The callback returned true, so it
  // was the cancel that ended the transfer, and the result is an error even though a 200 head and
  // data had arrived.
  EXPECT_EQ(got, "data: first\n\n");
}

TEST_P(ClientProxyTest, EnvironmentProxyButNeverForLoopback) {
  Server proxy;
  std::string target;
  proxy.HandlePrefix("", "", [&](const ServerRequest& r, ResponseWriter& w) {
    target = r.target;
    (void)w.Send({.status = 200, .body = "via proxy"});
  });
  ASSERT_TRUE(proxy.Start());
  Server direct;
  direct.Handle("GET", "/x", Reply([](const ServerRequest&) {
                  return Response{.status = 200, .body = "direct"};
                }));
  ASSERT_TRUE(direct.Start());

  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  // An exemption inherited from the surrounding environment could send the first request past the
  // proxy, so both spellings are removed.
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  Client client(Opts());
  // Names under .invalid are reserved and don't resolve, so an answer can only have come through
  // the proxy.
  auto via = client.Do(Context::Background(), {.url = "http://service.example.invalid/x"});
  // HTTP_PROXY is still set here. The answer "direct" shows that a loopback address skips the
  // proxy without any NO_PROXY entry.
  auto loop = client.Do(Context::Background(), {.url = direct.URL() + "/x"});
  Client none(Opts({.proxy = ""}));
  auto refused = none.Do(Context::Background(), {.url = "http://service.example.invalid/x"});
  // Unset before the assertions, so that an early return can't leave the variable behind for later
  // tests in this process.
  unsetenv("HTTP_PROXY");

  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->body, "via proxy");
  // A proxy is sent the whole URL as the request target, not just the path, because it has to know
  // which host to reach.
  EXPECT_EQ(target, "http://service.example.invalid/x");
  ASSERT_TRUE(loop) << loop.error().Message();
  EXPECT_EQ(loop->body, "direct");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrResolve)) << refused.error().Message();
}

// A client's handles keep its options between requests: the environment's
// proxy is still the one of the moment, both ways.
TEST_P(ClientProxyTest, EnvironmentProxyOfTheMomentOnOneClient) {
  Server proxy;
  proxy.HandlePrefix("", "", [&](const ServerRequest&, ResponseWriter& w) {
    (void)w.Send({.status = 200, .body = "via proxy"});
  });
  ASSERT_TRUE(proxy.Start());
  // All four names start out unset, so the first request runs with no proxy at all, whatever the
  // surrounding environment holds.
  lib::testing::ScopedEnv env({{"HTTP_PROXY", std::nullopt},
                               {"http_proxy", std::nullopt},
                               {"NO_PROXY", std::nullopt},
                               {"no_proxy", std::nullopt}});
  // One client makes all four requests, with the environment changed in between. They must go: no
  // proxy and a failed lookup, through the proxy, exempted and a failed lookup again, and after
  // both are unset another failed lookup. A proxy setting kept from the second request would make
  // the third or fourth succeed.
  Client client(Opts());
  const Request req{.url = "http://service.example.invalid/x"};
  auto before = client.Do(Context::Background(), req);
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  auto via = client.Do(Context::Background(), req);
  // The entry is the parent domain, which covers service.example.invalid below it.
  setenv("NO_PROXY", "example.invalid", 1);
  auto excepted = client.Do(Context::Background(), req);
  unsetenv("NO_PROXY");
  unsetenv("HTTP_PROXY");
  auto after = client.Do(Context::Background(), req);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(kErrResolve)) << before.error().Message();
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_FALSE(excepted);
  EXPECT_TRUE(excepted.error().Is(kErrResolve)) << excepted.error().Message();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrResolve)) << after.error().Message();
}

// Makes a self-signed P-256 certificate and its key with openssl req.
void MakeSelfSigned(const std::string& cert, const std::string& key, const std::string& subject,
                    const std::string& alt_names) {
  // The -nodes flag leaves the key unencrypted, so s_server can load it without asking for a
  // passphrase. The alternative names are what the client's host check is measured against, which
  // is why callers choose them with care.
  TestChild gen({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", subject, "-addext",
                 "subjectAltName=" + alt_names});
  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(gen.Spawned());
  int st = gen.Wait();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The real openssl s_server as the TLS peer: the CA-file setting makes a
// self-signed server trusted; without it the failure is a TLS one.
TEST_P(ClientTlsTest, CaFileAndVerificationFailure) {
  testing::TempDir dir;
  std::string cert = (dir.Path() / "cert.pem").string();
  std::string key = (dir.Path() / "key.pem").string();
  ASSERT_NO_FATAL_FAILURE(MakeSelfSigned(cert, key, "/CN=localhost", "IP:127.0.0.1,DNS:localhost"));
  TestChild server(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
  ASSERT_TRUE(server.Spawned());
  // Port 0 lets the system choose a free port, which s_server then prints. The second read, up to
  // the newline, makes sure that all the digits have arrived before the line is taken apart.
  ASSERT_TRUE(server.ReadUntil("ACCEPT 127.0.0.1:")) << server.Output();
  ASSERT_TRUE(server.ReadUntil("\n"));
  std::string out = server.Output();
  std::string port = out.substr(out.find("127.0.0.1:") + 10);
  port = port.substr(0, port.find_first_of("\r\n"));
  std::string url = "https://127.0.0.1:" + port + "/";

  Client untrusted(Opts());
  auto bad = untrusted.Do(Context::Background(), {.url = url});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrTLS)) << bad.error().Message();

  // A self-signed certificate is its own issuer, so naming it as the CA file is enough for the
  // chain to verify.
  Client trusted(Opts({.ca_file = cert}));
  auto res = trusted.Do(Context::Background(), {.url = url});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("s_server"));

  // A certificate the roots trust but that names another host fails.
  std::string other_cert = (dir.Path() / "other.pem").string();
  std::string other_key = (dir.Path() / "other.key").string();
  ASSERT_NO_FATAL_FAILURE(
      MakeSelfSigned(other_cert, other_key, "/CN=other.example", "DNS:other.example"));
  TestChild other({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", other_cert, "-key",
                   other_key, "-www"});
  ASSERT_TRUE(other.Spawned());
  ASSERT_TRUE(other.ReadUntil("ACCEPT 127.0.0.1:")) << other.Output();
  ASSERT_TRUE(other.ReadUntil("\n"));
  std::string other_port = other.Output().substr(other.Output().find("127.0.0.1:") + 10);
  other_port = other_port.substr(0, other_port.find_first_of("\r\n"));
  Client misnamed(Opts({.ca_file = other_cert}));
  auto wrong_name =
      misnamed.Do(Context::Background(), {.url = "https://127.0.0.1:" + other_port + "/"});
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().Is(kErrTLS)) << wrong_name.error().Message();

  // A TLS peer that dies in the middle of a large upload: the request
  // fails rather than waiting on it.
  TestChild sink({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                  "-naccept", "1"});
  ASSERT_TRUE(sink.Spawned());
  ASSERT_TRUE(sink.ReadUntil("ACCEPT 127.0.0.1:")) << sink.Output();
  ASSERT_TRUE(sink.ReadUntil("\n"));
  out = sink.Output();
  port = out.substr(out.find("127.0.0.1:") + 10);
  port = port.substr(0, port.find_first_of("\r\n"));
  // The delay gives the upload time to get under way, so the peer goes away during the transfer
  // and not before it.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sink.Kill();
  });
  Client uploader(Opts({.timeout = std::chrono::seconds(20), .ca_file = cert}));
  // 64 << 20 is 64 MiB, far more than socket buffers hold, so the client is still writing when the
  // peer dies. Only failure is required, not a particular error kind, because the way the broken
  // connection shows up can vary.
  auto big = uploader.Do(Context::Background(), {.method = "POST",
                                                 .url = "https://127.0.0.1:" + port + "/",
                                                 .body = std::string(64 << 20, 'x')});
  killer.join();
  EXPECT_FALSE(big);
}

// A peer that answers and closes while a large body is still going out.
TEST_P(ClientFailureTest, APeerThatClosesDuringTheUploadEndsTheRequest) {
  ScriptServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  Client client(Opts({.timeout = std::chrono::seconds(10)}));
  auto res = client.Do(Context::Background(),
                       {.method = "POST", .url = server.URL(), .body = std::string(8 << 20, 'x')});
  // Both outcomes are accepted: the client may read the early 200, or its write may fail first
  // once the server has closed. What the test demands is that Do returns, and that a response, if
  // there is one, is the server's.
  if (res) {
    EXPECT_EQ(res->status, 200);
  }
}

// A TLS listener that answers each request with `reply` followed, in a
// TLS record of its own but the same TCP write, by `extra`: bytes no
// request asked for, which reach the client together with the answer.
class TlsExtraServer {
 public:
  TlsExtraServer(const std::string& cert, const std::string& key, std::string reply,
                 std::string extra)
      : reply_(std::move(reply)), extra_(std::move(extra)), ctx_(SSL_CTX_new(TLS_server_method())) {
    // Failures are reported with ADD_FAILURE because the fatal ASSERT macros return from the
    // function, which a constructor doesn't allow.
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "server certificate";
    }
    // Starts the accepting thread, which may call Serve at once; by now the context and both
    // strings are in place.
    loop_.emplace([this](int c) { Serve(c); });
  }
  ~TlsExtraServer() {
    // Joins the serving thread first, so no Serve call can still be using the context when it is
    // freed.
    loop_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(loop_->Port()) + "/"; }
  int Connections() const { return loop_->Connections(); }

 private:
  void Serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    // BIO_NOCLOSE leaves the descriptor open when the BIO is freed, since ConnectionLoop closes it
    // after Serve returns.
    BIO* sock = BIO_new_socket(c, BIO_NOCLOSE);
    // The buffering BIO collects the TLS records of the reply and the extra bytes until the flush,
    // so both leave together.
    BIO* out = BIO_push(BIO_new(BIO_f_buffer()), sock);
    // The socket BIO is used twice, as the read side and as the tail of the write chain, and
    // SSL_free releases both sides. The added reference balances the second release.
    BIO_up_ref(sock);  // read directly, written through the buffer
    SSL_set_bio(ssl, sock, out);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      // Looks for a complete request head in what has been read before reading more. The continue
      // goes back to that check, so a second request that came in with the first is answered
      // without another read. Only the head is removed, end + 4 bytes with its blank line, so
      // requests are expected to have no body.
      while (true) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          in.erase(0, end + 4);
          (void)SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
          (void)SSL_write(ssl, extra_.data(), static_cast<int>(extra_.size()));
          (void)BIO_flush(out);
          continue;
        }
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
    }
    // Frees the BIOs along with the connection, but not the socket itself.
    SSL_free(ssl);
  }

  std::string reply_;
  std::string extra_;
  SSL_CTX* ctx_;
  std::optional<ConnectionLoop> loop_;  // started once the context holds its certificate
};

// Bytes that arrived after a reply on a TLS connection, whether still in
// the socket or already read in along with the reply, end the connection:
// the next request never takes them for its answer. (libcurl takes them
// for it, so this is the direct path's own.)
TEST(Http1ClientTest, BytesAfterAReplyAreNeverTheNextAnswer) {
  testing::TempDir dir;
  std::string cert = (dir.Path() / "cert.pem").string();
  std::string key = (dir.Path() / "key.pem").string();
  ASSERT_NO_FATAL_FAILURE(MakeSelfSigned(cert, key, "/CN=127.0.0.1", "IP:127.0.0.1"));
  // Both parts are complete, valid responses, so a client that read on from the same connection
  // would accept "stale" as the answer to its second request.
  TlsExtraServer server(cert, key, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nanswer",
                        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
  Client client({.timeout = std::chrono::seconds(10), .ca_file = cert, .direct_http1 = true});
  AskInTurn(client, server.URL(), "answer", 2);
  // The first connection has to be given up after its reply. The server handles one connection at
  // a time, so the second request is answered only once the client has closed the first.
  EXPECT_EQ(server.Connections(), 2);
}

// Bool() yields false and true, which ModeName turns into libcurl and http1. A new parameterized
// fixture needs a line of its own here, or GoogleTest reports its tests as never instantiated.
INSTANTIATE_TEST_SUITE_P(Modes, ClientTest, ::testing::Bool(), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, ClientStreamTest, ::testing::Bool(), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, ClientPoolTest, ::testing::Bool(), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, ClientFailureTest, ::testing::Bool(), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, ClientProxyTest, ::testing::Bool(), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, ClientTlsTest, ::testing::Bool(), ModeName);

}  // namespace
}  // namespace kestrova::lib::net
