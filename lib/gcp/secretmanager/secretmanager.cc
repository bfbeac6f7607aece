// AccessSecretVersion over REST.
#include "lib/gcp/secretmanager/secretmanager.h"

#include <array>
#include <charconv>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::lib::gcp::secretmanager {
namespace {

using base::Fail;
using base::Result;

// google.rpc.Code names as the REST error's "status" spells them, and as
// gRPC prints them.
constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
    {"CANCELLED", "Canceled"},
    {"UNKNOWN", "Unknown"},
    {"INVALID_ARGUMENT", "InvalidArgument"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded"},
    {"NOT_FOUND", "NotFound"},
    {"ALREADY_EXISTS", "AlreadyExists"},
    {"PERMISSION_DENIED", "PermissionDenied"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted"},
    {"FAILED_PRECONDITION", "FailedPrecondition"},
    {"ABORTED", "Aborted"},
    {"OUT_OF_RANGE", "OutOfRange"},
    {"UNIMPLEMENTED", "Unimplemented"},
    {"INTERNAL", "Internal"},
    {"UNAVAILABLE", "Unavailable"},
    {"DATA_LOSS", "DataLoss"},
    {"UNAUTHENTICATED", "Unauthenticated"},
};

// The fallback when the error body names no known status. Unlisted codes go by range: 500 and 502
// become Internal, while 418 becomes Unknown.
std::string_view CodeFromHTTP(int status) {
  switch (status) {
    case 400: return "InvalidArgument";
    case 401: return "Unauthenticated";
    case 403: return "PermissionDenied";
    case 404: return "NotFound";
    case 409: return "Aborted";
    case 429: return "ResourceExhausted";
    case 501: return "Unimplemented";
    case 503: return "Unavailable";
    case 504: return "DeadlineExceeded";
    default: return status >= 500 ? "Internal" : "Unknown";
  }
}

// Starts from what the HTTP status alone says and lets the body refine it. A 400 whose body has
// the status FAILED_PRECONDITION is reported as FailedPrecondition, not InvalidArgument. A body
// that isn't a JSON object with an error object leaves both defaults in place.
base::Error ServiceError(int status, const std::string& body) {
  std::string_view code = CodeFromHTTP(status);
  std::string desc = fmt::format("unexpected HTTP status {}", status);
  auto v = json::Parse(body);
  if (v && v->is_object() && v->contains("error") && (*v)["error"].is_object()) {
    const auto& e = (*v)["error"];
    if (auto it = e.find("status"); it != e.end() && it->is_string()) {
      for (const auto& [rest, grpc] : kCodes) {
        // A status missing from kCodes changes nothing, so the code taken from the HTTP status
        // stays.
        if (rest == it->get<std::string>()) code = grpc;
      }
    }
    if (auto it = e.find("message"); it != e.end() && it->is_string())
      desc = it->get<std::string>();
  }
  return base::Error(fmt::format("rpc error: code = {} desc = {}", code, desc));
}

// Refuses characters instead of encoding them, because AccessSecretVersion puts the name into the
// URL unchanged. A "?", "#", "%" or space would otherwise alter the request.
bool SegmentOK(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Only a well-formed version name reaches the URL's path.
bool ValidName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // At the last piece slash is npos, which as a length makes substr run to the end. Empty pieces
    // are kept, for SegmentOK to refuse.
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The size is tested first, which makes the indexes below valid.
  // "projects/p/secrets/s/versions/latest" splits into six pieces and passes; without its last two
  // pieces it has four and fails.
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "secrets" ||
      parts[4] != "versions")
    return false;
  return SegmentOK(parts[1]) && SegmentOK(parts[3]) && SegmentOK(parts[5]);
}

}  // namespace

// Works a byte at a time through a table built on the first call; C++ makes that initialization
// thread-safe. Empty data gives 0, since the starting value is then just inverted.
uint32_t Crc32c(std::string_view data) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Runs the eight single-bit steps for one byte value in advance, low bit first, which is why
      // the loop below shifts right.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

struct Client::Impl {
  Impl(auth::Credentials c, Options o) : creds(std::move(c)), options(std::move(o)) {}
  auth::Credentials creds;
  Options options;
  net::Client http{
      net::ClientOptions{.timeout = std::chrono::seconds(60), .max_body_bytes = kMaxReplyBytes}};
};

Client::Client(auth::Credentials creds, Options options)
    : impl_(std::make_unique<Impl>(std::move(creds), std::move(options))) {}
Client::~Client() = default;

Result<std::string> Client::AccessSecretVersion(const base::Context& ctx,
                                                std::string_view name) const {
  // Done before the token is fetched, so a malformed name costs neither a token nor a request.
  if (!ValidName(name))
    return Fail("rpc error: code = InvalidArgument desc = invalid secret version name " +
                base::Quote(name));
  ASSIGN_OR_RETURN(auth::AccessToken tok, impl_->creds.token_source->Token(ctx));
  std::vector<net::Header> headers = {{"Authorization", tok.token_type + " " + tok.access_token},
                                      {"Accept", "application/json"}};
  // Sent for authorized-user credentials alone, and only when they carry a project.
  if (impl_->creds.type == auth::CredentialType::kAuthorizedUser &&
      !impl_->creds.project_id.empty())
    headers.push_back({"x-goog-user-project", impl_->creds.project_id});
  ASSIGN_OR_RETURN(net::Response res, impl_->http.Do(ctx, {.url = impl_->options.endpoint + "/v1/" +
                                                                  std::string(name) + ":access",
                                                           .headers = std::move(headers)}));
  // Any status but 200 is an error, other 2xx codes included. There is one attempt and no retry
  // here.
  if (res.status != 200) return Fail(ServiceError(res.status, res.body));
  auto v = json::Parse(res.body);
  if (!v || !v->is_object()) return Fail("secretmanager: reply is not a JSON object");
  // value() throws on anything but an object, so the check above has to come first. A reply
  // without a payload is read as one with an empty object.
  const auto payload = v->value("payload", json::Value::object());
  std::string data_b64 = payload.is_object() ? payload.value("data", std::string()) : "";
  ASSIGN_OR_RETURN(std::string data, base::Base64Decode(data_b64), "secretmanager: payload data");
  // The checksum is optional: a reply without it is accepted unchecked. It covers the decoded
  // bytes, so it is compared after Base64Decode.
  if (payload.is_object() && payload.contains("dataCrc32c")) {
    const auto& c = payload["dataCrc32c"];
    // Accepts the checksum as a JSON string or as a bare number, whose dump() is its digits.
    std::string text = c.is_string() ? c.get<std::string>() : c.dump();
    uint64_t want = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    // The whole text must be a number: for "12x" from_chars stops before the x and p isn't at the
    // end. want has 64 bits, so a value too large for a CRC is compared in full and fails, not cut
    // down to 32 bits.
    if (ec != std::errc() || p != text.data() + text.size() || want != Crc32c(data))
      return Fail("secretmanager: payload checksum mismatch for " + base::Quote(name));
  }
  return data;
}

}  // namespace kestrova::lib::gcp::secretmanager
