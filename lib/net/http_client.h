// Client is the HTTP(S) client of the code base, over libcurl. It sends the
// request headers exactly as given, follows no redirect unless the options'
// policy allows it, keeps dot segments in the path as sent, caps body sizes,
// and ends a request at once when its Context is cancelled (also while
// connecting and while streaming).
//
//   Client client(ClientOptions{.timeout = std::chrono::seconds(30)});
//   ASSIGN_OR_RETURN(Response res, client.Do(ctx, {.method = "POST", .url = u, .body = b}));
//
// An HTTP status of 4xx or 5xx is not an error: it is Response::status.
// Transport failures are errors that Is() one of the well-known values below
// (or the context's own kCanceled / kDeadlineExceeded), wrapped as
// `Post "https://host/path": <cause>`.
//
// Threading: a Client is immutable after construction and may be used from
// any number of threads at once; idle connections are kept and reused.
#ifndef KESTROVA_LIB_NET_HTTP_CLIENT_H_
#define KESTROVA_LIB_NET_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::lib::net {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Case-insensitive lookup of the first header named `name`.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name);
// Every value of the headers named `name`, in order.
std::vector<std::string> FindHeaders(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given, in order. Content-Length and Host are set by the
  // client unless given here; no Accept, Expect or Content-Type is added.
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // as received, in order
  std::string body;             // empty for Stream()
  // The URL that answered (differs from the request's after redirects).
  std::string url;

  std::optional<std::string> GetHeader(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// Which redirects to follow. The default follows none: a 3xx response is
// returned as it is.
struct RedirectPolicy {
  // Called with the URL that answered 3xx and the absolute Location; true
  // follows it. Unset follows nothing.
  std::function<bool(std::string_view from, std::string_view to)> allow;
  // Set instead of `allow`: called with the first URL of the chain, the
  // absolute Location and the count of redirects followed so far; no error
  // follows it, an error ends the request with that error (the 3xx is not
  // returned).
  std::function<Status(std::string_view first, std::string_view to, int followed)> check;
  // Following more than this many fails with kErrTooManyRedirects.
  int max_redirects = 10;
};

struct ClientOptions {
  // Whole request, response body included; zero means none (use the Context
  // for a per-call deadline). Exceeding it fails with kErrTimeout.
  std::chrono::milliseconds timeout{0};
  // Connection set-up (TCP and TLS). Exceeding it fails with kErrTimeout.
  std::chrono::milliseconds connect_timeout{30000};
  // PEM file of trusted roots; empty uses the system's.
  std::string ca_file;
  // Trusted roots as PEM text, used instead of ca_file when set.
  std::string ca_pem;
  // A client certificate and its private key as PEM text (both or neither).
  std::string client_cert_pem;
  std::string client_key_pem;
  // Accepts any server certificate and name. Only for peers configured so.
  bool insecure_skip_verify = false;
  // A response body longer than this fails with kErrBodyTooLarge; zero means
  // no cap. Stream() applies it to the sum of the chunks.
  size_t max_body_bytes = 0;
  RedirectPolicy redirects;
  // Proxy URL for every request; empty string means none. Unset takes
  // HTTPS_PROXY / HTTP_PROXY (and lower-case forms) and NO_PROXY from the
  // environment; loopback hosts are never proxied.
  std::optional<std::string> proxy;
  // Connect to this unix-domain socket instead of the URL's host.
  std::string unix_socket;
  // false: every request gets a connection of its own, closed after it.
  // libcurl silently sends a request again when a reused connection turns
  // out dead; a client whose requests must never be sent twice turns reuse
  // off.
  bool reuse_connections = true;
  // Do() requests straight to an http or https origin (no proxy, no unix
  // socket) go over Http1Client (lib/net/http1.h) instead of libcurl:
  // HTTP/1.1 on kept connections, a fraction of libcurl's work for a short
  // request. For clients of many small requests to one service.
  bool direct_http1 = false;
};

// Well-known transport failures, compared with Error::Is.
extern const Error kErrConnectionRefused;  // "connection refused"
extern const Error kErrConnectionReset;    // "connection reset or closed early"
extern const Error kErrTimeout;            // "timeout"
extern const Error kErrBodyTooLarge;       // "response body too large"
extern const Error kErrTLS;                // "tls handshake or verification failed"
extern const Error kErrResolve;            // "no such host"
extern const Error kErrTooManyRedirects;   // "too many redirects"

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const;

  // Sends the request and reads the whole response body.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // Sends the request and hands over the response as it arrives: `on_head`
  // once with status and headers (body empty), then `on_chunk` with each
  // piece of the body as received. Either returning false stops the transfer
  // and returns the head without error. The callbacks run on the calling
  // thread. The result is the head (body empty).
  Result<Response> Stream(const Context& ctx, const Request& req,
                          std::function<bool(const Response& head)> on_head,
                          std::function<bool(std::string_view chunk)> on_chunk) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_HTTP_CLIENT_H_
