// MCP clients over HTTP: streamable HTTP (one POST per message, answered
// with JSON or an event stream, the session in "Mcp-Session-Id", DELETE on
// close) and the legacy HTTP+SSE transport (a GET event stream whose
// "endpoint" event names where to POST messages). Both run on lib/net's
// HTTP client, which the caller may make (proxy, CA file, redirect policy).
//
//   HttpTransportOptions http{.headers = {{"Authorization", "Bearer " + token}}};
//   ASSIGN_OR_RETURN(auto client, NewStreamableHttpClient(url, http));
//
// Conditions (Error::Is): kErrSessionTerminated for a 404 on a known
// session; kErrUnauthorized for 401; kErrLegacySseServer for another 4xx to
// initialize; other failing statuses carry an HttpStatusError payload and the
// text "request failed with status N: body"; lib/net's connection errors and
// the context's kCanceled / kDeadlineExceeded pass through.
#ifndef KESTROVA_LIB_MCP_HTTP_TRANSPORTS_H_
#define KESTROVA_LIB_MCP_HTTP_TRANSPORTS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/client.h"
#include "lib/net/http_client.h"

namespace kestrova::lib::mcp {

struct HttpTransportOptions {
  // The HTTP client to use; a default one when unset.
  std::shared_ptr<const net::Client> http;
  // Sent on every request.
  std::vector<net::Header> headers;
  // Called before every request with its context; its headers are added
  // after the fixed ones (a bearer token fetched per request, say).
  std::function<std::vector<net::Header>(const base::Context&)> header_func;
};

base::Result<std::unique_ptr<Client>> NewStreamableHttpClient(std::string url,
                                                              HttpTransportOptions http = {},
                                                              ClientOptions options = {});
base::Result<std::unique_ptr<Client>> NewSseClient(std::string url, HttpTransportOptions http = {},
                                                   ClientOptions options = {});

namespace internal {

// Server-sent events, fed in arbitrary chunks.
struct SseEvent {
  std::string event;
  std::string data;
  std::string id;
};
class SseParser {
 public:
  // An event (its lines so far) may hold at most `max_event` bytes.
  explicit SseParser(size_t max_event = size_t{32} << 20) : max_event_(max_event) {}
  // Calls `on_event` for each complete event; its false stops parsing, and
  // so does an event over the cap (Overflowed then says so).
  bool Feed(std::string_view chunk, const std::function<bool(const SseEvent&)>& on_event);
  bool Overflowed() const { return overflowed_; }

 private:
  bool EndLine(const std::function<bool(const SseEvent&)>& on_event);

  size_t max_event_;
  std::string line_;
  SseEvent current_;
  bool has_data_ = false;
  bool overflowed_ = false;
};

// `ref` resolved against `base` (absolute URL, absolute path or relative path).
std::string ResolveUrl(const std::string& base, const std::string& ref);
// "scheme://host:port" of a URL.
std::string UrlOrigin(const std::string& url);

}  // namespace internal

}  // namespace kestrova::lib::mcp

#endif  // KESTROVA_LIB_MCP_HTTP_TRANSPORTS_H_
