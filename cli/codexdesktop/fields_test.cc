#include "cli/codexdesktop/fields.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/raw.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace json = ::kestrova::lib::json;
using ::testing::HasSubstr;

constexpr char kGood[] =
    R"({"cli":"codex-cli 0.1.0","tag":"@openai/codex@0.1.0","methods":{"a/b":["x","y"],"c":[]}})";

TEST(CodexDesktopFields, EmbeddedListsLoadAndMerge) {
  ASSERT_OK_AND_ASSIGN(auto lists, LoadCodexDesktopFieldLists());
  for (const char* cli : {"codex-cli 0.153.4", "codex-cli 0.160.1", "codex-cli 0.169.1"}) {
    ASSERT_TRUE(lists.contains(cli)) << cli;
    EXPECT_GT(lists[cli].Methods.size(), 150u) << cli;
  }
  const CodexDesktopReviewedSets& merged = CodexDesktopMergedFieldLists();
  ASSERT_TRUE(merged.contains("account/logout"));
  EXPECT_TRUE(merged.at("account/logout").empty());
  EXPECT_TRUE(merged.at("thread/list").contains("limit"));
}

// The fixed lists are the reviewed ones for their methods; every member a
// real build names for them must be among them, or it would be dropped.
TEST(CodexDesktopFields, FixedListsHoldTheFilesUnion) {
  const CodexDesktopReviewedSets& fixed = CodexDesktopFixedFieldLists();
  EXPECT_EQ(fixed.size(), 41u);
  const CodexDesktopReviewedSets& merged = CodexDesktopMergedFieldLists();
  for (const auto& [method, members] : fixed) {
    auto it = merged.find(method);
    ASSERT_NE(it, merged.end()) << method << " is in no embedded list";
    for (const std::string& m : it->second) {
      EXPECT_TRUE(members.contains(m)) << method << " lacks " << m;
    }
  }
}

TEST(CodexDesktopFields, LoadRefusesBrokenFiles) {
  struct Bad {
    const char* name;
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {"codex-cli-0.2.0.json", kGood,
       R"(codex-cli-0.2.0.json describes "codex-cli 0.1.0"; expected file name codex-cli-0.1.0.json)"},
      {"codex-cli-0.1.0.json",
       R"({"cli":"codex-cli 0.1.0","tag":"t","methods":{"a":[]},"extra":1})",
       R"(parse codex-cli-0.1.0.json: json: unknown field "extra")"},
      {"codex-cli-0.1.0.json", R"({"cli":"codex-cli 0.1.0","tag":"t","methods":{}})",
       "codex-cli-0.1.0.json lists no methods"},
      {"codex-cli-0.1.0.json", R"({"cli":"codex-cli 0.1.0","tag":"t"})",
       "codex-cli-0.1.0.json lists no methods"},
      {"codex-cli-0.1.0.json", R"({"cli":"codex-cli 0.1.0","methods":{"a":[1]}})",
       "parse codex-cli-0.1.0.json: json: cannot unmarshal number"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    const CodexDesktopEmbeddedFile files[] = {{"codex-cli-0.1.0.json", kGood}, {b.name, b.text}};
    auto lists = LoadCodexDesktopFieldLists(files);
    ASSERT_FALSE(lists.has_value());
    EXPECT_THAT(lists.error().Message(), HasSubstr(b.message));
  }
}

// A broken embedded set stops the program at once, naming the file.
TEST(CodexDesktopFieldsDeathTest, BrokenListsStopTheProgram) {
  struct Broken {
    CodexDesktopEmbeddedFile file;
    const char* message;
  };
  const Broken broken[] = {
      {{"codex-cli-0.1.1.json", kGood},
       "codex_desktop_fields: codex-cli-0.1.1.json describes \"codex-cli 0.1.0\"; expected file "
       "name codex-cli-0.1.0.json"},
      {{"codex-cli-0.1.0.json", R"({"cli":"codex-cli 0.1.0","tag":"t","methods":{"a":[]},"x":1})"},
       "codex_desktop_fields: parse codex-cli-0.1.0.json: json: unknown field \"x\""},
      {{"codex-cli-0.1.0.json", R"({"cli":"codex-cli 0.1.0","tag":"t","methods":{}})"},
       "codex_desktop_fields: codex-cli-0.1.0.json lists no methods"},
  };
  for (const Broken& b : broken) {
    const CodexDesktopEmbeddedFile files[] = {b.file};
    EXPECT_EXIT(CodexDesktopFieldListsOrExit(files), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(b.message));
  }
  const CodexDesktopEmbeddedFile good[] = {{"codex-cli-0.1.0.json", kGood}};
  EXPECT_EQ(CodexDesktopFieldListsOrExit(good).size(), 2u);
}

json::RawObject Request(const std::string& line) { return *json::ParseRawObject(line); }

TEST(CodexDesktopFields, DropUnreviewedFields) {
  const CodexDesktopEmbeddedFile files[] = {{"codex-cli-0.1.0.json", kGood}};
  const CodexDesktopReviewedSets merged = CodexDesktopFieldListsOrExit(files);
  struct Case {
    const char* method;
    std::string line;
    std::string params;   // after the drop
    std::string dropped;  // the report, empty for none
  };
  const Case cases[] = {
      {"a/b", R"({"params":{"y":1,"z":2,"b":3,"x":4}})", R"({"x":4,"y":1})",
       R"(unreviewed field(s) ["b" "z"] from Codex app-server method "a/b")"},
      {"c", R"({"params":{"any":1}})", "{}",
       R"(unreviewed field(s) ["any"] from Codex app-server method "c")"},
      // A fixed list wins over the files.
      {"thread/start", R"({"params":{"model":"m","useSearchMcp":true}})", R"({"model":"m"})",
       R"(unreviewed field(s) ["useSearchMcp"] from Codex app-server method "thread/start")"},
      // Names are compared exactly.
      {"a/b", R"({"params":{"X":1}})", "{}",
       R"(unreviewed field(s) ["X"] from Codex app-server method "a/b")"},
      // Unknown methods and params that are no object are left alone.
      {"unknown", R"({"params":{"q":1}})", R"({"q":1})", ""},
      {"a/b", R"({"params":[1]})", "[1]", ""},
      {"a/b", R"({"params":"x"})", R"("x")", ""},
      {"a/b", R"({"params":null})", "null", ""},
      {"a/b", R"({"params": { "x" : 1 }})", R"({ "x" : 1 })", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    json::RawObject req = Request(c.line);
    ASSERT_OK_AND_ASSIGN(auto drop, CodexDesktopDropUnreviewedFields(c.method, req, merged));
    EXPECT_EQ(req.members["params"], c.params);
    EXPECT_EQ(drop ? drop->String() : "", c.dropped);
  }
  json::RawObject none = Request(R"({"id":1})");
  ASSERT_OK_AND_ASSIGN(auto drop, CodexDesktopDropUnreviewedFields("a/b", none, merged));
  EXPECT_FALSE(drop.has_value());
  EXPECT_FALSE(none.members.contains("params"));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
