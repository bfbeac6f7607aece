/*
 * Drives the session tools through CallTool against a made-up host Claude Code folder that SetUp
 * writes to disk. CLAUDE_CONFIG_DIR points the import at that folder, and tests that need stored
 * sessions run session_import first. Call reduces a result to its text and an error flag, and
 * CallJson parses that text. The expected counts follow from the files SetUp writes, so a file
 * added there can change the numbers in the tests.
 */
#include "internal/embedded/sessions/sessions.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/memory/memory.h"
#include "internal/sessions/sessions.h"
#include "internal/sessions/test_home.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::sessions {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
namespace store = ::kestrova::sessions;
using lib::testing::ScopedEnv;
using lib::testing::WriteFile;

struct Outcome {
  std::string text;
  // Set both when CallTool itself fails and when the tool reports an error; only the former puts
  // "call error: " before the text.
  bool error = false;
};

class SessionsProviderTest : public store::HomeTest {
 protected:
  void SetUp() override {
    host_ = home_.Path() / "host-claude";
    const fs::path project = host_ / "projects" / "-work-app";
    WriteFile(
        project / "a.jsonl",
        R"({"type":"user","cwd":"/work/app","message":{"role":"user","content":"First task"}})"
        "\n");
    // Holds a title and no message, yet counts as a session: with a.jsonl it makes the two that
    // the import expects.
    WriteFile(project / "b.jsonl", R"({"type":"custom-title","customTitle":"Second"})"
                                   "\n");
    // The import test looks for "build :: make" in the memory digests, so this text and that
    // search must change together.
    WriteFile(project / "memory" / "MEMORY.md", "- build :: make\n");
    WriteFile(host_ / "skills" / "s" / "SKILL.md", "# s");
    // Lies inside a skill folder that is otherwise copied, so its absence after the import shows
    // that single files are left out, not just whole folders.
    WriteFile(host_ / "skills" / "s" / "api_key.txt", "secret");
    WriteFile(host_ / "settings.json", R"({"model":"x"})");
    env_.Set("CLAUDE_CONFIG_DIR", host_.string());
    // Clears any id inherited from the shell running the tests; otherwise the "no active session"
    // answers would depend on that shell.
    env_.Set("KESTROVA_SESSION_ID", std::nullopt);
  }
  Outcome Call(const std::string& tool, Json args = Json::object()) {
    auto r = p_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    if (!r) return {"call error: " + r.error().Message(), true};
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used here. The next line therefore handles empty content itself.
    EXPECT_EQ(r->content.size(), 1u);
    return {r->content.empty() ? "" : r->content[0].text, r->is_error};
  }
  json::Value CallJson(const std::string& tool, Json args = Json::object()) {
    Outcome o = Call(tool, args);
    EXPECT_FALSE(o.error) << o.text;
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    return json::Value::parse(o.text, nullptr, false);
  }

  fs::path host_;
  ScopedEnv env_{{}};
  std::shared_ptr<Provider> p_ = New(nullptr);
};

TEST_F(SessionsProviderTest, SevenToolsOnlyImportDestructive) {
  std::vector<std::string> names;
  for (const auto& t : p_->Tools()) {
    names.push_back(t.Name);
    // Comparing the two booleans checks both directions: the import must be marked destructive and
    // the other tools must not be.
    EXPECT_EQ(t.Destructive, t.Name == "session_import") << t.Name;
    EXPECT_FALSE(t.ReadOnly) << t.Name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"session_list", "session_get", "session_context",
                                             "session_fork", "session_compact", "session_export",
                                             "session_import"}));
  // The preview repeats the format as given, although the export itself writes Markdown for "xml".
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "session_export",
                            {{"session_id", "ab"}, {"format", "xml"}}),
            R"(Will export session "ab" as xml)");
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "session_import", {{"workspace", "/w"}}),
            "Will import host Claude Code state from " + host_.string() +
                " (workspace /w) (and count personal Claude Desktop sessions, copying none) into "
                "kestrova sessions");
}

TEST_F(SessionsProviderTest, ImportDryRunThenForRealThenAgain) {
  // A text is refused here rather than converted, unlike the limit of session_list, which falls
  // back to its default.
  EXPECT_EQ(Call("session_import", {{"include_desktop", "yes"}}).text,
            "include_desktop must be a boolean");
  json::Value dry = CallJson("session_import", {{"dry_run", true}});
  EXPECT_EQ(dry["planned_sessions"], 2);
  EXPECT_EQ(dry["planned_shared"], 2) << "the skill and the project memory, never the key file";
  EXPECT_EQ(dry["dry_run"], true);
  // Must run before the real import below: it shows that the dry run created neither the store nor
  // the shared folder.
  EXPECT_FALSE(fs::exists(store::StorePath()));
  EXPECT_FALSE(fs::exists(store::SharedClaudeDir()));

  // A memory store held open, as a running memory provider holds it.
  ASSERT_OK_AND_ASSIGN(auto held, memory::Open(memory::DefaultPath()));

  json::Value done = CallJson("session_import");
  EXPECT_EQ(done["sessions_created"], 2);
  EXPECT_EQ(done["shared_copied"], 2);
  EXPECT_EQ(done["skipped"], 0);
  EXPECT_EQ(done["desktop_message"],
            "Desktop session count skipped: macOS only (running on linux)");
  EXPECT_FALSE(fs::exists(fs::path(store::SharedClaudeDir()) / "skills/s/api_key.txt"));
  EXPECT_FALSE(fs::exists(fs::path(store::SharedClaudeDir()) / "settings.json"));

  json::Value list = CallJson("session_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size(), 7u);
  for (const auto& s : list) {
    ASSERT_OK_AND_ASSIGN(auto st, store::Open(store::StorePath()));
    ASSERT_OK_AND_ASSIGN(store::Session * rec, st->GetSession(s["id"].get<std::string>()));
    auto meta = json::Value::parse(rec->MetadataJSON.value_or("{}"));
    EXPECT_TRUE(meta.contains("imported_from") && meta.contains("host_session_id") &&
                meta.contains("import_digest"));
  }

  // The held store saves afterwards; the imported digest survives it.
  ASSERT_OK(held->PerformSave({.Action = "remember", .Text = "Use pnpm"}));
  // This store was opened before the import wrote its digest. A save that wrote back only what was
  // loaded at opening would drop the digest, so the check reopens the file instead of asking the
  // held store.
  ASSERT_OK(held->Save());
  ASSERT_OK_AND_ASSIGN(auto reread, memory::Open(memory::DefaultPath()));
  ASSERT_OK_AND_ASSIGN(memory::RecallResult digests, reread->Recall("digest", "", "", 50));
  bool found = false;
  for (const auto& e : digests.Results) found |= e.Value.find("build :: make") != std::string::npos;
  EXPECT_TRUE(found) << "the import's memory digest was overwritten";

  json::Value again = CallJson("session_import");
  EXPECT_EQ(again["sessions_created"], 0);
  EXPECT_EQ(again["skipped"], 4) << "two transcripts imported before, two shared files unchanged";
  EXPECT_EQ(CallJson("session_import", {{"dry_run", true}})["skipped"], 2)
      << "a dry run counts only the transcripts";
}

TEST_F(SessionsProviderTest, ListGetForkCompactExport) {
  ASSERT_FALSE(Call("session_import").error);
  EXPECT_EQ(CallJson("session_list", {{"limit", 0}}).size(), 2u);
  EXPECT_EQ(CallJson("session_list", {{"limit", -3}}).size(), 2u);
  // The fraction is cut off, not rounded: 1.9 gives one session, where rounding to 2 would list
  // both.
  EXPECT_EQ(CallJson("session_list", {{"limit", 1.9}}).size(), 1u);
  EXPECT_EQ(CallJson("session_list", {{"limit", "1"}}).size(), 2u) << "a text falls back to 20";
  EXPECT_EQ(CallJson("session_list", {{"workspace", "/nowhere"}}).size(), 0u);
  json::Value list = CallJson("session_list");
  std::string id = list[0]["id"];
  // Both version-7 ids of this second share their first digits.
  Outcome ambiguous = Call("session_get", {{"session_id", id.substr(0, 4)}});
  // Version-7 ids begin with a 48-bit millisecond timestamp. Four hex digits cover its top 16
  // bits, which change once in 2^32 ms, about 50 days, so the prefix fits both imported sessions.
  // An ambiguous prefix is reported as not found instead of picking one.
  EXPECT_TRUE(ambiguous.error);
  EXPECT_TRUE(ambiguous.text.starts_with("session not found: ")) << ambiguous.text;
  EXPECT_EQ(CallJson("session_get", {{"session_id", id}})["id"], id);
  EXPECT_EQ(Call("session_get").text, "session_id is required");

  json::Value fork = CallJson("session_fork", {{"session_id", id}});
  EXPECT_EQ(fork["parent_id"], id);
  EXPECT_NE(fork["title"].get<std::string>().find("(fork #1)"), std::string::npos);

  EXPECT_EQ(Call("session_compact", {{"summary", "x"}}).text,
            "session_id is required (no active session)");
  EXPECT_EQ(Call("session_compact", {{"session_id", id}}).text, "summary is required");
  // Compares the exact text, so key order and spacing count too, and the quotes in the summary
  // must come out escaped.
  EXPECT_EQ(Call("session_compact", {{"session_id", id}, {"summary", "did \"it\""}}).text,
            R"({"status": "compacted", "session_id": ")" + id + R"(", "summary": "did \"it\""})");
  Outcome md = Call("session_export", {{"session_id", id}, {"format", "xml"}});
  EXPECT_FALSE(md.error) << md.text;
  EXPECT_TRUE(md.text.starts_with("#")) << "Markdown for anything but json";
  EXPECT_TRUE(
      json::Value::accept(Call("session_export", {{"session_id", id}, {"format", "json"}}).text));
}

TEST_F(SessionsProviderTest, ContextTellsWhyInValidJson) {
  EXPECT_EQ(Call("session_context").text,
            R"({"session_id": null, "message": "No active session"})");
  // The provider built before this change still sees the new id, since the variable is read during
  // the call. The id has no session in the store, which gives a different message from having no
  // id.
  env_.Set("KESTROVA_SESSION_ID", "0190abc");
  EXPECT_EQ(json::Value::parse(Call("session_context").text)["message"].get<std::string>().rfind(
                "session not in store: ", 0),
            0u);
  // A store that cannot be read, at a path whose name needs escaping.
  lib::testing::TempDir odd;
  fs::path home = odd.Path() / "q\"uote";
  // A folder stands where the store's file would be, so the store exists but cannot be read; a
  // missing one would not reach this case.
  fs::create_directories(home / ".kestrova" / "sessions.db.sealed");
  // Declared after the temporary folder, so the home override ends before that folder is
  // destroyed.
  lib::base::ScopedOverride<lib::platform::HomeFunc> moved(
      lib::platform::HomeSeam(),
      lib::platform::HomeFunc([home] { return lib::base::Result<std::string>(home.string()); }));
  Outcome o = Call("session_context");
  // An unreadable store is explained in the message and is not a tool error; the session id is
  // still returned.
  EXPECT_FALSE(o.error);
  auto j = json::Value::parse(o.text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << o.text;
  EXPECT_EQ(j["session_id"], "0190abc");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("session store unavailable: ")) << o.text;
  // Finding the bare quote after parsing shows that the path was escaped in the raw text.
  EXPECT_NE(j["message"].get<std::string>().find("q\"uote"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::embedded::sessions
