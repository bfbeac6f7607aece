// `kestrova serve`: the gateway toward an agent over standard input and
// output. It resolves how it signs in, collects the bootstrap options from
// its options and environment, serves the gateway (at once behind a warming
// gateway for machine and governed runs, after the bootstrap otherwise,
// degraded when that fails), and on every way out stops the providers
// within 30 seconds.
#include <fcntl.h>
#include <unistd.h>

#include <ostream>

#include <fmt/format.h>

#include "cli/common/options.h"
#include "cli/serve/roads.h"
#include "cli/serve/serve.h"
#include "cli/serve/tasks.h"
#include "internal/auth/harness.h"
#include "internal/clustercreds/clustercreds.h"
#include "internal/embedded/gcpauth/sakey.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/gateway/runtime_view.h"
#include "internal/governedenv/env.h"
#include "internal/harness/harness.h"
#include "internal/secrets/secrets.h"
#include "lib/base/env.h"
#include "lib/mcp/stdio_server.h"
#include "lib/proc/subreaper.h"

namespace kestrova::cli::serve {

using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

LookupFunc processLookup() {
  return [](std::string_view name) { return lib::base::LookupEnv(name); };
}

// What runs at the end, last armed first.
class ExitStack {
 public:
  ~ExitStack() { Run(); }
  void Arm(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void Run() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

using SAKey = std::shared_ptr<embedded::gcpauth::ServiceAccountKey>;

Result<SAKey> activateGCPSAKey(const Context& ctx, const std::string& gcp_project,
                               const std::string& key_project, const std::string& secret_name,
                               secrets::SecretAccessor& accessor, std::ostream& err) {
  const std::string project = !key_project.empty() ? key_project : gcp_project;
  if (project.empty()) {
    return lib::base::Fail("--gcp-sa-key-secret requires --gcp-sa-key-project or --gcp-project");
  }
  auto text = secrets::FetchSecretString(ctx, accessor, project, secret_name);
  if (!text) {
    return lib::base::Fail(fmt::format(
        "fetch service-account key from projects/{}/secrets/{}: {} (refusing to fall back to "
        "ambient credentials)",
        project, secret_name, text.error().Message()));
  }
  auto key = embedded::gcpauth::UseServiceAccountKey(*text);
  if (!key) {
    return lib::base::Fail(fmt::format(
        "service-account key in projects/{}/secrets/{} is unusable: {} (refusing to fall back "
        "to ambient credentials)",
        project, secret_name, key.error().Message()));
  }
  writeLine(err, fmt::format("[serve] embedded Google providers authenticate as {} "
                             "(service-account key from projects/{}/secrets/{})",
                             (*key)->ClientEmail(), project, secret_name));
  return *key;
}

}  // namespace

std::unique_ptr<Command> newServeCmd() {
  auto serve = std::make_unique<Command>(CommandSpec{
      .use = "serve",
      .short_help = "Start MCP gateway over stdio",
      .run = [](Command& cmd, const Args&) -> Status {
        if (auto st = applyClaudeDesktopStaticContext(cmd.ErrOrStderr(), processLookup()); !st) {
          cmd.silence_usage = true;
          return st;
        }
        ASSIGN_OR_RETURN(config::Config cfg, common::loadConfig());
        return runServe(cmd, cfg);
      },
  });
  registerM2MFlags(*serve);
  registerFirstClassFlags(*serve);
  registerClusterCredsFlags(*serve);
  registerGCPSAKeyFlags(*serve);
  return serve;
}

Status runServe(Command& cmd, const config::Config& cfg) {
  std::ostream& err = cmd.ErrOrStderr();
  // Before any thread: the organisation's client credentials and the launch
  // secrets the agent was given must not reach anything this process starts.
  const LookupFunc lookup = takeSignInVariables(processLookup());
  const ServeOptions& o = ServeOpts();
  const bool governed = lookup("KESTROVA_GOVERNED_RUN").value_or("") == "1";
  if (governed) governedenv::BlankLaunchSecretsInProcess();

  ExitStack exits;
  auto [root, cancel] = lib::base::WithCancel(cmd.GetContext());
  exits.Arm(cancel);
  // What shell commands detach (setsid -f) is re-parented here rather than
  // to init, and ended once the providers have stopped, so nothing an agent
  // started outlives the gateway.
  if (auto st = lib::proc::BecomeSubreaper(); !st) {
    writeLine(err, "[serve] " + st.error().Message());
  } else {
    exits.Arm([&err] { endAdopted(err); });
  }
  SignalTask signals(root, cancel, err);
  ParentWatcher parent(cancel, err);

  auto m2m_or = resolveM2MCreds(o.client_id, o.client_secret, cfg.Auth.ClientID, lookup);
  if (!m2m_or) {
    writeLine(err, "[serve] " + m2m_or.error().Message());
    return lib::base::Fail(m2m_or.error());
  }
  const M2MCreds m2m = *m2m_or;
  std::optional<gateway::M2MOptions> m2m_options;
  if (m2m.on) {
    m2m_options = gateway::M2MOptions{.ClientID = m2m.client_id, .ClientSecret = m2m.client_secret};
  }

  const std::string& gcp_project = common::Globals().gcp_project;
  if (!o.gcp_sa_key_secret.empty()) {
    if (o.gcp_sa_key_project.empty() && gcp_project.empty()) {
      // Known before any client is made.
      const std::string why = "--gcp-sa-key-secret requires --gcp-sa-key-project or --gcp-project";
      writeLine(err, "[serve] gcp sa key: " + why);
      return lib::base::Fail(why);
    }
    auto accessor = secrets::NewGCPSecretAccessor(root);
    if (!accessor) {
      writeLine(err, "[serve] gcp sa key: create secret accessor: " + accessor.error().Message());
      return lib::base::Fail(accessor.error());
    }
    auto key = activateGCPSAKey(root, gcp_project, o.gcp_sa_key_project, o.gcp_sa_key_secret,
                                **accessor, err);
    (*accessor)->Close();
    if (!key) {
      writeLine(err, "[serve] gcp sa key: " + key.error().Message());
      return lib::base::Fail(key.error());
    }
    exits.Arm([key = *key] { (void)key->Close(); });
  }

  std::vector<gateway::BootstrapOption> options;
  if (governed) options.push_back(gateway::WithGovernedMode());
  if (!gcp_project.empty()) {
    auto accessor = secrets::NewGCPSecretAccessor(root);
    if (!accessor) {
      writeLine(err,
                "[serve] cluster creds: create secret accessor: " + accessor.error().Message());
    } else {
      clustercreds::ClusterCredentials creds = clustercreds::FetchClusterCredentials(
          root, **accessor, o.cluster_creds_project, o.kubeconfig_secret, o.cluster_sa_key_secret);
      (*accessor)->Close();
      for (auto& opt : clustercreds::ClusterCredsBootstrapOptions(creds.kubeconfig, creds.sa_key,
                                                                  gateway::WithEmbeddedCreds)) {
        options.push_back(std::move(opt));
      }
    }
  }
  if (o.disable_policy_cache) options.push_back(gateway::WithDisablePolicyCache());
  ASSIGN_OR_RETURN(FirstClassSettings first_class, firstClassSettings(cmd, cfg));
  options.push_back(gateway::WithBootstrapFirstClassTools(first_class.enabled, first_class.budget));

  // The source outlives every gateway that reads it: it is released only
  // after the providers stopped.
  std::shared_ptr<auth::HarnessTokenSource> harness_source =
      harness::GovernedHarnessTokenSource(cfg, err, m2m.on);
  gateway::ClientInfoObserver client_info;
  if (harness_source) {
    options.push_back(gateway::WithHarnessTokenSource(
        [src = harness_source](const Context& ctx) { return src->Token(ctx); }));
    client_info = [src = harness_source](std::string_view name) { src->SetClientName(name); };
    options.push_back(gateway::WithBootstrapClientInfoObserver(client_info));
  }
  ASSIGN_OR_RETURN(
      gateway::RuntimeView view,
      gateway::ResolveRuntimeView(lookup("KESTROVA_RUNTIME_CAPABILITIES").value_or(""), governed,
                                  [&err](std::string_view line) { writeLine(err, line); }));
  options.push_back(gateway::WithBootstrapRuntimeView(view));
  ASSIGN_OR_RETURN(std::vector<std::string> blocked,
                   serveBlockedCommands(lookup("KESTROVA_BLOCKED_COMMANDS").value_or("")));
  options.push_back(gateway::WithBootstrapBlockedCommands(std::move(blocked)));

  ServeRoadInput in{.root = root,
                    .cfg = cfg,
                    .err = err,
                    .m2m = m2m_options,
                    .governed = governed,
                    .first_class = first_class.enabled,
                    .view = view,
                    .client_info = client_info,
                    .options = std::move(options),
                    .serve = [](const Context& ctx, lib::mcp::Server& server) {
                      return serveStdioIO(ctx, server);
                    }};
  const ArmFunc arm = [&exits](std::function<void()> fn) { exits.Arm(std::move(fn)); };
  Status served = (m2m.on || governed) ? runWarmingRoad(in, arm) : runSyncRoad(in, arm);
  // A signal or the parent's exit ended serving: that is a clean end. (Read
  // before the exits run, since the last of them cancels the root.)
  const bool ended_by_root = root.Done();
  exits.Run();
  if (!served && (served.error().Is(lib::base::kCanceled) || ended_by_root)) return Ok();
  return served;
}

}  // namespace kestrova::cli::serve
