// A client of the Cloud Storage JSON API (v1) over lib/net: JSON calls on
// buckets and objects, ranged and streamed media reads, one-request
// multipart uploads and resumable upload sessions.
//
//   StorageClient c(conn.RestOptions("storage"));
//   ASSIGN_OR_RETURN(Json b, c.Call(ctx, {.path = BucketPath("logs")}));
//
// Bucket and object names are each sent as one percent-encoded path
// segment, "/" included, so a name can never reach another resource.
// Failed calls read as lib/gcp/rest's ("HTTP 404 NOT_FOUND: <message>").
// Reads are not retried here; a failed call fails the tool call.
//
// Immutable after construction; safe to share between threads.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_CLIENT_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace base = ::kestrova::lib::base;
namespace rest = ::kestrova::lib::gcp::rest;

// "/storage/v1/b/<bucket>" and ".../o/<object>", each name one segment.
std::string BucketPath(std::string_view bucket);
std::string ObjectPath(std::string_view bucket, std::string_view object);

struct JsonCall {
  rest::Method method = rest::Method::kGet;
  std::string path;  // already encoded
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<lib::json::Value> body;
};

// What a ranged read brought back.
struct RangeRead {
  std::string data;
  uint64_t object_size = 0;
  std::string content_type;
};

// One resumable upload session.
struct Session {
  std::string url;
};

class StorageClient {
 public:
  explicit StorageClient(rest::ClientOptions options);
  ~StorageClient();
  StorageClient(const StorageClient&) = delete;
  StorageClient& operator=(const StorageClient&) = delete;

  // The reply as JSON ({} for an empty body).
  base::Result<lib::json::Value> Call(const base::Context& ctx, const JsonCall& call) const;

  // The first `n` bytes of the object's live version, its whole size and
  // content type as the read reports them. Reads no further than `n`, even
  // from a service that ignores the range. `opened` as for Download.
  base::Result<RangeRead> ReadRange(const base::Context& ctx, std::string_view bucket,
                                    std::string_view object, uint64_t n, bool* opened) const;

  // Streams the whole object into `sink` as it arrives; a sink error ends
  // the transfer and is the result. `opened` turns true once the service
  // has answered with the object, so a failure before it (no such object)
  // can be told from one during the transfer. Returns the bytes handed to
  // the sink.
  base::Result<uint64_t> Download(const base::Context& ctx, std::string_view bucket,
                                  std::string_view object,
                                  const std::function<base::Status(std::string_view)>& sink,
                                  bool* opened) const;

  // One multipart request: the object's metadata and all of its content.
  base::Result<lib::json::Value> UploadMultipart(const base::Context& ctx, std::string_view bucket,
                                                 std::string_view object,
                                                 std::string_view content_type,
                                                 std::string_view content) const;

  // Opens a resumable session for the object; nothing is created until the
  // last chunk arrives.
  base::Result<Session> StartResumable(const base::Context& ctx, std::string_view bucket,
                                       std::string_view object,
                                       std::string_view content_type) const;
  // Sends `data` at `offset`. With `last` the object's size is offset plus
  // the data's, the session ends and the object's record is the result;
  // otherwise the result is empty once the service has kept every byte.
  base::Result<std::optional<lib::json::Value>> PutChunk(const base::Context& ctx,
                                                         const Session& session, uint64_t offset,
                                                         std::string_view data, bool last) const;
  // Ends the session without creating the object.
  base::Status Cancel(const base::Context& ctx, const Session& session) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::embedded::gcloud_storage

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_CLIENT_H_
