#include "internal/embedded/shell/blocked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::embedded::shell {
namespace {

using ::testing::ElementsAre;

TEST(MatchBlockedCommand, CasesFromTable) {
  std::ifstream in(std::string(KESTROVA_TESTDATA_DIR) + "/matcher_cases.json");
  ASSERT_TRUE(in) << "matcher_cases.json missing";
  nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_GT(cases.size(), 40u);
  for (const auto& c : cases) {
    std::vector<std::string> patterns = c["patterns"].get<std::vector<std::string>>();
    std::string command = c["command"].get<std::string>();
    std::string want = c["want"].is_null() ? "" : c["want"].get<std::string>();
    EXPECT_EQ(MatchBlockedCommand(command, patterns), want)
        << "command: " << command << "\npatterns: " << c["patterns"].dump();
  }
}

TEST(SimpleCommands, OrderThroughWrappersAndFind) {
  EXPECT_THAT(SimpleCommands("sudo bash -c 'rm x'"),
              ElementsAre("sudo bash -c rm x", "bash -c rm x", "rm x"));
  EXPECT_THAT(SimpleCommands("find . -exec rm {} + -exec ls {} \\;"),
              ElementsAre("find . -exec rm {} + -exec ls {} ;", "rm {}", "ls {}"));
  // Each separator character cuts alone, but a redirection keeps its "&".
  EXPECT_THAT(SimpleCommands("echo a 2>&1 b"), ElementsAre("echo a 2>&1 b"));
  // Commands first, then substitution bodies, then the coarse split when
  // something was left open.
  EXPECT_THAT(SimpleCommands("a $(b) `c"), ElementsAre("a $(b) `c`", "b", "c", "a", "b", "c"));
}

TEST(SimpleCommands, EnvSplitStringAndInlineOptions) {
  EXPECT_THAT(SimpleCommands("env -S'rm x' ls"),
              ElementsAre("env -Srm x ls", "rm x", "ls"));
  EXPECT_THAT(SimpleCommands("sudo -uroot --chdir=/ ls"),
              ElementsAre("sudo -uroot --chdir=/ ls", "ls"));
  EXPECT_THAT(SimpleCommands("X=1 Y=2 ls"), ElementsAre("ls"));
  EXPECT_THAT(SimpleCommands("1X=1 ls"), ElementsAre("1X=1 ls"));
}

TEST(SimpleCommands, BaseNames) {
  EXPECT_THAT(SimpleCommands("/usr/bin/ x"), ElementsAre("bin x"));
  EXPECT_THAT(SimpleCommands("/// x"), ElementsAre("/ x"));
  EXPECT_THAT(SimpleCommands("'' x"), ElementsAre(". x"));
}

TEST(SimpleCommands, InvalidUtf8ReadsAsReplacement) {
  EXPECT_THAT(SimpleCommands("echo \xff"), ElementsAre("echo \xEF\xBF\xBD"));
}

TEST(SimpleCommands, DeepNestingEnds) {
  std::string line = "rm x";
  for (int i = 0; i < 200; ++i) line = (i % 2 ? "eval " : "nohup ") + line;
  EXPECT_EQ(MatchBlockedCommand(line, {"rm:*"}), "rm:*");
  std::string parens(5000, '(');
  EXPECT_EQ(MatchBlockedCommand("$" + parens + "rm x", {"rm:*"}), "rm:*");
}

TEST(BlockedCommandError, QuotesPattern) {
  EXPECT_EQ(BlockedCommandError("rm \"x\":*"),
            "This command is blocked by your organization's Kestrova launch profile (denied "
            "pattern \"rm \\\"x\\\":*\"). Do not retry it or work around it; tell the user the "
            "command is blocked and ask an admin if it is needed.");
}

}  // namespace
}  // namespace kestrova::embedded::shell
