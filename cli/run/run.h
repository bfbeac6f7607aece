// `kestrova run`: the client table, the argument checks that refuse a run
// before anything starts, and the launchers each client row calls through.
// The launchers are replaceable values so that tests can watch what the
// command hands over without starting an agent.
//
//   RETURN_IF_ERROR(validateRunClientArgs("claude", {"-p", "hi"}));
//   return launchRunClient("claude", cmd, {"-p", "hi"}, "/work/repo");
#ifndef KESTROVA_CLI_RUN_RUN_H_
#define KESTROVA_CLI_RUN_RUN_H_

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::run {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;

using RunArgs = std::vector<std::string>;
using AgentLauncher =
    std::function<Status(Command& cmd, const RunArgs& args, const std::string& workspace)>;
using DesktopLauncher = std::function<Status(Command& cmd, const std::string& workspace)>;

// The launchers of the client rows. Set once at program start; tests swap
// them.
struct RunLaunchers {
  AgentLauncher claude;
  AgentLauncher claude_sdk;
  AgentLauncher codex;
  AgentLauncher kilo;
  DesktopLauncher claude_desktop;
  DesktopLauncher codex_desktop;
  DesktopLauncher kilo_desktop;
  DesktopLauncher kilo_vscode;
};
RunLaunchers& runLaunchers();

struct RunClientSpec {
  std::function<Status(const RunArgs&)> validate;
  AgentLauncher launch;
};
// Built anew on each call; keys sort in the order of the supported-clients
// message.
std::map<std::string, RunClientSpec> runClientSpecs();

struct ParsedRun {
  std::string client;
  RunArgs args;
  std::string workspace;  // absolute, links kept
};
Result<ParsedRun> parseRunArgs(const RunArgs& positional, const std::string& workspace);
Status validateRunClientArgs(const std::string& client, const RunArgs& args);
Status launchRunClient(const std::string& client, Command& cmd, const RunArgs& args,
                       const std::string& workspace);
// The notice for an ignored profile choice, or "".
std::string profileDeprecationNotice(const config::Config* cfg, const std::string& profile,
                                     const std::string& client);
// The `run` command with its client rows.
std::unique_ptr<Command> newRunCmd();
// Called with the error stream at the start of every `run`, before the
// client's launcher; the root binds the stale Claude Desktop profile sweep.
std::function<void(std::ostream&)>& runPreflight();
// `run --if-claude-desktop-open`: "quit" or "refuse".
std::string& ifClaudeDesktopOpen();

// The Claude Code launchers.
Status runClaude(Command& cmd, const RunArgs& args, const std::string& workspace);
Status runClaudeSDK(Command& cmd, const RunArgs& args, const std::string& workspace);
// The Codex launcher.
Status runCodex(Command& cmd, const RunArgs& args, const std::string& workspace);

}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_RUN_H_
