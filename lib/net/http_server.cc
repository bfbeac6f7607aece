#include "lib/net/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/net/accept_backoff.h"
#include "lib/net/bounded_parser.h"

namespace kestrova::lib::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using Strand = asio::strand<asio::io_context::executor_type>;

Handler Reply(std::function<Response(const ServerRequest&)> fn) {
  return
      [fn = std::move(fn)](const ServerRequest& req, ResponseWriter& w) { (void)w.Send(fn(req)); };
}

namespace {

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  Handler handler;
};

Response PlainText(int status, std::string body) {
  return Response{.status = status,
                  .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}},
                  .body = std::move(body)};
}

const Error kErrClosed("connection closed");

// A response header longer than Beast's fields hold (see BoundedParser),
// which Send and WriteHead refuse rather than throw from.
std::optional<std::string> OversizedField(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (h.name.size() > kMaxFieldBytes || h.value.size() > kMaxFieldBytes) {
      return fmt::format("response header {:.40} over {} bytes", h.name, kMaxFieldBytes);
    }
  }
  return std::nullopt;
}

}  // namespace

struct Conn;

struct ServerCore {
  ServerOptions options;
  std::vector<Route> routes;

  asio::io_context io{1};
  // Keeps io running while handlers may still hand it writes.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;
  std::unique_ptr<asio::thread_pool> pool;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
  int port = 0;
  bool started = false;
  bool stopped = false;

  // Handler contexts derive from this; cancelled on a forced close.
  Context base_ctx = Context::Background();
  base::CancelFunc cancel_all;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  int in_flight = 0;                      // guarded by mu
  bool shutting_down = false;             // guarded by mu

  // Accepting: paused at the connection cap, backed off after a want of
  // descriptors. Touched on the io thread only.
  size_t max_conns = 0;
  bool accept_paused = false;
  bool accept_ended = false;
  bool accept_logged = false;
  std::chrono::milliseconds accept_delay{0};
  std::optional<asio::steady_timer> accept_timer;

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
  void Accept();
  void AcceptUnix();
  void ArmAccept();
  // After an accept's completion: whether to arm the next one at once.
  bool AfterAccept(const error_code& ec);
  // A connection closed: accepting resumes when it paused at the cap.
  void ConnClosed();
  void AddConn(Socket sock, std::string remote, std::optional<PeerCredentials> peer);
  const Route* Find(const std::string& method, const std::string& path, bool* path_known) const;
  void CloseAll();
  void StopThreads();
};

struct Server::Impl : ServerCore {};

// One client connection. Everything touching the socket runs on `strand`;
// a handler thread hands its writes over and waits for them.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(ServerCore* s, Socket socket, std::string remote_address,
       std::optional<PeerCredentials> peer_credentials)
      : srv(s),
        strand(asio::make_strand(s->io)),
        sock(std::move(socket)),
        timer(strand),
        write_timer(strand),
        buf(HeadLimit(s->options) + kSlackBytes),
        remote(std::move(remote_address)),
        peer(peer_credentials) {}

  // What the read buffer holds past a whole head: enough for the reads
  // that complete one, while a chunked body's trailer, which no head limit
  // counts, ends with http::error::buffer_overflow instead of growing it.
  static constexpr size_t kSlackBytes = 64 << 10;
  static size_t HeadLimit(const ServerOptions& o) {
    return std::min<size_t>(o.max_header_bytes, UINT32_MAX);
  }

  ServerCore* srv;
  Strand strand;
  Socket sock;
  asio::steady_timer timer;        // the request's read deadlines
  asio::steady_timer write_timer;  // the write in progress
  beast::flat_buffer buf;
  std::optional<BoundedParser<true>> parser;
  std::string remote;
  std::optional<PeerCredentials> peer;

  // Strand state.
  bool reading = false;  // from the wait for a head until its request is whole
  std::chrono::steady_clock::time_point request_deadline;
  bool busy = false;
  bool closed = false;
  bool watching = false;  // a read that detects the peer leaving
  bool resume_after_watch = false;
  bool peer_gone = false;
  bool writing = false;
  // A handler's Send still being written, and what its handler's end
  // decided, applied once the write is done.
  bool send_pending = false;
  std::optional<bool> done_after_send;
  base::CancelFunc cancel_handler;
  // The head read, with the connection's own fields; the body joins it.
  std::shared_ptr<ServerRequest> head;

  void Start() {
    asio::dispatch(strand, [self = shared_from_this()] { self->ReadNext(); });
  }

  void ReadNext() {
    if (closed) return;
    if (srv->ShuttingDown()) return Close();
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(HeadLimit(srv->options)));
    parser->body_limit(srv->options.max_body_bytes);
    reading = true;
    auto now = std::chrono::steady_clock::now();
    request_deadline = now + srv->options.read_timeout;
    if (srv->options.read_timeout.count() <= 0)
      request_deadline = now + std::chrono::hours(24 * 365);
    auto header_wait = srv->options.read_header_timeout;
    if (header_wait.count() <= 0 || now + header_wait > request_deadline) {
      ArmReadTimer(request_deadline);
    } else {
      ArmReadTimer(now + header_wait);
    }
    http::async_read_header(
        sock, buf, *parser,
        asio::bind_executor(
            strand, [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); }));
  }

  // A request still being read when `at` comes is cut off, its connection
  // closed unanswered.
  void ArmReadTimer(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
      if (!ec && self->reading) self->Close();
    }));
  }

  // Runs one write of `op` under the write deadline: a client that does not
  // take the bytes in time loses its connection, which ends the write.
  void StartWrite(std::function<void(std::function<void(error_code)>)> op,
                  std::function<void(error_code)> done) {
    writing = true;
    if (srv->options.write_timeout.count() > 0) {
      write_timer.expires_after(srv->options.write_timeout);
      write_timer.async_wait(
          asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
            if (!ec && self->writing) self->Abort();
          }));
    }
    op(asio::bind_executor(strand,
                           [self = shared_from_this(), done = std::move(done)](error_code ec) {
                             self->writing = false;
                             self->write_timer.cancel();
                             done(ec);
                           }));
  }

  void OnHeader(error_code ec) {
    if (ec) return FailRead(ec);
    // What is left of the whole request's time goes to its body.
    ArmReadTimer(request_deadline);
    if (std::optional<std::string_view> bad = BadFraming()) {
      return ReplyAndClose(PlainText(400, fmt::format("400 Bad Request: {}", *bad)));
    }
    head = HeadRequest();
    if (srv->options.admit) {
      if (std::optional<Response> refused = srv->options.admit(*head)) {
        return ReplyAndClose(*refused);
      }
    }
    auto& req = parser->get();
    auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      StartWrite(
          [self = shared_from_this(), msg](auto done) {
            asio::async_write(self->sock, asio::buffer(*msg),
                              [done](error_code ec2, size_t) { done(ec2); });
          },
          [self = shared_from_this(), msg](error_code ec2) {
            if (ec2) return self->Close();
            self->ReadBody();
          });
      return;
    }
    ReadBody();
  }

  // Why the head's framing cannot be trusted, after RFC 9112: a body whose
  // end is not known (a transfer coding that does not end in chunked, or
  // any on HTTP/1.0) would be read as the next request; a missing or
  // repeated Host leaves the target's authority unknown.
  std::optional<std::string_view> BadFraming() const {
    const auto& req = parser->get();
    size_t hosts = req.count(http::field::host);
    if (hosts > 1) return "too many Host headers";
    if (hosts == 0 && req.version() >= 11) return "missing required Host header";
    std::vector<std::string> codings;
    auto [first, last] = req.equal_range(http::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
      std::string_view v = it->value();
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view one = v.substr(0, comma);
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        if (!one.empty()) codings.emplace_back(one);
      }
    }
    if (req.count(http::field::transfer_encoding) == 0) return std::nullopt;
    if (req.version() < 11) return "transfer coding on HTTP/1.0";
    if (codings.empty() || !beast::iequals(codings.back(), "chunked") || !parser->chunked())
      return "transfer coding does not end in chunked";
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (beast::iequals(codings[i], "chunked")) return "chunked applied twice";
    }
    return std::nullopt;
  }

  std::shared_ptr<ServerRequest> HeadRequest() const {
    const auto& msg = parser->get();
    auto req = std::make_shared<ServerRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    size_t q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    for (const auto& f : msg) {
      req->headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    req->remote = remote;
    req->peer = peer;
    return req;
  }

  void ReadBody() {
    http::async_read(
        sock, buf, *parser,
        asio::bind_executor(
            strand, [self = shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); }));
  }

  void FailRead(error_code ec) {
    if (ec == http::error::body_limit) {
      // The limit is found at the end of the head (a Content-Length over
      // it) or in a chunked body: the request line and fields are read.
      if (!head && parser && !parser->get().target().empty()) {
        // Found at the end of the head: the head's checks come first.
        if (std::optional<std::string_view> bad = BadFraming()) {
          return ReplyAndClose(PlainText(400, fmt::format("400 Bad Request: {}", *bad)));
        }
        head = HeadRequest();
        if (srv->options.admit) {
          if (std::optional<Response> refused = srv->options.admit(*head)) {
            return ReplyAndClose(*refused);
          }
        }
      }
      if (srv->options.oversized_body_to_handler && head) {
        return Dispatch(/*body_too_large=*/true);
      }
      return ReplyAndClose(PlainText(413, "http: request body too large\n"));
    }
    // A trailer too long for the buffer is a head too long too.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return ReplyAndClose(PlainText(431, "431 Request Header Fields Too Large"));
    }
    if (ec.category() == make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return ReplyAndClose(PlainText(400, "400 Bad Request"));
    }
    Close();
  }

  // Answers a request whose body is not read, then closes: the sending side
  // first, then, after what the client still sends is read and dropped for
  // a moment, the rest, so that the client's stack does not drop the
  // answer for a reset.
  void ReplyAndClose(const Response& r) {
    reading = false;
    timer.cancel();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    for (const Header& h : r.headers) res->insert(h.name, h.value);
    res->set(http::field::connection, "close");
    res->body() = r.body;
    res->prepare_payload();
    StartWrite(
        [self = shared_from_this(), res](auto done) {
          http::async_write(self->sock, *res, [res, done](error_code ec, size_t) { done(ec); });
        },
        [self = shared_from_this()](error_code ec) {
          if (ec) return self->Close();
          self->Linger();
        });
  }

  static constexpr std::chrono::milliseconds kLinger{500};
  static constexpr size_t kLingerBytes = 1 << 20;

  void Linger() {
    if (closed) return;
    error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
    timer.expires_after(kLinger);
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
      if (!ec) self->Close();
    }));
    Drop(0);
  }

  void Drop(size_t dropped) {
    auto scratch = std::make_shared<std::array<char, 16384>>();
    sock.async_read_some(asio::buffer(*scratch),
                         asio::bind_executor(strand, [self = shared_from_this(), scratch, dropped](
                                                         error_code ec, size_t n) {
                           if (ec || dropped + n > kLingerBytes) return self->Close();
                           self->Drop(dropped + n);
                         }));
  }

  void OnRequest(error_code ec);
  // Hands the request the parser holds to a handler thread; one whose body
  // was not read closes the connection after its answer.
  void Dispatch(bool body_too_large);
  // Runs the request's route on a handler thread; true when the connection
  // may carry another request.
  bool Serve(const ServerRequest& req, const Context& ctx, bool keep_alive, unsigned version);
  void OnHandlerDone(bool keep_alive);

  void Watch() {
    // A full buffer is not read into (prepare would throw): the next
    // request is read when this one is done.
    if (buf.size() + 4096 > buf.max_size()) return;
    watching = true;
    auto space = buf.prepare(4096);
    sock.async_read_some(
        space, asio::bind_executor(strand, [self = shared_from_this()](error_code ec, size_t n) {
          self->OnWatch(ec, n);
        }));
  }

  void OnWatch(error_code ec, size_t n) {
    watching = false;
    if (!ec) {
      buf.commit(n);  // the next request, pipelined: keep it for the parser
    } else if (ec != asio::error::operation_aborted) {
      peer_gone = true;
      if (cancel_handler) cancel_handler();
    }
    if (resume_after_watch) {
      resume_after_watch = false;
      if (peer_gone) return Close();
      ReadNext();
    }
  }

  // Closes with a reset: the bytes a client would not take are dropped, not
  // left queued behind the end of the stream.
  void Abort() {
    if (closed) return;
    error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
    Close();
  }

  void Close() {
    if (closed) return;
    closed = true;
    reading = false;
    timer.cancel();
    write_timer.cancel();
    error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
    if (cancel_handler) cancel_handler();
    {
      std::lock_guard lock(srv->mu);
      srv->conns.erase(shared_from_this());
      srv->cv.notify_all();
    }
    srv->ConnClosed();
  }

  // Runs the write `op` on the strand and waits for the completion it
  // reports (at most the write deadline).
  error_code RunOnStrand(std::function<void(std::function<void(error_code)>)> op) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::dispatch(strand, [self = shared_from_this(), op = std::move(op), done] {
      if (self->closed) {
        done->set_value(asio::error::not_connected);
        return;
      }
      self->StartWrite(op, [done](error_code ec) { done->set_value(ec); });
    });
    return fut.get();
  }

  // Hands the write `op` to the strand and returns: a handler's whole
  // response is written while its thread goes on.
  void PostWrite(std::function<void(std::function<void(error_code)>)> op) {
    asio::dispatch(strand, [self = shared_from_this(), op = std::move(op)] {
      if (self->closed) return;
      self->send_pending = true;
      self->StartWrite(op, [self](error_code ec) {
        self->send_pending = false;
        if (ec) self->Close();
        if (self->done_after_send) {
          bool again = *self->done_after_send;
          self->done_after_send.reset();
          self->OnHandlerDone(again);
        }
      });
    });
  }
};

namespace {

class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Conn> conn, Context ctx, bool head_only, bool keep_alive, unsigned version)
      : conn_(std::move(conn)),
        ctx_(std::move(ctx)),
        head_only_(head_only),
        keep_alive_(keep_alive),
        version_(version) {}

  const Context& Ctx() const override { return ctx_; }

  Status Send(const Response& r) override {
    if (started_) return base::Fail("response already started");
    RETURN_IF_ERROR(CheckFields(r.headers));
    started_ = true;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    for (const Header& h : r.headers) res->insert(h.name, h.value);
    NoteClose(res->base());
    res->keep_alive(keep_alive_);
    res->body() = r.body;
    if (!FindHeader(r.headers, "Content-Length")) res->prepare_payload();
    bool head_only = head_only_;
    conn_->PostWrite([c = conn_.get(), res, head_only](auto done) {
      if (head_only) {
        auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
        http::async_write_header(c->sock, *sr,
                                 [res, sr, done](error_code ec, size_t) { done(ec); });
      } else {
        http::async_write(c->sock, *res, [res, done](error_code ec, size_t) { done(ec); });
      }
    });
    return base::Ok();
  }

  Status WriteHead(int status, const std::vector<Header>& headers) override {
    if (started_) return base::Fail("response already started");
    RETURN_IF_ERROR(CheckFields(headers));
    started_ = true;
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(status));
    for (const Header& h : headers) res->insert(h.name, h.value);
    NoteClose(res->base());
    res->keep_alive(keep_alive_);
    chunked_ = !FindHeader(headers, "Content-Length") && !head_only_ && status != 204 &&
               status != 304 && version_ >= 11;
    // Without a length or chunking, the end of the body is the end of the
    // connection.
    if (!chunked_ && !FindHeader(headers, "Content-Length")) keep_alive_ = false;
    if (chunked_) res->chunked(true);
    return Result(conn_->RunOnStrand([c = conn_.get(), res](auto done) {
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
      http::async_write_header(c->sock, *sr, [res, sr, done](error_code ec, size_t) { done(ec); });
    }));
  }

  Status Write(std::string_view chunk) override {
    if (!started_) RETURN_IF_ERROR(WriteHead(200, {}));
    if (chunk.empty() || head_only_) return base::Ok();
    bool chunked = chunked_;
    return Result(conn_->RunOnStrand([c = conn_.get(), chunk, chunked](auto done) {
      auto cb = [done](error_code ec, size_t) { done(ec); };
      if (chunked) {
        asio::async_write(c->sock, http::make_chunk(asio::buffer(chunk.data(), chunk.size())), cb);
      } else {
        asio::async_write(c->sock, asio::buffer(chunk.data(), chunk.size()), cb);
      }
    }));
  }

  // After a handler threw: a 500 if nothing was sent yet, else the
  // connection ends with the response cut short, not made to look whole.
  void Abort() {
    if (!started_) {
      (void)Send(PlainText(500, "Internal Server Error\n"));
    } else {
      failed_ = true;
    }
  }

  // Completes the response; true when the connection may carry another. A
  // handler that answered nothing gets 200, or 500 when its answer was
  // refused.
  bool Finish() {
    if (!started_) {
      if (!Send(refused_ ? PlainText(500, "Internal Server Error\n") : Response{.status = 200}))
        return false;
    } else if (chunked_ && !failed_) {
      Status st = Result(conn_->RunOnStrand([c = conn_.get()](auto done) {
        asio::async_write(c->sock, http::make_chunk_last(),
                          [done](error_code ec, size_t) { done(ec); });
      }));
      if (!st) return false;
    }
    return keep_alive_ && !failed_;
  }

 private:
  Status CheckFields(const std::vector<Header>& headers) {
    if (auto bad = OversizedField(headers)) {
      refused_ = true;
      return base::Fail(*bad);
    }
    return base::Ok();
  }
  Status Result(error_code ec) {
    if (!ec) return base::Ok();
    failed_ = true;
    return base::Fail(Error::Wrap(kErrClosed, ec.message()));
  }
  void NoteClose(const http::fields& f) {
    auto c = f[http::field::connection];
    if (beast::iequals(c, "close")) keep_alive_ = false;
  }

  std::shared_ptr<Conn> conn_;
  Context ctx_;
  bool head_only_;
  bool keep_alive_;
  unsigned version_;
  bool started_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool refused_ = false;  // a head the handler asked for could not be sent
};

}  // namespace

void Conn::OnRequest(error_code ec) {
  if (ec) return FailRead(ec);
  Dispatch(/*body_too_large=*/false);
}

void Conn::Dispatch(bool body_too_large) {
  reading = false;
  timer.cancel();
  if (srv->ShuttingDown()) return Close();
  auto& msg = parser->get();
  std::shared_ptr<ServerRequest> req = head ? std::move(head) : HeadRequest();
  head.reset();
  req->body_too_large = body_too_large;
  if (!body_too_large) req->body = std::move(msg.body());
  bool keep_alive = !body_too_large && msg.keep_alive();
  unsigned version = msg.version() >= 11 ? 11 : 10;
  parser.reset();

  auto [ctx, cancel] = base::WithCancel(srv->base_ctx);
  cancel_handler = cancel;
  busy = true;
  {
    std::lock_guard lock(srv->mu);
    ++srv->in_flight;
  }
  Watch();
  asio::post(*srv->pool, [self = shared_from_this(), req, ctx = ctx, keep_alive, version] {
    bool again = false;
    try {
      again = self->Serve(*req, ctx, keep_alive, version);
    } catch (...) {
      // Nothing more can be said on this connection: it closes. Nothing
      // may leave a task of the pool, whose thread would end the process.
    }
    asio::dispatch(self->strand, [self, again] { self->OnHandlerDone(again); });
  });
}

bool Conn::Serve(const ServerRequest& req, const Context& ctx, bool keep_alive, unsigned version) {
  bool path_known = false;
  const Route* route = srv->Find(req.method, req.path, &path_known);
  Writer w(shared_from_this(), ctx, req.method == "HEAD", keep_alive, version);
  if (route == nullptr) {
    (void)w.Send(path_known ? PlainText(405, "Method Not Allowed\n")
                            : PlainText(404, "404 page not found\n"));
  } else {
    try {
      route->handler(req, w);
    } catch (...) {
      w.Abort();
    }
  }
  return w.Finish();
}

void Conn::OnHandlerDone(bool keep_alive) {
  if (send_pending) {
    done_after_send = keep_alive;
    return;
  }
  busy = false;
  if (cancel_handler) {
    cancel_handler();
    cancel_handler = nullptr;
  }
  {
    std::lock_guard lock(srv->mu);
    --srv->in_flight;
    srv->cv.notify_all();
  }
  if (!keep_alive || peer_gone || closed || srv->ShuttingDown()) return Close();
  if (watching) {
    resume_after_watch = true;
    error_code ignored;
    sock.cancel(ignored);
    return;
  }
  ReadNext();
}

void ServerCore::AddConn(Socket sock, std::string remote, std::optional<PeerCredentials> peer) {
  auto c = std::make_shared<Conn>(this, std::move(sock), std::move(remote), peer);
  {
    std::lock_guard lock(mu);
    if (shutting_down) return;
    conns.insert(c);
  }
  c->Start();
}

bool ServerCore::AfterAccept(const error_code& ec) {
  if (!ec) {
    accept_delay = std::chrono::milliseconds(0);
  } else {
    switch (ClassifyAcceptError(ec)) {
      case AcceptFailure::kRetry: break;
      case AcceptFailure::kBackOff: {
        // Re-armed at once, the accept would fail again at once: the
        // pending connection stays queued until a descriptor is free.
        accept_delay = NextAcceptBackoff(accept_delay);
        if (!accept_logged) {
          accept_logged = true;
          base::LogTagf("[http]", "accept: {}; retrying in {}ms", ec.message(),
                        accept_delay.count());
        }
        accept_timer.emplace(io);
        accept_timer->expires_after(accept_delay);
        accept_timer->async_wait([this](error_code tec) {
          if (tec || ShuttingDown()) return;
          ArmAccept();
        });
        return false;
      }
      case AcceptFailure::kEnd: {
        accept_ended = true;
        error_code ignored;
        std::string where = tcp_acceptor ? fmt::format("tcp {}:{}", options.host, port)
                                         : "unix " + options.unix_socket;
        if (tcp_acceptor) tcp_acceptor->close(ignored);
        if (unix_acceptor) unix_acceptor->close(ignored);
        Error why(fmt::format("accept {}: {}", where, ec.message()));
        base::LogTagf("[http]", "{}", why.Message());
        if (options.on_accept_end) options.on_accept_end(why);
        return false;
      }
    }
  }
  std::lock_guard lock(mu);
  if (conns.size() >= max_conns) {
    accept_paused = true;
    return false;
  }
  return true;
}

void ServerCore::ArmAccept() {
  if (tcp_acceptor) return Accept();
  AcceptUnix();
}

void ServerCore::ConnClosed() {
  {
    std::lock_guard lock(mu);
    if (!accept_paused || shutting_down || conns.size() >= max_conns) return;
    accept_paused = false;
  }
  asio::post(io, [this] {
    if (!accept_ended && !ShuttingDown()) ArmAccept();
  });
}

void ServerCore::Accept() {
  tcp_acceptor->async_accept([this](error_code ec, asio::ip::tcp::socket s) {
    if (ec == asio::error::operation_aborted || !tcp_acceptor->is_open()) return;
    if (!ec) {
      error_code e2;
      auto ep = s.remote_endpoint(e2);
      s.set_option(asio::ip::tcp::no_delay(true), e2);
      std::string remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
      AddConn(Socket(std::move(s)), std::move(remote), std::nullopt);
    }
    if (AfterAccept(ec)) Accept();
  });
}

void ServerCore::AcceptUnix() {
  unix_acceptor->async_accept([this](error_code ec, asio::local::stream_protocol::socket s) {
    if (ec == asio::error::operation_aborted || !unix_acceptor->is_open()) return;
    if (!ec) {
      std::optional<PeerCredentials> peer;
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peer = PeerCredentials{.uid = cred.uid, .gid = cred.gid, .pid = cred.pid};
      }
      AddConn(Socket(std::move(s)), "unix", peer);
    }
    if (AfterAccept(ec)) AcceptUnix();
  });
}

const Route* ServerCore::Find(const std::string& method, const std::string& path,
                              bool* path_known) const {
  const Route* best = nullptr;
  bool exact_seen = false;
  size_t best_len = 0;
  for (const Route& r : routes) {
    bool match = r.prefix ? path.starts_with(r.path) : path == r.path;
    if (!match) continue;
    *path_known = true;
    if (!r.method.empty() && r.method != method) continue;
    if (!r.prefix) {
      if (!exact_seen) best = &r;
      exact_seen = true;
    } else if (!exact_seen && (best == nullptr || r.path.size() > best_len)) {
      best = &r;
      best_len = r.path.size();
    }
  }
  return best;
}

void ServerCore::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    all.assign(conns.begin(), conns.end());
  }
  std::vector<std::future<void>> done;
  for (auto& c : all) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::dispatch(c->strand, [c, p] {
      c->Close();
      p->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

void ServerCore::StopThreads() {
  if (pool) pool->join();
  work.reset();
  io.stop();
  if (io_thread.joinable()) io_thread.join();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  impl_->base_ctx = ctx;
  impl_->cancel_all = cancel;
}

Server::~Server() { Close(); }

void Server::Handle(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void Server::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  impl_->routes.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

Status Server::Start() {
  Impl& s = *impl_;
  if (s.started) return base::Fail("server already started");
  s.max_conns = s.options.max_connections;
  if (s.max_conns == 0) {
    // Half the descriptor limit leaves the rest to everything else the
    // process opens while its clients are many.
    rlimit lim{};
    s.max_conns = 512;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      s.max_conns = std::max<size_t>(1, static_cast<size_t>(lim.rlim_cur) / 2);
    }
  }
  error_code ec;
  if (!s.options.unix_socket.empty()) {
    std::filesystem::path p = s.options.unix_socket;
    std::error_code fec;
    if (std::filesystem::is_socket(std::filesystem::symlink_status(p, fec))) {
      std::filesystem::remove(p, fec);
    }
    s.unix_acceptor.emplace(s.io);
    asio::local::stream_protocol::endpoint ep(s.options.unix_socket);
    s.unix_acceptor->open(ep.protocol(), ec);
    if (!ec) s.unix_acceptor->bind(ep, ec);
    if (ec)
      return base::Fail(fmt::format("listen unix {}: {}", s.options.unix_socket, ec.message()));
    if (chmod(s.options.unix_socket.c_str(), s.options.unix_socket_mode) != 0) {
      return base::Fail(fmt::format("chmod {}: {}", s.options.unix_socket, strerror(errno)));
    }
    s.unix_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return base::Fail(fmt::format("listen unix {}: {}", s.options.unix_socket, ec.message()));
    s.AcceptUnix();
  } else {
    auto addr = asio::ip::make_address(s.options.host, ec);
    if (ec) return base::Fail(fmt::format("listen tcp {}: bad address", s.options.host));
    asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(s.options.port));
    s.tcp_acceptor.emplace(s.io);
    s.tcp_acceptor->open(ep.protocol(), ec);
    if (!ec) s.tcp_acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.tcp_acceptor->bind(ep, ec);
    if (!ec) s.tcp_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return base::Fail(
          fmt::format("listen tcp {}:{}: {}", s.options.host, s.options.port, ec.message()));
    }
    s.port = s.tcp_acceptor->local_endpoint().port();
    s.Accept();
  }
  s.pool = std::make_unique<asio::thread_pool>(std::max(1, s.options.handler_threads));
  s.io_thread = std::thread([&s] {
    // An exception out of a completion handler ends run(); it is logged
    // and the loop goes on, so one connection cannot end the process. The
    // connection it came from is closed by its timer, or at shutdown.
    while (true) {
      try {
        s.io.run();
        return;
      } catch (const std::exception& e) {
        base::LogTagf("[http]", "server: {}", e.what());
      } catch (...) {
        base::Log("[http]", "server: unknown exception");
      }
    }
  });
  s.started = true;
  return base::Ok();
}

int Server::Port() const { return impl_->port; }

std::string Server::URL() const {
  if (!impl_->options.unix_socket.empty()) return "http://localhost";
  return fmt::format("http://{}:{}", impl_->options.host, impl_->port);
}

Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return base::Ok();
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
  }
  std::promise<void> closed;
  asio::post(s.io, [&s, &closed] {
    error_code ignored;
    if (s.tcp_acceptor) s.tcp_acceptor->close(ignored);
    if (s.unix_acceptor) s.unix_acceptor->close(ignored);
    if (s.accept_timer) s.accept_timer->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  if (!s.options.unix_socket.empty()) ::unlink(s.options.unix_socket.c_str());

  // Idle connections go now; busy ones close when their handler is done.
  {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(s.mu);
      all.assign(s.conns.begin(), s.conns.end());
    }
    for (auto& c : all) {
      asio::dispatch(c->strand, [c] {
        if (!c->busy) c->Close();
      });
    }
  }
  std::optional<Error> result;
  {
    auto reg = ctx.OnDone([&s] {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return (s.conns.empty() && s.in_flight == 0) || ctx.Done(); });
    if (!(s.conns.empty() && s.in_flight == 0)) result = ctx.Err().value_or(base::kCanceled);
    lock.unlock();
    reg.Stop();
  }
  if (result) {
    // Sockets first, so a handler woken by the cancel cannot still answer.
    s.CloseAll();
    s.cancel_all();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.in_flight == 0; });
  }
  s.StopThreads();
  s.stopped = true;
  if (result) return base::Fail(*result);
  return base::Ok();
}

void Server::Close() {
  if (!impl_->started || impl_->stopped) return;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  (void)Shutdown(ctx);
}

}  // namespace kestrova::lib::net
