/*
 * Runs one governed Claude Desktop session under a supervisor, and holds both ends of it.
 * StartClaudeDesktopSession is the launching side: it hands the hidden command's name and the
 * session's arguments to StartDesktopSessionSupervisor. NewClaudeDesktopSessionCmd builds the
 * command of that name, and its run function settles the workspace, the install, the scope and the
 * credential in that order before RunClaudeDesktopWithSession takes over. The ready callback
 * reports success through the notifier, while errors travel back as the returned Status.
 */
#include "cli/claudedesktop/session.h"

#include <iostream>

#include "cli/claudedesktop/contract.h"
#include "cli/claudedesktop/launch_governed.h"
#include "cli/claudedesktop/shim.h"
#include "cli/common/governance.h"
#include "cli/desktopcommon/supervisor.h"
#include "cli/run/launch.h"
#include "internal/auth/auth.h"
#include "internal/governance/scope.h"
#include "internal/launch/launch.h"
#include "internal/provider/debug.h"
#include "internal/subscriber/subscriber.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::AddDesktopSupervisorFlags;
using desktopcommon::DesktopAcquireOptions;
using desktopcommon::DesktopGovernanceArgs;
using desktopcommon::DesktopSessionNotifier;
using desktopcommon::DesktopSessionReady;
using desktopcommon::DesktopSupervisorFlags;
using desktopcommon::RunDesktopSupervisorBody;
using desktopcommon::StartDesktopSessionSupervisor;

using lib::base::Context;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Args;
using lib::cmdline::Command;

namespace {

// Each step returns at its first error, so later ones can rely on the earlier ones. The callbacks
// hold references to locals of the enclosing lambdas, which works because WithCredential and the
// session run inside those scopes; keep it so when moving code.
Status runClaudeDesktopSession(Command& cmd, const DesktopSupervisorFlags& flags) {
  std::ostream& err = cmd.ErrOrStderr();
  return RunDesktopSupervisorBody(
      cmd.GetContext(), flags.Options(),
      [&](const Context& ctx, DesktopSessionNotifier& notifier) -> Status {
        ASSIGN_OR_RETURN(const std::string workspace,
                         flags.Workspace("Desktop session workspace is required",
                                         "resolve Desktop session workspace"));
        const config::Config cfg = run::governedRunnerConfig();
        // Checked before a credential is acquired, so an install that does not qualify ends the
        // session early.
        RETURN_IF_ERROR(ValidateClaudeDesktopInstallFor(lib::platform::ClaudeAppInfoPlist(),
                                                        cfg.Managed.ClaudeDesktopManaged));
        ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
        governance::Scope scope = common::supervisorGovernanceScope(ctx, flags.governance, err);
        // This body is built around a gateway credential for model traffic, which a scope of "mcp"
        // does not govern. It stops before acquiring one and tells the user which command to run.
        if (governance::Parse(scope.value).value == "mcp") {
          return Fail(
              "Claude Desktop session supervisor started for an organization that governs tool "
              "traffic only; launch again with kestrova run claude-desktop");
        }
        std::unique_ptr<auth::AuthManager> mgr = launch::NewRunAuthManager(cfg);
        // Captures mgr by reference, so the manager has to live until WithCredential returns.
        auto platform_token = [&mgr](const Context& c) { return mgr->GetAccessTokenContext(c); };
        return gatewaycred::WithCredential(
            ctx, DesktopAcquireOptions(cfg, "claude", platform_token, err),
            [&](gatewaycred::Credential& cred) -> Status {
              // Replaced in place before the session starts, because both the session and the
              // summary lines read the capabilities from this same cred.
              cred.capabilities = run::scopedRuntimeCapabilities(scope, cred.capabilities);
              ASSIGN_OR_RETURN(
                  launch::SubscriberLoader loader,
                  subscriber::SessionOAuthResolver(ctx, "claude", cred.requires_client_oauth));
              // Stays an empty function when the credential needs no client sign-in. Otherwise the
              // loader runs on each call, and its failure is passed on to whoever asked for the
              // token.
              std::function<Result<std::string>()> sign_in;
              if (cred.requires_client_oauth) {
                sign_in = [loader]() -> Result<std::string> {
                  ASSIGN_OR_RETURN(launch::SubscriberCredential c, loader());
                  return c.AccessToken;
                };
              }
              return RunClaudeDesktopWithSession(
                  ctx, err,
                  {.workspace = workspace,
                   .executable = self,
                   .credential = &cred,
                   .scope = scope.value,
                   .config = &cfg,
                   .platform_token = platform_token,
                   .sign_in = sign_in,
                   .ready = [&notifier, &cred]() -> Status {
                     // The summary is built when the session reports ready, not earlier, and goes
                     // out together with the Ok status.
                     DesktopSessionReady ready{.summary = ClaudeDesktopLaunchSummaryLines(cred)};
                     notifier.Notify(lib::base::Ok(), &ready);
                     return lib::base::Ok();
                   },
                   // --debug and --verbose turn the diagnostics switch on.
                   .verbose = provider::DebugEnabled()});
            });
      });
}

}  // namespace

std::unique_ptr<Command> NewClaudeDesktopSessionCmd() {
  // Shared because the run function outlives this call. The flags are registered on the same
  // object below, so the run function sees the parsed values.
  auto flags = std::make_shared<DesktopSupervisorFlags>();
  auto cmd = std::make_unique<Command>(lib::cmdline::CommandSpec{
      .use = kDesktopSessionCommand,
      .short_help = "Supervise one governed Claude Desktop session",
      .hidden = true,
      .args = lib::cmdline::NoArgs(),
      .run = [flags](Command& self, const Args&) -> Status {
        // Errors from here on concern the session and not how the command was typed, so the usage
        // text would not help.
        self.silence_usage = true;
        return runClaudeDesktopSession(self, *flags);
      },
  });
  AddDesktopSupervisorFlags(*cmd, *flags, "Workspace presented to Claude Desktop",
                            /*hidden_profile=*/true);
  return cmd;
}

// The scope crosses to the supervisor as command-line arguments, where it is read from
// flags.governance. The config is not passed on whole: just its environment and product go along,
// and the supervisor loads its own.
Status StartClaudeDesktopSession(Command& cmd, const std::string& workspace,
                                 const std::string& executable, const std::string& scope) {
  const config::Config cfg = run::governedRunnerConfig();
  return StartDesktopSessionSupervisor(cmd.GetContext(), cmd.ErrOrStderr(),
                                       {.workspace = workspace,
                                        .executable = executable,
                                        .hidden_command = kDesktopSessionCommand,
                                        .label = "Claude",
                                        .extra_args = DesktopGovernanceArgs(scope),
                                        .environment = cfg.Environment,
                                        .product = cfg.Product});
}

}  // namespace kestrova::cli::claudedesktop
