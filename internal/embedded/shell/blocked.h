// The denied-command matcher: cuts a shell command line into the simple
// commands a POSIX-style shell would run (across separators, pipes,
// subshells, command substitutions, wrappers such as sudo/env/xargs, `sh -c`
// strings, here-strings fed to a shell or to source, eval, coproc and find's
// -exec) and tests each against denied patterns. A redirection at the head
// of a command ("2>&1 rm x", "{fd}>f rm x") does not hide the command's name.
//
//   std::string refusal = shell::BlockedCommandRefusal(
//       line, {"rm:*"}, shell::ScriptLookupFor(working_dir_argument));
//   if (!refusal.empty()) return Refuse(refusal);
//
// The lexer is deliberately fixed and not POSIX: it expands no variables,
// aliases, functions, globs or braces, and knows no here-documents at the top
// level (their bodies are lexed as commands). Commands hidden behind those
// (`$X x` with X=rm, `{rm,x}`, `r?`, a body of `function f { ... }` or of
// `trap '...'`) are its blind spots; on unclosed quotes or substitutions it
// falls back to a coarse split of the whole line as well.
//
// A command name made (wholly or partly) by a command substitution is
// unknown text: it matches every pattern its known parts allow ("$()rm",
// "`true`rm" and "$(echo r)m" all count as rm), and the words after it are
// also read as the command such a name could wrap.
//
// Fails closed: a line longer than kMaxCommandLineBytes, nested deeper than
// the matcher follows, or needing more work than a fixed multiple of its
// length is refused with that reason rather than judged in part.
//
// A shell given a script file (`sh f.sh`, `. f.sh`, `sh < f.sh`) runs that
// file's lines, so the file is read (regular files up to kMaxScriptBytes)
// and its lines checked like the line's own; a script that cannot be read,
// or a shell that reads its commands from a pipe or other standard input it
// cannot see, is refused; so is a script run after the line changes folder
// (`cd`, `env -C`), since the file the shell would find is not known.
// Reading scripts is the only outside state the check looks at.
//
// Pattern forms: "rm:*" (the command rm, alone or with arguments), "git
// push *" (that command, or the glob), and globs where "*" is the only
// wildcard. Safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_SHELL_BLOCKED_H_
#define KESTROVA_INTERNAL_EMBEDDED_SHELL_BLOCKED_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::embedded::shell {

// Lines longer than this are refused unread.
inline constexpr std::size_t kMaxCommandLineBytes = std::size_t{1} << 20;

// Scripts larger than this are refused unread.
inline constexpr std::size_t kMaxScriptBytes = std::size_t{1} << 20;

// Where the scripts a line names are looked up.
struct ScriptLookup {
  // The folder the command runs in, absolute. Empty when unknown: a script
  // named by a relative path then cannot be checked and refuses the line.
  std::string working_dir;
  // Folders also searched for a script named without "/" (`.` and bash look
  // along PATH).
  std::vector<std::string> path;
};

// The lookup for a shell_exec call: its working_dir argument expanded as the
// shell provider expands it (the home folder when empty), and this process's
// PATH.
ScriptLookup ScriptLookupFor(std::string_view working_dir_argument);

struct BlockedMatch {
  // The entry of the list that matched, as written there; empty when none.
  std::string pattern;
  // The match needed a command name made by a substitution's output.
  bool through_substitution = false;
};

// The first entry of `patterns` that some simple command of `command_line`
// matches, or an error naming the limit when the line cannot be judged (the
// caller must then refuse it).
lib::base::Result<BlockedMatch> CheckBlockedCommand(std::string_view command_line,
                                                    const std::vector<std::string>& patterns,
                                                    const ScriptLookup& scripts = {});

// The pattern CheckBlockedCommand finds; for a line it cannot judge, the first
// pattern that is not blank, so a caller that only tests for emptiness still
// refuses it. Empty when nothing matches (always for an empty list or one of
// blank patterns).
std::string MatchBlockedCommand(std::string_view command_line,
                                const std::vector<std::string>& patterns,
                                const ScriptLookup& scripts = {});

// The text the gateway answers a refused shell_exec with; empty when the line
// may run.
std::string BlockedCommandRefusal(std::string_view command_line,
                                  const std::vector<std::string>& patterns,
                                  const ScriptLookup& scripts = {});

// The refusal the gateway gives for a matched pattern.
std::string BlockedCommandError(std::string_view pattern);

// The simple-command texts of a command line in the order they are tested
// (first word reduced to its base name, words joined by single blanks; the
// unknown output of a substitution in a command name written "…"), or the
// limit that stopped the walk.
lib::base::Result<std::vector<std::string>> SimpleCommands(std::string_view command_line,
                                                           const ScriptLookup& scripts = {});

}  // namespace kestrova::embedded::shell

#endif  // KESTROVA_INTERNAL_EMBEDDED_SHELL_BLOCKED_H_
