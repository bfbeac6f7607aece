/*
 * Checks shell completion at two levels. The first tests run a fresh example command tree
 * in-process and compare the words and closing directive it prints. The later ones start real
 * shells, which load the generated scripts and call the example program through a link on PATH, so
 * the script and the program's answer are tested together. Both levels compare whole output, so a
 * changed command, option or description in the example tree changes the expected text here too.
 */
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/cmdline/command.h"
#include "lib/cmdline/testdata/example_tree.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::cmdline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

std::string Complete(const Args& words) {
  // Declared before root, so they are destroyed after it and the pointers handed to the tree stay
  // valid for its whole life.
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  Args args = {"__completeNoDesc"};
  args.insert(args.end(), words.begin(), words.end());
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
  // returns a string.
  EXPECT_TRUE(root->Execute(args).has_value()) << err.str();
  return out.str();
}

TEST(Complete, Answers) {
  // The last word is the one being typed, and "" means a new word has just begun. The answer ends
  // in a directive: ":4" tells the shell not to offer file names, ":0" leaves it free to. So
  // {"de"} gives a bare ":4": nothing visible matches, and files are not wanted either.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"au"}, "auth\n:4\n"},
      // Hidden commands (desktop-session, the credential helper) are absent.
      {{""}, "auth\ncompletion\nhelp\nlicenses\nmanifest\nrun\ntools\nversion\n:4\n"},
      {{"de"}, ":4\n"},
      {{"--env", "dev", "auth", ""}, "login\nstatus\n:4\n"},
      // --stdio belongs to the root alone: no subcommand would accept it.
      {{"--stdio", ""}, ":0\n"},
      {{"--stdio", "--de"}, "--debug\n:4\n"},
      {{"--debug", "a"}, "auth\n:4\n"},
      {{"-v", "tools", "d"}, "describe\n:4\n"},
      {{"completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n"},
      {{"help", "t"}, "tools\n:4\n"},
      {{"help", "auth", "l"}, "login\n:4\n"},
      {{"run", ""}, "claude\ncodex\n:4\n"},
      {{"run", "claude", ""}, ":0\n"},
      // Option names: own, then inherited; hidden ones and given ones left out.
      {{"run", "--re"}, "--resume\n:4\n"},
      {{"run", "--pro"}, ":4\n"},
      {{"run", "--new", "--n"}, ":4\n"},
      {{"run", "--tag", "a", "--ta"}, "--tag\n:4\n"},
      {{"run", "-"},
       "--arg\n--continue\n-c\n--count\n-n\n--help\n-h\n--new\n--resume\n--tag\n--timeout\n"
       "--workspace\n--debug\n--env\n--verbose\n-v\n:4\n"},
      {{"auth", "login", "--"}, "--help\n--no-browser\n--debug\n--env\n--verbose\n:4\n"},
      {{"--st"}, "--stdio\n:4\n"},
      {{"auth", "--st"}, ":4\n"},
      // An option's value: the shell's own file completion.
      {{"run", "--resume", ""}, ":0\n"},
      {{"run", "--workspace=s"}, ":0\n"},
      {{"run", "-n="}, ":0\n"},
      {{"run", "-n=3"}, ":0\n"},
      {{"run", "claude", "--", "-"}, ":0\n"},
      // exec takes its options before its first argument only.
      {{"tools", "exec", "-"}, "--help\n-h\n--debug\n--env\n--verbose\n-v\n:4\n"},
      {{"tools", "exec", "x", "-"}, ":0\n"},
      {{"tools", "exec", "-v", "x", "--"}, ":0\n"},
  };
  for (const auto& [words, want] : cases) {
    EXPECT_EQ(Complete(words), want) << ::testing::PrintToString(words);
  }
}

TEST(Complete, DescriptionsAndDirectiveLine) {
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  // Unlike __completeNoDesc, this request puts a tab and the description after the candidate. The
  // directive goes to stdout as a number for the script and to stderr in words for a person.
  ASSERT_TRUE(root->Execute({"__complete", "auth", "s"}).has_value());
  EXPECT_EQ(out.str(), "status\tShow authentication status\n:4\n");
  EXPECT_EQ(err.str(), "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
}

TEST(Complete, UnknownShell) {
  // A shell name with no script is reported as an error result, not as an empty script.
  EXPECT_FALSE(CompletionScript("tcsh", "kestrova", true).has_value());
}

// Runs `script` with `shell`, the example program on PATH as "kestrova".
class ShellTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the link and its directory are fresh every time.
  void SetUp() override { fs::create_symlink(KESTROVA_CMDLINE_EXAMPLE, dir_.Path() / "kestrova"); }
  std::string RunShell(const std::string& shell, const std::string& script) {
    fs::path file = dir_.Path() / "script";
    const std::string d = dir_.Path().string();
    // fish does not share the export syntax of bash and zsh, so it gets its own line. The
    // temporary directory goes first on PATH to win over an installed program of the same name.
    std::string prelude = shell == "fish" ? "set -gx PATH '" + d + "' $PATH\n"
                                          : "export PATH='" + d + "':\"$PATH\"\n";
    // Changing directory keeps files a script writes, such as s.out, inside the temporary
    // directory. Exit status 9 marks a failed setup step.
    WriteFile(file, prelude + "cd '" + d + "' || exit 9\n" + script);
    // stderr is merged into the output, so a shell warning makes the exact comparisons fail
    // instead of passing unseen.
    std::string cmd = shell + " " + file.string() + " 2>&1";
    lib::testing::CommandRun run = lib::testing::RunCommand(cmd);
    status_ = run.status;
    return run.out;
  }
  bool Have(const std::string& shell) {
    return std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) == 0;
  }
  TempDir dir_;
  // Stays -1 until RunShell has run a script.
  int status_ = -1;
};

// Completion as bash runs it: the script sourced from the program, the
// function called with the words bash would give it.
TEST_F(ShellTest, BashCompletesThroughTheProgram) {
  // try() rebuilds bash's completion variables: for kestrova auth "" there are three words and
  // COMP_CWORD is 2. The last call passes "=" as a word of its own because bash by default breaks
  // words there.
  const std::string script = R"SH(
source <(kestrova completion bash) || exit 9
complete -p kestrova
try() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    __start_kestrova
    echo "[$*] -> ${COMPREPLY[*]}"
}
try kestrova au
try kestrova ""
try kestrova auth ""
try kestrova --env dev auth st
try kestrova run --re
try kestrova run ""
try kestrova desk
try kestrova completion b
try kestrova run --workspace = ""
)SH";
  EXPECT_EQ(RunShell("bash", script),
            "complete -o default -F __start_kestrova kestrova\n"
            "[kestrova au] -> auth\n"
            "[kestrova ] -> auth completion help licenses manifest run tools version\n"
            "[kestrova auth ] -> login status\n"
            "[kestrova --env dev auth st] -> status\n"
            "[kestrova run --re] -> --resume\n"
            "[kestrova run ] -> claude codex\n"
            "[kestrova desk] -> \n"
            "[kestrova completion b] -> bash\n"
            "[kestrova run --workspace = ] -> \n");
  EXPECT_EQ(status_, 0);
}

TEST_F(ShellTest, FishCompletesThroughTheProgram) {
  // A missing shell fails this test, while ScriptsParse passes over it.
  ASSERT_TRUE(Have("fish")) << "fish is not installed (scripts/install-deps installs it)";
  const std::string script = R"SH(
kestrova completion fish | source
complete -C"kestrova au"
complete -C"kestrova auth "
complete -C"kestrova run --res"
)SH";
  EXPECT_EQ(RunShell("fish", script),
            "auth\tManage authentication\n"
            "login\tLog in to Kestrova\n"
            "status\tShow authentication status\n"
            "--resume\tResume the session with this id prefix\n");
}

// zsh's completion system needs a terminal; its two entry points are stood
// in for, so the script's own reading of the program's answer is what runs.
TEST_F(ShellTest, ZshScriptReadsTheProgramsAnswer) {
  ASSERT_TRUE(Have("zsh")) << "zsh is not installed (scripts/install-deps installs it)";
  const std::string script = R"SH(
compdef() { print -r -- "compdef $*" }
_describe() { print -rl -- "${(@P)2}" }
_files() { print -r -- "_files $*" }
source <(kestrova completion zsh)
words=(kestrova auth '') CURRENT=3 _kestrova
words=(kestrova run --workspace '') CURRENT=4 _kestrova
words=(kestrova desk) CURRENT=2 _kestrova || print none
)SH";
  EXPECT_EQ(RunShell("zsh", script),
            "compdef _kestrova kestrova\n"
            "login:Log in to Kestrova\n"
            "status:Show authentication status\n"
            "_files \n"
            "none\n");
}

TEST_F(ShellTest, ScriptsParse) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    if (!Have(shell)) continue;
    // With -n the shell parses the script without running it. The && chain prints "parsed" only if
    // both generating and parsing succeed.
    std::string out = RunShell(shell, std::string("kestrova completion ") + shell + " > s.out && " +
                                          shell + " -n s.out && echo parsed\n");
    EXPECT_EQ(out, "parsed\n") << shell;
  }
}

}  // namespace
}  // namespace kestrova::lib::cmdline
