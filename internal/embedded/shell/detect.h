// Which shell the user runs, how to hand it a command string, and the short
// syntax guide that tells an agent how to write commands for it.
//
//   ShellInfo info = DetectShell(platform::Getenv("SHELL"));
//   argv = {info.Binary, info.CmdFlag, command};   // "-c", or "-Command" for pwsh
//
// DetectShell reads the file system and PATH when called; all functions are
// safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_SHELL_DETECT_H_
#define KESTROVA_INTERNAL_EMBEDDED_SHELL_DETECT_H_

#include <string>
#include <string_view>

namespace kestrova::embedded::shell {

// "bash", "zsh", "sh", "fish", "nushell", "powershell" or "unknown".
using ShellKind = std::string;

struct ShellInfo {
  ShellKind Kind;
  std::string Binary;  // path of the executable
  bool PosixCompat = false;
  std::string CmdFlag;
  std::string DocsURL;  // empty for "unknown"
  bool operator==(const ShellInfo&) const = default;
};

// From the value of SHELL; an empty, missing or unusable one gives the
// system's sh. Never fails.
ShellInfo DetectShell(std::string_view shell_path);

// The guide of a kind; the generic one for "unknown" and any other text.
std::string SyntaxGuide(std::string_view kind);

}  // namespace kestrova::embedded::shell

#endif  // KESTROVA_INTERNAL_EMBEDDED_SHELL_DETECT_H_
