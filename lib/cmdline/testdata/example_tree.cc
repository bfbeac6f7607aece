/*
 * Builds a command tree whose hooks and actions record what ran in a caller's log and do no real
 * work. Some root flags write into the caller's Options, while the subcommand flags own their
 * values and are read back by name when an action runs. Those names must therefore match between
 * an action and the flag definitions that follow it. The lambdas keep the raw opts and log
 * pointers, so both objects must outlive the returned tree.
 */
#include "lib/cmdline/testdata/example_tree.h"

#include <ostream>

#include <fmt/format.h>

#include "lib/base/duration.h"

namespace kestrova::lib::cmdline::example {

using base::Fail;
using base::Ok;

std::unique_ptr<Command> NewExampleRoot(Options* opts, std::vector<std::string>* log) {
  // Captures the log pointer by value, and each action below copies note in turn, so the lambdas
  // stay usable after this function returns.
  auto note = [log](std::string what) { log->push_back(std::move(what)); };
  auto root = std::make_unique<Command>(CommandSpec{
      .use = "kestrova",
      .short_help = "Kestrova CLI \u2014 universal tool gateway for AI agents",
      .persistent_pre_run = [note](Command& cmd, const Args&) -> Status {
        note("pre:root(" + cmd.Name() + ")");
        return Ok();
      },
      .run = [note, opts](Command& cmd, const Args&) -> Status {
        note("run:root");
        // Without --stdio the root prints its help; with it, the run leaves only the log entry.
        if (!opts->stdio) cmd.OutOrStdout() << cmd.HelpString();
        return Ok();
      },
  });
  // Definition writes the default through the pointer, so building the tree already resets env,
  // verbose, stdio and client_id in *opts. Values a caller stored there beforehand are lost.
  root->PersistentFlags().StringVar(&opts->env, "env", "", "Environment (prod, dev, local)");
  root->PersistentFlags().BoolVar(&opts->verbose, "verbose", false, "Verbose output").Short('v');
  root->PersistentFlags().Bool("debug", false, "Verbose remote MCP transport/auth diagnostics");
  // Defined in Flags, not PersistentFlags, so stdio and client-id belong to the root alone, while
  // env, verbose and debug also reach its descendants.
  root->Flags().BoolVar(&opts->stdio, "stdio", false, "Run as stdio MCP server");
  root->Flags().StringVar(&opts->client_id, "client-id", "",
                          "OAuth client ID for m2m stdio auth (or KESTROVA_CLIENT_ID)");

  // A group without an action of its own. The returned pointer serves to attach children and is
  // not owned here.
  Command* auth =
      root->AddCommand(CommandSpec{.use = "auth", .short_help = "Manage authentication"});
  Command* login = auth->AddCommand(CommandSpec{
      .use = "login",
      .short_help = "Log in to Kestrova",
      .args = NoArgs(),
      .run = [note](Command& cmd, const Args&) -> Status {
        // Reads the flag defined just after this command is added; that order works because the
        // lambda runs only when the command does.
        note(fmt::format("run:login(no-browser={})", cmd.GetBool("no-browser").value()));
        return Ok();
      },
  });
  login->Flags().Bool("no-browser", false, "Print the sign-in link instead of opening a browser");
  auth->AddCommand(CommandSpec{
      .use = "status",
      .short_help = "Show authentication status",
      .args = NoArgs(),
      .run = [note](Command&, const Args&) -> Status {
        note("run:status");
        return Ok();
      },
  });

  root->AddCommand(CommandSpec{
      .use = "version",
      .short_help = "Print version",
      .run = [note](Command& cmd, const Args&) -> Status {
        note("run:version");
        // Written through OutOrStderr, unlike the root help and the licence notices, which use
        // OutOrStdout.
        cmd.OutOrStderr() << "v0.1.272 (cli release v0.1.343)\n";
        return Ok();
      },
  });
  // Sets a persistent hook of its own that logs nothing, unlike those of root and tools.
  root->AddCommand(CommandSpec{
      .use = "licenses",
      .aliases = {"licences"},
      .short_help = "Print the third-party open source licence notices",
      .args = NoArgs(),
      .persistent_pre_run = [](Command&, const Args&) -> Status { return Ok(); },
      .run = [note](Command& cmd, const Args&) -> Status {
        note("run:licenses");
        cmd.OutOrStdout() << "notices\n";
        return Ok();
      },
  });
  Command* manifest = root->AddCommand(CommandSpec{
      .use = "manifest [slug]",
      .short_help = "Print embedded provider manifest(s) as YAML",
      .long_help = "Print the manifest for a specific embedded provider by slug, or use --all to "
                   "print all manifests.",
      .args = MaximumNArgs(1),
      .run = [note](Command& cmd, const Args& args) -> Status {
        // The slug is optional, so args[0] is read only after the empty check. The entry records
        // whether --all was given, not its value: "manifest foo --all" logs
        // "run:manifest(foo,all=true)".
        note(fmt::format("run:manifest({},all={})", args.empty() ? "" : args[0],
                         cmd.Changed("all")));
        return Ok();
      },
  });
  manifest->Flags().Bool("all", false, "Print all embedded provider manifests");

  Command* run = root->AddCommand(CommandSpec{
      .use = "run <claude|codex> [-- client-args...]",
      .short_help = "Launch an AI agent governed by Kestrova policy",
      .example = "  kestrova run claude -- --model opus",
      .args = MinimumNArgs(1),
      .valid_args = {"claude", "codex"},
      .run = [note](Command& cmd, const Args& args) -> Status {
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : ",") + a;
        // For "run claude -- --model opus" the list is claude,--model,opus and dash is 1, the
        // number of arguments before "--". The tag and arg lists are logged in their flags' own
        // text form.
        note(fmt::format("run:run([{}],dash={},resume={},timeout={},count={},tags={},arg={})",
                         joined, cmd.ArgsLenAtDash(), cmd.GetString("resume").value(),
                         base::FormatDuration(cmd.GetDuration("timeout").value()),
                         cmd.GetInt("count").value(), cmd.LookupFlag("tag")->GetValue().String(),
                         cmd.LookupFlag("arg")->GetValue().String()));
        // Past the argument checks, failures are the agent's, not usage mistakes.
        cmd.silence_usage = true;
        // Passing "fail" as the first argument gives a run that is logged and then returns an
        // error.
        if (!args.empty() && args[0] == "fail") return Fail("launch failed");
        return Ok();
      },
  });
  run->Flags().String("resume", "", "Resume the session with this id prefix");
  run->Flags().Bool("continue", false, "Continue the most recent session").Short('c');
  run->Flags().Bool("new", false, "Start a new session");
  run->Flags().String("profile", "", "Deprecated and ignored").Hide();
  run->Flags().Duration("timeout", std::chrono::seconds(30), "How long to wait for the agent");
  // The backquoted word becomes the value's name in the help, so the flag reads "--count times".
  run->Flags().Int("count", 0, "How many `times` to try").Short('n');
  // With --tag a,b the list gets two elements; with --arg a,b on the next flag it gets one.
  run->Flags().StringSlice("tag", {}, "Tags (repeatable or comma-separated)");
  run->Flags().StringArray("arg", {}, "One argument (repeatable)");
  run->Flags().String("workspace", ".", "Workspace folder");
  // Uses the flag names as defined above, so a renamed flag must be renamed here too.
  run->MarkFlagsMutuallyExclusive({"resume", "continue", "new"});

  Command* tools = root->AddCommand(CommandSpec{
      .use = "tools",
      .short_help = "Search, describe, and call tools through the full gateway",
      .persistent_pre_run = [note](Command& cmd, const Args&) -> Status {
        // The "pre:tools" prefix differs from "pre:root", so the log tells which of the two hooks
        // ran.
        note("pre:tools(" + cmd.Name() + ")");
        return Ok();
      },
  });
  tools->AddCommand(CommandSpec{
      .use = "call <server> <tool> [json-args]",
      .short_help = "Call a tool",
      .args = RangeArgs(2, 3),
      .run = [note](Command& cmd, const Args& args) -> Status {
        note("run:call");
        cmd.silence_usage = true;
        // This action fails on each run. Reading args[1] relies on RangeArgs(2, 3) having refused
        // fewer than two arguments.
        return Fail("tool " + args[1] + " failed");
      },
  });
  // Turning interspersing off makes the slug end option parsing, so the setup command keeps its
  // own switches. In "exec slug -- cmd -x" the parser leaves "--" among the arguments and does not
  // treat it as the end marker.
  tools
      ->AddCommand(CommandSpec{
          .use = "exec <slug> -- <setup-command> [args...]",
          .short_help = "Run a setup command",
          .args = MinimumNArgs(1),
          .run = [note](Command&, const Args& args) -> Status {
            std::string joined;
            for (const auto& a : args) joined += (joined.empty() ? "" : ",") + a;
            note("run:exec(" + joined + ")");
            return Ok();
          },
      })
      ->Flags()
      .SetInterspersed(false);
  tools->AddCommand(CommandSpec{
      .use = "describe <server> <tool>",
      .short_help = "Describe a tool",
      .args = ExactArgs(2),
      .run = [note](Command&, const Args&) -> Status {
        note("run:describe");
        return Ok();
      },
  });

  root->AddCommand(CommandSpec{
      .use = "desktop-session",
      .short_help = "Supervise a desktop session",
      .hidden = true,
      .run = [note](Command&, const Args&) -> Status {
        note("run:desktop-session");
        return Ok();
      },
  });
  root->AddCommand(CommandSpec{
      .use = "zurare-daduroz-evuridi credential",
      .short_help = "Fetch the running session's inference credential",
      .hidden = true,
      .args = ExactArgs(1),
      .persistent_pre_run = [](Command&, const Args&) -> Status { return Ok(); },
      .run = [note](Command&, const Args& args) -> Status {
        // ExactArgs(1) is what makes args[0] valid here.
        note("run:credential(" + args[0] + ")");
        return Ok();
      },
  });
  return root;
}

}  // namespace kestrova::lib::cmdline::example
