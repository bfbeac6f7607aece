#include "internal/embedded/shell/blocked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::shell {
namespace {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
namespace testing_ = ::kestrova::lib::testing;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A row's command, with "repeat": {before, after, times, pad: [text, n]}
// standing for before×times + command + after×times, "{pad}" in either
// replaced by text×n.
std::string CommandOf(const json::Value& c) {
  std::string command = c["command"].get<std::string>();
  if (!c.contains("repeat")) return command;
  const json::Value& r = c["repeat"];
  std::string before = r["before"].get<std::string>();
  std::string after = r["after"].get<std::string>();
  if (r.contains("pad")) {
    std::string pad = Repeat(r["pad"][0].get<std::string>(), r["pad"][1].get<size_t>());
    for (std::string* s : {&before, &after}) {
      if (size_t at = s->find("{pad}"); at != std::string::npos) s->replace(at, 5, pad);
    }
  }
  size_t times = r["times"].get<size_t>();
  return Repeat(before, times) + command + Repeat(after, times);
}

// Rows with "refused" must be refused with a reason holding that text;
// MatchBlockedCommand then answers the first pattern that is not blank.
TEST(MatchBlockedCommand, CasesFromTable) {
  std::ifstream in(std::string(KESTROVA_TESTDATA_DIR) + "/matcher_cases.json");
  ASSERT_TRUE(in) << "matcher_cases.json missing";
  json::Value cases = json::Value::parse(in);
  ASSERT_GT(cases.size(), 40u);
  for (const auto& c : cases) {
    std::vector<std::string> patterns = c["patterns"].get<std::vector<std::string>>();
    std::string command = CommandOf(c);
    std::string want = c["want"].is_null() ? "" : c["want"].get<std::string>();
    std::string shown = command.size() > 200 ? command.substr(0, 200) + "..." : command;
    auto checked = CheckBlockedCommand(command, patterns);
    if (c.contains("refused")) {
      ASSERT_FALSE(checked.has_value()) << "not refused: " << shown;
      EXPECT_THAT(checked.error().Message(), HasSubstr(c["refused"].get<std::string>())) << shown;
      auto first_not_blank = std::find_if(
          patterns.begin(), patterns.end(),
          [](const std::string& p) { return p.find_first_not_of(" \t") != std::string::npos; });
      ASSERT_NE(first_not_blank, patterns.end()) << shown;
      EXPECT_EQ(MatchBlockedCommand(command, patterns), *first_not_blank) << shown;
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << shown << ": " << checked.error().Message();
    EXPECT_EQ(checked->pattern, want)
        << "command: " << shown << "\npatterns: " << c["patterns"].dump();
  }
}

std::vector<std::string> Commands(std::string_view line) {
  auto r = SimpleCommands(line);
  EXPECT_TRUE(r.has_value()) << line << ": " << r.error().Message();
  return r.value_or(std::vector<std::string>{});
}

TEST(SimpleCommands, OrderThroughWrappersAndFind) {
  EXPECT_THAT(Commands("sudo bash -c 'rm x'"),
              ElementsAre("sudo bash -c rm x", "bash -c rm x", "rm x"));
  EXPECT_THAT(Commands("find . -exec rm {} + -exec ls {} \\;"),
              ElementsAre("find . -exec rm {} + -exec ls {} ;", "rm {}", "ls {}"));
  // Each separator character cuts alone, but a redirection keeps its "&".
  EXPECT_THAT(Commands("echo a 2>&1 b"), ElementsAre("echo a 2>&1 b"));
  // Commands first, then substitution bodies, then the coarse split when
  // something was left open.
  EXPECT_THAT(Commands("a $(b) `c"), ElementsAre("a $(b) `c`", "b", "c", "a", "b", "c"));
}

TEST(SimpleCommands, EnvSplitStringAndInlineOptions) {
  EXPECT_THAT(Commands("env -S'rm x' ls"), ElementsAre("env -Srm x ls", "rm x", "ls"));
  EXPECT_THAT(Commands("env --split='rm x' ls"), ElementsAre("env --split=rm x ls", "rm x", "ls"));
  EXPECT_THAT(Commands("sudo -uroot --chdir=/ ls"), ElementsAre("sudo -uroot --chdir=/ ls", "ls"));
  EXPECT_THAT(Commands("X=1 Y=2 ls"), ElementsAre("ls"));
  EXPECT_THAT(Commands("1X=1 ls"), ElementsAre("1X=1 ls"));
}

TEST(SimpleCommands, BaseNames) {
  EXPECT_THAT(Commands("/usr/bin/ x"), ElementsAre("bin x"));
  EXPECT_THAT(Commands("/// x"), ElementsAre("/ x"));
  EXPECT_THAT(Commands("'' x"), ElementsAre(". x"));
}

// The output of a substitution in a command name is unknown text ("…"): what
// precedes it after the last known "/" is dropped, since the output may hold
// a "/" itself, and the words after it are read as a wrapped command too.
TEST(SimpleCommands, SubstitutionInTheCommandName) {
  EXPECT_THAT(Commands("$()rm -rf /"), ElementsAre("\u2026rm -rf /"));
  EXPECT_THAT(Commands("/opt/$(x)/bin/tool a"), ElementsAre("tool a", "x"));
  EXPECT_THAT(Commands("/opt/a$(x)b c"), ElementsAre("\u2026b c", "x"));
  EXPECT_THAT(Commands("$(x)do -u root rm a"), ElementsAre("\u2026do -u root rm a", "rm a", "x"));
  // A name that is nothing but output could be eval or any wrapper; blanks
  // inside the substitution do not make the name read again.
  EXPECT_THAT(Commands("\"$(echo a b)\" c"), ElementsAre("\u2026 c", "c", "c", "echo a b"));
}

TEST(SimpleCommands, InvalidUtf8ReadsAsReplacement) {
  EXPECT_THAT(Commands("echo \xff"), ElementsAre("echo \xEF\xBF\xBD"));
}

TEST(SimpleCommands, SubstitutionEndsWhereTheShellEndsIt) {
  EXPECT_THAT(Commands("echo \"$(echo ')'; rm a)\" b"),
              ElementsAre("echo $(echo ')'; rm a) b", "echo )", "rm a"));
  EXPECT_THAT(Commands("echo $(case z in (z) echo;; y) rm a;; esac) b"),
              ElementsAre("echo $(case z in (z) echo;; y) rm a;; esac) b", "case z in", "z", "echo",
                          "y", "rm a", "esac"));
  EXPECT_THAT(Commands("echo \"$(echo \")\")\" b"), ElementsAre("echo $(echo \")\") b", "echo )"));
  // Escaped back-quotes nest a substitution in a back-quoted one.
  EXPECT_THAT(Commands("echo `echo \\`date\\`` b"),
              ElementsAre("echo `echo \\`date\\`` b", "echo `date`", "date"));
}

TEST(SimpleCommands, NestingPastTheDepthSplitsCoarsely) {
  std::string parens(5000, '(');
  EXPECT_EQ(MatchBlockedCommand("$" + parens + "rm x", {"rm:*"}), "rm:*");
  std::string line = "rm x";
  for (int i = 0; i < 9; ++i) line = "echo \"$(" + line + ")\"";
  EXPECT_EQ(MatchBlockedCommand(line, {"rm:*"}), "rm:*");
}

// The limits that keep a walk linear: each refuses with its own reason, and
// the inputs are large enough that walking them unbounded would take minutes
// or exhaust the stack.
TEST(CheckBlockedCommand, LimitsRefuseWithTheirReason) {
  auto nested = CheckBlockedCommand(Repeat("eval ", 500) + "rm -rf /", {"rm:*"});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "command line nested more than 16 levels deep");

  auto work = CheckBlockedCommand(Repeat("sudo ", 200000) + "rm -rf /", {"rm:*"});
  ASSERT_FALSE(work.has_value());
  EXPECT_EQ(work.error().Message(),
            "command line needs too much work to check (more than 32 steps per byte)");

  std::string big(kMaxCommandLineBytes + 1, 'x');
  auto size = CheckBlockedCommand(big, {"rm:*"});
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().Message(), "command line is longer than 1 MiB (1048577 bytes)");
  EXPECT_FALSE(SimpleCommands(big).has_value());
  // An empty list, or one of blank patterns, denies nothing, whatever the
  // line; a refused line answers the first pattern that is not blank.
  ASSERT_OK_AND_ASSIGN(BlockedMatch none, CheckBlockedCommand(big, {}));
  EXPECT_EQ(none.pattern, "");
  ASSERT_OK_AND_ASSIGN(BlockedMatch blank, CheckBlockedCommand(big, {"", " \t"}));
  EXPECT_EQ(blank.pattern, "");
  EXPECT_EQ(MatchBlockedCommand(big, {"", " \t", "rm:*", "ls:*"}), "rm:*");
}

// Lines near the size limit whose work grows with nesting are walked whole,
// without reaching the work limit.
TEST(CheckBlockedCommand, LargeLinesAreWalkedWhole) {
  // A substitution glued to the name, opened half a million times.
  EXPECT_OK(SimpleCommands(Repeat("$(", 500000)));
  // A command name holding blanks only inside substitutions nested ten deep.
  std::string pad = Repeat("x", 100000);
  std::string line = "rm -rf /";
  for (int i = 0; i < 10; ++i) line = "$(echo " + line + " " + pad + ")";
  EXPECT_OK(SimpleCommands(line));
  // A 1 MiB script behind wrappers and a shell.
  std::string script = Repeat("echo a; ", (kMaxCommandLineBytes - 64) / 8);
  ASSERT_OK_AND_ASSIGN(
      BlockedMatch m,
      CheckBlockedCommand("sudo env A=1 nice bash -c '" + script + "rm x'", {"rm:*"}));
  EXPECT_EQ(m.pattern, "rm:*");
}

// A folder of scripts for a shell to be given: the working folder holds
// deny.sh (runs rm) and ok.sh (runs nothing denied), nested.sh sources
// deny.sh, loop.sh sources itself, big.sh is past the size limit and fifo is
// a named pipe; bin/ on the search path holds onpath.sh (runs rm).
class ScriptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path d = dir_.Path();
    testing_::WriteFile(d / "deny.sh", "#!/bin/sh\nls\nrm -rf build\n");
    testing_::WriteFile(d / "ok.sh", "ls -la\necho rm\n");
    testing_::WriteFile(d / "nested.sh", "echo a\n. ./deny.sh\n");
    testing_::WriteFile(d / "loop.sh", ". ./loop.sh\n");
    testing_::WriteFile(d / "big.sh", std::string(kMaxScriptBytes, '#') + "\nrm x\n");
    fs::create_directories(d / "bin");
    testing_::WriteFile(d / "bin" / "onpath.sh", "rm x\n");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    lookup_ = {.working_dir = d.string(), .path = {(d / "bin").string()}};
  }
  testing_::TempDir dir_;
  ScriptLookup lookup_;
};

// Each script given to a shell, sourced or redirected to one is read and
// checked; one that cannot be read refuses the line with the reason.
TEST_F(ScriptFiles, AreReadAndChecked) {
  struct Case {
    std::string line;
    std::string want;     // the matched pattern, when not refused
    std::string refused;  // a part of the refusal's reason
  };
  std::string abs = dir_.Path().string();
  const Case cases[] = {
      {.line = "sh deny.sh", .want = "rm:*"},
      {.line = "bash -x -o posix ./deny.sh arg", .want = "rm:*"},
      {.line = "sudo -u root dash -- deny.sh", .want = "rm:*"},
      {.line = ". deny.sh", .want = "rm:*"},
      {.line = "source ./deny.sh", .want = "rm:*"},
      {.line = "sh " + abs + "/deny.sh", .want = "rm:*"},
      {.line = "sh < deny.sh", .want = "rm:*"},
      {.line = "<deny.sh bash", .want = "rm:*"},
      {.line = "sh nested.sh", .want = "rm:*"},
      {.line = ". onpath.sh", .want = "rm:*"},
      {.line = "bash onpath.sh", .want = "rm:*"},
      {.line = "sh ok.sh", .want = ""},
      {.line = ". ok.sh; bash -e ok.sh; sh < ok.sh", .want = ""},
      {.line = "sh -c 'echo deny.sh'", .want = ""},
      {.line = "sh missing.sh", .refused = "the script \"missing.sh\" cannot be found"},
      {.line = ". missing.sh", .refused = "cannot be found"},
      {.line = "sh < missing.sh", .refused = "cannot be found"},
      {.line = "sh big.sh", .refused = "larger than 1 MiB"},
      {.line = "sh fifo", .refused = "not a regular file"},
      {.line = "sh bin", .refused = "not a regular file"},
      {.line = "sh /dev/stdin", .refused = "standard input"},
      {.line = "sh loop.sh", .refused = "nested more than 16 levels"},
      {.line = "sh $(echo deny).sh", .refused = "named by a command substitution"},
      {.line = Repeat(". ok.sh; ", 33), .refused = "runs more than 32 scripts"},
      {.line = "sh ok.sh; cd bin", .want = ""},
      {.line = "cd bin && sh ok.sh", .refused = "changes folder before it runs the script"},
      {.line = "(pushd bin; . ok.sh)", .refused = "changes folder"},
      {.line = "command cd bin; echo $(sh ok.sh)", .refused = "changes folder"},
      {.line = "env -C bin sh ok.sh", .refused = "changes folder"},
      {.line = "sudo --chdir=bin sh ok.sh", .refused = "changes folder"},
      {.line = "unshare -R / sh " + abs + "/ok.sh", .refused = "changes folder"},
      {.line = "unshare -wbin sh ok.sh", .refused = "changes folder"},
  };
  for (const Case& c : cases) {
    auto checked = CheckBlockedCommand(c.line, {"rm:*"}, lookup_);
    if (!c.refused.empty()) {
      ASSERT_FALSE(checked.has_value()) << "not refused: " << c.line;
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.refused)) << c.line;
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << c.line << ": " << checked.error().Message();
    EXPECT_EQ(checked->pattern, c.want) << c.line;
  }
}

// Without a known working folder only a script named by an absolute path
// can be found; nothing denied, nothing is read.
TEST_F(ScriptFiles, NeedAWorkingFolderUnlessAbsolute) {
  auto relative = CheckBlockedCommand("sh ok.sh", {"rm:*"});
  ASSERT_FALSE(relative.has_value());
  EXPECT_THAT(relative.error().Message(), HasSubstr("relative to an unknown working folder"));
  ASSERT_OK_AND_ASSIGN(BlockedMatch absolute,
                       CheckBlockedCommand("sh " + dir_.Path().string() + "/deny.sh", {"rm:*"}));
  EXPECT_EQ(absolute.pattern, "rm:*");
  ASSERT_OK_AND_ASSIGN(BlockedMatch none, CheckBlockedCommand("sh missing.sh", {}));
  EXPECT_EQ(none.pattern, "");
}

TEST(ScriptLookupFor, ExpandsLikeTheProvider) {
  testing_::TempDir home;
  testing_::ScopedEnv env({{"HOME", home.Path().string()}, {"PATH", "/a/bin::/b"}});
  ScriptLookup dflt = ScriptLookupFor("");
  EXPECT_EQ(dflt.working_dir, home.Path().lexically_normal().string());
  EXPECT_THAT(dflt.path, ElementsAre("/a/bin", "", "/b"));
  EXPECT_EQ(ScriptLookupFor("~/p/q").working_dir, (home.Path() / "p/q").string());
  EXPECT_EQ(ScriptLookupFor("/srv/x/../y").working_dir, "/srv/y");
  EXPECT_EQ(ScriptLookupFor("rel").working_dir, (fs::current_path() / "rel").string());
}

TEST(BlockedCommandRefusal, SaysWhy) {
  EXPECT_EQ(BlockedCommandRefusal("ls", {"rm:*"}), "");
  EXPECT_EQ(BlockedCommandRefusal("rm x", {"rm:*"}), BlockedCommandError("rm:*"));
  EXPECT_EQ(BlockedCommandRefusal("$(which python) x", {"rm:*"}),
            BlockedCommandError("rm:*") +
                " The command's name comes from a command substitution's output, which could "
                "be the denied command.");
  EXPECT_EQ(BlockedCommandRefusal(Repeat("eval ", 100) + "ls", {"rm:*"}),
            "This command is blocked: Kestrova could not check it against your organization's "
            "denied commands (command line nested more than 16 levels deep). Do not work around "
            "the check; split the work into simpler commands, or ask an admin if it is needed.");
}

TEST(BlockedCommandError, QuotesPattern) {
  EXPECT_EQ(BlockedCommandError("rm \"x\":*"),
            "This command is blocked by your organization's Kestrova launch profile (denied "
            "pattern \"rm \\\"x\\\":*\"). Do not retry it or work around it; tell the user the "
            "command is blocked and ask an admin if it is needed.");
}

}  // namespace
}  // namespace kestrova::embedded::shell
