/*
 * Helpers for forwarding HTTP requests: they split an upstream URL, join its path with a
 * request's, and sort out which headers belong to one connection only. Header names are compared
 * without regard to case. The names ConnectionNamedHeaders collects from a message are meant as
 * the `named` argument of IsHopByHopHeader.
 */
#include "lib/net/reverse_proxy.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>

#include "lib/base/quote.h"

namespace kestrova::lib::net {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  // Sizes are compared first: the views need not be null-terminated, and strncasecmp could
  // otherwise read past a shorter `b`.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<ProxyTarget> ParseProxyTarget(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("parse {}: {}", base::Quote(url), why));
  };
  ProxyTarget t;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  t.scheme = std::string(url.substr(0, sep));
  if (t.scheme != "http" && t.scheme != "https") return fail("unsupported protocol scheme");
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  t.host = std::string(rest.substr(0, end));
  if (t.host.empty()) return fail("missing host");
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Cut before looking for '?', so that one inside the fragment is not taken for a query.
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  size_t q = rest.find('?');
  t.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(rest.substr(q + 1));
  return t;
}

// Leaves exactly one slash at the seam: "/a/" with "/b", and "/a" with "b", both give "/a/b". An
// empty `b` turns "/a" into "/a/".
std::string JoinURLPath(std::string_view a, std::string_view b) {
  bool as = a.ends_with('/'), bs = b.starts_with('/');
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::vector<std::string> ConnectionNamedHeaders(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const std::string& v : FindHeaders(headers, "Connection")) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view part = TrimBlanks(rest.substr(0, comma));
      // Empty items are skipped, so "close, X-Foo,," gives just "close" and "X-Foo".
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool IsHopByHopHeader(std::string_view name, const std::vector<std::string>& named) {
  static constexpr std::string_view kHop[] = {"Connection",
                                              "Proxy-Connection",
                                              "Keep-Alive",
                                              "Proxy-Authenticate",
                                              "Proxy-Authorization",
                                              "Te",
                                              "Trailer",
                                              "Transfer-Encoding",
                                              "Upgrade"};
  for (std::string_view h : kHop) {
    if (EqualsFold(name, h)) return true;
  }
  return std::any_of(named.begin(), named.end(),
                     [&](const std::string& n) { return EqualsFold(name, n); });
}

// Replaces all headers of that name with one at the end. `name` must not point into `headers`,
// since the removal runs before it is copied.
void SetHeader(std::vector<Header>& headers, std::string_view name, std::string value) {
  RemoveHeader(headers, name);
  headers.push_back({std::string(name), std::move(value)});
}

void RemoveHeader(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualsFold(h.name, name); });
}

Response PlainTextResponse(int status, std::string_view text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}},
          .body = std::string(text) + "\n"};
}

}  // namespace kestrova::lib::net
