/*
 * Runs whole command lines through an example tree and compares the result, both streams and a log
 * of the callbacks that ran with exact text. Exec builds the tree, runs one command line and
 * returns these as an Outcome; the table tests loop over it. Tests that inspect the tree, the
 * bound option values or the returned error build a tree themselves. Options keep their values
 * after a run, so a tree is not reused for a second command line. The help constants also supply
 * the expected usage texts, cut from "Usage:" on.
 */
#include "lib/cmdline/command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "lib/cmdline/testdata/example_tree.h"

namespace kestrova::lib::cmdline {
namespace {

// Help texts of the example tree: description, Usage, Aliases, Examples,
// Available Commands, Flags, Global Flags and the closing hint.
const char* const kRootHelp =
    "Kestrova CLI — universal tool gateway for AI agents\n"
    "\n"
    "Usage:\n"
    "  kestrova [flags]\n"
    "  kestrova [command]\n"
    "\n"
    "Available Commands:\n"
    "  auth                   Manage authentication\n"
    "  completion             Generate the autocompletion script for the specified shell\n"
    "  help                   Help about any command\n"
    "  licenses               Print the third-party open source licence notices\n"
    "  manifest               Print embedded provider manifest(s) as YAML\n"
    "  run                    Launch an AI agent governed by Kestrova policy\n"
    "  tools                  Search, describe, and call tools through the full gateway\n"
    "  version                Print version\n"
    "\n"
    "Flags:\n"
    "      --client-id string   OAuth client ID for m2m stdio auth (or KESTROVA_CLIENT_ID)\n"
    "      --debug              Verbose remote MCP transport/auth diagnostics\n"
    "      --env string         Environment (prod, dev, local)\n"
    "  -h, --help               help for kestrova\n"
    "      --stdio              Run as stdio MCP server\n"
    "  -v, --verbose            Verbose output\n"
    "\n"
    "Use \"kestrova [command] --help\" for more information about a command.\n";
// Global Flags lists the root's persistent options only. The root's own --stdio and --client-id
// are absent, which agrees with TextsThenUsage, where `auth login --stdio` is an unknown flag.
// There is no closing hint because login has no subcommands.
const char* const kLoginHelp =
    "Log in to Kestrova\n"
    "\n"
    "Usage:\n"
    "  kestrova auth login [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help         help for login\n"
    "      --no-browser   Print the sign-in link instead of opening a browser\n"
    "\n"
    "Global Flags:\n"
    "      --debug        Verbose remote MCP transport/auth diagnostics\n"
    "      --env string   Environment (prod, dev, local)\n"
    "  -v, --verbose      Verbose output\n";
// Options are listed by long name, whatever their shorthand. A default is shown for --timeout and
// --workspace only, quoted for the string and bare for the duration. TextsThenUsage reuses
// everything from "Usage:" on, so a change here alters the expected text of the refusals too.
const char* const kRunHelp =
    "Launch an AI agent governed by Kestrova policy\n"
    "\n"
    "Usage:\n"
    "  kestrova run <claude|codex> [-- client-args...] [flags]\n"
    "\n"
    "Examples:\n"
    "  kestrova run claude -- --model opus\n"
    "\n"
    "Flags:\n"
    "      --arg stringArray    One argument (repeatable)\n"
    "  -c, --continue           Continue the most recent session\n"
    "  -n, --count times        How many times to try\n"
    "  -h, --help               help for run\n"
    "      --new                Start a new session\n"
    "      --resume string      Resume the session with this id prefix\n"
    "      --tag strings        Tags (repeatable or comma-separated)\n"
    "      --timeout duration   How long to wait for the agent (default 30s)\n"
    "      --workspace string   Workspace folder (default \".\")\n"
    "\n"
    "Global Flags:\n"
    "      --debug        Verbose remote MCP transport/auth diagnostics\n"
    "      --env string   Environment (prod, dev, local)\n"
    "  -v, --verbose      Verbose output\n";
// Only the "[command]" usage line appears, whereas the root has a "[flags]" line as well. The name
// column is 11 wide plus a space although "describe" has 8 letters. In kRootHelp it is 22 wide,
// which matches the length of the unlisted command zurare-daduroz-evuridi, so the column there is
// wider than any listed name needs.
const char* const kToolsHelp =
    "Search, describe, and call tools through the full gateway\n"
    "\n"
    "Usage:\n"
    "  kestrova tools [command]\n"
    "\n"
    "Available Commands:\n"
    "  call        Call a tool\n"
    "  describe    Describe a tool\n"
    "  exec        Run a setup command\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tools\n"
    "\n"
    "Global Flags:\n"
    "      --debug        Verbose remote MCP transport/auth diagnostics\n"
    "      --env string   Environment (prod, dev, local)\n"
    "  -v, --verbose      Verbose output\n"
    "\n"
    "Use \"kestrova tools [command] --help\" for more information about a command.\n";
// The case that expects this text types the alias `licences`, yet the usage line shows the
// command's own name. The Aliases line starts with that name too.
const char* const kLicensesHelp =
    "Print the third-party open source licence notices\n"
    "\n"
    "Usage:\n"
    "  kestrova licenses [flags]\n"
    "\n"
    "Aliases:\n"
    "  licenses, licences\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for licenses\n"
    "\n"
    "Global Flags:\n"
    "      --debug        Verbose remote MCP transport/auth diagnostics\n"
    "      --env string   Environment (prod, dev, local)\n"
    "  -v, --verbose      Verbose output\n";

// What one command line left behind. The streams are kept apart, so a test can tell that a text
// went to the right one.
struct Outcome {
  bool ok;
  std::string out;
  std::string err;
  // Log entries in the order they were made, joined by single spaces; empty when no callback ran.
  std::string log;
};

// Runs `args` on a tree of its own, so no option value or log entry carries over from another
// case. `opts` and `log` are declared before the tree because it is given pointers to them and
// must not outlive them.
Outcome Exec(const Args& args) {
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  Status st = root->Execute(args);
  std::string joined;
  // The space goes before every entry but the first, so the expected strings need no trailing
  // space.
  for (const auto& l : log) joined += (joined.empty() ? "" : " ") + l;
  return {st.has_value(), out.str(), err.str(), joined};
}

// Asking for help is a success, and so is naming a group without a subcommand, as `tools` does. In
// `auth login -h extra` help wins over the argument check; without -h the same "extra" is refused
// in TextsThenUsage.
TEST(Help, ByteForByte) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"auth", "login", "--help"}, kLoginHelp},
      {{"help", "auth", "login"}, kLoginHelp},
      {{"auth", "login", "-h", "extra"}, kLoginHelp},
      {{"run", "--help"}, kRunHelp},
      {{"tools"}, kToolsHelp},
      {{"tools", "--help"}, kToolsHelp},
      {{"licences", "--help"}, kLicensesHelp},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = Exec(args);
    EXPECT_TRUE(o.ok) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, want) << ::testing::PrintToString(args);
    // Help belongs on the output stream, so the error stream must stay empty.
    EXPECT_EQ(o.err, "") << ::testing::PrintToString(args);
  }
}

// An unknown topic is an answer and not a failure: the result is ok and the text goes to the
// output stream.
TEST(Help, UnknownTopicPrintsRootUsage) {
  Outcome o = Exec({"help", "bogus"});
  EXPECT_TRUE(o.ok);
  std::string usage = kRootHelp;
  // Drops the description and the blank line before "Usage:", which usage does not have and help
  // does.
  usage = usage.substr(usage.find("Usage:"));
  EXPECT_EQ(o.out, "Unknown help topic [`bogus`]\n" + usage);
}

// An unknown first word at the root gets a short hint on the error stream in place of the full
// usage, so the output stream stays empty. TextsThenUsage shows the other form: `auth login extra`
// is also an unknown command, but prints the usage of login.
TEST(Errors, UnknownCommand) {
  Outcome o = Exec({"bogus"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err,
            "Error: unknown command \"bogus\" for \"kestrova\"\n"
            "Run 'kestrova --help' for usage.\n");
  EXPECT_EQ(o.out, "");

  // "dev" must be taken as the value of --env, or it would be reported as the unknown command.
  // "verison" is "version" with two letters swapped, close enough for a suggestion, and the
  // suggestion brings extra blank lines around itself.
  o = Exec({"--env", "dev", "verison"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err,
            "Error: unknown command \"verison\" for \"kestrova\"\n\n"
            "Did you mean this?\n\tversion\n\n"
            "Run 'kestrova --help' for usage.\n");
  // Hidden commands are never suggested.
  o = Exec({"desktop-sessio"});
  EXPECT_EQ(o.err,
            "Error: unknown command \"desktop-sessio\" for \"kestrova\"\n"
            "Run 'kestrova --help' for usage.\n");
}

// Every refusal prints "Error: " and the text, then the command's usage and a
// blank line on the output stream.
TEST(Errors, TextsThenUsage) {
  // Usage is the help text without its description, so the expected usage is cut from the help
  // constant and cannot drift from it.
  std::string login_usage = kLoginHelp;
  login_usage = login_usage.substr(login_usage.find("Usage:"));
  std::string run_usage = kRunHelp;
  run_usage = run_usage.substr(run_usage.find("Usage:"));
  // One refused command line with the text and usage it must give.
  struct Case {
    Args args;
    // Without the "Error: " in front and the newline at the end, which the loop adds.
    std::string err;
    std::string usage;  // empty: the example's run usage is not checked
  };
  // In `-cx` the switch c is accepted first, so the message names only the rest, "-x". In the
  // group errors the first list keeps the order of the group, [resume continue new], while the
  // second names the given options alphabetically: `-c --new --resume=x` gives [continue new
  // resume]. `run claude -n` lacks a value, whereas `-n abc` has one that does not parse, and the
  // two texts differ.
  const std::vector<Case> cases = {
      {{"auth", "login", "extra"},
       "unknown command \"extra\" for \"kestrova auth login\"",
       login_usage},
      {{"auth", "login", "--stdio"}, "unknown flag: --stdio", login_usage},
      {{"auth", "login", "--client-id", "x"}, "unknown flag: --client-id", login_usage},
      {{"run"}, "requires at least 1 arg(s), only received 0", run_usage},
      {{"run", "claude", "--x"}, "unknown flag: --x", run_usage},
      {{"run", "claude", "-x"}, "unknown shorthand flag: 'x' in -x", run_usage},
      {{"run", "claude", "-cx"}, "unknown shorthand flag: 'x' in -x", run_usage},
      {{"run", "claude", "--resume"}, "flag needs an argument: --resume", run_usage},
      {{"run", "claude", "-n"}, "flag needs an argument: 'n' in -n", run_usage},
      {{"run", "claude", "-n", "abc"},
       "invalid argument \"abc\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax",
       run_usage},
      {{"run", "claude", "--timeout=5x"},
       "invalid argument \"5x\" for \"--timeout\" flag: time: unknown unit \"x\" in duration "
       "\"5x\"",
       run_usage},
      {{"run", "claude", "--resume", "ab", "--new"},
       "if any flags in the group [resume continue new] are set none of the others can be; [new "
       "resume] were all set",
       run_usage},
      {{"run", "-c", "--new", "--resume=x", "claude"},
       "if any flags in the group [resume continue new] are set none of the others can be; "
       "[continue new resume] were all set",
       run_usage},
      {{"manifest", "a", "b"}, "accepts at most 1 arg(s), received 2", ""},
      {{"tools", "describe", "a"}, "accepts 2 arg(s), received 1", ""},
      {{"tools", "call", "a"}, "accepts between 2 and 3 arg(s), received 1", ""},
      {{"zurare-daduroz-evuridi"}, "accepts 1 arg(s), received 0", ""},
      {{"---x"}, "bad flag syntax: ---x", ""},
  };
  for (const Case& c : cases) {
    Outcome o = Exec(c.args);
    EXPECT_FALSE(o.ok) << ::testing::PrintToString(c.args);
    // The error stream holds this one line and nothing else; usage must not leak into it.
    EXPECT_EQ(o.err, "Error: " + c.err + "\n") << ::testing::PrintToString(c.args);
    if (!c.usage.empty()) {
      EXPECT_EQ(o.out, c.usage + "\n") << ::testing::PrintToString(c.args);
    } else {
      // With no exact text to compare, only the shape is checked: usage comes first and a blank
      // line ends it.
      EXPECT_TRUE(o.out.starts_with("Usage:\n")) << o.out;
      EXPECT_TRUE(o.out.ends_with("\n\n")) << o.out;
    }
  }
}

// Shows that silence_usage is read after the command has run: both commands fail from within, and
// their usage is left out although a refused argument count on `tools call` prints it.
TEST(Errors, SilencedUsage) {
  // The command marks itself once past its own checks.
  Outcome o = Exec({"tools", "call", "srv", "t1"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "Error: tool t1 failed\n");
  EXPECT_EQ(o.out, "");
  // "fail" passes the argument check of run, which wants at least one argument, so the error comes
  // from the command itself.
  o = Exec({"run", "fail"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "Error: launch failed\n");
  EXPECT_EQ(o.out, "");
}

// The two settings are made on the root, but the command that fails is its child run, so they must
// hold for descendants as well.
TEST(Errors, SilencedErrorsAndUsageOnRoot) {
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  root->silence_errors = true;
  root->silence_usage = true;
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  // Too few arguments for run. Silencing affects printing only; the caller still gets the error
  // and its text.
  Status st = root->Execute({"run"});
  // ASSERT and not EXPECT, because error() on the next line needs a failed result.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "requires at least 1 arg(s), only received 0");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(Parse, OptionsArgsAndDash) {
  // dash is the count of positional arguments before "--", and -1 without one: `claude -- --model
  // opus -n 2` gives 1, and as "-n 2" is then plain text, count stays 0. `-cn7` is the switch c
  // followed by n with the value 7. --tag splits at commas, so "a,b" and "c" give three tags,
  // while --arg keeps "x,y" as one value, quoted in the log. --profile takes "p" as its value even
  // though kRunHelp does not list it. For `tools exec` even "--" is kept as an argument.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"run", "claude"},
       "pre:root(run) run:run([claude],dash=-1,resume=,timeout=30s,count=0,tags=[],arg=[])"},
      {{"run", "--resume=ab", "claude", "--timeout", "1m30s", "-n", "3"},
       "pre:root(run) run:run([claude],dash=-1,resume=ab,timeout=1m30s,count=3,tags=[],arg=[])"},
      {{"--env", "dev", "-v", "run", "claude", "--", "--model", "opus", "-n", "2"},
       "pre:root(run) run:run([claude,--model,opus,-n,2],dash=1,resume=,timeout=30s,count=0,"
       "tags=[],arg=[])"},
      {{"run", "--", "claude"},
       "pre:root(run) run:run([claude],dash=0,resume=,timeout=30s,count=0,tags=[],arg=[])"},
      {{"run", "claude", "-cn7", "--tag", "a,b", "--tag=c", "--arg", "x,y", "--arg", "z"},
       "pre:root(run) run:run([claude],dash=-1,resume=,timeout=30s,count=7,tags=[a,b,c],"
       "arg=[\"x,y\",z])"},
      {{"run", "--profile", "p", "codex"},
       "pre:root(run) run:run([codex],dash=-1,resume=,timeout=30s,count=0,tags=[],arg=[])"},
      {{"auth", "login", "--no-browser"}, "pre:root(login) run:login(no-browser=true)"},
      {{"auth", "-v", "login"}, "pre:root(login) run:login(no-browser=false)"},
      {{"manifest", "--all"}, "pre:root(manifest) run:manifest(,all=true)"},
      {{"manifest", "git"}, "pre:root(manifest) run:manifest(git,all=false)"},
      // Option parsing stops at the first positional argument.
      {{"tools", "exec", "slug", "--no-such", "-v", "--", "x"},
       "pre:tools(exec) run:exec(slug,--no-such,-v,--,x)"},
      {{"--stdio"}, "pre:root(kestrova) run:root"},
      {{"--stdio", "--client-id", "abc"}, "pre:root(kestrova) run:root"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = Exec(args);
    // The error text is added to the failure message, as it tells why a line expected to parse was
    // refused.
    EXPECT_TRUE(o.ok) << ::testing::PrintToString(args) << o.err;
    EXPECT_EQ(o.log, want) << ::testing::PrintToString(args);
  }
}

// The tree writes option values into the Options it was built with, so they can be read there
// after the run. Four ways of giving an option are mixed: a bare switch, "--name=value", "--name
// value" and a shorthand.
TEST(Parse, SharedValuesAndChanged) {
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  ASSERT_TRUE(root->Execute({"--stdio", "--client-id=cid", "--env", "local", "-v"}).has_value());
  EXPECT_TRUE(opts.stdio);
  EXPECT_EQ(opts.client_id, "cid");
  EXPECT_EQ(opts.env, "local");
  EXPECT_TRUE(opts.verbose);
  EXPECT_TRUE(root->Changed("env"));
  // An option that exists but was not given counts as unchanged; a default value does not mark it.
  EXPECT_FALSE(root->Changed("debug"));
  EXPECT_EQ(out.str(), "");  // --stdio: no help
}

// The nearest ancestor with a persistent pre-run runs it, an empty one
// included; argument checks come before it, option groups after it.
TEST(PreRun, Selection) {
  // `licenses` logs no pre-run at all: the empty one nearest to it hides the root's. The alias
  // `licences` logs the same name. `tools describe a` logs nothing because the argument count is
  // refused before the pre-run, while `run claude --new -c` logs the pre-run and no run because
  // the group check fails between them.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"auth", "status"}, "pre:root(status) run:status"},
      {{"version"}, "pre:root(version) run:version"},
      {{"tools", "describe", "a", "b"}, "pre:tools(describe) run:describe"},
      {{"licenses"}, "run:licenses"},
      {{"licences"}, "run:licenses"},
      {{"zurare-daduroz-evuridi", "credential"}, "run:credential(credential)"},
      {{"desktop-session"}, "pre:root(desktop-session) run:desktop-session"},
      {{"tools", "describe", "a"}, ""},
      {{"run", "claude", "--new", "-c"}, "pre:root(run)"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = Exec(args);
    // Only the log is compared, since the last two cases are meant to fail.
    EXPECT_EQ(o.log, want) << ::testing::PrintToString(args);
  }
}

TEST(Commands, VersionWritesToTheOutputStreamOrStderr) {
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  std::ostringstream err;
  root->SetErr(&err);  // no output stream set: usage and version go to stderr
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(root->Execute({"version"}).has_value());
  // The text arrives on the process's own stderr although SetErr was given `err`: an unset output
  // stream does not fall back to the error stream set on the tree.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "v0.1.272 (cli release v0.1.343)\n");
}

// Looks commands up without running them, so no callback is needed to check how words are matched
// to commands.
TEST(Commands, FindAndNames) {
  example::Options opts;
  std::vector<std::string> log;
  auto root = example::NewExampleRoot(&opts, &log);
  // Only the words that name commands are taken out. Options met on the way, and the value "dev",
  // stay in the remainder in their order, ready to be parsed for the command found.
  auto found = root->Find({"--env", "dev", "tools", "-v", "exec", "slug"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first->CommandPath(), "kestrova tools exec");
  EXPECT_EQ(found->second, (Args{"--env", "dev", "-v", "slug"}));
  // "credential" is an argument and not a subcommand, so the search stops at its parent. UseLine
  // still shows the word, because it is part of the command's use text, and adds "[flags]".
  auto cred = root->Find({"zurare-daduroz-evuridi", "credential"});
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->first->Name(), "zurare-daduroz-evuridi");
  EXPECT_EQ(cred->first->UseLine(), "kestrova zurare-daduroz-evuridi credential [flags]");
}

// Help lists a group's commands by name unless the group keeps the order it
// added them in; completion offers them in the same order.
TEST(Commands, GroupOrderInHelpAndCompletion) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    // A tree per run: a run leaves its options set.
    auto run = [keep](const Args& args) {
      Command root(CommandSpec{.use = "prog"});
      Command* group = root.AddCommand(CommandSpec{.use = "group", .keep_command_order = keep});
      // Added in an order that is not alphabetical, so the two settings give different lists:
      // trust, untrust, list, exec as added, and exec, list, trust, untrust by name.
      for (const char* name : {"trust", "untrust", "list", "exec"}) {
        // Each child needs a run function, since a command with neither one nor available children
        // is left out of help and completion.
        group->AddCommand(CommandSpec{.use = name,
                                      .short_help = std::string("Do ") + name,
                                      .run = [](Command&, const Args&) { return base::Ok(); }});
      }
      std::ostringstream out;
      root.SetOut(&out);
      EXPECT_TRUE(root.Execute(args).has_value());
      return out.str();
    };
    const std::string help = run({"group", "--help"});
    const std::string want =
        keep ? "  trust       Do trust\n  untrust     Do untrust\n  list        Do list\n"
               "  exec        Do exec\n"
             : "  exec        Do exec\n  list        Do list\n  trust       Do trust\n"
               "  untrust     Do untrust\n";
    // The newline after the list stands for the blank line that ends the section, so an extra
    // command at the end would fail the match.
    EXPECT_NE(help.find("Available Commands:\n" + want + "\n"), std::string::npos) << help;

    // The last word is the one being completed. Being empty, it matches every child. The closing
    // ":4" is kCompNoFileComp, which tells the shell not to add file names.
    const std::string offered = run({"__complete", "group", ""});
    const std::string want_offered =
        keep ? "trust\tDo trust\nuntrust\tDo untrust\nlist\tDo list\nexec\tDo exec\n:4\n"
             : "exec\tDo exec\nlist\tDo list\ntrust\tDo trust\nuntrust\tDo untrust\n:4\n";
    EXPECT_EQ(offered, want_offered);
  }
}

// Reads values by option name and type, with no variable bound to them.
TEST(Commands, TypedGetters) {
  Command root(CommandSpec{.use = "prog", .run = [](Command&, const Args&) { return base::Ok(); }});
  root.Flags().StringSlice("tag", {}, "");
  root.Flags().StringArray("arg", {}, "");
  root.Flags().Duration("wait", std::chrono::seconds(2), "");
  root.Flags().Int("n", 4, "");
  std::ostringstream out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  ASSERT_TRUE(
      root.Execute({"--tag", "a,b", "--arg", "x,y", "--arg", "\"q\"", "--n=-2"}).has_value());
  EXPECT_EQ(root.GetStringSlice("tag").value(), (Args{"a", "b"}));
  // A string array takes each value as it stands: the comma does not split it and the quotes
  // around q survive.
  EXPECT_EQ(root.GetStringSlice("arg").value(), (Args{"x,y", "\"q\""}));
  // --wait is not on the command line, so the getter returns the default.
  EXPECT_EQ(root.GetDuration("wait").value(), std::chrono::seconds(2));
  EXPECT_EQ(root.GetInt("n").value(), -2);
  // A getter for another type fails and does not convert, even though -2 could be written as a
  // string. An undefined name is an error too, and not a false or empty value.
  EXPECT_EQ(root.GetString("n").error().Message(),
            "trying to get string value of flag of type int");
  EXPECT_EQ(root.GetBool("nope").error().Message(), "flag accessed but not defined: nope");
}

// The expected error text serves twice: an empty one also means that the run must succeed.
TEST(Commands, RequiredFlag) {
  for (const auto& [args, want] : std::vector<std::pair<Args, std::string>>{
           {{"make", "--kind", "k"}, "Error: required flag(s) \"name\" not set\n"},
           {{"make"}, "Error: required flag(s) \"kind\", \"name\" not set\n"},
           {{"make", "--kind=k", "--name=n"}, ""}}) {
    // A new tree for each case; otherwise --kind given in the first would still count as given in
    // the second.
    Command root(CommandSpec{.use = "prog"});
    Command* sub = root.AddCommand(
        CommandSpec{.use = "make", .run = [](Command&, const Args&) { return base::Ok(); }});
    sub->Flags().String("name", "", "Name");
    sub->Flags().String("kind", "", "Kind");
    // Marked in the order name, kind, but the message for a bare `make` lists "kind" before
    // "name", so the text does not follow the order of marking.
    sub->MarkFlagRequired("name");
    sub->MarkFlagRequired("kind");
    std::ostringstream out, err;
    root.SetOut(&out);
    root.SetErr(&err);
    Status st = root.Execute(args);
    EXPECT_EQ(st.has_value(), want.empty());
    EXPECT_EQ(err.str(), want);
  }
}

}  // namespace
}  // namespace kestrova::lib::cmdline
