// The CONNECT egress proxy of a governed Claude Desktop session: the hosts
// the session's MCP server may reach (the organisation's platform and its
// tool router, port 443 only), and the listener in front of the inference
// shim that opens a TCP tunnel to one of them for a CONNECT carrying the
// proxy credential. Every other request on the shim's address is relayed,
// bytes as they are, to the shim's HTTP server behind it.
//
//   ASSIGN_OR_RETURN(std::vector<std::string> hosts, ClaudeDesktopMCPEgressHosts(&cfg, token));
//   ConnectFront front({.inner_port = server.Port(), .proxy_token = t,
//                       .allow = EgressAllowSet(hosts)});
//   RETURN_IF_ERROR(front.Listen("127.0.0.1", 0));
//
// A head over 64 KiB is answered 431, as the server behind answers one. An
// accept that fails for want of descriptors is retried after a back-off
// (5 ms doubling to 1 s), not at once.
//
// Threading: the front runs on one thread of its own; Listen, StopAccepting
// and Close are called by its owner, one at a time. A tunnel belongs to its
// two connections, not to the listener: StopAccepting leaves open tunnels
// running, Close ends them.
#ifndef KESTROVA_CLI_DESKTOPCOMMON_EGRESS_PROXY_H_
#define KESTROVA_CLI_DESKTOPCOMMON_EGRESS_PROXY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::config {
struct Config;
}

namespace kestrova::cli::desktopcommon {

// The proxy's user name; its password is the shim's proxy token.
inline constexpr char kEgressProxyUser[] = "kestrova";

// The sorted, distinct, lower-case hosts of the API, policy and identity
// URLs and the organisation's tool router ("<org>.<MCP domain>").
lib::base::Result<std::vector<std::string>> ClaudeDesktopMCPEgressHosts(
    const config::Config* cfg, std::string_view access_token);

// "host:443" for each host (one trailing dot dropped, lower-cased; an IPv6
// host in brackets).
std::set<std::string> EgressAllowSet(const std::vector<std::string>& hosts);

// What the listener decides on from a request head (up to and including
// its blank line): the method, the target as sent and the
// Proxy-Authorization value; nullopt for a head without a request line.
struct ProxyRequestHead {
  std::string method, target, proxy_authorization;
};
std::optional<ProxyRequestHead> ParseProxyRequestHead(std::string_view head);
// How the body after a request or answer head (up to and including its
// blank line) is delimited: not at all, by Content-Length or by chunks;
// unknown when the head's framing is not one this listener reads (another
// transfer coding, a bad or contradicting length, both at once).
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kUnknown } kind = kNone;
  uint64_t length = 0;  // kLength only
};
BodyFraming BodyFramingOf(std::string_view head);
// A CONNECT target as the allow set spells it: host (one trailing dot
// dropped, lower-cased; in brackets when it holds ":"), colon, port in
// decimal. nullopt when it does not split into host and port, or the port
// is not a number from 1 to 65535.
std::optional<std::string> NormalizeConnectTarget(std::string_view authority);

struct ConnectFrontOptions {
  int inner_port = 0;  // the shim's HTTP server on 127.0.0.1
  std::string proxy_token;
  std::set<std::string> allow;
  // Connections served at once (each holds two descriptors); more wait in
  // the listen backlog. 0: a quarter of the descriptor limit.
  size_t max_connections = 0;
  // Called once, on the front's thread, when accepting ends other than
  // through StopAccepting or Close, with the cause.
  std::function<void(lib::base::Error)> on_accept_end;
};

class ConnectFront {
 public:
  explicit ConnectFront(ConnectFrontOptions options);
  ~ConnectFront();  // Close
  ConnectFront(const ConnectFront&) = delete;
  ConnectFront& operator=(const ConnectFront&) = delete;

  // Binds host:port (0 picks one) and starts serving.
  lib::base::Status Listen(const std::string& host, int port);
  int Port() const;
  // No new connections; open tunnels and relayed connections go on.
  void StopAccepting();
  // Ends every connection and joins the thread.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::cli::desktopcommon

#endif  // KESTROVA_CLI_DESKTOPCOMMON_EGRESS_PROXY_H_
