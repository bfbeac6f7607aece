// The Cloud Storage JSON API client over lib/net.
#include "internal/embedded/gcloud_storage/client.h"

#include <charconv>

#include <fmt/format.h>

#include "lib/base/uuid.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using base::Result;
using json::Value;

// The most of an error body kept for its text.
constexpr size_t kMaxErrorBody = 64 << 10;
// The service answers a cancelled session with this status.
constexpr int kSessionCancelled = 499;

// Reads the whole string as a decimal number or gives nothing. from_chars takes no leading space
// or sign and reports overflow as an error, and the end check turns away trailing text, so
// "300000" gives 300000 while "12a", "*" and "" give nullopt.
std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "bytes 0-9/300000" or "bytes */0": the total after the slash.
std::optional<uint64_t> TotalOfContentRange(std::string_view v) {
  // Searching from the right leaves just the total. A total of "*" (size unknown) fails in
  // ParseU64, and ReadRange then reads the nullopt as 0.
  size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return ParseU64(v.substr(slash + 1));
}

// Parses with exceptions off, so malformed text comes back as a discarded value and turns into a
// Fail instead of a throw. Call, UploadMultipart and the last PutChunk all read their replies
// through here.
Result<Value> ParseReply(const std::string& body) {
  if (body.empty()) return Value::object();
  Value v = Value::parse(body, nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON in the reply");
  return v;
}

}  // namespace

std::string BucketPath(std::string_view bucket) {
  return "/storage/v1/b/" + rest::EscapeSegment(bucket);
}
// A slash inside the object name is escaped too: bucket "logs" and object "a/b" give
// "/storage/v1/b/logs/o/a%2Fb".
std::string ObjectPath(std::string_view bucket, std::string_view object) {
  return BucketPath(bucket) + "/o/" + rest::EscapeSegment(object);
}

// Holds what the requests share: the options, the service's base address and two HTTP clients.
// Each public method follows the same path: Headers fetches a token, URL (or a checked session
// address) gives the target, one client sends the request, and a status outside the accepted ones
// becomes a Fail built from the reply body.
struct StorageClient::Impl {
  explicit Impl(rest::ClientOptions o)
      : options(std::move(o)),
        base_url(rest::EndpointSeam().Get()("storage", options.universe_domain)),
        json_http(lib::net::ClientOptions{.ca_file = options.ca_file,
                                          .max_body_bytes = rest::kMaxReplyBytes}),
        media_http(lib::net::ClientOptions{.ca_file = options.ca_file}) {}

  // Takes a path that is already encoded and escapes only the query keys and values. The pairs
  // uploadType=multipart and projection=full come out as "?uploadType=multipart&projection=full";
  // an empty query adds nothing, not even the question mark.
  std::string URL(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& query) const {
    std::string url = base_url + path;
    char sep = '?';
    for (const auto& [k, v] : query) {
      url += sep + rest::EscapeSegment(k) + "=" + rest::EscapeSegment(v);
      sep = '&';
    }
    return url;
  }

  // The token source is asked again for each request and nothing is kept here, so renewing a token
  // is left to the source. Callers run this before sending, so a token failure ends the call with
  // no request made.
  Result<std::vector<lib::net::Header>> Headers(const base::Context& ctx) const {
    if (!options.token) return Fail("no token source");
    ASSIGN_OR_RETURN(std::string token, options.token(ctx), "get token");
    std::vector<lib::net::Header> h = {{"Authorization", "Bearer " + token}};
    // The header names the project to bill for quota. It is left out when none is set, rather than
    // sent empty.
    if (!options.quota_project.empty()) h.push_back({"x-goog-user-project", options.quota_project});
    return h;
  }

  // A session address must lead back to the service: the bearer token goes
  // with every chunk.
  base::Status CheckSession(const std::string& url) const {
    // The slash after the base address matters: without it, a longer host name that merely begins
    // with the same text would match too. StartResumable checks the address it receives, and
    // PutChunk and Cancel check again because Session is a plain struct that a caller can fill in.
    if (url.starts_with(base_url + "/")) return base::Ok();
    return Fail("the service gave an upload session outside its own address");
  }

  // Must stay the first member: members are initialised in declaration order, and the base address
  // and both clients are built from these options.
  rest::ClientOptions options;
  std::string base_url;
  // Carries everything except object content being read, with replies capped at kMaxReplyBytes.
  // Uploads use it as well, since the replies to them are small JSON records.
  lib::net::Client json_http;
  lib::net::Client media_http;  // uncapped: object bodies stream through it
};

StorageClient::StorageClient(rest::ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it.
StorageClient::~StorageClient() = default;

Result<Value> StorageClient::Call(const base::Context& ctx, const JsonCall& call) const {
  ASSIGN_OR_RETURN(std::vector<lib::net::Header> headers, impl_->Headers(ctx));
  lib::net::Request req{.method = std::string(rest::MethodName(call.method)),
                        .url = impl_->URL(call.path, call.query),
                        .headers = std::move(headers)};
  req.headers.push_back({"Accept", "application/json"});
  if (call.body) {
    req.headers.push_back({"Content-Type", "application/json"});
    // The replace handler swaps invalid UTF-8 for U+FFFD; with the default handler dump would
    // throw on such a string.
    req.body = call.body->dump(-1, ' ', false, Value::error_handler_t::replace);
  }
  ASSIGN_OR_RETURN(lib::net::Response res, impl_->json_http.Do(ctx, req));
  if (res.status < 200 || res.status >= 300)
    return Fail(rest::ErrorFromReply(res.status, res.body));
  return ParseReply(res.body);
}

// Works through two callbacks on one streamed request: head records the status and size, then
// chunk gathers data or error text. Either one returns false to stop the transfer early.
Result<RangeRead> StorageClient::ReadRange(const base::Context& ctx, std::string_view bucket,
                                           std::string_view object, uint64_t n,
                                           bool* opened) const {
  *opened = false;
  ASSIGN_OR_RETURN(std::vector<lib::net::Header> headers, impl_->Headers(ctx));
  // The alt=media parameter asks for the object's content; without it the same path returns its
  // JSON metadata.
  lib::net::Request req{.url = impl_->URL(ObjectPath(bucket, object), {{"alt", "media"}}),
                        .headers = std::move(headers)};
  // Range ends are inclusive, so n = 10 asks for "bytes=0-9". For n = 0 the header is left out,
  // because n - 1 would wrap to the largest uint64_t; chunk then stops at the first piece and
  // keeps nothing.
  if (n > 0) req.headers.push_back({"Range", fmt::format("bytes=0-{}", n - 1)});
  RangeRead out;
  int status = 0;
  std::string error_body;
  bool empty_object = false;
  auto head = [&](const lib::net::Response& h) {
    status = h.status;
    out.content_type = h.GetHeader("Content-Type").value_or("");
    if (status == 416) {
      // A range past the end: the object is empty.
      empty_object = true;
      *opened = true;
      return false;
    }
    if (status >= 200 && status < 300) *opened = true;
    if (status == 206) {
      // In a 206 reply Content-Length counts only the part sent, so the whole size has to come
      // from Content-Range.
      out.object_size = TotalOfContentRange(h.GetHeader("Content-Range").value_or("")).value_or(0);
    } else if (status == 200) {
      // The stored length is preferred because the served length can differ from it, for instance
      // when the service decompresses the object on the way out. With neither header the size is 0
      // for now and is raised after the transfer.
      auto stored = h.GetHeader("x-goog-stored-content-length");
      auto length = h.GetHeader("Content-Length");
      out.object_size = ParseU64(stored.value_or(length.value_or(""))).value_or(0);
    }
    return true;
  };
  auto chunk = [&](std::string_view c) {
    if (status < 200 || status >= 300) {
      // Keeps at most kMaxErrorBody bytes: with 60 KiB held, a 10 KiB piece adds 4 KiB and ends
      // the transfer. The inner min keeps the unsigned subtraction from wrapping.
      error_body.append(c.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
      return error_body.size() < kMaxErrorBody;
    }
    // Data never grows past n, so the subtraction cannot wrap. With n = 10 and 8 bytes held, a
    // piece of 5 adds 2 and the false return stops the stream.
    uint64_t room = n - out.data.size();
    out.data.append(c.substr(0, size_t(std::min<uint64_t>(room, c.size()))));
    return out.data.size() < n;
  };
  // A stop asked for by a callback has to come back from Stream as success, or the checks below
  // would not be reached.
  ASSIGN_OR_RETURN(lib::net::Response res, impl_->media_http.Stream(ctx, req, head, chunk));
  (void)res;
  // Has to come before the status check, which would turn the 416 into a failure.
  if (empty_object)
    return RangeRead{.data = "", .object_size = 0, .content_type = out.content_type};
  if (status < 200 || status >= 300) return Fail(rest::ErrorFromReply(status, error_body));
  // A full reply without a usable length header left the size at 0, so the bytes received serve as
  // the lower bound.
  if (status == 200 && out.object_size < out.data.size()) out.object_size = out.data.size();
  return out;
}

// Bytes reach the sink as they come, so a failure part way leaves it holding the start of the
// object; the caller must deal with that partial output.
Result<uint64_t> StorageClient::Download(const base::Context& ctx, std::string_view bucket,
                                         std::string_view object,
                                         const std::function<base::Status(std::string_view)>& sink,
                                         bool* opened) const {
  *opened = false;
  ASSIGN_OR_RETURN(std::vector<lib::net::Header> headers, impl_->Headers(ctx));
  lib::net::Request req{.url = impl_->URL(ObjectPath(bucket, object), {{"alt", "media"}}),
                        .headers = std::move(headers)};
  int status = 0;
  std::string error_body;
  uint64_t written = 0;
  base::Status sink_status = base::Ok();
  auto head = [&](const lib::net::Response& h) {
    status = h.status;
    if (status >= 200 && status < 300) {
      *opened = true;
    }
    return true;
  };
  auto chunk = [&](std::string_view c) {
    // The opened flag doubles as the test for a 2xx reply, which keeps an error body away from the
    // sink.
    if (!*opened) {
      error_body.append(c.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
      return error_body.size() < kMaxErrorBody;
    }
    // The callback can only answer true or false, so the sink's own error is kept outside it and
    // returned once Stream is done.
    sink_status = sink(c);
    if (!sink_status) return false;
    written += c.size();
    return true;
  };
  auto res = impl_->media_http.Stream(ctx, req, head, chunk);
  // Errors are checked in order: transport first, then the HTTP status, then the sink.
  if (!res) return Fail(res.error());
  if (!*opened) return Fail(rest::ErrorFromReply(status, error_body));
  RETURN_IF_ERROR(sink_status);
  return written;
}

// Builds the whole request in memory, including a copy of the content, so memory use grows with
// the object. StartResumable and PutChunk send an object in pieces instead.
Result<Value> StorageClient::UploadMultipart(const base::Context& ctx, std::string_view bucket,
                                             std::string_view object, std::string_view content_type,
                                             std::string_view content) const {
  ASSIGN_OR_RETURN(std::vector<lib::net::Header> headers, impl_->Headers(ctx));
  std::string boundary;
  // The boundary must not occur in the content, or the service would take that spot for the end of
  // the part. A new one is drawn until none is found.
  do {
    boundary = "kestrova-" + base::NewUUIDv4();
  } while (content.find(boundary) != std::string_view::npos);
  Value meta = {{"name", std::string(object)}, {"contentType", std::string(content_type)}};
  // The metadata part must come first and the content second. The empty line after each
  // Content-Type ends that part's headers.
  std::string body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                     meta.dump(-1, ' ', false, Value::error_handler_t::replace) + "\r\n--" +
                     boundary + "\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  body.append(content);
  // The line break before the closing boundary belongs to the delimiter, so it does not become
  // part of the stored object.
  body += "\r\n--" + boundary + "--\r\n";
  lib::net::Request req{.method = "POST",
                        .url = impl_->URL("/upload" + BucketPath(bucket) + "/o",
                                          {{"uploadType", "multipart"}, {"projection", "full"}}),
                        .headers = std::move(headers),
                        .body = std::move(body)};
  req.headers.push_back({"Content-Type", "multipart/related; boundary=" + boundary});
  ASSIGN_OR_RETURN(lib::net::Response res, impl_->json_http.Do(ctx, req));
  if (res.status < 200 || res.status >= 300)
    return Fail(rest::ErrorFromReply(res.status, res.body));
  return ParseReply(res.body);
}

Result<Session> StorageClient::StartResumable(const base::Context& ctx, std::string_view bucket,
                                              std::string_view object,
                                              std::string_view content_type) const {
  ASSIGN_OR_RETURN(std::vector<lib::net::Header> headers, impl_->Headers(ctx));
  Value meta = {{"name", std::string(object)}, {"contentType", std::string(content_type)}};
  lib::net::Request req{.method = "POST",
                        .url = impl_->URL("/upload" + BucketPath(bucket) + "/o",
                                          {{"uploadType", "resumable"}, {"projection", "full"}}),
                        .headers = std::move(headers),
                        .body = meta.dump(-1, ' ', false, Value::error_handler_t::replace)};
  req.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
  // Names the type of the bytes to come in later chunks, while Content-Type above describes this
  // JSON body.
  req.headers.push_back({"X-Upload-Content-Type", std::string(content_type)});
  ASSIGN_OR_RETURN(lib::net::Response res, impl_->json_http.Do(ctx, req));
  if (res.status < 200 || res.status >= 300)
    return Fail(rest::ErrorFromReply(res.status, res.body));
  std::string url = res.GetHeader("Location").value_or("");
  if (url.empty()) return Fail("the service gave no upload session");
  RETURN_IF_ERROR(impl_->CheckSession(url));
  return Session{.url = std::move(url)};
}

// Chunks go in order, each offset being the previous end. Cloud Storage takes chunks other than
// the last in multiples of 256 KiB, and sizing them is left to the caller.
Result<std::optional<Value>> StorageClient::PutChunk(const base::Context& ctx,
                                                     const Session& session, uint64_t offset,
                                                     std::string_view data, bool last) const {
  RETURN_IF_ERROR(impl_->CheckSession(session.url));
  ASSIGN_OR_RETURN(std::vector<lib::net::Header> headers, impl_->Headers(ctx));
  const uint64_t end = offset + data.size();
  std::string total = last ? std::to_string(end) : "*";
  std::string range = data.empty() ? fmt::format("bytes */{}", total)
                                   : fmt::format("bytes {}-{}/{}", offset, end - 1, total);
  lib::net::Request req{.method = "PUT",
                        .url = session.url,
                        .headers = std::move(headers),
                        .body = std::string(data)};
  req.headers.push_back({"Content-Range", range});
  ASSIGN_OR_RETURN(lib::net::Response res, impl_->json_http.Do(ctx, req));
  // In this protocol 308 means the session is still open, not a redirect, so the HTTP client has
  // to hand it back rather than follow it.
  if (res.status == 308) {
    if (last) return Fail("the service did not finish the upload");
    // "bytes=0-N": everything up to N is kept. Anything short of the whole
    // chunk would need the rest sent again; treat it as a failure.
    std::string kept = res.GetHeader("Range").value_or("");
    size_t dash = kept.rfind('-');
    std::optional<uint64_t> upto = dash == std::string::npos
                                       ? std::nullopt
                                       : ParseU64(std::string_view(kept).substr(dash + 1));
    // The kept end is inclusive. After ten bytes from offset 0, "bytes=0-9" passes since 9 + 1 =
    // 10, while "bytes=0-5" fails with 6 of 10 kept. A missing Range header means nothing was
    // kept, which is fine only when end is 0.
    if (end > 0 && (!upto || *upto + 1 != end)) {
      return Fail(fmt::format("the service kept {} of {} bytes", upto ? *upto + 1 : 0, end));
    }
    return std::optional<Value>();
  }
  if (res.status < 200 || res.status >= 300)
    return Fail(rest::ErrorFromReply(res.status, res.body));
  // A 2xx reply means the object is complete, which is wrong while the caller still has data to
  // send.
  if (!last) return Fail("the service ended the upload early");
  ASSIGN_OR_RETURN(Value obj, ParseReply(res.body));
  return std::optional<Value>(std::move(obj));
}

base::Status StorageClient::Cancel(const base::Context& ctx, const Session& session) const {
  RETURN_IF_ERROR(impl_->CheckSession(session.url));
  ASSIGN_OR_RETURN(std::vector<lib::net::Header> headers, impl_->Headers(ctx));
  lib::net::Request req{.method = "DELETE", .url = session.url, .headers = std::move(headers)};
  ASSIGN_OR_RETURN(lib::net::Response res, impl_->json_http.Do(ctx, req));
  // A cancelled session answers with 499, which would otherwise read as a client error, so it
  // counts as success beside 2xx.
  if (res.status == kSessionCancelled || (res.status >= 200 && res.status < 300)) return base::Ok();
  return Fail(rest::ErrorFromReply(res.status, res.body));
}

}  // namespace kestrova::embedded::gcloud_storage
