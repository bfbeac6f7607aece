// WebSocket is a client WebSocket connection (RFC 6455, over Boost.Beast,
// kept out of this header) to a ws:// / wss:// URL, or an http(s):// one
// upgraded in place, with the REST client's TLS settings: trusted roots as
// PEM, a client certificate and key, the server name to verify.
//
//   ASSIGN_OR_RETURN(auto ws, WebSocket::Dial(ctx, "wss://host/path", {.subprotocols = {"v5"}}));
//   RETURN_IF_ERROR(ws->Write(ctx, "\x00hi"));
//   ASSIGN_OR_RETURN(WebSocketMessage m, ws->Read(ctx));
//
// Every message read is bounded by max_message_bytes (a longer one fails the
// read, and the connection with it). Each blocking call ends when its Context
// does: the connection is then torn down, since a half-done frame cannot be
// taken back, and every later call fails.
//
// Threading: one thread may Read while another Writes; two Reads or two
// Writes at once are not allowed. The connection's I/O runs on a thread the
// object owns and joins when destroyed.
#ifndef KESTROVA_LIB_NET_WEBSOCKET_H_
#define KESTROVA_LIB_NET_WEBSOCKET_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::lib::net {

struct WebSocketOptions {
  // Sent with the upgrade request, in order (credentials, impersonation).
  std::vector<Header> headers;
  // Offered in Sec-WebSocket-Protocol, in order of preference.
  std::vector<std::string> subprotocols;
  // Trusted roots as PEM; empty uses the system's.
  std::string ca_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  // The name to send (SNI) and verify; empty takes the URL's host.
  std::string tls_server_name;
  bool insecure_skip_verify = false;
  // A longer message read fails with kErrMessageTooLarge.
  size_t max_message_bytes = 4 << 20;
  // The body of a refused upgrade kept for the error, at most.
  size_t max_refusal_bytes = 64 << 10;
};

struct WebSocketMessage {
  bool binary = true;
  std::string data;
};

// Well-known failures, compared with Error::Is.
extern const Error kErrWebSocketClosed;  // "websocket closed": the peer's close frame
extern const Error kErrMessageTooLarge;  // "websocket message too large"
extern const Error kErrUpgradeRefused;   // "websocket upgrade refused"

class WebSocket {
 public:
  // Connects and upgrades. A server that answers without upgrading gives
  // kErrUpgradeRefused; its status, headers and (bounded) body are put in
  // `refusal` when given.
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                                 const WebSocketOptions& options,
                                                 Response* refusal = nullptr);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The subprotocol the server chose ("" when none).
  const std::string& Subprotocol() const;

  // Sends one whole message.
  Status Write(const Context& ctx, std::string_view data, bool binary = true);
  // The next data message (pings are answered while reading). The peer's
  // close frame gives kErrWebSocketClosed, wrapped with its code and reason.
  Result<WebSocketMessage> Read(const Context& ctx);
  // Sends a normal close frame and waits for the peer's (data read meanwhile
  // is dropped).
  Status Close(const Context& ctx);

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_WEBSOCKET_H_
