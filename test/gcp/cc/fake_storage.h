// Test-only: an in-process Cloud Storage JSON API (v1) on 127.0.0.1, with a
// token endpoint. Buckets with labels and an IAM policy; objects with
// generations (versioned buckets keep non-current ones), holds that refuse
// deletion, Range reads, multipart and resumable uploads (each chunk
// recorded) and rewrites that take several rounds with a token.
//
//   FakeStorage gcs;
//   gcs.AddBucket("b", {{"labels", {{"env", "dev"}}}});
//   gcs.PutObject("b", "a/x.txt", "hello");
//   // point lib/gcp/rest's EndpointSeam at gcs.URL() (FakeStorageFixture)
//
// The state is guarded by one lock; requests may arrive on any thread.
#ifndef KESTROVA_TEST_GCP_CC_FAKE_STORAGE_H_
#define KESTROVA_TEST_GCP_CC_FAKE_STORAGE_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/percent.h"
#include "lib/base/seam.h"
#include "lib/gcp/auth/auth.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/gcp/cc/authorized_user.h"

namespace kestrova::test::gcp {

namespace json = ::kestrova::lib::json;

// Serves a small HTTP server whose requests all enter through Serve, which logs them, checks the
// bearer token and either streams a media read or lets Route pick a handler. Handlers build an
// Answer from the maps below while mu_ is held, and Serve sends it after the lock is released.
// Tests seed and inspect the same maps through the public methods, which take the lock themselves.
// The mutex is not recursive, so Route, its handlers and the helpers ending in Locked need it held
// already and must not call a public method that locks; URL() takes no lock.
class FakeStorage {
 public:
  using json = json::Value;

  // Recorded before the token check, so requests answered with 401 appear in the log too.
  struct Logged {
    std::string method;
    std::string path;  // decoded
    std::string query;
    std::map<std::string, std::string> params;  // decoded; a repeated key keeps the last
    std::vector<std::string> all_permissions;   // every "permissions" value
    std::string content_range;
    std::string range;
    // Counted for every content type, so uploads whose bytes are not kept in body can still be
    // measured.
    size_t body_bytes = 0;
    std::string body;  // JSON bodies only
  };
  // One generation of an object. An object's versions are stored oldest first, and only the last
  // one may be live.
  struct Version {
    int64_t generation = 0;
    std::string data;
    json meta = json::object();  // contentType, metadata, holds, ...
    // Turns false when a newer version replaces this one, or when it is deleted, in a versioned
    // bucket.
    bool live = true;
  };
  // A resumable session. It stays in uploads_ after it finishes or is cancelled, so tests can look
  // at it and a late request gets 410 instead of 404.
  struct Upload {
    std::string bucket, name, content_type;
    json meta = json::object();  // the session's other metadata
    // Bytes accepted so far; its size is the offset at which the next chunk must start.
    std::string data;
    bool cancelled = false;
    bool finished = false;
    std::vector<size_t> chunks;  // bytes of each PUT
  };

  FakeStorage() {
    // Bodies may be up to 20 << 20 bytes, that is 20 MiB, which bounds a single multipart upload
    // or chunk.
    server_ = std::make_unique<lib::net::Server>(
        lib::net::ServerOptions{.handler_threads = 4, .max_body_bytes = 20 << 20});
    // The handler captures this, so the server must stop before the object's state goes away; the
    // destructor sees to that.
    server_->HandlePrefix(
        "", "/",
        [this](const lib::net::ServerRequest& r, lib::net::ResponseWriter& w) { Serve(r, w); });
    // A failed start is reported as a test failure but does not end the constructor.
    EXPECT_OK(server_->Start());
  }
  // Members are destroyed in reverse order, so server_, declared first, would go last, after the
  // maps its handler reads. Closing it here comes before any of them is destroyed.
  ~FakeStorage() { server_->Close(); }

  std::string URL() const { return server_->URL(); }

  // --- State ---------------------------------------------------------------
  void AddBucket(const std::string& name, json extra = json::object(),
                 const std::string& project = "p") {
    std::lock_guard lock(mu_);
    // Adding a name twice resets the project and metadata but keeps the bucket's objects and IAM
    // policy.
    Bucket& b = buckets_[name];
    b.project = project;
    b.meta = {{"kind", "storage#bucket"},
              {"id", name},
              {"name", name},
              {"location", "US"},
              {"locationType", "multi-region"},
              {"storageClass", "STANDARD"},
              {"timeCreated", "2024-05-06T07:08:09.120Z"},
              {"updated", "2024-05-06T07:08:09.120Z"},
              {"metageneration", "1"},
              {"projectNumber", "123456789012"},
              {"etag", "CAE="}};
    // Each member of extra replaces the default of the same name as a whole; nothing is merged
    // inside it.
    for (auto it = extra.begin(); it != extra.end(); ++it) b.meta[it.key()] = *it;
  }
  void SetIam(const std::string& bucket, json policy) {
    std::lock_guard lock(mu_);
    // Indexing creates the bucket if it is unknown, without a project or metadata, so AddBucket
    // normally comes first.
    buckets_[bucket].iam = std::move(policy);
  }
  void SetGranted(std::set<std::string> granted) {
    std::lock_guard lock(mu_);
    // Replaces the whole set. testPermissions answers with the requested permissions that are in
    // it, whatever the bucket.
    granted_ = std::move(granted);
  }
  // A new live generation of the object.
  int64_t PutObject(const std::string& bucket, const std::string& name, std::string data,
                    json meta = json::object()) {
    std::lock_guard lock(mu_);
    // Holds are not looked at on this path, so a test can overwrite a held object, which Multipart
    // would refuse. The new generation number is returned.
    return putLocked(bucket, name, std::move(data), std::move(meta));
  }
  std::optional<std::string> Data(const std::string& bucket, const std::string& name) {
    std::lock_guard lock(mu_);
    // Null covers an unknown bucket, an unknown name and an object whose newest version has been
    // deleted.
    const Version* v = liveLocked(bucket, name);
    if (!v) return std::nullopt;
    return v->data;
  }
  std::optional<json> Meta(const std::string& bucket, const std::string& name) {
    std::lock_guard lock(mu_);
    const Version* v = liveLocked(bucket, name);
    if (!v) return std::nullopt;
    // This is the stored metadata only. Size, generation and the other members that resourceLocked
    // computes are not in it, and crc32c is there only if it was given.
    return v->meta;
  }
  std::optional<json> BucketMeta(const std::string& bucket) {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return std::nullopt;
    return it->second.meta;
  }
  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu_);
    std::vector<Upload> out;
    // Order follows the session id as a string, so with ten or more sessions "10" comes before
    // "2".
    for (auto& [id, u] : uploads_) out.push_back(u);
    return out;
  }
  std::vector<Logged> Requests() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // "GET /storage/v1/b/x/o" for each request other than the token's.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    // Requests() takes the lock and returns a copy, so this method must not hold mu_ itself.
    for (const Logged& l : Requests()) out.push_back(l.method + " " + l.path);
    return out;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }

  // --- Behaviour -------------------------------------------------------------
  // Every list page holds at most this many entries, whatever is asked.
  void SetServe(int n) {
    std::lock_guard lock(mu_);
    // Applies to bucket lists and object lists; Insights and QueryPage have page limits of their
    // own.
    serve_ = n;
  }
  // The nth list request from now (0 first) answers 503.
  void FailListAt(int n) {
    std::lock_guard lock(mu_);
    // List counts this down and only object lists count. With n = 2 two lists succeed, the third
    // answers 503 and the fourth succeeds again.
    fail_list_at_ = n;
  }
  // Rounds a rewrite takes (each but the last answers a token).
  void SetRewriteRounds(int n) {
    std::lock_guard lock(mu_);
    // With n = 3 the first two calls answer a token and the third makes the copy; 1 or less copies
    // at once.
    rewrite_rounds_ = n;
  }
  // Media reads send the whole object whatever the range.
  void IgnoreRange(bool on) {
    std::lock_guard lock(mu_);
    ignore_range_ = on;
  }
  // Any bearer token is taken (a credential another fake signs in).
  void AcceptAnyToken() {
    std::lock_guard lock(mu_);
    // The header must still start with "Bearer "; a request without one gets 401.
    any_token_ = true;
  }
  // Upload sessions point at this address instead of the fake's own.
  void SetSessionBase(std::string url) {
    std::lock_guard lock(mu_);
    // Only the Location header changes; the session itself is still kept in uploads_. An empty
    // string goes back to the fake's own address.
    session_base_ = std::move(url);
  }
  // --- Storage Insights and BigQuery ------------------------------------------
  // A dataset configuration "projects/<project>/locations/<location>/datasetConfigs/<id>".
  void AddInsightsConfig(const std::string& project, const std::string& location,
                         const std::string& id, json extra = json::object()) {
    std::lock_guard lock(mu_);
    std::string name = "projects/" + project + "/locations/" + location + "/datasetConfigs/" + id;
    // Set after extra is taken, so a name in extra cannot differ from the key that Insights looks
    // up.
    extra["name"] = name;
    configs_[name] = std::move(extra);
  }
  void AddTable(const std::string& project, const std::string& dataset, const std::string& table,
                json resource) {
    std::lock_guard lock(mu_);
    // The key is the full request path, which BigQuery compares as it arrives without splitting
    // it.
    tables_["/bigquery/v2/projects/" + project + "/datasets/" + dataset + "/tables/" + table] =
        std::move(resource);
  }
  // Every query yields `rows` rows {"n": INTEGER, "name": STRING}; with
  // `pending` the first answer says the job is still running.
  void SetQueryRows(int rows, bool pending = false) {
    std::lock_guard lock(mu_);
    query_rows_ = rows;
    // Lasts for one poll: the first request for results clears it.
    query_pending_ = pending;
  }

  // Called by a whole-object media read after its first half has been
  // sent; the rest is not sent until the reader goes away.
  void StallDownloads(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    // The hook runs on a server thread with mu_ released, so it may call the public methods. An
    // empty function turns stalling off.
    stall_ = std::move(hook);
  }

 private:
  struct Bucket {
    std::string project;
    json meta;
    json iam = {{"bindings", json::array()}};
    // Object name to its versions, oldest first and so with rising generations. A put into an
    // unversioned bucket leaves just one.
    std::map<std::string, std::vector<Version>> objects;
  };
  // A complete reply, built under the lock so that nothing needs to touch shared state while it is
  // being sent.
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<lib::net::Header> headers;
  };

  // The code goes both into the HTTP status and into the body's error object, so a client may read
  // either one.
  static Answer Error(int code, const std::string& status, const std::string& message) {
    return {code,
            json({{"error", {{"code", code}, {"message", message}, {"status", status}}}}).dump(),
            {{"Content-Type", "application/json; charset=UTF-8"}}};
  }
  static Answer Json(const json& v) {
    return {200, v.dump(), {{"Content-Type", "application/json; charset=UTF-8"}}};
  }

  // Patch semantics: a member given replaces, null removes, an object given
  // for an object is merged member by member.
  static void MergePatch(json& target, const json& patch) {
    // For example, {"labels": {"a": null, "c": "3"}} applied to {"labels": {"a": "1", "b": "2"}}
    // leaves {"labels": {"b": "2", "c": "3"}}.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it->is_null()) {
        target.erase(it.key());
      } else if (it->is_object() && target.contains(it.key()) && target[it.key()].is_object()) {
        // The target's member is changed in place, so members the patch does not name survive.
        MergePatch(target[it.key()], *it);
      } else {
        json v = *it;
        if (v.is_object()) {  // nulls inside a new member are dropped too
          json clean = json::object();
          // Merging into an empty object reuses the null rule at every depth: {"b": null} becomes
          // {}, not an object holding a null.
          MergePatch(clean, v);
          v = clean;
        }
        target[it.key()] = v;
      }
    }
  }

  // CRC-32C (Castagnoli) as the service reports it: base64 of four
  // big-endian bytes.
  static std::string Crc32c(std::string_view data) {
    // Built once, on the first call; C++ makes the initialisation of a local static wait for
    // concurrent callers.
    static const std::vector<uint32_t> table = [] {
      std::vector<uint32_t> t(256);
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Subtracting the low bit from zero gives all ones or all zeros, so the polynomial is
        // mixed in only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1u)));
        t[i] = c;
      }
      return t;
    }();
    uint32_t crc = 0xffffffffu;
    // The unsigned char matters: a signed one would sign-extend bytes above 0x7f and disturb the
    // register.
    for (unsigned char c : data) crc = table[(crc ^ c) & 0xff] ^ (crc >> 8);
    // Start value and final inversion cancel for empty data: the result is 0, reported as
    // "AAAAAA==".
    crc = ~crc;
    // Each cast keeps the low eight bits, so the shifts pick out the bytes from the highest to the
    // lowest.
    std::string raw = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    return lib::base::Base64Encode(raw);
  }

  // Splits before unescaping, so an escaped slash stays inside its segment:
  // "/storage/v1/b/b/o/a%2Fx.txt" gives six segments, the last being "a/x.txt". The indexes used
  // in Route depend on this.
  static std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 1;
    // The <= keeps a trailing empty segment: "/a/" gives "a" and "".
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      auto seg = lib::base::PathUnescape(path.substr(i, j - i));
      // A segment with a bad escape is used as it came rather than refused.
      out.push_back(seg ? *seg : path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // The pointer leads into buckets_, so it holds only while mu_ is held and until the object's
  // version list changes.
  const Version* liveLocked(const std::string& bucket, const std::string& name) {
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return nullptr;
    auto o = b->second.objects.find(name);
    // Looking at the last version is enough, because putLocked retires the previous one before it
    // appends.
    if (o == b->second.objects.end() || o->second.empty() || !o->second.back().live) return nullptr;
    return &o->second.back();
  }

  // Every way of creating an object ends here: PutObject, multipart, the last chunk of an upload
  // and the last round of a rewrite. It checks no holds, and an unknown bucket is created by the
  // lookup.
  int64_t putLocked(const std::string& bucket, const std::string& name, std::string data,
                    json meta) {
    Bucket& b = buckets_[bucket];
    auto& versions = b.objects[name];
    bool versioned = b.meta.contains("versioning") && b.meta["versioning"].value("enabled", false);
    if (!versioned) {
      // Without versioning the old data is gone for good; with it the previous version stays but
      // stops being live.
      versions.clear();
    } else if (!versions.empty()) {
      versions.back().live = false;
      versions.back().meta["timeDeleted"] = "2024-06-01T00:00:00Z";
    }
    // The counter is raised first and is shared by all buckets, so generations are unique and
    // later writes have higher ones.
    Version v{.generation = ++generation_, .data = std::move(data), .meta = std::move(meta)};
    if (!v.meta.contains("contentType")) v.meta["contentType"] = "application/octet-stream";
    // Each new generation starts again at "1", even if the metadata came from another object;
    // PATCH then counts up from here.
    v.meta["metageneration"] = "1";
    versions.push_back(std::move(v));
    return generation_;
  }

  // Builds the JSON resource afresh on each call. Computed members are written over the stored
  // metadata, so a stored "size" or "name" cannot show through. 64-bit numbers are sent as
  // strings, as the JSON API does.
  json resourceLocked(const std::string& bucket, const std::string& name, const Version& v) {
    json r = v.meta;
    r["kind"] = "storage#object";
    r["bucket"] = bucket;
    r["name"] = name;
    r["id"] = bucket + "/" + name + "/" + std::to_string(v.generation);
    r["generation"] = std::to_string(v.generation);
    r["size"] = std::to_string(v.data.size());
    r["storageClass"] = "STANDARD";
    r["timeCreated"] = "2024-05-06T07:08:09.5Z";
    r["updated"] = "2024-05-06T07:08:09.5Z";
    r["etag"] = "CAE=";
    // The one computed member that stored metadata may override, which lets a test serve a
    // checksum that does not match the data.
    if (!r.contains("crc32c")) r["crc32c"] = Crc32c(v.data);
    r["mediaLink"] = URL() + "/download/storage/v1/b/" + bucket + "/o/" + name;
    return r;
  }

  void Serve(const lib::net::ServerRequest& r, lib::net::ResponseWriter& w) {
    // Answered before logging and the token check, since a client has no token yet when it calls
    // this.
    if (r.path == "/token") {
      (void)w.Send({.status = 200,
                    .body = R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})"});
      return;
    }
    Logged l{.method = r.method, .path = r.path, .query = r.query};
    for (auto& [k, v] : lib::base::FormDecodeLenient(r.query)) {
      l.params[k] = v;
      // The map keeps one value per key, while testPermissions repeats the key, so these are
      // collected separately.
      if (k == "permissions") l.all_permissions.push_back(v);
    }
    l.content_range = r.GetHeader("Content-Range").value_or("");
    l.range = r.GetHeader("Range").value_or("");
    l.body_bytes = r.body.size();
    if (r.GetHeader("Content-Type").value_or("").starts_with("application/json")) l.body = r.body;
    bool any_token = false;
    {
      std::lock_guard lock(mu_);
      // The log gets a copy here; whatever is added to l.params later does not show in it.
      log_.push_back(l);
      any_token = any_token_;
    }
    auto auth = r.GetHeader("Authorization");
    // Normally the header must be exactly "Bearer tok-1", the token handed out above. An absent
    // header is an empty optional, which equals no string, so it is refused in both modes.
    if (!(any_token ? auth && auth->starts_with("Bearer ") : auth == "Bearer tok-1")) {
      (void)w.Send({.status = 401, .body = "{}"});
      return;
    }
    std::vector<std::string> seg = Segments(r.path);
    // Whole-object media reads stream, so a reader can be cut off mid-way.
    if (r.method == "GET" && l.params["alt"] == "media" && l.range.empty()) {
      std::string data, type;
      std::function<void()> stall;
      {
        std::lock_guard lock(mu_);
        // Six segments are storage/v1/b/{bucket}/o/{object}, hence indexes 3 and 5.
        const Version* v = seg.size() == 6 ? liveLocked(seg[3], seg[5]) : nullptr;
        if (!v) {
          Answer a = Error(404, "NOT_FOUND",
                           "No such object: " + (seg.size() == 6 ? seg[3] + "/" + seg[5] : r.path));
          (void)w.Send({.status = a.status, .body = a.body});
          return;
        }
        // Data, type and hook are copied so that writing needs no lock. A slow reader then blocks
        // no other request, and overwriting the object meanwhile does not change the bytes being
        // sent.
        data = v->data;
        type = v->meta.value("contentType", "");
        stall = stall_;
      }
      (void)w.WriteHead(200, {{"Content-Type", type},
                              {"x-goog-stored-content-length", std::to_string(data.size())}});
      // With a hook only the first half goes out, 5 bytes of 10 for instance; without one this is
      // the full size.
      size_t half = stall ? data.size() / 2 : data.size();
      // Pieces of 1 MiB: 2.5 MiB goes out as 1, 1 and 0.5. An empty object writes nothing after
      // the headers.
      for (size_t at = 0; at < half; at += 1 << 20)
        (void)w.Write(std::string_view(data).substr(at, std::min<size_t>(1 << 20, half - at)));
      if (stall) {
        stall();
        // The deadline frees the server thread after 20 seconds even if the reader never leaves.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The loop sends filler bytes, not the object's second half, because a write is what
        // reveals a closed connection.
        while (!w.Ctx().Err() && std::chrono::steady_clock::now() < end) {
          // The reader going away ends the connection; a write then fails.
          if (!w.Write(std::string(1, 'x'))) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return;
      }
      return;
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      // The lock covers the whole handler, so each request sees and changes the state as one step;
      // sending happens after it.
      a = Route(r, l, seg);
    }
    (void)w.Send({.status = a.status, .headers = a.headers, .body = a.body});
  }

  // Needs mu_ held. Checks run from special to general: uploads, Insights and BigQuery first, then
  // the bucket collection, one bucket, and last one live object. Code further down relies on this,
  // for instance that the bucket exists once bit has been checked.
  Answer Route(const lib::net::ServerRequest& r, Logged& l, const std::vector<std::string>& seg) {
    const std::string& m = r.method;
    // A copy, so that indexing an absent parameter, which inserts an empty string, leaves the
    // logged request alone.
    auto params = l.params;
    // /upload/storage/v1/b/{b}/o
    if (seg.size() == 6 && seg[0] == "upload" && seg[3] == "b" && seg[5] == "o") {
      if (!buckets_.contains(seg[4]))
        return Error(404, "NOT_FOUND", "The specified bucket does not exist.");
      if (m == "POST" && params["uploadType"] == "multipart") return Multipart(r, seg[4]);
      if (m == "POST" && params["uploadType"] == "resumable") {
        // The name and type may come in the query and a header instead.
        json meta = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
        if (meta.is_object() && !meta.contains("name") && !params["name"].empty())
          meta["name"] = params["name"];
        if (meta.is_object() && !meta.contains("contentType"))
          if (auto h = r.GetHeader("X-Upload-Content-Type")) meta["contentType"] = *h;
        if (meta.is_discarded() || !meta.is_object() || !meta.contains("name"))
          return Error(400, "INVALID_ARGUMENT", "bad metadata");
        std::string id = std::to_string(++session_);
        std::string name = meta["name"];
        std::string type = meta.value("contentType", "");
        // Name and type have fields of their own in Upload; meta keeps only the rest, which
        // becomes the object's metadata.
        meta.erase("name");
        meta.erase("contentType");
        // Opening a session creates no object yet; that happens when Chunk has received the full
        // length.
        uploads_[id] = Upload{.bucket = seg[4], .name = name, .content_type = type, .meta = meta};
        return {200,
                "",
                {{"Location", (session_base_.empty() ? URL() : session_base_) +
                                  "/upload/storage/v1/b/" + seg[4] +
                                  "/o?uploadType=resumable&upload_id=" + id}}};
      }
      // The session is found by upload_id alone; the bucket in the path has only been checked to
      // exist.
      if (m == "PUT" || m == "DELETE") return Chunk(r, l, params["upload_id"]);
    }
    if (seg.size() >= 2 && seg[0] == "v1" && seg[1] == "projects") return Insights(r, seg, params);
    if (seg.size() >= 2 && seg[0] == "bigquery") return BigQuery(r, params);
    if (seg.size() < 3 || seg[0] != "storage" || seg[1] != "v1" || seg[2] != "b")
      return Error(404, "NOT_FOUND", "no route " + r.path);
    if (seg.size() == 3) {
      if (m == "GET") {
        std::vector<std::string> names;
        for (auto& [n, b] : buckets_)
          if (b.project == params["project"]) names.push_back(n);
        // The token is the index of the next bucket in name order. With five buckets and pages of
        // two the tokens are "2" and "4", and the last page has none.
        size_t start = params["pageToken"].empty() ? 0 : std::stoul(params["pageToken"]);
        size_t end = std::min(names.size(), start + size_t(serve_));
        json items = json::array();
        for (size_t i = start; i < end; ++i) items.push_back(buckets_[names[i]].meta);
        json page = {{"kind", "storage#buckets"}};
        if (!items.empty()) page["items"] = items;
        if (end < names.size()) page["nextPageToken"] = std::to_string(end);
        return Json(page);
      }
      if (m == "POST") {
        json body = json::parse(r.body, nullptr, false);
        if (body.is_discarded() || !body.contains("name"))
          return Error(400, "INVALID_ARGUMENT", "bad bucket");
        std::string name = body["name"];
        if (buckets_.contains(name))
          return Error(
              409, "CONFLICT",
              "Your previous request to create the named bucket succeeded and you already own it.");
        Bucket& b = buckets_[name];
        b.project = params["project"];
        b.meta = {{"kind", "storage#bucket"},
                  {"id", name},
                  {"timeCreated", "2024-07-01T00:00:00Z"},
                  {"updated", "2024-07-01T00:00:00Z"},
                  {"metageneration", "1"},
                  {"locationType", "multi-region"},
                  {"projectNumber", "123456789012"}};
        // The request's members go over the defaults, so location, labels and the like come from
        // the caller.
        for (auto it = body.begin(); it != body.end(); ++it) b.meta[it.key()] = *it;
        return Json(b.meta);
      }
    }
    auto bit = buckets_.find(seg[3]);
    if (bit == buckets_.end())
      return Error(404, "NOT_FOUND", "The specified bucket does not exist.");
    Bucket& b = bit->second;
    if (seg.size() == 4) {
      if (m == "GET") return Json(b.meta);
      if (m == "DELETE") {
        // Non-current versions count as well: a versioned bucket whose objects were all deleted is
        // still refused.
        for (auto& [n, vs] : b.objects)
          if (!vs.empty())
            return Error(409, "CONFLICT", "The bucket you tried to delete is not empty.");
        // This ends the life of b, so nothing may use it afterwards.
        buckets_.erase(bit);
        return {204, ""};
      }
      if (m == "PATCH") {
        json body = json::parse(r.body, nullptr, false);
        if (!body.is_object()) return Error(400, "INVALID_ARGUMENT", "bad bucket patch");
        // These are dropped without an error, so a patch that names them still succeeds but cannot
        // change them.
        for (const char* fixed : {"name", "id", "kind", "projectNumber", "timeCreated"})
          body.erase(fixed);
        // Set by the service when a policy is given.
        for (const char* policy : {"retentionPolicy", "softDeletePolicy"})
          if (body.contains(policy) && body[policy].is_object() &&
              !body[policy].contains("effectiveTime"))
            body[policy]["effectiveTime"] = "2024-07-02T03:04:05.250Z";
        MergePatch(b.meta, body);
        // Removing the last label leaves an empty object; dropping it makes the bucket look like
        // one that never had labels.
        if (b.meta.contains("labels") && b.meta["labels"].empty()) b.meta.erase("labels");
        // Kept as a string, so it is parsed, raised and written back: "1" becomes "2". It goes up
        // even if the patch changed nothing.
        b.meta["metageneration"] =
            std::to_string(std::stoll(b.meta.value("metageneration", "1")) + 1);
        return Json(b.meta);
      }
    }
    if (seg.size() == 5 && seg[4] == "iam" && m == "GET") return Json(b.iam);
    if (seg.size() == 6 && seg[4] == "iam" && seg[5] == "testPermissions") {
      json granted = json::array();
      // Follows the order of the request. When none is granted the member is left out below
      // instead of being an empty list.
      for (const std::string& p : l.all_permissions)
        if (granted_.contains(p)) granted.push_back(p);
      json out = {{"kind", "storage#testIamPermissionsResponse"}};
      if (!granted.empty()) out["permissions"] = granted;
      return Json(out);
    }
    if (seg.size() == 5 && seg[4] == "o" && m == "GET") return List(b, seg[3], params);
    // The eleven segments are storage/v1/b/{b}/o/{o}/rewriteTo/b/{b2}/o/{o2}; Rewrite reads the
    // source at 3 and 5 and the target at 8 and 10.
    if (seg.size() == 11 && seg[6] == "rewriteTo" && m == "POST") return Rewrite(seg, params);
    if (seg.size() != 6 || seg[4] != "o") return Error(404, "NOT_FOUND", "no route " + r.path);
    auto oit = b.objects.find(seg[5]);
    // Same rule as liveLocked, but the pointer must allow changes and the iterator is needed for
    // the erase below.
    Version* v = oit == b.objects.end() || oit->second.empty() || !oit->second.back().live
                     ? nullptr
                     : &oit->second.back();
    if (!v) return Error(404, "NOT_FOUND", "No such object: " + seg[3] + "/" + seg[5]);
    // Only reads with a Range header get here; Serve has already streamed the others.
    if (m == "GET" && params["alt"] == "media") return Ranged(*v, l.range);
    if (m == "GET") return Json(resourceLocked(seg[3], seg[5], *v));
    if (m == "DELETE") {
      // Either hold is enough to refuse the deletion, and a PATCH that clears it makes the object
      // deletable again.
      if (v->meta.value("temporaryHold", false) || v->meta.value("eventBasedHold", false))
        return Error(403, "FORBIDDEN",
                     "Object '" + seg[3] + "/" + seg[5] +
                         "' is under active Temporary hold and cannot be deleted, overwritten or "
                         "archived until hold is removed.");
      bool versioned =
          b.meta.contains("versioning") && b.meta["versioning"].value("enabled", false);
      if (versioned) {
        // The version stays in the list but is no longer live, so reads answer 404 while a list
        // with versions=true still shows it.
        v->live = false;
        v->meta["timeDeleted"] = "2024-06-01T00:00:00Z";
      } else {
        b.objects.erase(oit);
      }
      return {204, ""};
    }
    if (m == "PATCH") {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) return Error(400, "INVALID_ARGUMENT", "bad object patch");
      for (const char* fixed : {"bucket", "name", "id", "kind", "generation", "size", "crc32c",
                                "md5Hash", "metageneration", "timeCreated", "updated"})
        body.erase(fixed);
      // The service stamps each context it is given.
      if (body.contains("contexts") && body["contexts"].is_object() &&
          body["contexts"].contains("custom") && body["contexts"]["custom"].is_object())
        for (auto& [k, c] : body["contexts"]["custom"].items())
          if (c.is_object()) {
            // A creation time sent by the caller is kept, while the update time below is always
            // overwritten. A null entry is not an object, so it passes through and MergePatch
            // removes that context.
            if (!c.contains("createTime")) c["createTime"] = "2024-07-02T03:04:05.5Z";
            c["updateTime"] = "2024-07-02T03:04:06Z";
          }
      MergePatch(v->meta, body);
      // As with bucket labels, an emptied map is dropped instead of being reported as {}.
      if (v->meta.contains("metadata") && v->meta["metadata"].empty()) v->meta.erase("metadata");
      v->meta["metageneration"] =
          std::to_string(std::stoll(v->meta.value("metageneration", "1")) + 1);
      return Json(resourceLocked(seg[3], seg[5], *v));
    }
    return Error(405, "METHOD_NOT_ALLOWED", m);
  }

  Answer Insights(const lib::net::ServerRequest& r, const std::vector<std::string>& seg,
                  std::map<std::string, std::string>& params) {
    // v1/projects/P/locations/L/datasetConfigs[/N]
    if (r.method != "GET" || seg.size() < 6 || seg[3] != "locations" || seg[5] != "datasetConfigs")
      return Error(404, "NOT_FOUND", "no route " + r.path);
    if (seg.size() == 7) {
      auto it = configs_.find("projects/" + seg[2] + "/locations/" + seg[4] + "/datasetConfigs/" +
                              seg[6]);
      if (it == configs_.end()) return Error(404, "NOT_FOUND", "Resource not found");
      return Json(it->second);
    }
    std::vector<json> all;
    for (auto& [name, c] : configs_) {
      if (!name.starts_with("projects/" + seg[2] + "/locations/")) continue;
      // A location of "-" means all of them, so only the project has to match.
      if (seg[4] != "-" && !name.starts_with("projects/" + seg[2] + "/locations/" + seg[4] + "/"))
        continue;
      all.push_back(c);
    }
    size_t start = params["pageToken"].empty() ? 0 : std::stoul(params["pageToken"]);
    // Pages hold two entries whatever size is asked for, so three configurations already make a
    // client follow a token.
    size_t end = std::min(all.size(), start + 2);
    json page = json::object();
    // Also guards the iterator range: a token past the end gives an end below start, and the page
    // is simply empty.
    if (end > start)
      page["datasetConfigs"] = std::vector<json>(all.begin() + start, all.begin() + end);
    if (end < all.size()) page["nextPageToken"] = std::to_string(end);
    return Json(page);
  }

  // Rows are made up from their index, so none are stored: row 7 is "7" and "obj-7". The token is
  // the index of the next row.
  json QueryPage(size_t start, size_t max) {
    json rows = json::array();
    // At most 600 rows go into a page, however many are asked for. 1500 rows with a maximum of
    // 1000 come as 0-599, 600-1199 and 1200-1499, with tokens "600" and "1200".
    size_t end = std::min({size_t(query_rows_), start + max, start + 600});
    for (size_t i = start; i < end; ++i)
      rows.push_back({{"f", {{{"v", std::to_string(i)}}, {{"v", "obj-" + std::to_string(i)}}}}});
    json page = {
        {"kind", "bigquery#getQueryResultsResponse"},
        {"jobReference", {{"projectId", "p"}, {"jobId", "job-1"}, {"location", query_location_}}},
        {"jobComplete", true},
        {"totalRows", std::to_string(query_rows_)},
        {"schema",
         {{"fields",
           {{{"name", "n"}, {"type", "INTEGER"}}, {{"name", "name"}, {"type", "STRING"}}}}}}};
    if (!rows.empty()) page["rows"] = rows;
    if (end < size_t(query_rows_)) page["pageToken"] = std::to_string(end);
    return page;
  }

  Answer BigQuery(const lib::net::ServerRequest& r, std::map<std::string, std::string>& params) {
    if (r.method == "GET") {
      if (auto it = tables_.find(r.path); it != tables_.end()) return Json(it->second);
      if (r.path.find("/queries/") != std::string::npos) {
        // Only the latest job is remembered; inserting another makes the results of the earlier
        // one answer 404.
        if (!r.path.ends_with("/queries/" + query_job_))
          return Error(404, "NOT_FOUND", "Not found: Job");
        if (query_pending_) {
          // Cleared before answering, so the next poll gets rows.
          query_pending_ = false;
          return Json({{"jobComplete", false}});
        }
        size_t start = params["pageToken"].empty() ? 0 : std::stoul(params["pageToken"]);
        size_t max = params["maxResults"].empty() ? 100000 : std::stoul(params["maxResults"]);
        return Json(QueryPage(start, max));
      }
      return Error(404, "NOT_FOUND", "Not found: Table " + r.path);
    }
    if (r.method == "POST" && r.path.ends_with("/jobs")) {
      json body = json::parse(r.body, nullptr, false);
      if (body.is_discarded()) return Error(400, "INVALID_ARGUMENT", "bad job");
      // The defaults make an absent level an empty object, so a job without a query ends in the
      // 400 below.
      json q = body.value("configuration", json::object()).value("query", json::object());
      if (!q.contains("query")) return Error(400, "INVALID_ARGUMENT", "no query");
      // A fixed text lets a test ask for a syntax error; no SQL is parsed, and other queries all
      // yield the same rows.
      if (q["query"] == "BROKEN")
        return Error(400, "INVALID_ARGUMENT", "Syntax error: Unexpected identifier");
      json ref = body.value("jobReference", json::object());
      query_location_ = ref.value("location", "");
      // The id comes from the caller's jobReference and must appear in the later results request;
      // the location is echoed in each page.
      query_job_ = ref.value("jobId", "");
      return Json({{"jobReference", ref}, {"status", {{"state", "RUNNING"}}}});
    }
    return Error(404, "NOT_FOUND", "no route " + r.path);
  }

  Answer Ranged(const Version& v, const std::string& range) {
    const std::string& d = v.data;
    std::vector<lib::net::Header> h = {{"Content-Type", v.meta.value("contentType", "")},
                                       {"x-goog-stored-content-length", std::to_string(d.size())}};
    // The slice is half-open, from a up to but not including e, whereas the header names its last
    // byte.
    size_t a = 0, e = d.size();
    if (!ignore_range_ && range.starts_with("bytes=")) {
      size_t dash = range.find('-');
      a = std::stoul(range.substr(6, dash - 6));
      if (a >= d.size()) {
        h.push_back({"Content-Range", "bytes */" + std::to_string(d.size())});
        return {416,
                Error(416, "REQUESTED_RANGE_NOT_SATISFIABLE",
                      "The requested range cannot be satisfied.")
                    .body,
                h};
      }
      // For "hello", "bytes=2-4" gives "llo" and "bytes 2-4/5". An end past the data is clipped,
      // so "bytes=3-99" gives "lo" and "bytes 3-4/5".
      e = std::min(d.size(), std::stoul(range.substr(dash + 1)) + 1);
      h.push_back({"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(e - 1) +
                                        "/" + std::to_string(d.size())});
      return {206, d.substr(a, e - a), h};
    }
    return {200, d, h};
  }

  Answer List(Bucket& b, const std::string& bucket, std::map<std::string, std::string>& params) {
    if (fail_list_at_ == 0) {
      // Back to -1, the idle value, so that only one list fails and a retry goes through.
      fail_list_at_ = -1;
      return Error(503, "UNAVAILABLE", "backend unavailable");
    }
    if (fail_list_at_ > 0) --fail_list_at_;
    // References into a std::map stay valid when other keys are inserted, so the lookups that
    // follow do not disturb it.
    const std::string& prefix = params["prefix"];
    const std::string& delim = params["delimiter"];
    const bool versions = params["versions"] == "true";
    // Entries in name order: (key, resource or null for a prefix).
    std::map<std::string, json> entries;
    for (auto& [name, vs] : b.objects) {
      if (!name.starts_with(prefix)) continue;
      if (!delim.empty()) {
        // The search starts after the prefix, so delimiters inside the prefix do not count. With
        // prefix "a/" and delimiter "/", "a/b/c" folds into "a/b/" while "a/x" is listed as an
        // item.
        size_t at = name.find(delim, prefix.size());
        if (at != std::string::npos) {
          // Every name under the same prefix writes the same key, so the prefix appears once.
          entries[name.substr(0, at + delim.size())] = nullptr;
          continue;
        }
      }
      for (size_t i = 0; i < vs.size(); ++i) {
        if (!versions && !vs[i].live) continue;
        char gen[32];
        // Zero padding makes string order equal numeric order, so the versions of a name sort
        // oldest first, as in "#00001700000000000001".
        snprintf(gen, sizeof gen, "#%020lld", static_cast<long long>(vs[i].generation));
        entries[name + gen] = resourceLocked(bucket, name, vs[i]);
      }
    }
    size_t want = params["maxResults"].empty() ? 1000 : std::stoul(params["maxResults"]);
    want = std::min({want, size_t(1000), size_t(serve_)});
    std::string start = params["pageToken"];
    json items = json::array(), prefixes = json::array();
    // The token is the last key already sent, and the search resumes just after it, so it still
    // works if that entry has been deleted in the meantime.
    auto it = start.empty() ? entries.begin() : entries.upper_bound(start);
    size_t n = 0;
    std::string last;
    // Prefixes and items share one count, so a page of two may hold one of each.
    for (; it != entries.end() && n < want; ++it, ++n) {
      if (it->second.is_null())
        prefixes.push_back(it->first);
      else
        items.push_back(it->second);
      last = it->first;
    }
    json page = {{"kind", "storage#objects"}};
    if (!items.empty()) page["items"] = items;
    if (!prefixes.empty()) page["prefixes"] = prefixes;
    if (it != entries.end()) page["nextPageToken"] = last;
    return Json(page);
  }

  Answer Rewrite(const std::vector<std::string>& seg, std::map<std::string, std::string>& params) {
    const Version* src = liveLocked(seg[3], seg[5]);
    // Looked up again in every round, so deleting the source between rounds ends the rewrite with
    // a 404.
    if (!src) return Error(404, "NOT_FOUND", "No such object: " + seg[3] + "/" + seg[5]);
    if (!buckets_.contains(seg[8]))
      return Error(404, "NOT_FOUND", "The specified bucket does not exist.");
    int round = 0;
    if (!params["rewriteToken"].empty()) {
      auto t = rewrites_.find(params["rewriteToken"]);
      if (t == rewrites_.end()) return Error(400, "INVALID_ARGUMENT", "Invalid rewrite token.");
      // The token stands for the number of rounds already done. It is not removed, so sending it
      // again repeats the same step.
      round = t->second;
    }
    // With three rounds and 9 bytes the answers report 3, then 6, and the third call, where 2 + 1
    // < 3 fails, makes the copy.
    if (round + 1 < rewrite_rounds_) {
      std::string token = "rw" + std::to_string(++rewrite_tokens_);
      rewrites_[token] = round + 1;
      return Json({{"kind", "storage#rewriteResponse"},
                   {"totalBytesRewritten",
                    std::to_string(src->data.size() * (round + 1) / rewrite_rounds_)},
                   {"objectSize", std::to_string(src->data.size())},
                   {"done", false},
                   {"rewriteToken", token}});
    }
    json meta = src->meta;
    // Holds belong to the source and are not passed on, so the copy can be deleted even when the
    // original cannot.
    meta.erase("temporaryHold");
    meta.erase("eventBasedHold");
    meta.erase("metageneration");
    // Copied first because source and target may be the same object; putLocked would then clear or
    // grow the list src points into, so src is not used after it.
    std::string data = src->data;
    putLocked(seg[8], seg[10], data, meta);
    const Version* made = liveLocked(seg[8], seg[10]);
    return Json({{"kind", "storage#rewriteResponse"},
                 {"totalBytesRewritten", std::to_string(data.size())},
                 {"objectSize", std::to_string(data.size())},
                 {"done", true},
                 {"resource", resourceLocked(seg[8], seg[10], *made)}});
  }

  Answer Multipart(const lib::net::ServerRequest& r, const std::string& bucket) {
    std::string ct = r.GetHeader("Content-Type").value_or("");
    size_t at = ct.find("boundary=");
    if (!ct.starts_with("multipart/related") || at == std::string::npos)
      return Error(400, "INVALID_ARGUMENT", "not multipart");
    // The nine characters of "boundary=" are skipped and the rest of the header is taken as it
    // stands, so the boundary must be unquoted and come last.
    std::string delim = "--" + ct.substr(at + 9);
    const std::string& body = r.body;
    // Finds the first delimiter, the end of the metadata part's headers, the second delimiter and
    // the end of the data part's headers. A search that fails is caught by the joint check below.
    size_t p1 = body.find(delim);
    size_t h1 = body.find("\r\n\r\n", p1);
    size_t p2 = body.find("\r\n" + delim, h1);
    size_t h2 = body.find("\r\n\r\n", p2 + 2);
    // Searched from the back, so delimiter-like bytes inside the data do not cut it short.
    size_t end = body.rfind("\r\n" + delim + "--");
    if (p1 == std::string::npos || h1 == std::string::npos || p2 == std::string::npos ||
        h2 == std::string::npos || end == std::string::npos || end < h2)
      return Error(400, "INVALID_ARGUMENT", "bad multipart body");
    // The 4 skips the blank line that ends the headers; the part stops before the line break that
    // belongs to the delimiter.
    json meta = json::parse(body.substr(h1 + 4, p2 - h1 - 4), nullptr, false);
    if (meta.is_object() && !meta.contains("name") && r.query.find("name=") != std::string::npos)
      for (auto& [k, v] : lib::base::FormDecodeLenient(r.query))
        if (k == "name") meta["name"] = v;
    if (meta.is_discarded() || !meta.is_object() || !meta.contains("name"))
      return Error(400, "INVALID_ARGUMENT", "bad metadata part");
    std::string part_headers = body.substr(p2, h2 - p2);
    std::string name = meta["name"];
    meta.erase("name");
    // Writing over an object counts as removing it, so a hold on the live version refuses the
    // upload.
    const Version* cur = liveLocked(bucket, name);
    if (cur &&
        (cur->meta.value("temporaryHold", false) || cur->meta.value("eventBasedHold", false)))
      return Error(403, "FORBIDDEN", "object under hold");
    putLocked(bucket, name, body.substr(h2 + 4, end - h2 - 4), meta);
    return Json(resourceLocked(bucket, name, *liveLocked(bucket, name)));
  }

  Answer Chunk(const lib::net::ServerRequest& r, Logged& l, const std::string& id) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return Error(404, "NOT_FOUND", "no such upload");
    Upload& u = it->second;
    // A session ends once, either finished or cancelled; no later request can add to it.
    if (u.cancelled || u.finished) return Error(410, "GONE", "upload ended");
    if (r.method == "DELETE") {
      u.cancelled = true;
      // 499 is the status for a successful cancellation here, not a failure.
      return {499, ""};
    }
    // "bytes a-b/total" or "bytes */total"
    const std::string& cr = l.content_range;
    if (!cr.starts_with("bytes ")) return Error(400, "INVALID_ARGUMENT", "no Content-Range");
    size_t slash = cr.find('/');
    // "bytes 0-4/10" splits into span "0-4" and total "10".
    std::string span = cr.substr(6, slash - 6), total = cr.substr(slash + 1);
    // A span of "*" carries no data and only asks how far the session has come.
    if (span != "*") {
      size_t dash = span.find('-');
      size_t a = std::stoul(span.substr(0, dash)), e = std::stoul(span.substr(dash + 1));
      // Chunks must arrive in order and without gaps or overlap. The end is inclusive, so 0-4
      // needs a body of exactly 5 bytes; anything else gets 400 and leaves the data unchanged.
      if (a != u.data.size() || e + 1 - a != r.body.size())
        return Error(400, "INVALID_ARGUMENT", "bad Content-Range");
      u.data += r.body;
      u.chunks.push_back(r.body.size());
    }
    if (total != "*" && std::stoul(total) == u.data.size()) {
      u.finished = true;
      json meta = u.meta;
      meta["contentType"] = u.content_type;
      putLocked(u.bucket, u.name, u.data, meta);
      return Json(resourceLocked(u.bucket, u.name, *liveLocked(u.bucket, u.name)));
    }
    std::vector<lib::net::Header> h;
    // Names the last byte held, so 5 bytes give "bytes=0-4". With nothing stored the header is
    // left out, since "0-0" would already mean one byte.
    if (!u.data.empty()) h.push_back({"Range", "bytes=0-" + std::to_string(u.data.size() - 1)});
    // 308 tells the sender to continue from the byte after that range.
    return {308, "", h};
  }

  std::unique_ptr<lib::net::Server> server_;
  // Guards every member below it; server_ is set once in the constructor and needs no lock.
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  std::set<std::string> granted_;
  std::map<std::string, Upload> uploads_;
  // Rewrite token to the number of rounds already done.
  std::map<std::string, int> rewrites_;
  std::vector<Logged> log_;
  // The last generation given out, so the first object gets 1700000000000001.
  int64_t generation_ = 1700000000000000;
  int session_ = 0;
  int rewrite_tokens_ = 0;
  int serve_ = 1000;
  // Lists still to let through before one fails; -1 means no failure is due.
  int fail_list_at_ = -1;
  int rewrite_rounds_ = 1;
  bool ignore_range_ = false;
  bool any_token_ = false;
  std::string session_base_;
  std::function<void()> stall_;
  std::map<std::string, json> configs_;
  std::map<std::string, json> tables_;
  int query_rows_ = 0;
  bool query_pending_ = false;
  std::string query_location_;
  // Id of the latest inserted job, the only one whose results can be fetched.
  std::string query_job_;
};

// Credentials and endpoints for the life of the object: every Google
// service is the fake, signed in with a throwaway authorized-user key.
class FakeStorageFixture : public AuthorizedUserEnvironment {
 public:
  // Takes only addresses from the fake, which is already listening once constructed, and keeps no
  // reference here. The fake must still outlive the fixture's use, because requests go to it.
  explicit FakeStorageFixture(FakeStorage& fake)
      : AuthorizedUserEnvironment(fake.URL(), fake.URL() + "/token", kKeepRetryPauses) {}
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_FAKE_STORAGE_H_
