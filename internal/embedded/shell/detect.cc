#include "internal/embedded/shell/detect.h"

#include <map>
#include <string>

#include "lib/proc/lookpath.h"

namespace kestrova::embedded::shell {
namespace {

constexpr char kBashDocs[] = "https://www.gnu.org/software/bash/manual/bash.html";
constexpr char kZshDocs[] = "https://zsh.sourceforge.io/Doc/Release/";
constexpr char kShDocs[] = "https://pubs.opengroup.org/onlinepubs/9799919799/utilities/sh.html";
constexpr char kFishDocs[] = "https://fishshell.com/docs/current/";
constexpr char kNushellDocs[] = "https://www.nushell.sh/book/";
constexpr char kPowerShellDocs[] =
    "https://learn.microsoft.com/en-us/powershell/scripting/overview";

struct ShellDef {
  const char* kind;
  const char* cmd_flag;
  bool posix_compat;
  const char* docs_url;
};

const std::map<std::string, ShellDef, std::less<>>& shellTable() {
  static const auto* table = new std::map<std::string, ShellDef, std::less<>>{
      {"bash", {"bash", "-c", true, kBashDocs}},
      {"zsh", {"zsh", "-c", true, kZshDocs}},
      {"sh", {"sh", "-c", true, kShDocs}},
      {"fish", {"fish", "-c", false, kFishDocs}},
      {"nu", {"nushell", "-c", false, kNushellDocs}},
      {"nushell", {"nushell", "-c", false, kNushellDocs}},
      {"pwsh", {"powershell", "-Command", false, kPowerShellDocs}},
      {"powershell", {"powershell", "-Command", false, kPowerShellDocs}},
  };
  return *table;
}

ShellInfo fallbackShell() {
  auto found = lib::proc::LookPath("sh");
  return ShellInfo{.Kind = "sh",
                   .Binary = found ? *found : "/bin/sh",
                   .PosixCompat = true,
                   .CmdFlag = "-c",
                   .DocsURL = kShDocs};
}

}  // namespace

ShellInfo DetectShell(std::string_view shell_path) {
  if (shell_path.empty()) return fallbackShell();
  auto found = lib::proc::LookPath(shell_path);
  if (!found) return fallbackShell();
  std::string name = *found;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  auto it = shellTable().find(name);
  if (it == shellTable().end()) {
    return ShellInfo{.Kind = "unknown", .Binary = *found, .PosixCompat = false, .CmdFlag = "-c"};
  }
  const ShellDef& d = it->second;
  return ShellInfo{.Kind = d.kind,
                   .Binary = *found,
                   .PosixCompat = d.posix_compat,
                   .CmdFlag = d.cmd_flag,
                   .DocsURL = d.docs_url};
}

std::string SyntaxGuide(std::string_view kind) {
  if (kind == "sh") {
    return std::string(
               "Commands run in sh (POSIX shell). Use standard POSIX syntax.\n"
               "Reference: ") +
           kShDocs;
  }
  if (kind == "zsh") {
    return std::string(
               "Commands run in zsh. Use standard POSIX/bash syntax (zsh is largely "
               "compatible).\nReference: ") +
           kZshDocs;
  }
  if (kind == "bash") {
    return std::string("Commands run in bash. Use standard POSIX/bash syntax.\nReference: ") +
           kBashDocs;
  }
  if (kind == "fish") {
    return std::string(
               "Commands run in fish. Key syntax differences from bash:\n"
               "- No \"&&\" or \"||\" \u2014 use \"; and\" / \"; or\" instead\n"
               "- Variables: \"set VAR value\" not \"VAR=value\", and \"$VAR\" to read\n"
               "- No export \u2014 use \"set -x VAR value\"\n"
               "- Conditionals: \"if ... end\" (no then/fi)\n"
               "- Loops: \"for x in ...; ...; end\" (no do/done)\n"
               "- Command substitution: \"(command)\" not \"$(command)\"\n"
               "- No \"source .bashrc\" \u2014 use \"source config.fish\"\n"
               "Reference: ") +
           kFishDocs;
  }
  if (kind == "nushell") {
    return std::string(
               "Commands run in nushell (nu). Key syntax differences from bash:\n"
               "- No \"&&\" or \"||\" \u2014 use \"; \" to chain commands, or pipelines\n"
               "- Variables: \"$env.NAME\" not \"$NAME\" for env vars, \"let x = ...\" for "
               "locals\n"
               "- Pipes carry structured data, not text, so \"ls | where size > 1kb\" works\n"
               "- No \"export VAR=val\" \u2014 use \"$env.VAR = 'val'\"\n"
               "- Conditionals: \"if $cond { ... } else { ... }\" (braces required, no "
               "then/fi)\n"
               "- No backtick or $() subshells \u2014 use \"(command)\" for command "
               "substitution\n"
               "- Strings: single-quoted are literal, double-quoted allow interpolation with "
               "$\"...\"\n"
               "- Glob: use \"glob '**/*.rs'\" not a bare pattern\n"
               "- Redirects: \"out> file\", \"err> file\", \"out+err> file\" (not >, 2>, &>)\n"
               "Reference: ") +
           kNushellDocs;
  }
  if (kind == "powershell") {
    return std::string(
               "Commands run in PowerShell (pwsh). Key syntax differences from bash:\n"
               "- Cmdlet syntax: \"Get-ChildItem\" not \"ls\" (aliases exist but are "
               "incomplete)\n"
               "- Variables: \"$var\" (always $-prefixed)\n"
               "- Pipes pass objects not text: \"Get-Process | Where-Object CPU -gt 10\"\n"
               "- No \"&&\" \u2014 use \"; \" or \"if ($?) { ... }\"\n"
               "- String interpolation in double-quotes: \"Hello $name\"\n"
               "- Redirects: \">\", \"2>\" work; \"| Out-File\" for append\n"
               "Reference: ") +
           kPowerShellDocs;
  }
  return "Commands run in an unknown shell. Use standard POSIX/bash syntax as a best effort.";
}

}  // namespace kestrova::embedded::shell
