// The object tools that stay inside the service.
#include <set>

#include <gmock/gmock.h>

#include "internal/embedded/gcloud_storage/test_util.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using OJ = json::OrderedValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the object tools against the fixture's fake storage and checks both the tool's answer and
// what the fake holds afterwards. A test puts state in with PutObject or AddBucket, calls a tool
// through Ok, Err, Raw or Preview, then reads Data, Meta, Requests or Lines to see what reached
// the fake. ClearLog comes before a call whose requests are counted or must be absent, so that
// earlier traffic can't blur the result. Bucket b is used here without being added, so the fixture
// has to supply it.
class ObjectTest : public StorageTest {};

// Pins the whole record of one object, then the values that stand for missing fields. The stored
// metadata is written out of key order and with uneven time formats on purpose of the comparison:
// the answer must sort and normalise them.
TEST_F(ObjectTest, ObjectRecordKeyByKey) {
  gcs_.PutObject("b", "dir/a b.txt", "hello", Value::parse(R"({
    "contentType": "text/plain", "contentLanguage": "en", "cacheControl": "no-cache",
    "eventBasedHold": true, "temporaryHold": true,
    "retentionExpirationTime": "2030-01-01T00:00:00.000Z",
    "acl": [{"entity": "user-a@x.com", "role": "OWNER", "email": "a@x.com"}],
    "owner": {"entity": "user-a@x.com"}, "contentEncoding": "gzip",
    "contentDisposition": "inline", "md5Hash": "XUFAKrxLKna5cZ2REBfFkg==", "crc32c": "mnG7TA==",
    "metadata": {"k": "v", "a": "1"}, "timeFinalized": "2024-05-06T07:08:09.5Z",
    "customerEncryption": {"encryptionAlgorithm": "AES256", "keySha256": "c2hh"},
    "kmsKeyName": "projects/p/k", "customTime": "2024-01-01T10:00:00+02:00", "componentCount": 2,
    "retention": {"mode": "Locked", "retainUntilTime": "2031-02-03T04:05:06.000000001Z"},
    "softDeleteTime": "2024-08-01T00:00:00Z", "hardDeleteTime": "2024-08-08T00:00:00Z",
    "contexts": {"custom": {"team": {"value": "storage", "createTime": "2024-04-01T00:00:00Z",
                                     "updateTime": "2024-04-02T00:00:00Z"}}}})"));
  // Times that the service leaves out are reported as this zero date, not as null or an empty
  // string.
  const std::string zero = "0001-01-01T00:00:00Z";
  // Raw hands back the unparsed result, so the text can be read as an OrderedValue, which keeps
  // the tool's key order.
  mcp::CallToolResult r =
      Raw("read_object_metadata", {{"bucket_name", "b"}, {"object_name", "dir/a b.txt"}});
  ASSERT_FALSE(r.is_error) << r.content.at(0).text;
  OJ got = OJ::parse(r.content.at(0).text);
  // Times keep their offset and any real fraction but lose a fraction of zeros: 00:00:00.000Z
  // becomes 00:00:00Z, while 07:08:09.5Z and +02:00 stay. The metadata keys k, a come out as a, k.
  // The checksum crc32c arrives as base64 text and is reported as a number. MediaLink and
  // Generation are copied from the answer itself, so this comparison can't judge their values.
  OJ want = {
      {"Bucket", "b"},
      {"Name", "dir/a b.txt"},
      {"ContentType", "text/plain"},
      {"ContentLanguage", "en"},
      {"CacheControl", "no-cache"},
      {"EventBasedHold", true},
      {"TemporaryHold", true},
      {"RetentionExpirationTime", "2030-01-01T00:00:00Z"},
      {"ACL",
       {{{"Entity", "user-a@x.com"},
         {"EntityID", ""},
         {"Role", "OWNER"},
         {"Domain", ""},
         {"Email", "a@x.com"},
         {"ProjectTeam", nullptr}}}},
      {"PredefinedACL", ""},
      {"Owner", "user-a@x.com"},
      {"Size", 5},
      {"ContentEncoding", "gzip"},
      {"ContentDisposition", "inline"},
      {"MD5", "XUFAKrxLKna5cZ2REBfFkg=="},
      {"CRC32C", 0x9a71bb4c},
      {"MediaLink", got["MediaLink"]},
      {"Metadata", {{"a", "1"}, {"k", "v"}}},
      {"Generation", got["Generation"]},
      {"Metageneration", 1},
      {"StorageClass", "STANDARD"},
      {"Created", "2024-05-06T07:08:09.5Z"},
      {"Finalized", "2024-05-06T07:08:09.5Z"},
      {"Deleted", zero},
      {"Updated", "2024-05-06T07:08:09.5Z"},
      {"CustomerKeySHA256", "c2hh"},
      {"KMSKeyName", "projects/p/k"},
      {"Prefix", ""},
      {"Etag", "CAE="},
      {"CustomTime", "2024-01-01T10:00:00+02:00"},
      {"ComponentCount", 2},
      {"Retention", {{"Mode", "Locked"}, {"RetainUntil", "2031-02-03T04:05:06.000000001Z"}}},
      {"SoftDeleteTime", "2024-08-01T00:00:00Z"},
      {"HardDeleteTime", "2024-08-08T00:00:00Z"},
      {"Contexts",
       {{"Custom",
         {{"team",
           {{"Value", "storage"},
            {"Delete", false},
            {"CreateTime", "2024-04-01T00:00:00Z"},
            {"UpdateTime", "2024-04-02T00:00:00Z"}}}}}}},
  };
  EXPECT_EQ(got, want);
  // The comparison above takes Generation from the answer, so its value needs a check of its own.
  EXPECT_GT(got["Generation"].get<int64_t>(), 0);
  // The name went as one segment, "/" and blank encoded.
  EXPECT_EQ(gcs_.Requests().back().path, "/storage/v1/b/b/o/dir%2Fa%20b.txt");

  // An object with no metadata given shows the defaults.
  gcs_.PutObject("b", "plain", "x");
  OJ bare = OJ::parse(Raw("read_object_metadata", {{"bucket_name", "b"}, {"object_name", "plain"}})
                          .content.at(0)
                          .text);
  // Lists, maps and nested records that are not set come out as null, unlike times, which get the
  // zero date.
  for (const char* k : {"ACL", "MD5", "Metadata", "Retention", "Contexts"})
    EXPECT_TRUE(bare[k].is_null()) << k;
  EXPECT_EQ(bare["RetentionExpirationTime"], zero);
  EXPECT_THAT(Err("read_object_metadata", {{"bucket_name", "b"}, {"object_name", "none"}}),
              HasSubstr("failed to read object metadata: HTTP 404 NOT_FOUND: No such object"));
}

// Covers how folders and old generations show up in a listing. Overwriting a/1 in a versioned
// bucket leaves two generations of it, which the plain listing must still show once.
TEST_F(ObjectTest, ListWithDelimiterAndVersions) {
  gcs_.AddBucket("v", {{"versioning", {{"enabled", true}}}});
  for (std::string n : {"a/1", "a/2", "a/b/3", "a/c/4", "z"}) gcs_.PutObject("v", n, n);
  gcs_.PutObject("v", "a/1", "second");
  // The prefix a/ drops z, and the delimiter folds what lies deeper: a/b/3 becomes the folder a/b/
  // and a/c/4 becomes a/c/.
  Value got = Ok("list_objects", {{"bucket_name", "v"}, {"prefix", "a/"}, {"delimiter", "/"}});
  std::vector<std::string> names;
  // Joining name and prefix shows which of the two is filled: an object gives "a/1|", a folder
  // gives "|a/b/".
  for (const Value& o : got["objects"])
    names.push_back(o["Name"].get<std::string>() + "|" + o["Prefix"].get<std::string>());
  EXPECT_THAT(names, ElementsAre("a/1|", "a/2|", "|a/b/", "|a/c/"));
  EXPECT_EQ(got["next_page_token"], "");
  // Entry 2 is the folder a/b/, which has no generation of its own and so reports zero.
  EXPECT_EQ(got["objects"][2]["Generation"], 0);

  // A text "true" is no versions flag.
  EXPECT_EQ(
      Ok("list_objects", {{"bucket_name", "v"}, {"prefix", "a/1"}, {"versions", "true"}})["objects"]
          .size(),
      1u);
  // With a real boolean both generations are returned, the replaced one first. Its Deleted time is
  // set, while the live one keeps the zero date.
  Value all = Ok("list_objects", {{"bucket_name", "v"}, {"prefix", "a/1"}, {"versions", true}});
  ASSERT_EQ(all["objects"].size(), 2u);
  EXPECT_NE(all["objects"][0]["Deleted"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(all["objects"][1]["Deleted"], "0001-01-01T00:00:00Z");
  // An empty bucket gives an empty array, not null, and an empty token.
  EXPECT_EQ(Ok("list_objects", {{"bucket_name", "b"}}),
            Value({{"next_page_token", ""}, {"objects", Value::array()}}));
}

// Checks how max_results is read, how short pages from the service are filled up, and that the
// tokens lead through the whole bucket.
TEST_F(ObjectTest, ListPageSizesAndTokens) {
  gcs_.AddBucket("many");
  // Counting from 10000 keeps the names at one length, so their text order is also their number
  // order.
  for (int i = 0; i < 2500; ++i) gcs_.PutObject("many", "o" + std::to_string(10000 + i), "");
  gcs_.SetServe(300);  // the service gives less than asked
  // A fraction is cut, so 10.9 asks for 10. Above 1000 the limit is 1000, and text, zero or a
  // negative number falls back to 1000 too.
  struct Case {
    Value max_results;
    size_t want;
  } cases[] = {{10.9, 10}, {5000, 1000}, {"10", 1000}, {0, 1000}, {-5, 1000}, {1000, 1000}};
  for (const Case& c : cases) {
    gcs_.ClearLog();
    Value got = Ok("list_objects", {{"bucket_name", "many"}, {"max_results", c.max_results}});
    EXPECT_EQ(got["objects"].size(), c.want) << c.max_results;
    // Each request asks exactly for what is still missing.
    size_t held = 0;
    // For 1000 wanted and 300 served at a time, the requests must ask for 1000, 700, 400 and 100.
    // The running total held follows what the fake has handed out so far.
    for (const auto& l : gcs_.Requests()) {
      EXPECT_EQ(l.params.at("maxResults"), std::to_string(c.want - held)) << c.max_results;
      held += std::min<size_t>(300, c.want - held);
    }
  }
  // Following the tokens returns every entry once.
  std::set<std::string> seen;
  std::string token;
  int pages = 0;
  // The bound of ten pages ends the loop if a token never runs out. With 700 a page, 2500 entries
  // come as 700, 700, 700 and 400, hence four pages.
  do {
    Value args = {{"bucket_name", "many"}, {"max_results", 700}};
    if (!token.empty()) args["page_token"] = token;
    Value got = Ok("list_objects", args);
    // insert reports false for a name already seen, so an overlap between two pages fails here by
    // name.
    for (const Value& o : got["objects"]) EXPECT_TRUE(seen.insert(o["Name"]).second) << o["Name"];
    token = got["next_page_token"];
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(seen.size(), 2500u);
  EXPECT_EQ(pages, 4);

  // A list request that fails turns the call into an error; entries are not returned as if the
  // listing were complete.
  gcs_.FailListAt(1);
  EXPECT_THAT(Err("list_objects", {{"bucket_name", "many"}}),
              HasSubstr("failed to list objects: HTTP 503 UNAVAILABLE: backend unavailable"));
}

// Content is cut at 262144 bytes whatever the caller asks for, and the answer must still tell the
// full size and whether something was left out.
TEST_F(ObjectTest, ReadContentIsCapped) {
  gcs_.PutObject("b", "big", std::string(300000, 'a'), {{"contentType", "text/plain"}});
  gcs_.PutObject("b", "exact", std::string(262144, 'b'));
  gcs_.PutObject("b", "empty", "");
  gcs_.PutObject("b", "bad", "ok\xff\xfe!");
  // A null max_bytes means the argument is left out. Zero and values above the cap both end at the
  // cap. The object of exactly 262144 bytes is the boundary: it is read in full and must not be
  // marked truncated.
  struct Case {
    const char* object;
    Value max_bytes;
    size_t read;
    uint64_t size;
    bool truncated;
  } cases[] = {
      {"big", nullptr, 262144, 300000, true},    {"big", 10, 10, 300000, true},
      {"big", 0, 262144, 300000, true},          {"big", 1000000, 262144, 300000, true},
      {"exact", nullptr, 262144, 262144, false}, {"empty", nullptr, 0, 0, false},
  };
  for (const Case& c : cases) {
    Value args = {{"bucket_name", "b"}, {"object_name", c.object}};
    if (!c.max_bytes.is_null()) args["max_bytes"] = c.max_bytes;
    Value got = Ok("read_object_content", args);
    EXPECT_EQ(got["bytes_read"], c.read) << c.object << c.max_bytes;
    EXPECT_EQ(got["content"].get<std::string>().size(), c.read) << c.object;
    EXPECT_EQ(got["object_size"], c.size) << c.object;
    EXPECT_EQ(got["truncated"], c.truncated) << c.object << c.max_bytes;
  }
  EXPECT_EQ(
      Ok("read_object_content", {{"bucket_name", "b"}, {"object_name", "big"}})["content_type"],
      "text/plain");
  // Bytes that are not UTF-8 can't go into JSON text, so each of the two bad bytes is replaced by
  // U+FFFD, which takes three bytes.
  EXPECT_EQ(Ok("read_object_content", {{"bucket_name", "b"}, {"object_name", "bad"}})["content"],
            "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
  // A service that sends the whole object anyway is read no further.
  gcs_.IgnoreRange(true);
  Value whole =
      Ok("read_object_content", {{"bucket_name", "b"}, {"object_name", "big"}, {"max_bytes", 10}});
  // The limit of 10 holds on the reading side as well, and the size is still that of the whole
  // object.
  EXPECT_EQ(whole["bytes_read"], 10);
  EXPECT_EQ(whole["object_size"], 300000);
  EXPECT_THAT(Err("read_object_content", {{"bucket_name", "b"}, {"object_name", "none"}}),
              HasSubstr("failed to open object: HTTP 404 NOT_FOUND"));
}

// Checks the stored content and type, the byte count in answer and preview, and the order in which
// bad arguments are refused.
TEST_F(ObjectTest, WriteObjectSniffsTheType) {
  // A null type leaves the argument out. An empty type counts as none, so the content is sniffed,
  // while a given type is stored as it is.
  struct Case {
    std::string content;
    Value type;
    std::string want_type;
  } cases[] = {
      {"<!DOCTYPE html><p>", nullptr, "text/html; charset=utf-8"},
      {"%PDF-1.4", nullptr, "application/pdf"},
      {"plain words", "", "text/plain; charset=utf-8"},
      {"plain words", "application/x-mine", "application/x-mine"},
  };
  for (const Case& c : cases) {
    Value args = {{"bucket_name", "b"}, {"object_name", "w"}, {"content", c.content}};
    if (!c.type.is_null()) args["content_type"] = c.type;
    EXPECT_EQ(Ok("write_object", args),
              Value({{"bytes", c.content.size()}, {"object", "w"}, {"success", true}}));
    EXPECT_EQ(gcs_.Data("b", "w"), c.content);
    EXPECT_EQ(gcs_.Meta("b", "w")->value("contentType", ""), c.want_type) << c.content;
  }
  // The count is in bytes, not characters: the accented letter takes two, so five characters make
  // 6.
  EXPECT_EQ(Ok("write_object",
               {{"bucket_name", "b"}, {"object_name", "w"}, {"content", "caf\xC3\xA9!"}})["bytes"],
            6);
  EXPECT_EQ(Preview("write_object",
                    {{"bucket_name", "b"}, {"object_name", "w"}, {"content", "caf\xC3\xA9!"}}),
            "Will write 6 bytes to b/w");
  // Clearing the log lets the empty check below prove that the refused calls sent no request.
  gcs_.ClearLog();
  EXPECT_EQ(Err("write_object", {{"bucket_name", "b"}, {"object_name", "e"}, {"content", ""}}),
            "content must be a non-empty string");
  EXPECT_EQ(Err("write_object", {{"object_name", "e"}}), "bucket_name parameter is required");
  // An argument that is present but null gets another message than one that is missing.
  EXPECT_EQ(Err("write_object", {{"bucket_name", nullptr}}),
            "bucket_name must be a non-empty string");
  EXPECT_TRUE(gcs_.Lines().empty());
  // A missing bucket shows up when the object is finalized, so the error names that step.
  EXPECT_THAT(
      Err("write_object", {{"bucket_name", "gone"}, {"object_name", "e"}, {"content", "x"}}),
      HasSubstr("failed to finalize object: HTTP 404"));
}

// An update merges into the stored metadata. Removing it all takes an explicit empty object, and
// input that can't be used must leave the object as it was.
TEST_F(ObjectTest, UpdateMetadataMergesAndNeverClearsUnasked) {
  gcs_.PutObject("b", "o", "x", {{"metadata", {{"keep", "1"}, {"old", "2"}}}});
  Value got = Ok("update_object_metadata", {{"bucket_name", "b"},
                                            {"object_name", "o"},
                                            {"metadata", {{"old", "3"}, {"new", "4"}, {"n", 5}}},
                                            {"content_type", "text/csv"}});
  // keep was not mentioned and survives, old is replaced, new is added, and n is dropped because
  // its value is a number.
  EXPECT_EQ(got["Metadata"], Value({{"keep", "1"}, {"new", "4"}, {"old", "3"}}));
  EXPECT_EQ(got["ContentType"], "text/csv");

  gcs_.ClearLog();
  // When no entry has a text value the call is refused, since an update with nothing left could
  // pass for a request to clear. The dropped keys are listed in sorted order.
  EXPECT_EQ(
      Err("update_object_metadata",
          {{"bucket_name", "b"}, {"object_name", "o"}, {"metadata", {{"n", 5}, {"m", nullptr}}}}),
      "metadata holds no text values ([m n]); nothing was changed");
  // Text or null is no object, so the call fails as a whole: even the valid content_type beside it
  // is not applied.
  for (Value bad : {Value("k=v"), Value(nullptr)})
    EXPECT_EQ(Err("update_object_metadata", {{"bucket_name", "b"},
                                             {"object_name", "o"},
                                             {"metadata", bad},
                                             {"content_type", "text/csv"}}),
              "metadata parameter is required (use an empty object to clear)");
  EXPECT_TRUE(gcs_.Lines().empty());
  EXPECT_EQ(gcs_.Meta("b", "o")->value("metadata", Value()),
            Value({{"keep", "1"}, {"new", "4"}, {"old", "3"}}));

  // The empty object is the one form here that clears, both in the answer and in the stored
  // metadata.
  EXPECT_TRUE(
      Ok("update_object_metadata",
         {{"bucket_name", "b"}, {"object_name", "o"}, {"metadata", Value::object()}})["Metadata"]
          .is_null());
  EXPECT_FALSE(gcs_.Meta("b", "o")->contains("metadata"));
}

// A rewrite may take several requests, and each later one has to carry the token from the answer
// before it, or the copy would start over.
TEST_F(ObjectTest, CopyFollowsRewriteTokens) {
  gcs_.AddBucket("d");
  gcs_.PutObject("b", "src", "payload", {{"contentType", "text/x"}, {"metadata", {{"m", "1"}}}});
  gcs_.SetRewriteRounds(3);
  gcs_.ClearLog();
  Value got = Ok("copy_object", {{"source_bucket", "b"},
                                 {"source_object", "src"},
                                 {"destination_bucket", "d"},
                                 {"destination_object", "dst/x"}});
  EXPECT_EQ(got["Bucket"], "d");
  EXPECT_EQ(got["Name"], "dst/x");
  EXPECT_EQ(got["Metadata"], Value({{"m", "1"}}));
  EXPECT_EQ(gcs_.Data("d", "dst/x"), "payload");
  auto reqs = gcs_.Requests();
  // Three rounds mean three requests: the first without a token, then rw1 and rw2. The slash in
  // the destination name is encoded so that it stays one path segment.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/storage/v1/b/b/o/src/rewriteTo/b/d/o/dst%2Fx");
  EXPECT_FALSE(reqs[0].params.contains("rewriteToken"));
  EXPECT_EQ(reqs[1].params.at("rewriteToken"), "rw1");
  EXPECT_EQ(reqs[2].params.at("rewriteToken"), "rw2");
  EXPECT_THAT(Err("copy_object", {{"source_bucket", "b"},
                                  {"source_object", "none"},
                                  {"destination_bucket", "d"},
                                  {"destination_object", "x"}}),
              HasSubstr("failed to copy object: HTTP 404"));
}

// A move is a copy followed by a delete of the source, so the cases cover a failure before,
// between and after these steps.
TEST_F(ObjectTest, MoveObject) {
  gcs_.PutObject("b", "src", "payload");
  gcs_.ClearLog();
  // Same object twice: the delete would remove the only copy.
  EXPECT_EQ(Err("move_object", {{"source_bucket", "b"},
                                {"source_object", "src"},
                                {"destination_bucket", "b"},
                                {"destination_object", "src"}}),
            "source and destination are the same object");
  EXPECT_TRUE(gcs_.Lines().empty());
  EXPECT_EQ(gcs_.Data("b", "src"), "payload");

  EXPECT_EQ(Ok("move_object", {{"source_bucket", "b"},
                               {"source_object", "src"},
                               {"destination_bucket", "b"},
                               {"destination_object", "dst"}})["Name"],
            "dst");
  EXPECT_FALSE(gcs_.Data("b", "src"));
  EXPECT_EQ(gcs_.Data("b", "dst"), "payload");

  // A held object can be copied but not deleted. The move then reports the half-done state, and
  // the data exists under both names; the new copy is not rolled back.
  gcs_.PutObject("b", "held", "h", {{"temporaryHold", true}});
  EXPECT_THAT(Err("move_object", {{"source_bucket", "b"},
                                  {"source_object", "held"},
                                  {"destination_bucket", "b"},
                                  {"destination_object", "moved"}}),
              HasSubstr("copy succeeded but source delete failed: HTTP 403 FORBIDDEN"));
  EXPECT_EQ(gcs_.Data("b", "held"), "h");
  EXPECT_EQ(gcs_.Data("b", "moved"), "h");
  EXPECT_THAT(Err("move_object", {{"source_bucket", "b"},
                                  {"source_object", "none"},
                                  {"destination_bucket", "b"},
                                  {"destination_object", "x"}}),
              HasSubstr("failed to copy during move: HTTP 404"));
}

// Deleting is not silent on a missing object: the second call for the same name is an error.
TEST_F(ObjectTest, DeleteObject) {
  gcs_.PutObject("b", "o", "x");
  EXPECT_EQ(Ok("delete_object", {{"bucket_name", "b"}, {"object_name", "o"}}),
            Value({{"object", "o"}, {"success", true}}));
  EXPECT_FALSE(gcs_.Data("b", "o"));
  EXPECT_THAT(Err("delete_object", {{"bucket_name", "b"}, {"object_name", "o"}}),
              HasSubstr("failed to delete object: HTTP 404"));
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_storage
