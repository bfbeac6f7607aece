// `kestrova run codex`: the Codex agent in a private Codex home that holds
// only what the launch wrote (its config.toml with the gateway as the only
// MCP server, and the model catalogue cut down to the allowed models),
// removed when Codex exits. Governed and headless roads put the broker in
// front of the model traffic; the tool-only road keeps the user's own
// ChatGPT sign-in, linked into the private home.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/common/launch_client.h"
#include "cli/common/governance.h"
#include "cli/run/codex.h"
#include "cli/run/launch.h"
#include "cli/run/run.h"
#include "internal/auth/auth.h"
#include "internal/broker/broker.h"
#include "internal/clientcaps/clientcaps.h"
#include "internal/codexrun/codexrun.h"
#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/governance/scope.h"
#include "internal/governedenv/env.h"
#include "internal/harness/harness.h"
#include "internal/launch/launch.h"
#include "internal/subscriber/subscriber.h"
#include "lib/base/utf8.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::cli::run {

using lib::base::Fail;
using lib::base::Ok;
using runtimecaps::RuntimeCapabilities;
namespace fs = std::filesystem;

namespace {

// Resolves the codex executable, refuses a workspace whose project configuration is not
// acceptable, and then picks one of three roads: headless when a gateway secret is named,
// tool-only when the governance scope is "mcp", and governed otherwise. The headless and governed
// roads share one routine that starts a broker and passes its result through the broker's
// shutdown; the tool-only road starts none. On each road the private home comes first, then
// config.toml, then the catalogue read under that configuration, and last the arguments and
// environment that point Codex at both. The home lives as long as a local RuntimeDir, so Codex has
// to be run while that object is in scope.
constexpr char kCodexDirPrefix[] = "kestrova-codex-";
constexpr char kCodexDirFailure[] = "create managed Codex runtime";
constexpr char kBrokerTokenVar[] = "KESTROVA_RUN_BROKER_TOKEN";

// Looks the key up with find because the credential is const here; a credential without a "model"
// entry yields an empty string instead of an error.
std::string credentialModel(const gatewaycred::Credential& cred) {
  auto it = cred.config.find("model");
  return it == cred.config.end() ? std::string() : it->second;
}

// The credential's model first, then the allowed ones, each once.
std::vector<std::string> allowedCodexModels(const gatewaycred::Credential& cred) {
  // The order matters because the credential's model has to lead. With model "a" and allowed
  // models "b", "a", "b" the result is "a", "b".
  std::vector<std::string> out{credentialModel(cred)};
  for (const std::string& m : cred.allowed_models) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

// config.toml, with the fake platform's variables in the gateway's
// environment table in test builds: Codex hands its MCP servers only the
// variables it names.
Status writeCodexConfig(const std::string& dir, const codexrun::CodexConfigInputs& in) {
  // The test variables are appended as bare key lines with no table header, so they land in
  // whichever table the generated text ends with. That has to stay the gateway's environment
  // table, and nothing may be added between the two steps. Without the Kestrova MCP entry there is
  // no such table, so the loop is skipped.
  std::string text = codexrun::RuntimeCodexConfig(in);
  if (!in.Capabilities.WithoutKestrovaMCP) {
    for (const std::string& e : launch::TestPlatformEnv()) {
      // Splits at the first "=" only, so "A=b=c" becomes the key A with the value "b=c", quoted as
      // a TOML string.
      size_t eq = e.find('=');
      text += fmt::format("{} = {}\n", e.substr(0, eq), codexrun::TomlQuote(e.substr(eq + 1)));
    }
  }
  // Mode 0600 keeps the configuration readable by its owner alone. Sealing comes last because it
  // acts on the file this write puts in place.
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(dir + "/config.toml", text, 0600),
                  "write managed Codex configuration");
  return SealRuntimeFile(dir + "/config.toml");
}

// What the governed and headless roads hand to runCodexWithGateway. The two pointers are borrowed:
// the caller keeps the credential and the configuration alive until the call returns. The headless
// road also leaves scope empty.
struct CodexLaunch {
  std::string codex;
  std::string self;
  std::vector<std::string> serve_args;
  gatewaycred::Credential* cred = nullptr;
  const config::Config* cfg = nullptr;  // absent on the headless road
  std::string scope;
  launch::SubscriberLoader loader;
  RunArgs args;
  std::string workspace;
};

// Starts the broker before anything else, since config.toml needs its URL and the child
// environment needs its token. The credential must already carry its final capabilities: they
// decide the broker's tool validation, the sandbox arguments and the host environment alike.
Status runCodexWithGateway(Command& cmd, const CodexLaunch& l) {
  const Context& ctx = cmd.GetContext();
  std::ostream& err = cmd.ErrOrStderr();
  gatewaycred::Credential& cred = *l.cred;
  const RuntimeCapabilities& caps = cred.capabilities;
  const std::string model = credentialModel(cred);

  // The policy's model list comes from the same helper that later cuts down the catalogue, so what
  // Codex offers and what the broker accepts stay in step. Change both together.
  ASSIGN_OR_RETURN(std::unique_ptr<broker::Broker> b,
                   broker::Broker::Start({
                       .credential = &cred,
                       .subscriber = l.loader,
                       .warn = [&err](std::string_view s) { err << s << std::flush; },
                       .policy =
                           broker::Policy{
                               .allowed_models = allowedCodexModels(cred),
                               .skip_tool_validation = runtimecaps::NativeClientToolsEnabled(caps),
                           },
                   }));
  // The macros below return early on failure. Inside this lambda they leave only the lambda, so
  // closeBroker still runs for each outcome once the broker has started. The private home and the
  // auth monitor are also destroyed before the broker is closed.
  Status result = [&]() -> Status {
    RunAuthMonitor auth_monitor(ctx, cred.headless ? nullptr : l.cfg, err);
    ASSIGN_OR_RETURN(std::unique_ptr<RuntimeDir> dir,
                     RuntimeDir::Make(kCodexDirPrefix, kCodexDirFailure));
    const std::string& home = dir->path();
    {
      // A first reading, made before config.toml exists, stops the launch early if the catalogue
      // data does not validate for the credential's model. Its own block drops both strings, which
      // are read afresh below.
      ASSIGN_OR_RETURN(std::string read, codexrun::ReadInstalledCodexCatalog(ctx, l.codex, home));
      // The gateway's routes are models of this session too.
      ASSIGN_OR_RETURN(std::string installed,
                       codexrun::AddCodexRouteModels(read, cred.codex_models));
      RETURN_IF_ERROR(codexrun::ValidateCodexCatalogModelData(installed, model));
    }

    const std::string harness_name = announceGovernedHarness(ctx, l.cfg, cred, l.scope, err);
    // Codex is pointed at the broker's own address plus "/v1" as its model provider, which is why
    // the broker has to be running by now.
    RETURN_IF_ERROR(writeCodexConfig(home, {.Executable = l.self,
                                            .Workspace = l.workspace,
                                            .ServeArgs = l.serve_args,
                                            .ProviderBaseURL = b->BaseURL() + "/v1",
                                            .Model = model,
                                            .Capabilities = caps,
                                            .Harness = harness_name,
                                            .RuntimeDir = home}));

    // Again with the configuration in place: it is what Codex will read.
    ASSIGN_OR_RETURN(std::string read, codexrun::ReadInstalledCodexCatalog(ctx, l.codex, home));
    // The route models are added again because this is a fresh reading, and they must be in before
    // the restriction, which can only keep models that the catalogue holds.
    ASSIGN_OR_RETURN(std::string installed, codexrun::AddCodexRouteModels(read, cred.codex_models));
    RETURN_IF_ERROR(codexrun::ValidateCodexCatalogModelData(installed, model));
    ASSIGN_OR_RETURN(std::string restricted, codexrun::RestrictCodexCatalogToModels(
                                                 installed, allowedCodexModels(cred), model));
    // The catalogue is written into the private home, so its path is valid only while dir lives;
    // the launch arguments below refer to it.
    ASSIGN_OR_RETURN(codexrun::WrittenCatalog catalog,
                     codexrun::WriteDirectToolCodexCatalog(restricted, home));

    std::vector<std::string> args = runtimeCodexLaunchArgs(catalog.path, l.workspace, l.args, caps);
    printRuntimeLine(err, cred.ProfileLabel(), l.cfg, caps, l.workspace);
    // Host variables go through the governed scrub first, and only then are the private home and
    // the broker token added, so the scrub cannot touch them.
    launch::Env env = codexEnvironment(launch::RuntimeHostEnvironmentWith(governedenv::Scrub, caps),
                                       home, b->Token());
    err << std::flush;
    // Runs inside the lambda so that the home, its configuration and the catalogue still exist
    // while Codex is using them.
    return launch::ExecuteAttached(ctx, launch::Terminal{}, l.codex, args, l.workspace, env);
  }();
  // The launch result is handed over together with the broker, so the run's own status is not lost
  // when the broker shuts down.
  return closeBroker(*b, std::move(result));
}

// Takes no credential and no broker: the configuration names neither a provider URL nor a model,
// and the catalogue is written without adding routes or restricting models. Capabilities are the
// client defaults, not values from a credential.
Status runCodexMCPOnly(Command& cmd, const std::string& codex, const std::string& self,
                       const std::vector<std::string>& serve_args, const config::Config& cfg,
                       const RunArgs& user_args, const std::string& workspace) {
  const Context& ctx = cmd.GetContext();
  std::ostream& err = cmd.ErrOrStderr();
  const RuntimeCapabilities caps = runtimecaps::ClientDefault();
  RunAuthMonitor auth_monitor(ctx, &cfg, err);

  // This reads CODEX_HOME from the current process, where it still means the user's folder; only
  // the child's environment is switched to the private home.
  ASSIGN_OR_RETURN(std::string user_home, userCodexHome());
  ASSIGN_OR_RETURN(std::unique_ptr<RuntimeDir> dir,
                   RuntimeDir::Make(kCodexDirPrefix, kCodexDirFailure));
  const std::string& home = dir->path();
  RETURN_IF_ERROR(linkCodexUserAuth(user_home, home));

  const std::string harness_name = harness::HarnessKeyForClient("codex");
  harness::AnnounceGovernedHarnessAttribution(ctx, &cfg, harness_name, err);
  RETURN_IF_ERROR(writeCodexConfig(home, {.Executable = self,
                                          .Workspace = workspace,
                                          .ServeArgs = serve_args,
                                          .Capabilities = caps,
                                          .Harness = harness_name,
                                          .RuntimeDir = home}));
  // One reading is enough here, after config.toml is in place, because there is no credential
  // model to check beforehand.
  ASSIGN_OR_RETURN(std::string installed, codexrun::ReadInstalledCodexCatalog(ctx, codex, home));
  ASSIGN_OR_RETURN(codexrun::WrittenCatalog catalog,
                   codexrun::WriteDirectToolCodexCatalog(installed, home));

  std::vector<std::string> args = runtimeCodexLaunchArgs(catalog.path, workspace, user_args, caps);
  err << fmt::format(
             "Kestrova Agent Runtime: settings=client default (tool traffic only); env={}; "
             "filesystem={}; shell={}; network={}; skills={}; subagents={}; workspace={}\n",
             runtimeEnvLabel(&cfg), caps.Filesystem, caps.Shell, caps.Network, caps.Skills,
             caps.Subagents, workspace)
      << std::flush;
  // Passing nullopt leaves the broker variable out of the child's environment, even if the user
  // had set it.
  launch::Env env = codexEnvironment(launch::RuntimeHostEnvironmentWith(governedenv::Scrub, caps),
                                     home, std::nullopt);
  return launch::ExecuteAttached(ctx, launch::Terminal{}, codex, args, workspace, env);
}

}  // namespace

// A CODEX_HOME of blanks only counts as unset and falls through to the home folder.
Result<std::string> userCodexHome() {
  std::string set(lib::base::TrimSpace(lib::platform::Getenv("CODEX_HOME")));
  if (!set.empty()) return set;
  auto home = lib::platform::Home();
  if (!home || home->empty()) {
    // Two cases share this branch: a lookup that failed reports its own message, while one that
    // succeeded with an empty path reports that $HOME is not defined.
    return Fail(Error::Wrap(Error(home ? "$HOME is not defined" : home.error().Message()),
                            "resolve Codex home"));
  }
  return (fs::path(*home) / ".codex").string();
}

// An existing folder is not an error, but its permissions are still reset to owner-only. The
// symlink call fails if auth.json is already there, so dir has to be a fresh runtime folder.
Status linkCodexUserAuth(const std::string& user_home, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(user_home, ec);
  if (!ec) fs::permissions(user_home, fs::perms::owner_all, ec);
  if (ec) return Fail(Error::Wrap(Error(ec.message()), "create Codex home"));
  // The user's sign-in may not exist yet: Codex writes it through the link.
  const std::string link = (fs::path(dir) / "auth.json").string();
  const std::string target = (fs::path(user_home) / "auth.json").string();
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail(Error::Wrap(Error(std::strerror(errno)), "link Codex sign-in"));
  }
  return Ok();
}

// The launch's own options come first and the user's words last, after DelimitAgentPrompt has
// arranged them.
std::vector<std::string> runtimeCodexLaunchArgs(const std::string& catalog,
                                                const std::string& workspace, const RunArgs& args,
                                                const RuntimeCapabilities& caps) {
  // Codex reads a -c value as TOML, so the path is a TOML string.
  std::vector<std::string> out{"--strict-config",
                               "-c",
                               "model_catalog_json=" + codexrun::TomlQuote(catalog),
                               "--sandbox",
                               codexrun::CodexSandboxMode(caps),
                               "--ask-for-approval",
                               clientcaps::CodexApprovalPolicy(caps),
                               "--cd",
                               workspace};
  // Having no disabled features adds nothing; otherwise each one gets its own flag, so two
  // features give four words.
  if (auto disabled = clientcaps::RuntimeCodexDisabledFeatures(caps)) {
    for (const std::string& f : *disabled) out.insert(out.end(), {"--disable", f});
  }
  std::vector<std::string> user = launch::DelimitAgentPrompt(args, true);
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

// The environment is a list of NAME=value entries, so adding one does not replace an older one.
// Each name is removed before it is added; the reverse order would delete the new entry. The
// caller's list is copied, not changed.
launch::Env codexEnvironment(const launch::Env& in, const std::string& codex_home,
                             const std::optional<std::string>& broker_token) {
  launch::Env env = in;
  removeNames(env, {"CODEX_HOME"});
  env.push_back("CODEX_HOME=" + codex_home);
  removeNames(env, {kBrokerTokenVar});
  if (broker_token.has_value()) env.push_back(std::string(kBrokerTokenVar) + "=" + *broker_token);
  return env;
}

// The checks on the executable and the workspace come before any credential is acquired, so a
// launch that cannot proceed fails without opening a session.
Status runCodex(Command& cmd, const RunArgs& args, const std::string& workspace) {
  auto codex = lib::proc::LookPath("codex");
  if (!codex) return Fail("codex executable not found in PATH");
  ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
  RETURN_IF_ERROR(codexrun::RejectCodexProjectConfig(workspace));
  const config::Config cfg = governedRunnerConfig();
  const std::vector<std::string> serve = serveArgs(cfg);
  const Context& ctx = cmd.GetContext();

  // A named gateway secret decides the road before the governance scope is looked up, so a
  // headless run never consults the scope. The unique_ptr keeps the credential alive through the
  // call that borrows it.
  if (!common::runGatewaySecretName().empty()) {
    ASSIGN_OR_RETURN(std::unique_ptr<gatewaycred::Credential> cred,
                     acquireHeadlessSession(cmd, cfg));
    return runCodexWithGateway(cmd, {.codex = *codex,
                                     .self = self,
                                     .serve_args = serve,
                                     .cred = cred.get(),
                                     .cfg = nullptr,
                                     .loader = launch::NoSubscriberLoader(),
                                     .args = args,
                                     .workspace = workspace});
  }
  governance::Scope scope = common::launchGovernanceScope(ctx, &cfg, cmd.ErrOrStderr());
  if (scope.value == "mcp") {
    return runCodexMCPOnly(cmd, *codex, self, serve, cfg, args, workspace);
  }
  // The token callback below captures this manager by reference, so it must outlive
  // WithCredential; as a local of this function it does.
  std::unique_ptr<auth::AuthManager> mgr = launch::NewRunAuthManager(cfg);
  gatewaycred::AcquireOptions opts{
      .api_url = cfg.Platform.APIURL,
      .client = "codex",
      .token = [&mgr](const Context& c) { return mgr->GetAccessTokenContext(c); },
      .http = &common::launchHTTPClient(),
      .product = cfg.Product,
      .environment = cfg.Environment,
      .extra_json_fields = codexrun::CodexCatalogRequestFields(ctx, *codex),
      .notice = [](std::string_view s) { std::cerr << s << std::flush; },
  };
  // The whole run happens inside the callback because the credential is only lent to it by
  // reference; keep no pointer to it beyond the callback.
  return gatewaycred::WithCredential(ctx, opts, [&](gatewaycred::Credential& cred) -> Status {
    // Has to precede the launch, which reads the capabilities from the credential itself, not from
    // the scope.
    cred.capabilities = scopedRuntimeCapabilities(scope, cred.capabilities);
    ASSIGN_OR_RETURN(launch::SubscriberLoader loader,
                     subscriber::SessionOAuthResolver(ctx, "codex", cred.requires_client_oauth));
    return runCodexWithGateway(cmd, {.codex = *codex,
                                     .self = self,
                                     .serve_args = serve,
                                     .cred = &cred,
                                     .cfg = &cfg,
                                     .scope = scope.value,
                                     .loader = std::move(loader),
                                     .args = args,
                                     .workspace = workspace});
  });
}

}  // namespace kestrova::cli::run
