// The provider itself and its bucket tools.
#include "internal/embedded/gcloud_storage/storage.h"

#include <unistd.h>

#include <map>

#include "internal/embedded/gcloud_storage/internal.h"
#include "lib/base/env.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using gcloud_frame::Bool;
using gcloud_frame::Str;
using json::Value;

constexpr std::string_view kNoProject =
    "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set";

// An explicit project_id wins over the environment. The result is empty when neither names a
// project, so the caller has to test it before building a request. list_buckets uses this for both
// Execute and Preview, so the preview names the project that the fallback would pick.
std::string ProjectOf(const Json& a) {
  std::string p = StringArg(a, "project_id");
  return p.empty() ? base::Getenv("GOOGLE_CLOUD_PROJECT") : p;
}

// Schema for an object with free-form keys: no key is listed, and additionalProperties gives the
// type expected of whatever key arrives. It only declares that type; the tools below still check
// each value themselves.
Json TextMap(std::string_view d) {
  Json s = Prop("object", d);
  s["additionalProperties"] = {{"type", "string"}};
  return s;
}
// The pointer aims into `a`, so it is good only while the arguments live. A key holding an
// explicit null still yields a non-null pointer, to a null value, which is why callers test
// is_object() as well as the pointer.
const Json* Member(const Json& a, std::string_view key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

// Appends the bucket tools to `tools`; nothing is registered until registerBucketTools hands the
// list on. Each Execute closure holds `p` by reference, so the provider has to outlive the tools.
// The Preview closures capture no provider and make no call: they build their text from the
// arguments alone.
void Bucket(std::vector<ToolSpec>& tools, StorageProvider& p) {
  tools.push_back({
      .Name = "list_buckets",
      .Description = "Lists all GCS buckets in a project.",
      .InputSchema = ObjectSchema(
          {{"project_id", Str("Optional. Falls back to GOOGLE_CLOUD_PROJECT env var.")}}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        std::string project = ProjectOf(a);
        if (project.empty()) return mcp::ErrorResult(std::string(kNoProject));
        STORAGE(c);
        OJ names = OJ::array();
        std::string token;
        // The body runs at least once, because the first request has no token. Each later request
        // repeats the query with the token from the page before, and a page without nextPageToken
        // reads as "" and ends the loop.
        do {
          JsonCall call{.path = "/storage/v1/b", .query = {{"project", project}}};
          if (!token.empty()) call.query.push_back({"pageToken", token});
          auto page = c.Call(ctx, call);
          // A failure on any page fails the whole call, so the caller never gets a partial list
          // that looks complete.
          if (!page) return Failed("failed to list buckets", page.error());
          // A page may come without an items array, as when the project has no buckets. It then
          // adds nothing, and its token is still followed.
          if (page->contains("items") && (*page)["items"].is_array())
            for (const Value& b : (*page)["items"]) names.push_back(b.value("name", ""));
          token = page->value("nextPageToken", "");
        } while (!token.empty());
        // The count is taken before `names` is moved into the result. Braced initializers are
        // evaluated left to right, so calling names.size() inside the list would read an already
        // moved-from array.
        size_t n = names.size();
        return MapResult({{"buckets", std::move(names)}, {"count", n}});
      },
      .Preview = [](const Json& a) { return "Will list buckets in project " + ProjectOf(a); },
  });
  tools.push_back({
      .Name = "create_bucket",
      .Description = "Creates a new GCS bucket with the specified configuration.",
      .InputSchema =
          ObjectSchema({{"project_id", Str(gcloud_frame::kProjectDescription)},
                        {"bucket_name", Str("Required. Name of the bucket to create.")},
                        {"location", Str("Optional. Bucket location (default 'US').")},
                        {"storage_class", Str("Optional. Storage class (default 'STANDARD').")},
                        {"labels", TextMap("Optional. Labels as a string map.")},
                        {"versioning_enabled", Bool("Optional. Enable object versioning.")},
                        {"requester_pays", Bool("Optional. Enable requester-pays billing.")}},
                       {"project_id", "bucket_name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        // Unlike list_buckets, this tool asks for project_id outright and does not look at the
        // environment.
        GCLOUD_REQUIRE(project, a, "project_id");
        GCLOUD_REQUIRE(name, a, "bucket_name");
        STORAGE(c);
        std::string location = StringArg(a, "location");
        std::string klass = StringArg(a, "storage_class");
        // Location and storage class always go out, with the defaults filled in here. A call with
        // neither sends "US" and "STANDARD", matching what the schema texts promise.
        Value body = {{"name", name},
                      {"location", location.empty() ? "US" : location},
                      {"storageClass", klass.empty() ? "STANDARD" : klass}};
        // The two switches are sent only when on. Left out or false, their sections are absent
        // from the body altogether.
        if (Flag(a, "versioning_enabled")) body["versioning"] = {{"enabled", true}};
        if (Flag(a, "requester_pays")) body["billing"] = {{"requesterPays", true}};
        // Only text values are taken over, and a body without any has no labels key: {"env":
        // "dev", "n": 3} sends just env. This differs from update_bucket_labels, which refuses a
        // map that holds nothing but non-text values, since there an empty set means "clear".
        if (const Json* l = Member(a, "labels"); l && l->is_object()) {
          Value labels = Value::object();
          for (auto it = l->begin(); it != l->end(); ++it)
            if (it->is_string()) labels[it.key()] = *it;
          if (!labels.empty()) body["labels"] = labels;
        }
        auto made = c.Call(ctx, {.method = rest::Method::kPost,
                                 .path = "/storage/v1/b",
                                 .query = {{"project", project}},
                                 .body = body});
        if (!made) return Failed("failed to create bucket", made.error());
        // A second request reads the bucket back with projection=full, which includes the access
        // control lists that BucketRecord also writes out.
        auto got = c.Call(ctx, {.path = BucketPath(name), .query = {{"projection", "full"}}});
        // By now the bucket exists, so the message says so. A plain failure text would invite a
        // retry that then collides with the new bucket.
        if (!got) return Failed("bucket created but failed to fetch metadata", got.error());
        return MapResult({{"bucket", BucketRecord(*got)},
                          {"message", "bucket " + name + " created"},
                          {"success", true}});
      },
      .Preview =
          [](const Json& a) {
            return "Will create bucket " + StringArg(a, "bucket_name") + " in project " +
                   StringArg(a, "project_id") + " (location=" + StringArg(a, "location") + ")";
          },
  });
  tools.push_back({
      .Name = "delete_bucket",
      .Description = "Deletes a GCS bucket. With force=true, deletes all objects first.",
      .InputSchema = ObjectSchema(
          {{"bucket_name", Str("Required. Name of the bucket to delete.")},
           {"force",
            Bool("Optional. Force-delete a non-empty bucket by removing all objects first.")}},
          {"bucket_name"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "bucket_name");
        STORAGE(c);
        const bool force = Flag(a, "force");
        if (force) {
          // Every name first, then the deletions: a listing that fails
          // part-way deletes nothing.
          std::vector<std::string> objects;
          std::string token;
          do {
            // No prefix or delimiter is sent, so the listing is flat and covers names such as
            // "a/b.txt" as well as those at the top level.
            JsonCall call{.path = BucketPath(name) + "/o"};
            if (!token.empty()) call.query.push_back({"pageToken", token});
            auto page = c.Call(ctx, call);
            if (!page) return Failed("failed listing objects for force-delete", page.error());
            if (page->contains("items") && (*page)["items"].is_array())
              for (const Value& o : (*page)["items"]) objects.push_back(o.value("name", ""));
            token = page->value("nextPageToken", "");
          } while (!token.empty());
          // Objects go one at a time, and the first failure stops the run. Those already deleted
          // stay deleted, the bucket is left in place, and the error names the object that could
          // not be removed.
          for (const std::string& o : objects) {
            auto del = c.Call(ctx, {.method = rest::Method::kDelete, .path = ObjectPath(name, o)});
            if (!del)
              return mcp::ErrorResult("failed deleting " + o +
                                      " during force-delete: " + del.error().Message());
          }
        }
        // Reached directly when force is off. Cloud Storage then refuses a bucket that still holds
        // objects, and that refusal comes back as this error.
        auto del = c.Call(ctx, {.method = rest::Method::kDelete, .path = BucketPath(name)});
        if (!del) return Failed("failed to delete bucket", del.error());
        return MapResult({{"bucket_name", name}, {"force_delete", force}, {"success", true}});
      },
      .Preview =
          [](const Json& a) {
            return "Will delete bucket " + StringArg(a, "bucket_name") +
                   (Flag(a, "force") ? " (force, with all objects)" : "");
          },
  });
  // The two read tools send the same request and differ only in their texts and in what they
  // return, so one loop builds both from these rows. `preview` ends in a space because the bucket
  // name is appended straight to it.
  struct Reader {
    const char* name;
    const char* description;
    const char* preview;
    const char* failure;
    bool location;
  };
  for (Reader r :
       {Reader{"get_bucket_metadata", "Gets detailed metadata for a specific GCS bucket.",
               "Will get metadata for bucket ", "failed to get bucket metadata", false},
        Reader{"get_bucket_location", "Gets the location of a GCS bucket.",
               "Will get location of bucket ", "failed to get bucket location", true}}) {
    // The closures outlive this iteration's `r`, so they capture their own copies of what they
    // need from it.
    std::string preview = r.preview;
    std::string failure = r.failure;
    bool location = r.location;
    tools.push_back({
        .Name = r.name,
        .Description = r.description,
        .InputSchema =
            ObjectSchema({{"bucket_name", Str("Required. Bucket name.")}}, {"bucket_name"}),
        .Execute = [&p, failure, location](const base::Context& ctx,
                                           const Json& a) -> Result<mcp::CallToolResult> {
          GCLOUD_REQUIRE(name, a, "bucket_name");
          STORAGE(c);
          auto got = c.Call(ctx, {.path = BucketPath(name), .query = {{"projection", "full"}}});
          if (!got) return Failed(failure, got.error());
          // The metadata tool returns the whole record. The location tool picks two values from
          // the raw resource instead, each "" when the service leaves it out.
          if (!location) return RecordResult(BucketRecord(*got));
          return MapResult({{"location", got->value("location", "")},
                            {"location_type", got->value("locationType", "")}});
        },
        .Preview = [preview](const Json& a) { return preview + StringArg(a, "bucket_name"); },
    });
  }
  tools.push_back({
      .Name = "update_bucket_labels",
      .Description =
          "Updates the labels on a GCS bucket. Replaces the full label set with the provided map.",
      .InputSchema = ObjectSchema(
          {{"bucket_name", Str("Required. Bucket name.")},
           {"labels", TextMap("Required. Labels as a string map. An empty map clears labels.")}},
          {"bucket_name", "labels"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "bucket_name");
        // Missing, null and non-object labels are all refused here, so clearing has to be asked
        // for with an explicit {}.
        const Json* l = Member(a, "labels");
        if (!l || !l->is_object())
          return mcp::ErrorResult("labels parameter is required (use an empty object to clear)");
        // Checked before the first request. {} passes as an empty list and means clear, while
        // {"n": 3} is refused by TextMembers instead of being taken for an empty list.
        ASSIGN_OR_REFUSE(auto labels, TextMembers(*l, "labels"));
        STORAGE(c);
        // The body of a PATCH, where a null value deletes its key. To clear a bucket labelled
        // {"env": "dev"} the patch becomes {"env": null}; if the bucket has no labels the patch
        // stays {} and changes nothing.
        Value patch = Value::object();
        if (labels.empty()) {
          // Clearing names each current label, so only labels the bucket
          // had a moment ago are removed.
          auto cur = c.Call(ctx, {.path = BucketPath(name)});
          if (!cur) return Failed("failed to update labels", cur.error());
          if (cur->contains("labels") && (*cur)["labels"].is_object())
            for (auto it = (*cur)["labels"].begin(); it != (*cur)["labels"].end(); ++it)
              patch[it.key()] = nullptr;
        } else {
          for (auto& [k, v] : labels) patch[k] = v;
        }
        auto got = c.Call(ctx, {.method = rest::Method::kPatch,
                                .path = BucketPath(name),
                                .query = {{"projection", "full"}},
                                .body = Value{{"labels", patch}}});
        if (!got) return Failed("failed to update labels", got.error());
        // Reports the labels from the service's answer, not from the request. BucketRecord gives
        // null here when the returned bucket has no labels.
        return MapResult({{"labels", BucketRecord(*got)["Labels"]}, {"success", true}});
      },
      .Preview =
          [](const Json& a) {
            return "Will update labels on bucket " + StringArg(a, "bucket_name");
          },
  });
  tools.push_back({
      .Name = "view_iam_policy",
      .Description = "Views the IAM policy for a GCS bucket.",
      .InputSchema =
          ObjectSchema({{"bucket_name", Str("Required. Bucket name.")}}, {"bucket_name"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "bucket_name");
        STORAGE(c);
        auto got = c.Call(ctx, {.path = BucketPath(name) + "/iam"});
        if (!got) return Failed("failed to fetch IAM policy", got.error());
        OJ bindings = OJ::array();
        if (got->contains("bindings") && (*got)["bindings"].is_array()) {
          // Each binding is rebuilt with just its members and role. Members that are not text are
          // skipped, and a missing role becomes "".
          for (const Value& b : (*got)["bindings"]) {
            OJ members = OJ::array();
            if (b.contains("members") && b["members"].is_array())
              for (const Value& m : b["members"])
                if (m.is_string()) members.push_back(m.get<std::string>());
            bindings.push_back(OJ{{"members", std::move(members)}, {"role", b.value("role", "")}});
          }
        }
        return MapResult({{"bindings", std::move(bindings)}});
      },
      .Preview =
          [](const Json& a) {
            return "Will read IAM policy on bucket " + StringArg(a, "bucket_name");
          },
  });
  tools.push_back({
      .Name = "check_iam_permissions",
      .Description = "Tests which of a set of IAM permissions the caller has on a GCS bucket.",
      .InputSchema = ObjectSchema(
          {{"bucket_name", Str("Required. Bucket name.")},
           {"permissions",
            StringArrayProp(
                "Required. IAM permission strings to test, e.g. 'storage.objects.get'.")}},
          {"bucket_name", "permissions"}),
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(name, a, "bucket_name");
        std::vector<std::string> perms = StringList(a, "permissions");
        // Refused before any request, since a test of no permissions could tell the caller
        // nothing.
        if (perms.empty())
          return mcp::ErrorResult(
              "permissions parameter is required and must be a non-empty array");
        STORAGE(c);
        JsonCall call{.path = BucketPath(name) + "/iam/testPermissions"};
        // The API takes a repeated parameter, so two permissions become
        // permissions=a&permissions=b and not one joined value.
        for (const std::string& s : perms) call.query.push_back({"permissions", s});
        auto got = c.Call(ctx, call);
        if (!got) return Failed("failed to test permissions", got.error());
        // Stays null when the service grants none of them, whether it omits the list or sends an
        // empty one. Callers see null, not [], and can compare with `requested`, which echoes the
        // input.
        OJ granted = nullptr;
        if (got->contains("permissions") && (*got)["permissions"].is_array() &&
            !(*got)["permissions"].empty()) {
          granted = OJ::array();
          for (const Value& s : (*got)["permissions"])
            if (s.is_string()) granted.push_back(s.get<std::string>());
        }
        return MapResult({{"granted", std::move(granted)}, {"requested", OJ(perms)}});
      },
      .Preview =
          [](const Json& a) {
            return "Will test IAM permissions on bucket " + StringArg(a, "bucket_name");
          },
  });
}

}  // namespace

// Turns a record into indented JSON text. A value that cannot be written as JSON yields an error
// result for the tool, not a failed call.
mcp::CallToolResult RecordResult(const OJ& v) {
  auto text = lib::json::MarshalIndent(v);
  if (!text) return mcp::ErrorResult("failed to marshal response: " + text.error().Message());
  return mcp::TextResult(std::move(*text));
}

// Collects the text members of `v` as key and value pairs. `v` has to be an object, which the
// caller checks first, because it.key() has no meaning for other values. An empty object gives an
// empty list, and a mix keeps the text members only: {"a": "x", "b": 2} gives just a.
Result<std::vector<std::pair<std::string, std::string>>> TextMembers(const Json& v,
                                                                     std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> others;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_string()) {
      out.push_back({it.key(), it->get<std::string>()});
    } else {
      others.push_back(it.key());
    }
  }
  // An object of only non-text members would otherwise read as "clear
  // everything", which nobody asked for.
  if (out.empty() && !others.empty()) {
    // The message promises that nothing was changed, so call this before the first write.
    return Fail(std::string(name) + " holds no text values (" + ListText(others) +
                "); nothing was changed");
  }
  return out;
}

// The closures built here refer to `p` itself, so pass the provider that will own the tools and
// not a temporary.
void registerBucketTools(StorageProvider& p) {
  std::vector<ToolSpec> tools;
  Bucket(tools, p);
  RegisterTools(p, std::move(tools));
}

// The function-local static is created on the first call, and every caller gets a reference to
// that same object. Its initial function forwards to POSIX read and passes the result on as is, so
// callers have to deal with short reads, 0 at end of file and -1 on error.
base::Replaceable<ReadFn>& LocalReadSeam() {
  static base::Replaceable<ReadFn> seam(
      [](int fd, void* buf, size_t n) { return ::read(fd, buf, n); });
  return seam;
}

// Builds the provider first and registers its tools afterwards, because the tools refer to the
// finished object. Returning the shared pointer does not move that object, so those references
// stay good for as long as the provider lives. The lambda passed in makes the clients for a given
// connection.
std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<StorageProvider>(
      gcloud_frame::Spec{
          .slug = std::string(kSlug),
          .name = "Google Cloud Storage",
          .instructions = "[ALWAYS use these tools for Google Cloud Storage. Prefer these "
                          "structured tools over the generic gcloud or gsutil CLI tool.]",
          .description = "Manage GCS buckets, objects, and insights datasets",
      },
      std::move(confirm),
      [](const base::Context&,
         const gcloud_frame::Connection& conn) -> Result<std::shared_ptr<const Clients>> {
        // Insights is optional: without it only its two tools are refused.
        auto insights = InsightsOpenSeam().Get()(conn.RestOptions("storageinsights"));
        // Both clients come from the same connection and differ in the service name they ask
        // options for. If insights could not be opened its pointer is null and the connection
        // still succeeds, so code using it has to test for null.
        return std::make_shared<const Clients>(Clients{
            .creds = conn.creds,
            .storage = std::make_shared<const StorageClient>(conn.RestOptions("storage")),
            .insights = insights ? *insights : nullptr,
        });
      });
  registerBucketTools(*p);
  registerObjectTools(*p);
  registerTransferTools(*p);
  registerInsightsTools(*p);
  return p;
}

}  // namespace kestrova::embedded::gcloud_storage
