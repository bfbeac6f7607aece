// The denied-command matcher on any command line (and, after a NUL byte,
// any newline-separated pattern list): it ends within its limits, a line it
// refuses still answers non-empty, and the catch-all pattern matches exactly
// when the line has a simple command.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/shell/blocked.h"

namespace shell = ::kestrova::embedded::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view line = in.substr(0, in.find('\0'));
  std::vector<std::string> patterns = {"rm:*", "git push *", "*prod*", "curl*"};
  if (line.size() < in.size()) {
    std::string_view rest = in.substr(line.size() + 1);
    patterns.clear();
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      patterns.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }

  auto checked = shell::CheckBlockedCommand(line, patterns);
  std::string matched = shell::MatchBlockedCommand(line, patterns);
  if (checked.has_value() && matched != checked->pattern) __builtin_trap();
  if (!checked.has_value() && !patterns.empty() && matched.empty()) __builtin_trap();
  if (!checked.has_value() && shell::BlockedCommandRefusal(line, patterns).empty()) {
    if (!patterns.empty()) __builtin_trap();
  }

  auto commands = shell::SimpleCommands(line);
  auto any = shell::CheckBlockedCommand(line, {"*"});
  if (commands.has_value()) {
    if (!any.has_value()) __builtin_trap();
    if (any->pattern.empty() != commands->empty()) __builtin_trap();
  }
  return 0;
}
