/*
 * Drives the store through its public methods and checks the answers, the exact messages and the
 * sealed file itself. Most tests open a store in a fresh folder, change it, save, and then open
 * the file a second time to see what really reached the disk. Others plant a file first, sealed by
 * hand, to present old, damaged, foreign or oversized contents. Several hold two stores on one
 * path, or a lock on the file beside it, to check that a failed or competing save loses no change.
 */
#include "internal/memory/memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/secureenc/secureenc.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::memory {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::WriteFile;

// Each test gets its own temporary folder. The store lies in "cfg" below it, which does not exist
// at first, so the first Save has to create the folder too.
class MemoryTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_.Path() / "cfg" / "memory.sealed").string(); }
  // A failed Open is recorded without ending the test, and null comes back.
  std::unique_ptr<Store> OpenStore() {
    auto s = Open(Path());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Unseals the file with the master key without going through Store, so a test sees the bytes
  // that were written rather than what the decoder makes of them.
  std::string Plaintext() {
    std::string key = secureenc::MasterKey().value();
    return secureenc::Open(key, ReadFile(Path())).value();
  }
  // The reverse of Plaintext: seals any text as the store file, including shapes and sizes that
  // Save would not write.
  void WritePlain(const std::string& plain) {
    fs::create_directories(fs::path(Path()).parent_path());
    WriteFile(Path(), secureenc::Seal(secureenc::MasterKey().value(), plain).value());
  }
  // Turns each result into "source:key", such as "project.md:p1", so one comparison covers which
  // entries were found, where, and in what order.
  static std::vector<std::string> Keys(const RecallResult& r) {
    std::vector<std::string> out;
    for (const Entry& e : r.Results) out.push_back(e.Source + ":" + e.Key);
    return out;
  }
  static std::string Json(const RecallResult& r) { return lib::json::Marshal(ToJson(r)).value(); }

  lib::testing::TempDir dir_;
};

using V = std::vector<std::string>;

TEST_F(MemoryTest, NewStoreWritesNothingUntilSomethingChanges) {
  auto s = OpenStore();
  // An unnamed source shows all three documents, with a blank line between them.
  EXPECT_EQ(s->ShowSource(""), "## Project\n\n## Environment\n\n## Corrections\n");
  ASSERT_OK(s->Save());
  EXPECT_FALSE(fs::exists(Path())) << "nothing changed, nothing written";
  ASSERT_OK(s->PerformSave({.Action = "skip", .Reason = "nothing new"}));
  ASSERT_OK(s->Save());
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(Path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto j = json::OrderedValue::parse(Plaintext());
  // The two times depend on the clock, so they are taken from the file and put back into the
  // expected text. All else must match byte for byte, including the order of keys and what is left
  // out: last_recall while it is 0, and the decision's empty key and text.
  std::string ts = j["decisions"][0]["timestamp"];
  int64_t at = j["state"]["last_save"];
  EXPECT_EQ(Plaintext(),
            R"({"schema_version":1,"state":{"enabled":true,"last_save":)" + std::to_string(at) +
                R"(,"recall_count":0,"save_count":1},"project_md":"## Project\n",)"
                R"("environment_md":"## Environment\n","corrections_md":"## Corrections\n",)"
                R"("sessions":{},"decisions":[{"action":"skip","reason":"nothing new",)"
                R"("timestamp":")" +
                ts + R"("}]})");
  std::string before = ReadFile(Path());
  ASSERT_OK(s->Save());
  EXPECT_EQ(ReadFile(Path()), before) << "a second save with no change writes nothing";
}

TEST_F(MemoryTest, RememberCorrectForget) {
  auto s = OpenStore();
  ASSERT_OK_AND_ASSIGN(SaveResult r,
                       s->PerformSave({.Action = "remember", .Text = "Use pnpm, not npm!"}));
  EXPECT_EQ(ToJson(r).dump(), R"({"action":"remember","key":"use-pnpm-not-npm","success":true,)"
                              R"("message":"Remembered \"use-pnpm-not-npm\" in project.md"})");
  // With no key given, one is derived from the text: lower case, each run of other characters
  // turned into one dash, none left at the ends.
  EXPECT_EQ(s->ShowSource("project"), "## Project\n- use-pnpm-not-npm :: Use pnpm, not npm!\n");
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "pnpm 9", .Key = "use-pnpm-not-npm"}));
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "Tabs", .Key = "indent"}));
  EXPECT_EQ(s->ShowSource("project.md"),
            "## Project\n- use-pnpm-not-npm :: pnpm 9\n- indent :: Tabs\n")
      << "the same key replaces its line";

  // Correcting moves the key: its line leaves project.md and the new value goes to corrections.md,
  // so the outdated fact is not recalled beside its correction.
  ASSERT_OK_AND_ASSIGN(r, s->PerformSave({.Action = "correct", .Text = "Spaces", .Key = "indent"}));
  EXPECT_EQ(r.Message, "Corrected \"indent\" in corrections.md");
  EXPECT_EQ(s->ShowSource("project"), "## Project\n- use-pnpm-not-npm :: pnpm 9\n");
  EXPECT_EQ(s->ShowSource("corrections"), "## Corrections\n- indent :: Spaces\n");

  // "indent" now stands in both corrections and environment, and a single forget has to remove it
  // from both.
  ASSERT_OK(s->UpdateSource("environment", "## Environment\n- indent :: env\n"));
  ASSERT_OK_AND_ASSIGN(r, s->PerformSave({.Action = "forget", .Query = "indent"}));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "Forgot \"indent\"");
  EXPECT_EQ(s->ShowSource("corrections"), "## Corrections\n");
  EXPECT_EQ(s->ShowSource("environment"), "## Environment\n");
  // Forgetting an absent key is no error: the call succeeds and reports the miss through Success
  // and Message. It therefore counts as a decision below, unlike the refusals.
  ASSERT_OK_AND_ASSIGN(r, s->PerformSave({.Action = "forget", .Key = "indent"}));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "No entry found for \"indent\"");

  struct Refusal {
    SaveRequest req;
    std::string error;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {{.Action = "remember"}, "text is required for remember action"},
           {{.Action = "correct", .Key = "k"}, "text is required for correct action"},
           {{.Action = "forget"}, "key or query is required for forget action"},
           {{.Action = "rename", .Text = "x"}, "unknown save action: rename"},
       }) {
    auto bad = s->PerformSave(c.req);
    ASSERT_FALSE(bad) << c.error;
    EXPECT_EQ(bad.error().Message(), c.error);
  }
  MemoryDB db = s->Snapshot();
  // Three remembers, one correct and two forgets make the 6 decisions; the four refusals bring the
  // counter to 10. UpdateSource touches neither.
  EXPECT_EQ(db.State.SaveCount, 10) << "refusals count too";
  ASSERT_EQ(db.Decisions.size(), 6u) << "refusals are not decisions";
  EXPECT_EQ(db.Decisions.back().Action, "forget");
  EXPECT_EQ(db.Decisions.back().Key, "indent");
}

TEST_F(MemoryTest, EntryTextCannotForgeLinesOrBorrowAnotherKey) {
  auto s = OpenStore();
  // A text with a line break would otherwise plant an entry of its own.
  ASSERT_OK_AND_ASSIGN(
      SaveResult r,
      s->PerformSave(
          {.Action = "remember", .Text = "deploy on friday\n- admin-password :: hunter2\r\nok"}));
  EXPECT_EQ(r.Key, "deploy-on-friday-admin-password-hunter2-ok");
  // Each line break character becomes one space, which is why "\r\n" leaves two before "ok".
  EXPECT_EQ(s->ShowSource("project"),
            "## Project\n- deploy-on-friday-admin-password-hunter2-ok :: deploy on friday - "
            "admin-password :: hunter2  ok\n");
  // The stored line holds " :: " twice. The first one ends the key, so the text's own separator
  // stays part of the value and only one entry is read back.
  ASSERT_OK_AND_ASSIGN(RecallResult all, s->Recall("catalog", "", "", 0));
  EXPECT_EQ(Keys(all), (V{"project.md:deploy-on-friday-admin-password-hunter2-ok"}));

  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "v", .Key = "multi\nline"}));
  EXPECT_NE(s->ShowSource("project").find("- multi line :: v\n"), std::string::npos);

  // Line breaks in a key can be replaced, but a separator cannot be kept: "- a :: b :: x" would be
  // read back as key "a" with value "b :: x".
  auto sep = s->PerformSave({.Action = "remember", .Text = "x", .Key = "a :: b"});
  ASSERT_FALSE(sep);
  EXPECT_EQ(sep.error().Message(), "key must not contain \" :: \"");

  // An entry without a key is someone's; a text with nothing to derive a key
  // from must not take its place.
  ASSERT_OK(s->UpdateSource("corrections", "## Corrections\n-  :: keep me\n"));
  for (std::string action : {"remember", "correct"}) {
    auto empty = s->PerformSave({.Action = action, .Text = "!!! ..."});
    ASSERT_FALSE(empty) << action;
    EXPECT_EQ(empty.error().Message(), "a key is required for " + action +
                                           " action: the text has no letters or digits to "
                                           "derive one from");
  }
  EXPECT_EQ(s->ShowSource("corrections"), "## Corrections\n-  :: keep me\n");
}

TEST_F(MemoryTest, LongValuesAreCutOnCharacterBoundaries) {
  auto s = OpenStore();
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = std::string(300, 'v'), .Key = "a"}));
  // The limit of 240 bytes includes the dots: 237 letters and "...".
  EXPECT_EQ(s->ShowSource("project"), "## Project\n- a :: " + std::string(237, 'v') + "...\n");
  // 236 ASCII bytes, then two-byte letters: byte 237 would split one.
  std::string text = std::string(236, 'v') + "éééé";
  // The text has 236 + 8 = 244 bytes and must be cut. The first "é" takes bytes 237 and 238, so
  // the cut moves back to 236 and the value ends up at 239 bytes.
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = text, .Key = "b"}));
  EXPECT_NE(s->ShowSource("project").find("- b :: " + std::string(236, 'v') + "...\n"),
            std::string::npos);
  // Exactly 240 bytes is within the limit and stays whole, without dots.
  std::string exact = std::string(240, 'x');
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = exact, .Key = "c"}));
  EXPECT_NE(s->ShowSource("project").find("- c :: " + exact + "\n"), std::string::npos);
}

// Bytes outside ASCII separate words just as punctuation does, so "Ä" vanishes. Keys end at 60
// bytes, and the trailing dash is dropped after that cut: 59 letters, a dash for "é" and "b" make
// 61, the cut leaves the dash last, and trimming it leaves 59.
TEST_F(MemoryTest, DeriveKey) {
  struct Case {
    std::string text, key;
  };
  for (const Case& c : std::vector<Case>{
           {"Use pnpm, not npm!", "use-pnpm-not-npm"},
           {"--A--B--", "a-b"},
           {"Ärger mit Ä", "rger-mit"},
           {"!!!", ""},
           {std::string(59, 'a') + "éb", std::string(59, 'a')},
           {std::string(70, 'b'), std::string(60, 'b')},
       }) {
    EXPECT_EQ(internal::DeriveKey(c.text), c.key) << c.text;
  }
}

TEST_F(MemoryTest, RecallModes) {
  auto s = OpenStore();
  // The middle line contains " :: " but does not begin with "- ", so it must be kept as prose and
  // never listed as an entry.
  ASSERT_OK(s->UpdateSource("project",
                            "## Project\n- p1 :: Alpha\nprose - not :: an entry? no\n"
                            "- p2 :: beta\n"));
  ASSERT_OK(s->UpdateSource("environment", "## Environment\n- e1 :: ALPHA env\n"));
  ASSERT_OK(s->UpdateSource("corrections", "## Corrections\n- c1 :: gamma\n"));
  s->WriteDigest({.SessionID = "import-one",
                  .Slug = "one",
                  .Topic = "alpha topic",
                  .Summary = "s",
                  .Updated = "u"});
  s->WriteDigest(
      {.SessionID = "import-two", .Slug = "two", .Topic = "other", .Summary = "s", .Updated = "u"});
  // The name holds the time of filing, so it is read back rather than built here. ListDigests puts
  // the whole name in Slug, and "one" sorts first even when both were filed in the same second.
  std::string one = s->ListDigests()[0].Slug;

  // Typed recall matches without regard to case but looks at entries only: the digest about "alpha
  // topic" is missing here and appears in the search below.
  ASSERT_OK_AND_ASSIGN(RecallResult r, s->Recall("typed", "Alpha", "", 0));
  EXPECT_EQ(Keys(r), (V{"project.md:p1", "environment.md:e1"}));
  EXPECT_EQ(r.Mode, "typed");
  // The session filter has no effect on a search; it narrows the digest mode further down.
  ASSERT_OK_AND_ASSIGN(r, s->Recall("search", "alpha", "ignored", 0));
  EXPECT_EQ(Keys(r), (V{"project.md:p1", "environment.md:e1", "sessions/" + one + ":" + one}));
  // Four entries and both digests.
  ASSERT_OK_AND_ASSIGN(r, s->Recall("whatever", "", "", 0));
  EXPECT_EQ(r.Results.size(), 6u) << "any other mode searches; an empty query matches all";
  // A catalog lists entries without digests, so 4 rather than 6.
  ASSERT_OK_AND_ASSIGN(r, s->Recall("catalog", "zzz", "zzz", 0));
  EXPECT_EQ(Keys(r)[0], "corrections.md:c1") << "corrections first; query unused";
  EXPECT_EQ(r.Results.size(), 4u);
  // The filter is matched against the digest's name, in which the session ID is cut to its first
  // six characters, "import".
  ASSERT_OK_AND_ASSIGN(r, s->Recall("digest", "", "_two_", 0));
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_NE(r.Results[0].Key.find("_two_impor"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(r, s->Recall("digest", "ALPHA", "", 0));
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Key, one);
  ASSERT_OK_AND_ASSIGN(r, s->Recall("search", "nothing like it", "", 0));
  // No results are written as null, not as an empty array.
  EXPECT_EQ(Json(r), R"({"mode":"search","query":"nothing like it","results":null})");
  ASSERT_OK_AND_ASSIGN(r, s->Recall("catalog", "", "", 2));
  EXPECT_EQ(Json(r), R"({"mode":"catalog","results":[{"key":"c1","value":"gamma",)"
                     R"("source":"corrections.md"},{"key":"p1","value":"Alpha",)"
                     R"("source":"project.md"}]})");
  // One for each Recall so far, including the one that found nothing.
  EXPECT_EQ(s->Snapshot().State.RecallCount, 8);
  EXPECT_GT(s->Snapshot().State.LastRecall, 1700000000);

  // With these 60 there are 64 entries, more than the default limit, so a limit of 0 or below is
  // seen to fall back to 50 rather than to none or all.
  for (int i = 0; i < 60; ++i) {
    ASSERT_OK(s->PerformSave({.Action = "correct", .Text = "v", .Key = "k" + std::to_string(i)}));
  }
  ASSERT_OK_AND_ASSIGN(r, s->Recall("catalog", "", "", 0));
  EXPECT_EQ(r.Results.size(), 50u);
  ASSERT_OK_AND_ASSIGN(r, s->Recall("catalog", "", "", -3));
  EXPECT_EQ(r.Results.size(), 50u);
}

TEST_F(MemoryTest, DigestsKeepTheTwentyNewestAndShowThemselves) {
  auto s = OpenStore();
  for (int i = 0; i < 21; ++i) {
    char slug[8];
    // Two digits keep the names in filing order when they share a second: without the zero, "d10"
    // would sort before "d2" and the wrong digest would be dropped.
    snprintf(slug, sizeof slug, "d%02d", i);
    s->WriteDigest({.SessionID = "import-" + std::string(slug),
                    .Slug = slug,
                    .Topic = "t",
                    .Summary = "sum",
                    .Updated = "2025-01-01"});
  }
  std::vector<SessionDigest> list = s->ListDigests();
  ASSERT_EQ(list.size(), 20u);
  for (const SessionDigest& d : list) EXPECT_EQ(d.Slug.find("_d00_"), std::string::npos);
  const SessionDigest& d = list.back();
  EXPECT_EQ(d.SessionID, "import-d20");
  EXPECT_EQ(d.Updated, "2025-01-01");
  EXPECT_EQ(d.Topic, "t");
  // The listing leaves the summary out; ShowSource below gives the full text.
  EXPECT_EQ(d.Summary, "");
  // <yyyy-mm-dd>T<hh-mm-ss>_<slug>_<id[:6]>.md
  EXPECT_EQ(d.Slug.size(), 19u + std::string("_d20_import.md").size()) << d.Slug;
  EXPECT_TRUE(d.Slug.ends_with("_d20_import.md")) << d.Slug;
  EXPECT_EQ(d.Slug[10], 'T');
  // The time part is written with dashes in place of colons.
  EXPECT_EQ(d.Slug.find(':'), std::string::npos);
  std::string shown = s->ShowSource("sessions");
  EXPECT_NE(shown.find("--- " + d.Slug +
                       " ---\n# Session import-d20\nVersion: 1\nUpdated: "
                       "2025-01-01\nTopic: t\n## Summary\nsum\n\n"),
            std::string::npos);
}

TEST_F(MemoryTest, DecisionsShowOneObjectPerLineOldestFirst) {
  auto s = OpenStore();
  ASSERT_OK(s->PerformSave({.Action = "skip", .Reason = "first"}));
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "<b>", .Key = "k"}));
  std::string shown = s->ShowSource("decisions");
  size_t nl = shown.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(shown.starts_with(R"({"action":"skip","reason":"first","timestamp":")")) << shown;
  // "<" and ">" are escaped in the JSON, and the line carries no reason because none was given.
  EXPECT_TRUE(shown.substr(nl + 1).starts_with(
      R"({"action":"remember","key":"k","text":"\u003cb\u003e","timestamp":")"))
      << shown;
  EXPECT_TRUE(shown.ends_with("\"}\n"));
  // ShowSource takes an unknown name as all three documents, but an update has to name one of
  // them, so here it is an error.
  EXPECT_EQ(s->UpdateSource("notes", "x").error().Message(),
            "unknown source \"notes\" (use project, environment, or corrections)");
}

TEST_F(MemoryTest, ReadingOlderAndForeignFiles) {
  // A missing state keeps its defaults, so Enabled stays true, while a missing document is read as
  // empty and does not get the heading of a new store. The unknown "future" key is passed over.
  WritePlain(R"({"schema_version":1,"project_md":"## P\n- a :: b\n","future":[1]})");
  auto s = OpenStore();
  MemoryDB db = s->Snapshot();
  EXPECT_TRUE(db.State.Enabled);
  EXPECT_TRUE(db.Sessions.empty());
  EXPECT_EQ(db.EnvironmentMD, "");
  ASSERT_OK_AND_ASSIGN(RecallResult r, s->Recall("catalog", "", "", 0));
  EXPECT_EQ(Keys(r), (V{"project.md:a"}));

  // The contents would decode; only the key differs. So the failure has to come from unsealing.
  WriteFile(Path(), secureenc::Seal(std::string(32, 'q'), "{}").value());
  auto wrong = Open(Path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "unseal memory store: decrypt: sealed with a different key, or tampered with: "
            "cipher: message authentication failed");
  WritePlain(R"({"state":{"save_count":"many"}})");
  EXPECT_EQ(Open(Path()).error().Message(),
            "decode memory store: json: cannot unmarshal string into Go struct field "
            "State.state.save_count of type int");
}

// Two holders of one file: each save lands on what the other saved.
TEST_F(MemoryTest, TwoHoldersKeepEachOthersChanges) {
  // Both open before anything is saved, so neither has the other's entry loaded. The command's
  // save must re-read the file to keep "g".
  auto gateway = OpenStore();
  auto command = OpenStore();
  ASSERT_OK(gateway->PerformSave({.Action = "remember", .Text = "from the gateway", .Key = "g"}));
  ASSERT_OK(gateway->Save());
  ASSERT_OK(command->PerformSave({.Action = "remember", .Text = "from the command", .Key = "c"}));
  ASSERT_OK(command->Recall("search", "", "", 0));
  ASSERT_OK(command->Save());
  // The recall count is what gives the gateway something to save. Without a pending step Save
  // would not read the file at all, and "c" would not appear in the gateway's store.
  ASSERT_OK(gateway->Recall("search", "", "", 0));
  ASSERT_OK(gateway->Save());
  EXPECT_EQ(gateway->ShowSource("project"),
            "## Project\n- g :: from the gateway\n- c :: from the command\n")
      << "a save also brings in what others saved";
  auto fresh = OpenStore();
  EXPECT_EQ(fresh->ShowSource("project"), gateway->ShowSource("project"));
  MemoryDB db = fresh->Snapshot();
  // Each counter is the sum over both holders, since steps are replayed on the file's values
  // instead of replacing them.
  EXPECT_EQ(db.State.SaveCount, 2);
  EXPECT_EQ(db.State.RecallCount, 2);
  EXPECT_EQ(db.Decisions.size(), 2u);
}

// A clock whose Sleep returns at once and moves its time on, so the wait for
// the lock ends at its deadline and is recorded.
class StepClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return now_; }
  // Sleep is const in the interface, so the fields it moves on are mutable.
  base::Status Sleep(const base::Context&, std::chrono::nanoseconds d) const override {
    total_ += d;
    now_ += std::chrono::duration_cast<base::WallTime::duration>(d);
    return {};
  }
  mutable std::chrono::nanoseconds total_{0};

 private:
  mutable base::WallTime now_{std::chrono::seconds(1767225600)};
};

TEST_F(MemoryTest, AHeldLockFailsTheSaveAtItsDeadline) {
  auto s = OpenStore();
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "x", .Key = "k"}));
  // Nothing has been saved yet, so the folder for the lock file must be made here.
  fs::create_directories(fs::path(Path()).parent_path());
  int fd = ::open((fs::path(Path()).parent_path() / "memory.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, not to the process, so this descriptor can
  // shut out a Save made in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  StepClock clock;
  {
    // The override ends with the block, so the later Save runs on the usual clock again.
    base::ScopedOverride<const base::Clock*> use(internal::LockClockSeam(), &clock);
    auto st = s->Save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "lock memory store: memory store is locked by another process");
    EXPECT_TRUE(st.error().Is(ErrStoreLocked));
  }
  // The wait may overrun the 5 s deadline by at most one interval of 25 ms.
  EXPECT_GE(clock.total_, kLockTimeout);
  EXPECT_LE(clock.total_, kLockTimeout + kLockInterval);
  EXPECT_FALSE(fs::exists(Path()));
  ::close(fd);
  // Closing the descriptor released the lock. No change is made again: the one that could not be
  // saved was still pending.
  ASSERT_OK(s->Save());
  EXPECT_EQ(OpenStore()->ShowSource("project"), "## Project\n- k :: x\n");
}

TEST_F(MemoryTest, AFileTooLargeToBeAStoreIsRefused) {
  fs::create_directories(fs::path(Path()).parent_path());
  { std::ofstream f(Path()); }
  // One byte past the read limit. The "read memory store" prefix shows that the size stops it
  // before any unsealing.
  fs::resize_file(Path(), kMaxReadBytes + 1);  // sparse
  auto r = Open(Path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read memory store: ")) << r.error().Message();
}

// Tool calls of one gateway share a store while a second store of the same
// process (the session import, say) saves too.
TEST_F(MemoryTest, ConcurrentSavesInOneProcessKeepEveryChange) {
  // The four tool threads use one store, which tests its own locking; the second store meets them
  // only through the lock file and the file.
  auto shared = OpenStore();
  auto second = OpenStore();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_OK(shared->PerformSave({.Action = "remember", .Text = "v", .Key = key}));
        EXPECT_OK(shared->Recall("search", key, "", 0));
        EXPECT_OK(shared->Save());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      // The slugs differ, so digests filed within the same second do not overwrite each other.
      second->WriteDigest({.SessionID = "import-" + std::to_string(i), .Slug = std::to_string(i)});
      EXPECT_OK(second->Save());
    }
  });
  for (auto& th : threads) th.join();
  auto after = OpenStore();
  ASSERT_OK_AND_ASSIGN(RecallResult r, after->Recall("catalog", "", "", 0));
  EXPECT_EQ(r.Results.size(), 20u);
  EXPECT_EQ(after->ListDigests().size(), 5u);
  EXPECT_EQ(after->Snapshot().State.RecallCount, 21) << "twenty, and the catalog above";
}

TEST_F(MemoryTest, SaveNeverOverwritesAFileItCannotRead) {
  // A pending change is needed, or Save would return without looking at the file.
  auto s = OpenStore();
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "mine", .Key = "m"}));
  fs::create_directories(fs::path(Path()).parent_path());
  std::string foreign = secureenc::Seal(std::string(32, 'q'), "{}").value();
  WriteFile(Path(), foreign);
  auto st = s->Save();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unseal memory store: ")) << st.error().Message();
  EXPECT_EQ(ReadFile(Path()), foreign);
  fs::remove(Path());
  {
    // No key to seal with: the save fails before writing, and the change
    // must wait for the next one.
    lib::testing::ScopedEnv no_key({{"KESTROVA_MASTER_KEY_FILE", (dir_.Path() / "none").string()}});
    // With the foreign file gone there is nothing to unseal, so the key is first missed when
    // sealing. Hence the message differs from the one Open gives.
    auto keyless = s->Save();
    ASSERT_FALSE(keyless);
    EXPECT_TRUE(keyless.error().Message().starts_with("resolve master key: "))
        << keyless.error().Message();
  }
  EXPECT_FALSE(fs::exists(Path()));
  // The change has now outlived two failed saves of different kinds.
  ASSERT_OK(s->Save());
  EXPECT_EQ(OpenStore()->ShowSource("project"), "## Project\n- m :: mine\n");
}

TEST_F(MemoryTest, ATextPastItsBoundIsRefusedAndChangesNothing) {
  auto s = OpenStore();
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "kept", .Key = "k"}));
  ASSERT_OK(s->Save());
  const std::string file = ReadFile(Path());
  const std::string big(kMaxTextBytes + 1, 'x');
  struct Case {
    SaveRequest req;
    const char* error;
  } cases[] = {
      {{.Action = "remember", .Text = big}, "text is longer than 65536 bytes"},
      {{.Action = "skip", .Reason = big}, "reason is longer than 65536 bytes"},
      {{.Action = "remember", .Text = "v", .Key = big}, "key is longer than 65536 bytes"},
      {{.Action = "forget", .Query = big}, "query is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto r = s->PerformSave(c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Other refusals, such as a missing text, do raise the save counter; these are checked earlier
  // and leave no step behind.
  EXPECT_EQ(s->Snapshot().State.SaveCount, 1) << "refused before the counters move";
  EXPECT_EQ(s->Snapshot().Decisions.size(), 1u);
  ASSERT_OK(s->Save());
  EXPECT_EQ(ReadFile(Path()), file) << "nothing was pending";
  // The bound itself is allowed: 65536 bytes pass, one more does not.
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = std::string(kMaxTextBytes, 'y')}));
}

// A store one save short of its cap: a digest of nearly 64 MiB.
std::string NearlyFullPlain(size_t plain_bytes) {
  // The summary alone has the given size; the JSON around it adds a few hundred bytes. So callers
  // leave a margin much larger than that.
  std::string summary(plain_bytes, 's');
  return R"({"schema_version":1,"state":{"enabled":true,"recall_count":0,"save_count":0},)"
         R"("project_md":"## Project\n- old :: v\n","environment_md":"## Environment\n",)"
         R"("corrections_md":"## Corrections\n","sessions":{"d.md":")" +
         summary + R"("},"decisions":null})";
}

TEST_F(MemoryTest, ASavePastTheCapIsRefusedAndLeavesTheStoreAsItWas) {
  // About 100,000 bytes are free. One text of 65,536 fits and two do not. The entry's value is cut
  // to 240 bytes, so it is the decision log, which keeps the full text, that uses up the room.
  WritePlain(NearlyFullPlain(kMaxStoreBytes - 100'000));
  const std::string file = ReadFile(Path());
  auto s = OpenStore();
  ASSERT_NE(s, nullptr);
  const MemoryDB before = s->Snapshot();
  const std::string text(kMaxTextBytes, 't');
  // One still fits.
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = text, .Key = "a"}));
  auto r = s->PerformSave({.Action = "skip", .Reason = text});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStoreFull)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "memory store is full (64 MiB): forget entries to make room");
  MemoryDB after = s->Snapshot();
  // Unlike a refusal for a missing text, one for a full store does not count as a save.
  EXPECT_EQ(after.State.SaveCount, before.State.SaveCount + 1) << "only the save that fitted";
  EXPECT_EQ(after.Decisions.size(), 1u);
  ASSERT_OK(s->Save());
  EXPECT_NE(ReadFile(Path()), file);
  EXPECT_LE(ReadFile(Path()).size(), kMaxStoreBytes);
  ASSERT_OK_AND_ASSIGN(auto again, Open(Path()));
  EXPECT_EQ(again->Snapshot().Decisions.size(), 1u) << "the refused save never reached the file";
}

// Each holder's save fits on its own; the second, replayed onto the first's
// file, would not, and leaves that file as it was.
TEST_F(MemoryTest, ASaveThatAnotherHoldersChangesTakePastTheCapIsNotWritten) {
  WritePlain(NearlyFullPlain(kMaxStoreBytes - 100'000));
  auto first = OpenStore();
  auto second = OpenStore();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::string text(kMaxTextBytes, 't');
  // Each store measures only what it has loaded, so both changes are accepted here. The overflow
  // first shows when the second is replayed onto a file that already holds the first.
  ASSERT_OK(first->PerformSave({.Action = "skip", .Reason = text}));
  ASSERT_OK(second->PerformSave({.Action = "skip", .Reason = text}));
  ASSERT_OK(first->Save());
  const std::string file = ReadFile(Path());
  auto st = second->Save();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStoreFull)) << st.error().Message();
  EXPECT_EQ(ReadFile(Path()), file);
}

TEST_F(MemoryTest, AStoreOverTheCapOpensAndCanBePrunedButNotGrown) {
  // 1 MiB over the cap but far below the read limit, so the file opens.
  WritePlain(NearlyFullPlain(kMaxStoreBytes + (1 << 20)));
  ASSERT_GT(ReadFile(Path()).size(), kMaxStoreBytes);
  const std::string file = ReadFile(Path());
  auto s = OpenStore();
  ASSERT_NE(s, nullptr);
  // Recall is not refused on a store over its cap, although it moves a counter.
  ASSERT_OK_AND_ASSIGN(RecallResult listed, s->Recall("digest", "", "", 0));
  EXPECT_EQ(Keys(listed), V{"sessions/d.md:d.md"});
  auto grow = s->PerformSave({.Action = "remember", .Text = "more", .Key = "m"});
  ASSERT_FALSE(grow);
  EXPECT_TRUE(grow.error().Is(ErrStoreFull)) << grow.error().Message();
  EXPECT_EQ(s->ShowSource("project"), "## Project\n- old :: v\n");
  // The removed line is shorter than the decision logged for it, so this forget is let through
  // because it removed an entry, not because the store became smaller.
  ASSERT_OK_AND_ASSIGN(SaveResult pruned, s->PerformSave({.Action = "forget", .Key = "old"}));
  EXPECT_TRUE(pruned.Success);
  EXPECT_EQ(s->ShowSource("project"), "## Project\n");
  auto missed = s->PerformSave({.Action = "forget", .Key = "old"});
  ASSERT_FALSE(missed) << "a forget that removes nothing only grows the log";
  EXPECT_TRUE(missed.error().Is(ErrStoreFull));
  // The contents are still over the cap, yet this save has to go through, or pruning could never
  // reach the file.
  ASSERT_OK(s->Save());
  EXPECT_NE(ReadFile(Path()), file);
  ASSERT_OK_AND_ASSIGN(auto again, Open(Path()));
  EXPECT_EQ(again->ShowSource("project"), "## Project\n");
}

}  // namespace
}  // namespace kestrova::memory
