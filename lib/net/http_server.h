// Server is a small HTTP/1.1 server (over Boost.Beast, kept out of this
// header) for loopback listeners and unix-domain sockets. Handlers run on a
// small thread pool; each may answer at once or stream its response, every
// Write reaching the client before Write returns (server-sent events).
//
//   Server server({});
//   server.Handle("GET", "/health", Reply([](const ServerRequest&) {
//     return Response{.status = 200, .body = "ok"}; }));
//   RETURN_IF_ERROR(server.Start());   // then server.Port(), server.URL()
//
// Hostile clients are bounded: a request's head and body by read deadlines,
// each write by a deadline, the open connections by a cap below the
// descriptor limit, and an accept that fails for want of descriptors is
// retried after a back-off (5 ms doubling to 1 s) instead of at once.
// Framing follows HTTP/1.1: a Transfer-Encoding that does not end in
// chunked, or a missing or repeated Host, is answered 400 and closed.
//
// Routing: an exact path beats a prefix; among prefixes the longest wins. An
// unknown path answers 404, a known path with another method 405.
//
// Threading: register routes before Start(). Start, Shutdown and Close may be
// called from any thread but not concurrently with each other. Handlers run
// concurrently, up to `handler_threads` at once.
#ifndef KESTROVA_LIB_NET_HTTP_SERVER_H_
#define KESTROVA_LIB_NET_HTTP_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::lib::net {

// The credentials of a unix-socket peer (SO_PEERCRED).
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before '?'
  std::string query;   // after '?', without it
  std::vector<Header> headers;
  std::string body;
  std::string remote;                   // "127.0.0.1:port", or "unix" for a unix socket
  std::optional<PeerCredentials> peer;  // set on unix sockets
  // The body was over ServerOptions::max_body_bytes and is not read (see
  // ServerOptions::oversized_body_to_handler); `body` is then empty.
  bool body_too_large = false;

  std::optional<std::string> GetHeader(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// How a handler answers. Either Send a whole response (handed to the
// connection, which writes it while the handler's thread goes on), or
// WriteHead once and then Write pieces (sent chunked, each flushed before
// Write returns, or failed at the write deadline). A
// handler that writes nothing answers 200 with an empty body. Send and
// WriteHead refuse a header over 60 KiB (the answer is then 500 unless the
// handler sends another). A handler that throws answers 500, or, once its
// response has started, has it cut short and the connection closed.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Ends when the client goes away or the server closes; a streaming handler
  // watches it to stop.
  virtual const Context& Ctx() const = 0;
  virtual Status Send(const Response& response) = 0;
  virtual Status WriteHead(int status, const std::vector<Header>& headers) = 0;
  virtual Status Write(std::string_view chunk) = 0;
};

using Handler = std::function<void(const ServerRequest&, ResponseWriter&)>;

// A handler that returns its whole response.
Handler Reply(std::function<Response(const ServerRequest&)> fn);

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port; see Port()
  // Listen on this unix-domain socket path instead of TCP. A stale socket
  // file there is replaced; the socket is made 0600 unless told otherwise.
  std::string unix_socket;
  mode_t unix_socket_mode = 0600;
  int handler_threads = 4;
  // Time allowed for a request's headers to arrive (also the keep-alive idle
  // time); the connection is closed after it.
  std::chrono::milliseconds read_header_timeout{10000};
  // Time allowed for a whole request, head and body, counted from the
  // start of the wait for its head; the connection is closed after it.
  std::chrono::milliseconds read_timeout{60000};
  // Time allowed for each write of a response to reach the socket; a client
  // that stops reading is dropped after it. A handler's Send returns once
  // its response is handed over: only streamed writes wait for the client.
  std::chrono::milliseconds write_timeout{30000};
  // Connections served at once; further clients wait in the listen backlog
  // until one closes. 0: half the descriptor limit (RLIMIT_NOFILE).
  size_t max_connections = 0;
  // Request bodies above this are refused with 413, unless
  // oversized_body_to_handler: then the handler answers the request with
  // body_too_large set, and the connection closes after that answer.
  size_t max_body_bytes = 10 << 20;
  bool oversized_body_to_handler = false;
  // Request heads above this, and any one field over 60 KiB (what the
  // parser holds), are refused with 431; so are trailers of a chunked body
  // that outgrow this by 64 KiB.
  size_t max_header_bytes = 1 << 20;
  // Asked at the end of each request's head, before any body is read, on
  // the server's I/O thread (it must not block); `head` has no body yet. A
  // response refuses the request: it is sent, the connection closed and the
  // body never read. Empty: every head is admitted.
  std::function<std::optional<Response>(const ServerRequest& head)> admit;
  // Called once, on the server's thread, when accepting ends other than
  // through Shutdown or Close, with the cause; open connections are served
  // on, no new one is taken.
  std::function<void(Error)> on_accept_end;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Closes at once (see Close).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `method` empty matches every method.
  void Handle(std::string method, std::string path, Handler handler);
  void HandlePrefix(std::string method, std::string prefix, Handler handler);

  // Binds and starts serving.
  Status Start();
  // The bound TCP port (0 for a unix socket or before Start).
  int Port() const;
  // "http://127.0.0.1:<port>" ("http://localhost" for a unix socket).
  std::string URL() const;

  // Stops accepting, closes idle connections, lets in-flight requests
  // finish, then closes. When `ctx` ends first, the remaining connections
  // are closed, handler contexts cancelled, and the context's error returned
  // once the handlers have returned.
  Status Shutdown(const Context& ctx);
  // Closes every connection at once and waits for handlers to return.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_HTTP_SERVER_H_
