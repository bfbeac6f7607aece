/*
 * Runs scan and apply against a made-up host folder in a temporary home, then checks the plan, the
 * files written and the resulting sessions. The fixture mixes things to import with things to
 * refuse, and its Scan and Apply helpers go through the store on disk, so a second scan sees what
 * an earlier apply saved. The last two tests go on to what happens with session homes afterwards:
 * seeding them from the shared folder and marking them as onboarded.
 */
#include "internal/sessions/hostimport.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/sessions/lock.h"
#include "internal/sessions/seed.h"
#include "internal/sessions/test_home.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::sessions {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::WriteFile;

// A user's own Claude Code folder with transcripts, shareable files and
// things that must never be taken.
class ImportTest : public HomeTest {
 protected:
  void SetUp() override {
    host_ = home_.Path() / ".claude";
    const fs::path project = host_ / "projects" / "-work-my-app";
    // The first record carries neither cwd nor message, and the first text block is blank, so both
    // the cwd and the title have to be found further in.
    WriteFile(
        project / "s1.jsonl",
        R"({"type":"summary"})"
        "\n"
        R"({"type":"user","cwd":"/work/my.app","message":{"role":"user","content":[{"type":"text","text":"  "},{"type":"text","text":"Fix the login bug\nand more"}]}})"
        "\n");
    // The companion folder of s1.jsonl, which has to travel with it.
    WriteFile(project / "s1" / "tool-results" / "out.txt", "tool output");
    // The custom title comes after a usable first message and must still win. No record has a cwd,
    // which the workspace filter has to tolerate.
    WriteFile(project / "s2.jsonl", R"({"type":"user","message":{"role":"user","content":")" +
                                        std::string(80, 'x') +
                                        R"("}})"
                                        "\n"
                                        R"({"type":"custom-title","customTitle":"Named by hand"})"
                                        "\n");
    WriteFile(project / "memory" / "MEMORY.md", "- build :: pnpm\n");
    WriteFile(host_ / "skills" / "x" / "SKILL.md", "# skill");
    // Refused for the "api_key" in its name, while SKILL.md beside it is taken.
    WriteFile(host_ / "skills" / "x" / "api_key.txt", "sk-live");
    // The file's own name is harmless; the folder is what matches, through "token".
    WriteFile(host_ / "commands" / "tokens" / "a.md", "in a sensitive folder");
    WriteFile(host_ / "commands" / "deploy.md", "deploy");
    // Upper case on purpose, to show that the suffix test ignores it.
    WriteFile(host_ / "agents" / "server.PEM", "key");
    WriteFile(host_ / ".credentials.json", "{}");
    // apiKeyHelper has to disappear, and the "<" shows how the written JSON escapes it.
    WriteFile(
        host_ / "settings.json",
        R"({"model":"opus","apiKeyHelper":"cat ~/key","statusLine":{"type":"command","command":"a<b"}})");
    WriteFile(home_.Path() / "notes.md", "through a link");
    // The same target is linked twice: as a top-level shared file, where the link is followed, and
    // inside a tree, where it is not.
    fs::create_symlink(home_.Path() / "notes.md", host_ / "CLAUDE.md");
    fs::create_symlink(home_.Path() / "notes.md", host_ / "agents" / "linked.md");
  }

  // Rebuilds the index from a freshly opened store on each call. A failed scan is recorded as a
  // test failure and gives an empty plan.
  ImportPlan Scan(ImportOptions o) {
    o.HostDir = host_.string();
    auto s = Open(StorePath());
    EXPECT_OK(s);
    auto plan = ScanHost(BuildImportedIndex(**s), o);
    EXPECT_OK(plan);
    return plan.value_or(ImportPlan{});
  }
  // The result is copied out before the status is returned, so a failing run still shows what it
  // had done.
  ImportResult Apply(const ImportPlan& plan, ImportOptions o) {
    o.HostDir = host_.string();
    ImportResult result;
    EXPECT_OK(LockedMutate(kLockTimeout, kLockInterval, [&](Store& s) {
      ApplyOutcome a = ApplyImport(plan, s, o);
      result = a.result;
      return a.status;
    }));
    return result;
  }
  std::vector<std::string> Rels(const std::vector<HostArtifact>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.RelPath);
    return out;
  }

  fs::path host_;
};

TEST_F(ImportTest, PlansTranscriptsAndOnlyShareableFiles) {
  ImportPlan plan = Scan({.IncludeSettings = true});
  // Project folders and files are planned in name order, which makes the indexes below stable: s1
  // is 0 and s2 is 1.
  ASSERT_EQ(plan.Transcripts.size(), 2u);
  EXPECT_EQ(plan.Transcripts[0].Title, "Fix the login bug")
      << "first non-blank text block, first line";
  EXPECT_EQ(plan.Transcripts[0].Workspace, "/work/my.app");
  EXPECT_EQ(plan.Transcripts[1].Title, "Named by hand") << "a custom title wins";
  // Exact equality also proves that the sensitive names and the link under agents are absent.
  EXPECT_EQ(Rels(plan.Shared),
            (std::vector<std::string>{"commands/deploy.md", "skills/x/SKILL.md", "CLAUDE.md",
                                      "projects/-work-my-app/memory/MEMORY.md", "settings.json"}));
  // The five paths above less settings.json.
  EXPECT_EQ(Scan({}).Shared.size(), 4u) << "settings.json only when asked";
  EXPECT_EQ(Scan({.SkipShared = true}).Shared.size(), 0u);
  EXPECT_EQ(Scan({.SkipTranscripts = true}).Transcripts.size(), 0u);
}

TEST_F(ImportTest, WorkspaceFilterAndTitles) {
  // Shares the project folder with s1 but names another cwd, so only the comparison of cwds can
  // leave it out.
  WriteFile(host_ / "projects" / "-work-my-app" / "s3.jsonl",
            R"({"type":"user","cwd":"/elsewhere","message":{"role":"user","content":"other"}})"
            "\n");
  // An empty record is enough to be planned, without title or workspace; with it the unfiltered
  // scan finds s1 to s4.
  WriteFile(host_ / "projects" / "-other" / "s4.jsonl", "{}\n");
  ImportPlan all = Scan({});
  EXPECT_EQ(all.Transcripts.size(), 4u);
  ImportPlan mine = Scan({.Workspace = "/work/my.app"});
  std::vector<std::string> ids;
  for (const auto& t : mine.Transcripts) ids.push_back(t.HostSessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"})) << "s3 names another cwd; s2 has none";
  // Eighty characters of a first message give sixty.
  WriteFile(
      host_ / "projects" / "-work-my-app" / "s2.jsonl",
      R"({"type":"user","message":{"role":"user","content":")" + std::string(80, 'y') + R"("}})");
  // s2 has lost its custom title, so the title falls back to the first message and its limit.
  for (const auto& t : Scan({}).Transcripts) {
    if (t.HostSessionID == "s2") {
      EXPECT_EQ(t.Title, std::string(60, 'y'));
    }
  }
}

TEST_F(ImportTest, ImportCreatesSessionsAndSharedFilesOnce) {
  ImportResult r = Apply(Scan({.IncludeSettings = true}), {.IncludeSettings = true});
  ASSERT_EQ(r.SessionsCreated.size(), 2u);
  const Session& s1 = r.SessionsCreated[0];
  EXPECT_EQ(s1.Agent, "claude");
  EXPECT_EQ(s1.Version, "imported");
  auto meta = json::Value::parse(s1.MetadataJSON.value_or("{}"));
  // Exactly the three import keys, so nothing else slips into the metadata.
  EXPECT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta["imported_from"], (host_ / "projects/-work-my-app/s1.jsonl").string());
  EXPECT_EQ(meta["host_session_id"], "s1");
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(meta["import_digest"].get<std::string>().size(), 64u);
  const fs::path copied = fs::path(Dir(s1.ID)) / "claude-home/projects/-work-my-app";
  // The first record is 18 characters long.
  EXPECT_EQ(ReadFile(copied / "s1.jsonl").substr(0, 18), R"({"type":"summary"})");
  EXPECT_EQ(ReadFile(copied / "s1/tool-results/out.txt"), "tool output");
  struct stat st;
  ASSERT_EQ(::stat((copied / "s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path shared = SharedClaudeDir();
  EXPECT_EQ(ReadFile(shared / "skills/x/SKILL.md"), "# skill");
  EXPECT_EQ(ReadFile(shared / "CLAUDE.md"), "through a link");
  // commands/tokens is checked as a folder: folders appear only as parents of copied files, so a
  // refused one leaves no empty shell behind.
  for (const char* never : {"skills/x/api_key.txt", "commands/tokens", "agents/server.PEM",
                            "agents/linked.md", ".credentials.json"}) {
    EXPECT_FALSE(fs::exists(shared / never)) << never;
  }
  EXPECT_EQ(ReadFile(shared / "settings.json"),
            "{\n  \"model\": \"opus\",\n  \"statusLine\": {\n    \"type\": \"command\",\n"
            "    \"command\": \"a\\u003cb\"\n  }\n}")
      << "only the kept keys, sorted, their own members in order";
  // One project has a MEMORY.md, and its encoded folder name stands for the workspace.
  ASSERT_EQ(r.MemoryDigests.size(), 1u);
  EXPECT_EQ(r.MemoryDigests[0].Workspace, "-work-my-app");

  // Again: nothing new; the transcripts count as imported before.
  ImportPlan again = Scan({.IncludeSettings = true});
  EXPECT_EQ(again.Transcripts.size(), 0u);
  EXPECT_EQ(again.SkippedExisting, 2);
  // Shared files are planned again whatever the index says; all five are skipped here because
  // their targets hold the same bytes, settings.json after scrubbing.
  ImportResult second = Apply(again, {.IncludeSettings = true});
  EXPECT_TRUE(second.SessionsCreated.empty());
  EXPECT_EQ(second.Skipped.size(), 5u);
  EXPECT_TRUE(second.SharedCopied.empty());

  // A changed shared file is overwritten only with Update; a changed
  // transcript is planned again only with Update.
  WriteFile(host_ / "commands/deploy.md", "deploy v2");
  WriteFile(host_ / "projects/-work-my-app/s1.jsonl", "{}\n");
  // s1 now has another digest, but a known id is left alone without Update.
  EXPECT_EQ(Scan({}).Transcripts.size(), 0u);
  ImportResult kept = Apply(Scan({}), {});
  EXPECT_EQ(ReadFile(shared / "commands/deploy.md"), "deploy");
  ImportResult updated = Apply(Scan({.Update = true}), {.Update = true});
  EXPECT_EQ(ReadFile(shared / "commands/deploy.md"), "deploy v2");
  // Only s1 changed. s2 is scanned under Update as well, but its digest still matches.
  EXPECT_EQ(updated.SessionsCreated.size(), 1u);
}

TEST_F(ImportTest, DryRunAndCopyMarker) {
  ImportPlan plan = Scan({});
  ASSERT_OK_AND_ASSIGN(auto store, Open(StorePath()));
  // Copy is set as well, to show that a dry run returns before the marker is written.
  ApplyOutcome dry =
      ApplyImport(plan, *store, {.HostDir = host_.string(), .DryRun = true, .Copy = true});
  ASSERT_OK(dry.status);
  EXPECT_TRUE(dry.result.SessionsCreated.empty());
  EXPECT_TRUE(store->ListSessions("", 0).empty());
  // Not even the folders may be created.
  EXPECT_FALSE(fs::exists(SessionsRoot()));
  EXPECT_FALSE(fs::exists(SharedClaudeDir()));
  EXPECT_EQ(SeedMode(), "symlink");
  // With an empty plan the marker is the only thing to write, so its folder has to be made for it.
  Apply(ImportPlan{}, {.Copy = true});
  EXPECT_EQ(ReadFile(SeedModePath()), "copy\n");
  EXPECT_EQ(SeedMode(), "copy");
  // White space around the word is accepted, a capital letter below is not.
  WriteFile(SeedModePath(), " copy \n\n");
  EXPECT_EQ(SeedMode(), "copy");
  WriteFile(SeedModePath(), "Copy");
  EXPECT_EQ(SeedMode(), "symlink");
}

TEST_F(ImportTest, HostFolderErrors) {
  auto s = Open(StorePath());
  ASSERT_OK(s);
  auto none = ScanHost(ImportIndex{}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "host config dir is required");
  WriteFile(home_.Path() / "file", "x");
  // An existing path that is not a folder gets its own message, unlike a path that cannot be
  // examined.
  auto file = ScanHost(ImportIndex{}, {.HostDir = (home_.Path() / "file").string()});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(),
            "host config dir " + (home_.Path() / "file").string() + " is not a directory");
  // No projects folder and no shared trees: a valid host with nothing to import.
  fs::create_directory(home_.Path() / "empty");
  auto empty = ScanHost(ImportIndex{}, {.HostDir = (home_.Path() / "empty").string()});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Transcripts.empty());
  EXPECT_EQ(EncodeWorkspace("/a/b.c/d"), "-a-b-c-d");
}

TEST_F(ImportTest, HomesAreSeededWithoutReplacingAnything) {
  Apply(Scan({.IncludeSettings = true}), {.IncludeSettings = true});
  const fs::path home = home_.Path() / "h" / "claude-home";
  fs::create_directories(home);
  // An existence check that follows links would report this one as missing and invite replacing
  // it; seeding has to notice the link itself.
  fs::create_symlink("/nonexistent", home / "commands");  // dangling, kept
  std::ostringstream warn;
  ASSERT_OK(SeedClaudeHome(home.string(), &warn));
  EXPECT_EQ(warn.str(), "");
  EXPECT_EQ(fs::read_symlink(home / "skills"), fs::path(SharedClaudeDir()) / "skills");
  EXPECT_EQ(fs::read_symlink(home / "commands"), "/nonexistent");
  // Both exist in the shared folder but are not passed on to a home.
  EXPECT_FALSE(fs::exists(home / "settings.json"));
  EXPECT_FALSE(fs::exists(home / ".seed-mode"));
  // Memory is linked as a folder of its own below the project, not through a link for the whole of
  // projects.
  EXPECT_EQ(fs::read_symlink(home / "projects/-work-my-app/memory"),
            fs::path(SharedClaudeDir()) / "projects/-work-my-app/memory");

  // Copy mode copies trees with their bits.
  Apply(ImportPlan{}, {.Copy = true});
  const fs::path copy_home = home_.Path() / "c" / "claude-home";
  ASSERT_OK(SeedClaudeHome(copy_home.string(), &warn));
  // symlink_status does not follow links, so a link to the skills folder would fail here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(copy_home / "skills")));
  EXPECT_EQ(ReadFile(copy_home / "skills/x/SKILL.md"), "# skill");

  // Every imported session's home is seeded again.
  ASSERT_OK_AND_ASSIGN(int linked, RetroLinkSessions(&warn));
  // One for each of the sessions made from s1 and s2.
  EXPECT_EQ(linked, 2);
}

TEST_F(ImportTest, OnboardingFlagsForTheRealPath) {
  const fs::path home = home_.Path() / "h";
  const fs::path real = home_.Path() / "work";
  fs::create_directories(real);
  fs::create_symlink(real, home_.Path() / "via-link");
  // "projects" has the wrong type and must give way to an object, while theme and n have to
  // survive.
  WriteFile(home / ".claude.json", R"({"projects":"text","theme":"dark","n":1})");
  // The folder is passed through a link; the entry has to be filed under the path it resolves to.
  ASSERT_OK(MarkClaudeOnboarded(home.string(), (home_.Path() / "via-link").string()));
  // With -e, jq exits with 0 only when its last result is neither false nor null, so the exit
  // status carries the whole check.
  std::string check = "jq -e --arg p '" + real.string() +
                      "' '.hasCompletedOnboarding == true and .projects[$p].hasTrustDialogAccepted "
                      "== true and .theme == \"dark\" and .n == 1' " +
                      (home / ".claude.json").string();
  EXPECT_EQ(lib::testing::RunCommand(check).status, 0) << ReadFile(home / ".claude.json");
  struct stat st;
  ASSERT_EQ(::stat((home / ".claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Already marked: nothing is written.
  auto before = fs::last_write_time(home / ".claude.json");
  ASSERT_OK(MarkClaudeOnboarded(home.string(), real.string()));
  EXPECT_EQ(fs::last_write_time(home / ".claude.json"), before);
  // A file that does not parse must give an error and stay as it was, not be replaced by a fresh
  // one.
  WriteFile(home / ".claude.json", "{not json");
  auto bad = MarkClaudeOnboarded(home.string(), real.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse " + (home / ".claude.json").string()));
  EXPECT_EQ(ReadFile(home / ".claude.json"), "{not json");
}

}  // namespace
}  // namespace kestrova::sessions
