/*
 * Works out what may follow a partly typed command line and supplies the shell scripts that ask
 * for it. A script calls the program back with the words typed so far; Answer passes them to
 * Compute, which finds the command in the tree, parses the options before the cursor and gathers
 * choices. Parsing marks options as given on the tree itself, and the later steps read those
 * marks. Answer and the four script templates share one line format and one set of directive bits,
 * so a change to either must be made on both sides.
 */
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "lib/cmdline/command.h"
#include "lib/cmdline/complete_internal.h"

namespace kestrova::lib::cmdline {
namespace {

using base::Fail;

// Names the bits set in `d`, lowest first: 5 gives "ShellCompDirectiveError,
// ShellCompDirectiveNoFileComp". Zero has no bit to match and is handled first. A bit missing from
// the table adds nothing.
std::string directiveNames(int d) {
  if (d == kCompDefault) return "ShellCompDirectiveDefault";
  static const std::pair<int, const char*> kNames[] = {
      {kCompError, "ShellCompDirectiveError"},
      {kCompNoSpace, "ShellCompDirectiveNoSpace"},
      {kCompNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kCompFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kCompFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kCompKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  std::string out;
  for (auto [bit, name] : kNames) {
    if (d & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out;
}

// An option without a value to assume when it stands alone must take the next word. Null gives
// false, so the result of a failed lookup can be passed in directly.
bool takesValue(const Flag* f) { return f != nullptr && f->NoOptDefVal().empty(); }

// Offers the long and the short form separately, each only if it starts with `prefix`: "-" matches
// both, "--" only long names, "-v" only that shorthand. Hidden options are not offered.
void addFlagNames(const FlagView& flags, std::string_view prefix, std::vector<std::string>& out) {
  for (const Flag* f : flags.Sorted()) {
    if (f->Hidden()) continue;
    const std::string t = f->GetValue().Type();
    // A flag already given is offered again only when it may repeat.
    if (f->Changed() && t.find("Slice") == std::string::npos &&
        t.find("Array") == std::string::npos) {
      // The choice rests on the type's name, where "Slice" or "Array" means that values add up. A
      // new repeatable type needs one of these words in its name to be offered twice.
      continue;
    }
    std::string name = "--" + f->Name();
    if (name.starts_with(prefix)) out.push_back(name + "\t" + f->Usage());
    if (f->Shorthand() != '\0') {
      std::string s = std::string("-") + f->Shorthand();
      if (s.starts_with(prefix)) out.push_back(s + "\t" + f->Usage());
    }
  }
}

// Reads the marks left by parsing, so Compute must have called ParseFlags on this command's
// options before.
bool localFlagGiven(Command& cmd) {
  const auto& all = cmd.Flags().All();
  return std::any_of(all.begin(), all.end(), [](const auto& f) { return f->Changed(); });
}

// Makes the program's name fit for a shell function: "my-tool.2" becomes "my_tool_2". The cast is
// needed because isalnum is undefined for negative char values.
std::string funcName(std::string_view name) {
  std::string out;
  for (char c : name) {
    out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  }
  return out;
}

// Puts the names into a script template. A template without @REQ@ is not affected by
// `descriptions`; the bash one is such, as it names the form without descriptions itself.
std::string fill(std::string text, std::string_view name, bool descriptions) {
  auto replace = [&](std::string_view from, std::string_view to) {
    // The search goes on after the inserted text, so a replacement that contains its own marker
    // cannot loop forever.
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
      text.replace(p, from.size(), to);
    }
  };
  replace("@FUNC@", funcName(name));
  replace("@NAME@", name);
  replace("@REQ@", descriptions ? kCompleteCmd : kCompleteNoDescCmd);
  return text;
}

// Bash splits "--opt=value" at "=" (COMP_WORDBREAKS); the words are put back
// together before they reach the program. Descriptions are not shown.
constexpr std::string_view kBash =
    R"SH(# bash completion for @NAME@                                -*- shell-script -*-
# It asks @NAME@ itself: @NAME@ __complete <words before> <word being completed>.

__start_@FUNC@() {
    local -a words=() comps=()
    local i w line out directive cur
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((i > 1)) && [[ $w == "=" || ${COMP_WORDS[i-1]} == "=" ]]; then
            words[${#words[@]}-1]+=$w
        else
            words+=("$w")
        fi
    done
    cur=${words[${#words[@]}-1]}
    [[ $cur == -*=* ]] && cur=${cur#*=}
    out=$("${words[0]}" __completeNoDesc "${words[@]:1}" 2>/dev/null) || return
    directive=${out##*:}
    out=${out%:*}
    [[ $directive =~ ^[0-9]+$ ]] || return
    ((directive & 1)) && return
    ((directive & 2)) && compopt -o nospace 2>/dev/null
    ((directive & 4)) && compopt +o default 2>/dev/null
    ((directive & 32)) && compopt -o nosort 2>/dev/null
    while IFS= read -r line; do
        [[ -n $line ]] && comps+=("$line")
    done <<<"$out"
    if ((directive & 8)); then
        local ext pattern=
        for ext in "${comps[@]}"; do pattern+="${pattern:+|}$ext"; done
        COMPREPLY=()
        while IFS= read -r line; do
            [[ -d $line || $line == *.@($pattern) ]] && COMPREPLY+=("$line")
        done < <(compgen -f -- "$cur")
        return
    fi
    if ((directive & 16)); then
        COMPREPLY=()
        while IFS= read -r line; do
            COMPREPLY+=("$line")
        done < <(if ((${#comps[@]})); then cd -- "${comps[0]}" 2>/dev/null && compgen -d -- "$cur"; else compgen -d -- "$cur"; fi)
        return
    fi
    COMPREPLY=("${comps[@]}")
}

complete -o default -F __start_@FUNC@ @NAME@
)SH";

// _describe splits each entry at the first plain colon, so colons inside a name are escaped before
// the description is joined on. The ending serves two ways of loading: autoloaded by zsh, the file
// is the body of the function and must run it at once; sourced, it only registers the function
// with compdef.
constexpr std::string_view kZsh = R"SH(#compdef @NAME@
# zsh completion for @NAME@; it asks @NAME@ itself through its @REQ@ command.

_@FUNC@() {
    local out directive line name desc ext
    local -a comps globs opts
    out=$(${words[1]} @REQ@ "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    directive=${out##*:}
    out=${out%:*}
    [[ $directive == <-> ]] || return 1
    (( directive & 1 )) && return 1
    for line in "${(@f)out}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then comps+=("$name:$desc"); else comps+=("$name"); fi
    done
    if (( directive & 8 )); then
        for ext in "${comps[@]}"; do globs+=("*.$ext"); done
        _files -g "(${(j:|:)globs})"
        return
    fi
    if (( directive & 16 )); then
        if (( ${#comps} )); then _files -/ -W "${comps[1]}"; else _files -/; fi
        return
    fi
    (( directive & 2 )) && opts+=(-S '')
    (( directive & 32 )) && opts+=(-V unsorted)
    if (( ${#comps} )); then
        _describe 'completions' comps "${opts[@]}" && return 0
    fi
    (( directive & 4 )) && return 1
    _files
}

if [[ $funcstack[1] == _@FUNC@ ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @NAME@
fi
)SH";

// The rule is registered with -f, which turns off fish's own file completion, so the function
// offers paths itself when there are no choices and bit 4 is clear. "$cur" is quoted so that an
// empty word still reaches the program as an argument. Earlier rules for the program are erased
// first, so loading the script twice does not double them.
constexpr std::string_view kFish =
    R"SH(# fish completion for @NAME@; it asks @NAME@ itself through its @REQ@ command.

function __@FUNC@_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($words[1] @REQ@ $words[2..-1] "$cur" 2>/dev/null)
    or return
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or return
    test (math "bitand($directive, 1)") -eq 0; or return
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path "$cur"
        end
        return
    end
    printf '%s\n' $out
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FUNC@_complete)'
)SH";

// Words that start at or after the cursor are dropped. With no choices and bit 4 set, one blank
// result is returned, because an empty answer would make PowerShell offer files. CompletionResult
// refuses an empty tooltip, so a choice without a description shows its name there.
constexpr std::string_view kPowerShell =
    R"SH(# powershell completion for @NAME@; it asks @NAME@ itself through its @REQ@ command.

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -eq '') { $words += '""' }
    $out = @(& $program @REQ@ @words 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    [int]::TryParse($out[-1].TrimStart(':'), [ref]$directive) | Out-Null
    if ($directive -band 1) { return }
    $choices = @($out | Select-Object -SkipLast 1 | Where-Object { $_ -ne '' })
    if ($choices.Count -eq 0 -and ($directive -band 4)) {
        return [System.Management.Automation.CompletionResult]::new(' ', ' ', 'ParameterValue', ' ')
    }
    foreach ($choice in $choices) {
        $name, $desc = $choice -split "`t", 2
        if (-not $desc) { $desc = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)SH";

}  // namespace

// For the words "group" and "", the command found is group, nothing is left over, and every
// available child is offered with directive 4. The early returns give no choices with directive 0,
// which leaves the shell free to offer files.
Completions CompletionEngine::Compute(Command& root, const Args& words) {
  Completions out;
  if (words.empty()) return out;
  std::string to_complete = words.back();
  // The last word may be half typed, so it is kept out of the search and of the parsing, where it
  // could be refused.
  Args before(words.begin(), words.end() - 1);
  auto found = root.Find(before);
  if (!found) return out;
  Command* cmd = found->first;
  Args rest = found->second;

  // For a command that does not parse options, words such as "-x" stay in here as arguments.
  Args positional = rest;
  if (!cmd->disable_flag_parsing) {
    FlagView flags = cmd->AllFlags();
    // After "--" no word is an option any more, so the search for an option waiting for its value
    // is skipped.
    const bool dash = std::find(rest.begin(), rest.end(), "--") != rest.end();
    Flag* value_flag = nullptr;
    if (!dash) {
      if (to_complete.starts_with("-") && to_complete.find('=') != std::string::npos) {
        // "--name=value" or "-n=value": a one-letter name is a shorthand.
        size_t eq = to_complete.find('=');
        // "--env=de" is cut into the name "env" and the part "de" still to be completed.
        std::string_view name = std::string_view(to_complete).substr(0, eq);
        while (name.starts_with('-')) name.remove_prefix(1);
        value_flag = name.size() == 1 ? flags.LookupShorthand(name[0]) : flags.Lookup(name);
        if (value_flag == nullptr) return out;
        // `name` is a view into to_complete, so the lookup has to be finished before the string is
        // replaced.
        to_complete = to_complete.substr(eq + 1);
      } else if (!rest.empty() && rest.back().size() >= 2 && rest.back()[0] == '-' &&
                 rest.back().find('=') == std::string::npos && rest.back() != "--") {
        // The word before the cursor may be an option waiting for its value, as in "--env"
        // followed by "d". A bundle such as "-cn" is not looked up here; if its last letter needs
        // a value, ParseFlags fails and the answer is the same empty one.
        const std::string& last = rest.back();
        Flag* f = last.starts_with("--") ? flags.Lookup(std::string_view(last).substr(2))
                  : last.size() == 2     ? flags.LookupShorthand(last[1])
                                         : nullptr;
        if (takesValue(f)) {
          value_flag = f;
          // Left in place, the option would reach ParseFlags without its value and be refused.
          rest.pop_back();
        }
      }
    }
    auto parsed = ParseFlags(flags, rest, cmd->Flags().Interspersed());
    if (!parsed) return out;
    // A flag's value: the shell offers files.
    if (value_flag != nullptr) return out;
    // Past "--", or past the first positional word of a command whose
    // options must come first, a word starting with "-" is an argument.
    const bool options_end =
        parsed->args_len_at_dash >= 0 || (!cmd->Flags().Interspersed() && !parsed->args.empty());
    if (!options_end && to_complete.starts_with("-")) {
      // The command's own options come before the inherited ones. Returning here means that
      // neither subcommands nor valid_args_function are asked about a word starting with "-".
      addFlagNames(cmd->LocalFlags(), to_complete, out.values);
      addFlagNames(cmd->InheritedFlags(), to_complete, out.values);
      out.directive = kCompNoFileComp;
      return out;
    }
    positional = std::move(parsed->args);
  }

  // Fixed arguments take the place of subcommands and are offered for the first position only.
  // After that the directive stays at its default unless valid_args_function sets another.
  if (!cmd->valid_args.empty()) {
    if (positional.empty()) {
      for (const std::string& v : cmd->valid_args) {
        if (v.starts_with(to_complete)) out.values.push_back(v);
      }
      out.directive = kCompNoFileComp;
    }
  } else if (positional.empty() && !localFlagGiven(*cmd)) {
    // A command's own (not persistent) option given: its subcommands would
    // refuse it, so none is offered.
    for (Command* sub : cmd->Commands()) {
      // IsAvailableCommand leaves the help command out, so it is let in by comparing pointers.
      if (!sub->IsAvailableCommand() && sub != cmd->help_command_) continue;
      // Set before the prefix is compared, so a word that matches no subcommand gives an empty
      // list with directive 4, and the shell does not offer files where a command name belongs.
      out.directive = kCompNoFileComp;
      if (sub->Name().starts_with(to_complete)) {
        out.values.push_back(sub->Name() + "\t" + sub->short_help);
      }
    }
  }
  if (cmd->valid_args_function) {
    // The function's values are added after those found above and are not filtered by prefix here,
    // but its directive replaces the earlier one, even when it is 0.
    Completions more = cmd->valid_args_function(*cmd, positional, to_complete);
    out.values.insert(out.values.end(), more.values.begin(), more.values.end());
    out.directive = more.directive;
  }
  return out;
}

void CompletionEngine::Answer(Command& complete_cmd, const Args& words, bool no_descriptions) {
  // The words describe a whole command line, so the search starts at the root and not at the
  // command that answers.
  Completions c = Compute(complete_cmd.Root(), words);
  std::ostream& out = complete_cmd.OutOrStdout();
  for (std::string v : c.values) {
    if (no_descriptions) {
      // Without a tab, find returns npos and the whole value is kept.
      v = v.substr(0, v.find('\t'));
    } else if (size_t tab = v.find('\t'); tab != std::string::npos) {
      // One line of description only.
      size_t nl = v.find('\n', tab);
      if (nl != std::string::npos) v.resize(nl);
    }
    // Catches a line break in a value that has no description or has lost it. The scripts read one
    // choice a line, so a break would show up as a second choice.
    if (size_t nl = v.find('\n'); nl != std::string::npos) v.resize(nl);
    out << v << "\n";
  }
  // Written even when there are no choices. The bash and zsh scripts take what follows the last
  // colon, and the other two the last line, so nothing may be printed to this stream after it.
  out << ":" << c.directive << "\n";
  // Goes to the error stream, which the scripts discard, so it is seen only when the command is
  // run by hand.
  complete_cmd.ErrOrStderr() << "Completion ended with directive: " << directiveNames(c.directive)
                             << "\n";
}

// The shell's name must match exactly, in lower case; any other name is an error that repeats it.
Result<std::string> CompletionScript(std::string_view shell, std::string_view name,
                                     bool descriptions) {
  if (shell == "bash") return fill(std::string(kBash), name, descriptions);
  if (shell == "zsh") return fill(std::string(kZsh), name, descriptions);
  if (shell == "fish") return fill(std::string(kFish), name, descriptions);
  if (shell == "powershell") return fill(std::string(kPowerShell), name, descriptions);
  return Fail(fmt::format("unsupported shell {}", shell));
}

}  // namespace kestrova::lib::cmdline
