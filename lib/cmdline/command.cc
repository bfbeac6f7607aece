/*
 * Runs a tree of commands. Execute, on the root, adds the built-in commands and help flags, lets
 * Find walk the words down to one command, and then has execute parse the flags, check the
 * arguments and call the hooks and the command itself. Parents own their children and each child
 * points back up; persistent flags, streams, context and persistent hooks are looked up along
 * those parent links. A request for help travels as a special error, which Execute turns into a
 * help page and success.
 */
#include "lib/cmdline/command.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/cmdline/complete_internal.h"

namespace kestrova::lib::cmdline {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Quote;

// Returned by the parse when help was asked for; never shown.
const Error& errHelp() {
  // execute() also fails with this for a command that cannot run by itself. Execute() tests for
  // it, so it must be told apart from real errors before anything is printed.
  static const Error e("help requested");
  return e;
}

constexpr size_t kMinNamePadding = 11;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

std::string rpad(const std::string& s, size_t n) {
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein distance, ignoring case.
size_t distance(std::string_view a, std::string_view b) {
  // Two rows are enough: prev[j] is the cost of turning the letters of a handled so far into the
  // first j letters of b.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes prev, so the result is read from prev; with an empty a the loop
    // never runs and the answer is b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool hasPrefixIgnoreCase(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// A list of texts in brackets, each in backquotes when it holds no backquote
// or control byte other than tab, else double-quoted: [`a` `b`].
std::string backquotedList(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& s = args[i];
    // The cast to unsigned matters where char is signed: without it, bytes from 0x80 up would be
    // negative and count as control bytes, so UTF-8 text would be double-quoted.
    bool plain = std::none_of(s.begin(), s.end(), [](char c) {
      return c == '`' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    });
    out += plain ? "`" + s + "`" : Quote(s);
  }
  return out + "]";
}

// Whether the word names a flag that takes no value (or is unknown).
bool longTakesNoValue(const FlagView& flags, std::string_view name) {
  Flag* f = flags.Lookup(name);
  return f != nullptr && !f->NoOptDefVal().empty();
}
bool shortTakesNoValue(const FlagView& flags, char c) {
  Flag* f = flags.LookupShorthand(c);
  return f != nullptr && !f->NoOptDefVal().empty();
}
// Tells whether the next word is the value of s. "--out=x" carries its own value and gives false.
// A flag that is not known gives true, so the word after it is taken for its value. Of the short
// forms only a lone letter such as "-o" is considered; "-ox" gives false.
bool isValueFlag(const FlagView& flags, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.starts_with("--")) return !longTakesNoValue(flags, std::string_view(s).substr(2));
  return s.size() == 2 && s[0] == '-' && !shortTakesNoValue(flags, s[1]);
}

// The words of `args` that are not options or option values; the word after
// an option that takes a value is skipped, as is everything after "--".
Args stripFlags(const Args& args, const Command& c) {
  FlagView flags = c.AllFlags();
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-") && isValueFlag(flags, s)) {
      // With at most one word left after the option, that word is its value and nothing can
      // follow. In {"-o", "x", "run"} two words are left, so "x" is skipped and "run" is kept.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') out.push_back(s);
  }
  return out;
}

// `args` without the first plain word equal to `x`.
Args argsMinusFirst(const Args& args, const std::string& x, const Command& c) {
  // Must skip option values by the same rule as stripFlags, or it could remove the wrong word.
  // With an -o that takes a value, {"-o", "run", "run"} and x = "run" lose the second "run", the
  // command, and keep the value.
  FlagView flags = c.AllFlags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-") && isValueFlag(flags, s)) {
      ++i;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

// T appears only in the return type, so callers have to name it.
template <typename T>
Result<T> typeMismatch(const Flag& f, std::string_view want) {
  return Fail(fmt::format("trying to get {} value of flag of type {}", want, f.GetValue().Type()));
}

}  // namespace

ArgsFunc NoArgs() {
  return [](const Command& cmd, const Args& args) -> Status {
    if (!args.empty()) {
      return Fail(
          fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath())));
    }
    return Ok();
  };
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const Args&) -> Status { return Ok(); };
}

ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    // The cast keeps the comparison signed; the other count checks below do the same.
    if (static_cast<int>(args.size()) != n) {
      return Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return Ok();
  };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) < n) {
      return Fail(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return Ok();
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) > n) {
      return Fail(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return Ok();
  };
}

ArgsFunc RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> Status {
    int n = static_cast<int>(args.size());
    if (n < min || n > max) {
      return Fail(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
    }
    return Ok();
  };
}

ArgsFunc OnlyValidArgs() {
  return [](const Command& cmd, const Args& args) -> Status {
    // With no list declared, every argument passes. An entry may carry a description after a tab,
    // and only the part before it is compared: "json\tJSON output" accepts "json".
    if (cmd.valid_args.empty()) return Ok();
    for (const std::string& a : args) {
      bool ok = std::any_of(cmd.valid_args.begin(), cmd.valid_args.end(),
                            [&](const std::string& v) { return v.substr(0, v.find('\t')) == a; });
      if (!ok) {
        return Fail(fmt::format("invalid argument {} for {}", Quote(a), Quote(cmd.CommandPath())));
      }
    }
    return Ok();
  };
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The child lives on the heap, so the returned pointer stays good while children_ grows, until
  // RemoveCommand erases that child. The back pointer set here is what flag, stream and hook
  // lookups climb.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::AddCommand(CommandSpec spec) {
  return AddCommand(std::make_unique<Command>(std::move(spec)));
}

void Command::RemoveCommand(const Command* child) {
  std::erase_if(children_, [&](const std::unique_ptr<Command>& c) { return c.get() == child; });
}

// The first word of the usage text is the name: "add [file]" gives "add". Without a space, find
// returns npos and the whole text is the name.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  if (disable_flags_in_use_line) return line;
  // AllFlags is used, so a command without flags of its own still shows "[flags]" when it inherits
  // visible ones. A usage text that already places the marker is not given a second one.
  if (AllFlags().HasVisible() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() { return parent_ != nullptr ? parent_->Root() : *this; }

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  if (keep_command_order) return out;
  // Sorts the pointers, not children_, so the order of adding is kept for other callers. The sort
  // is stable, so commands with equal names stay in that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  // The built-in help command does not count as available. Places that want it anyway, such as the
  // command list in UsageString, have to let it in by a test of their own.
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  // Recurses through HasAvailableSubCommands, so a pure grouping command is available only if
  // something usable lies below it.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

bool Command::isAdditionalHelpTopic() const {
  if (Runnable() || hidden) return false;
  // all_of is true for an empty list, so a visible command that cannot run and has no children is
  // a help topic. One runnable or hidden command anywhere below rules the parent out.
  return std::all_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->isAdditionalHelpTopic(); });
}

// Own flags come first, then persistent flags from this command up to the root. The view holds
// plain pointers into the commands' flag sets, so it must not outlive them, and it is built afresh
// on each call, so flags added later show up in the next one.
FlagView Command::AllFlags() const {
  FlagView v;
  for (const auto& f : flags_.All()) v.Add(f.get());
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const auto& f : c->pflags_.All()) v.Add(f.get());
  }
  return v;
}

FlagView Command::LocalFlags() const {
  FlagView v;
  for (const auto& f : flags_.All()) v.Add(f.get());
  for (const auto& f : pflags_.All()) v.Add(f.get());
  return v;
}

FlagView Command::InheritedFlags() const {
  FlagView local = LocalFlags();
  FlagView v;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->pflags_.All()) {
      // A persistent flag that has the same name as a local one is left out, so UsageString does
      // not list that name under both "Flags" and "Global Flags".
      if (local.Lookup(f->Name()) == nullptr) v.Add(f.get());
    }
  }
  return v;
}

Flag* Command::LookupFlag(std::string_view name) const { return AllFlags().Lookup(name); }

bool Command::Changed(std::string_view name) const {
  Flag* f = LookupFlag(name);
  // An undefined flag reads as not changed rather than as an error, unlike in the getters below.
  return f != nullptr && f->Changed();
}

// Expects name and out in the calling function and leaves the flag in f. It expands to several
// statements with early returns, so it has to stand on its own, not as the body of an if. The type
// of out selects the Result type of the mismatch error.
#define KESTROVA_CMDLINE_GET_(type_name)                                                 \
  Flag* f = LookupFlag(name);                                                            \
  if (f == nullptr) return Fail(fmt::format("flag accessed but not defined: {}", name)); \
  if (f->GetValue().Type() != type_name) return typeMismatch<decltype(out)>(*f, type_name);

Result<bool> Command::GetBool(std::string_view name) const {
  bool out = false;
  KESTROVA_CMDLINE_GET_("bool");
  out = f->GetValue().String() == "true";
  return out;
}

Result<std::string> Command::GetString(std::string_view name) const {
  std::string out;
  KESTROVA_CMDLINE_GET_("string");
  out = f->GetValue().String();
  return out;
}

Result<int64_t> Command::GetInt(std::string_view name) const {
  int64_t out = 0;
  KESTROVA_CMDLINE_GET_("int");
  // The type check has to come first: stoll throws on text that does not start with a number.
  out = std::stoll(f->GetValue().String());
  return out;
}

Result<std::chrono::nanoseconds> Command::GetDuration(std::string_view name) const {
  std::chrono::nanoseconds out{0};
  KESTROVA_CMDLINE_GET_("duration");
  ASSIGN_OR_RETURN(out, base::ParseDuration(f->GetValue().String()));
  return out;
}

Result<std::vector<std::string>> Command::GetStringSlice(std::string_view name) const {
  std::vector<std::string> out;
  Flag* f = LookupFlag(name);
  if (f == nullptr) return Fail(fmt::format("flag accessed but not defined: {}", name));
  std::string t = f->GetValue().Type();
  if (t != "stringSlice" && t != "stringArray")
    return typeMismatch<decltype(out)>(*f, "stringSlice");
  // The value's text is its CSV form in brackets; read it back.
  std::string text = f->GetValue().String();
  // Cuts off the two brackets: "[a,b]" becomes "a,b".
  text = text.substr(1, text.size() - 2);
  FlagSet scratch;
  std::vector<std::string> parsed;
  // A throwaway flag bound to parsed lends its CSV reader, so quoting is undone by the same kind
  // of value that list flags use. For an empty list Set is not called and parsed stays empty.
  Flag& tmp = scratch.StringSliceVar(&parsed, "x", {}, "");
  if (!text.empty()) RETURN_IF_ERROR(tmp.GetValue().Set(text));
  return parsed;
}

#undef KESTROVA_CMDLINE_GET_

// The names are only recorded. validateFlagGroups looks them up at run time, so the flags may be
// defined after this call.
void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_groups_.push_back(std::move(names));
}

// Recorded without a check: validateRequiredFlags passes over a name the running command does not
// know, so a misspelt name has no effect.
void Command::MarkFlagRequired(std::string name) { required_.push_back(std::move(name)); }

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

// Looks at out_, not err_: it differs from OutOrStdout only in the stream used when no command on
// the way up has one set. Usage text printed after an error therefore follows a redirected output.
std::ostream& Command::OutOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cerr;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

std::istream& Command::InOrStdin() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return std::cin;
}

const Context& Command::GetContext() const {
  // Execute stores the context on the root, so a subcommand normally finds it by climbing. Before
  // any Execute, the shared background context is returned.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->ctx_) return *c->ctx_;
  }
  static const Context background = Context::Background();
  return background;
}

size_t Command::namePadding() const {
  size_t n = kMinNamePadding;
  if (parent_ == nullptr) return n;
  // The width of the longest name among the siblings, this command included, but at least
  // kMinNamePadding. Hidden siblings count too. Siblings thus get the same width, which lines up
  // the short help texts.
  for (const auto& c : parent_->children_) n = std::max(n, c->Name().size());
  return n;
}

size_t Command::commandPathPadding() const {
  size_t n = kMinNamePadding;
  if (parent_ == nullptr) return n;
  for (const auto& c : parent_->children_) n = std::max(n, c->CommandPath().size());
  return n;
}

std::string Command::UsageString() {
  std::string out = "Usage:";
  const bool subs = HasAvailableSubCommands();
  if (Runnable()) out += "\n  " + UseLine();
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const std::string& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (subs) {
    out += "\n\nAvailable Commands:";
    for (Command* c : Commands()) {
      // Help is let in by name, since IsAvailableCommand turns the built-in one down.
      if (c->IsAvailableCommand() || c->Name() == "help") {
        out += "\n  " + rpad(c->Name(), c->namePadding()) + " " + c->short_help;
      }
    }
  }
  FlagView local = LocalFlags();
  // trimRight drops the line ends of the flag list, so the next section's own two newlines leave
  // exactly one blank line.
  if (local.HasVisible()) out += "\n\nFlags:\n" + trimRight(local.Usages());
  FlagView inherited = InheritedFlags();
  if (inherited.HasVisible()) out += "\n\nGlobal Flags:\n" + trimRight(inherited.Usages());
  std::vector<Command*> topics;
  for (Command* c : Commands()) {
    if (c->isAdditionalHelpTopic()) topics.push_back(c);
  }
  if (!topics.empty()) {
    out += "\n\nAdditional help topics:";
    for (Command* c : topics) {
      out += "\n  " + rpad(c->CommandPath(), c->commandPathPadding()) + " " + c->short_help;
    }
  }
  if (subs) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() {
  std::string out;
  const std::string& text = !long_help.empty() ? long_help : short_help;
  if (!text.empty()) out = trimRight(text) + "\n\n";
  // A pure help topic, which neither runs nor has children, shows its text alone, without a usage
  // block.
  if (Runnable() || !children_.empty()) out += UsageString();
  return out;
}

void Command::help() { OutOrStdout() << HelpString(); }

void Command::initDefaultHelpFlag() {
  // The lookup includes inherited flags, so a persistent "help" defined higher up is respected. It
  // also makes a second run harmless, as the flag is then found. Otherwise each command gets a
  // flag of its own, with its name in the description.
  if (AllFlags().Lookup("help") == nullptr) {
    Flag& f = flags_.Bool("help", false, "help for " + Name());
    // The letter h is taken only when no flag visible from this command uses it; "--help" works
    // either way.
    if (AllFlags().LookupShorthand('h') == nullptr) f.Short('h');
  }
  for (auto& c : children_) c->initDefaultHelpFlag();
}

void Command::initDefaultHelpCmd() {
  if (children_.empty()) return;
  // Set once the command has been added, so a repeated Execute does not add a second one.
  if (help_command_ == nullptr) {
    for (const auto& c : children_) {
      if (c->Name() == "help") return;  // the program brought its own
    }
    CommandSpec spec{
        .use = "help [command]",
        .short_help = "Help about any command",
        .long_help = "Help provides help for any command in the application.\nSimply type " +
                     Name() + " help [path to command] for full details.",
    };
    spec.valid_args_function = [](Command& cmd, const Args& argv, std::string_view prefix) {
      Completions out{.directive = kCompNoFileComp};
      // Find resolves the words typed so far, so the choices come from the command they lead to:
      // after "help remote" the subcommands of remote are offered.
      auto found = cmd.Root().Find(argv);
      if (!found) return out;
      Command* target = found->first;
      for (Command* sub : target->Commands()) {
        if ((sub->IsAvailableCommand() || sub == target->help_command_) &&
            sub->Name().starts_with(prefix)) {
          out.values.push_back(sub->Name() + "\t" + sub->short_help);
        }
      }
      return out;
    };
    spec.run = [](Command& cmd, const Args& argv) -> Status {
      Command& root = cmd.Root();
      // With no words, Find returns the root, so a plain "help" shows the root page. Words left
      // over below the root are not an error: "help remote bogus" shows the page of remote if it
      // has no such subcommand.
      auto found = root.Find(argv);
      if (!found) {
        root.OutOrStderr() << "Unknown help topic " << backquotedList(argv) << "\n";
        root.OutOrStderr() << root.UsageString();
        // An unknown topic still ends in success, after the message and the root usage have been
        // printed.
        return Ok();
      }
      found->first->help();
      return Ok();
    };
    help_command_ = AddCommand(std::move(spec));
  }
}

void Command::initDefaultCompletionCmd() {
  if (children_.empty()) return;
  for (const auto& c : children_) {
    // A command of this name that is already there is kept, be it the program's own or one from an
    // earlier Execute.
    if (c->Name() == "completion") return;
  }
  const std::string name = Name();
  Command* completion = AddCommand(CommandSpec{
      .use = "completion",
      .short_help = "Generate the autocompletion script for the specified shell",
      .long_help = fmt::format(
          "Generate the autocompletion script for {} for the specified shell.\n"
          "See each sub-command's help for details on how to use the generated script.\n",
          name),
      .args = NoArgs(),
      .valid_args_function =
          [](Command&, const Args&, std::string_view) {
            return Completions{.directive = kCompNoFileComp};
          },
  });
  struct Shell {
    const char* name;
    std::string long_help;
  };
  // In these fmt patterns {0} is the program name and doubled braces come out single, so the zsh
  // text shows ${fpath[1]}.
  const std::vector<Shell> shells = {
      {"bash", fmt::format("Generate the autocompletion script for the bash shell.\n\n"
                           "To load completions in your current shell session:\n\n"
                           "\tsource <({0} completion bash)\n\n"
                           "To load completions for every new session, execute once:\n\n"
                           "#### Linux:\n\n"
                           "\t{0} completion bash > /etc/bash_completion.d/{0}\n\n"
                           "#### macOS:\n\n"
                           "\t{0} completion bash > $(brew --prefix)/etc/bash_completion.d/{0}\n\n"
                           "You will need to start a new shell for this setup to take effect.\n",
                           name)},
      {"fish", fmt::format("Generate the autocompletion script for the fish shell.\n\n"
                           "To load completions in your current shell session:\n\n"
                           "\t{0} completion fish | source\n\n"
                           "To load completions for every new session, execute once:\n\n"
                           "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"
                           "You will need to start a new shell for this setup to take effect.\n",
                           name)},
      {"powershell",
       fmt::format(
           "Generate the autocompletion script for powershell.\n\n"
           "To load completions in your current shell session:\n\n"
           "\t{0} completion powershell | Out-String | Invoke-Expression\n\n"
           "To load completions for every new session, add the output of the above command\n"
           "to your powershell profile.\n",
           name)},
      {"zsh",
       fmt::format("Generate the autocompletion script for the zsh shell.\n\n"
                   "If shell completion is not already enabled in your environment you will need\n"
                   "to enable it.  You can execute the following once:\n\n"
                   "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
                   "To load completions in your current shell session:\n\n"
                   "\tsource <({0} completion zsh)\n\n"
                   "To load completions for every new session, execute once:\n\n"
                   "#### Linux:\n\n"
                   "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
                   "#### macOS:\n\n"
                   "\t{0} completion zsh > $(brew --prefix)/share/zsh/site-functions/_{0}\n\n"
                   "You will need to start a new shell for this setup to take effect.\n",
                   name)},
  };
  for (const Shell& s : shells) {
    // The run lambda captures this copy by value, because shells is gone by the time the command
    // runs.
    std::string shell = s.name;
    Command* sub = completion->AddCommand(CommandSpec{
        .use = shell,
        .short_help = "Generate the autocompletion script for " + shell,
        .long_help = s.long_help,
        .args = NoArgs(),
        .valid_args_function =
            [](Command&, const Args&, std::string_view) {
              return Completions{.directive = kCompNoFileComp};
            },
        .run = [shell](Command& cmd, const Args&) -> Status {
          ASSIGN_OR_RETURN(bool no_desc, cmd.GetBool("no-descriptions"));
          ASSIGN_OR_RETURN(std::string script,
                           CompletionScript(shell, cmd.Root().Name(), !no_desc));
          cmd.OutOrStdout() << script;
          return Ok();
        },
        .disable_flags_in_use_line = true,
    });
    // The run lambda reads this flag by name and type, so both must agree with its GetBool call.
    // The flag is negative and the script generator wants the positive, hence the negation there.
    sub->Flags().Bool("no-descriptions", false, "disable completion descriptions");
  }
}

void Command::initCompleteCmd() {
  for (const auto& c : children_) {
    if (c->Name() == kCompleteCmd) return;
  }
  // Flag parsing is off because the words belong to the command line being completed: something
  // like "--out" must reach the engine as typed. The alias runs the same code but asks for choices
  // without descriptions, and CalledAs tells the two apart.
  AddCommand(CommandSpec{
      .use = std::string(kCompleteCmd) + " [command-line]",
      .aliases = {std::string(kCompleteNoDescCmd)},
      .short_help = "Request shell completion choices for the specified command-line",
      .long_help =
          fmt::format("{} is a special command that is used by the shell completion logic\n"
                      "to request completion choices for the specified command-line.",
                      kCompleteCmd),
      .hidden = true,
      .args = MinimumNArgs(1),
      .run = [](Command& cmd, const Args& argv) -> Status {
        CompletionEngine::Answer(cmd, argv, cmd.CalledAs() == kCompleteNoDescCmd);
        return Ok();
      },
      .disable_flag_parsing = true,
  });
}

Command* Command::findNext(std::string_view name) const {
  for (const auto& c : children_) {
    // Names and aliases must match exactly, including case.
    if (c->Name() == name ||
        std::find(c->aliases.begin(), c->aliases.end(), name) != c->aliases.end()) {
      // Notes which of its names was typed. This is a side effect of the lookup, and it changes
      // the child although the method is const.
      c->called_as_ = std::string(name);
      return c.get();
    }
  }
  return nullptr;
}

std::string Command::suggestionsFor(std::string_view typed) const {
  std::string out;
  for (Command* c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    // Two edits cover a swapped pair of letters: "stauts" is 2 away from "status". The prefix test
    // catches short beginnings: "st" is 3 edits from "start" but is still offered it.
    if (distance(typed, c->Name()) <= 2 || hasPrefixIgnoreCase(c->Name(), typed)) {
      out += "\t" + c->Name() + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

Result<std::pair<Command*, Args>> Command::Find(const Args& argv) {
  Command* c = this;
  Args rest = argv;
  while (true) {
    // Each round uses the flags of the command reached so far, since these decide which words are
    // option values. If -v takes no value, {"-v", "remote", "add", "x"} goes to remote with {"-v",
    // "add", "x"} left, then to add with {"-v", "x"}. The options stay in rest for execute to
    // parse.
    Args words = stripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = c->findNext(words[0]);
    if (next == nullptr) break;
    rest = argsMinusFirst(rest, words[0], *c);
    c = next;
  }
  // Leftover words are refused here only for a root that has children and no argument check of its
  // own. Elsewhere they are passed on as arguments, and the command's own check, if it has one,
  // decides.
  if (!c->args && !c->children_.empty() && c->parent_ == nullptr) {
    Args words = stripFlags(rest, *c);
    if (!words.empty()) {
      // The command travels with the error so that Execute can print to its stream and name its
      // path in the hint.
      return Fail(
          Error::WithPayload(fmt::format("unknown command {} for {}{}", Quote(words[0]),
                                         Quote(c->CommandPath()), c->suggestionsFor(words[0])),
                             c));
    }
  }
  // findNext never visits the starting command, so its name is filled in here if none is recorded
  // yet.
  if (c->called_as_.empty()) c->called_as_ = c->Name();
  return std::pair<Command*, Args>{c, rest};
}

Status Command::validateRequiredFlags() const {
  FlagView all = AllFlags();
  std::vector<std::string> missing;
  // Requirements of parent commands count too, but only for flags this command accepts. A name
  // marked twice is reported once.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const std::string& name : c->required_) {
      Flag* f = all.Lookup(name);
      if (f != nullptr && !f->Changed() &&
          std::find(missing.begin(), missing.end(), name) == missing.end()) {
        missing.push_back(name);
      }
    }
  }
  if (missing.empty()) return Ok();
  std::sort(missing.begin(), missing.end());
  std::string list;
  // The quotes between names are put in here and the outer pair by the format: a and b give "a",
  // "b".
  for (size_t i = 0; i < missing.size(); ++i) list += (i ? "\", \"" : "") + missing[i];
  return Fail(fmt::format("required flag(s) \"{}\" not set", list));
}

Status Command::validateFlagGroups() const {
  FlagView all = AllFlags();
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const auto& g : c->exclusive_groups_) {
      // A group whose options this command does not accept does not apply.
      if (!std::all_of(g.begin(), g.end(),
                       [&](const std::string& n) { return all.Lookup(n) != nullptr; })) {
        continue;
      }
      std::string key;
      for (size_t i = 0; i < g.size(); ++i) key += (i ? " " : "") + g[i];
      groups.emplace_back(key, g);
    }
  }
  // Sorting by the joined names makes the reported group the same however the groups were
  // declared; only the first conflict in that order is reported.
  std::sort(groups.begin(), groups.end());
  for (const auto& [key, names] : groups) {
    std::vector<std::string> set;
    for (const std::string& n : names) {
      // Lookup cannot return null here, as groups with a name unknown to this command were dropped
      // above.
      if (all.Lookup(n)->Changed()) set.push_back(n);
    }
    if (set.size() < 2) continue;
    std::sort(set.begin(), set.end());
    std::string shown;
    for (size_t i = 0; i < set.size(); ++i) shown += (i ? " " : "") + set[i];
    return Fail(fmt::format(
        "if any flags in the group [{}] are set none of the others can be; [{}] were all set", key,
        shown));
  }
  return Ok();
}

Status Command::execute(const Args& argv) {
  Args positional = argv;
  if (!disable_flag_parsing) {
    // Parsed against the flags of the final command and its parents together, so a parent's
    // persistent flag may stand after the subcommand's name.
    ASSIGN_OR_RETURN(ParsedArgs parsed, ParseFlags(AllFlags(), argv, flags_.Interspersed()));
    if (parsed.help) return Fail(errHelp());
    positional = std::move(parsed.args);
    args_len_at_dash_ = parsed.args_len_at_dash;
    if (Flag* h = LookupFlag("help"); h != nullptr && h->GetValue().String() == "true") {
      return Fail(errHelp());
    }
  }
  // Comes after parsing, so a bad flag on a grouping command is reported as an error, while the
  // bare command shows its help.
  if (!Runnable()) return Fail(errHelp());
  if (args) RETURN_IF_ERROR(args(*this, positional));
  // Only the nearest persistent hook runs, this command's own or else the closest parent's; it
  // replaces those further up. It is handed the command being run, not the one that defines it.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run) {
      RETURN_IF_ERROR(c->persistent_pre_run(*this, positional));
      break;
    }
  }
  if (pre_run) RETURN_IF_ERROR(pre_run(*this, positional));
  // Checked after the pre-run hooks, so a hook can still set a flag; it also means the hooks run
  // even when a required flag was not given.
  RETURN_IF_ERROR(validateRequiredFlags());
  RETURN_IF_ERROR(validateFlagGroups());
  // A failure here returns at once, so neither post_run nor a persistent post-run hook is called
  // after a failed run.
  RETURN_IF_ERROR(run(*this, positional));
  if (post_run) RETURN_IF_ERROR(post_run(*this, positional));
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->persistent_post_run) {
      RETURN_IF_ERROR(c->persistent_post_run(*this, positional));
      break;
    }
  }
  return Ok();
}

Status Command::Execute(const Context& ctx, const Args& argv) {
  // Called on a subcommand, it starts again at the root with the same words, which are then read
  // from the root down.
  if (parent_ != nullptr) return Root().Execute(ctx, argv);
  ctx_ = ctx;
  // The order matters. The first two do nothing for a command without children, so the completion
  // command, itself a child, is added after them. The help flag comes last, so that the commands
  // just added get it too.
  initDefaultHelpCmd();
  initDefaultCompletionCmd();
  initCompleteCmd();
  initDefaultHelpFlag();

  auto found = Find(argv);
  if (!found) {
    Command* c = this;
    if (Command* const* p = found.error().As<Command*>()) c = *p;
    if (!c->silence_errors) {
      c->ErrOrStderr() << "Error: " << found.error().Message() << "\n";
      c->ErrOrStderr() << "Run '" << c->CommandPath() << " --help' for usage.\n";
    }
    // A fresh error with the message alone, so the command pointer is not handed on to the caller.
    return Fail(Error(found.error().Message()));
  }
  auto [cmd, rest] = *found;
  Status st = cmd->execute(rest);
  if (st) return st;
  // Asking for help is no failure: the page goes to the command's output and the caller sees
  // success.
  if (st.error().Is(errHelp())) {
    cmd->help();
    return Ok();
  }
  // Silence set on either the command or the root is enough. This object is the root here, so the
  // root's streams are used.
  if (!cmd->silence_errors && !silence_errors) {
    ErrOrStderr() << "Error: " << st.error().Message() << "\n";
  }
  if (!cmd->silence_usage && !silence_usage) {
    OutOrStderr() << cmd->UsageString() << "\n";
  }
  return st;
}

}  // namespace kestrova::lib::cmdline
