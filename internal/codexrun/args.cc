/*
 * Decides whether the arguments meant for a governed Codex run may be passed on. ValidateCodexArgs
 * walks them once, tests each against the tables in a fixed order and returns the first refusal,
 * so that order decides which message is seen. The arguments themselves are not changed.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/codexrun/codexrun.h"
#include "lib/base/quote.h"

namespace kestrova::codexrun {
namespace {

using lib::base::Fail;
using lib::base::Quote;

// Compared with the part before '=', so --model and --model=o3 both match. Keep the size equal to
// the list: a larger one adds empty names, which an empty argument would match.
constexpr std::array<std::string_view, 24> kRunOwnedOptions = {
    "-a",
    "-c",
    "-C",
    "-p",
    "-m",
    "-s",
    "--add-dir",
    "--ask-for-approval",
    "--cd",
    "--config",
    "--dangerously-bypass-approvals-and-sandbox",
    "--dangerously-bypass-hook-trust",
    "--disable",
    "--enable",
    "--ignore-rules",
    "--ignore-user-config",
    "--model",
    "--profile",
    "--remote",
    "--remote-auth-token-env",
    "--sandbox",
    "--search",
    "--oss",
    "--local-provider",
};

// Refused wherever they stand.
constexpr std::array<std::string_view, 11> kUnavailableSubcommands = {
    "app", "app-server", "apply",  "cloud",          "debug",  "doctor",
    "mcp", "mcp-server", "plugin", "remote-control", "sandbox"};

// Refused as the first word, which Codex reads as its subcommand.
constexpr std::array<std::string_view, 21> kFirstWordRefused = {
    "app",        "mcp",         "fork",          "apply",    "cloud",     "debug",
    "login",      "delete",      "doctor",        "logout",   "plugin",    "resume",
    "update",     "archive",     "sandbox",       "features", "unarchive", "app-server",
    "mcp-server", "exec-server", "remote-control"};

// Short options whose value may be attached to the letter (-mo3).
constexpr std::array<std::string_view, 6> kAttachedShort = {"-C", "-a", "-c", "-m", "-p", "-s"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

lib::base::Status Owned(std::string_view name) {
  return Fail(fmt::format("{} is controlled by kestrova run and cannot be overridden", name));
}

}  // namespace

lib::base::Status ValidateCodexArgs(const std::vector<std::string>& args) {
  // Only the first word selects exec mode, whose one extra right is --json.
  const bool exec_mode = !args.empty() && args[0] == "exec";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg.substr(0, arg.find('='));
    if (In(kRunOwnedOptions, name)) return Owned(name);
    // -mo3 is not in the table as a whole, so its first two characters are looked up. A bare -m
    // was caught by the check before.
    if (arg.size() > 2 && In(kAttachedShort, arg.substr(0, 2))) return Owned(arg.substr(0, 2));
    if (In(kUnavailableSubcommands, arg)) {
      return Fail(fmt::format("codex subcommand {} is unavailable in governed mode", Quote(arg)));
    }
    // Options that no table names are refused too, and so is a lone "-".
    if (arg.starts_with("-")) {
      if (exec_mode && i > 0 && arg == "--json") continue;
      return Fail(fmt::format("codex option {} is unavailable in governed mode", Quote(arg)));
    }
    // Only index 0 counts here: "login" is refused, but "exec login" passes.
    if (i == 0 && In(kFirstWordRefused, arg)) {
      return Fail(fmt::format("codex subcommand {} is unavailable in governed mode", Quote(arg)));
    }
  }
  return lib::base::Ok();
}

}  // namespace kestrova::codexrun
