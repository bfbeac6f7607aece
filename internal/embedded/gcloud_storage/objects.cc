// The object tools that stay inside the service: list, metadata, inline
// reads and writes, delete, copy and move.
#include <fmt/format.h>

#include "internal/embedded/gcloud_storage/internal.h"
#include "internal/embedded/gcloud_storage/mime.h"
#include "internal/embedded/gcloud_storage/storage.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using gcloud_frame::Str;
using json::Value;

// Rewrite rounds of one copy at most; each moves a share of the object, so
// only a service that never finishes comes near it.
constexpr int kMaxRewriteRounds = 100000;

// An integer argument cut toward zero, held to [1, max], else max.
int64_t Bounded(const Json& a, std::string_view key, int64_t max) {
  // A value out of range is not moved to the nearer bound: with a max of 1000, both 0 and 5000
  // give 1000, as does a missing argument.
  std::optional<int64_t> n = Integer(a, key);
  return n && *n >= 1 && *n <= max ? *n : max;
}

// objects.rewrite, repeated with its token until the service is done.
Result<Value> Rewrite(const base::Context& ctx, const StorageClient& c, const std::string& sb,
                      const std::string& so, const std::string& db, const std::string& dobj) {
  // The destination's path loses its first 11 characters, the part the source path already begins
  // with, so that its bucket and object can follow "/rewriteTo".
  std::string path = ObjectPath(sb, so) + "/rewriteTo" + ObjectPath(db, dobj).substr(11);
  // Empty in the first round, then replaced by the token from each answer.
  std::string token;
  for (int round = 0; round < kMaxRewriteRounds; ++round) {
    // The empty body names no new metadata, so the copy takes over the source object's.
    JsonCall call{.method = rest::Method::kPost,
                  .path = path,
                  .query = {{"projection", "full"}},
                  .body = Value::object()};
    // Rounds differ only in this token, which tells the service where to go on.
    if (!token.empty()) call.query.push_back({"rewriteToken", token});
    ASSIGN_OR_RETURN(Value r, c.Call(ctx, call));
    // Only the final answer carries the new object, and callers build their record from it, so a
    // finished rewrite without one counts as a failure.
    if (r.value("done", false)) {
      if (!r.contains("resource") || !r["resource"].is_object())
        return base::Fail("the rewrite finished without the new object");
      return r["resource"];
    }
    // Without this check an empty token would be left out of the next request, and the copy would
    // start again from the beginning.
    token = r.value("rewriteToken", "");
    if (token.empty()) return base::Fail("the rewrite is not done and gave no token to go on");
  }
  return base::Fail(fmt::format("the rewrite was not done after {} rounds", kMaxRewriteRounds));
}

// Source bucket and object, then destination bucket and object, in the order Rewrite takes them.
// All four are strings, so the compiler does not notice a swap.
struct Pair {
  std::string sb, so, db, dobj;
};
// Stops at the first missing argument, source before destination, and returns that error; the copy
// and move tools turn it into their refusal.
Result<Pair> CopyArgs(const Json& a) {
  Pair p;
  ASSIGN_OR_RETURN(p.sb, RequireParameter(a, "source_bucket"));
  ASSIGN_OR_RETURN(p.so, RequireParameter(a, "source_object"));
  ASSIGN_OR_RETURN(p.db, RequireParameter(a, "destination_bucket"));
  ASSIGN_OR_RETURN(p.dobj, RequireParameter(a, "destination_object"));
  return p;
}
// Shared by copy_object and move_object, and must name the same four arguments that CopyArgs
// requires.
Json CopySchema() {
  return ObjectSchema(
      {{"source_bucket", Str("Required. Source bucket.")},
       {"source_object", Str("Required. Source object name.")},
       {"destination_bucket", Str("Required. Destination bucket.")},
       {"destination_object", Str("Required. Destination object name.")}},
      {"source_bucket", "source_object", "destination_bucket", "destination_object"});
}
// Works on the raw arguments, since a preview does not pass through CopyArgs. With the verb "copy"
// it reads "Will copy b1/x -> b2/y".
std::string CopyPreview(std::string_view verb, const Json& a) {
  return fmt::format("Will {} {}/{} -> {}/{}", verb, StringArg(a, "source_bucket"),
                     StringArg(a, "source_object"), StringArg(a, "destination_bucket"),
                     StringArg(a, "destination_object"));
}
// The "bucket/object" form used by the previews of tools that work on one object.
std::string On(const Json& a) {
  return StringArg(a, "bucket_name") + "/" + StringArg(a, "object_name");
}

// Built during static initialisation, so registerObjectTools must not be called from another
// file's static initialiser, which could run earlier.
const Json kBucketProp = Str("Required. Bucket name.");

}  // namespace

// Each Execute keeps a reference to the provider, which must therefore outlive its tools. The
// storage client is fetched anew in each call, so registering needs no open client. Arguments are
// checked before the client is asked for, so a missing one is reported even if the provider is not
// running.
void registerObjectTools(StorageProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "list_objects",
      .Description = "Lists objects in a GCS bucket, optionally filtered by prefix.",
      .InputSchema = ObjectSchema(
          {{"bucket_name", Str("Required. GCS bucket name.")},
           {"prefix", Str("Optional. Filter to objects with this name prefix.")},
           {"delimiter", Str("Optional. Use '/' to list 'directory-style' object groupings.")},
           {"max_results", Prop("integer", "Optional. Max results (default 1000, max 1000).")},
           {"page_token", Str("Optional. Token from a previous response.")},
           {"versions",
            Prop("boolean", "Optional. List all versions of objects as distinct results.")}},
          {"bucket_name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        std::string prefix = StringArg(a, "prefix");
        std::string delimiter = StringArg(a, "delimiter");
        bool versions = Flag(a, "versions");
        // The total wanted over all pages, not the size of one page.
        const int64_t n = Bounded(a, "max_results", kListPageMax);
        std::string token = StringArg(a, "page_token");
        STORAGE(c);
        // Objects and prefixes share this list, so both count toward the limit.
        OJ entries = OJ::array();
        // The first request needs no token, hence a loop that tests at its end. It goes on only
        // while entries are missing and the service has more.
        do {
          JsonCall call{.path = BucketPath(bucket) + "/o"};
          if (!prefix.empty()) call.query.push_back({"prefix", prefix});
          if (!delimiter.empty()) call.query.push_back({"delimiter", delimiter});
          if (versions) call.query.push_back({"versions", "true"});
          call.query.push_back({"projection", "full"});
          // Asks only for what is still missing: with a limit of 1000 and 600 entries so far, the
          // next page asks for 400. The loop condition keeps this above zero.
          call.query.push_back({"maxResults", std::to_string(n - int64_t(entries.size()))});
          if (!token.empty()) call.query.push_back({"pageToken", token});
          auto page = c.Call(ctx, call);
          // A failure on a later page discards the entries already gathered, so the caller never
          // gets a partial list that looks complete.
          if (!page) return Failed("failed to list objects", page.error());
          // The service leaves "items" out when a page has none, as with a listing made up of
          // prefixes alone.
          if (page->contains("items") && (*page)["items"].is_array())
            for (const Value& o : (*page)["items"]) entries.push_back(ObjectRecord(o));
          if (page->contains("prefixes") && (*page)["prefixes"].is_array())
            for (const Value& s : (*page)["prefixes"])
              if (s.is_string()) entries.push_back(PrefixRecord(s.get<std::string>()));
          // Whatever token is left when the loop ends goes to the caller, who can send it back as
          // page_token. It is empty after the last page.
          token = page->value("nextPageToken", "");
        } while (int64_t(entries.size()) < n && !token.empty());
        return MapResult({{"next_page_token", token}, {"objects", std::move(entries)}});
      },
      .Preview =
          [](const Json& a) {
            return fmt::format("Will list objects in {} (prefix={})", StringArg(a, "bucket_name"),
                               base::Quote(StringArg(a, "prefix")));
          },
  });
  tools.push_back({
      .Name = "read_object_metadata",
      .Description = "Reads comprehensive metadata for a specific GCS object.",
      .InputSchema = ObjectSchema(
          {{"bucket_name", kBucketProp},
           {"object_name", Str("Required. Object name (full path within the bucket).")}},
          {"bucket_name", "object_name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        GCLOUD_REQUIRE(object, a, "object_name");
        STORAGE(c);
        auto got =
            c.Call(ctx, {.path = ObjectPath(bucket, object), .query = {{"projection", "full"}}});
        if (!got) return Failed("failed to read object metadata", got.error());
        return RecordResult(ObjectRecord(*got));
      },
      .Preview = [](const Json& a) { return "Will read metadata for " + On(a); },
  });
  tools.push_back({
      .Name = "read_object_content",
      .Description = fmt::format(
          "Reads the content of a specific GCS object inline (capped at {} bytes). For larger "
          "objects, use download_object.",
          kInlineReadCap),
      .InputSchema = ObjectSchema(
          {{"bucket_name", kBucketProp},
           {"object_name", Str("Required. Object name.")},
           {"max_bytes",
            Prop("integer", fmt::format("Optional. Max bytes to read (default and max {}).",
                                        kInlineReadCap))}},
          {"bucket_name", "object_name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        GCLOUD_REQUIRE(object, a, "object_name");
        // Bounded gives at least 1, so the cast to unsigned below cannot wrap.
        const int64_t n = Bounded(a, "max_bytes", kInlineReadCap);
        STORAGE(c);
        // Set by ReadRange and used only on failure, to tell an object that could not be opened
        // from one whose reading broke off.
        bool opened = false;
        auto got = c.ReadRange(ctx, bucket, object, uint64_t(n), &opened);
        if (!got) {
          return Failed(opened ? "failed to read object content" : "failed to open object",
                        got.error());
        }
        // Taken before the data is moved into the result, because a moved-from string no longer
        // has a dependable size.
        size_t read = got->data.size();
        // The content is cut when fewer bytes were read than the object holds: 4 read of 10 is
        // truncated, 10 of 10 is not.
        return MapResult({{"bytes_read", read},
                          {"content", std::move(got->data)},
                          {"content_type", got->content_type},
                          {"object_size", got->object_size},
                          {"truncated", read < got->object_size}});
      },
      .Preview = [](const Json& a) { return "Will read content of " + On(a); },
  });
  tools.push_back({
      .Name = "write_object",
      .Description = "Writes content to a GCS object. Overwrites existing objects.",
      .InputSchema = ObjectSchema({{"bucket_name", kBucketProp},
                                   {"object_name", Str("Required. Object name.")},
                                   {"content", Str("Required. Content to write.")},
                                   {"content_type", Str("Optional. MIME content type.")}},
                                  {"bucket_name", "object_name", "content"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        GCLOUD_REQUIRE(object, a, "object_name");
        GCLOUD_REQUIRE(content, a, "content");
        std::string type = StringArg(a, "content_type");
        // Sniffing is only the fallback for a missing type. The signature table has no JSON entry,
        // so a JSON text is stored as "text/plain; charset=utf-8" unless the caller names its
        // type.
        if (type.empty()) type = SniffContentType(content);
        STORAGE(c);
        auto made = c.UploadMultipart(ctx, bucket, object, type, content);
        if (!made) return Failed("failed to finalize object", made.error());
        // The count is in bytes, not characters: a UTF-8 "é" adds 2.
        return MapResult({{"bytes", content.size()}, {"object", object}, {"success", true}});
      },
      .Preview =
          [](const Json& a) {
            return fmt::format("Will write {} bytes to {}/{}", StringArg(a, "content").size(),
                               StringArg(a, "bucket_name"), StringArg(a, "object_name"));
          },
  });
  tools.push_back({
      .Name = "delete_object",
      .Description = "Deletes a specific GCS object.",
      .InputSchema = ObjectSchema(
          {{"bucket_name", kBucketProp}, {"object_name", Str("Required. Object name.")}},
          {"bucket_name", "object_name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        GCLOUD_REQUIRE(object, a, "object_name");
        STORAGE(c);
        auto del =
            c.Call(ctx, {.method = rest::Method::kDelete, .path = ObjectPath(bucket, object)});
        if (!del) return Failed("failed to delete object", del.error());
        return MapResult({{"object", object}, {"success", true}});
      },
      .Preview = [](const Json& a) { return "Will delete " + On(a); },
  });
  // Built outside the schema below because it needs an extra member, which declares that the map's
  // values are strings.
  Json metadata_prop = Prop("object", "Required. Custom metadata as a string map.");
  metadata_prop["additionalProperties"] = {{"type", "string"}};
  tools.push_back({
      .Name = "update_object_metadata",
      .Description = "Updates custom metadata on a GCS object. Provided keys are merged into the "
                     "existing metadata map.",
      .InputSchema = ObjectSchema({{"bucket_name", kBucketProp},
                                   {"object_name", Str("Required. Object name.")},
                                   {"metadata", metadata_prop},
                                   {"content_type", Str("Optional. New content type.")}},
                                  {"bucket_name", "object_name", "metadata"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        GCLOUD_REQUIRE(object, a, "object_name");
        // A missing value and one of the wrong type are both refused here. An empty object has to
        // pass, since it is the request to clear the map.
        auto m = a.find("metadata");
        if (m == a.end() || !m->is_object())
          return mcp::ErrorResult("metadata parameter is required (use an empty object to clear)");
        // Refuses a non-empty object without text values. Otherwise {"n": 1} would give an empty
        // list and clear the whole map below.
        ASSIGN_OR_REFUSE(auto members, TextMembers(*m, "metadata"));
        Value body = Value::object();
        if (members.empty()) {
          body["metadata"] = nullptr;  // the whole map goes
        } else {
          // Only the named keys are sent. In a patch, keys that are not mentioned keep their
          // values, so no read of the old map is needed.
          Value md = Value::object();
          for (auto& [k, v] : members) md[k] = v;
          body["metadata"] = md;  // merged into the object's map by the service
        }
        // Left out of the patch when empty, which leaves the object's present type as it is.
        if (std::string type = StringArg(a, "content_type"); !type.empty())
          body["contentType"] = type;
        STORAGE(c);
        // The answer to the patch is the updated object, so the record returned needs no second
        // request.
        auto got = c.Call(ctx, {.method = rest::Method::kPatch,
                                .path = ObjectPath(bucket, object),
                                .query = {{"projection", "full"}},
                                .body = body});
        if (!got) return Failed("failed to update object metadata", got.error());
        return RecordResult(ObjectRecord(*got));
      },
      .Preview = [](const Json& a) { return "Will update metadata on " + On(a); },
  });
  tools.push_back({
      .Name = "copy_object",
      .Description = "Copies a GCS object from one location to another.",
      .InputSchema = CopySchema(),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        ASSIGN_OR_REFUSE(Pair x, CopyArgs(a));
        STORAGE(c);
        // Copying an object onto itself is not refused here, unlike in move_object, because no
        // delete follows.
        auto got = Rewrite(ctx, c, x.sb, x.so, x.db, x.dobj);
        if (!got) return Failed("failed to copy object", got.error());
        return RecordResult(ObjectRecord(*got));
      },
      .Preview = [](const Json& a) { return CopyPreview("copy", a); },
  });
  tools.push_back({
      .Name = "move_object",
      .Description = "Moves a GCS object from one location to another (copy then delete source).",
      .InputSchema = CopySchema(),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Arguments are read first because the comparison of source and destination needs all four
        // names. Both bucket and object must be equal for a refusal, so the same object name in
        // another bucket is a valid move.
        ASSIGN_OR_REFUSE(Pair x, CopyArgs(a));
        // The delete would remove the copy just made.
        if (x.sb == x.db && x.so == x.dobj)
          return mcp::ErrorResult("source and destination are the same object");
        STORAGE(c);
        // The copy must be finished before the delete is sent. If it fails, the function returns
        // here and the source is still in place.
        auto got = Rewrite(ctx, c, x.sb, x.so, x.db, x.dobj);
        if (!got) return Failed("failed to copy during move", got.error());
        auto del = c.Call(ctx, {.method = rest::Method::kDelete, .path = ObjectPath(x.sb, x.so)});
        // At this point the object exists in both places. The separate message tells the caller
        // that only the source is left to remove.
        if (!del) return Failed("copy succeeded but source delete failed", del.error());
        // Describes the destination, from the answer the rewrite gave before the source was
        // deleted.
        return RecordResult(ObjectRecord(*got));
      },
      .Preview = [](const Json& a) { return CopyPreview("move", a); },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_storage
