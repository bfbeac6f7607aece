// A GitHub REST client over lib/net: the public service or an Enterprise
// server, GitHub's default headers on every request, a per-request
// authoriser, one error value for every answer outside 2xx, Link parsing, 202
// as "accepted", and redirects followed or not per request.
//
//   ASSIGN_OR_RETURN(Endpoints ep, ResolveEndpoints(base_url));
//   Client c({.api_base = ep.api_base, .authorizer = BearerAuthorizer(token, ep.api_base)});
//   ASSIGN_OR_RETURN(Response r, c.Do(ctx, {.path = "repos/o/r"}));
//
// Paths are relative to the API base and reach the server as written: the
// client resolves no "." or ".." segment (callers refuse them, servers
// resolve them). The Authorization header goes only where the authoriser
// says, asked again for each redirect hop, so a redirect to an archive host
// never carries the API's credential. Header values holding CR, LF or NUL
// are refused before anything is sent.
//
// Threading: a Client is immutable after construction and serves any number
// of threads at once; the authoriser must be thread-safe.
#ifndef KESTROVA_LIB_GITHUB_GITHUB_H_
#define KESTROVA_LIB_GITHUB_GITHUB_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::lib::github {

using base::Context;
using base::Error;
using base::Result;

inline constexpr std::string_view kPublicAPIBase = "https://api.github.com/";
inline constexpr std::string_view kDefaultAccept = "application/vnd.github.v3+json";
inline constexpr std::string_view kAPIVersionHeader = "X-GitHub-Api-Version";
inline constexpr std::string_view kAPIVersion = "2022-11-28";
inline constexpr std::string_view kUserAgent = "kestrova";
// A REST answer longer than this fails instead of filling memory.
inline constexpr size_t kMaxResponseBytes = 32u << 20;

// The parts of an absolute or relative address, split by RFC 3986.
struct URL {
  std::string scheme;
  std::string user;  // userinfo without the "@"
  std::string host;  // with ":port" when given
  std::string path;
  std::string raw_query;
  std::string fragment;

  // Host without the port.
  std::string Hostname() const;
  std::string String() const;
};
// The parse errors for the cases that matter here: `parse "<s>": ...`
// with "net/url: invalid control character in URL", "missing protocol
// scheme", "invalid port \":x\" after host".
Result<URL> ParseURL(std::string_view s);

struct Endpoints {
  std::string api_base;     // ends in "/"
  std::string upload_base;  // ends in "/"
};
// The REST base and upload addresses. Empty `base_url` gives `public_base`
// (and its uploads host); otherwise the Enterprise rule: a "/" is appended
// when the path lacks one, then "api/v3/" ("api/uploads/") unless the path
// already ends in it, the host begins with "api." or contains ".api.". The
// address must be absolute http(s) with a host.
Result<Endpoints> ResolveEndpoints(std::string_view base_url,
                                   std::string_view public_base = kPublicAPIBase);
// The GraphQL address of a REST base: "/graphql" on the public host, or the
// Enterprise host's "/api/graphql" for a base ending in "/api/v3".
std::string GraphQLURL(std::string_view api_base, std::string_view public_base = kPublicAPIBase);

// Decides the Authorization header of each hop of a request.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // The header value for a request to `url` (absolute), or nullopt for none.
  // An error fails the request before it is sent.
  virtual Result<std::optional<std::string>> Authorize(const Context& ctx, const URL& url) = 0;
  // The server answered 401 to a request that carried `value`.
  virtual void Rejected(const std::string& value) { (void)value; }
};
// "Bearer <token>" to the host of `api_base` (letter case ignored), nothing
// elsewhere.
std::shared_ptr<Authorizer> BearerAuthorizer(std::string token, std::string_view api_base);

// "next", "prev", "first", "last" of a Link header; 0 when absent.
struct Links {
  int next = 0, prev = 0, first = 0, last = 0;
  std::string next_url;
};
Links ParseLinks(std::string_view header);

// GitHub's error answer; the payload of every non-2xx error of Do.
struct ErrorResponse {
  std::string method;
  std::string url;
  int status = 0;
  std::string message;
  // The "errors" member, each entry as DetailText writes it: a text as it
  // is, a record as "{Resource:<r> Field:<f> Code:<c> Message:<m>}".
  std::vector<std::string> details;
  std::string documentation_url;
  std::string rate_reset;  // RFC 3339, for a rate-limit refusal
};
// "GET https://host/path: 404 Not Found", then " [details]" when GitHub gave
// any, then " [rate reset at <time>]" for a rate-limit refusal. An empty
// message reads as the status's reason phrase.
std::string ErrorText(const ErrorResponse& r);
// The payload of a GitHub error answer in the chain, or nullptr.
const ErrorResponse* AsErrorResponse(const Error& e);
bool IsNotFound(const Error& e);

// kNone: a 3xx is an error like any answer outside 2xx. kReturn: a 3xx is
// the answer (an archive link is the Location of a 302).
enum class Redirects { kFollow, kNone, kReturn };

// A redirect's Location made absolute against the address that answered.
Result<std::string> ResolveLocation(std::string_view from, std::string_view location);

// "302 Found": the status code and its reason phrase.
std::string StatusText(int status);

struct Request {
  std::string method = "GET";
  // Relative to the API base ("repos/o/r"), or an absolute address.
  std::string path;
  // Encoded after "?" with keys in sorted order, each key and value
  // percent-encoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Sent as application/json when set.
  std::optional<json::OrderedValue> body;
  // Replaces the default Accept.
  std::string accept;
  Redirects redirects = Redirects::kFollow;
};

struct Response {
  int status = 0;
  std::vector<net::Header> headers;
  std::string body;  // as received
  std::string url;   // the address that answered
  Links links;
  // 202: GitHub took the job and answers later; the body is what it sent.
  bool accepted = false;
};

struct ClientOptions {
  std::string api_base = std::string(kPublicAPIBase);
  std::shared_ptr<Authorizer> authorizer;  // none: no Authorization header
  std::string user_agent = std::string(kUserAgent);
  std::string ca_file;  // empty: the system's roots
  int max_redirects = 10;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& APIBase() const { return options_.api_base; }
  // One request; a non-2xx answer is an error carrying ErrorResponse.
  Result<Response> Do(const Context& ctx, const Request& req) const;
  // As Do, with the body decoded and every null member removed.
  Result<json::OrderedValue> DoJSON(const Context& ctx, const Request& req) const;

 private:
  Result<std::string> target(const Request& req) const;
  ClientOptions options_;
  std::unique_ptr<net::Client> http_;
};

// Refuses values that would split or end a header line: "invalid header
// value for \"<name>\"".
base::Status CheckHeaderValue(std::string_view name, std::string_view value);
// Removes null members of objects, recursively (GitHub's JSON as a record
// with unset fields left out).
void DropNulls(json::OrderedValue& v);

}  // namespace kestrova::lib::github

#endif  // KESTROVA_LIB_GITHUB_GITHUB_H_
