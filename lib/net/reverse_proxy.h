// What a reverse proxy in front of an HTTP upstream needs at each hop: the
// upstream address split into parts, paths joined, the headers that end at
// this hop, and a plain-text answer of its own.
//
//   ASSIGN_OR_RETURN(ProxyTarget t, ParseProxyTarget(upstream_url));
//   std::vector<std::string> named = ConnectionNamedHeaders(req.headers);
//   std::erase_if(headers, [&](const Header& h) { return IsHopByHopHeader(h.name, named); });
#ifndef KESTROVA_LIB_NET_REVERSE_PROXY_H_
#define KESTROVA_LIB_NET_REVERSE_PROXY_H_

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::lib::net {

// An http or https address: its scheme, host (with port), path and query;
// the fragment is dropped.
struct ProxyTarget {
  std::string scheme, host, path, query;
};

// Fails with `parse "<url>": missing protocol scheme`, `... unsupported
// protocol scheme` or `... missing host`.
Result<ProxyTarget> ParseProxyTarget(std::string_view url);

// a and b joined with exactly one "/" between them.
std::string JoinURLPath(std::string_view a, std::string_view b);

// The header names the Connection headers list, which end at this hop too.
std::vector<std::string> ConnectionNamedHeaders(const std::vector<Header>& headers);

// A standard hop-by-hop header, or one of `named` (any case).
bool IsHopByHopHeader(std::string_view name, const std::vector<std::string>& named);

// Replaces every header of that name (any case) with one.
void SetHeader(std::vector<Header>& headers, std::string_view name, std::string value);
void RemoveHeader(std::vector<Header>& headers, std::string_view name);

// A text/plain answer with `text` and a line break, never sniffed as markup.
Response PlainTextResponse(int status, std::string_view text);

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_REVERSE_PROXY_H_
