/*
 * Turns a Request into HTTP exchanges with GitHub, and the answer into a Response or an Error with
 * an ErrorResponse payload. DoJSON calls Do, which builds the address with target and then loops
 * over redirect hops: ParseURL splits the address, the authorizer picks the credential for it,
 * http_ sends the request and Resolve finds the next address. The host that ParseURL reports
 * decides where a token goes, so it accepts an http or https address only when curl reads the same
 * host and port. The endpoint, Link and error helpers are free functions that keep no state
 * between calls.
 */
#include "lib/github/github.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"
#include "lib/net/status_text.h"

namespace kestrova::lib::github {
namespace {

// Sizes are compared first because strncasecmp is bounded by the length of a alone and a view need
// not end in NUL: "api" against "api.x" is unequal before a byte is read.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Plain ASCII ranges, so the answer does not depend on the locale and a byte above 0x7f is neither
// letter nor digit.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error ParseError(std::string_view s, std::string_view why) {
  return Error(fmt::format("parse {}: {}", base::Quote(s), why));
}

// Memory that curl hands out must go back through curl's own functions; as unique_ptr deleters
// these two cover every return path of CurlPart.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// One part of `text` as curl's parser reads it; nullopt when curl refuses
// the address or it has no such part.
std::optional<std::string> CurlPart(const std::string& text, CURLUPart part) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), part, &out, 0) != CURLUE_OK) return std::nullopt;
  // The text belongs to curl, so it is copied into a string before owned frees it on return.
  std::unique_ptr<char, CurlTextDeleter> owned(out);
  return std::string(out);
}

// The HTTP client is curl: an http(s) address with a host must name the
// same host and port to curl's parser as to ours, or the token would be
// chosen for one host and sent to another. curl also refuses the
// characters a host name cannot hold, which we would print back as a
// different address.
base::Status SameHostToCurl(std::string_view s, const URL& u) {
  // Without an authority there is no host to compare: "/x?a=1" and "mailto:a@b" pass here. A user
  // with an empty host goes on to the comparison.
  if (u.host.empty() && u.user.empty()) return {};
  if (!u.scheme.empty() && u.scheme != "http" && u.scheme != "https") return {};
  const std::string text = u.scheme.empty() ? "https:" + std::string(s) : std::string(s);
  std::string host = u.host, port;
  // The last colon starts the port unless the host ends in "]": "[::1]:8080" splits into "[::1]"
  // and "8080", while "[::1]" stays whole, since its colons belong to the address.
  if (auto colon = host.rfind(':'); colon != std::string::npos && !host.ends_with("]")) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // curl gives the port as a plain number, so leading zeros go before the comparison: "0443"
  // becomes "443". For an empty port find_first_not_of gives npos, which min turns into a length
  // of 0.
  port.erase(0, std::min(port.find_first_not_of('0'), port.size()));
  const std::optional<std::string> curl_host = CurlPart(text, CURLUPART_HOST);
  // curl decodes percent escapes in a host, so "ex%61mple.com" comes back as "example.com" and
  // differs from our text. An address curl refuses gives nullopt, which equals no host. Both cases
  // end in an error.
  if (curl_host != host || CurlPart(text, CURLUPART_PORT).value_or("") != port) {
    for (char c : host) {
      if (!IsLetter(c) && !IsDigit(c) && std::string_view("-._~[]:").find(c) == std::string::npos) {
        return base::Fail(ParseError(
            s, fmt::format("invalid character {} in host name", base::Quote(std::string(1, c)))));
      }
    }
    std::string authority = u.user.empty() ? u.host : u.user + "@" + u.host;
    return base::Fail(ParseError(s, fmt::format("invalid authority {}", base::Quote(authority))));
  }
  return {};
}

// One entry of GitHub's "errors" list: a text as it is, a record as
// "{Resource:<r> Field:<f> Code:<c> Message:<m>}", anything else as JSON.
std::string DetailText(const json::OrderedValue& e) {
  if (e.is_string()) return e.get<std::string>();
  // A member that is absent or not a string reads as empty, so the four labels are printed
  // regardless: {"resource":"Label","code":"invalid"} gives "{Resource:Label Field: Code:invalid
  // Message:}".
  auto field = [&](const char* k) -> std::string {
    auto it = e.find(k);
    return it != e.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (!e.is_object()) return e.dump();
  return fmt::format("{{Resource:{} Field:{} Code:{} Message:{}}}", field("resource"),
                     field("field"), field("code"), field("message"));
}

// Builds the error for an answer that Do does not accept. A body that is not a JSON object, such
// as a proxy's HTML page, is no second failure: the fields stay empty and ErrorText falls back to
// the status's reason phrase.
Error ErrorFor(const std::string& method, const std::string& url, const net::Response& res) {
  ErrorResponse r{.method = method, .url = url, .status = res.status};
  auto parsed = json::ParseOrdered(res.body);
  if (parsed && parsed->is_object()) {
    if (auto m = parsed->find("message"); m != parsed->end() && m->is_string()) {
      r.message = m->get<std::string>();
    }
    if (auto d = parsed->find("documentation_url"); d != parsed->end() && d->is_string()) {
      r.documentation_url = d->get<std::string>();
    }
    if (auto es = parsed->find("errors"); es != parsed->end() && es->is_array()) {
      for (const auto& e : *es) r.details.push_back(DetailText(e));
    }
  }
  // GitHub's primary rate limit: 403 or 429 with no requests left.
  if ((res.status == 403 || res.status == 429) && res.GetHeader("X-RateLimit-Remaining") == "0") {
    // The header counts seconds since the Unix epoch. The number must use up the whole text, so
    // "12x" leaves rate_reset empty and the message simply lacks the reset time.
    if (auto reset = res.GetHeader("X-RateLimit-Reset")) {
      int64_t secs = 0;
      auto [p, ec] = std::from_chars(reset->data(), reset->data() + reset->size(), secs);
      if (ec == std::errc() && p == reset->data() + reset->size()) {
        r.rate_reset = base::FormatRFC3339(base::WallTime(std::chrono::seconds(secs)));
      }
    }
  }
  // The text must be made before r is moved into the payload on the next line.
  std::string text = ErrorText(r);
  return Error::WithPayload(std::move(text), std::move(r));
}

// Other 3xx codes, such as 304, are not followed; Do returns them as an error, or as the answer
// under kReturn.
bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The Location of a redirect made absolute against the address that sent it.
Result<std::string> Resolve(const URL& from, std::string_view location) {
  ASSIGN_OR_RETURN(URL to, ParseURL(location));
  if (!to.scheme.empty()) return to.String();
  URL out = from;
  out.fragment.clear();
  if (location.starts_with("//")) {
    out.host = to.host;
    out.user = to.user;
    out.path = to.path;
  } else if (location.starts_with("/")) {
    out.path = to.path;
  } else {
    auto slash = out.path.rfind('/');
    out.path = (slash == std::string::npos ? "/" : out.path.substr(0, slash + 1)) + to.path;
  }
  out.raw_query = to.raw_query;
  return out.String();
}

// Both members are const and set once, so Authorize can run on many threads without a lock.
class Bearer final : public Authorizer {
 public:
  Bearer(std::string token, std::string host) : value_("Bearer " + token), host_(host) {}
  Result<std::optional<std::string>> Authorize(const Context&, const URL& url) override {
    // The host is compared with its port as written: a token for "h" is not given to "h:8443", nor
    // to "h:443".
    if (!EqualFold(url.host, host_)) return std::optional<std::string>();
    return std::optional<std::string>(value_);
  }

 private:
  const std::string value_;
  const std::string host_;
};

// "Get", "Post": the form of transport errors (as lib/net writes them).
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Brackets are removed along with the port: "[::1]:8080" gives "::1" and "h:80" gives "h".
std::string URL::Hostname() const {
  if (host.starts_with("[")) {
    auto end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // "//" only where an authority was (or a path could be read as one).
  if (!host.empty() || !user.empty() || path.starts_with("//")) {
    out += "//";
    if (!user.empty()) out += user + "@";
    out += host;
  }
  out += path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail(ParseError(s, "net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = s;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot begin a scheme, so the scan ends with none found. Any other
      // character, such as the slash in "a/b:c", ends it at the break below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(ParseError(s, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" ends the user part, so "a@b@h" gives user "a@b" and host "h". SameHostToCurl
    // then refuses an http or https address if curl splits it differently.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    // For a bracketed host only the text after "]" can be a port, as the address itself holds
    // colons. In both branches port keeps its leading colon, and host keeps the port.
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return base::Fail(ParseError(s, "missing ']' in host"));
      }
      port = authority.substr(close + 1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    if (!port.empty()) {
      // Text after "]" that does not start with a colon is refused here, as in "[::1]x". A lone
      // colon, "h:", passes, since no digit is required.
      bool ok = port.front() == ':';
      for (char c : port.substr(1)) ok = ok && IsDigit(c);
      if (!ok) {
        return base::Fail(
            ParseError(s, fmt::format("invalid port {} after host", base::Quote(port))));
      }
    }
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // A colon before the first slash would read as a scheme once printed and parsed again: "a_b:c"
    // is refused, "a/b:c" is a plain path.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return base::Fail(ParseError(s, "first path segment in URL cannot contain colon"));
    }
  }
  u.path = std::string(rest);
  RETURN_IF_ERROR(SameHostToCurl(s, u));
  return u;
}

Result<Endpoints> ResolveEndpoints(std::string_view base_url, std::string_view public_base) {
  if (base_url.empty()) {
    ASSIGN_OR_RETURN(URL pub, ParseURL(public_base));
    URL up = pub;
    // The public service takes uploads on its own host.
    if (up.host.starts_with("api.")) up.host = "uploads." + up.host.substr(4);
    return Endpoints{.api_base = pub.String(), .upload_base = up.String()};
  }
  ASSIGN_OR_RETURN(URL u, ParseURL(base_url));
  if ((u.scheme != "https" && u.scheme != "http") || u.host.empty()) {
    return base::Fail(
        fmt::format("{} is not an absolute http or https address", base::Quote(base_url)));
  }
  // API paths are appended to the base, which a query or fragment would
  // end up in the middle of.
  if (base_url.find_first_of("?#") != std::string_view::npos) {
    return base::Fail(fmt::format("{} has a query or fragment, which a base address cannot have",
                                  base::Quote(base_url)));
  }
  // The slash is added first, since the suffix tests below expect it: "/api/v3" becomes "/api/v3/"
  // and is not extended again.
  if (!u.path.ends_with("/")) u.path += "/";
  URL api = u, up = u;
  const bool api_host = u.host.starts_with("api.") || u.host.find(".api.") != std::string::npos;
  if (!api.path.ends_with("/api/v3/") && !api_host) api.path += "api/v3/";
  if (!up.path.ends_with("/api/uploads/") && !api_host) up.path += "api/uploads/";
  return Endpoints{.api_base = api.String(), .upload_base = up.String()};
}

// Never fails: a base that does not parse or has no host gives the public address, and the result
// is empty only if public_base does not parse either. User, query and fragment are left out.
std::string GraphQLURL(std::string_view api_base, std::string_view public_base) {
  auto fallback = [&] {
    auto pub = ParseURL(public_base);
    return pub ? pub->scheme + "://" + pub->host + "/graphql" : std::string();
  };
  auto u = ParseURL(api_base.empty() ? public_base : api_base);
  if (!u || u->host.empty()) return fallback();
  std::string path = u->path;
  while (path.ends_with("/")) path.pop_back();
  if (path.ends_with("/api/v3")) path.resize(path.size() - 3);
  return u->scheme + "://" + u->host + path + "/graphql";
}

// If api_base does not parse, the stored host is empty and the token goes to no address that has a
// host.
std::shared_ptr<Authorizer> BearerAuthorizer(std::string token, std::string_view api_base) {
  auto u = ParseURL(api_base);
  return std::make_shared<Bearer>(std::move(token), u ? u->host : std::string());
}

Links ParseLinks(std::string_view header) {
  Links out;
  size_t pos = 0;
  // Setting pos to size + 1 after the last entry ends the loop. An empty header makes one pass
  // over an empty entry, which is skipped.
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view link =
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    auto lt = link.find('<'), gt = link.find('>');
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) continue;
    std::string_view target = link.substr(lt + 1, gt - lt - 1);
    std::string_view params = link.substr(gt + 1);
    auto relpos = params.find("rel=\"");
    if (relpos == std::string_view::npos) continue;
    std::string_view rel = params.substr(relpos + 5);
    rel = rel.substr(0, rel.find('"'));
    auto u = ParseURL(target);
    if (!u) continue;
    int page = 0;
    for (const auto& [k, v] : base::FormDecodeLenient(u->raw_query)) {
      if (k != "page") continue;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), page);
      // from_chars stores 3 for "3x" before it stops, so page is set back to 0 unless the whole
      // value was a number. Only the first "page" parameter counts.
      if (ec != std::errc() || p != v.data() + v.size()) page = 0;
      break;
    }
    if (rel == "next") {
      out.next = page;
      // The address is kept even when page is 0, so a next link without a page number is still
      // visible to the caller.
      out.next_url = std::string(target);
    } else if (rel == "prev") {
      out.prev = page;
    } else if (rel == "first") {
      out.first = page;
    } else if (rel == "last") {
      out.last = page;
    }
  }
  return out;
}

std::string ErrorText(const ErrorResponse& r) {
  std::string message = r.message.empty() ? std::string(net::StatusText(r.status)) : r.message;
  std::string out = fmt::format("{} {}: {} {}", r.method, r.url, r.status, message);
  if (!r.details.empty()) out += " [" + fmt::format("{}", fmt::join(r.details, " ")) + "]";
  if (!r.rate_reset.empty()) out += " [rate reset at " + r.rate_reset + "]";
  return out;
}

Result<std::string> ResolveLocation(std::string_view from, std::string_view location) {
  ASSIGN_OR_RETURN(URL u, ParseURL(from));
  return Resolve(u, location);
}

std::string StatusText(int status) { return net::StatusCodeText(status); }

const ErrorResponse* AsErrorResponse(const Error& e) { return e.As<ErrorResponse>(); }

bool IsNotFound(const Error& e) {
  const ErrorResponse* r = AsErrorResponse(e);
  // The null test comes first because a transport failure carries no ErrorResponse.
  return r != nullptr && r->status == 404;
}

base::Status CheckHeaderValue(std::string_view name, std::string_view value) {
  // The length 3 is needed, as a view made from the bare literal would end at the NUL and not
  // search for it. The message names the header but not its value, which may be a credential.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail(fmt::format("invalid header value for {}", base::Quote(name)));
  }
  return base::Ok();
}

void DropNulls(json::OrderedValue& v) {
  // Iterative, so a deep answer cannot exhaust the stack.
  std::vector<json::OrderedValue*> stack{&v};
  while (!stack.empty()) {
    json::OrderedValue* cur = stack.back();
    stack.pop_back();
    if (cur->is_object()) {
      // Erasing from an ordered object shifts the later members down, but the pointers already
      // pushed are to earlier members and stay valid. In {"a":1,"b":null,"c":2}, "c" moves into
      // the slot of "b" and is pushed from there. erase returns the next position, so that branch
      // does not advance.
      for (auto it = cur->begin(); it != cur->end();) {
        if (it->is_null()) {
          it = cur->erase(it);
        } else {
          stack.push_back(&*it);
          ++it;
        }
      }
    } else if (cur->is_array()) {
      // Nulls inside an array stay, so the positions of its elements do not change.
      for (auto& e : *cur) stack.push_back(&e);
    }
  }
}

// http_ reads options_, not the parameter, which has been moved from. This relies on options_
// being declared before http_ in the class.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      http_(std::make_unique<net::Client>(
          net::ClientOptions{.ca_file = options_.ca_file, .max_body_bytes = kMaxResponseBytes})) {}

Client::~Client() = default;

// A path with "://" is used as it is; otherwise it is joined to api_base without a separator, so
// the base must end in "/" and the path should not start with one.
Result<std::string> Client::target(const Request& req) const {
  std::string url =
      req.path.find("://") != std::string::npos ? req.path : options_.api_base + req.path;
  if (!req.query.empty()) {
    auto q = req.query;
    // The stable sort keeps repeated keys in the order given: b=1, a=2, b=0 becomes a=2&b=1&b=0.
    std::stable_sort(q.begin(), q.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    url += (url.find('?') == std::string::npos ? "?" : "&") + base::FormEncode(q);
  }
  return url;
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  ASSIGN_OR_RETURN(std::string url, target(req));
  net::Request hop{.method = req.method, .url = url};
  const std::string accept = req.accept.empty() ? std::string(kDefaultAccept) : req.accept;
  hop.headers = {{"Accept", accept},
                 {std::string(kAPIVersionHeader), std::string(kAPIVersion)},
                 {"User-Agent", options_.user_agent}};
  if (req.body) {
    ASSIGN_OR_RETURN(hop.body, json::Marshal(*req.body));
    hop.headers.push_back({"Content-Type", "application/json"});
  }
  for (const auto& h : hop.headers) RETURN_IF_ERROR(CheckHeaderValue(h.name, h.value));
  for (int followed = 0;; ++followed) {
    // hop is captured by reference, so the text names the method and address of the hop that
    // failed, not those of the first request.
    auto transport = [&](const Error& cause) {
      return Error::Wrap(cause, MethodWord(hop.method) + " " + base::Quote(hop.url));
    };
    auto u = ParseURL(hop.url);
    if (!u) return base::Fail(transport(u.error()));
    std::optional<std::string> auth;
    if (options_.authorizer) {
      auto a = options_.authorizer->Authorize(ctx, *u);
      if (!a) return base::Fail(transport(a.error()));
      auth = std::move(*a);
    }
    // The credential of the previous hop must go before the new decision is applied; otherwise a
    // redirect to another host would still carry it.
    std::erase_if(hop.headers,
                  [](const net::Header& h) { return EqualFold(h.name, "Authorization"); });
    if (auth) {
      RETURN_IF_ERROR(CheckHeaderValue("Authorization", *auth));
      hop.headers.push_back({"Authorization", *auth});
    }
    ASSIGN_OR_RETURN(net::Response res, http_->Do(ctx, hop));
    // auth is set only when there is an authorizer, so the pointer is not null here. The request
    // is not repeated; the 401 goes on to become an error below.
    if (auth && res.status == 401) options_.authorizer->Rejected(*auth);
    auto location = res.GetHeader("Location");
    if (req.redirects == Redirects::kFollow && IsRedirect(res.status) && location &&
        !location->empty()) {
      // followed counts the redirects already taken. With a limit of 10 the eleventh redirect
      // fails, after eleven requests; with 0 the first one does.
      if (followed >= options_.max_redirects) {
        return base::Fail(transport(Error(fmt::format("stopped after {} redirects", followed))));
      }
      auto next = Resolve(*u, *location);
      if (!next) return base::Fail(transport(next.error()));
      hop.url = std::move(*next);
      // 301/302/303 become a body-less GET, 307/308 repeat the request as it was.
      if (res.status <= 303 && hop.method != "HEAD") {
        hop.method = "GET";
        hop.body.clear();
        std::erase_if(hop.headers,
                      [](const net::Header& h) { return EqualFold(h.name, "Content-Type"); });
      }
      continue;
    }
    const bool returned =
        req.redirects == Redirects::kReturn && res.status >= 300 && res.status <= 399;
    if ((res.status < 200 || res.status > 299) && !returned) {
      return base::Fail(ErrorFor(hop.method, hop.url, res));
    }
    Response out{.status = res.status,
                 .headers = std::move(res.headers),
                 .body = std::move(res.body),
                 .url = hop.url,
                 .accepted = res.status == 202};
    // The headers were moved into out above, so the Link header must be looked up there and not in
    // res.
    if (auto link = net::FindHeader(out.headers, "Link")) out.links = ParseLinks(*link);
    return out;
  }
}

Result<json::OrderedValue> Client::DoJSON(const Context& ctx, const Request& req) const {
  ASSIGN_OR_RETURN(Response res, Do(ctx, req));
  // An empty body, as with 204, gives a null value instead of a decode error.
  if (res.body.empty()) return json::OrderedValue();
  ASSIGN_OR_RETURN(json::OrderedValue v, json::ParseOrdered(res.body),
                   fmt::format("{} {}: decode answer", req.method, res.url));
  DropNulls(v);
  return v;
}

}  // namespace kestrova::lib::github
