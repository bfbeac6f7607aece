// `kestrova run kilo`: checks the arguments and Kilo's configuration files,
// takes the per-launch credential, puts the broker in front of Kilo's model
// traffic and runs Kilo with the governed configuration.
#include "cli/common/launch_client.h"
#include "cli/run/kilo_launch.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/common/governance.h"
#include "cli/desktopcommon/claude_signin.h"
#include "cli/run/kilo_args.h"
#include "cli/run/kilo_config.h"
#include "cli/run/launch.h"
#include "internal/auth/auth.h"
#include "internal/clientcaps/clientcaps.h"
#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/governedenv/env.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/proc/subreaper.h"
#include "internal/subscriber/subscriber.h"
#include "lib/proc/lookpath.h"

namespace kestrova::cli::run {

using lib::base::Context;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;
using runtimecaps::RuntimeCapabilities;
namespace fs = std::filesystem;

namespace {

constexpr char kKiloDirPrefix[] = "kestrova-kilo-";
constexpr char kKiloDirFailure[] = "create managed Kilo runtime";
constexpr char kKiloToolPrefix[] = "kestrova_";
// How long what Kilo left running gets to exit on SIGTERM, then on SIGKILL.
constexpr auto kKiloLeftoverGrace = std::chrono::seconds(2);
constexpr auto kKiloLeftoverKillWait = std::chrono::seconds(1);

std::string credentialModel(const gatewaycred::Credential& cred) {
  auto it = cred.config.find("model");
  return it == cred.config.end() ? std::string() : it->second;
}

struct KiloLaunch {
  std::string kilo;
  std::string self;
  gatewaycred::Credential* cred = nullptr;
  const config::Config* cfg = nullptr;  // absent on the headless road
  std::string scope;
  std::vector<std::string> args;
  std::string workspace;
};

Status makePrivateDir(const std::string& path) {
  std::error_code ec;
  fs::create_directory(path, ec);
  if (!ec) fs::permissions(path, fs::perms::owner_all, ec);
  if (ec)
    return Fail(
        lib::base::Error::Wrap(lib::base::Error(ec.message()), "create managed Kilo directory"));
  return Ok();
}

Status runKiloWithGateway(Command& cmd, const KiloLaunch& l) {
  const Context& ctx = cmd.GetContext();
  std::ostream& err = cmd.ErrOrStderr();
  gatewaycred::Credential& cred = *l.cred;
  const RuntimeCapabilities& caps = cred.capabilities;

  ASSIGN_OR_RETURN(launch::SubscriberLoader loader,
                   subscriber::SessionOAuthResolver(ctx, "kilo", cred.requires_client_oauth));
  ASSIGN_OR_RETURN(std::unique_ptr<broker::Broker> b,
                   broker::Broker::Start({
                       .credential = &cred,
                       .subscriber = std::move(loader),
                       .warn = [&err](std::string_view s) { err << s << std::flush; },
                       .policy = kiloBrokerPolicy(cred),
                       .observe_claude_answer = desktopcommon::ObserveBrokerClaudeAnswer,
                   }));
  Status result = [&]() -> Status {
    run::RunAuthMonitor auth_monitor(ctx, cred.headless ? nullptr : l.cfg, err);
    ASSIGN_OR_RETURN(std::unique_ptr<run::RuntimeDir> dir,
                     run::RuntimeDir::Make(kKiloDirPrefix, kKiloDirFailure));
    const std::string& root = dir->path();
    const std::string xdg_config = root + "/xdg-config";
    const std::string xdg_data = root + "/xdg-data";
    RETURN_IF_ERROR(makePrivateDir(xdg_config));
    RETURN_IF_ERROR(makePrivateDir(xdg_data));

    const std::string harness = run::announceGovernedHarness(ctx, l.cfg, cred, l.scope, err);
    // Kilo reads the secret from this file, never from its environment.
    const std::string token_file = root + "/broker-token";
    RETURN_IF_ERROR(fsutil::WriteFileAtomic(token_file, b->Token(), 0600),
                    "write managed Kilo broker capability");
    ASSIGN_OR_RETURN(std::string instructions,
                     writeKiloInstructionsFile(xdg_config + "/kestrova",
                                               clientcaps::RuntimeInstructions("kilo", caps)));

    const KiloConfigInput input{
        .MCPCommand = kiloMCPCommand(cred, l.self),
        .MCPArgs = run::serveArgs(run::governedRunnerConfig()),
        .BrokerBase = b->BaseURL(),
        .TokenFile = token_file,
        .Model = credentialModel(cred),
        .Models = kiloSessionModels(cred),
        .Capabilities = caps,
        .Harness = harness,
        .SessionDir = root,
        .InstructionsPath = instructions,
    };
    ASSIGN_OR_RETURN(std::string config_json, governedKiloConfigJSON(input));
    RETURN_IF_ERROR(writeKiloSessionGlobalConfig(root, xdg_config, config_json));

    run::printRuntimeLine(err, cred.ProfileLabel(), l.cfg, caps, l.workspace);
    launch::Env env =
        kiloGovernedEnvironment(launch::RuntimeHostEnvironmentWith(governedenv::Scrub, caps),
                                config_json, xdg_config, xdg_data, {}, caps.Skills);
    err << std::flush;
    // What Kilo or its commands leave running (a server, a command that
    // detached with setsid) is re-parented here and ended with the session.
    if (Status st = lib::proc::BecomeSubreaper(); !st) {
      err << "[run] cannot adopt what Kilo leaves running: " << st.error().Message() << "\n";
    }
    Status ran = launch::ExecuteAttached(ctx, launch::Terminal{}, l.kilo, l.args, l.workspace, env);
    if (Result<size_t> ended = lib::proc::EndAdopted(kKiloLeftoverGrace, kKiloLeftoverKillWait);
        !ended) {
      err << "[run] " << ended.error().Message() << "\n";
    }
    return ran;
  }();
  return run::closeBroker(*b, std::move(result));
}

}  // namespace

std::vector<std::string> kiloSessionModels(const gatewaycred::Credential& cred) {
  std::vector<std::string> out{credentialModel(cred)};
  for (const std::string& m : cred.allowed_models) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

broker::Policy kiloBrokerPolicy(const gatewaycred::Credential& cred) {
  return broker::Policy{
      .allowed_models = kiloSessionModels(cred),
      .skip_tool_validation = runtimecaps::NativeClientToolsEnabled(cred.capabilities),
      .chat_completions_only = true,
      .tool_prefix = kKiloToolPrefix,
      .client_name = "Kilo",
  };
}

Status kiloScopeRefusal(const governance::Scope& scope) {
  if (scope.value != "mcp") return Ok();
  return Fail(
      "Kilo Code is not available when your organization's Tellan setting governs tool traffic "
      "only, because Kestrova runs Kilo on the Kestrova model provider. Use Claude Code, Codex, "
      "Claude Desktop or Codex Desktop, or ask your Kestrova admin about the Tellan setting");
}

std::string kiloMCPCommand(const gatewaycred::Credential& cred, const std::string& executable) {
  return cred.capabilities.WithoutKestrovaMCP ? std::string() : executable;
}

Status runKilo(Command& cmd, const std::vector<std::string>& args, const std::string& workspace) {
  auto kilo = lib::proc::LookPath("kilo");
  if (!kilo) return Fail("kilo executable not found in PATH");
  ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
  RETURN_IF_ERROR(preflightKiloWorkspace(args, workspace));
  const config::Config cfg = run::governedRunnerConfig();
  const Context& ctx = cmd.GetContext();

  if (!common::runGatewaySecretName().empty()) {
    ASSIGN_OR_RETURN(std::unique_ptr<gatewaycred::Credential> cred,
                     run::acquireHeadlessSession(cmd, cfg));
    return runKiloWithGateway(
        cmd,
        {.kilo = *kilo, .self = self, .cred = cred.get(), .args = args, .workspace = workspace});
  }
  governance::Scope scope = common::launchGovernanceScope(ctx, &cfg, cmd.ErrOrStderr());
  RETURN_IF_ERROR(kiloScopeRefusal(scope));
  std::unique_ptr<auth::AuthManager> mgr = launch::NewRunAuthManager(cfg);
  gatewaycred::AcquireOptions opts{
      .api_url = cfg.Platform.APIURL,
      .client = "kilo",
      .token = [&mgr](const Context& c) { return mgr->GetAccessTokenContext(c); },
      .http = &common::launchHTTPClient(),
      .product = cfg.Product,
      .environment = cfg.Environment,
      .notice = [](std::string_view s) { std::cerr << s << std::flush; },
  };
  return gatewaycred::WithCredential(ctx, opts, [&](gatewaycred::Credential& cred) -> Status {
    cred.capabilities = run::scopedRuntimeCapabilities(scope, cred.capabilities);
    return runKiloWithGateway(cmd, {.kilo = *kilo,
                                    .self = self,
                                    .cred = &cred,
                                    .cfg = &cfg,
                                    .scope = scope.value,
                                    .args = args,
                                    .workspace = workspace});
  });
}

}  // namespace kestrova::cli::run
