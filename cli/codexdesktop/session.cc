// The launcher and the supervisor command of a Codex Desktop session.
#include "cli/codexdesktop/session.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/codexdesktop/compat.h"
#include "cli/codexdesktop/launch_session.h"
#include "cli/codexdesktop/requirements.h"
#include "cli/codexdesktop/reauth.h"
#include "cli/common/governance.h"
#include "cli/desktopcommon/supervisor.h"
#include "cli/run/launch.h"
#include "internal/auth/auth.h"
#include "internal/codexrun/codexrun.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/governance/scope.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"
#include "internal/subscriber/subscriber.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::codexdesktop {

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
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Args;
using lib::cmdline::Command;

namespace {

// What the launcher and the supervisor check alike, in this order.
struct Checked {
  CodexDesktopSessionInstall install;
  std::string executable;
};
// Stops at the first failure, so the error a user sees follows this order. The launcher and the
// supervisor each run it and rely on their own result.
Result<Checked> checkLaunch(const std::string& workspace) {
  Checked c;
  ASSIGN_OR_RETURN(c.install, CodexDesktopInstallForSession(lib::platform::ChatGPTAppInfoPlist()));
  RETURN_IF_ERROR(codexrun::RejectCodexProjectConfig(workspace));
  ASSIGN_OR_RETURN(c.executable, launch::ResolvedExecutable());
  return c;
}

// The whole session runs inside the WithCredential callback, because the launch below refers to
// the credential. Request fields are gathered beforehand, as they go into the acquisition.
Status runGateway(const Context& ctx, std::ostream& err, CodexDesktopLaunch l,
                  const config::Config& cfg, const governance::Scope& scope,
                  DesktopSessionNotifier& notifier) {
  std::unique_ptr<auth::AuthManager> mgr = launch::NewRunAuthManager(cfg);
  // Captures mgr by reference, which holds because the session ends before this function returns.
  auto platform_token = [&mgr](const Context& c) { return mgr->GetAccessTokenContext(c); };
  std::vector<std::pair<std::string, std::string>> fields;
  // If no report comes back, the credential is requested without these fields and the launch goes
  // on.
  if (auto report = DesktopCLIRequestFields(
          DesktopCLIReport{.version = l.install.cli.version, .reviewed = !l.install.unreviewed})) {
    fields = std::move(*report);
  }
  for (auto& f : codexrun::CodexCatalogRequestFields(ctx, l.install.cli.path)) {
    fields.push_back(std::move(f));
  }
  gatewaycred::AcquireOptions acquire = DesktopAcquireOptions(cfg, "codex", platform_token, err);
  acquire.extra_json_fields = std::move(fields);
  return gatewaycred::WithCredential(ctx, acquire, [&](gatewaycred::Credential& cred) -> Status {
    // Must come first: both the check on an unreviewed build and the session itself read the
    // capabilities from cred afterwards.
    cred.capabilities = run::scopedRuntimeCapabilities(scope, cred.capabilities);
    // Stays empty for a reviewed build.
    std::string notice;
    if (l.install.unreviewed) {
      // Can only be decided here, since it depends on the capabilities that came with the
      // credential. A refusal ends the callback before the session starts.
      RETURN_IF_ERROR(AllowUnreviewedCodexDesktop(*l.install.unreviewed, cred.capabilities));
      notice = CodexDesktopCompatibilityNotice(l.install.cli.version, l.install.cli.entry.version);
    }
    ASSIGN_OR_RETURN(launch::SubscriberLoader loader,
                     subscriber::SessionOAuthResolver(ctx, "codex", cred.requires_client_oauth));
    l.platform_token = [&ctx, platform_token]() { return platform_token(ctx); };
    // Refers to cred and notifier but copies notice, so it may be called only while this callback
    // is running. The ready value lives just for the Notify call.
    l.ready = [&notifier, &cred, notice]() -> Status {
      DesktopSessionReady ready{.notice = notice,
                                .summary = gatewaycred::GovernedLaunchSummaryLines(cred)};
      notifier.Notify(Ok(), &ready);
      return Ok();
    };
    return RunCodexDesktopWithGateway(ctx, err, l, cred, cfg, std::move(loader));
  });
}

// Repeats the launcher's checks in the supervisor and then picks one of two ways to run. A step
// that fails returns before any readiness is notified from here.
Status runCodexDesktopSession(Command& cmd, const DesktopSupervisorFlags& flags) {
  std::ostream& err = cmd.ErrOrStderr();
  // The broker and the repair page read the user's ChatGPT token; one that
  // OpenAI refused is not sent again.
  subscriber::SetCodexTokenRejectedCheck(CodexTokenRejected);
  return RunDesktopSupervisorBody(
      cmd.GetContext(), flags.Options(),
      [&](const Context& ctx, DesktopSessionNotifier& notifier) -> Status {
        ASSIGN_OR_RETURN(const std::string workspace,
                         flags.Workspace("Codex Desktop session workspace is required",
                                         "resolve Codex Desktop session workspace"));
        ASSIGN_OR_RETURN(Checked checked, checkLaunch(workspace));
        const config::Config cfg = run::governedRunnerConfig();
        // Needed before the policy check, because the scope decides which policy variants are
        // accepted.
        governance::Scope scope = common::supervisorGovernanceScope(ctx, flags.governance, err);
        // One list serves both the policy check and the launch, so the arguments validated are the
        // ones the session gets.
        const std::vector<std::string> mcp_args = run::serveArgs(cfg);
        RETURN_IF_ERROR(
            ValidateInstalledCodexDesktopPolicyForScope(checked.executable, mcp_args, scope.value));
        CodexDesktopLaunch l{.install = checked.install,
                             .executable = checked.executable,
                             .workspace = workspace,
                             .mcp_args = mcp_args,
                             .scope = scope.value};
        // An "mcp" scope never acquires a gateway credential. Every other value goes through
        // runGateway.
        if (governance::Parse(scope.value).value == "mcp") {
          // The client-default envelope never allows an unreviewed build.
          if (l.install.unreviewed) {
            RETURN_IF_ERROR(
                AllowUnreviewedCodexDesktop(*l.install.unreviewed, runtimecaps::ClientDefault()));
          }
          // Reports readiness without a notice or summary, as there is no credential to summarise.
          l.ready = [&notifier]() -> Status {
            notifier.Notify(Ok());
            return Ok();
          };
          return RunCodexDesktopMCPOnly(ctx, err, l, cfg);
        }
        return runGateway(ctx, err, std::move(l), cfg, scope, notifier);
      });
}

}  // namespace

std::unique_ptr<Command> NewCodexDesktopSessionCmd() {
  // Shared because the command outlives this function: the run closure's copy keeps the flags
  // alive, and the parser fills the same object that the closure reads.
  auto flags = std::make_shared<DesktopSupervisorFlags>();
  auto cmd = std::make_unique<Command>(lib::cmdline::CommandSpec{
      .use = kCodexDesktopSessionCommand,
      .short_help = "Supervise one governed Codex Desktop session",
      .hidden = true,
      .args = lib::cmdline::NoArgs(),
      .run = [flags](Command& self, const Args&) -> Status {
        // Set once the command line has been accepted, so a failed session does not print the
        // usage text.
        self.silence_usage = true;
        return runCodexDesktopSession(self, *flags);
      },
  });
  AddDesktopSupervisorFlags(*cmd, *flags, "Workspace presented to Codex Desktop",
                            /*hidden_profile=*/true);
  return cmd;
}

// Runs the checks in the launcher too, so an unsupported install or a policy mismatch is reported
// before a supervisor is started. The session itself is left to the hidden command.
Status RunCodexDesktop(Command& cmd, const std::string& workspace) {
  ASSIGN_OR_RETURN(Checked checked, checkLaunch(workspace));
  // Not const, unlike the supervisor's: the scope lookup takes a pointer to it and may change it.
  // The serve arguments, environment and product are therefore read only after that call.
  config::Config cfg = run::governedRunnerConfig();
  governance::Scope scope =
      common::launchGovernanceScope(cmd.GetContext(), &cfg, cmd.ErrOrStderr());
  RETURN_IF_ERROR(ValidateInstalledCodexDesktopPolicyForScope(checked.executable,
                                                              run::serveArgs(cfg), scope.value));
  // The scope found here is handed on through extra_args, together with the workspace and the
  // executable that was just checked against the policy.
  return StartDesktopSessionSupervisor(cmd.GetContext(), cmd.ErrOrStderr(),
                                       {.workspace = workspace,
                                        .executable = checked.executable,
                                        .hidden_command = kCodexDesktopSessionCommand,
                                        .label = "Codex",
                                        .extra_args = DesktopGovernanceArgs(scope.value),
                                        .environment = cfg.Environment,
                                        .product = cfg.Product});
}

}  // namespace kestrova::cli::codexdesktop
