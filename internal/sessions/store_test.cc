/*
 * Tests the session store through its public calls, with real sealed files under a temporary home
 * directory. Tests based on StoreTest mostly open the absent store file, which gives an empty
 * store, add records, and check either the records in memory or the file after a save. Where the
 * stored form matters, they decrypt the file directly or seal hand-written JSON for Open to read.
 * Later tests cover transcript search, forking, compacting and directory copies.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/secureenc/secureenc.h"
#include "internal/sessions/sessions.h"
#include "internal/sessions/test_home.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::sessions {
namespace {

namespace fs = std::filesystem;

using lib::testing::ReadFile;
using lib::testing::WriteFile;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decrypts the file without the store's own Open, so a test can compare the exact JSON that Save
// wrote rather than what the reader makes of it.
std::string Plaintext(const fs::path& path) {
  std::string key = secureenc::MasterKey().value();
  return secureenc::Open(key, ReadFile(path)).value();
}

class StoreTest : public HomeTest {};

TEST_F(StoreTest, MissingFileSaveAndReopen) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  EXPECT_EQ(store->SchemaVersion(), 1);
  EXPECT_TRUE(store->ListSessions("", 0).empty());
  EXPECT_FALSE(fs::exists(ConfigDir())) << "opening writes nothing";
  ASSERT_OK(store->Save());
  struct stat st;
  ASSERT_EQ(::stat(ConfigDir().c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field. The directory must be
  // 0700 and the file 0600, so other users can reach neither.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(StorePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty store still writes its list as [], not null, and without spaces.
  EXPECT_EQ(Plaintext(StorePath()), R"({"schema_version":1,"sessions":[]})");
  ASSERT_OK_AND_ASSIGN(auto again, Open(StorePath()));
  EXPECT_TRUE(again->ListSessions("", 0).empty());
}

TEST_F(StoreTest, RecordsRoundTripInKeyOrderWithOptionalsLeftOut) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  ASSERT_OK(store->CreateSession({.ID = "0193a5aa-0000-7000-8000-000000000001",
                                  .Workspace = "/w",
                                  .Slug = "0193a5-a",
                                  .Title = "A",
                                  .Agent = "claude",
                                  .Version = "1.0",
                                  .Cost = 1.5,
                                  .TokensInput = 7,
                                  .TimeCreated = 1700000000,
                                  .TimeUpdated = 1700000001}));
  // The second record sets the optional fields and leaves the plain ones empty, the reverse of the
  // first, so both ways of writing a field are covered.
  ASSERT_OK(store->CreateSession({.ID = "0193a5aa-0000-7000-8000-000000000002",
                                  .ParentID = "0193a5aa-0000-7000-8000-000000000001",
                                  .MetadataJSON = R"({"k":"v"})",
                                  .TimeCreated = 1700000002,
                                  .TimeUpdated = 1700000003,
                                  .TimeCompacting = 5,
                                  .TimeArchived = 6}));
  ASSERT_OK(store->Save());
  // Compared byte for byte with a stored file, so a change in key order, number format or left-out
  // keys fails here even if the store could still read its own output.
  EXPECT_EQ(Plaintext(StorePath()),
            lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/two_sessions.json"));
  ASSERT_OK_AND_ASSIGN(auto again, Open(StorePath()));
  ASSERT_OK_AND_ASSIGN(Session * b, again->GetSession("0193a5aa-0000-7000-8000-000000000002"));
  EXPECT_EQ(b->ParentID, "0193a5aa-0000-7000-8000-000000000001");
  EXPECT_EQ(b->MetadataJSON, R"({"k":"v"})");
  EXPECT_EQ(b->TimeArchived, 6);
  ASSERT_OK_AND_ASSIGN(Session * a, again->GetSession("0193a5aa-0000-7000-8000-000000000001"));
  EXPECT_EQ(a->Cost, 1.5);
  // An absent key must come back as unset. An empty string or 0 here would be written out as a
  // real value on the next save.
  EXPECT_FALSE(a->ParentID.has_value());
  EXPECT_FALSE(a->TimeCompacting.has_value());
}

TEST_F(StoreTest, ReadingIsLenientAboutShapeButNotTypes) {
  std::string key = secureenc::MasterKey().value();
  fs::create_directories(ConfigDir());
  struct Case {
    std::string plain;
    std::string error;  // empty: opens
    size_t sessions;
    int64_t version;
  };
  // The first two cases have no usable list and open empty. The third shows that a higher version
  // and unknown keys, at the top or in a record, are accepted. The last two must fail: text where
  // a number belongs, and data that is not JSON at all.
  for (const Case& c : std::vector<Case>{
           {R"({"schema_version":1})", "", 0, 1},
           {R"({"schema_version":1,"sessions":null})", "", 0, 1},
           {R"({"schema_version":9,"extra":true,"sessions":[{"id":"x","future":1}]})", "", 1, 9},
           {R"({"sessions":[{"id":"x","time_created":"soon"}]})",
            "decode session store: json: cannot unmarshal string into Go struct field "
            "Session.sessions.time_created of type int64",
            0, 0},
           {"not json",
            "decode session store: invalid character 'o' in literal null (expecting 'u')", 0, 0},
       }) {
    // Each case overwrites the same file with correctly sealed data, so decryption succeeds and
    // the outcome depends on the JSON alone.
    WriteFile(StorePath(), secureenc::Seal(key, c.plain).value());
    auto store = Open(StorePath());
    if (!c.error.empty()) {
      ASSERT_FALSE(store) << c.plain;
      EXPECT_EQ(store.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(store) << c.plain << ": " << store.error().Message();
    EXPECT_EQ((*store)->ListSessions("", 0).size(), c.sessions) << c.plain;
    EXPECT_EQ((*store)->SchemaVersion(), c.version) << c.plain;
  }
}

TEST_F(StoreTest, AnotherKeyIsUndecryptableButShortDataIsNot) {
  fs::create_directories(ConfigDir());
  // The file is well formed but sealed under a different key from the one Open resolves, so the
  // failure comes from authentication.
  WriteFile(StorePath(), secureenc::Seal(std::string(32, 'z'), "{}").value());
  auto r = Open(StorePath());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStoreUndecryptable));
  EXPECT_EQ(r.error().Message(),
            "session store cannot be decrypted: the encryption key does not match " + StorePath() +
                ". Run 'kestrova sessions reset' to start fresh (transcripts on disk are "
                "preserved and recoverable via 'kestrova sessions reconcile'): decrypt: sealed "
                "with a different key, or tampered with: cipher: message authentication failed");

  // Five bytes are too few to be sealed data. That is a broken file, not a wrong key, so the error
  // must not be ErrStoreUndecryptable, whose message advises a reset.
  WriteFile(StorePath(), "short");
  r = Open(StorePath());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrStoreUndecryptable));
  EXPECT_EQ(r.error().Message(), "unseal session store: sealed data too short (5 bytes)");
}

TEST_F(StoreTest, CreateFillsTimesAndRefusesDuplicatesAndEmptyIds) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  int64_t before = Now();
  ASSERT_OK(store->CreateSession({.ID = "a1"}));
  // With only TimeCreated given, the old value is kept while TimeUpdated is still filled in, which
  // shows that the two are handled separately.
  ASSERT_OK(store->CreateSession({.ID = "a2", .TimeCreated = 1600000000}));
  ASSERT_OK_AND_ASSIGN(Session * a1, store->GetSession("a1"));
  EXPECT_EQ(a1->TimeCreated, a1->TimeUpdated);
  // The clock readings before and after bracket the stored time, so the check does not depend on
  // how fast the test runs.
  EXPECT_GE(a1->TimeCreated, before);
  EXPECT_LE(a1->TimeCreated, Now()) << "seconds, not milliseconds";
  ASSERT_OK_AND_ASSIGN(Session * a2, store->GetSession("a2"));
  EXPECT_EQ(a2->TimeCreated, 1600000000);
  EXPECT_GE(a2->TimeUpdated, before);

  auto dup = store->CreateSession({.ID = "a1", .Title = "other"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "session a1 already exists");
  EXPECT_EQ(store->ListSessions("", 0).size(), 2u);
  // a1 was fetched before the refused insert and is read again here, which works because records
  // do not move in memory.
  EXPECT_EQ(a1->Title, "") << "the first record is untouched";
  EXPECT_EQ(store->CreateSession({}).error().Message(), "session ID is required");
}

TEST_F(StoreTest, PrefixLookup) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  ASSERT_OK(store->CreateSession({.ID = "0193a5aa-1111"}));
  // An empty prefix matches every ID, so it finds the record while there is just one and becomes
  // ambiguous below once there are two.
  EXPECT_EQ(store->GetSessionByPrefix("").value()->ID, "0193a5aa-1111") << "one record";
  // The slug equals the first eight characters of the other record's ID. If slugs were searched
  // too, the next lookup would be ambiguous.
  ASSERT_OK(store->CreateSession({.ID = "0193a5bb-2222", .Slug = "0193a5aa"}));
  EXPECT_EQ(store->GetSessionByPrefix("0193a5aa").value()->ID, "0193a5aa-1111")
      << "slugs are never compared";
  EXPECT_TRUE(store->GetSessionByPrefix("").error().Is(ErrAmbiguousPrefix));
  EXPECT_TRUE(store->GetSessionByPrefix("0193a5").error().Is(ErrAmbiguousPrefix));
  // Upper-case hex does not match a lower-case ID, as the comparison is case-sensitive.
  EXPECT_TRUE(store->GetSessionByPrefix("0193A5AA").error().Is(ErrSessionNotFound));
  EXPECT_TRUE(store->GetSession("0193a5aa").error().Is(ErrSessionNotFound)) << "exact only";
}

TEST_F(StoreTest, ListOrdersNewestFirstStablyAndFilters) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  ASSERT_OK(store->CreateSession({.ID = "old", .Workspace = "/w", .TimeUpdated = 100}));
  ASSERT_OK(store->CreateSession({.ID = "tie1", .Workspace = "/w", .TimeUpdated = 200}));
  // Same time as tie1 but added later, so it must come second. It also has another workspace, so
  // the filtered list skips it.
  ASSERT_OK(store->CreateSession({.ID = "tie2", .Workspace = "/x", .TimeUpdated = 200}));
  ASSERT_OK(store->CreateSession({.ID = "new", .Workspace = "/w", .TimeUpdated = 300}));
  auto ids = [](const std::vector<Session*>& l) {
    std::vector<std::string> out;
    for (const Session* s : l) out.push_back(s->ID);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(store->ListSessions("", 0)), (V{"new", "tie1", "tie2", "old"}));
  EXPECT_EQ(ids(store->ListSessions("", -1)), (V{"new", "tie1", "tie2", "old"}));
  EXPECT_EQ(ids(store->ListSessions("", 1)), (V{"new"}));
  EXPECT_EQ(ids(store->ListSessions("/w", 0)), (V{"new", "tie1", "old"}));
  // Workspaces are compared as whole strings, so a trailing slash makes a different one.
  EXPECT_TRUE(store->ListSessions("/w/", 0).empty());
}

TEST_F(StoreTest, UpdatesAndDelete) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  for (std::string id : {"0193a5aa-1", "b", "c"}) {
    // Both times are set to 10, far in the past, so any refresh to the current time is visible.
    ASSERT_OK(store->CreateSession({.ID = id, .TimeCreated = 10, .TimeUpdated = 10}));
  }
  // Makes a data folder for "b", to show below that deleting the record leaves the disk alone.
  fs::create_directories(Dir("b"));
  ASSERT_OK(store->UpdateSessionTitle("0193a5aa-1", "  Hello, World  "));
  // The title keeps its outer spaces, while the slug is built from the words and the first six ID
  // characters.
  Session* s = store->GetSession("0193a5aa-1").value();
  EXPECT_EQ(s->Title, "  Hello, World  ");
  EXPECT_EQ(s->Slug, "0193a5-hello-world");
  EXPECT_GT(s->TimeUpdated, 10);
  ASSERT_OK(store->UpdateSessionTimestamp("c"));
  EXPECT_GT(store->GetSession("c").value()->TimeUpdated, 10);
  EXPECT_EQ(store->GetSession("c").value()->TimeCreated, 10);

  ASSERT_OK(store->DeleteSession("b"));
  std::vector<std::string> left;
  for (const Session* r : store->ListSessions("", 0)) left.push_back(r->ID);
  EXPECT_EQ(left, (std::vector<std::string>{"0193a5aa-1", "c"}));
  EXPECT_TRUE(fs::is_directory(Dir("b"))) << "the folder is the caller's";
  // Every change to an ID that is gone must report "not found"; none may quietly succeed or create
  // the record anew.
  for (auto st : {store->DeleteSession("b"), store->UpdateSessionTimestamp("b"),
                  store->UpdateSessionTitle("b", "x")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrSessionNotFound));
  }
}

TEST(SlugTest, FromTitle) {
  struct Case {
    std::string id, title, slug;
  };
  // Titles without any ASCII letter or digit leave just the ID part, with no dash after it. À
  // counts as a separator, but at the start it adds no dash. The 60-letter title is cut to 40, and
  // the 39-letter one loses the dash that the cut leaves at its end. "ab-c" shows that dashes in
  // the ID are skipped and that a short ID is used whole.
  for (const Case& c : std::vector<Case>{
           {"0193a5aa-bbbb", " Hello, World ", "0193a5-hello-world"},
           {"0193a5aa-bbbb", "Fix the Login page!", "0193a5-fix-the-login-page"},
           {"0193a5aa-bbbb", "!!! ...", "0193a5"},
           {"0193a5aa-bbbb", "Привет мир", "0193a5"},
           {"0193a5aa-bbbb", "ÀB\xE2\x84\xAA", "0193a5-bk"},  // the Kelvin sign lowers to k
           {"0193a5aa-bbbb", std::string(60, 'a'), "0193a5-" + std::string(40, 'a')},
           {"0193a5aa-bbbb", std::string(39, 'a') + " b", "0193a5-" + std::string(39, 'a')},
           {"ab-c", "x", "abc-x"},
       }) {
    EXPECT_EQ(SlugFromTitle(c.id, c.title), c.slug) << c.title;
  }
}

TEST(SessionTest, DisplayIDAndNewIDs) {
  EXPECT_EQ((Session{.ID = "0193a5aa-bbbb-7ccc-8ddd-eeeeeeeeeeee"}).DisplayID(), "0193a5aa");
  EXPECT_EQ((Session{.ID = "abc"}).DisplayID(), "abc");
  EXPECT_EQ((Session{.ID = "0193a5aa-bbbb", .Slug = "0193a5-x"}).DisplayID(), "0193a5-x");
  // IDs made one after another must grow when compared as strings, even within one millisecond.
  // Position 14 holds the UUID version and position 19 the variant, which limits that digit to 8,
  // 9, a or b.
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewSessionID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    EXPECT_GT(id, prev);
    prev = id;
  }
}

TEST_F(StoreTest, FirstTranscriptAndItsWorkspace) {
  // Built so that just one file qualifies first: "a.jsonl" is a directory, "empty.jsonl" has no
  // content and "notes.txt" has the wrong extension. "b/z.jsonl" must win over "c/a.jsonl", so the
  // order goes by path and not by file name.
  fs::path d = home_.Path() / "s";
  WriteFile(d / "b" / "empty.jsonl", "");
  fs::create_directories(d / "a.jsonl");  // a folder, not a transcript
  // The summary line, the blank line and the empty cwd are passed over. The answer is "/work/x",
  // the first cwd with text, not the later "/y".
  WriteFile(d / "b" / "z.jsonl",
            "{\"type\":\"summary\"}\n\n{\"cwd\":\"\"}\n{\"cwd\":\"/work/x\"}\n{\"cwd\":\"/y\"}\n");
  WriteFile(d / "c" / "a.jsonl", "{}");
  WriteFile(d / "b" / "notes.txt", "x");
  EXPECT_EQ(FirstTranscript(d.string()), (d / "b" / "z.jsonl").string());
  EXPECT_EQ(FirstTranscript((home_.Path() / "missing").string()), "");
  EXPECT_EQ(WorkspaceFromTranscript((d / "b" / "z.jsonl").string()), "/work/x");
  // In this file and the next, a good cwd follows the bad line, so an empty result proves that
  // reading stopped there instead of skipping on.
  WriteFile(d / "t1.jsonl", "[1]\n{\"cwd\":\"/late\"}\n");
  EXPECT_EQ(WorkspaceFromTranscript((d / "t1.jsonl").string()), "") << "stops at a non-object";
  WriteFile(d / "t2.jsonl", "{\"cwd\":7}\n{\"cwd\":\"/late\"}\n");
  EXPECT_EQ(WorkspaceFromTranscript((d / "t2.jsonl").string()), "") << "stops at a bad cwd";
  EXPECT_EQ(WorkspaceFromTranscript((d / "none.jsonl").string()), "");
}

TEST_F(StoreTest, BoundsOnWhatIsRead) {
  fs::create_directories(ConfigDir());
  {
    // Sparse: the size is what is refused, not the bytes.
    std::ofstream f(StorePath());
  }
  // One byte over the limit, the smallest size that must be refused. Growing the file this way
  // writes no data, so the test stays quick whatever the limit is.
  fs::resize_file(StorePath(), kMaxStoreBytes + 1);
  auto r = Open(StorePath());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read session store: ")) << r.error().Message();

  fs::path deep = home_.Path() / "deep";
  // Puts the transcript 70 directories down, beyond where the search goes, so the result is empty
  // rather than an error.
  for (int i = 0; i < 70; ++i) deep /= "d";
  WriteFile(deep / "t.jsonl", "{}");
  EXPECT_EQ(FirstTranscript((home_.Path() / "deep").string()), "") << "the walk has a depth";
  // A second transcript near the top of the same tree is found, so the depth was what hid the
  // first one.
  WriteFile(home_.Path() / "deep" / "d" / "t.jsonl", "{}");
  EXPECT_EQ(FirstTranscript((home_.Path() / "deep").string()),
            (home_.Path() / "deep" / "d" / "t.jsonl").string());
}

TEST_F(StoreTest, ForkNumbersChildrenAndCopiesTheFolder) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  std::string parent = NewSessionID();
  // Sets a cost, tokens and metadata on the parent so that the checks below can show a fork does
  // not inherit them, while workspace, agent and version do carry over.
  ASSERT_OK(store->CreateSession({.ID = parent,
                                  .Workspace = "/w",
                                  .Title = "Build",
                                  .Agent = "claude",
                                  .Version = "2",
                                  .Cost = 3,
                                  .TokensInput = 9,
                                  .MetadataJSON = R"({"a":1})"}));
  WriteFile(fs::path(Dir(parent)) / "claude-home" / "t.jsonl", "{}\n");

  // With an empty third argument the copy goes to the fork's own folder, as the read from
  // Dir(f2.ID) below shows.
  ASSERT_OK_AND_ASSIGN(Session f1, store->ForkSession(parent, Dir(parent), ""));
  ASSERT_OK_AND_ASSIGN(Session f2, store->ForkSession(parent, Dir(parent), ""));
  EXPECT_EQ(f1.Title, "Build (fork #1)");
  EXPECT_EQ(f2.Title, "Build (fork #2)");
  EXPECT_EQ(f2.Slug, SlugFromTitle(f2.ID, "Build (fork #2)"));
  EXPECT_EQ(f1.ParentID, parent);
  EXPECT_EQ(f1.Workspace, "/w");
  EXPECT_EQ(f1.Agent, "claude");
  EXPECT_EQ(f1.Version, "2");
  EXPECT_EQ(f1.Cost, 0);
  EXPECT_EQ(f1.TokensInput, 0);
  EXPECT_FALSE(f1.MetadataJSON.has_value());
  EXPECT_NE(f1.TimeCreated, 0);
  EXPECT_EQ(ReadFile(fs::path(Dir(f2.ID)) / "claude-home" / "t.jsonl"), "{}\n");

  // The number is one more than the parent's current children. Two forks minus one deleted leaves
  // one, so the next is #2 again, and f2 and f3 share a title. Fork titles are therefore not
  // unique; IDs are.
  ASSERT_OK(store->DeleteSession(f1.ID));
  ASSERT_OK_AND_ASSIGN(Session f3, store->ForkSession(parent, Dir(parent), ""));
  EXPECT_EQ(f3.Title, "Build (fork #2)") << "one more than the children left";

  // A parent without a data folder can still be forked.
  std::string lonely = NewSessionID();
  ASSERT_OK(store->CreateSession({.ID = lonely, .Title = "L"}));
  ASSERT_OK_AND_ASSIGN(Session f4, store->ForkSession(lonely, Dir(lonely), ""));
  EXPECT_FALSE(fs::exists(Dir(f4.ID))) << "no folder to copy, none made";

  auto missing = store->ForkSession("nope", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork source: session not found");
}

TEST_F(StoreTest, FailedForkCopyUndoesTheRecord) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  std::string parent = NewSessionID();
  ASSERT_OK(store->CreateSession({.ID = parent, .Title = "P"}));
  // The parent needs a folder with something in it, or there would be no copy to fail.
  WriteFile(fs::path(Dir(parent)) / "t.jsonl", "{}");
  WriteFile(home_.Path() / "file", "x");
  // The destination lies below a regular file, so the copy cannot start.
  auto r = store->ForkSession(parent, Dir(parent), (home_.Path() / "file" / "dst").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("copy session data: ")) << r.error().Message();
  // The fork's record must be gone after the failed copy, leaving the parent as the one entry;
  // otherwise the list would show a session without its data.
  ASSERT_EQ(store->ListSessions("", 0).size(), 1u);
  EXPECT_EQ(store->ListSessions("", 0)[0]->ID, parent);
  EXPECT_EQ(ReadFile(home_.Path() / "file"), "x");
}

TEST_F(StoreTest, CompactKeepsOtherMetadataAndOnlyTheLastSummary) {
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  // The metadata holds a key that compacting does not own and a number whose text form changes
  // when it is encoded again.
  ASSERT_OK(store->CreateSession(
      {.ID = "s", .MetadataJSON = R"({"imported_from":"host","n":1e21})", .TimeUpdated = 5}));
  ASSERT_OK(store->CompactSession("s", "first"));
  ASSERT_OK(store->CompactSession("s", "second <b>"));
  Session* s = store->GetSession("s").value();
  // The second summary replaces the first, and "imported_from" survives. The text is re-encoded
  // rather than patched: keys come out sorted, < and > are escaped, and 1e21 becomes 1e+21.
  EXPECT_EQ(s->MetadataJSON,
            R"({"compact_summary":"second \u003cb\u003e","imported_from":"host","n":1e+21})");
  EXPECT_GT(s->TimeUpdated, 5);
  EXPECT_FALSE(s->TimeCompacting.has_value());
  EXPECT_TRUE(store->CompactSession("t", "x").error().Is(ErrSessionNotFound));
  EXPECT_EQ(MergeMetadata(std::nullopt, {}), "{}");
  // Metadata that does not parse, or is null, is treated as empty, so the new keys are still
  // stored.
  EXPECT_EQ(MergeMetadata("not json", {{"a", "b"}}), R"({"a":"b"})");
  EXPECT_EQ(MergeMetadata("null", {{"a", "b"}}), R"({"a":"b"})");
}

TEST_F(StoreTest, CopyDirKeepsModesAndInTreeLinksOnly) {
  fs::path src = home_.Path() / "src", dst = home_.Path() / "dst";
  WriteFile(src / "bin" / "run", "#!/bin/sh\n");
  ::chmod((src / "bin" / "run").c_str(), 0755);
  // The mode is set by a separate chmod because create_directories applies the default
  // permissions, which the umask shapes.
  fs::create_directories(src / "private");
  ::chmod((src / "private").c_str(), 0700);
  WriteFile(home_.Path() / "outside", "secret");
  // Four links: relative and absolute, each once to a target inside the source tree and once to
  // one outside it. Only the first two may be copied.
  fs::create_symlink("bin/run", src / "rel");
  fs::create_symlink(src / "bin", src / "abs");
  fs::create_symlink("../outside", src / "out");
  fs::create_symlink(home_.Path() / "outside", src / "out_abs");
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that treated it
  // as a regular file could hang here. It has to be left out.
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  ASSERT_OK(CopyDir(src.string(), dst.string()));
  struct stat st;
  ASSERT_EQ(::stat((dst / "bin" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dst / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The link text is copied unchanged, so the absolute link in the copy still points into the
  // source tree, not to its counterpart in the copy.
  EXPECT_EQ(fs::read_symlink(dst / "rel"), "bin/run");
  EXPECT_EQ(fs::read_symlink(dst / "abs"), src / "bin");
  // symlink_status looks at the link itself and not at its target, so a wrongly copied link is
  // noticed even if it points nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "out")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "out_abs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "fifo")));
}

}  // namespace
}  // namespace kestrova::sessions
