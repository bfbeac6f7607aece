/*
 * Splits a URL into the scheme and host name needed for download checks, and refuses some
 * malformed input on the way. ParseURL narrows a view step by step: scheme, then fragment and
 * query, then the authority, from which user info and port are removed. A URL without "//" still
 * parses but has an empty hostname, so callers must test for that, as IsHTTPSWithHost does.
 */
#include "internal/artifact/url.h"

#include <cctype>

namespace kestrova::artifact {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host name may hold: letters, digits and the unreserved and
// sub-delimiter marks (percent escapes are refused: no download host needs
// one).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"': return true;
    default: return false;
  }
}

// Takes the colon along with the digits: "" , ":" and ":8443" pass, while "8443" and ":84a" do
// not. The number's range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts out;
  std::string_view rest = url;
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      out.scheme = std::string(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    // Reached at the first character that cannot continue a scheme; unless that was a colon, the
    // scheme stays empty and `rest` is still the whole URL.
    break;
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    if (!HostChar(c)) return std::nullopt;
  }
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(authority.substr(close + 1))) return std::nullopt;
    // For "[::1]:8443" the bracket closes at 4, so the hostname is "::1" without brackets.
    out.hostname = std::string(authority.substr(1, close - 1));
    return out;
  }
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(authority.substr(colon))) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  out.hostname = std::string(authority);
  return out;
}

bool IsHTTPSWithHost(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->hostname.empty() || u->scheme.size() != 5) return false;
  std::string lower;
  for (char c : u->scheme)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "https";
}

}  // namespace kestrova::artifact
