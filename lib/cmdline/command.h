// A tree of commands in the manner of common command-line programs: nested
// commands with aliases, local and persistent options, the nearest
// ancestor's persistent pre-run, argument-count checks, mutually exclusive
// options, a `help` command, -h/--help and `completion bash|zsh|fish|
// powershell`. A failing command prints "Error: <text>" on the error stream,
// then its usage unless usage is silenced; Execute returns the error so the
// entry can exit 1.
//
//   auto root = std::make_unique<Command>(CommandSpec{.use = "kestrova", .short_help = "..."});
//   root->PersistentFlags().BoolVar(&verbose, "verbose", false, "Verbose output").Short('v');
//   auth->AddCommand(CommandSpec{.use = "login", .args = NoArgs(), .run = DoLogin});
//   return root->Execute(ctx, {argv + 1, argv + argc}).has_value() ? 0 : 1;
//
// A tree is built, executed and read on one thread.
#ifndef KESTROVA_LIB_CMDLINE_COMMAND_H_
#define KESTROVA_LIB_CMDLINE_COMMAND_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/flag.h"

namespace kestrova::lib::cmdline {

using base::Context;

class Command;
using Args = std::vector<std::string>;

// What a command, a pre-run or a post-run does. `cmd` is the command that
// runs (for an inherited persistent pre-run too); `args` its positional
// arguments.
using RunFunc = std::function<Status(Command& cmd, const Args& args)>;
// Checks the positional arguments.
using ArgsFunc = std::function<Status(const Command& cmd, const Args& args)>;

ArgsFunc NoArgs();  // unknown command "x" for "prog sub"
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(int n);             // accepts 1 arg(s), received 2
ArgsFunc MinimumNArgs(int n);          // requires at least 1 arg(s), only received 0
ArgsFunc MaximumNArgs(int n);          // accepts at most 1 arg(s), received 2
ArgsFunc RangeArgs(int min, int max);  // accepts between 1 and 2 arg(s), received 3
ArgsFunc OnlyValidArgs();              // each argument one of the command's valid_args

// Shell completion answers: bits as the completion scripts read them.
enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
  kCompFilterFileExt = 8,
  kCompFilterDirs = 16,
  kCompKeepOrder = 32,
};
struct Completions {
  std::vector<std::string> values;  // "value" or "value\tdescription"
  int directive = kCompDefault;
};
using CompleteFunc =
    std::function<Completions(Command& cmd, const Args& args, std::string_view to_complete)>;

// The fields a command is made from. `use` is the name followed by how the
// arguments look ("manifest [slug]").
struct CommandSpec {
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  bool hidden = false;
  // Null: any arguments, except that a root with subcommands refuses an
  // unknown first word as an unknown command.
  ArgsFunc args;
  std::vector<std::string> valid_args;
  CompleteFunc valid_args_function;
  RunFunc persistent_pre_run;
  RunFunc pre_run;
  RunFunc run;
  RunFunc post_run;
  RunFunc persistent_post_run;
  bool silence_usage = false;
  bool silence_errors = false;
  // Every word after the command's name is a positional argument.
  bool disable_flag_parsing = false;
  bool disable_flags_in_use_line = false;
  // Help and completion list the children in the order they were added, for
  // a group whose order says something; by name otherwise.
  bool keep_command_order = false;
};

class Command : public CommandSpec {
 public:
  Command() = default;
  explicit Command(CommandSpec spec) : CommandSpec(std::move(spec)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a child; returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* AddCommand(CommandSpec spec);
  void RemoveCommand(const Command* child);

  // The first word of `use`.
  std::string Name() const;
  // "kestrova auth login".
  std::string CommandPath() const;
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasParent() const { return parent_ != nullptr; }
  // Children sorted by name, or as added with keep_command_order.
  std::vector<Command*> Commands() const;
  bool Runnable() const { return static_cast<bool>(run); }
  // Neither hidden nor the help command, and runnable or with such children.
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;

  // Options of this command only; persistent ones are also accepted by
  // every descendant.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return pflags_; }
  // Every option this command accepts (own, then ancestors' persistent).
  FlagView AllFlags() const;
  // Own options (persistent ones included) as help lists them.
  FlagView LocalFlags() const;
  // Ancestors' persistent options not shadowed here.
  FlagView InheritedFlags() const;
  // An accepted option by name, or nullptr.
  Flag* LookupFlag(std::string_view name) const;
  // True when the command line gave this option.
  bool Changed(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<int64_t> GetInt(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;

  // At most one of the named options may be given.
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  // The named option must be given.
  void MarkFlagRequired(std::string name);

  // Positional arguments that came before "--", or -1 without one.
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // Streams, inherited from the parent when unset. Usage and "Error: "
  // lines go to OutOrStderr/ErrOrStderr, help to OutOrStdout.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  void SetIn(std::istream* in) { in_ = in; }
  std::ostream& OutOrStdout() const;
  std::ostream& OutOrStderr() const;
  std::ostream& ErrOrStderr() const;
  std::istream& InOrStdin() const;

  // The context given to Execute.
  const Context& GetContext() const;
  // The name or alias the command line used.
  const std::string& CalledAs() const { return called_as_; }

  std::string UsageString();
  std::string HelpString();

  // Finds the command that `argv` name and runs it. Call on the root.
  Status Execute(const Context& ctx, const Args& argv);
  Status Execute(const Args& argv) { return Execute(Context::Background(), argv); }

  // Finds the command named by the words of `argv`, and what is left.
  Result<std::pair<Command*, Args>> Find(const Args& argv);

 private:
  friend class CompletionEngine;
  Status execute(const Args& args);
  void initDefaultHelpFlag();
  void initDefaultHelpCmd();
  void initDefaultCompletionCmd();
  void initCompleteCmd();
  Command* findNext(std::string_view name) const;
  std::string suggestionsFor(std::string_view typed) const;
  size_t namePadding() const;
  size_t commandPathPadding() const;
  bool isAdditionalHelpTopic() const;
  Status validateFlagGroups() const;
  Status validateRequiredFlags() const;
  void help();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  Command* help_command_ = nullptr;
  FlagSet flags_;
  FlagSet pflags_;
  std::vector<std::vector<std::string>> exclusive_groups_;
  std::vector<std::string> required_;
  int args_len_at_dash_ = -1;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  std::optional<Context> ctx_;
  std::string called_as_;
};

// The completion script of `shell` ("bash", "zsh", "fish", "powershell") for
// the program named `name`; it asks the program itself through its hidden
// "__complete" command.
Result<std::string> CompletionScript(std::string_view shell, std::string_view name,
                                     bool descriptions);

}  // namespace kestrova::lib::cmdline

#endif  // KESTROVA_LIB_CMDLINE_COMMAND_H_
