#include "cli/run/kilo_args.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::run {
namespace {

namespace fs = std::filesystem;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;

struct ArgsCase {
  std::vector<std::string> args;
  std::string error;  // "" when accepted
  std::string subcommand;
  std::string project;
};

TEST(ParseKiloArgs, Table) {
  const std::string dir_refused = "kilo option \"--dir\" is unavailable in governed mode";
  const std::vector<ArgsCase> cases = {
      {{"--dir", "/x"}, dir_refused},
      {{"--dir=/x"}, dir_refused},
      {{" --dir "}, dir_refused},
      {{"--attach", "http://h"}, "kilo option \"--attach\" is unavailable in governed mode"},
      {{"--worktree"}, "kilo option \"--worktree\" is unavailable in governed mode"},
      // A short option of no letters is nothing kilo knows.
      {{"-=x"}, "kilo option \"-=x\" is unavailable in governed mode"},
      // The model name is the option's value, not a subcommand.
      {{"--model", "gpt-5", "run"}, "", "run"},
      {{"-m", "serve", "run", "hi"}, "", "run"},
      {{"run", "say hi to serve"}, "", "run"},
      // A later positional is never inspected, but options after it are.
      {{"run", "auth"}, "", "run"},
      {{"run", "hi", "--dir", "/x"}, dir_refused},
      {{"serve"},
       "kilo subcommand \"serve\" is unavailable in governed mode (only `run` and the "
       "interactive default are supported; pass a project directory as ./serve)"},
      {{"auth"},
       "kilo subcommand \"auth\" is unavailable in governed mode (only `run` and the "
       "interactive default are supported; pass a project directory as ./auth)"},
      {{"./serve"}, "", "", "./serve"},
      {{"~/proj"}, "", "", "~/proj"},
      {{"sub/dir"}, "", "", "sub/dir"},
      {{"--", "--dir", "/x", "serve"}, ""},
      {{"run", "--", "--attach"}, "", "run"},
      {{}, ""},
      // Never a word beginning with "-" as a value: --dir is seen.
      {{"run", "--model", "--dir", "/x", "hi"}, dir_refused},
      {{"--model", "--worktree"}, "kilo option \"--worktree\" is unavailable in governed mode"},
      {{"--model=x", "--dir"}, dir_refused},
      // --auto would lift the governed "ask" rules.
      {{"--auto"}, "kilo option \"--auto\" is unavailable in governed mode"},
      {{"run", "--auto=true", "hi"}, "kilo option \"--auto\" is unavailable in governed mode"},
      {{"--no-dir"}, dir_refused},
      // An option Kilo would read in a way not modelled here is refused.
      {{"--bogus", "./x"}, "kilo option \"--bogus\" is unavailable in governed mode"},
      {{"-x"}, "kilo option \"-x\" is unavailable in governed mode"},
      {{"-m5", "run"}, "kilo option \"-m5\" is unavailable in governed mode"},
      // The camelCase spelling is the same option: its value is not the
      // project, and the word after it is what Kilo takes.
      {{"--mdnsDomain", "./x", "sub/dir"}, "", "", "sub/dir"},
      {{"--mdnsDomain", "./x", "daemon", "start"},
       "kilo subcommand \"daemon\" is unavailable in governed mode (only `run` and the "
       "interactive default are supported; pass a project directory as ./daemon)"},
      // A cluster of short options: the last one takes the next word.
      {{"-cm", "x", "daemon"},
       "kilo subcommand \"daemon\" is unavailable in governed mode (only `run` and the "
       "interactive default are supported; pass a project directory as ./daemon)"},
      {{"-cm", "x", "run", "hi"}, "", "run"},
      {{"-m=x", "run"}, "", "run"},
      // Kilo picks the subcommand knowing only its global options, so a
      // boolean of the interactive default hides "run" there, and then takes
      // it as the project folder.
      {{"--mdns", "run"},
       "kilo subcommand \"run\" is unavailable in governed mode (only `run` and the "
       "interactive default are supported; pass a project directory as ./run)"},
      {{"-c", "./a"}, "", "", "./a"},
      {{"--print-logs", "./a"}, "", "", "./a"},
      {{"--mdns", "true", "./a"}, "", "", "./a"},
      {{"--no-replay", "./a"}, "", "", "./a"},
      {{"run", "-f", "a.txt", "--share", "msg"}, "", "run"},
      // Kilo does not trim: a padded word is no subcommand of its.
      {{" run"},
       "kilo subcommand \" run\" is unavailable in governed mode (only `run` and the "
       "interactive default are supported; pass a project directory as ./ run)"},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseKiloArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_FALSE(validateKiloArgs(c.args).has_value());
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->subcommand, c.subcommand);
    EXPECT_EQ(got->project, c.project);
  }
}

TEST(KiloConfigPaths, HomeList) {
  const std::vector<std::string>& home = kiloHomeConfigPaths();
  ASSERT_EQ(home.size(), 36u);
  EXPECT_EQ(home[0], ".kilocodemodes");
  EXPECT_EQ(home[1], ".kilo/kilo.json");
  EXPECT_EQ(home[15], ".kilo/tool");
  EXPECT_EQ(home[17], ".kilocode/kilo.json");
  EXPECT_EQ(home[32], ".kilocode/tools");
  EXPECT_EQ(home[33], ".kilocode/cli/global/settings/custom_modes.yaml");
  EXPECT_EQ(home[34],
            ".config/Code/User/globalStorage/kilocode.kilo-code/settings/custom_modes.yaml");
  EXPECT_EQ(home[35], ".config/Code/User/globalStorage/kilocode.kilo-code/workflows");
  // Kilo Code in VS Code also loads the old extension's MCP settings.
  const std::vector<std::string>& vscode = kiloVSCodeHomeConfigPaths();
  ASSERT_EQ(vscode.size(), home.size() + 1);
  EXPECT_EQ(vscode.back(),
            ".config/Code/User/globalStorage/kilocode.kilo-code/settings/mcp_settings.json");
}

class KiloConfigTree : public ::testing::Test {
 protected:
  KiloConfigTree()
      : root_(fs::canonical(tmp_.Path())), home_(root_ / "home"), env_({{"HOME", home_.string()}}) {
    fs::create_directories(home_);
  }
  void MakeGitDir(const fs::path& dir) {
    fs::create_directories(dir / ".git");
    WriteFile(dir / ".git" / "HEAD", "ref: refs/heads/main\n");
  }
  TempDir tmp_;
  fs::path root_;
  fs::path home_;
  ScopedEnv env_;
};

std::string projectRefusal(const fs::path& p) {
  return "Kilo project configuration " + p.string() +
         " is unavailable in governed mode because Kilo loads it even with project "
         "configuration disabled and it could add MCP servers, modes, commands or instructions "
         "outside Kestrova's control; remove or move it";
}

TEST_F(KiloConfigTree, ParentInsideGitWorkTreeIsRefused) {
  const fs::path repo = root_ / "repo";
  MakeGitDir(repo);
  fs::create_directories(repo / "sub" / "ws");
  WriteFile(repo / "sub" / ".kilo" / "mcp.json", "{}");
  auto st = rejectKiloProjectConfig((repo / "sub" / "ws").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), projectRefusal(repo / "sub" / ".kilo" / "mcp.json"));

  // The same file above a workspace that is its own Git root is not Kilo's.
  MakeGitDir(repo / "sub" / "ws");
  EXPECT_OK(rejectKiloProjectConfig((repo / "sub" / "ws").string()));
  auto root = kiloProjectWalkRoot((repo / "sub" / "ws").string());
  ASSERT_OK(root);
  EXPECT_EQ(*root, (repo / "sub" / "ws").string());
}

TEST_F(KiloConfigTree, GitFileStopsTheWalk) {
  const fs::path ws = root_ / "outer" / "wt";
  fs::create_directories(ws);
  WriteFile(ws / ".git", "gitdir: /elsewhere\n");
  WriteFile(root_ / "outer" / ".kilocodemodes", "x");
  auto root = kiloProjectWalkRoot(ws.string());
  ASSERT_OK(root);
  EXPECT_EQ(*root, ws.string());
  EXPECT_OK(rejectKiloProjectConfig(ws.string()));
  // A ".git" folder without HEAD is no work tree: the walk goes on.
  fs::remove(ws / ".git");
  fs::create_directories(ws / ".git");
  EXPECT_FALSE(rejectKiloProjectConfig(ws.string()).has_value());
}

TEST_F(KiloConfigTree, OutsideGitEveryParentIsInspected) {
  const fs::path ws = root_ / "a" / "b" / "c";
  fs::create_directories(ws);
  fs::create_directories(root_ / ".kilocode" / "workflows");
  auto st = rejectKiloProjectConfig(ws.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), projectRefusal(root_ / ".kilocode" / "workflows"));
  auto root = kiloProjectWalkRoot(ws.string());
  ASSERT_OK(root);
  // The temporary folder lies in no Git work tree.
  EXPECT_EQ(*root, "/");
}

TEST_F(KiloConfigTree, RulesEntriesOfKilocode) {
  const fs::path ws = home_ / "ws";
  MakeGitDir(ws);
  WriteFile(ws / ".kilocode" / "rules-code", "be nice");
  WriteFile(ws / ".kilocode" / "rules-arch", "be nice");
  auto st = rejectKiloProjectConfig(ws.string());
  ASSERT_FALSE(st.has_value());
  // The first in name order.
  EXPECT_EQ(st.error().Message(),
            "Kilo project configuration " + (ws / ".kilocode" / "rules-arch").string() +
                " is unavailable in governed mode because Kilo loads it even with project "
                "configuration disabled and it could add instructions outside Kestrova's control; "
                "remove or move it");
  fs::remove_all(ws / ".kilocode");

  // In the home folder only the project walk looks for them: reached from a
  // workspace below home outside Git, not by the home check itself.
  WriteFile(home_ / ".kilocode" / "rules-code", "x");
  EXPECT_OK(rejectKiloHomeConfig());
  EXPECT_OK(preflightKiloWorkspace({}, ws.string()));
  fs::create_directories(home_ / "plain");
  auto walk = preflightKiloWorkspace({}, (home_ / "plain").string());
  ASSERT_FALSE(walk.has_value());
  EXPECT_NE(walk.error().Message().find(home_ / ".kilocode" / "rules-code"), std::string::npos);
}

TEST_F(KiloConfigTree, HomeDanglingLinkIsRefused) {
  ASSERT_EQ(::symlink("/nonexistent/modes", (home_ / ".kilocodemodes").c_str()), 0);
  auto st = rejectKiloHomeConfig();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "Kilo home folder configuration " + (home_ / ".kilocodemodes").string() +
                " is unavailable in governed mode because Kilo loads it even with project "
                "configuration disabled and it could add MCP servers, modes, commands or "
                "instructions outside Kestrova's control; remove or move it");
  fs::remove(home_ / ".kilocodemodes");
  WriteFile(home_ / ".kilocode" / "plugins" / "p.js", "");
  EXPECT_FALSE(rejectKiloHomeConfig().has_value());
}

TEST_F(KiloConfigTree, PreflightChecksTheProjectFolderOfTheArguments) {
  const fs::path ws = root_ / "ws";
  MakeGitDir(ws);
  const fs::path other = root_ / "other";
  MakeGitDir(other);
  WriteFile(other / ".kilocoderules", "x");
  EXPECT_OK(preflightKiloWorkspace({"run", "hi"}, ws.string()));
  auto st = preflightKiloWorkspace({"../other"}, ws.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), projectRefusal(other / ".kilocoderules"));
  // "~" stands for the home folder.
  MakeGitDir(home_ / "p");
  WriteFile(home_ / "p" / ".kilo" / "rules", "x");
  EXPECT_FALSE(preflightKiloWorkspace({"~/p"}, ws.string()).has_value());
  // Every folder Kilo's parser may start in is checked: the value of an
  // option Kilo knows in camelCase is not one of them.
  EXPECT_OK(preflightKiloWorkspace({"--mdnsDomain", "../other", "."}, ws.string()));
  auto camel = preflightKiloWorkspace({"--mdnsDomain", ".", "../other"}, ws.string());
  ASSERT_FALSE(camel.has_value());
  EXPECT_EQ(camel.error().Message(), projectRefusal(other / ".kilocoderules"));
  // A refused option ends the check first.
  auto opt = preflightKiloWorkspace({"--dir", "/"}, ws.string());
  ASSERT_FALSE(opt.has_value());
  EXPECT_EQ(opt.error().Message(), "kilo option \"--dir\" is unavailable in governed mode");
}

}  // namespace
}  // namespace kestrova::cli::run
