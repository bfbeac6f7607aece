/*
 * Runs the WebSocket client against a real Beast server on loopback. Each test that needs a peer
 * builds its own Server and picks the peer's behaviour by the path it dials. The server works on
 * one background thread with blocking calls and handles one connection at a time, so a handler
 * that waits for the client holds up the whole loop. The tests therefore declare the client after
 * the server: it is destroyed first, its connection ends, and the join in the server's destructor
 * can finish.
 */
#include "lib/net/websocket.h"

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"

namespace kestrova::lib::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

// A WebSocket server on 127.0.0.1 whose behaviour is chosen by the path:
// /echo echoes (choosing v4 when offered), /refuse answers 403 without
// upgrading, /silent upgrades and sends nothing, /big sends a message of
// 64 KiB, /bye closes with 1000 "bye", /headers sends back the
// Authorization header it got.
class Server {
 public:
  // Port 0 lets the system pick a free port, which is read back below. This constructor also binds
  // and listens, so a client that dials before Loop reaches accept waits in the backlog instead of
  // being refused.
  Server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Started last, once the acceptor and port_ are ready, because Loop uses the members at once.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    // Must be set before the connect below: the woken accept checks it to tell this connection
    // from a client's.
    stopping_ = true;
    beast::error_code ec;
    // Wakes the accept with one last connection.
    tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void Loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      // The second check matters for the wake-up connection. It sends no request and stays open
      // until the destructor ends, so serving it would block in http::read while the destructor
      // waits in join.
      if (ec || stopping_) return;
      Serve(std::move(sock));
    }
  }
  // Owns the socket: every return closes the connection, so a handler that wants it kept open has
  // to block.
  void Serve(tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) return;
    std::string path(req.target());
    if (path == "/refuse") {
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"kind":"Status","code":403})";
      // Sets Content-Length from the body, which tells the client where the refusal's body ends.
      res.prepare_payload();
      http::write(sock, res, ec);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(sock));
    std::string offered(req[http::field::sec_websocket_protocol]);
    // Runs while accept builds the 101 response, and searches the whole offered list. For
    // "v5.channel.k8s.io, v4.channel.k8s.io" it picks v4 although v5 comes first; without a match
    // no subprotocol header is set.
    ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
      if (offered.find("v4.channel.k8s.io") != std::string::npos)
        res.set(http::field::sec_websocket_protocol, "v4.channel.k8s.io");
    }));
    // Takes the request already read above. The overload without it would wait for a second
    // handshake on the socket.
    ws.accept(req, ec);
    if (ec) return;
    ws.binary(true);
    if (path == "/echo") {
      for (;;) {
        beast::flat_buffer msg;
        ws.read(msg, ec);
        if (ec) return;
        ws.write(msg.data(), ec);
        if (ec) return;
      }
    } else if (path == "/silent") {
      beast::flat_buffer msg;
      ws.read(msg, ec);  // until the client goes
    } else if (path == "/big") {
      ws.write(asio::buffer(std::string(64 << 10, 'x')), ec);
      beast::flat_buffer msg;
      // Keeps the connection open after the write, so that the client's failure comes from the
      // size of the message and not from a dropped socket.
      ws.read(msg, ec);
    } else if (path == "/bye") {
      ws.close(websocket::close_reason(websocket::close_code::normal, "bye"), ec);
    } else if (path == "/headers") {
      ws.write(asio::buffer(std::string(req[http::field::authorization])), ec);
      beast::flat_buffer msg;
      ws.read(msg, ec);
    }
  }

  // Never run: only synchronous calls are made, so the context just backs the sockets. It is
  // declared before the acceptor, which needs it for its whole life.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(WebSocketTest, EchoesAndNegotiatesSubprotocol) {
  Server server;
  ASSERT_OK_AND_ASSIGN(
      auto ws, WebSocket::Dial(base::Context::Background(), server.URL("/echo"),
                               {.subprotocols = {"v5.channel.k8s.io", "v4.channel.k8s.io"}}));
  EXPECT_EQ(ws->Subprotocol(), "v4.channel.k8s.io");
  // The length is given because the data starts with a NUL, where the one-argument constructor
  // would stop: 1 + 5 + 1 = 7 bytes. The 0xff byte is not valid UTF-8, so the payload would not be
  // legal as a text message.
  std::string payload("\x00hello\xff", 7);
  ASSERT_OK(ws->Write(base::Context::Background(), payload));
  ASSERT_OK_AND_ASSIGN(WebSocketMessage m, ws->Read(base::Context::Background()));
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, payload);
}

TEST(WebSocketTest, SendsGivenHeaders) {
  Server server;
  ASSERT_OK_AND_ASSIGN(auto ws, WebSocket::Dial(base::Context::Background(), server.URL("/headers"),
                                                {.headers = {{"Authorization", "Bearer t0k"}}}));
  ASSERT_OK_AND_ASSIGN(WebSocketMessage m, ws->Read(base::Context::Background()));
  EXPECT_EQ(m.data, "Bearer t0k");
}

TEST(WebSocketTest, RefusedUpgradeKeepsStatusAndBody) {
  Server server;
  Response refusal;
  auto ws = WebSocket::Dial(base::Context::Background(), server.URL("/refuse"), {}, &refusal);
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(ws.error().Is(kErrUpgradeRefused)) << ws.error().Message();
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, R"({"kind":"Status","code":403})");
}

TEST(WebSocketTest, MessageOverTheCapFailsTheRead) {
  Server server;
  ASSERT_OK_AND_ASSIGN(auto ws, WebSocket::Dial(base::Context::Background(), server.URL("/big"),
                                                {.max_message_bytes = 1024}));
  // The server's message has 64 << 10 = 65536 bytes, far over the cap of 1024.
  auto m = ws->Read(base::Context::Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(kErrMessageTooLarge)) << m.error().Message();
  // The connection is gone with it.
  EXPECT_FALSE(ws->Write(base::Context::Background(), "x").has_value());
}

TEST(WebSocketTest, PeerCloseIsKnown) {
  Server server;
  ASSERT_OK_AND_ASSIGN(auto ws,
                       WebSocket::Dial(base::Context::Background(), server.URL("/bye"), {}));
  auto m = ws->Read(base::Context::Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(kErrWebSocketClosed)) << m.error().Message();
  EXPECT_THAT(m.error().Message(), HasSubstr("bye"));
}

TEST(WebSocketTest, ContextEndsAWaitingRead) {
  Server server;
  ASSERT_OK_AND_ASSIGN(auto ws,
                       WebSocket::Dial(base::Context::Background(), server.URL("/silent"), {}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Gives Read time to start waiting, so that the cancel normally meets a read in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto m = ws->Read(ctx);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(base::kCanceled)) << m.error().Message();
}

TEST(WebSocketTest, ReadAndWriteFromTwoThreads) {
  Server server;
  ASSERT_OK_AND_ASSIGN(auto ws,
                       WebSocket::Dial(base::Context::Background(), server.URL("/echo"), {}));
  constexpr int kMessages = 200;
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i)
      ASSERT_OK(ws->Write(base::Context::Background(), std::to_string(i)));
  });
  // The server echoes one message before it reads the next, so replies come back in the order
  // written and the i-th read must yield i.
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_OK_AND_ASSIGN(WebSocketMessage m, ws->Read(base::Context::Background()));
    EXPECT_EQ(m.data, std::to_string(i));
  }
  writer.join();
}

TEST(WebSocketTest, BadURLIsAnError) {
  // In turn: a scheme that is not WebSocket, no host, user info before the host, and an IPv6
  // bracket left open.
  for (const char* url : {"ftp://x/", "ws://", "ws://user@host/", "wss://[::1/"}) {
    EXPECT_FALSE(WebSocket::Dial(base::Context::Background(), url, {}).has_value()) << url;
  }
}

}  // namespace
}  // namespace kestrova::lib::net
