/*
 * Checks the JavaScript rewriter by its results. A JSON table of cases builds a small tree for
 * each one, runs the whole rewrite and compares text, notes and findings in order. Three direct
 * tests then pin down masking, the applying of edits and the refusal of an oversized package file.
 */
#include "internal/mcppackage/js_rewrite.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mcppackage/target.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::mcppackage {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Each case of testdata/js_rewrite/cases.json builds a tree under a fresh
// root ("files" and "links", relative to it; "$OS" is the prebuilds system
// word of this build), rewrites "source" as "file" and compares the text
// ("want", or the source unchanged), the notes and the findings. In expected
// texts "$ROOT" is the root; a reason beginning "$PREFIX:" need only begin
// with the rest (it ends in the system's own error text).
TEST(RewriteJSTest, Cases) {
  const std::string os = BuildTarget().prebuild_os;
  const auto cases =
      lib::json::Parse(ReadFile(std::string(KESTROVA_TESTDATA_DIR) + "/js_rewrite/cases.json"));
  ASSERT_TRUE(cases.has_value());
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path root = tmp.Path() / "root";
    fs::create_directories(root);
    // "$OS" goes first, so a root path that happened to hold that text would stay as it is.
    auto subst = [&](const std::string& s) {
      return Replace(Replace(s, "$OS", os), "$ROOT", root.string());
    };
    if (c.contains("files")) {
      for (const auto& [path, content] : c["files"].items()) {
        WriteFile(root / subst(path), content.get<std::string>());
      }
    }
    if (c.contains("links")) {
      for (const auto& [path, target] : c["links"].items()) {
        const fs::path link = root / subst(path);
        fs::create_directories(link.parent_path());
        fs::create_symlink(target.get<std::string>(), link);
      }
    }
    const std::string source = c["source"].get<std::string>();
    const fs::path file = root / c["file"].get<std::string>();
    WriteFile(file, source);
    JSRewrite got = RewriteJS(root.string(), file.string(), source, c["arch"].get<std::string>());

    EXPECT_EQ(got.text, subst(c.value("want", source)));
    std::vector<std::string> notes;
    for (const auto& n : c["notes"]) notes.push_back(subst(n.get<std::string>()));
    EXPECT_EQ(got.notes, notes);
    const auto& want = c["findings"];
    // The counts must match before the loop indexes both lists; a mismatch ends the test, so later
    // cases do not run.
    ASSERT_EQ(got.findings.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const JSFinding& f = got.findings[i];
      EXPECT_EQ(f.File, c["file"].get<std::string>()) << i;
      EXPECT_EQ(f.Line, want[i]["line"].get<int>()) << i;
      EXPECT_EQ(f.Snippet, want[i]["snippet"].get<std::string>()) << i;
      const std::string reason = subst(want[i]["reason"].get<std::string>());
      if (reason.starts_with("$PREFIX:")) {
        // The marker is 8 characters long. With "$PREFIX:open x: " the rest is 8 characters, so
        // the reason needs at least 9: the system's text may vary but not be missing.
        EXPECT_THAT(f.Reason, ::testing::StartsWith(reason.substr(8))) << i;
        EXPECT_GT(f.Reason.size(), reason.size() - 8) << i;
      } else {
        EXPECT_EQ(f.Reason, reason) << i;
      }
    }
  }
}

TEST(RewriteJSTest, MaskingKeepsLengthAndLineFeeds) {
  const std::string src =
      "a = 'x' + \"q\\\"r\" /* c\n*/ + `t\n${ b + `u${c}` }` + /[/]re\\//gi; // end\nz";
  const std::string masked = MaskJS(src);
  ASSERT_EQ(masked.size(), src.size());
  // Quotes, backticks, regex slashes and flags survive, and so does code inside `${}`, even
  // nested. Neither the slash in `[/]` nor the escaped one ends the regex, whose 7 body characters
  // become 7 blanks.
  EXPECT_EQ(masked, "a = ' ' + \"    \"     \n   + ` \n${ b + ` ${c}` }` + /       /gi;       \nz");
}

TEST(RewriteJSTest, ApplyEditsFromTheEnd) {
  // Offsets refer to the original text and the list may be unsorted. The edit at 4 has an empty
  // range, so it only inserts "+".
  EXPECT_EQ(ApplyEdits("0123456789", {{.start = 1, .end = 3, .text = "ab"},
                                      {.start = 7, .end = 8, .text = "long text"},
                                      {.start = 4, .end = 4, .text = "+"}}),
            "0ab3+456long text89");
}

TEST(RewriteJSTest, APackageFileTooBigIsNotInlined) {
  TempDir tmp;
  // Well-formed JSON of 5,242,888 bytes, so that its size is what gets it refused.
  WriteFile(tmp.Path() / "package.json", "{\"a\":\"" + std::string(5 << 20, 'x') + "\"}");
  auto r = InlinePackageJSON(tmp.Path().string(), tmp.Path().string(), "./package.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("require(\"./package.json\") cannot be inlined: "));
}

}  // namespace
}  // namespace kestrova::mcppackage
