// The alias file as the real aws CLI reads it: each shape is run by the
// aws on PATH (aws 1) and by aws 2, and every alias either runs is one
// CheckAliases refuses.
#include "internal/embedded/awscli/alias_file.h"

#include "internal/embedded/awscli/aws2_peer.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/embedded/awscli/awscli.h"
#include "lib/base/env.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::awscli {
namespace {

namespace testing = lib::testing;

struct Shape {
  std::string name;
  std::string text;  // "!RUN" stands for a shell alias that leaves a mark
  std::vector<std::string> run;
  bool refused;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"plain", "[toplevel]\npwn = !RUN\n", {"pwn"}, true},
      {"indented name right after the header", "[toplevel]\n  pwn = !RUN\n", {"pwn"}, true},
      {"no-break space before the name", "[toplevel]\n\xc2\xa0pwn = !RUN\n", {"pwn"}, true},
      {"under DEFAULT with an empty toplevel",
       "[DEFAULT]\npwn = !RUN\n[toplevel]\n",
       {"pwn"},
       true},
      {"CR-only line ends", "[toplevel]\rpwn = !RUN\r", {"pwn"}, true},
      {"CRLF line ends", "[toplevel]\r\npwn = !RUN\r\n", {"pwn"}, true},
      {"a separator byte before the header", "\x1c[toplevel]\npwn = !RUN\n", {"pwn"}, true},
      {"a separator byte before the name", "[toplevel]\n\x1cpwn = !RUN\n", {"pwn"}, true},
      {"a comment after the header", "[toplevel] ; note\npwn = !RUN\n", {"pwn"}, true},
      {"colon and upper case", "[toplevel]\nPwn : !RUN\n# pwn2 = x\n", {"pwn"}, true},
      {"kelvin sign lowers to k", "[toplevel]\n\xe2\x84\xaa = !RUN\n", {"k"}, true},
      {"a shallower indent is a new name", "[toplevel]\n  a = b\n pwn = !RUN\n", {"pwn"}, true},
      // A deeper line continues the value before it, past an empty line too.
      {"continued past an empty line", "[toplevel]\na = b\n\n  pwn = !RUN\n", {"pwn"}, false},
      {"a header that continues a value",
       "[DEFAULT]\nx = 1\n   [toplevel]\npwn = !RUN\n",
       {"pwn"},
       false},
      {"DEFAULT with no other section", "[DEFAULT]\npwn = !RUN\n", {"pwn"}, false},
      {"another section", "[toplevelx]\npwn = !RUN\n", {"pwn"}, false},
      // What the aws CLI cannot parse stops it; the gateway refuses too.
      {"no section header", "pwn = !RUN\n", {"pwn"}, true},
      {"a byte order mark", "\xef\xbb\xbf[toplevel]\npwn = !RUN\n", {"pwn"}, true},
      {"a line that is no option", "[toplevel]\npwn = !RUN\njunk\n", {"pwn"}, true},
      {"a name twice", "[toplevel]\npwn = !RUN\nPWN = x\n", {"pwn"}, true},
      {"not UTF-8", "[toplevel]\npwn = !RUN\n\xff\n", {"pwn"}, true},
      // aws 2's command sections, at every depth, options between the words.
      {"command section", "[command ec2]\npwn = !RUN\n", {"ec2", "pwn"}, true},
      {"command section, option between",
       "[command ec2]\npwn = !RUN\n",
       {"ec2", "--region", "us-east-1", "pwn"},
       true},
      {"command section, option with =",
       "[command ec2]\npwn = !RUN\n",
       {"ec2", "--region=us-east-1", "pwn"},
       true},
      {"nested command section", "[command ec2 wait]\npwn = !RUN\n", {"ec2", "wait", "pwn"}, true},
      {"nested, options between",
       "[command ec2 wait]\npwn = !RUN\n",
       {"ec2", "--output", "json", "wait", "--region", "x", "pwn"},
       true},
      {"words apart by a tab and two spaces",
       "[command  ec2\twait]\npwn = !RUN\n",
       {"ec2", "wait", "pwn"},
       true},
      {"command section through DEFAULT",
       "[DEFAULT]\npwn = !RUN\n[command ec2]\n",
       {"ec2", "pwn"},
       true},
      {"command section of another service", "[command ec2]\npwn = !RUN\n", {"sts", "pwn"}, false},
  };
  return shapes;
}

std::string ShellWord(const std::string& w) {
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs aws with `home` as HOME; whether the alias left its mark there.
bool RanIn(const std::string& aws, const std::vector<std::string>& run,
           const std::filesystem::path& home) {
  std::string cmd = "HOME=" + ShellWord(home.string()) + " " + ShellWord(aws);
  for (const std::string& w : run) cmd += " " + ShellWord(w);
  testing::RunCommand(cmd + " >/dev/null 2>&1 </dev/null");
  return std::filesystem::exists(home / "alias-ran");
}

TEST(AliasFile, ReadAsTheAwsCliReadsIt) {
  testing::TempDir root;
  testing::ScopedEnv env({{"AWS_CONFIG_FILE", std::nullopt},
                          {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                          {"AWS_SECRET_ACCESS_KEY", "secret"},
                          {"AWS_DEFAULT_REGION", "us-east-1"},
                          {"AWS_EC2_METADATA_DISABLED", "true"},
                          {"PYTHONUTF8", "1"}});
  std::vector<std::string> peers = {"aws"};
  if (std::string v2 = Aws2(); !v2.empty()) peers.push_back(v2);
  const std::vector<Shape>& shapes = Shapes();
  std::vector<std::filesystem::path> homes;
  std::vector<char> refused;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const std::filesystem::path home = root.Path() / std::to_string(i);
    std::string text = shapes[i].text;
    for (size_t at; (at = text.find("!RUN")) != std::string::npos;)
      text.replace(at, 4, "!touch " + (home / "alias-ran").string());
    testing::WriteFile(home / ".aws/cli/alias", text);
    env.Set("HOME", home.string());
    refused.push_back(!CheckAliases(shapes[i].run).empty());
    EXPECT_EQ(bool(refused.back()), shapes[i].refused) << shapes[i].name;
    homes.push_back(home);
  }
  // Each program start takes a second: the shapes run side by side.
  for (const std::string& aws : peers) {
    std::vector<char> ran(shapes.size(), 0);
    {
      std::vector<std::jthread> runs;
      for (size_t i = 0; i < shapes.size(); ++i)
        runs.emplace_back([&, i] { ran[i] = RanIn(aws, shapes[i].run, homes[i]); });
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
      EXPECT_TRUE(!ran[i] || refused[i])
          << aws << " ran the alias of \"" << shapes[i].name << "\", which the gateway let through";
      std::filesystem::remove(homes[i] / "alias-ran");
    }
    // The shapes reach the real reader: the plain toplevel alias ran.
    EXPECT_TRUE(ran[0]) << aws;
  }
}

TEST(AliasFile, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\n\npwn = x\n", "line 3: no section header before it"},
      {"[a]\n[a]\n", "line 2: section a appears twice"},
      {"[a]\nx = 1\n= y\n", "line 3: an option with no name"},
      {"[a]\nx\n", "line 2: neither a section nor an option"},
      {"[a]\n\xe0\x80\x80\n", "not UTF-8 at byte 4"},  // overlong form
  };
  for (const Case& c : cases) {
    base::Result<std::vector<AliasCommand>> r = ReadAliasFile(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(AliasFile, FoldWord) {
  EXPECT_EQ(FoldWord("Get-Session-TOKEN"), "get-session-token");
  EXPECT_EQ(FoldWord("\xe2\x84\xaa"), "k");               // KELVIN SIGN
  EXPECT_EQ(FoldWord("\xc3\x84"), "\xc3\xa4");            // Ä
  EXPECT_EQ(FoldWord("\xc4\xb0"), "i\xcc\x87");           // İ as str.lower gives it
  EXPECT_EQ(FoldWord("\xcf\x82"), FoldWord("\xce\xa3"));  // final sigma, capital sigma
  EXPECT_EQ(FoldWord("a\xff"), "a\xff");                  // a bad byte is kept
}

}  // namespace
}  // namespace kestrova::embedded::awscli
