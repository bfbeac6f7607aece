/*
 * Checks the exported session documents byte for byte and the splitter that cuts a transcript into
 * JSON values. Each export test starts from one stored session with fixed numbers and times,
 * writes a transcript under the session folder when it needs one, and compares the text that
 * ExportSessionContent returns. The transcripts mix good records with skipped, malformed and
 * cut-off ones, because the two formats treat these differently: Markdown shows only user and
 * assistant turns, while JSON keeps each value up to the first malformed one.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/sessions/internal.h"
#include "internal/sessions/sessions.h"
#include "internal/sessions/test_home.h"
#include "lib/base/timefmt.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::sessions {
namespace {

namespace fs = std::filesystem;
using lib::testing::WriteFile;

// Export times are in the local zone, so the expected text is computed the same way to pass on a
// machine in any zone.
std::string Local(int64_t t) {
  return lib::base::FormatRFC3339(lib::base::WallTime(std::chrono::seconds(t)),
                                  lib::base::TimeZone::Local());
}

class ExportTest : public HomeTest {
 protected:
  // The angle brackets in the title show the difference between the formats: Markdown leaves them
  // alone, JSON escapes them. The two times differ by 60 seconds, so swapping them would show.
  void SetUp() override {
    auto s = Open(StorePath());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    ASSERT_OK(store_->CreateSession({.ID = "sid",
                                     .Workspace = "/w",
                                     .Slug = "sid-build",
                                     .Title = "Build <it>",
                                     .Agent = "claude",
                                     .Version = "1",
                                     .TokensInput = 1,
                                     .TokensOutput = 2,
                                     .TokensReasoning = 3,
                                     .TimeCreated = 1700000000,
                                     .TimeUpdated = 1700000060}));
    // Only the path is set here; a test that needs files in it creates them.
    dir_ = (home_.Path() / "sess").string();
  }
  void Transcript(const std::string& text) {
    WriteFile(fs::path(dir_) / "claude-home" / "projects" / "p" / "t.jsonl", text);
  }
  // Ends after the last-active line, because the optional parent and archive lines come between it
  // and the token counts.
  std::string Header() const {
    return "# Session: Build <it>\n\n**ID:** sid\n**Slug:** sid-build\n**Workspace:** /w\n"
           "**Agent:** claude\n**Version:** 1\n**Created:** " +
           Local(1700000000) + "\n**Last Active:** " + Local(1700000060) + "\n";
  }

  std::unique_ptr<Store> store_;
  std::string dir_;
};

TEST_F(ExportTest, MarkdownWithoutTranscript) {
  ASSERT_OK_AND_ASSIGN(std::string md, store_->ExportSessionContent("sid", "", "", {}));
  EXPECT_EQ(md, Header() +
                    "\n**Tokens:** 1 input, 2 output, 3 reasoning\n\n## Conversation\n\nNo local "
                    "transcript: claude-desktop sessions keep conversation history inside the "
                    "Desktop app.\n");
  // The first call leaves the format empty and this one names "md", so equal texts also prove that
  // Markdown is the default.
  ASSERT_OK_AND_ASSIGN(std::string with_dir, store_->ExportSessionContent("sid", "md", dir_, {}));
  EXPECT_EQ(with_dir, md) << "a folder without a transcript";
}

TEST_F(ExportTest, MarkdownTurnsParentArchiveAndMemory) {
  // The pointer leads to the stored session itself, so these edits are seen by the export below.
  Session* s = store_->GetSession("sid").value();
  s->ParentID = "parent";
  s->TimeArchived = 1700000120;
  // Of these records three give turns: "hi", the assistant's tool call with "done", and the one
  // spread over two lines. The summary, the blank text, the tool result and the block with a
  // numeric type are skipped, and the cut-off last record ends the stream.
  Transcript(
      "{\"type\":\"summary\",\"message\":{\"content\":\"skip me\"}}\n"
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":\"  \"}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"x\"}]}}"
      "\n"
      "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\","
      "\"text\":\" "
      "\"},{\"type\":\"tool_use\",\"name\":\"Bash\"},{\"type\":\"text\",\"text\":\"done\"}]}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":7}]}}\n"
      "{\"type\":\"user\",\"message\":\n  {\"content\":\"spread over lines\"}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":\"cut");
  ASSERT_OK_AND_ASSIGN(std::string md, store_->ExportSessionContent(
                                           "sid", "md", dir_, {{.Name = "d1", .Content = "c1"}}));
  // Each turn ends with a blank line and the Memory heading brings its own newline, hence the two
  // empty lines before it.
  EXPECT_EQ(md, Header() + "**Forked From:** parent\n**Archived:** " + Local(1700000120) +
                    "\n\n**Tokens:** 1 input, 2 output, 3 reasoning\n\n## Conversation\n\n"
                    "**User:**\n\nhi\n\n**Assistant:**\n\n[tool: Bash]\n\ndone\n\n"
                    "**User:**\n\nspread over lines\n\n"
                    "\n## Memory\n\n### d1\n\nc1\n");
}

// A numeric type makes the second record invalid, so "two" is lost although its own record is well
// formed.
TEST_F(ExportTest, MarkdownStopsAtTheFirstRecordThatIsNotOne) {
  Transcript(
      "{\"type\":\"user\",\"message\":{\"content\":\"one\"}}\n"
      "{\"type\":5}\n"
      "{\"type\":\"user\",\"message\":{\"content\":\"two\"}}\n");
  ASSERT_OK_AND_ASSIGN(std::string md, store_->ExportSessionContent("sid", "md", dir_, {}));
  EXPECT_TRUE(md.ends_with("## Conversation\n\n**User:**\n\none\n\n")) << md;
}

TEST_F(ExportTest, JsonDocument) {
  ASSERT_OK_AND_ASSIGN(std::string doc, store_->ExportSessionContent("sid", "json", "", {}));
  EXPECT_EQ(
      doc,
      "{\n  \"session\": {\n    \"id\": \"sid\",\n    \"workspace\": \"/w\",\n    \"slug\": "
      "\"sid-build\",\n    \"title\": \"Build \\u003cit\\u003e\",\n    \"agent\": \"claude\",\n"
      "    \"version\": \"1\",\n    \"cost\": 0,\n    \"tokens_input\": 1,\n    "
      "\"tokens_output\": 2,\n    \"tokens_reasoning\": 3,\n    \"tokens_cache_read\": 0,\n"
      "    \"tokens_cache_write\": 0,\n    \"time_created\": 1700000000,\n    "
      "\"time_updated\": 1700000060\n  },\n  \"transcript\": [],\n  \"memory\": [],\n  "
      "\"note\": \"No local transcript: claude-desktop sessions keep conversation history "
      "inside the Desktop app.\"\n}");
  // 1.50 must keep its trailing zero and z must stay before a, which decoding into a sorted map of
  // floats would lose. The list ends at the broken fourth record, so the "c" record is absent.
  Transcript("{\"z\":1.50,\"a\":\"<&>\"}\n7\n{\"b\":[]}\n{oops\n{\"c\":1}\n");
  ASSERT_OK_AND_ASSIGN(
      doc, store_->ExportSessionContent("sid", "json", dir_, {{.Name = "n", .Content = "c"}}));
  EXPECT_NE(
      doc.find("\"transcript\": [\n    {\n      \"z\": 1.50,\n      \"a\": "
               "\"\\u003c\\u0026\\u003e\"\n    },\n    7,\n    {\n      \"b\": []\n    }\n  ],"
               "\n  \"memory\": [\n    {\n      \"name\": \"n\",\n      \"content\": \"c\"\n"
               "    }\n  ]\n}"),
      std::string::npos)
      << doc;
  // The note belongs only to exports without a transcript.
  EXPECT_EQ(doc.find("\"note\""), std::string::npos);
}

TEST_F(ExportTest, Failures) {
  // "si" is a prefix of the stored id "sid", so this also shows that ids must match in full.
  EXPECT_TRUE(store_->ExportSessionContent("si", "md", "", {}).error().Is(ErrSessionNotFound));
  EXPECT_EQ(store_->ExportSessionContent("sid", "yaml", "", {}).error().Message(),
            "unknown export format \"yaml\"");
  fs::create_directories(fs::path(dir_));
  // A dangling link is still picked as the transcript, and failing to read it must fail the export
  // rather than pass as a session without one.
  fs::create_symlink(home_.Path() / "gone", fs::path(dir_) / "a.jsonl");
  auto r = store_->ExportSessionContent("sid", "md", dir_, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("open transcript: ")) << r.error().Message();
}

TEST(JsonValuesTest, SplitsAStreamOfValues) {
  using V = std::vector<std::string_view>;
  // The brace and the escaped quote inside the string must not end the object, and a newline
  // inside the list must not split it.
  EXPECT_EQ(internal::JsonValues("{\"a\":\"}\\\"{\"}\n [1,\n2] \"s\" 3 true null"),
            (V{"{\"a\":\"}\\\"{\"}", "[1,\n2]", "\"s\"", "3", "true", "null"}));
  // A stray bracket ends the stream, so the valid object after it is not returned.
  EXPECT_EQ(internal::JsonValues("{} ]{}"), (V{"{}"}));
  EXPECT_EQ(internal::JsonValues("{} {\"a\":"), (V{"{}"}));
  // A malformed token is not cut down to its valid start: 1x2 gives no 1, and nothing after it is
  // read.
  EXPECT_EQ(internal::JsonValues("{} 1x2 {}"), (V{"{}"}));
  EXPECT_TRUE(internal::JsonValues("   \n").empty());
}

}  // namespace
}  // namespace kestrova::sessions
