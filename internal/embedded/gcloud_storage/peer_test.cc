// The tools and @google-cloud/storage 7 (test/gcp/test/drive_storage.mjs)
// on one in-process Cloud Storage: the library makes part of the state,
// then the buckets, objects and listings it reports must be what the tools
// answer for that same state.
#include <set>

#include <gmock/gmock.h>

#include "internal/embedded/gcloud_storage/test_util.h"
#include "lib/json/json.h"
#include "lib/net/test_child.h"
#include "test/gcp/cc/fake_gcp.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using OJ = json::OrderedValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Seeds one fake storage, lets the Node library work on it through Drive, and then asks the tools
// about the same state. Drive has to run before the tools are compared, because the driver script
// adds to the state and its printed report is the expected value. Record and Pages fetch the
// tools' side in ordered JSON, and SameRecord compares two records key by key. The fake is shared
// by both sides, so a difference points to how a client reads or reports the state, not to the
// data.
class StoragePeerTest : public StorageTest {
 protected:
  // The base SetUp runs first, as this override replaces it and the lines below already use gcs_.
  void SetUp() override {
    StorageTest::SetUp();
    // The settings mix forms that are easy to report differently: an age of 0 that is set and not
    // missing, periods sent as text, fractions with trailing zeros, a time with an offset, and one
    // with nanoseconds.
    gcs_.AddBucket("rich", Value::parse(R"({
      "acl": [{"entity": "project-owners-1", "role": "OWNER",
               "projectTeam": {"projectNumber": "1", "team": "owners"}}],
      "defaultObjectAcl": [{"entity": "allUsers", "entityId": "e1", "role": "READER", "domain": "d.com"}],
      "iamConfiguration": {"bucketPolicyOnly": {"enabled": true, "lockedTime": "2024-09-01T00:00:00.100Z"},
                           "uniformBucketLevelAccess": {"enabled": true, "lockedTime": "2024-09-01T00:00:00.100Z"},
                           "publicAccessPrevention": "inherited"},
      "defaultEventBasedHold": true,
      "customPlacementConfig": {"dataLocations": ["US-EAST1", "US-WEST1"]},
      "labels": {"z": "1", "a": "2"},
      "billing": {"requesterPays": true},
      "lifecycle": {"rule": [
        {"action": {"type": "Delete"}, "condition": {"age": 0, "isLive": true, "matchesSuffix": [".tmp"],
                                                     "customTimeBefore": "2023-05-06", "daysSinceCustomTime": 4,
                                                     "noncurrentTimeBefore": "2023-06-07", "daysSinceNoncurrentTime": 9}}]},
      "retentionPolicy": {"retentionPeriod": "3600", "effectiveTime": "2024-03-04T05:06:07.890+01:00", "isLocked": true},
      "cors": [{"maxAgeSeconds": 60, "method": ["PUT"], "origin": ["*"]}],
      "encryption": {"defaultKmsKeyName": "projects/p/locations/us/keyRings/r/cryptoKeys/k",
                     "googleManagedEncryptionEnforcementConfig": {"restrictionMode": "NotRestricted",
                                                                  "effectiveTime": "2025-01-01T00:00:00Z"}},
      "logging": {"logBucket": "logs", "logObjectPrefix": "b/"},
      "website": {"mainPageSuffix": "index.html", "notFoundPage": "404.html"},
      "rpo": "DEFAULT",
      "autoclass": {"enabled": true, "toggleTime": "2024-02-03T04:05:06Z", "terminalStorageClass": "ARCHIVE",
                    "terminalStorageClassUpdateTime": "2024-02-03T04:05:06.000000001Z"},
      "objectRetention": {"mode": "Enabled"},
      "softDeletePolicy": {"retentionDurationSeconds": "0", "effectiveTime": "2024-03-01T00:00:00Z"},
      "hierarchicalNamespace": {"enabled": true},
      "owner": {"entity": "project-owners-1"}})"));
    // Two bindings, compared later by position, so their order matters.
    gcs_.SetIam("rich", Value::parse(R"({"bindings": [
      {"role": "roles/storage.admin", "members": ["user:a@x.com"]},
      {"role": "roles/storage.objectViewer", "members": ["allUsers", "group:g@x.com"]}]})"));
    // Of the two permissions the driver reports on, this grants one: the test expects true for
    // storage.objects.get and false for storage.buckets.delete.
    gcs_.SetGranted({"storage.objects.get"});
    gcs_.PutObject("rich", "full.txt", "content", Value::parse(R"({
      "contentType": "text/plain", "contentLanguage": "en", "cacheControl": "no-cache",
      "eventBasedHold": true, "retentionExpirationTime": "2030-01-01T00:00:00.000Z",
      "acl": [{"entity": "user-a@x.com", "role": "OWNER", "email": "a@x.com"}],
      "owner": {"entity": "user-a@x.com"}, "contentEncoding": "gzip", "contentDisposition": "inline",
      "md5Hash": "mgNkuembtIDdJeHwKEyFVQ==", "metadata": {"k": "v"},
      "timeFinalized": "2024-05-06T07:08:09.5Z",
      "customerEncryption": {"encryptionAlgorithm": "AES256", "keySha256": "c2hh"},
      "kmsKeyName": "projects/p/k", "customTime": "2024-01-01T10:00:00+02:00", "componentCount": 2,
      "retention": {"mode": "Locked", "retainUntilTime": "2031-02-03T04:05:06.000000001Z"},
      "softDeleteTime": "2024-08-01T00:00:00Z", "hardDeleteTime": "2024-08-08T00:00:00Z",
      "contexts": {"custom": {"b": {"value": "2"}, "a": {"value": "1", "createTime": "2024-04-01T00:00:00Z"}}}})"));
    // Folders, generations and more entries than a page of ten.
    gcs_.AddBucket("tree", {{"versioning", {{"enabled", true}}}});
    // With prefix a/ and delimiter /, a/b/3 and a/b/c/4 fold into the one folder a/b/, and a/d
    // sorts after the folders, so objects and folders are interleaved.
    for (std::string n : {"a/1", "a/2", "a/b/3", "a/b/c/4", "a/c/5", "a/d", "b/6"})
      gcs_.PutObject("tree", n, n);
    // Each name is written twice in a versioned bucket, so a listing with versions has 26 entries
    // from these 13 names, and a page of ten can end between two generations of one name.
    for (int i = 0; i < 13; ++i) {
      std::string n = "t" + std::to_string(100 + i);
      gcs_.PutObject("tree", n, "old");
      gcs_.PutObject("tree", n, "new");
    }
    gcs_.PutObject("tree", "a/1", "again");
    gcs_.AddBucket("many");
    // 2300 entries need three pages at the limit of 1000: 1000, 1000 and 300.
    for (int i = 0; i < 2300; ++i) gcs_.PutObject("many", "o" + std::to_string(10000 + i), "");
    // One copy now takes three rewrite requests, the number the first test counts.
    gcs_.SetRewriteRounds(3);
  }

  // The library's report from one run of the driver.
  OJ Drive(const std::string& script = "drive_storage.mjs") {
    // The script gets the fake's address as its argument, so the library talks to the same state
    // as the tools.
    lib::net::TestChild child(
        {"node", (lib::testing::SourceDir() / "test/gcp/test" / script).string(), gcs_.URL()});
    EXPECT_TRUE(child.Spawned());
    bool done = false;
    // A run can take longer than one wait, so the read is tried up to twelve times until a full
    // line has come.
    for (int i = 0; i < 12 && !done; ++i) done = child.ReadUntil("\n");
    EXPECT_TRUE(done) << "the driver printed: " << child.Output();
    EXPECT_EQ(child.Wait(), 0);
    // With exceptions turned off, bad output parses to a discarded value, which fails the object
    // check and shows the start of the output.
    OJ out = OJ::parse(child.Output(), nullptr, false);
    EXPECT_TRUE(out.is_object()) << child.Output().substr(0, 2000);
    // On failure the caller gets an empty object, so its own contains check stops the test with a
    // clear message.
    return out.is_object() ? out : OJ::object();
  }

  OJ Record(const std::string& tool, const Value& args) {
    // Raw is used so that the text can be parsed into ordered JSON; SameRecord needs the tool's
    // own key order.
    mcp::CallToolResult r = Raw(tool, args);
    EXPECT_FALSE(r.is_error) << r.content.at(0).text;
    return OJ::parse(r.content.at(0).text, nullptr, false);
  }

  // Both records hold the same keys in the same order and agree on each.
  static void SameRecord(const std::string& what, const OJ& ours, const OJ& theirs) {
    // Key lists are compared first, as this shows a missing, extra or misplaced key at once. The
    // loop then takes null for a key that ours lacks, so each difference is reported under its
    // name.
    std::vector<std::string> our_keys, their_keys;
    for (auto it = ours.begin(); it != ours.end(); ++it) our_keys.push_back(it.key());
    for (auto it = theirs.begin(); it != theirs.end(); ++it) their_keys.push_back(it.key());
    EXPECT_EQ(our_keys, their_keys) << what;
    for (const std::string& k : their_keys)
      EXPECT_EQ(ours.value(k, OJ()), theirs[k]) << what << " key " << k;
  }

  // list_objects page by page, following its tokens.
  std::vector<OJ> Pages(Value args) {
    std::vector<OJ> pages;
    std::string token;
    do {
      // Each call starts from a fresh copy of the arguments, and the first goes without
      // page_token.
      Value call = args;
      if (!token.empty()) call["page_token"] = token;
      OJ page = Record("list_objects", call);
      // Entries are cut down to the three fields that tell them apart: a name with its generation
      // for an object, a prefix for a folder.
      OJ entries = OJ::array();
      for (const OJ& o : page["objects"])
        entries.push_back(
            {{"Name", o["Name"]}, {"Generation", o["Generation"]}, {"Prefix", o["Prefix"]}});
      token = page["next_page_token"];
      // The page has the same shape as the driver's lists, so whole pages can be compared, token
      // included.
      pages.push_back({{"entries", entries}, {"token", token}});
    } while (!token.empty() && pages.size() < 50);
    return pages;
  }
};

// Checks first what the library did to the fake, then that the tools report the same policy,
// buckets, objects and listings.
TEST_F(StoragePeerTest, TheLibraryAndTheToolsSeeOneState) {
  OJ lib = Drive();
  ASSERT_TRUE(lib.contains("buckets")) << lib.dump();

  // What the library did reached the fake as the service would take it.
  const OJ& ops = lib["ops"];
  // The driver's attempt to delete a held object must be refused with 403.
  EXPECT_EQ(ops["heldDelete"]["code"], 403);
  EXPECT_EQ(ops["range"], ops["rangeWant"]);
  EXPECT_EQ(ops["range"].size(), 10u);
  EXPECT_EQ(ops["wholeEqual"], true);
  EXPECT_EQ(ops["copied"], "copy/of held.txt");
  EXPECT_EQ(ops["permissions"],
            OJ({{"storage.objects.get", true}, {"storage.buckets.delete", false}}));
  EXPECT_EQ(ops["bindings"].size(), 2u);
  // No tool has been called yet, so the log holds the library's own traffic. Counting later would
  // mix in the tools' requests.
  size_t rewrites = 0, ranged = 0;
  for (const auto& l : gcs_.Requests()) {
    if (l.path.find("/rewriteTo/") != std::string::npos) ++rewrites;
    if (!l.range.empty()) ++ranged;
  }
  EXPECT_EQ(rewrites, 3u);  // the copy followed each token
  EXPECT_EQ(ranged, 1u);
  // Starts as false, so an upload that never appears fails the test just as an unfinished one
  // does.
  bool resumable = false;
  for (const auto& u : gcs_.Uploads())
    if (u.name == "dir/resumable.bin") {
      resumable = u.finished;
      // Chunks of a resumable upload must be multiples of 262144 bytes except the last, so 614400
      // bytes go as two full chunks and a rest of 90112.
      EXPECT_THAT(u.chunks, ElementsAre(262144, 262144, 90112));
    }
  EXPECT_TRUE(resumable);
  EXPECT_EQ(gcs_.Data("made", "dir/multi part.txt"), "second generation");

  // The tools' view of the same state, key by key.
  Value policy = Ok("view_iam_policy", {{"bucket_name", "rich"}});
  // Equal sizes must be certain before the loop indexes both lists.
  ASSERT_EQ(policy["bindings"].size(), ops["bindings"].size());
  for (size_t i = 0; i < ops["bindings"].size(); ++i) {
    EXPECT_EQ(policy["bindings"][i]["role"], ops["bindings"][i]["role"]);
    EXPECT_EQ(policy["bindings"][i]["members"], ops["bindings"][i]["members"]);
  }
  // One bucket was made by the library and the other by SetUp, so settings from both origins are
  // compared.
  for (const char* b : {"made", "rich"})
    SameRecord(b, Record("get_bucket_metadata", {{"bucket_name", b}}), lib["buckets"][b]);
  // The settings the library patched on are in its view, so the comparison
  // above covered them.
  const OJ& made = lib["buckets"]["made"];
  EXPECT_EQ(made["Lifecycle"]["Rules"].size(), 2u);
  EXPECT_FALSE(made["CORS"].is_null());
  EXPECT_FALSE(made["RetentionPolicy"].is_null());
  EXPECT_FALSE(made["SoftDeletePolicy"].is_null());
  EXPECT_FALSE(made["Labels"].is_null());
  for (auto it = lib["objects"].begin(); it != lib["objects"].end(); ++it) {
    const std::string& id = it.key();
    // The report's keys are bucket and object joined by a slash. Bucket names hold no slash, so
    // the first one is the border: made/dir/multi part.txt gives made and dir/multi part.txt.
    size_t slash = id.find('/');
    SameRecord(id,
               Record("read_object_metadata", {{"bucket_name", id.substr(0, slash)},
                                               {"object_name", id.substr(slash + 1)}}),
               *it);
  }
  // Makes sure that the object really carries a hold, a retention and contexts, as two nulls would
  // have compared equal as well.
  const OJ& held = lib["objects"]["made/held.txt"];
  EXPECT_TRUE(held["TemporaryHold"]);
  EXPECT_FALSE(held["Retention"].is_null());
  EXPECT_FALSE(held["Contexts"].is_null());

  // Listings: the same pages and tokens, each entry once.
  struct Case {
    std::string name;
    Value args;
  } cases[] = {
      {"prefix", {{"bucket_name", "made"}, {"prefix", "dir/"}}},
      {"delimiter", {{"bucket_name", "tree"}, {"prefix", "a/"}, {"delimiter", "/"}}},
      {"versions", {{"bucket_name", "made"}, {"versions", true}}},
      {"ten",
       {{"bucket_name", "tree"}, {"max_results", 10.9}, {"delimiter", "/"}, {"versions", true}}},
      {"many", {{"bucket_name", "many"}, {"max_results", 5000}}},
  };
  for (const Case& c : cases) {
    std::vector<OJ> ours = Pages(c.args);
    const OJ& theirs = lib["lists"][c.name];
    // Stops here if the page counts differ, since the loop below indexes theirs by our pages.
    ASSERT_EQ(ours.size(), theirs.size()) << c.name;
    std::set<std::string> seen;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i], theirs[i]) << c.name << " page " << i;
      // The whole entry is the key, not just the name, because two generations of one object are
      // two valid entries.
      for (const OJ& e : ours[i]["entries"])
        EXPECT_TRUE(seen.insert(e.dump()).second) << c.name << " twice: " << e.dump();
    }
  }
  // Agreement alone would not show that the limit was applied, so the page sizes are checked
  // against fixed numbers too.
  std::vector<OJ> ten = Pages(
      {{"bucket_name", "tree"}, {"max_results", 10.9}, {"delimiter", "/"}, {"versions", true}});
  ASSERT_GT(ten.size(), 1u);
  EXPECT_EQ(ten[0]["entries"].size(), 10u);
  std::vector<OJ> many = Pages({{"bucket_name", "many"}, {"max_results", 5000}});
  std::vector<std::string> names;
  for (const OJ& p : many) {
    EXPECT_LE(p["entries"].size(), 1000u);
    for (const OJ& e : p["entries"]) names.push_back(e["Name"]);
  }
  EXPECT_EQ(many.at(0)["entries"].size(), 1000u);
  // Joined in page order, the names must equal the library's complete list, which covers gaps and
  // order across pages.
  EXPECT_EQ(OJ(names), lib["lists"]["manyAll"]);
}

// @google-cloud/storageinsights 2 in REST mode reads the configurations the
// tools list, and decodes them to the same plain records.
TEST_F(StoragePeerTest, InsightsConfigurationsAsTheLibraryDecodesThem) {
  // Sets nearly all fields in forms that need decoding: numbers as text, a state given by name, an
  // identity type given as a number, and a bucket entry with neither name nor pattern.
  gcs_.AddInsightsConfig("p", "us", "full", Value::parse(R"({
    "createTime": "2024-05-06T07:08:09.5Z", "updateTime": "2024-05-07T00:00:00Z",
    "labels": {"z": "1", "a": "2"}, "uid": "u-1", "organizationNumber": "778",
    "sourceProjects": {"projectNumbers": ["11", "12"]},
    "excludeCloudStorageLocations": {"locations": ["eu"]},
    "includeCloudStorageBuckets": {"cloudStorageBuckets": [{"bucketName": "logs"}, {"bucketPrefixRegex": "^tmp"}, {}]},
    "includeNewlyCreatedBuckets": true, "skipVerificationAndIngest": true, "retentionPeriodDays": 30,
    "link": {"dataset": "projects/9/datasets/ds", "linked": true},
    "identity": {"name": "svc@x", "type": 2},
    "status": {"code": 5, "message": "gone"},
    "datasetConfigState": "CONFIG_STATE_PROCESSING", "description": "all buckets"})"));
  // An empty configuration shows what both sides report for fields that are not set.
  gcs_.AddInsightsConfig("p", "eu", "bare", Value::object());
  // Here a source is null and the identity type is a name, where the full configuration has the
  // number 2.
  gcs_.AddInsightsConfig("p", "eu", "org",
                         {{"organizationScope", true},
                          {"sourceFolders", nullptr},
                          {"identity", {{"type", "IDENTITY_TYPE_PER_CONFIG"}}}});
  // The empty bucket list must read the same on both sides, although it is present and not
  // missing.
  gcs_.AddInsightsConfig(
      "p", "asia", "folders",
      {{"sourceFolders", {{"folderNumbers", {"7"}}}},
       {"includeCloudStorageLocations", {{"locations", {"asia"}}}},
       {"excludeCloudStorageBuckets", {{"cloudStorageBuckets", Value::array()}}}});
  // Belongs to another project, so it must not turn up in the listing for p.
  gcs_.AddInsightsConfig("q", "us", "other", Value::object());
  OJ lib = Drive("drive_insights.mjs");
  ASSERT_TRUE(lib.contains("configs")) << lib.dump();
  // Two a page: the library followed the token.
  EXPECT_EQ(lib["firstPage"]["count"], 2);
  EXPECT_NE(lib["firstPage"]["token"], "");

  OJ ours = Record("list_insights_configs", {{"project_id", "p"}});
  ASSERT_EQ(ours["count"], lib["configs"].size());
  // The four are full, bare, org and folders.
  ASSERT_EQ(ours["configs"].size(), 4u);
  for (size_t i = 0; i < ours["configs"].size(); ++i)
    SameRecord("config " + std::to_string(i), ours["configs"][i], lib["configs"][i]);
  // The full one reads the same through the library's get.
  bool found = false;
  // Finds the entry by its full name, so the check does not depend on the order of the listing.
  for (const OJ& c : ours["configs"])
    if (c["name"] == "projects/p/locations/us/datasetConfigs/full") {
      found = true;
      SameRecord("get", c, lib["one"]);
      // Enum values are reported as numbers: the type came in as 2, and the state came in as a
      // name and reads as 4.
      EXPECT_EQ(c["identity"]["type"], 2);
      EXPECT_EQ(c["dataset_config_state"], 4);
    }
  EXPECT_TRUE(found);
}

// The schema tool reads the linked dataset's table from the BigQuery fake of
// test/gcp (server.mjs), the configuration from Storage Insights.
TEST(StorageInsightsSchemaPeerTest, ObjectMetadataTableFromTheBigQueryFake) {
  using Value = json::Value;
  // This test builds its own two fakes instead of using the fixture, as it needs BigQuery beside
  // storage.
  test::gcp::FakeGcp gcp;
  ASSERT_TRUE(gcp.Ready()) << "node test/gcp/server.mjs did not start";
  test::gcp::FakeStorage gcs;
  gcs.AcceptAnyToken();  // the service-account token of server.mjs
  test::gcp::FakeGcpEnvironment env(gcp);
  // BigQuery calls go to one fake and those of other services to the other. The override captures
  // both by reference and is declared after them, so it is undone before they are destroyed.
  base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>> route(
      lib::gcp::rest::EndpointSeam(), [&](std::string_view service, std::string_view) {
        return service == "bigquery" ? gcp.URL() : gcs.URL();
      });
  // The tool call below names no project, so it is taken from the environment.
  lib::testing::ScopedEnv project{{{"GOOGLE_CLOUD_PROJECT", "p"}}};
  // The link names project 123, yet the table is later read under project p: of the link, the
  // dataset's last part is what counts.
  gcs.AddInsightsConfig("p", "us-central1", "inventory",
                        {{"link", {{"dataset", "projects/123/datasets/insights_ds"}}}});
  // The columns cover a required, a repeated and a nullable mode, a column without a mode, and
  // nested fields.
  const Value fields = Value::parse(R"([
    {"name": "snapshotTime", "type": "TIMESTAMP", "mode": "REQUIRED", "description": "when listed"},
    {"name": "bucket", "type": "STRING"},
    {"name": "size", "type": "INTEGER", "mode": "NULLABLE"},
    {"name": "metadata", "type": "RECORD", "mode": "REPEATED",
     "fields": [{"name": "key", "type": "STRING"}, {"name": "value", "type": "STRING"}]}])");
  ASSERT_TRUE(gcp.BigQuery(
      Value(
          {{"datasets",
            {{{"dataset", "insights_ds"},
              {"tables", {{{"tableId", "object_metadata"}, {"schema", {{"fields", fields}}}}}}}}}})
          .dump()));
  auto p = New(nullptr);
  ASSERT_OK(p->Start(base::Context::Background()));
  auto r = p->CallTool(base::Context::Background(),
                       {.name = "get_metadata_table_schema",
                        .arguments = Json::parse(R"({"dataset_config_name": "inventory",
                                                     "dataset_config_location": "us-central1"})")});
  // The call itself and the tool's result can fail separately, so both are checked before the text
  // is parsed.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->is_error) << r->content.at(0).text;
  Value got = Value::parse(r->content.at(0).text);
  EXPECT_EQ(got["dataset_id"], "insights_ds");
  EXPECT_EQ(got["table"], "object_metadata");
  EXPECT_EQ(got["description"], "");
  // Each column as the table's schema gives it, nested ones included.
  std::function<void(const Value&, const Value&)> same = [&](const Value& ours,
                                                             const Value& theirs) {
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      const Value& t = theirs[i];
      // A column without a mode counts as NULLABLE, so bucket must be neither required nor
      // repeated. The column metadata is REPEATED, so Repeated is true, and its key and value are
      // compared one level down.
      const std::string mode = t.value("mode", "NULLABLE");
      EXPECT_EQ(ours[i]["Name"], t["name"]);
      EXPECT_EQ(ours[i]["Type"], t["type"]);
      EXPECT_EQ(ours[i]["Description"], t.value("description", ""));
      EXPECT_EQ(ours[i]["Required"], mode == "REQUIRED") << t["name"];
      EXPECT_EQ(ours[i]["Repeated"], mode == "REPEATED") << t["name"];
      if (t.contains("fields")) {
        same(ours[i]["Schema"], t["fields"]);
      } else {
        // A plain column has null here, not an empty list.
        EXPECT_TRUE(ours[i]["Schema"].is_null()) << t["name"];
      }
    }
  };
  same(got["schema"], fields);
  // Proves that the schema came from the table's own address in BigQuery.
  bool asked = false;
  for (const Value& q : gcp.Requests())
    asked |= q.value("path", "") ==
             "/bigquery/v2/projects/p/datasets/insights_ds/tables/object_metadata";
  EXPECT_TRUE(asked) << gcp.Requests().dump();
  // The configuration is read directly by location and name, and nothing else goes to the storage
  // fake after it.
  EXPECT_EQ(gcs.Lines().back(),
            "GET /v1/projects/p/locations/us-central1/datasetConfigs/inventory");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_storage
