// The gateway and tool-only bodies of a Codex Desktop session, and its
// supervision.
#include "cli/codexdesktop/launch_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/bootstrap.h"
#include "cli/codexdesktop/home.h"
#include "cli/codexdesktop/install.h"
#include "cli/codexdesktop/install_kill.h"
#include "cli/codexdesktop/launch.h"
#include "cli/codexdesktop/preflight.h"
#include "cli/codexdesktop/process.h"
#include "cli/codexdesktop/reauth.h"
#include "cli/run/codex.h"
#include "cli/run/launch.h"
#include "internal/broker/broker.h"
#include "internal/codexrun/codexrun.h"
#include "internal/desktopruntime/desktopruntime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/harness/harness.h"
#include "internal/runtimecaps/capabilities.h"
#include "internal/subscriber/subscriber.h"
#include "lib/base/clock.h"
#include "internal/auth/auth.h"
#include "lib/json/json.h"

#include "lib/platform/paths.h"

namespace kestrova::cli::codexdesktop {

using desktopcommon::DesktopReauthController;

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using runtimecaps::RuntimeCapabilities;
namespace json = lib::json;

namespace {

// Carries a Codex Desktop session from an empty runtime folder to the end of the application's
// process group. Both modes fill the folder with a Codex home and its configuration, check the
// effective policy, link the proxy, build the environment and then block in
// SuperviseCodexDesktopProcess. Gateway mode starts a broker first and points the configuration at
// it; tool-only mode links the user's sign-in and has no broker. The body's Status, good or bad,
// goes through releaseRuntime, so cleanup follows either outcome.
constexpr char kUnreviewedVar[] = "KESTROVA_CODEX_DESKTOP_UNREVIEWED_CLI";
constexpr char kScopeVar[] = "KESTROVA_CODEX_DESKTOP_SCOPE";
// How long a killed application's main process is waited for.
constexpr auto kExitWait = std::chrono::seconds(2);

// Adds the outcome of a cleanup step to the result so far without losing either error. If result
// failed with A and the step failed with B under action "x", both come back joined, B wrapped in
// "x". If only the step failed, its error becomes the result; if the step succeeded, result passes
// through untouched.
Status joined(Status result, Status more, std::string_view action = "") {
  if (more) return result;
  Error e = action.empty() ? more.error() : Error::Wrap(more.error(), action);
  if (result) return Fail(std::move(e));
  return Fail(Error::Join({result.error(), std::move(e)}));
}

// Kills what still runs from the runtime folder, then removes it.
Status releaseRuntime(const std::string& runtime, Status result) {
  // Killing comes first so that no process is still writing into the folder while it is removed. A
  // failed kill is recorded and the removal is tried all the same.
  result = joined(std::move(result), TerminateCodexDesktopRuntimeProcesses(runtime));
  return joined(std::move(result), desktopruntime::RemoveDesktopRuntime(runtime),
                "remove managed Codex Desktop runtime");
}

// Creates the folders directly under runtime and stops at the first failure. mkdir also fails on a
// folder that exists, so a caller must list only names nobody has created yet.
Status makeRuntimeDirs(const std::string& runtime, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const std::string path = runtime + "/" + name;
    // mkdir applies the umask and chmod does not. Under a umask of 0277, for example, mkdir alone
    // would leave 0500, a folder its owner cannot write to.
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) {
      return Fail(Error::Wrap(fsutil::PathError("mkdir", path, errno),
                              "create managed Codex Desktop directory"));
    }
  }
  return Ok();
}

// config.toml, with the fake platform's variables in the gateway's
// environment table in test builds: Codex hands its MCP servers only the
// variables it names.
Status writeConfig(const std::string& home, const codexrun::CodexConfigInputs& in) {
  std::string text = codexrun::RuntimeCodexConfig(in);
  // The added lines carry no table header, so in TOML they belong to the last table of the
  // generated text. Without the Kestrova MCP server there is no such table to extend, and nothing
  // is added.
  if (!in.Capabilities.WithoutKestrovaMCP) {
    for (const std::string& e : launch::TestPlatformEnv()) {
      // Splits at the first "=", so "A=b=c" gives the key A and the value "b=c".
      const size_t eq = e.find('=');
      text += fmt::format("{} = {}\n", e.substr(0, eq), codexrun::TomlQuote(e.substr(eq + 1)));
    }
  }
  // Mode 0600 keeps the file to its owner, and the atomic write means a reader does not meet half
  // a configuration.
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(home + "/config.toml", text, 0600),
                  "write managed Codex Desktop configuration");
  return Ok();
}

std::string credentialModel(const gatewaycred::Credential& cred) {
  // A credential without a "model" setting gives an empty string, not an error.
  auto it = cred.config.find("model");
  return it == cred.config.end() ? std::string() : it->second;
}

// The configured model first, then each allowed model once.
std::vector<std::string> brokerModels(const gatewaycred::Credential& cred) {
  // Model "a" with allowed models b, a, b gives a, b. The broker's policy and the session's model
  // list both come from this function, so they start from the same names.
  std::vector<std::string> out{credentialModel(cred)};
  for (const std::string& m : cred.allowed_models) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

lib::proc::Command appCommand(const std::string& runtime, const std::string& workspace,
                              CodexDesktopEnv env) {
  const std::string app = lib::platform::ChatGPTAppExecutable();
  // The supervisor's own streams: no input, and its log.
  return {.path = app,
          .args = {app, "--user-data-dir=" + runtime + "/user-data",
                   "--codex-browser-background-networking-disabled"},
          .env = std::move(env),
          .dir = workspace,
          .std_in = lib::proc::Stdio::Null(),
          .std_out = lib::proc::Stdio::Inherit(),
          .std_err = lib::proc::Stdio::Inherit()};
}

Result<std::string> mcpArgsJSON(const std::vector<std::string>& args) {
  // An environment variable holds one string. JSON keeps the borders between arguments, so one
  // with a space in it stays one argument.
  ASSIGN_OR_RETURN(std::string text, json::Marshal(json::Value(args)),
                   "encode managed Codex Desktop MCP arguments");
  return text;
}

void setUnreviewed(CodexDesktopEnv& env, const CodexDesktopSessionInstall& install) {
  // The value is the version the bundled CLI reported, not that of the table entry used for its
  // rules. For a reviewed build this function sets nothing.
  if (install.unreviewed) SetCodexDesktopEnv(env, kUnreviewedVar, install.cli.version);
}

// Test builds only: the proxy finds the application's CLI in the same
// platform paths as this launch, so it gets the test root the host filter
// drops.
void keepTestRoot(CodexDesktopEnv& env) {
#ifdef KESTROVA_TEST_SEAMS
  if (std::string root = lib::platform::TestRoot(); !root.empty()) {
    SetCodexDesktopEnv(env, "KESTROVA_TEST_ROOT", root);
  }
#else
  (void)env;
#endif
}

// Everything of a gateway session from the runtime folder on; the caller
// releases the folder and the history claim.
Status gatewayInRuntime(const Context& ctx, std::ostream& err, const CodexDesktopLaunch& l,
                        gatewaycred::Credential& cred, const config::Config& cfg,
                        const launch::SubscriberLoader& loader, broker::Broker& b,
                        const std::string& runtime) {
  const RuntimeCapabilities& caps = cred.capabilities;
  const std::string& cli = l.install.cli.path;
  const std::string home = runtime + "/codex-home";
  const std::string model = credentialModel(cred);
  // codex-home is not in this list because PrepareCodexDesktopHome was given that path before this
  // function runs, and mkdir would fail on an existing folder.
  RETURN_IF_ERROR(makeRuntimeDirs(runtime, {"user-data", "proxy", "empty-plugin-resources"}));

  std::string account;
  // The account is optional. When the loader fails, the error is dropped here and the global state
  // is written with an empty account.
  if (cred.requires_client_oauth && loader) {
    if (Result<launch::SubscriberCredential> sub = loader()) account = sub->AccountID;
  }
  RETURN_IF_ERROR(WriteCodexDesktopGlobalState(home, account, std::chrono::system_clock::now()));

  const std::string harness = run::announceGovernedHarness(ctx, &cfg, cred, l.scope, err);
  // The same address goes into config.toml and into the application's environment, so both must be
  // taken from this one value.
  const std::string broker_base = b.BaseURL() + "/v1";
  RETURN_IF_ERROR(writeConfig(home, {.Executable = l.executable,
                                     .Workspace = l.workspace,
                                     .ServeArgs = l.mcp_args,
                                     .ProviderBaseURL = broker_base,
                                     .Model = model,
                                     .Capabilities = caps,
                                     .Harness = harness,
                                     .RuntimeDir = runtime}));

  // Comes after writeConfig because the catalog is read with the installed CLI and this home.
  ASSIGN_OR_RETURN(std::string read, codexrun::ReadInstalledCodexCatalog(ctx, cli, home));
  ASSIGN_OR_RETURN(std::string catalog, codexrun::AddCodexRouteModels(read, cred.codex_models));
  // Checks the catalog after the routes were added, so a configured model that exists only as a
  // route is looked up in the extended list.
  RETURN_IF_ERROR(codexrun::ValidateCodexCatalogModelData(catalog, model));
  ASSIGN_OR_RETURN(std::vector<std::string> session_models,
                   codexrun::CodexCatalogModels(catalog, brokerModels(cred)));

  // Runs once the configuration is in place and before anything is started, so a policy that does
  // not hold ends the session without the application having run. The table entry supplies the
  // version and whether the model provider is pinned.
  RETURN_IF_ERROR(ValidateEffectiveCodexDesktopPolicy(ctx, cli, l.install.cli.entry.version,
                                                      l.install.cli.entry.pins_model_provider, home,
                                                      l.workspace));
  ASSIGN_OR_RETURN(std::string link, LinkCodexDesktopProxy(l.executable, runtime + "/proxy"));
  const std::string token_file = runtime + "/broker-token";
  // The environment below receives the path of this file, not the token itself.
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(token_file, b.Token(), 0600),
                  "write managed Codex Desktop broker capability");

  err << fmt::format(
             "Kestrova Codex Desktop: settings={}; filesystem={}; shell={}; network={}; "
             "workspace={}\n",
             cred.ProfileLabel(), caps.Filesystem, caps.Shell, caps.Network, l.workspace)
      << std::flush;
  ASSIGN_OR_RETURN(std::string mcp_json, mcpArgsJSON(l.mcp_args));
  CodexDesktopEnv env =
      CodexDesktopEnvironment({.CodexHome = home,
                               .CLILink = link,
                               .Target = cli,
                               .BrokerBase = broker_base,
                               .Capabilities = caps,
                               .Model = model,
                               .AllowedModels = session_models,
                               .Workspace = l.workspace,
                               .MCPCommand = l.executable,
                               .MCPArgsJSON = mcp_json,
                               .BrokerTokenFile = token_file,
                               .PluginResources = runtime + "/empty-plugin-resources"});
  keepTestRoot(env);
  setUnreviewed(env, l.install);
  // Follows the building of the environment because it also strips a routes value that is already
  // there. The environment is moved in, so the returned one has to be assigned back.
  ASSIGN_OR_RETURN(env, WithCodexDesktopModelRoutes(std::move(env), cred.codex_models));
  // Any other scope leaves the variable unset here, whereas tool-only mode always sets it to
  // "mcp".
  if (l.scope == "llm") SetCodexDesktopEnv(env, kScopeVar, "llm");
  return SuperviseCodexDesktopProcess(ctx, appCommand(runtime, l.workspace, std::move(env)), &b,
                                      l.ready);
}

Status mcpOnlyInRuntime(const Context& ctx, std::ostream& err, const CodexDesktopLaunch& l,
                        const config::Config& cfg, const std::string& user_home,
                        const std::string& runtime) {
  // There is no credential in this mode to take capabilities from, so the client default applies.
  const RuntimeCapabilities caps = runtimecaps::ClientDefault();
  const std::string& cli = l.install.cli.path;
  const std::string home = runtime + "/codex-home";
  // Unlike gateway mode, this list includes codex-home: nothing has prepared the home, and the
  // sign-in is linked into it next.
  RETURN_IF_ERROR(
      makeRuntimeDirs(runtime, {"codex-home", "user-data", "proxy", "empty-plugin-resources"}));
  RETURN_IF_ERROR(run::linkCodexUserAuth(user_home, home));
  std::string account;
  // Not being able to resolve the token is no failure here; the account just stays empty.
  if (Result<launch::SubscriberCredential> sub =
          subscriber::ResolveCodexOAuthToken(std::chrono::system_clock::now())) {
    account = sub->AccountID;
  }
  RETURN_IF_ERROR(WriteCodexDesktopGlobalState(home, account, std::chrono::system_clock::now()));
  const std::string harness = harness::HarnessKeyForClient("codex");
  harness::AnnounceGovernedHarnessAttribution(ctx, &cfg, harness, err);
  // ProviderBaseURL and Model keep their defaults because no broker runs that model traffic could
  // be sent to. The environment further down leaves out its broker and model fields for the same
  // reason.
  RETURN_IF_ERROR(writeConfig(home, {.Executable = l.executable,
                                     .Workspace = l.workspace,
                                     .ServeArgs = l.mcp_args,
                                     .Capabilities = caps,
                                     .Harness = harness,
                                     .RuntimeDir = runtime}));
  RETURN_IF_ERROR(ValidateEffectiveCodexDesktopPolicy(ctx, cli, l.install.cli.entry.version,
                                                      l.install.cli.entry.pins_model_provider, home,
                                                      l.workspace));
  ASSIGN_OR_RETURN(std::string link, LinkCodexDesktopProxy(l.executable, runtime + "/proxy"));
  ASSIGN_OR_RETURN(std::string mcp_json, mcpArgsJSON(l.mcp_args));
  err << fmt::format(
             "Kestrova Codex Desktop: settings=client default (tool traffic only); "
             "filesystem={}; shell={}; network={}; workspace={}\n",
             caps.Filesystem, caps.Shell, caps.Network, l.workspace)
      << std::flush;
  CodexDesktopEnv env =
      CodexDesktopEnvironment({.CodexHome = home,
                               .CLILink = link,
                               .Target = cli,
                               .Capabilities = caps,
                               .Workspace = l.workspace,
                               .MCPCommand = l.executable,
                               .MCPArgsJSON = mcp_json,
                               .PluginResources = runtime + "/empty-plugin-resources"});
  keepTestRoot(env);
  SetCodexDesktopEnv(env, kScopeVar, "mcp");
  setUnreviewed(env, l.install);
  // With a null broker, supervision ends only with the application or with ctx.
  return SuperviseCodexDesktopProcess(ctx, appCommand(runtime, l.workspace, std::move(env)),
                                      nullptr, l.ready);
}

}  // namespace

Status RunCodexDesktopWithGateway(const Context& ctx, std::ostream& err,
                                  const CodexDesktopLaunch& l, gatewaycred::Credential& cred,
                                  const config::Config& cfg, launch::SubscriberLoader loader) {
  const RuntimeCapabilities& caps = cred.capabilities;
  auto warn = [&err](std::string_view s) { err << s << std::flush; };
  // Outlives the broker, whose handlers use it; its address is known once
  // the broker listens.
  std::unique_ptr<DesktopReauthController> reauth =
      NewCodexDesktopReauthController("", warn, l.install.cli.path);
  // The broker's handlers capture this plain pointer. It stays valid because reauth is declared
  // before b, and locals are destroyed in reverse order.
  DesktopReauthController* repair = reauth.get();
  // The broker is given the address of cred, not a copy, so the caller must keep the credential
  // alive for the whole call.
  ASSIGN_OR_RETURN(
      std::unique_ptr<broker::Broker> b,
      broker::Broker::Start({
          .credential = &cred,
          .subscriber = loader,
          .warn = warn,
          .policy =
              broker::Policy{
                  .allowed_models = brokerModels(cred),
                  .skip_tool_validation = runtimecaps::NativeClientToolsEnabled(caps),
                  .codex_sign_in_cli = l.install.cli.path,
              },
          .record_rejected_codex_token = RecordRejectedCodexToken,
          .codex_reauth_guidance =
              [repair](std::string_view message) {
                return CodexDesktopReauthGuidance(message, repair->IssueLink());
              },
          .reauth_page = [repair](const lib::net::ServerRequest& req,
                                  lib::net::ResponseWriter& w) { repair->Serve(req, w); },
      }));
  // The controller was built with an empty address. It is filled in before the application starts,
  // so the links it issues during the session can point at the broker.
  reauth->SetBaseURL(b->BaseURL());
  // Inside this lambda an early return ends only the session body. Even when the runtime folder
  // cannot be created, control still reaches closeBroker below. The auth monitor is local to the
  // lambda and so ends before the broker is closed.
  Status result = [&]() -> Status {
    run::RunAuthMonitor auth_monitor(ctx, &cfg, err);
    ASSIGN_OR_RETURN(std::string runtime, CreateCodexDesktopRuntime());
    auto token = l.platform_token;
    Result<CodexDesktopRelease> release = PrepareCodexDesktopHome({
        .codexHome = runtime + "/codex-home",
        .runtimeDir = runtime,
        .apiURL = cfg.Platform.APIURL,
        .token = [token]() -> Result<std::string> {
          // Calling an empty std::function throws, so a launch without a sign-in is turned into an
          // ordinary error first.
          if (!token) return Fail("the session has no Kestrova sign-in");
          return token();
        },
        .notices = &err,
        .capabilities = caps,
    });
    // Nothing has been started from the folder yet, so it is removed without the kill step. The
    // removal's own status is dropped in favour of the error that caused it.
    if (!release) {
      (void)desktopruntime::RemoveDesktopRuntime(runtime);
      return Fail(release.error());
    }
    Status st = gatewayInRuntime(ctx, err, l, cred, cfg, loader, *b, runtime);
    // The folder goes before the release function is called, so processes using the Codex home
    // have been dealt with by then. That function may be empty, hence the test before the call.
    st = releaseRuntime(runtime, std::move(st));
    if (*release) (*release)();
    return st;
  }();
  return run::closeBroker(*b, std::move(result));
}

Status RunCodexDesktopMCPOnly(const Context& ctx, std::ostream& err, const CodexDesktopLaunch& l,
                              const config::Config& cfg) {
  run::RunAuthMonitor auth_monitor(ctx, &cfg, err);
  // Looked up before the runtime folder exists, so a failure here leaves nothing to clean up.
  ASSIGN_OR_RETURN(std::string user_home, run::userCodexHome());
  ASSIGN_OR_RETURN(std::string runtime, CreateCodexDesktopRuntime());
  // The whole session runs while the arguments are evaluated; releaseRuntime then starts with its
  // result, whether success or failure.
  return releaseRuntime(runtime, mcpOnlyInRuntime(ctx, err, l, cfg, user_home, runtime));
}

Status SuperviseCodexDesktopProcess(const Context& ctx, lib::proc::Command app,
                                    const broker::Broker* broker,
                                    const std::function<Status()>& ready) {
  // A group of its own lets the kill reach the application's helpers without hitting the
  // supervisor.
  app.grouping = lib::proc::Grouping::kNewGroup;
  // Held here, not in a CodexDesktopProcess, so that its exit is reaped by
  // this wait alone; the group is killed through the same kill.
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> child, lib::proc::Process::Start(app),
                   "launch Codex Desktop");
  // The child leads its group, so its process id is also the group's id.
  CodexDesktopProcessGroup group(child->Pid());
  // Covers every return below, including a failed ready call. After a normal exit it still ends
  // helpers the main process left behind in the group.
  struct KillOnExit {
    CodexDesktopProcessGroup& g;
    ~KillOnExit() {
      g.Kill();
      g.Close();
    }
  } kill_on_exit{group};
  if (ready) RETURN_IF_ERROR(ready());
  // Combines the end of ctx and the end of the broker's serving into one context, so the single
  // wait below wakes for either.
  broker::ServeWatch watch(ctx, broker);
  Result<lib::proc::ProcessState> exited = child->Wait(watch.Ctx());
  if (!exited) {
    group.Kill();
    // Starts from Background because the watched context may already be over, and a wait on it
    // would return at once. The two-second limit keeps a process that will not go away from
    // blocking the session.
    auto [limited, cancel] = lib::base::WithTimeout(Context::Background(), kExitWait);
    (void)child->Wait(limited);
    cancel();
    // The broker's failure is tested first, since it explains why the wait was cut short.
    // Otherwise the error of ctx is returned, and the wait's own error only if ctx has none.
    if (std::optional<Error> failed = watch.Failure()) {
      return Fail(Error::Wrap(*failed, "Codex Desktop inference broker stopped unexpectedly"));
    }
    return Fail(ctx.Err().value_or(exited.error()));
  }
  if (!exited->Success()) {
    return Fail(Error::Wrap(Error(exited->String()), "Codex Desktop exited"));
  }
  return Ok();
}

}  // namespace kestrova::cli::codexdesktop
