// Against real peers: grep_files beside the system's grep on the same tree
// (the same lines, path and number included), and the name patterns beside
// Go's filepath.Match.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "internal/embedded/filesystem/glob.h"
#include "internal/embedded/filesystem/test_util.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::filesystem {
namespace {

// Sorting drops the order in which each tool walks the tree, while a line printed twice still
// counts twice.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

class GrepPeerTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    const char* words[] = {"alpha", "beta", "gamma", "abc", "a1c",      "xz",       "yz",  "123",
                           "4567",  "Foo",  "foo",   "FOO", "tab\tsep", "  indent", "end."};
    // The fixed seed gives the same tree on each run, so a difference can be reproduced.
    std::mt19937 rng(7);
    for (int f = 0; f < 40; ++f) {
      std::string text;
      int lines = 1 + int(rng() % 30);
      for (int l = 0; l < lines; ++l) {
        // A line has 0 to 4 words, so empty lines occur as well.
        int n = int(rng() % 5);
        for (int w = 0; w < n; ++w)
          text += std::string(w ? " " : "") + words[rng() % std::size(words)];
        text += "\n";
      }
      // Files 0, 7, 14, 21, 28 and 35 end this way. Every file has at least one line, so text is
      // not empty when its last byte is removed.
      if (f % 7 == 0) text.pop_back();  // no newline at the end
      // File 3 goes to the root, file 4 to src/ and file 5 to src/deep/er/, so matches come from
      // three depths.
      std::string dir = f % 3 == 0 ? "" : f % 3 == 1 ? "src/" : "src/deep/er/";
      Write(In(dir + "f" + std::to_string(f) + ".txt"), text);
    }
  }

  std::string systemGrep(const std::vector<std::string>& flags, const std::string& pattern) {
    std::vector<std::string> argv = {"grep", "-rn"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // With -e the next argument is taken as the pattern even if it begins with a dash.
    argv.push_back("-e");
    argv.push_back(pattern);
    argv.push_back(root_.string());
    lib::proc::Command cmd{.path = "/usr/bin/grep", .args = argv, .env = lib::proc::Environ()};
    // The exit status is not checked, because grep ends with 1 when nothing matches, and one of
    // the cases expects just that.
    auto r = lib::proc::Run(lib::base::Context::Background(), cmd);
    EXPECT_TRUE(r);
    return r ? r->out.data : "";
  }
};

TEST_F(GrepPeerTest, SameLinesAsGrep) {
  struct Case {
    std::string pattern;
    bool fold;
  } cases[] = {{"foo", false},        {"foo", true},          {"a.c", false},  {"(x|y)z", false},
               {"[0-9]{3}", false},   {"^[a-z]+$", false},    {"\\.$", false}, {"^ ", false},
               {"gam+a beta", false}, {"nothing-here", false}};
  int compared = 0;
  for (const Case& c : cases) {
    std::vector<std::string> flags = {"-E"};
    if (c.fold) flags.push_back("-i");
    std::string want = systemGrep(flags, c.pattern);
    // The tree holds at most 40 files of 30 lines, 1200 in all, so this max_results lies far above
    // what can match.
    Out got = Call("grep_files", {{"path", root_.string()},
                                  {"pattern", c.pattern},
                                  {"case_insensitive", c.fold},
                                  {"max_results", 100000}});
    ASSERT_FALSE(got.error) << got.text;
    // Where grep prints nothing, the tool answers with a sentence, so the texts cannot be compared
    // directly.
    if (want.empty()) {
      EXPECT_TRUE(got.text.starts_with("no matches for ")) << c.pattern;
      continue;
    }
    EXPECT_EQ(sortedLines(got.text), sortedLines(want)) << c.pattern;
    ++compared;
  }
  // Nine of the ten patterns must have matches; only "nothing-here" has none. Without this count,
  // a grep that printed nothing could go unnoticed.
  EXPECT_EQ(compared, 9) << "grep found nothing where the tree has matches";
}

// Go's matcher is the reference for the pattern rules; a pattern it calls
// malformed must match nothing here.
TEST(GlobPeerTest, AgreesWithGoFilepathMatch) {
  lib::testing::TempDir tmp;
  // The program prints one answer for each input line, in order, so answers and cases pair up by
  // index. A malformed pattern yields an error and so prints false.
  lib::testing::WriteFile(tmp.Path() / "match.go", R"(package main

import (
	"bufio"
	"fmt"
	"os"
	"path/filepath"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		parts := strings.SplitN(in.Text(), "\t", 2)
		ok, err := filepath.Match(parts[0], parts[1])
		fmt.Fprintln(out, ok && err == nil)
	}
}
)");
  const std::vector<std::string> pattern_atoms = {"a",    "b",     "*",    "?",  "[", "]",
                                                  "^",    "-",     "\\",   "!",  "/", "\u2606",
                                                  "\xff", "[a-b]", "[^a]", "\\*"};
  const std::vector<std::string> name_atoms = {"a", "b", "-", "]", "!", "*", "\u2606", "\xff", "/"};
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::string>> cases;
  std::string input;
  for (int i = 0; i < 20000; ++i) {
    std::string pat, name;
    // Up to 5 atoms form a pattern and up to 4 a name; both may be empty, which leaves a line with
    // just the tab.
    for (int n = int(rng() % 6); n > 0; --n) pat += pattern_atoms[rng() % pattern_atoms.size()];
    for (int n = int(rng() % 5); n > 0; --n) name += name_atoms[rng() % name_atoms.size()];
    cases.emplace_back(pat, name);
    input += pat + "\t" + name + "\n";
  }
  lib::proc::Command cmd{.path = "/usr/bin/go",
                         .args = {"go", "run", (tmp.Path() / "match.go").string()},
                         .env = lib::proc::Environ()};
  // The build cache goes into the test's own folder instead of the user's.
  cmd.env.push_back("GOCACHE=" + (tmp.Path() / "cache").string());
  cmd.env.push_back("GO111MODULE=off");
  auto r = lib::proc::Run(lib::base::Context::Background(), cmd, {.input = input});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->state.Success()) << r->err.data;
  std::vector<std::string> want = [&] {
    std::vector<std::string> v;
    std::istringstream in(r->out.data);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }();
  // The loop below indexes want by case, so a missing answer must stop the test here.
  ASSERT_EQ(want.size(), cases.size());
  int matches = 0, differ = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    bool got = glob::Match(cases[i].first, cases[i].second);
    matches += got;
    // The increment runs for each difference, but only the first ten are printed; the total is
    // checked after the loop.
    if ((want[i] == "true") != got && ++differ <= 10) {
      ADD_FAILURE() << "pattern " << cases[i].first << " name " << cases[i].second << ": go says "
                    << want[i];
    }
  }
  EXPECT_EQ(differ, 0);
  // Two matchers that reject nearly everything would agree as well, so agreement counts only with
  // enough real matches.
  EXPECT_GT(matches, 500) << "the generated cases hardly ever match";
}

}  // namespace
}  // namespace kestrova::embedded::filesystem
