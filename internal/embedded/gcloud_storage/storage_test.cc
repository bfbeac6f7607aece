// The provider and its bucket tools against the in-process Cloud Storage.
#include <gmock/gmock.h>

#include "internal/embedded/gcloud_storage/test_util.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using OJ = json::OrderedValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The provider is built without a confirmation store and never started, so this covers only what
// works before Start: the slug, the status, the manifest and the refusal of a call.
TEST(StorageProviderTest, ToolsInOrderAndStoppedUntilStarted) {
  auto p = New(nullptr);
  EXPECT_EQ(p->Slug(), "gcloud-storage");
  EXPECT_EQ(p->Status().State, "stopped");
  std::vector<std::string> names;
  for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) names.push_back(t.Name);
  // ElementsAre compares position by position, so adding, dropping or reordering a tool in the
  // manifest fails here until this list is changed to match.
  EXPECT_THAT(
      names,
      ElementsAre("list_buckets", "create_bucket", "delete_bucket", "get_bucket_metadata",
                  "get_bucket_location", "update_bucket_labels", "view_iam_policy",
                  "check_iam_permissions", "list_objects", "read_object_metadata",
                  "read_object_content", "write_object", "delete_object", "update_object_metadata",
                  "copy_object", "move_object", "upload_object", "download_object",
                  "list_insights_configs", "get_metadata_table_schema", "execute_insights_query"));
  // A call before Start is not a failed Result: r holds a value whose is_error is set, and the
  // reason travels as the first content item's text. The ASSERT guards the dereferences after it.
  auto r = p->CallTool(base::Context::Background(),
                       {.name = "get_bucket_metadata", .arguments = {{"bucket_name", "b"}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content.at(0).text, "gcloud-storage is not started");
}

// Adds nothing to the shared fixture; it only gives these tests their own suite name. The tests
// rely on the fixture for a bucket "b" that none of them adds, and for a default project "p".
class BucketTest : public StorageTest {};

// Two buckets are served at a time, so the five in project p need three pages: b and c, d and e,
// then f. A listing that ignored the page token would stop at a count of 2. "other" belongs to
// project q and must not show up.
TEST_F(BucketTest, ListBucketsWalksEveryPage) {
  for (std::string n : {"c", "d", "e", "f"}) gcs_.AddBucket(n);
  gcs_.AddBucket("other", {}, "q");
  gcs_.SetServe(2);
  // No project_id is passed, so the project comes from GOOGLE_CLOUD_PROJECT.
  Value got = Ok("list_buckets", Value::object());
  EXPECT_EQ(got, Value({{"buckets", {"b", "c", "d", "e", "f"}}, {"count", 5}}));
  // A project without buckets answers with an empty array, not null, and still carries its count.
  EXPECT_EQ(Ok("list_buckets", {{"project_id", "none"}}),
            Value({{"buckets", Value::array()}, {"count", 0}}));

  // With neither an argument nor the variable there is no project to ask about. The log is cleared
  // first, so the empty log below shows that the refusal came before any request and is not
  // confused by the listings above.
  env_.Set("GOOGLE_CLOUD_PROJECT", std::nullopt);
  gcs_.ClearLog();
  EXPECT_EQ(Err("list_buckets", Value::object()),
            "project_id not specified and GOOGLE_CLOUD_PROJECT env var not set");
  EXPECT_TRUE(gcs_.Lines().empty());
}

// Optional arguments of the wrong type are ignored, not refused. The empty location ends up as
// "US", the text "true" leaves versioning off, the real boolean turns requester_pays on, and the
// label n is dropped because 5 is not text while env is kept.
TEST_F(BucketTest, CreateBucketTakesOnlyUsableArguments) {
  Value got = Ok("create_bucket", {{"project_id", "p"},
                                   {"bucket_name", "new"},
                                   {"location", ""},
                                   {"versioning_enabled", "true"},
                                   {"requester_pays", true},
                                   {"labels", {{"env", "dev"}, {"n", 5}}}});
  EXPECT_EQ(got["message"], "bucket new created");
  EXPECT_EQ(got["success"], true);
  EXPECT_EQ(got["bucket"]["Location"], "US");
  EXPECT_EQ(got["bucket"]["StorageClass"], "STANDARD");
  EXPECT_EQ(got["bucket"]["VersioningEnabled"], false);
  EXPECT_EQ(got["bucket"]["RequesterPays"], true);
  EXPECT_EQ(got["bucket"]["Labels"], Value({{"env", "dev"}}));
  // Unlike list_buckets, create_bucket does not fall back to the environment's project: leaving
  // out project_id is an error.
  EXPECT_EQ(Err("create_bucket", {{"bucket_name", "x"}}), "project_id parameter is required");
  // A required argument of the wrong type is refused, where an optional one would be skipped.
  EXPECT_EQ(Err("create_bucket", {{"project_id", "p"}, {"bucket_name", 42}}),
            "bucket_name must be a non-empty string");
  // This depends on the bucket "new" created at the top of the test. The second create collides,
  // and the service's 409 comes back behind the tool's own prefix.
  EXPECT_THAT(Err("create_bucket", {{"project_id", "p"}, {"bucket_name", "new"}}),
              HasSubstr("failed to create bucket: HTTP 409 CONFLICT: "));
}

TEST_F(BucketTest, DeleteBucketForceEmptiesItFirst) {
  gcs_.AddBucket("full");
  gcs_.PutObject("full", "a", "1");
  gcs_.PutObject("full", "b/c", "2");
  // A text "true" is no force: the bucket is not emptied and stays.
  EXPECT_THAT(Err("delete_bucket", {{"bucket_name", "full"}, {"force", "true"}}),
              HasSubstr("failed to delete bucket: HTTP 409 CONFLICT"));
  // The object is still there, which shows that the refused call failed on a non-empty bucket and
  // had not begun to empty it.
  EXPECT_TRUE(gcs_.Data("full", "a"));
  // With a boolean true both objects go first and then the bucket, including "b/c", whose slash
  // does not hide it from the emptying.
  EXPECT_EQ(Ok("delete_bucket", {{"bucket_name", "full"}, {"force", true}}),
            Value({{"bucket_name", "full"}, {"force_delete", true}, {"success", true}}));
  EXPECT_FALSE(gcs_.BucketMeta("full"));

  // A forced delete is not all or nothing. Object "a" is deleted, then the temporary hold on "h"
  // makes the service answer 403; the tool stops, names the object that failed and leaves the
  // bucket in place. What was deleted before the failure is not restored.
  gcs_.AddBucket("held");
  gcs_.PutObject("held", "a", "1");
  gcs_.PutObject("held", "h", "2", {{"temporaryHold", true}});
  EXPECT_THAT(Err("delete_bucket", {{"bucket_name", "held"}, {"force", true}}),
              HasSubstr("failed deleting h during force-delete: HTTP 403 FORBIDDEN"));
  EXPECT_FALSE(gcs_.Data("held", "a"));
  EXPECT_TRUE(gcs_.BucketMeta("held"));
}

// One bucket sets nearly every field and is compared whole; a second sets nothing and shows the
// zero values. A new field in the bucket record has to be added to the expected value here, in its
// place.
TEST_F(BucketTest, BucketRecordKeyByKey) {
  // The resource also holds keys that the record leaves out, such as the ACL entry's etag, so the
  // whole-record comparison catches a key let through by mistake. Location, storage class, times,
  // Etag and project number are not set here; the in-process service fills them in.
  gcs_.AddBucket("full", Value::parse(R"({
    "acl": [{"entity": "project-owners-1", "role": "OWNER", "etag": "x",
             "projectTeam": {"projectNumber": "1", "team": "owners"}}],
    "defaultObjectAcl": [{"entity": "allUsers", "entityId": "e1", "role": "READER", "domain": "d.com"}],
    "iamConfiguration": {"bucketPolicyOnly": {"enabled": true, "lockedTime": "2024-09-01T00:00:00.000Z"},
                         "uniformBucketLevelAccess": {"enabled": true, "lockedTime": "2024-09-01T00:00:00.000Z"},
                         "publicAccessPrevention": "inherited"},
    "defaultEventBasedHold": true,
    "customPlacementConfig": {"dataLocations": ["US-EAST1", "US-WEST1"]},
    "versioning": {"enabled": true},
    "labels": {"z": "1", "a": "2"},
    "billing": {"requesterPays": true},
    "lifecycle": {"rule": [
      {"action": {"type": "Delete"}, "condition": {"age": 0, "isLive": false, "matchesPrefix": ["logs/"]}},
      {"action": {"type": "SetStorageClass", "storageClass": "NEARLINE"},
       "condition": {"age": 30, "createdBefore": "2024-01-02", "numNewerVersions": 3, "isLive": true,
                     "matchesStorageClass": ["STANDARD"], "daysSinceNoncurrentTime": 7}}]},
    "retentionPolicy": {"retentionPeriod": "86400", "effectiveTime": "2024-03-04T05:06:07.890+01:00", "isLocked": false},
    "cors": [{"maxAgeSeconds": 3600, "method": ["GET", "HEAD"], "origin": ["*"], "responseHeader": ["Content-Type"]}],
    "encryption": {"defaultKmsKeyName": "projects/p/locations/us/keyRings/r/cryptoKeys/k",
                   "customerSuppliedEncryptionEnforcementConfig": {"restrictionMode": "FullyRestricted",
                                                                   "effectiveTime": "2025-01-01T00:00:00Z"}},
    "logging": {"logBucket": "logs", "logObjectPrefix": "b/"},
    "website": {"mainPageSuffix": "index.html", "notFoundPage": "404.html"},
    "rpo": "ASYNC_TURBO",
    "autoclass": {"enabled": true, "toggleTime": "2024-02-03T04:05:06Z", "terminalStorageClass": "ARCHIVE",
                  "terminalStorageClassUpdateTime": "2024-02-03T04:05:06Z"},
    "objectRetention": {"mode": "Enabled"},
    "softDeletePolicy": {"retentionDurationSeconds": "604800", "effectiveTime": "2024-03-01T00:00:00Z"},
    "hierarchicalNamespace": {"enabled": false},
    "owner": {"entity": "project-owners-1"}})"));
  const std::string zero = "0001-01-01T00:00:00Z";
  // Builds an expected lifecycle condition with all twelve keys in record order. The parameters
  // are the values that differ between the two rules; the custom-time, suffix and
  // noncurrent-time-before keys are fixed at zero because neither rule sets them.
  auto cond = [&](bool all, int age, std::string before, int noncurrent_days, int live, OJ prefix,
                  OJ classes, int newer) {
    // AllObjects has no key of its own in the resource: the rule with an explicit age of 0 expects
    // true, the one with age 30 false. Liveness is a number, 1 for isLive true and 2 for isLive
    // false.
    return OJ{{"AllObjects", all},
              {"AgeInDays", age},
              {"CreatedBefore", before},
              {"CustomTimeBefore", zero},
              {"DaysSinceCustomTime", 0},
              {"DaysSinceNoncurrentTime", noncurrent_days},
              {"Liveness", live},
              {"MatchesPrefix", prefix},
              {"MatchesStorageClasses", classes},
              {"MatchesSuffix", nullptr},
              {"NoncurrentTimeBefore", zero},
              {"NumNewerVersions", newer}};
  };
  // Both access settings carry the same values in the resource, so they share one expected record.
  // The fraction ".000" is trimmed away entirely, point included.
  OJ lockable = {{"Enabled", true}, {"LockedTime", "2024-09-01T00:00:00Z"}};
  // Several values change form on the way. Durations arrive in seconds, as text or number, and
  // print in nanoseconds: "86400" becomes 86400000000000, and the int64_t casts keep that product
  // from overflowing an int. "inherited" prints as 3 and "ASYNC_TURBO" as 2. The time ending
  // ".890+01:00" loses its last zero but keeps its offset. Labels given as z, a print as a, z.
  OJ want = {
      {"Name", "full"},
      {"ACL",
       {{{"Entity", "project-owners-1"},
         {"EntityID", ""},
         {"Role", "OWNER"},
         {"Domain", ""},
         {"Email", ""},
         {"ProjectTeam", {{"ProjectNumber", "1"}, {"Team", "owners"}}}}}},
      {"BucketPolicyOnly", lockable},
      {"UniformBucketLevelAccess", lockable},
      {"PublicAccessPrevention", 3},
      {"DefaultObjectACL",
       {{{"Entity", "allUsers"},
         {"EntityID", "e1"},
         {"Role", "READER"},
         {"Domain", "d.com"},
         {"Email", ""},
         {"ProjectTeam", nullptr}}}},
      {"DefaultEventBasedHold", true},
      {"PredefinedACL", ""},
      {"PredefinedDefaultObjectACL", ""},
      {"Location", "US"},
      {"CustomPlacementConfig", {{"DataLocations", {"US-EAST1", "US-WEST1"}}}},
      {"MetaGeneration", 1},
      {"StorageClass", "STANDARD"},
      {"Created", "2024-05-06T07:08:09.12Z"},
      {"Updated", "2024-05-06T07:08:09.12Z"},
      {"VersioningEnabled", true},
      {"Labels", {{"a", "2"}, {"z", "1"}}},
      {"RequesterPays", true},
      {"Lifecycle",
       {{"Rules",
         {{{"Action", {{"Type", "Delete"}, {"StorageClass", ""}}},
           {"Condition", cond(true, 0, zero, 0, 2, OJ::array({"logs/"}), nullptr, 0)}},
          {{"Action", {{"Type", "SetStorageClass"}, {"StorageClass", "NEARLINE"}}},
           {"Condition", cond(false, 30, "2024-01-02T00:00:00Z", 7, 1, nullptr,
                              OJ::array({"STANDARD"}), 3)}}}}}},
      {"RetentionPolicy",
       {{"RetentionPeriod", int64_t(86400) * 1000000000},
        {"EffectiveTime", "2024-03-04T05:06:07.89+01:00"},
        {"IsLocked", false}}},
      {"CORS",
       {{{"MaxAge", int64_t(3600) * 1000000000},
         {"Methods", {"GET", "HEAD"}},
         {"Origins", {"*"}},
         {"ResponseHeaders", {"Content-Type"}}}}},
      {"Encryption", {{"DefaultKMSKeyName", "projects/p/locations/us/keyRings/r/cryptoKeys/k"}}},
      {"GoogleManagedEncryptionEnforcementConfig", nullptr},
      {"CustomerManagedEncryptionEnforcementConfig", nullptr},
      {"CustomerSuppliedEncryptionEnforcementConfig",
       {{"RestrictionMode", "FullyRestricted"}, {"EffectiveTime", "2025-01-01T00:00:00Z"}}},
      {"Logging", {{"LogBucket", "logs"}, {"LogObjectPrefix", "b/"}}},
      {"Website", {{"MainPageSuffix", "index.html"}, {"NotFoundPage", "404.html"}}},
      {"Etag", "CAE="},
      {"LocationType", "multi-region"},
      {"ProjectNumber", 123456789012},
      {"RPO", 2},
      {"Autoclass",
       {{"Enabled", true},
        {"ToggleTime", "2024-02-03T04:05:06Z"},
        {"TerminalStorageClass", "ARCHIVE"},
        {"TerminalStorageClassUpdateTime", "2024-02-03T04:05:06Z"}}},
      {"ObjectRetentionMode", "Enabled"},
      {"SoftDeletePolicy",
       {{"EffectiveTime", "2024-03-01T00:00:00Z"},
        {"RetentionDuration", int64_t(604800) * 1000000000}}},
      {"HierarchicalNamespace", {{"Enabled", false}}},
      {"OwnerEntity", "project-owners-1"},
  };
  // Raw gives the tool's own text, which can then be parsed into an ordered value; the order of
  // the keys is part of what is checked.
  mcp::CallToolResult r = Raw("get_bucket_metadata", {{"bucket_name", "full"}});
  // An error answer would not be a record, so the test stops here and shows the tool's message
  // instead of going on to parse it.
  ASSERT_FALSE(r.is_error) << r.content.at(0).text;
  // Ordered comparison: the keys must come in the record's order.
  EXPECT_EQ(OJ::parse(r.content.at(0).text), want);

  // A bucket that sets nothing: records, lists and maps are null, the
  // lifecycle an empty rule list, the enumerations 0.
  OJ bare = OJ::parse(Raw("get_bucket_metadata", {{"bucket_name", "b"}}).content.at(0).text);
  for (const char* k : {"ACL", "DefaultObjectACL", "CustomPlacementConfig", "Labels",
                        "RetentionPolicy", "CORS", "Encryption", "Logging", "Website", "Autoclass",
                        "SoftDeletePolicy", "HierarchicalNamespace"})
    EXPECT_TRUE(bare[k].is_null()) << k;
  // The lifecycle differs from the records above: with nothing set it is still an object, and only
  // its Rules are null.
  EXPECT_EQ(bare["Lifecycle"], OJ({{"Rules", nullptr}}));
  EXPECT_EQ(bare["BucketPolicyOnly"], OJ({{"Enabled", false}, {"LockedTime", zero}}));
  // An unset setting prints 0, which keeps it apart from an explicit "inherited", printed as 3 in
  // the full record.
  EXPECT_EQ(bare["PublicAccessPrevention"], 0);
  EXPECT_EQ(bare["RPO"], 0);

  // This tool answers with just two values of the same bucket, under lower-case keys instead of
  // the record's names.
  EXPECT_EQ(Ok("get_bucket_location", {{"bucket_name", "full"}}),
            Value({{"location", "US"}, {"location_type", "multi-region"}}));
  EXPECT_THAT(Err("get_bucket_location", {{"bucket_name", "gone"}}),
              HasSubstr("failed to get bucket location: HTTP 404 NOT_FOUND"));
}

TEST_F(BucketTest, UpdateLabels) {
  // Each row is one update. Text labels are merged: a new key is added, an existing one
  // overwritten, the rest kept. A non-text member is skipped when a text one stands beside it, so
  // {"a": "1", "n": 5} sets only a. An empty object removes every label, and the answer is then
  // null, also for a bucket that had none.
  struct Case {
    Value before;
    Value labels;
    Value after;  // what the tool answers and the bucket holds
  } cases[] = {
      {{{"b", "2"}}, Value::object(), nullptr},
      {{{"b", "2"}}, {{"a", "1"}}, {{"a", "1"}, {"b", "2"}}},
      {{{"b", "2"}}, {{"b", "3"}}, {{"b", "3"}}},
      {{{"b", "2"}}, {{"a", "1"}, {"n", 5}}, {{"a", "1"}, {"b", "2"}}},
      {Value::object(), Value::object(), nullptr},
  };
  for (const Case& c : cases) {
    // Adding "l" again replaces the bucket left by the previous row, so each case starts from its
    // own labels. An empty start leaves the labels key out of the resource altogether.
    gcs_.AddBucket("l", c.before.empty() ? Value::object() : Value{{"labels", c.before}});
    EXPECT_EQ(Ok("update_bucket_labels", {{"bucket_name", "l"}, {"labels", c.labels}}),
              Value({{"labels", c.after}, {"success", true}}))
        << c.labels;
    // Reads the stored bucket as well as the answer. A missing labels key reads as null here,
    // which matches the rows that clear everything.
    EXPECT_EQ(gcs_.BucketMeta("l")->value("labels", Value()), c.after) << c.labels;
  }
}

TEST_F(BucketTest, UpdateLabelsRefusals) {
  gcs_.AddBucket("l", {{"labels", {{"b", "2"}}}});
  gcs_.ClearLog();
  // Null stands for leaving the argument out; the array and the text are passed as they are. All
  // three get the same message, because only an object, even an empty one, counts as labels.
  for (Value bad : {Value(nullptr), Value::array({"a"}), Value("a=1")}) {
    Value args = {{"bucket_name", "l"}};
    if (!bad.is_null()) args["labels"] = bad;
    EXPECT_EQ(Err("update_bucket_labels", args),
              "labels parameter is required (use an empty object to clear)");
  }
  // Members that are all non-text would read as "clear everything".
  EXPECT_EQ(
      Err("update_bucket_labels", {{"bucket_name", "l"}, {"labels", {{"n", 5}, {"t", true}}}}),
      "labels holds no text values ([n t]); nothing was changed");
  // None of the refusals may reach the service, since an update sent by mistake could wipe the
  // labels. The log was cleared after the setup, so any line in it would come from these calls.
  EXPECT_TRUE(gcs_.Lines().empty());
  EXPECT_EQ(gcs_.BucketMeta("l")->value("labels", Value()), Value({{"b", "2"}}));
}

TEST_F(BucketTest, IamPolicyAndPermissions) {
  // A policy without bindings answers with an empty array, not null.
  EXPECT_EQ(Ok("view_iam_policy", {{"bucket_name", "b"}}), Value({{"bindings", Value::array()}}));
  // The second binding has a condition, and the expected answer below leaves it out: only the
  // members and role of each binding are reported.
  gcs_.SetIam("b", {{"bindings",
                     {{{"role", "roles/storage.objectViewer"}, {"members", {"allUsers"}}},
                      {{"role", "roles/storage.admin"},
                       {"members", {"user:a@x.com", "group:g@x.com"}},
                       {"condition", {{"title", "t"}}}}}}});
  EXPECT_EQ(
      Ok("view_iam_policy", {{"bucket_name", "b"}}),
      Value(
          {{"bindings",
            {{{"members", {"allUsers"}}, {"role", "roles/storage.objectViewer"}},
             {{"members", {"user:a@x.com", "group:g@x.com"}}, {"role", "roles/storage.admin"}}}}}));

  // Non-text permissions are dropped before the emptiness check, so a list holding only 5 and true
  // is refused just like an empty one.
  EXPECT_EQ(Err("check_iam_permissions", {{"bucket_name", "b"}, {"permissions", {5, true}}}),
            "permissions parameter is required and must be a non-empty array");
  // The 7 is dropped and the remaining name is tested; "requested" lists what was kept, not what
  // was passed. When nothing is granted, "granted" is null, unlike the empty array of bindings
  // above.
  EXPECT_EQ(Ok("check_iam_permissions",
               {{"bucket_name", "b"}, {"permissions", {"storage.objects.get", 7}}}),
            Value({{"granted", nullptr}, {"requested", {"storage.objects.get"}}}));
  gcs_.SetGranted({"storage.objects.get"});
  // Clearing the log makes the next call's request the first entry, which the at(0) check below
  // depends on.
  gcs_.ClearLog();
  EXPECT_EQ(Ok("check_iam_permissions",
               {{"bucket_name", "b"},
                {"permissions", {"storage.objects.get", "storage.buckets.delete"}}}),
            Value({{"granted", {"storage.objects.get"}},
                   {"requested", {"storage.objects.get", "storage.buckets.delete"}}}));
  // Both permissions travel in a single request, in the caller's order, and not only the first of
  // them.
  EXPECT_THAT(gcs_.Requests().at(0).all_permissions,
              ElementsAre("storage.objects.get", "storage.buckets.delete"));
}

TEST_F(BucketTest, Previews) {
  // Previews do not validate: a missing or non-text argument prints as nothing, so bucket_name 7
  // leaves the name blank and an absent location gives "(location=)". The list_buckets preview
  // names the default project, as the call itself would use it.
  struct Case {
    const char* tool;
    Value args;
    std::string want;
  } cases[] = {
      {"list_buckets", Value::object(), "Will list buckets in project p"},
      {"create_bucket",
       {{"bucket_name", "n"}, {"project_id", "q"}},
       "Will create bucket n in project q (location=)"},
      {"delete_bucket",
       {{"bucket_name", "n"}, {"force", true}},
       "Will delete bucket n (force, with all objects)"},
      {"get_bucket_metadata", Value::object(), "Will get metadata for bucket "},
      {"update_bucket_labels", {{"bucket_name", 7}}, "Will update labels on bucket "},
      {"check_iam_permissions", {{"bucket_name", "n"}}, "Will test IAM permissions on bucket n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Preview(c.tool, c.args), c.want);
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_storage
