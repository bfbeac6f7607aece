// grep_files against the system's grep on the same tree: the same lines,
// path and number included.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "internal/embedded/filesystem/test_util.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::filesystem {
namespace {

// Sorted so that the order in which each side walks the tree does not matter, while duplicates and
// missing lines still show.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a tree of 40 small files and offers the system's grep as the reference for it.
class GrepPeerTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    const char* words[] = {"alpha", "beta", "gamma", "abc", "a1c",      "xz",       "yz",  "123",
                           "4567",  "Foo",  "foo",   "FOO", "tab\tsep", "  indent", "end."};
    // The fixed seed gives the same word choices on each run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (int f = 0; f < 40; ++f) {
      std::string text;
      int lines = 1 + int(rng() % 30);
      for (int l = 0; l < lines; ++l) {
        // Zero to four words; zero leaves an empty line, which shifts the line numbers of what
        // follows.
        int n = int(rng() % 5);
        for (int w = 0; w < n; ++w)
          text += std::string(w ? " " : "") + words[rng() % std::size(words)];
        text += "\n";
      }
      // Each file has at least one line, so there is a newline to remove. This hits files 0, 7,
      // 14, 21, 28 and 35.
      if (f % 7 == 0) text.pop_back();  // no newline at the end
      std::string dir = f % 3 == 0 ? "" : f % 3 == 1 ? "src/" : "src/deep/er/";
      Write(In(dir + "f" + std::to_string(f) + ".txt"), text);
    }
  }

  std::string systemGrep(const std::vector<std::string>& flags, const std::string& pattern) {
    std::vector<std::string> argv = {"grep", "-rn"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // With -e the next argument is taken as the pattern even if it begins with "-".
    argv.push_back("-e");
    argv.push_back(pattern);
    argv.push_back(root_.string());
    lib::proc::Command cmd{.path = "/usr/bin/grep", .args = argv, .env = lib::proc::Environ()};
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
    // The tree holds at most 40 * 30 = 1200 lines, so max_results cannot cut the answer short.
    Out got = Call("grep_files", {{"path", root_.string()},
                                  {"pattern", c.pattern},
                                  {"case_insensitive", c.fold},
                                  {"max_results", 100000}});
    ASSERT_FALSE(got.error) << got.text;
    // The tool reports no matches in a sentence where grep prints nothing, so the two texts cannot
    // be compared directly.
    if (want.empty()) {
      EXPECT_TRUE(got.text.starts_with("no matches for ")) << c.pattern;
      continue;
    }
    EXPECT_EQ(sortedLines(got.text), sortedLines(want)) << c.pattern;
    ++compared;
  }
  // Of the ten cases only "nothing-here" may come up empty. Without this count, a grep that
  // printed nothing could let the other cases pass without comparing a single line.
  EXPECT_EQ(compared, 9) << "grep found nothing where the tree has matches";
}

}  // namespace
}  // namespace kestrova::embedded::filesystem
