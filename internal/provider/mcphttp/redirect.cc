/*
 * Holds each redirect target against the chain's first URL, not the previous hop, so a chain
 * cannot drift to another host step by step. The policy built at the end hands this check to the
 * HTTP client.
 */
#include "internal/provider/mcphttp/redirect.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

namespace kestrova::provider::mcphttp {
namespace {

// Both views point into the URL given to Split and stay empty when it has no "://".
struct SchemeHost {
  std::string_view scheme;
  std::string_view host;  // with its port, without user information
};

SchemeHost Split(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return {url.substr(0, sep), authority};
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

lib::base::Status CheckMcpRedirect(std::string_view first, std::string_view to, int followed) {
  if (followed >= kMaxMcpRedirects) {
    return lib::base::Fail(fmt::format("stopped after {} redirects", kMaxMcpRedirects));
  }
  SchemeHost a = Split(first);
  SchemeHost b = Split(to);
  // Without the empty-scheme test, two URLs lacking "://" would compare equal and pass. Ports
  // compare as text, so "a" and "a:80" differ.
  if (a.scheme.empty() || !EqualFold(a.scheme, b.scheme) || !EqualFold(a.host, b.host)) {
    return lib::base::Fail(fmt::format("refusing cross-origin MCP redirect from {}://{} to {}://{}",
                                       a.scheme, a.host, b.scheme, b.host));
  }
  return lib::base::Ok();
}

lib::net::RedirectPolicy SameOriginMcpRedirects() {
  // The check counts; the client's own limit only backs it up.
  return {.check = CheckMcpRedirect, .max_redirects = kMaxMcpRedirects + 1};
}

}  // namespace kestrova::provider::mcphttp
