/*
 * Checks name matching, the folder tree and the two searches by their exact answer text, on a
 * small tree written anew for each test. The tools are called by name through the fixture, so the
 * paths, line formats, notes and error texts here are what agents read. Glob rules are tested
 * alone in a table, and context output is also compared with a simple second implementation on
 * random files. Expected strings rely on sorted entries, so a file added to the fixture can change
 * the answers of tests that search from the root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "internal/embedded/filesystem/glob.h"
#include "internal/embedded/filesystem/test_util.h"

namespace kestrova::embedded::filesystem {
namespace {

TEST(GlobTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    // False covers two cases, a name that does not match and a malformed pattern such as "[" or
    // "[]a]", since Match reports both alike.
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a\u2606b", true},
      {"a[^a]b", "a\u2606b", true},
      {"a???b", "a\u2606b", false},
      {"a[!a]b", "a!b", true},
      {"a[!a]b", "a\u2606b", false},
      {"*.yaml", ".ci.yaml", true},
      {"**/*.yaml", "x.yaml", false},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[-x]", "x", false},
      {"[", "a", false},
      {"[^", "a", false},
      {"[^bc", "a", false},
      {"a[", "a", false},
      {"a[", "ab", false},
      {"*x", "xxx", true},
      {"a\\", "a", false},
      {"[a-b-c]", "a", false},
      {"[]a]", "]", false},
      {"*[a", "za", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob::Match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
  EXPECT_FALSE(glob::Valid("[a-"));
  EXPECT_TRUE(glob::Valid("*.go"));
}

class SearchTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    Write(In("app.yaml"), "name: app\n");
    // A hidden file, beside the hidden folder .git below: walks report the first and skip the
    // second.
    Write(In(".ci.yaml"), "ci\n");
    Write(In("src/main.go"), "package main\nfunc main() {}\n");
    Write(In("src/yaml/x.yaml"), "k: v\n");
    Write(In(".git/config.yaml"), "hidden\n");
    Write(In("node_modules/m/index.js"), "x\n");
  }
};

TEST_F(SearchTest, SearchFilesMatchesNamesOnly) {
  Out o = Call("search_files", {{"path", In("")}, {"pattern", "*.yaml"}});
  EXPECT_EQ(o.text, In(".ci.yaml") + "\n" + In("app.yaml") + "\n" + In("src/yaml/x.yaml"));
  // Patterns are held against the bare name, which has no slash, so one with a slash finds
  // nothing.
  EXPECT_EQ(Call("search_files", {{"path", In("")}, {"pattern", "**/*.yaml"}}).text,
            "no files matching \"**/*.yaml\" in " + In(""));
  EXPECT_EQ(Call("search_files", {{"path", In("src")}, {"pattern", "yaml"}}).text, In("src/yaml"));
  EXPECT_EQ(Call("search_files", {{"path", In(".git")}, {"pattern", "*"}}).text,
            "no files matching \"*\" in " + In(".git"));
  Out all = Call("search_files", {{"path", In("src")}, {"pattern", "*"}});
  EXPECT_EQ(all.text, In("src") + "\n" + In("src/main.go") + "\n" + In("src/yaml") + "\n" +
                          In("src/yaml/x.yaml"));
  EXPECT_EQ(Call("search_files", {{"path", In("")}, {"pattern", "[a"}}).text,
            "no files matching \"[a\" in " + In(""))
      << "a malformed pattern matches nothing";
  EXPECT_EQ(Call("search_files", {{"path", In("")}}).text, "pattern parameter is required");
}

TEST_F(SearchTest, SearchFilesStopsAtFiveHundred) {
  // Starting at 1000 keeps the numbers at four digits, so sorted order is number order and the
  // 500th hit is f1499. The folder many does not match f* and takes no place.
  for (int i = 0; i < 510; ++i) Write(In("many/f" + std::to_string(1000 + i)), "");
  Out o = Call("search_files", {{"path", In("many")}, {"pattern", "f*"}});
  EXPECT_TRUE(o.text.ends_with(In("many/f1499") + "\n... truncated at 500 results"))
      << o.text.substr(o.text.size() - 200);
}

TEST_F(SearchTest, DirectoryTree) {
  Out o =
      Call("directory_tree", {{"path", In("")}, {"excludePatterns", {"node_modules", ".git", 3}}});
  EXPECT_EQ(o.text, ".ci.yaml\napp.yaml\nsrc/\n  main.go\n  yaml/\n    x.yaml\n");
  Write(In("f.txt"), "");
  EXPECT_EQ(Call("directory_tree", {{"path", In("f.txt")}}).text, "");
  EXPECT_FALSE(Call("directory_tree", {{"path", In("f.txt")}}).error);

  std::string deep = "deep";
  // d0 is listed at depth 0 and d10 at depth 10, hence 20 spaces; d11 would be depth 11 and is
  // cut.
  for (int i = 0; i < 12; ++i) deep += "/d" + std::to_string(i);
  stdfs::create_directories(In(deep));
  std::string tree = Call("directory_tree", {{"path", In("deep")}}).text;
  EXPECT_NE(tree.find(std::string(20, ' ') + "d10/\n"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("d11"), std::string::npos) << tree;

  // Exactly 2000 entries, 10000 to 11999: all are listed and the note still follows, as reaching
  // the limit is enough.
  for (int i = 0; i < 2000; ++i) Write(In("wide/" + std::to_string(10000 + i)), "");
  std::string wide = Call("directory_tree", {{"path", In("wide")}}).text;
  EXPECT_TRUE(wide.ends_with("11999\n\n... truncated at 2000 entries\n"));
}

TEST_F(SearchTest, LinkedRootsAndLinksBelow) {
  stdfs::create_symlink(In("src"), In("srclink"));
  stdfs::create_symlink(In("src"), In("src/yaml/back"));  // a loop if followed
  // directory_tree opens its start through a link, while the other two see only the link:
  // search_files reports its name and grep_files finds no regular file behind it.
  EXPECT_EQ(Call("directory_tree", {{"path", In("srclink")}}).text,
            "main.go\nyaml/\n  back\n  x.yaml\n");
  EXPECT_EQ(Call("search_files", {{"path", In("srclink")}, {"pattern", "*"}}).text, In("srclink"));
  EXPECT_EQ(Call("grep_files", {{"path", In("srclink")}, {"pattern", "main"}}).text,
            "no matches for \"main\" in " + In("srclink"));
  EXPECT_EQ(Call("search_files", {{"path", In("src")}, {"pattern", "back"}}).text,
            In("src/yaml/back"));
}

TEST_F(SearchTest, GrepFormatsAndLimits) {
  Write(In("ctx/f.txt"), "l1\nl2\nl3\nhit4\nhit5\nl6\nl7\n");
  EXPECT_EQ(
      Call("grep_files", {{"path", In("ctx")}, {"pattern", "hit"}, {"context_lines", 1}}).text,
      In("ctx/f.txt") + "-3-l3\n" + In("ctx/f.txt") + ":4:hit4\n" + In("ctx/f.txt") +
          "-5-hit5\n--\n" + In("ctx/f.txt") + "-4-hit4\n" + In("ctx/f.txt") + ":5:hit5\n" +
          In("ctx/f.txt") + "-6-l6\n--");
  Write(In("five/f.txt"), "a\na\na\na\na\n");
  EXPECT_EQ(Call("grep_files", {{"path", In("five")}, {"pattern", "a"}, {"max_results", 3}}).text,
            In("five/f.txt") + ":1:a\n" + In("five/f.txt") + ":2:a\n" + In("five/f.txt") +
                ":3:a\n... truncated at 3 results");
  // Exactly the limit is not cut.
  EXPECT_FALSE(Call("grep_files", {{"path", In("five")}, {"pattern", "a"}, {"max_results", 5}})
                   .text.ends_with("results"));
  // Context lines count toward the limit.
  EXPECT_EQ(
      Call("grep_files",
           {{"path", In("ctx")}, {"pattern", "hit"}, {"context_lines", 1}, {"max_results", 4}})
          .text,
      In("ctx/f.txt") + "-3-l3\n" + In("ctx/f.txt") + ":4:hit4\n" + In("ctx/f.txt") +
          "-5-hit5\n--\n... truncated at 4 results");
  Out bad = Call("grep_files", {{"path", In("")}, {"pattern", "("}});
  EXPECT_TRUE(bad.error);
  EXPECT_EQ(bad.text, "invalid regex: error parsing regexp: missing closing ): `(`");
  Write(In("case/u.txt"), "HELLO\n");
  EXPECT_EQ(Call("grep_files", {{"path", In("case")}, {"pattern", "hello"}}).text,
            "no matches for \"hello\" in " + In("case"));
  EXPECT_EQ(
      Call("grep_files", {{"path", In("case")}, {"pattern", "hello"}, {"case_insensitive", true}})
          .text,
      In("case/u.txt") + ":1:HELLO");
  EXPECT_EQ(Call("grep_files", {{"path", In("case/u.txt")}, {"pattern", "L+"}}).text,
            In("case/u.txt") + ":1:HELLO");
  EXPECT_EQ(Call("grep_files", {{"path", In("")}, {"pattern", "package"}, {"glob", "*.yaml"}}).text,
            "no matches for \"package\" in " + In(""));
  EXPECT_EQ(Call("grep_files", {{"path", In("")}, {"pattern", "package"}, {"glob", "*.go"}}).text,
            In("src/main.go") + ":1:package main");
}

// The streaming context writer beside the rule written plainly: every
// match writes lines j-c..j+c and "--", and the output stops at m lines.
TEST_F(SearchTest, GrepContextAgreesWithThePlainRule) {
  // A fixed seed gives the same 300 cases on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines;
    // Zero lines is among the cases: the empty file must give the "no matches" text.
    int n = int(rng() % 14);
    for (int i = 0; i < n; ++i) lines.push_back(rng() % 3 == 0 ? "hit" + std::to_string(i) : "l");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    Write(In("r/f.txt"), text);
    // c runs from 0 to 3 and m from 1 to 12, small enough for the limit to fall often in the
    // middle of a block.
    int64_t c = int64_t(rng() % 4), m = 1 + int64_t(rng() % 12);
    std::string path = In("r/f.txt");
    std::vector<std::string> want;
    for (int64_t j = 1; j <= n; ++j) {
      if (lines[j - 1].rfind("hit", 0) != 0) continue;
      if (c < 1) {
        want.push_back(path + ":" + std::to_string(j) + ":" + lines[j - 1]);
        continue;
      }
      for (int64_t k = std::max<int64_t>(1, j - c); k <= std::min<int64_t>(n, j + c); ++k) {
        std::string sep = k == j ? ":" : "-";
        want.push_back(path + sep + std::to_string(k) + sep + lines[k - 1]);
      }
      want.push_back("--");
    }
    std::string expected;
    bool cut = int64_t(want.size()) > m;
    if (cut) want.resize(size_t(m));
    for (size_t i = 0; i < want.size(); ++i) expected += (i ? "\n" : "") + want[i];
    if (cut) expected += "\n... truncated at " + std::to_string(m) + " results";
    if (want.empty()) expected = "no matches for \"hit\" in " + In("r");
    Out got =
        Call("grep_files",
             {{"path", In("r")}, {"pattern", "hit"}, {"context_lines", c}, {"max_results", m}});
    ASSERT_EQ(got.text, expected) << "c=" << c << " m=" << m << "\n" << text;
  }
}

// Context blocks of long lines pass the output's byte room: the output
// ends at a block's end with the truncation note, within the room.
TEST_F(SearchTest, GrepOutputStaysWithinItsByteRoom) {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "hit" + std::string(kMaxLine - 10, char('a' + i % 26)) + "\n";
  Write(In("wide/f.txt"), text);
  // Forty matches of at most eight lines each stay under the 500-line limit, so only the byte room
  // can end this output; the note names 500 all the same.
  Out o = Call("grep_files", {{"path", In("wide")}, {"pattern", "^hit"}, {"context_lines", 3}});
  EXPECT_FALSE(o.error);
  EXPECT_TRUE(o.text.ends_with("\n--\n... truncated at 500 results")) << o.text.substr(0, 100);
  // The 64 bytes leave room for the note, which is added after the room is counted.
  EXPECT_LE(o.text.size(), kMaxReadBytes + 64);
  EXPECT_GT(o.text.size(), kMaxReadBytes / 2);
}

TEST_F(SearchTest, GrepSkipsBinaryEmptyAndBrokenFiles) {
  Write(In("b/empty.txt"), "");
  Write(In("b/early.bin"), std::string("word\0", 5) + "\n");
  Write(In("b/late.txt"), std::string(600, 'x') + std::string("\0", 1) + "\nword\n");
  // The first line matches, but the overlong second one fails the read, and the file's earlier
  // output is dropped with it.
  Write(In("b/long.txt"), "word\n" + std::string(kMaxLine, 'y') + "\n");
  ASSERT_EQ(::mkfifo(In("b/pipe").c_str(), 0600), 0);  // must not block the walk
  EXPECT_EQ(Call("grep_files", {{"path", In("b")}, {"pattern", "word"}}).text,
            In("b/late.txt") + ":2:word");
}

TEST_F(SearchTest, GrepReadsLinksOnlyWhereTheyLeadInside) {
  Write(In("l/inside.txt"), "token here\n");
  Write(Out_("secret.txt"), "token there\n");
  // a-in is reported under its own name beside the file it leads to, so one text appears twice;
  // b-out is passed over without an error.
  stdfs::create_symlink(In("l/inside.txt"), In("l/a-in"));
  stdfs::create_symlink(Out_("secret.txt"), In("l/b-out"));
  EXPECT_EQ(Call("grep_files", {{"path", In("l")}, {"pattern", "token"}}).text,
            In("l/a-in") + ":1:token here\n" + In("l/inside.txt") + ":1:token here");
}

TEST_F(SearchTest, WalksDoNotEnterProtectedFolders) {
  Write(In("managed/prefs.plist"), "token\n");
  Write(In("open/notes.txt"), "token\n");
  Rebuild({root_.string()}, {In("managed")});
  EXPECT_EQ(Call("grep_files", {{"path", In("")}, {"pattern", "token"}}).text,
            In("open/notes.txt") + ":1:token");
  EXPECT_EQ(Call("search_files", {{"path", In("")}, {"pattern", "*.plist"}}).text,
            "no files matching \"*.plist\" in " + In(""));
  // managed/.. comes out as the root, so the tree lists managed/ but must not open it.
  std::string tree = Call("directory_tree", {{"path", In("managed/..")}}).text;
  EXPECT_EQ(tree.find("prefs.plist"), std::string::npos) << tree;
  // A root inside a protected folder, allowed on purpose, is walked whole.
  Write(In("managed/session/sub/notes.txt"), "token\n");
  // The same folder is protected or open depending on the root that admitted the walk, here the
  // inner one.
  Rebuild({In("managed/session"), root_.string()}, {In("managed")});
  EXPECT_EQ(Call("grep_files", {{"path", In("managed/session")}, {"pattern", "token"}}).text,
            In("managed/session/sub/notes.txt") + ":1:token");
  EXPECT_EQ(Call("directory_tree", {{"path", In("managed/session")}}).text, "sub/\n  notes.txt\n");
}

}  // namespace
}  // namespace kestrova::embedded::filesystem
