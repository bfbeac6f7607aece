/*
 * Decides which command-line arguments reach Claude Code in a governed run. There are two
 * policies: ValidateClaudeArgs refuses the command with an error, while TransformSDKClaudeArgs
 * quietly removes the options that the run sets itself, together with their values. The two
 * ForCapabilities functions apply the same split to `--worktree` alone, and do nothing when
 * filesystem access is read-write. Options are looked up by the name before any `=`, so in most
 * checks both spellings count as one.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/clauderun/clauderun.h"
#include "lib/base/quote.h"

namespace kestrova::clauderun {
namespace {

using lib::base::Fail;
using lib::base::Quote;

// Shared by both policies: validation refuses these names and the SDK transform drops them. A name
// added here is taken to have one value in the transform, unless it is also in one of the two
// dropped lists below.
constexpr std::array<std::string_view, 34> kRunOwnedOptions = {
    "--allow-dangerously-skip-permissions",
    "--allowed-tools",
    "--allowedTools",
    "--advisor",
    "--agent",
    "--agents",
    "--append-system-prompt",
    "--bare",
    "--chrome",
    "--dangerously-skip-permissions",
    "--disallowed-tools",
    "--disallowedTools",
    "--fallback-model",
    "--mcp-config",
    "--model",
    "--ide",
    "--permission-mode",
    "--plugin-dir",
    "--plugin-url",
    "--remote-control",
    "--safe-mode",
    "--setting-sources",
    "--settings",
    "--strict-mcp-config",
    "--system-prompt",
    "--system-prompt-file",
    "--tools",
    "--bg",
    "--background",
    "--exec",
    "--file",
    "--cloud",
    "--teleport",
    "--channels",
};

constexpr std::array<std::string_view, 12> kUnavailableSubcommands = {
    "mcp",    "auth",    "agents",  "config",  "doctor",      "plugin",
    "update", "gateway", "install", "plugins", "setup-token", "remote-control"};

// Compared with the whole argument, so `--print=x` does not match and is refused.
constexpr std::array<std::string_view, 4> kAllowedFlags = {"-p", "--print", "--verbose",
                                                           "--include-partial-messages"};
constexpr std::array<std::string_view, 5> kAllowedValueOptions = {
    "--input-format", "--max-budget-usd", "--max-thinking-tokens", "--max-turns",
    "--output-format"};

// Removed alone from an SDK invocation: the owned options that take no value.
constexpr std::array<std::string_view, 12> kSDKDroppedFlags = {
    "--allow-dangerously-skip-permissions",
    "--dangerously-skip-permissions",
    "--strict-mcp-config",
    "--no-chrome",
    "--bare",
    "--chrome",
    "--ide",
    "--safe-mode",
    "--remote-control",
    "--bg",
    "--background",
    "--cloud",
};
// Options whose values run on until the next option (Claude Code reads
// `--add-dir a b` as two folders): every value goes with them.
constexpr std::array<std::string_view, 8> kSDKDroppedListOptions = {
    "--add-dir",         "--allowed-tools", "--allowedTools", "--disallowed-tools",
    "--disallowedTools", "--mcp-config",    "--tools",        "--file"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Without an `=`, find returns npos and substr yields the whole argument.
std::string_view Name(std::string_view arg) { return arg.substr(0, arg.find('=')); }
bool HasValue(std::string_view arg) { return arg.find('=') != std::string_view::npos; }
bool IsOption(std::string_view arg) { return arg.starts_with("-"); }

// "--opt stream-json" or "--opt=stream-json" anywhere.
bool StreamJSON(const std::vector<std::string>& args, std::string_view opt) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == std::string(opt) + "=stream-json") return true;
    // The bounds test comes first, so an option at the very end of the list is not read past.
    if (args[i] == opt && i + 1 < args.size() && args[i + 1] == "stream-json") return true;
  }
  return false;
}

}  // namespace

// An SDK call starts with a word that is not an option and uses stream-json for both input and
// output. One direction alone is not enough.
bool IsSDKInvocation(const std::vector<std::string>& args) {
  if (args.empty() || IsOption(args[0])) return false;
  return StreamJSON(args, "--input-format") && StreamJSON(args, "--output-format");
}

lib::base::Status ValidateClaudeArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = Name(arg);
    // Let through at this stage; whether it may be used depends on filesystem access, which
    // ValidateClaudeArgsForCapabilities checks.
    if (name == "--worktree") continue;
    // Tested before the general refusal at the end of the loop, so the user learns that the run
    // controls this option.
    if (In(kRunOwnedOptions, name)) {
      return Fail(fmt::format("{} is controlled by kestrova run and cannot be overridden", name));
    }
    if (!IsOption(arg)) {
      if (i == 0 && In(kUnavailableSubcommands, arg)) {
        return Fail(
            fmt::format("claude subcommand {} is unavailable in governed mode", Quote(arg)));
      }
      continue;
    }
    if (In(kAllowedFlags, arg)) continue;
    if (In(kAllowedValueOptions, name)) {
      if (HasValue(arg)) continue;
      // A following word that begins with `-` does not count as a value, so `--max-turns -1` is
      // refused while `--max-turns=-1` passes.
      if (i + 1 >= args.size() || IsOption(args[i + 1])) {
        return Fail(fmt::format("{} requires a value", name));
      }
      // Steps over the value so that it is not examined as an argument of its own.
      ++i;
      continue;
    }
    // The separator passes, but checking goes on: an unlisted option after it is still refused.
    if (arg == "--") continue;
    return Fail(fmt::format("claude option {} is unavailable in governed mode", Quote(name)));
  }
  return lib::base::Ok();
}

// Splits off the leading program path, then copies whatever is not dropped, in order. For example,
// {"claude", "--model", "m", "--tools", "a", "b", "--verbose"} gives the path "claude" and the
// arguments {"--verbose"}.
SDKArgs TransformSDKClaudeArgs(const std::vector<std::string>& args) {
  SDKArgs out;
  size_t i = 0;
  if (!args.empty() && !IsOption(args[0])) out.ClaudePath = args[i++];
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = Name(arg);
    // Must come before the owned-option test. `--chrome` is in both lists, and the later branch
    // would take the next word as its value and drop that too.
    if (In(kSDKDroppedFlags, name)) continue;
    if (In(kSDKDroppedListOptions, name)) {
      // With `=` the value is part of the same argument, so the words after it are kept.
      if (!HasValue(arg)) {
        while (i + 1 < args.size() && !IsOption(args[i + 1])) ++i;
      }
      continue;
    }
    // Every other option the launch owns takes one value.
    if (In(kRunOwnedOptions, name) || name == "--permission-prompt-tool") {
      // Takes at most one word, and none if the next argument is another option.
      if (!HasValue(arg) && i + 1 < args.size() && !IsOption(args[i + 1])) ++i;
      continue;
    }
    out.Args.push_back(args[i]);
  }
  return out;
}

lib::base::Status ValidateClaudeArgsForCapabilities(const std::vector<std::string>& args,
                                                    const runtimecaps::RuntimeCapabilities& caps) {
  // Any other access level, including an unexpected value, falls through to the check.
  if (caps.Filesystem == runtimecaps::kReadWrite) return lib::base::Ok();
  for (const std::string& arg : args) {
    if (Name(arg) != "--worktree") continue;
    return Fail(fmt::format(
        "--worktree requires read-write filesystem access, but your organization's client "
        "settings grant {}; ask your Kestrova admin to allow read-write filesystem access in the "
        "Claude Code / Codex client settings",
        Quote(caps.Filesystem)));
  }
  return lib::base::Ok();
}

std::vector<std::string> FilterClaudeSDKArgsForCapabilities(
    const std::vector<std::string>& args, const runtimecaps::RuntimeCapabilities& caps) {
  // With read-write access the arguments are returned unchanged, `--worktree` included.
  if (caps.Filesystem == runtimecaps::kReadWrite) return args;
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (Name(arg) != "--worktree") out.push_back(arg);
  }
  return out;
}

}  // namespace kestrova::clauderun
