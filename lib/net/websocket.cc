/*
 * Gives blocking dial, read, write and close calls over an asynchronous Beast stream that runs on
 * one I/O thread per connection. Dial parses the URL, prepares TLS, starts the thread and runs the
 * connection's set-up there as a coroutine. Each blocking call hands its operation to Impl::await,
 * which posts it to that thread and waits for it to complete. Operations on the stream run only on
 * the I/O thread, so it needs no lock; the broken flag is atomic because callers use it too.
 */
#include "lib/net/websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace kestrova::lib::net {

const Error kErrWebSocketClosed("websocket closed");
const Error kErrMessageTooLarge("websocket message too large");
const Error kErrUpgradeRefused("websocket upgrade refused");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Fail;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

Result<Endpoint> parseURL(std::string_view url) {
  Endpoint e;
  std::string_view rest;
  for (auto [scheme, tls, port] : {std::tuple{"wss://", true, "443"},
                                   {"https://", true, "443"},
                                   {"ws://", false, "80"},
                                   {"http://", false, "80"}}) {
    if (url.starts_with(scheme)) {
      e.tls = tls;
      e.port = port;
      rest = url.substr(std::string_view(scheme).size());
      break;
    }
  }
  if (rest.empty()) return Fail(fmt::format("websocket: unsupported URL {:?}", std::string(url)));
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  e.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (e.target.front() == '?') e.target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return Fail(fmt::format("websocket: bad host in URL {:?}", std::string(url)));
  e.host_header = std::string(authority);
  std::string_view host = authority;
  // Brackets are handled before the colon search, as an IPv6 address has colons of its own:
  // "[::1]:9" gives host ::1 and, from what follows the bracket, port 9.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("websocket: bad IPv6 host");
    e.host = std::string(host.substr(1, close - 1));
    host.remove_prefix(close + 1);
    if (host.starts_with(':'))
      e.port = std::string(host.substr(1));
    else if (!host.empty())
      return Fail("websocket: bad host");
  } else {
    size_t colon = host.rfind(':');
    e.host = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) e.port = std::string(host.substr(colon + 1));
  }
  if (e.host.empty() || e.port.empty()) return Fail("websocket: bad host");
  return e;
}

// Sorts library codes into errors that callers can test with Error::Is. An end of stream without a
// close frame, a timeout and a cut-off TLS stream all count as a reset.
Error fromCode(const beast::error_code& ec, std::string_view what) {
  if (ec == websocket::error::closed) return Error::Wrap(kErrWebSocketClosed, std::string(what));
  if (ec == websocket::error::message_too_big || ec == http::error::body_limit ||
      ec == websocket::error::buffer_overflow)
    return Error::Wrap(kErrMessageTooLarge, std::string(what));
  if (ec == asio::error::connection_refused)
    return Error::Wrap(kErrConnectionRefused, std::string(what));
  if (ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated)
    return Error::Wrap(kErrConnectionReset, fmt::format("{}: {}", what, ec.message()));
  if (ec.category() == asio::error::get_ssl_category())
    return Error::Wrap(kErrTLS, fmt::format("{}: {}", what, ec.message()));
  return Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

// Must be owned by a shared_ptr, as await uses weak_from_this. The work guard keeps ioc.run()
// going while no operation is pending; stream stays empty until dial has resolved the host.
struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<asio::ssl::context> ssl;
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TLSStream>> stream;
  std::thread thread;
  std::string subprotocol;
  std::atomic<bool> broken{false};
  WebSocketOptions options;

  // On the I/O thread: ends the connection so every pending operation
  // completes at once.
  void teardown() {
    // A dial still resolving has no stream to close yet; it sees this flag afterwards and stops
    // before connecting.
    broken = true;
    std::visit(
        [](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            if (s) beast::get_lowest_layer(*s).socket().close();
          }
        },
        stream);
  }

  // Runs `start` on the I/O thread and waits for the completion it is
  // handed; when `ctx` ends first, the connection is torn down and the
  // context's error returned (after the operation has completed, so what it
  // refers to stays valid until then).
  Status await(const Context& ctx, std::string_view what,
               std::function<void(std::function<void(beast::error_code)>)> start) {
    if (broken)
      return Fail(Error::Wrap(kErrConnectionReset, fmt::format("{}: connection ended", what)));
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    asio::post(ioc, [start = std::move(start), done] {
      start([done](beast::error_code ec) { done->set_value(ec); });
    });
    std::weak_ptr<Impl> weak = weak_from_this();
    // Posting the teardown keeps socket use on the I/O thread. The weak pointer means that a
    // context outliving the connection does not keep it alive.
    base::Context::Registration reg = ctx.OnDone([weak] {
      if (auto self = weak.lock())
        asio::post(self->ioc, [weak] {
          if (auto s = weak.lock()) s->teardown();
        });
    });
    // This wait has no timeout: a cancelled read returns because teardown closes its socket. So
    // start must call its completion exactly once, or this blocks for good.
    beast::error_code ec = result.get();
    reg.Stop();
    // An ended context wins even when the operation succeeded, since a teardown may already be
    // queued and the connection can no longer be relied on.
    if (ctx.Done()) {
      broken = true;
      return Fail(Error::Wrap(*ctx.Err(), std::string(what)));
    }
    if (!ec) return {};
    // A peer's close frame does not set broken, so later calls still reach the stream and return
    // its own result instead of the connection-ended error above.
    if (ec != websocket::error::closed) broken = true;
    return Fail(fromCode(ec, what));
  }

  // Skips an empty stream without calling fn, which would leave await waiting. Callers rely on
  // Dial returning a WebSocket only after the stream is set.
  template <typename Fn>
  void visit(Fn&& fn) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) fn(*s);
        },
        stream);
  }

  // Must run before the upgrade handshake, which calls the decorator to fill in the request.
  // Beast's timers are off, so the Context of each call is what bounds a wait.
  void configure(auto& ws) {
    ws.read_message_max(options.max_message_bytes);
    ws.set_option(
        websocket::stream_base::timeout{.handshake_timeout = websocket::stream_base::none(),
                                        .idle_timeout = websocket::stream_base::none(),
                                        .keep_alive_pings = false});
    std::vector<Header> headers = options.headers;
    std::string protocols;
    for (const std::string& p : options.subprotocols) {
      if (!protocols.empty()) protocols += ", ";
      protocols += p;
    }
    ws.set_option(
        websocket::stream_base::decorator([headers, protocols](websocket::request_type& req) {
          // insert keeps repeated names as separate fields, while set replaces them, so a
          // User-Agent among the caller's headers is overridden. Subprotocols v5 and v4 go out as
          // "v5, v4".
          for (const Header& h : headers) req.insert(h.name, h.value);
          if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
          req.set(http::field::user_agent, "kestrova");
        }));
  }

  // The connection's set-up, on the I/O thread.
  asio::awaitable<beast::error_code> dial(Endpoint e, websocket::response_type* res) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    tcp::resolver resolver(ioc);
    auto [rec, endpoints] = co_await resolver.async_resolve(e.host, e.port, tok);
    if (rec) co_return rec;
    beast::tcp_stream* tcp_layer = nullptr;
    if (e.tls) {
      auto s = std::make_unique<TLSStream>(ioc, *ssl);
      tcp_layer = &beast::get_lowest_layer(*s);
      stream = std::move(s);
    } else {
      auto s = std::make_unique<PlainStream>(ioc);
      tcp_layer = &beast::get_lowest_layer(*s);
      stream = std::move(s);
    }
    // A context that ended during the resolve had no socket to close, so without this check the
    // connect would start with nothing left to stop it.
    if (broken) co_return asio::error::operation_aborted;
    auto [cec, ep] = co_await asio::async_connect(tcp_layer->socket(), endpoints, tok);
    if (cec) co_return cec;
    if (auto* s = std::get_if<std::unique_ptr<TLSStream>>(&stream)) {
      std::string name = options.tls_server_name.empty() ? e.host : options.tls_server_name;
      SSL* native = (*s)->next_layer().native_handle();
      beast::error_code ip_ec;
      asio::ip::make_address(name, ip_ec);
      // SNI carries host names only.
      if (ip_ec) SSL_set_tlsext_host_name(native, name.c_str());
      // verify_peer checks the chain against the roots Dial loaded, and the callback ties the
      // certificate to name. A tls_server_name changes the name checked, not the host connected
      // to.
      if (!options.insecure_skip_verify) {
        (*s)->next_layer().set_verify_mode(asio::ssl::verify_peer);
        (*s)->next_layer().set_verify_callback(asio::ssl::host_name_verification(name));
      }
      auto [hec] = co_await (*s)->next_layer().async_handshake(asio::ssl::stream_base::client, tok);
      if (hec) co_return hec;
      configure(**s);
      auto [wec] = co_await (*s)->async_handshake(*res, e.host_header, e.target, tok);
      co_return wec;
    }
    auto& s = *std::get<std::unique_ptr<PlainStream>>(stream);
    configure(s);
    auto [wec] = co_await s.async_handshake(*res, e.host_header, e.target, tok);
    co_return wec;
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the socket completes pending operations, and dropping the work guard lets run() return;
// without both, join could wait for good. The raw pointer holds because impl_ outlives the join.
WebSocket::~WebSocket() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->teardown(); });
  impl_->work.reset();
  impl_->thread.join();
}

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, std::string_view url,
                                                   const WebSocketOptions& options,
                                                   Response* refusal) {
  ASSIGN_OR_RETURN(Endpoint e, parseURL(url));
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  if (e.tls) {
    try {
      impl->ssl.emplace(asio::ssl::context::tls_client);
      // Given roots replace the system's rather than add to them. Asio throws on PEM it cannot
      // use, which the catch turns into kErrTLS.
      if (!options.ca_pem.empty()) {
        impl->ssl->add_certificate_authority(asio::buffer(options.ca_pem));
      } else {
        impl->ssl->set_default_verify_paths();
      }
      if (!options.client_cert_pem.empty()) {
        impl->ssl->use_certificate_chain(asio::buffer(options.client_cert_pem));
        impl->ssl->use_private_key(asio::buffer(options.client_key_pem), asio::ssl::context::pem);
      }
    } catch (const boost::system::system_error& err) {
      return Fail(Error::Wrap(kErrTLS, fmt::format("websocket: tls settings: {}", err.what())));
    }
  }
  // Started only after the TLS settings, so their early return leaves no thread behind; destroying
  // a joinable std::thread ends the program.
  impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
  // From here the thread is joined by the WebSocket's destructor.
  std::unique_ptr<WebSocket> ws(new WebSocket(impl));
  websocket::response_type res;
  std::string what = fmt::format("websocket dial {}", e.host_header);
  // res can be captured by reference because await returns only after dial has completed. The
  // coroutine's frame holds its own copy of e across suspensions.
  Status dialed = impl->await(ctx, what, [raw = impl.get(), e, &res](auto done) {
    asio::co_spawn(raw->ioc, raw->dial(e, &res),
                   [done](std::exception_ptr ex, beast::error_code ec) {
                     // An exception must still become a code, or await would never be woken.
                     done(ex ? beast::error_code(asio::error::operation_aborted) : ec);
                   });
  });
  if (!dialed) {
    if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
      if (refusal != nullptr) {
        refusal->status = res.result_int();
        refusal->headers.clear();
        for (const auto& f : res) {
          refusal->headers.push_back({std::string(f.name_string()), std::string(f.value())});
        }
        refusal->body = res.body().substr(0, options.max_refusal_bytes);
      }
      return Fail(
          Error::Wrap(kErrUpgradeRefused, fmt::format("{}: status {}", what, res.result_int())));
    }
    return Fail(dialed.error());
  }
  std::string chosen(res[http::field::sec_websocket_protocol]);
  // An empty choice is accepted. Otherwise the match is exact: with only v5 offered, an answer of
  // v4 fails, and the return destroys ws, which closes the connection.
  if (!chosen.empty() && std::find(options.subprotocols.begin(), options.subprotocols.end(),
                                   chosen) == options.subprotocols.end()) {
    return Fail(
        fmt::format("{}: server chose subprotocol {:?} that was not offered", what, chosen));
  }
  impl->subprotocol = std::move(chosen);
  return ws;
}

const std::string& WebSocket::Subprotocol() const { return impl_->subprotocol; }

Status WebSocket::Write(const Context& ctx, std::string_view data, bool binary) {
  Impl* impl = impl_.get();
  // data is not copied: the caller's bytes only need to last until await returns, which is after
  // the write completes. The binary flag is a stream setting, so each message sets it.
  return impl->await(ctx, "websocket write", [impl, data, binary](auto done) {
    impl->visit([&](auto& s) {
      s.binary(binary);
      s.async_write(asio::buffer(data.data(), data.size()),
                    [done](beast::error_code ec, size_t) { done(ec); });
    });
  });
}

Result<WebSocketMessage> WebSocket::Read(const Context& ctx) {
  Impl* impl = impl_.get();
  beast::flat_buffer buf;
  bool binary = true;
  std::string reason;
  Status st = impl->await(ctx, "websocket read", [impl, &buf, &binary, &reason](auto done) {
    impl->visit([&](auto& s) {
      s.async_read(buf, [&s, &binary, &reason, done](beast::error_code ec, size_t) {
        binary = s.got_binary();
        if (ec == websocket::error::closed)
          reason = fmt::format("code {} {:?}", static_cast<int>(s.reason().code),
                               std::string(s.reason().reason.c_str()));
        // Must come last: it wakes the caller, whose buf, binary and reason live on its stack and
        // may be gone right after.
        done(ec);
      });
    });
  });
  if (!st) {
    if (st.error().Is(kErrWebSocketClosed))
      return Fail(Error::Wrap(kErrWebSocketClosed, fmt::format("websocket read ({})", reason)));
    return Fail(st.error());
  }
  return WebSocketMessage{.binary = binary, .data = beast::buffers_to_string(buf.data())};
}

// With Beast's timers off, a peer that never answers the close frame holds this call until ctx
// ends, which tears the connection down.
Status WebSocket::Close(const Context& ctx) {
  Impl* impl = impl_.get();
  return impl->await(ctx, "websocket close", [impl](auto done) {
    impl->visit([&](auto& s) {
      s.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
    });
  });
}

}  // namespace kestrova::lib::net
