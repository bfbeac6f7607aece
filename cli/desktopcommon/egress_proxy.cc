#include "cli/desktopcommon/egress_proxy.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/toolrouter/client.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"
#include "lib/net/accept_backoff.h"

namespace kestrova::cli::desktopcommon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

namespace {

// A request head larger than this is dropped unanswered.
constexpr size_t kMaxHead = 64u << 10;
constexpr std::chrono::seconds kReadHeaderTimeout{5};
constexpr std::chrono::seconds kDialTimeout{10};
// How long, and how much of, what a client sends after a refusal is read
// and dropped before its connection closes.
constexpr std::chrono::milliseconds kLinger{500};
constexpr size_t kLingerBytes = 1u << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string DropOneDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return std::string(host);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// host:port or [host]:port; a bare host or a host with more colons fails.
bool SplitHostPort(std::string_view authority, std::string& host, std::string& port) {
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() ||
        authority[close + 1] != ':')
      return false;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;
  }
  return port.find_first_of("[]:") == std::string::npos;
}

// The host of a URL without its port or brackets; empty when it has none.
std::string URLHost(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

namespace {

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Lines end in CR LF only: a lone CR or LF is where readers of the same
// bytes part ways.
bool OnlyCRLFLineEnds(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
  }
  return true;
}

}  // namespace

std::optional<ProxyRequestHead> ParseProxyRequestHead(std::string_view text) {
  if (size_t blank = text.find("\r\n\r\n"); blank != std::string_view::npos)
    text = text.substr(0, blank + 4);
  if (!OnlyCRLFLineEnds(text)) return std::nullopt;
  size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, eol);
  if (std::any_of(line.begin(), line.end(), IsControl)) return std::nullopt;
  // Method, target and version, one blank between each and none inside.
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1 || sp2 + 1 == line.size() ||
      line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::nullopt;
  ProxyRequestHead head{.method = std::string(line.substr(0, sp1)),
                        .target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
  bool have_auth = false;
  for (size_t at = eol + 2; at < text.size();) {
    size_t end = text.find("\r\n", at);
    std::string_view field = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (field.empty()) break;  // the blank line ends the head
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = field.substr(0, colon);
    if (std::any_of(name.begin(), name.end(), [](char c) { return IsControl(c) || c == ' '; }))
      return std::nullopt;
    if (!have_auth && Lower(name) == "proxy-authorization") {
      head.proxy_authorization = Trim(field.substr(colon + 1));
      have_auth = true;
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return head;
}

std::optional<std::string> NormalizeConnectTarget(std::string_view authority) {
  std::string host, port;
  if (!SplitHostPort(authority, host, port)) return std::nullopt;
  // Digits only (no sign, no blank), as a dial would read them.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (number < 1 || number > 65535) return std::nullopt;
  return JoinHostPort(Lower(DropOneDot(host)), std::to_string(number));
}

Result<std::vector<std::string>> ClaudeDesktopMCPEgressHosts(const config::Config* cfg,
                                                             std::string_view access_token) {
  if (!cfg) return Fail("platform configuration is required for Claude Desktop MCP egress");
  std::set<std::string> hosts;
  const std::pair<const char*, const std::string*> urls[] = {
      {"API", &cfg->Platform.APIURL},
      {"policy", &cfg->Platform.PolicyURL},
      {"auth", &cfg->Auth.KeycloakRealmURL},
  };
  for (const auto& [name, url] : urls) {
    std::string host = URLHost(*url);
    if (host.empty()) {
      return Fail(fmt::format("parse {} URL for Claude Desktop MCP egress: {}", name,
                              lib::base::Quote(*url)));
    }
    hosts.insert(Lower(DropOneDot(host)));
  }
  Result<std::string> org = toolrouter::OrgSlugFromJWT(std::string(access_token));
  if (!org) {
    return Fail(Error::Wrap(org.error(), "resolve Tool Router host for Claude Desktop MCP egress"));
  }
  std::string_view domain = cfg->Platform.MCPDomain;
  std::string trimmed = Trim(domain);
  std::string_view d = trimmed;
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty() || d.find_first_of("/:@") != std::string_view::npos) {
    return Fail(fmt::format("invalid MCP domain for Claude Desktop egress: {}",
                            lib::base::Quote(cfg->Platform.MCPDomain)));
  }
  hosts.insert(Lower(*org) + "." + Lower(d));
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

std::set<std::string> EgressAllowSet(const std::vector<std::string>& hosts) {
  std::set<std::string> out;
  for (const std::string& h : hosts) out.insert(JoinHostPort(Lower(DropOneDot(h)), "443"));
  return out;
}

// ---- the listener ------------------------------------------------------------

struct ConnectFront::Impl {
  ConnectFrontOptions options;
  std::string expected_auth;
  // The front's thread only; declared before `io`, whose end destroys the
  // sessions still held, which count themselves out.
  size_t max_open = 0;
  size_t open = 0;  // sessions alive
  bool paused = false;
  bool stopped = false;  // StopAccepting, Close or an accept that failed for good
  bool logged = false;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  int port = 0;
  std::once_flag closed;
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff{io};

  void Accept();
  // After an accept's completion: whether to arm the next one at once.
  bool AfterAccept(const boost::system::error_code& ec);
  void SessionEnded();
};

BodyFraming BodyFramingOf(std::string_view head) {
  BodyFraming f;
  bool have_length = false;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    at += 2;
    size_t end = head.find("\r\n", at);
    std::string_view field = head.substr(at, end == std::string_view::npos ? end : end - at);
    at = end;
    if (field.empty()) break;  // the blank line ends the head
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(field.substr(0, colon));
    const std::string value = Lower(Trim(field.substr(colon + 1)));
    if (name == "transfer-encoding") {
      // Only a lone "chunked" is read here; anything else is left whole
      // to the server behind, which refuses what it cannot read.
      if (value != "chunked") return {.kind = BodyFraming::kUnknown};
      f.kind = BodyFraming::kChunked;
    } else if (name == "content-length") {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size() ||
          (have_length && n != f.length))
        return {.kind = BodyFraming::kUnknown};
      have_length = true;
      f.length = n;
    }
  }
  if (f.kind == BodyFraming::kChunked)
    return have_length ? BodyFraming{.kind = BodyFraming::kUnknown} : f;
  if (have_length) f.kind = BodyFraming::kLength;
  return f;
}

namespace {

// One accepted connection. Each request head on it decides for itself: a
// CONNECT becomes a tunnel or a refusal, anything else is relayed to the
// shim's HTTP server, body and all, and the next head is read again. The
// server's answers come back framed the same way, so a CONNECT after
// relayed requests waits until each of them is answered, then takes the
// connection over.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session() { front_.SessionEnded(); }

  Session(ConnectFront::Impl& front, tcp::socket client)
      : front_(front),
        client_(std::move(client)),
        upstream_(front.io),
        resolver_(front.io),
        timer_(front.io),
        head_(kMaxHead),
        answer_(kMaxHead) {}

  void Start() {
    auto self = shared_from_this();
    timer_.expires_after(kReadHeaderTimeout);
    timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->CloseBoth();
    });
    ReadHead();
  }

 private:
  // One direction of the relay: where its bytes come from, what was read
  // ahead of them, and where they go.
  struct Way {
    tcp::socket& from;
    asio::streambuf& read;
    std::array<char, 16384>& buf;
    tcp::socket& to;
  };
  Way Up() { return {client_, head_, up_, upstream_}; }
  Way Down() { return {upstream_, answer_, down_, client_}; }

  void ReadHead() {
    auto self = shared_from_this();
    asio::async_read_until(client_, head_, "\r\n\r\n",
                           [self](boost::system::error_code ec, size_t n) { self->OnHead(ec, n); });
  }

  void OnHead(boost::system::error_code ec, size_t n) {
    timer_.cancel();
    // A head past the buffer is answered as the server behind answers one.
    if (ec == asio::error::not_found)
      return Refuse(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
    if (ec) return CloseBoth();  // cut short or too slow
    std::string text(asio::buffers_begin(head_.data()), asio::buffers_begin(head_.data()) + n);
    std::optional<ProxyRequestHead> head = ParseProxyRequestHead(text);
    if (head && head->method == "CONNECT" && !front_.options.allow.empty()) {
      head_.consume(n);  // what follows the head belongs to the tunnel
      pending_connect_ = std::move(*head);
      if (!relaying_ || (unanswered_.empty() && !down_raw_)) return TakeOver();
      return;  // taken up once the last answer is out
    }
    const BodyFraming framing =
        head ? BodyFramingOf(text) : BodyFraming{.kind = BodyFraming::kUnknown};
    const bool head_request = head && head->method == "HEAD";
    if (relaying_) return ForwardRequest(n, framing, head_request);
    auto self = shared_from_this();
    upstream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(front_.options.inner_port)),
                            [self, n, framing, head_request](boost::system::error_code ec2) {
                              if (ec2) return self->CloseBoth();
                              self->relaying_ = true;
                              self->ReadAnswerHead();
                              self->ForwardRequest(n, framing, head_request);
                            });
  }

  // The head's `n` bytes go to the server, then its body as framed; a
  // request this listener cannot delimit takes the rest of the connection
  // with it, for the server to refuse.
  void ForwardRequest(size_t n, BodyFraming framing, bool head_request) {
    unanswered_.push_back(head_request);
    auto self = shared_from_this();
    ForwardBytes(Up(), n, [self, framing] {
      auto next = [self] { self->ReadHead(); };
      switch (framing.kind) {
        case BodyFraming::kNone: return next();
        case BodyFraming::kLength: return self->ForwardBytes(self->Up(), framing.length, next);
        case BodyFraming::kChunked: return self->ForwardChunked(self->Up(), false, next);
        case BodyFraming::kUnknown: return self->ForwardUntilClosed(self->Up());
      }
    });
  }

  void ReadAnswerHead() {
    auto self = shared_from_this();
    asio::async_read_until(upstream_, answer_, "\r\n\r\n",
                           [self](boost::system::error_code ec, size_t n) {
                             if (ec) return self->ServerEnded();
                             self->OnAnswerHead(n);
                           });
  }

  void OnAnswerHead(size_t n) {
    std::string text(asio::buffers_begin(answer_.data()), asio::buffers_begin(answer_.data()) + n);
    // "HTTP/1.1 200 OK": the status is the three digits after the first blank.
    int status = 0;
    if (size_t sp = text.find(' '); sp != std::string::npos && sp + 4 <= text.size())
      (void)std::from_chars(text.data() + sp + 1, text.data() + sp + 4, status);
    auto self = shared_from_this();
    if (status < 100 || status > 999 || unanswered_.empty()) {
      down_raw_ = true;
      return ForwardUntilClosed(Down());  // not an answer to read here
    }
    if (status < 200) {  // an interim answer; the final one follows
      return ForwardBytes(Down(), n, [self] { self->ReadAnswerHead(); });
    }
    const bool no_body = unanswered_.front() || status == 204 || status == 304;
    const BodyFraming framing = BodyFramingOf(text);
    auto answered = [self] {
      self->unanswered_.pop_front();
      if (self->pending_connect_ && self->unanswered_.empty()) return self->TakeOver();
      self->ReadAnswerHead();
    };
    ForwardBytes(Down(), n, [self, framing, no_body, answered] {
      if (no_body) return answered();
      switch (framing.kind) {
        case BodyFraming::kLength:
          return self->ForwardBytes(self->Down(), framing.length, answered);
        case BodyFraming::kChunked: return self->ForwardChunked(self->Down(), false, answered);
        case BodyFraming::kNone:  // the body ends with the connection
        case BodyFraming::kUnknown:
          self->down_raw_ = true;
          return self->ForwardUntilClosed(self->Down());
      }
    });
  }

  // The server closed its side: the relay is over, unless a CONNECT waits
  // on a connection with nothing left unanswered.
  void ServerEnded() {
    if (!relaying_) return;  // closed by TakeOver: the tunnel has the connection now
    if (pending_connect_ && unanswered_.empty()) return TakeOver();
    CloseBoth();
  }

  void TakeOver() {
    boost::system::error_code ignored;
    upstream_.close(ignored);
    relaying_ = false;
    ProxyRequestHead head = std::move(*pending_connect_);
    pending_connect_.reset();
    Connect(head);
  }

  // `remaining` bytes along `way`, those already read first.
  void ForwardBytes(Way way, uint64_t remaining, std::function<void()> then) {
    if (remaining == 0) return then();
    auto self = shared_from_this();
    auto sent = [self, way, remaining, then](boost::system::error_code ec, size_t n) {
      if (ec) return self->CloseBoth();
      self->ForwardBytes(way, remaining - n, then);
    };
    if (way.read.size() > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, way.read.size()));
      auto bytes = std::make_shared<std::string>(asio::buffers_begin(way.read.data()),
                                                 asio::buffers_begin(way.read.data()) + n);
      way.read.consume(n);
      asio::async_write(way.to, asio::buffer(*bytes),
                        [sent, bytes](boost::system::error_code ec, size_t k) { sent(ec, k); });
      return;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, way.buf.size()));
    way.from.async_read_some(asio::buffer(way.buf.data(), want),
                             [self, way, sent](boost::system::error_code ec, size_t n) {
                               if (ec) return self->CloseBoth();
                               asio::async_write(way.to, asio::buffer(way.buf.data(), n), sent);
                             });
  }

  // A chunked body along `way`, line by line as it came: each chunk's size
  // line and data, the last chunk, its trailer lines and the blank line.
  void ForwardChunked(Way way, bool trailers, std::function<void()> then) {
    auto self = shared_from_this();
    asio::async_read_until(
        way.from, way.read, "\r\n",
        [self, way, trailers, then](boost::system::error_code ec, size_t n) {
          if (ec) return self->CloseBoth();
          std::string line(asio::buffers_begin(way.read.data()),
                           asio::buffers_begin(way.read.data()) + n);
          uint64_t size = 0;
          if (!trailers) {
            std::string_view digits(line.data(), line.find_first_of(";\r"));
            auto [p, perr] =
                std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || perr != std::errc() || p != digits.data() + digits.size() ||
                size > (uint64_t{1} << 62))
              return self->ForwardUntilClosed(way);  // the reader behind refuses it
          }
          self->ForwardBytes(way, n, [self, way, trailers, size, line, then] {
            if (trailers) {
              if (line == "\r\n") return then();
              return self->ForwardChunked(way, true, then);
            }
            if (size == 0) return self->ForwardChunked(way, true, then);
            self->ForwardBytes(way, size + 2,
                               [self, way, then] { self->ForwardChunked(way, false, then); });
          });
        });
  }

  // Everything left along `way`, as it comes, until one side ends.
  void ForwardUntilClosed(Way way) {
    auto self = shared_from_this();
    if (way.read.size() > 0) {
      ForwardBytes(way, way.read.size(), [self, way] { self->ForwardUntilClosed(way); });
      return;
    }
    Pump(way.from, way.to, way.buf);
  }

  void Connect(const ProxyRequestHead& head) {
    if (!lib::crypto::ConstantTimeEqual(head.proxy_authorization, front_.expected_auth)) {
      return Refuse(407, "Proxy Authentication Required", "proxy authentication required",
                    "Proxy-Authenticate: Basic realm=\"kestrova-mcp\"\r\n");
    }
    std::optional<std::string> target = NormalizeConnectTarget(head.target);
    if (!target || !front_.options.allow.contains(*target)) {
      return Refuse(403, "Forbidden", "proxy destination unavailable");
    }
    std::string host, port;
    SplitHostPort(*target, host, port);
    Dial(host, port);
  }

  void Dial(const std::string& host, const std::string& port) {
    auto self = shared_from_this();
    timer_.expires_after(kDialTimeout);
    timer_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      self->resolver_.cancel();
      self->upstream_.close();
    });
    resolver_.async_resolve(
        host, port, [self](boost::system::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->Unreachable();
          asio::async_connect(self->upstream_, results,
                              [self](boost::system::error_code ec2, const tcp::endpoint&) {
                                if (ec2) return self->Unreachable();
                                self->timer_.cancel();
                                self->Established();
                              });
        });
  }

  void Unreachable() {
    timer_.cancel();
    upstream_.close();
    Refuse(502, "Bad Gateway", "proxy upstream unavailable");
  }

  void Established() {
    auto self = shared_from_this();
    static constexpr std::string_view kOK = "HTTP/1.1 200 Connection Established\r\n\r\n";
    asio::async_write(client_, asio::buffer(kOK), [self](boost::system::error_code ec, size_t) {
      if (ec) return self->CloseBoth();
      self->StartPumps();
    });
  }

  // Bytes already read from the client are sent upstream first.
  void StartPumps() {
    auto self = shared_from_this();
    if (head_.size() > 0) {
      asio::async_write(upstream_, head_.data(), [self](boost::system::error_code ec, size_t n) {
        if (ec) return self->CloseBoth();
        self->head_.consume(n);
        self->StartPumps();
      });
      return;
    }
    Pump(client_, upstream_, up_);
    Pump(upstream_, client_, down_);
  }

  void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    auto self = shared_from_this();
    from.async_read_some(
        asio::buffer(buf), [self, &from, &to, &buf](boost::system::error_code ec, size_t n) {
          if (ec) return self->CloseBoth();  // the first side to end ends both
          asio::async_write(to, asio::buffer(buf.data(), n),
                            [self, &from, &to, &buf](boost::system::error_code ec2, size_t) {
                              if (ec2) return self->CloseBoth();
                              self->Pump(from, to, buf);
                            });
        });
  }

  void Refuse(int status, std::string_view reason, std::string_view text,
              std::string_view extra = "") {
    auto self = shared_from_this();
    std::string body = std::string(text) + "\n";
    reply_ = fmt::format(
        "HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, reason, extra, body.size(), body);
    asio::async_write(client_, asio::buffer(reply_), [self](boost::system::error_code ec, size_t) {
      if (ec) return self->CloseBoth();
      boost::system::error_code ignored;
      self->client_.shutdown(tcp::socket::shutdown_send, ignored);
      // What the client still sends is read and dropped for a moment: a
      // close with it unread would reset the connection, and the client's
      // stack could drop the answer with it.
      self->timer_.expires_after(kLinger);
      self->timer_.async_wait([self](boost::system::error_code tec) {
        if (!tec) self->CloseBoth();
      });
      self->Drop(0);
    });
  }

  void Drop(size_t dropped) {
    auto self = shared_from_this();
    client_.async_read_some(asio::buffer(up_),
                            [self, dropped](boost::system::error_code ec, size_t n) {
                              if (ec || dropped + n > kLingerBytes) return self->CloseBoth();
                              self->Drop(dropped + n);
                            });
  }

  void CloseBoth() {
    boost::system::error_code ignored;
    timer_.cancel();
    client_.close(ignored);
    upstream_.close(ignored);
  }

  ConnectFront::Impl& front_;
  tcp::socket client_;
  tcp::socket upstream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::streambuf head_;
  std::array<char, 16384> up_{}, down_{};
  std::string reply_;
  asio::streambuf answer_;  // the server's bytes read ahead
  bool relaying_ = false;   // a connection to the shim's server is open
  bool down_raw_ = false;   // its answers are no longer read one by one
  // Whether each relayed request still waiting for its answer was a HEAD.
  std::deque<bool> unanswered_;
  std::optional<ProxyRequestHead> pending_connect_;
};

}  // namespace

bool ConnectFront::Impl::AfterAccept(const boost::system::error_code& ec) {
  if (!ec) {
    delay = std::chrono::milliseconds(0);
    if (open >= max_open) {
      paused = true;
      return false;
    }
    return true;
  }
  switch (lib::net::ClassifyAcceptError(ec)) {
    case lib::net::AcceptFailure::kRetry: return true;  // that connection's own failure
    case lib::net::AcceptFailure::kBackOff:
      // Re-armed at once it would fail at once: the pending connection
      // stays queued until a descriptor is free.
      delay = lib::net::NextAcceptBackoff(delay);
      if (!logged) {
        logged = true;
        std::fprintf(stderr, "[egress] accept: %s; retrying in %lldms\n", ec.message().c_str(),
                     static_cast<long long>(delay.count()));
      }
      backoff.expires_after(delay);
      backoff.async_wait([this](boost::system::error_code tec) {
        if (!tec && !stopped) Accept();
      });
      return false;
    case lib::net::AcceptFailure::kEnd: break;
  }
  stopped = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (options.on_accept_end) {
    options.on_accept_end(Error(fmt::format(
        "accept tcp {}: {}", JoinHostPort("127.0.0.1", std::to_string(port)), ec.message())));
  }
  return false;
}

void ConnectFront::Impl::SessionEnded() {
  --open;
  if (paused && !stopped && open < max_open) {
    paused = false;
    asio::post(io, [this] {
      if (!stopped) Accept();
    });
  }
}

void ConnectFront::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      ++open;
      std::make_shared<Session>(*this, std::move(socket))->Start();
    }
    if (AfterAccept(ec)) Accept();
  });
}

ConnectFront::ConnectFront(ConnectFrontOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->expected_auth =
      "Basic " + lib::base::Base64Encode(std::string(kEgressProxyUser) + ":" + options.proxy_token);
  impl_->options = std::move(options);
}

ConnectFront::~ConnectFront() { Close(); }

Status ConnectFront::Listen(const std::string& host, int port) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return Fail(fmt::format("listen tcp {}:{}: {}", host, port, ec.message()));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return Fail(fmt::format("listen tcp {}: bind: {}", JoinHostPort(host, std::to_string(port)),
                            ec.message()));
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->max_open = impl_->options.max_connections;
  if (impl_->max_open == 0) {
    // Each session holds two descriptors here and one in the server behind.
    rlimit lim{};
    impl_->max_open = 256;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      impl_->max_open = std::max<size_t>(1, static_cast<size_t>(lim.rlim_cur) / 4);
  }
  impl_->Accept();
  Impl* raw = impl_.get();
  impl_->thread = std::thread([raw] { raw->io.run(); });
  return Ok();
}

int ConnectFront::Port() const { return impl_->port; }

void ConnectFront::StopAccepting() {
  Impl* raw = impl_.get();
  asio::post(impl_->io, [raw] {
    raw->stopped = true;
    boost::system::error_code ignored;
    raw->acceptor.close(ignored);
    raw->backoff.cancel();
  });
}

void ConnectFront::Close() {
  std::call_once(impl_->closed, [this] {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->stopped = true;
  });
}

}  // namespace kestrova::cli::desktopcommon
