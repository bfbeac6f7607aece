// A Google REST+JSON client over lib/net, shared by every Google Cloud
// service the providers call: the bearer token comes from a function, the
// host is the service's endpoint under the credentials' universe domain,
// reads are retried on transient failures and writes never are.
//
//   rest::Client compute({.service = "compute", .token = TokenFn});
//   ASSIGN_OR_RETURN(std::string path, rest::ExpandPath("/compute/v1/projects/{project}",
//   {{"project", p}})); ASSIGN_OR_RETURN(std::string body, compute.Call(ctx, {.path = path}));
//
// A failed call reads "HTTP 404 NOT_FOUND: <message>" from Google's error
// body, "HTTP 404: <message>" when the body has no status (Compute Engine),
// or "HTTP 502: <start of the body>" otherwise; the token never appears in
// an error. The HTTP details are the error's ServiceError payload.
//
// A Client is immutable after construction and safe to share between
// threads.
#ifndef KESTROVA_LIB_GCP_REST_REST_H_
#define KESTROVA_LIB_GCP_REST_REST_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::lib::gcp::rest {

using base::Context;
using base::Result;

inline constexpr std::string_view kDefaultUniverseDomain = "googleapis.com";
// A reply body longer than this is an error (compute's pages stay far below).
inline constexpr size_t kMaxReplyBytes = 32 << 20;
// How much of an unreadable error body an error text keeps.
inline constexpr size_t kMaxBodyExcerpt = 200;
// Pauses before the second and third attempt of a read.
inline constexpr std::chrono::milliseconds kReadRetryDelays[] = {std::chrono::milliseconds(250),
                                                                 std::chrono::milliseconds(1000)};

// Returns the access token (without "Bearer ").
using TokenFn = std::function<Result<std::string>(const Context&)>;

// The base URL of a service: "https://<service>.<universe>".
std::string Endpoint(std::string_view service, std::string_view universe_domain);
// Test builds point services elsewhere through this seam; by default it is
// Endpoint above.
base::Replaceable<
    std::function<std::string(std::string_view service, std::string_view universe_domain)>>&
EndpointSeam();

// The HTTP side of a failed call, found with Error::As<ServiceError>().
struct ServiceError {
  int code = 0;
  std::string status;   // "NOT_FOUND"; empty when the body gave none
  std::string message;  // the service's message, or the body excerpt
};

enum class Method { kGet, kPost, kPut, kPatch, kDelete };
std::string_view MethodName(Method m);

struct CallRequest {
  Method method = Method::kGet;
  // Already expanded and encoded (ExpandPath).
  std::string path;
  // Names and values, encoded here; sent in this order.
  std::vector<std::pair<std::string, std::string>> query;
  // JSON text; sent as the body when set.
  std::optional<std::string> body;
};

struct ClientOptions {
  std::string service;  // "compute"
  std::string universe_domain = std::string(kDefaultUniverseDomain);
  TokenFn token;
  // Sent as x-goog-user-project when not empty (authorized-user credentials).
  std::string quota_project;
  std::string ca_file;                 // tests
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  // Pauses between attempts of a read; unset takes ReadRetryDelaysSeam().
  std::optional<std::vector<std::chrono::milliseconds>> read_retry_delays;
};

// kReadRetryDelays by default; tests shorten them.
base::Replaceable<std::function<std::vector<std::chrono::milliseconds>()>>& ReadRetryDelaysSeam();

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reply body of a 2xx answer.
  Result<std::string> Call(const Context& ctx, const CallRequest& req) const;
  const std::string& BaseURL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Expands a google.api.http path template ("/v1/{name=projects/*/secrets/*}",
// "/compute/v1/projects/{project}/zones/{zone}") with the given values. Every
// segment is percent-encoded, so a value can change neither the method nor
// the resource: a one-segment variable holding "/", empty, "." or ".."; a
// multi-segment value that does not match its pattern, or with such
// segments; or a missing variable fails with `invalid resource name "v"`.
Result<std::string> ExpandPath(std::string_view path_template,
                               const std::vector<std::pair<std::string, std::string>>& values);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string EscapeSegment(std::string_view s);

// The error text for a non-2xx answer, as Call reports it.
base::Error ErrorFromReply(int code, std::string_view body);

}  // namespace kestrova::lib::gcp::rest

#endif  // KESTROVA_LIB_GCP_REST_REST_H_
