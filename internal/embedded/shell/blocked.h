// The denied-command matcher: cuts a shell command line into the simple
// commands a POSIX-style shell would run (across separators, pipes,
// subshells, command substitutions, wrappers such as sudo/env/xargs, `sh -c`
// strings, here-strings fed to a shell or to source, eval and find's -exec)
// and tests each against denied patterns. A redirection at the head of a
// command ("2>&1 rm x") does not hide the command's name.
//
//   std::string hit = shell::MatchBlockedCommand("sudo rm -rf /", {"rm:*"});
//   if (!hit.empty()) return Refuse(shell::BlockedCommandError(hit));
//
// The lexer is deliberately fixed and not POSIX: it expands no variables,
// aliases, functions, globs or braces, and knows no here-documents (their
// bodies are lexed as commands). Commands hidden behind those (`$X x` with
// X=rm, `{rm,x}`, `r?`, a body of `function f { ... }` or of `trap '...'`)
// are its blind spots; on unclosed quotes or substitutions it falls back to
// a coarse split of the whole line as well.
//
// Pattern forms: "rm:*" (the command rm, alone or with arguments), "git
// push *" (that command, or the glob), and globs where "*" is the only
// wildcard. Pure functions: safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_SHELL_BLOCKED_H_
#define KESTROVA_INTERNAL_EMBEDDED_SHELL_BLOCKED_H_

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::embedded::shell {

// The first entry of `patterns` (as written there) that some simple command
// of `command_line` matches; empty when none does.
std::string MatchBlockedCommand(std::string_view command_line,
                                const std::vector<std::string>& patterns);

// The refusal the gateway gives for a matched pattern.
std::string BlockedCommandError(std::string_view pattern);

// The simple-command texts of a command line in the order they are tested
// (first word reduced to its base name, words joined by single blanks).
std::vector<std::string> SimpleCommands(std::string_view command_line);

}  // namespace kestrova::embedded::shell

#endif  // KESTROVA_INTERNAL_EMBEDDED_SHELL_BLOCKED_H_
