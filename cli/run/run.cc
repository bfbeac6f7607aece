// `kestrova run`: picks the client, fixes the workspace, refuses what the
// governed launch owns before anything starts, records the session and
// hands over to the client's launcher.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cli/common/governance.h"
#include "cli/common/options.h"
#include "cli/run/kilo_args.h"
#include "cli/run/kilo_launch.h"
#include "cli/run/run.h"
#include "cli/run/session.h"
#include "internal/clauderun/clauderun.h"
#include "internal/codexrun/codexrun.h"
#include "internal/config/config.h"
#include "internal/launch/launch.h"
#include "internal/sessions/lock.h"
#include "internal/sessions/sessions.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace kestrova::cli::run {

using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;
namespace fs = std::filesystem;

namespace {

constexpr char kSupportedClients[] =
    "claude, claude-desktop, codex, codex-desktop, kilo, kilo-desktop, kilo-vscode";

const std::set<std::string>& desktopClients() {
  static const auto* s =
      new std::set<std::string>{"claude-desktop", "codex-desktop", "kilo-desktop", "kilo-vscode"};
  return *s;
}

std::function<Status(const RunArgs&)> noForwardedArgs(std::string client) {
  return [client = std::move(client)](const RunArgs& args) -> Status {
    if (args.empty()) return Ok();
    return Fail(fmt::format("{} does not accept forwarded client arguments", client));
  };
}

// The clients whose launchers live elsewhere and are not here yet.
Status notBuiltYet(std::string_view client) {
  return Fail(fmt::format("kestrova run: the {} launch is not built yet", client));
}

AgentLauncher desktopRow(DesktopLauncher RunLaunchers::*member) {
  return [member](Command& cmd, const RunArgs&, const std::string& workspace) -> Status {
    const DesktopLauncher& l = runLaunchers().*member;
    if (!l) return Fail("kestrova run: no launcher for this client");
    return l(cmd, workspace);
  };
}

struct RunOptions {
  std::string workspace;
  std::string profile;
  std::string resume;
  bool cont = false;
  bool fresh = false;
};

std::string sessionLabel(const Session& s) { return s.Slug.empty() ? s.ID.substr(0, 8) : s.Slug; }

std::string trim(std::string_view s) { return std::string(lib::base::TrimSpace(s)); }

}  // namespace

RunLaunchers& runLaunchers() {
  static RunLaunchers* l = new RunLaunchers{
      .claude = runClaude,
      .claude_sdk = runClaudeSDK,
      .codex = runCodex,
      .kilo = runKilo,
      .claude_desktop = [](Command&, const std::string&) { return notBuiltYet("claude-desktop"); },
      .codex_desktop = [](Command&, const std::string&) { return notBuiltYet("codex-desktop"); },
      // The Kilo desktop launchers live beside the supervisors; the root
      // sets them.
  };
  return *l;
}

std::function<void(std::ostream&)>& runPreflight() {
  static auto* f = new std::function<void(std::ostream&)>();
  return *f;
}

std::string& ifClaudeDesktopOpen() {
  static std::string* v = new std::string("quit");
  return *v;
}

std::map<std::string, RunClientSpec> runClientSpecs() {
  std::map<std::string, RunClientSpec> specs;
  specs["claude"] = {
      .validate = [](const RunArgs& args) -> Status {
        if (clauderun::IsSDKInvocation(args)) return Ok();
        return clauderun::ValidateClaudeArgs(args);
      },
      .launch = [](Command& cmd, const RunArgs& args, const std::string& ws) -> Status {
        const RunLaunchers& l = runLaunchers();
        const AgentLauncher& launcher = clauderun::IsSDKInvocation(args) ? l.claude_sdk : l.claude;
        if (!launcher) return Fail("kestrova run: no launcher for client \"claude\"");
        return launcher(cmd, args, ws);
      },
  };
  specs["codex"] = {
      .validate = codexrun::ValidateCodexArgs,
      .launch = [](Command& cmd, const RunArgs& args, const std::string& ws) -> Status {
        return runLaunchers().codex(cmd, args, ws);
      },
  };
  specs["kilo"] = {
      .validate = validateKiloArgs,
      .launch = [](Command& cmd, const RunArgs& args, const std::string& ws) -> Status {
        return runLaunchers().kilo(cmd, args, ws);
      },
  };
  specs["claude-desktop"] = {.validate = noForwardedArgs("claude-desktop"),
                             .launch = desktopRow(&RunLaunchers::claude_desktop)};
  specs["codex-desktop"] = {.validate = noForwardedArgs("codex-desktop"),
                            .launch = desktopRow(&RunLaunchers::codex_desktop)};
  specs["kilo-desktop"] = {.validate = noForwardedArgs("kilo-desktop"),
                           .launch = desktopRow(&RunLaunchers::kilo_desktop)};
  specs["kilo-vscode"] = {.validate = noForwardedArgs("kilo-vscode"),
                          .launch = desktopRow(&RunLaunchers::kilo_vscode)};
  return specs;
}

Result<ParsedRun> parseRunArgs(const RunArgs& positional, const std::string& workspace) {
  if (positional.empty()) {
    return Fail("agent client is required (currently supported: claude, codex, kilo)");
  }
  ParsedRun run{.client = positional[0], .args = RunArgs(positional.begin() + 1, positional.end())};
  std::error_code ec;
  std::string ws = workspace;
  if (ws.empty()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail(Error::Wrap(Error(ec.message()), "resolve current workspace"));
    ws = cwd.string();
  }
  fs::path abs = fs::absolute(ws, ec);
  if (ec) return Fail(Error::Wrap(Error(ec.message()), "resolve workspace"));
  run.workspace = abs.lexically_normal().string();
  if (run.workspace.size() > 1 && run.workspace.back() == '/') run.workspace.pop_back();
  fs::file_status st = fs::status(run.workspace, ec);
  if (ec || !fs::exists(st)) {
    std::string cause = ec ? ec.message() : "No such file or directory";
    return Fail(
        Error::Wrap(Error(fmt::format("stat {}: {}", run.workspace, cause)), "open workspace"));
  }
  if (!fs::is_directory(st)) {
    return Fail(fmt::format("workspace {} is not a directory", lib::base::Quote(run.workspace)));
  }
  return run;
}

Status validateRunClientArgs(const std::string& client, const RunArgs& args) {
  // Before the table: a desktop client never takes a headless secret,
  // whatever its arguments.
  if (desktopClients().contains(client) && !common::runGatewaySecretName().empty()) {
    return Fail(
        "--gateway-secret is for headless terminal clients; Desktop launches use your Kestrova "
        "sign-in");
  }
  auto specs = runClientSpecs();
  auto it = specs.find(client);
  if (it == specs.end()) {
    return Fail(fmt::format("client {} is not supported in governed mode; currently supported: {}",
                            lib::base::Quote(client), kSupportedClients));
  }
  return it->second.validate(args);
}

Status launchRunClient(const std::string& client, Command& cmd, const RunArgs& args,
                       const std::string& workspace) {
  auto specs = runClientSpecs();
  auto it = specs.find(client);
  if (it == specs.end() || !it->second.launch) {
    return Fail(fmt::format("kestrova run: no launcher for client {}", lib::base::Quote(client)));
  }
  return it->second.launch(cmd, args, workspace);
}

std::string profileDeprecationNotice(const config::Config* cfg, const std::string& profile,
                                     const std::string& client) {
  std::string subject;
  if (!trim(profile).empty()) {
    subject = "--profile";
  } else if (cfg != nullptr && !trim(cfg->Managed.DefaultProfile).empty()) {
    subject = "the MDM default_profile setting";
  } else {
    return "";
  }
  return fmt::format(
      "kestrova: {} is deprecated and ignored; your organization's {} settings apply", subject,
      launch::ClientSettingsLabel(client));
}

std::unique_ptr<Command> newRunCmd() {
  auto opts = std::make_shared<RunOptions>();
  auto run_cmd = std::make_unique<Command>(CommandSpec{
      .use = "run <claude|claude-desktop|codex|codex-desktop|kilo|kilo-desktop|kilo-vscode> "
             "[-- client-args...]",
      .short_help = "Launch an AI agent governed by Kestrova policy",
      .long_help = "Launch an AI agent with Kestrova-managed model routing, tool policy,\n"
                   "and MCP identity. Your organization's client settings decide which native\n"
                   "workspace capabilities the agent keeps. An interactive run against a gateway\n"
                   "that resolves no settings keeps its native tools; a headless --gateway-secret\n"
                   "run is locked down to Kestrova's tools.\n"
                   "\n"
                   "Every launch pins model traffic, workspace, and permissions. Unsupported\n"
                   "clients fail closed.\n"
                   "\n"
                   "Environment: --env is a global flag, so it goes before the subcommand\n"
                   "(kestrova --env dev run claude). Values are prod (default), dev, and local.\n"
                   "~/.kestrova/scripts/wrap-claude-dev is the generated dev entry point.",
      .args = lib::cmdline::MinimumNArgs(1),
      .run = [opts](Command& cmd, const Args& positional) -> Status {
        ASSIGN_OR_RETURN(ParsedRun run, parseRunArgs(positional, opts->workspace));
        RETURN_IF_ERROR(validateRunClientArgs(run.client, run.args));
        cmd.silence_usage = true;
        if (const auto& preflight = runPreflight()) preflight(cmd.ErrOrStderr());

        if (common::runGatewaySecretName().empty()) {
          config::Config cfg = config::Load(config::DefaultConfigPath());
          common::applyOverrides(cfg);
          std::string notice = profileDeprecationNotice(&cfg, opts->profile, run.client);
          if (!notice.empty()) cmd.ErrOrStderr() << notice << "\n";
        }

        ASSIGN_OR_RETURN(ResolvedSession resolved,
                         resolveSession(run.workspace, run.client, "dev", opts->resume, opts->cont,
                                        opts->fresh));
        const Session& s = resolved.record;
        ::setenv("KESTROVA_SESSION_ID", s.ID.c_str(), 1);
        if (resolved.resumed) {
          cmd.ErrOrStderr() << fmt::format("Resuming session {} ({})\n", sessionLabel(s), s.Title);
        } else {
          cmd.ErrOrStderr() << fmt::format("New session {}\n", sessionLabel(s));
        }

        Status result = launchRunClient(run.client, cmd, run.args, run.workspace);

        std::optional<Error> err;
        if (!result) err = result.error();
        const std::string id = s.ID;
        const bool discard =
            shouldDiscardGhost(err, resolved.resumed, sessionDidWork(id), sessionDirExists(id));
        // The record's upkeep never changes what the launch returned.
        (void)sessions::LockedMutate(sessions::kLockTimeout, sessions::kLockInterval,
                                     [&](sessions::Store& store) -> Status {
                                       if (discard) return store.DeleteSession(id);
                                       return store.UpdateSessionTimestamp(id);
                                     });
        return result;
      },
  });
  lib::cmdline::FlagSet& f = run_cmd->Flags();
  f.StringVar(&opts->workspace, "workspace", "",
              "Workspace presented to the agent (default: current directory)")
      .Short('C');
  f.StringVar(&common::Globals().run_gateway_secret, "gateway-secret", "",
              "GCP Secret Manager secret ({api_key, model}) for headless LLM-gateway auth; "
              "requires --gcp-project. When set, run authenticates with a gateway-managed PAT "
              "instead of an interactive Keycloak login.");
  f.StringVar(&opts->profile, "profile", "",
              "Deprecated and ignored; organization client settings apply.")
      .Hide();
  f.StringVar(&opts->resume, "resume", "", "Resume a specific session by ID prefix");
  f.BoolVar(&opts->cont, "continue", false, "Resume the most recent session for this workspace");
  f.BoolVar(&opts->fresh, "new", false, "Force-create a new session (default behavior)");
  f.StringVar(&ifClaudeDesktopOpen(), "if-claude-desktop-open", "quit",
              "claude-desktop when your organization governs tool traffic only: what to do when "
              "Claude Desktop is already open (quit or refuse)")
      .Hide();
  run_cmd->MarkFlagsMutuallyExclusive({"resume", "continue", "new"});
  return run_cmd;
}

}  // namespace kestrova::cli::run
