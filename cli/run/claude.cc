// `kestrova run claude`: the three roads of a Claude Code launch. The full
// and headless roads put the broker in front of Claude Code's model traffic;
// every road but scope "llm" gives Claude Code the gateway as its only MCP
// server, from a private runtime folder removed when the launch ends.
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/common/launch_client.h"
#include "cli/desktopcommon/claude_signin.h"
#include "cli/common/governance.h"
#include "cli/run/claude.h"
#include "cli/run/launch.h"
#include "cli/run/run.h"
#include "cli/run/session.h"
#include "internal/auth/auth.h"
#include "internal/broker/broker.h"
#include "internal/clauderun/clauderun.h"
#include "internal/clientcaps/clientcaps.h"
#include "internal/config/config.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/governance/scope.h"
#include "internal/governedenv/env.h"
#include "internal/harness/harness.h"
#include "internal/launch/launch.h"
#include "internal/secrets/secrets.h"
#include "internal/sessions/seed.h"
#include "internal/subscriber/subscriber.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::cli::run {

using desktopcommon::ClaudeTokenRejected;
using desktopcommon::StartClaudeOAuthMonitor;

namespace json = ::kestrova::lib::json;

using lib::base::Fail;
using lib::base::Ok;
using runtimecaps::RuntimeCapabilities;
namespace fs = std::filesystem;

namespace {

constexpr char kRunDirPrefix[] = "kestrova-run-";
constexpr char kRunDirFailure[] = "create governed runtime";

std::string joinComma(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, ","));
}

Status capabilityCheck(RunArgs& args, bool sdk, const RuntimeCapabilities& caps) {
  if (sdk) {
    args = clauderun::FilterClaudeSDKArgsForCapabilities(args, caps);
    return Ok();
  }
  return clauderun::ValidateClaudeArgsForCapabilities(args, caps);
}

struct GatewayLaunch {
  std::string claude;
  std::string self;
  std::vector<std::string> serve_args;
  gatewaycred::Credential* cred = nullptr;
  const config::Config* cfg = nullptr;  // absent on the headless road
  std::string scope;
  launch::SubscriberLoader loader;
  RunArgs args;
  std::string workspace;
  bool sdk = false;
};

std::optional<ClaudeSubscriberSignIn> prepareClaudeSubscriberLaunch(const Context& ctx,
                                                                    broker::Broker& b,
                                                                    bool requires_oauth,
                                                                    const std::string& env_mode,
                                                                    std::ostream& warn) {
  if (!requires_oauth) return std::nullopt;
  std::string opt(lib::base::TrimSpace(lib::platform::Getenv("KESTROVA_CLAUDE_SUBSCRIBER_AUTH")));
  for (char& c : opt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (opt == "0" || opt == "off" || opt == "false") return std::nullopt;
  if (env_mode == "scrubbed") {
    warn << "kestrova: Claude plan usage display unavailable in a scrubbed environment profile; "
            "continuing with the broker credential\n";
    return std::nullopt;
  }
  auto got = subscriber::ResolveClaudeSubscriberAuth(ctx);
  Error failure("empty credential");
  if (got && !got->token.empty()) {
    b.Bearers().Add(got->token);
    return ClaudeSubscriberSignIn{.token = got->token, .scopes = got->scopes};
  }
  if (!got) failure = got.error();
  warn << fmt::format(
      "kestrova: Claude plan usage display unavailable ({}); continuing with the broker "
      "credential\n",
      failure.Message());
  return std::nullopt;
}

Status runClaudeWithGateway(Command& cmd, GatewayLaunch l) {
  const Context& ctx = cmd.GetContext();
  std::ostream& err = cmd.ErrOrStderr();
  gatewaycred::Credential& cred = *l.cred;
  const RuntimeCapabilities& caps = cred.capabilities;
  RETURN_IF_ERROR(capabilityCheck(l.args, l.sdk, caps));

  ASSIGN_OR_RETURN(std::unique_ptr<broker::Broker> b,
                   broker::Broker::Start({
                       .credential = &cred,
                       .subscriber = l.loader,
                       .warn = [&err](std::string_view s) { err << s << std::flush; },
                       .observe_claude_answer = desktopcommon::ObserveBrokerClaudeAnswer,
                   }));
  Status result = [&]() -> Status {
    RunAuthMonitor auth_monitor(ctx, cred.headless ? nullptr : l.cfg, err);
    // With the subscription passed through, the user hears when the Claude
    // sign-in breaks and when it recovers while the agent runs.
    Monitor oauth_monitor;
    if (cred.requires_client_oauth) {
      oauth_monitor = Monitor(ctx, [&err](const Context& c) {
        return StartClaudeOAuthMonitor(
            c,
            [](const Context& cc) -> Status {
              ASSIGN_OR_RETURN(std::string token, subscriber::ResolveClaudeOAuthToken(cc));
              // A token Anthropic already rejected stays unusable.
              if (ClaudeTokenRejected(token))
                return lib::base::Fail("the Claude sign-in was rejected by Anthropic");
              return lib::base::Ok();
            },
            [&err](std::string_view s) { err << s << std::flush; });
      });
    }
    ASSIGN_OR_RETURN(std::unique_ptr<RuntimeDir> dir,
                     RuntimeDir::Make(kRunDirPrefix, kRunDirFailure));

    clientcaps::ClaudeSettings settings = clientcaps::RuntimeClaudeSettings(&cred.config, caps);
    if (auto it = cred.model_presentation.find(settings.Model);
        it != cred.model_presentation.end()) {
      settings.Model = it->second;
    }
    const std::string settings_path = dir->path() + "/claude-settings.json";
    RETURN_IF_ERROR(launch::WritePrivateJSON(settings_path, settings.ToJSON()));
    RETURN_IF_ERROR(SealRuntimeFile(settings_path));

    const std::string harness_name = announceGovernedHarness(ctx, l.cfg, cred, l.scope, err);
    std::string mcp_path;
    if (governance::Parse(l.scope).GovernsMCP()) {
      ASSIGN_OR_RETURN(mcp_path,
                       writeClaudeMCPConfig(dir->path(), l.self, l.serve_args, harness_name, caps));
    }
    std::vector<std::string> args = claudeLaunchArgs(settings_path, mcp_path, l.args, l.sdk, caps);
    printRuntimeLine(err, cred.ProfileLabel(), l.cfg, caps, l.workspace);

    auto sign_in =
        prepareClaudeSubscriberLaunch(ctx, *b, cred.requires_client_oauth, caps.Environment, err);
    launch::Env env = launch::RuntimeHostEnvironmentWith(governedenv::Scrub, caps);
    env = governedClaudeEnvironment(
        env, b->BaseURL(), b->Token(),
        gatewaycred::PresentClientConfig(cred.config, cred.model_presentation), sign_in);

    std::string home = dir->path() + "/claude-home";
    if (std::string id = lib::platform::Getenv("KESTROVA_SESSION_ID"); !id.empty()) {
      if (auto sdir = ensureSessionDir(id, "claude-home"); sdir) {
        home = *sdir;
        if (auto st = sessions::SeedClaudeHome(home); !st) {
          err << fmt::format("[sessions] seed claude home: {}\n", st.error().Message());
        }
      }
    }
    if (auto st = sessions::MarkClaudeOnboarded(home, l.workspace); !st) {
      err << fmt::format("[sessions] mark claude onboarded: {}\n", st.error().Message());
    }
    removeNames(env, {"CLAUDE_CONFIG_DIR"});
    env.push_back("CLAUDE_CONFIG_DIR=" + home);
    err << std::flush;
    return launch::ExecuteAttached(ctx, launch::Terminal{}, l.claude, args, l.workspace, env);
  }();
  return closeBroker(*b, std::move(result));
}

Status runClaudeMCPOnly(Command& cmd, const std::string& claude, const std::string& self,
                        const std::vector<std::string>& serve_args, const config::Config& cfg,
                        RunArgs args, const std::string& workspace, bool sdk) {
  const Context& ctx = cmd.GetContext();
  std::ostream& err = cmd.ErrOrStderr();
  const RuntimeCapabilities caps = runtimecaps::ClientDefault();
  RETURN_IF_ERROR(capabilityCheck(args, sdk, caps));
  RunAuthMonitor auth_monitor(ctx, &cfg, err);

  ASSIGN_OR_RETURN(std::unique_ptr<RuntimeDir> dir,
                   RuntimeDir::Make(kRunDirPrefix, kRunDirFailure));
  clientcaps::ClaudeSettings full = clientcaps::RuntimeClaudeSettings(nullptr, caps);
  json::OrderedValue settings = full.ToJSON();
  settings.erase("model");
  settings.erase("advisorModel");
  const std::string settings_path = dir->path() + "/claude-settings.json";
  RETURN_IF_ERROR(launch::WritePrivateJSON(settings_path, settings));
  RETURN_IF_ERROR(SealRuntimeFile(settings_path));

  const std::string harness_name = harness::HarnessKeyForClient("claude");
  harness::AnnounceGovernedHarnessAttribution(ctx, &cfg, harness_name, err);
  ASSIGN_OR_RETURN(std::string mcp_path,
                   writeClaudeMCPConfig(dir->path(), self, serve_args, harness_name, caps));
  std::vector<std::string> launch_args = claudeLaunchArgs(settings_path, mcp_path, args, sdk, caps);
  err << fmt::format(
             "Kestrova Agent Runtime: settings=client default (tool traffic only); env={}; "
             "filesystem={}; shell={}; network={}; skills={}; subagents={}; workspace={}\n",
             runtimeEnvLabel(&cfg), caps.Filesystem, caps.Shell, caps.Network, caps.Skills,
             caps.Subagents, workspace)
      << std::flush;
  return launch::ExecuteAttached(ctx, launch::Terminal{}, claude, launch_args, workspace,
                                 mcpOnlyClaudeEnvironment(caps));
}

Status runClaudeResolved(Command& cmd, const std::string& claude, RunArgs args,
                         const std::string& workspace, bool sdk) {
  ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
  const std::vector<std::string> serve = serveArgs(governedRunnerConfig());
  const config::Config cfg = governedRunnerConfig();
  const Context& ctx = cmd.GetContext();

  if (!common::runGatewaySecretName().empty()) {
    ASSIGN_OR_RETURN(std::unique_ptr<gatewaycred::Credential> cred,
                     acquireHeadlessSession(cmd, cfg));
    return runClaudeWithGateway(cmd, {.claude = claude,
                                      .self = self,
                                      .serve_args = serve,
                                      .cred = cred.get(),
                                      .cfg = nullptr,
                                      .loader = subscriber::HeadlessOAuth(ctx),
                                      .args = std::move(args),
                                      .workspace = workspace,
                                      .sdk = sdk});
  }
  governance::Scope scope = common::launchGovernanceScope(ctx, &cfg, cmd.ErrOrStderr());
  if (scope.value == "mcp") {
    return runClaudeMCPOnly(cmd, claude, self, serve, cfg, std::move(args), workspace, sdk);
  }
  std::unique_ptr<auth::AuthManager> mgr = launch::NewRunAuthManager(cfg);
  gatewaycred::AcquireOptions opts{
      .api_url = cfg.Platform.APIURL,
      .client = "claude",
      .token = [&mgr](const Context& c) { return mgr->GetAccessTokenContext(c); },
      .http = &common::launchHTTPClient(),
      .product = cfg.Product,
      .environment = cfg.Environment,
      .notice = [](std::string_view s) { std::cerr << s << std::flush; },
  };
  return gatewaycred::WithCredential(ctx, opts, [&](gatewaycred::Credential& cred) -> Status {
    cred.capabilities = scopedRuntimeCapabilities(scope, cred.capabilities);
    ASSIGN_OR_RETURN(launch::SubscriberLoader loader,
                     subscriber::SessionOAuthResolver(ctx, "claude", cred.requires_client_oauth));
    return runClaudeWithGateway(cmd, {.claude = claude,
                                      .self = self,
                                      .serve_args = serve,
                                      .cred = &cred,
                                      .cfg = &cfg,
                                      .scope = scope.value,
                                      .loader = std::move(loader),
                                      .args = std::move(args),
                                      .workspace = workspace,
                                      .sdk = sdk});
  });
}

}  // namespace

Result<std::string> writeClaudeMCPConfig(const std::string& dir, const std::string& self,
                                         const std::vector<std::string>& serve_args,
                                         const std::string& harness_name,
                                         const RuntimeCapabilities& caps) {
  json::OrderedValue server;
  server["command"] = self;
  server["args"] = serve_args;
  harness::EnvMap env = harness::ClaudeGovernedMCPEnv(dir, harness_name, caps);
  if (!env.empty()) server["env"] = env;
  json::OrderedValue doc;
  doc["mcpServers"]["kestrova"] = std::move(server);
  std::string path = dir + "/mcp.json";
  RETURN_IF_ERROR(launch::WritePrivateJSON(path, doc));
  RETURN_IF_ERROR(SealRuntimeFile(path));
  return path;
}

std::vector<std::string> claudeLaunchArgs(const std::string& settings, const std::string& mcp,
                                          const RunArgs& args, bool sdk,
                                          const RuntimeCapabilities& caps) {
  std::vector<std::string> out{"--settings", settings, "--setting-sources", ""};
  if (!mcp.empty()) {
    out.insert(out.end(), {"--mcp-config", mcp, "--strict-mcp-config"});
  }
  out.insert(out.end(),
             {"--append-system-prompt", clientcaps::RuntimeInstructions("claude", caps)});
  clientcaps::ClaudePolicy policy = clientcaps::ClaudeCapabilityPolicy(caps);
  if (!policy.Unrestricted) {
    out.insert(out.end(), {"--tools", joinComma(policy.Tools)});
    if (!policy.Denied.empty())
      out.insert(out.end(), {"--disallowed-tools", joinComma(policy.Denied)});
  }
  if (!policy.Allowed.empty())
    out.insert(out.end(), {"--allowed-tools", joinComma(policy.Allowed)});
  if (caps.Browser != "native") out.push_back("--no-chrome");
  std::vector<std::string> user = sdk ? args : launch::DelimitAgentPrompt(args, false);
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

launch::Env governedClaudeEnvironment(const launch::Env& in, const std::string& base_url,
                                      const std::string& secret,
                                      const std::map<std::string, std::string>& config,
                                      const std::optional<ClaudeSubscriberSignIn>& sign_in) {
  launch::Env env = in;
  removeNames(
      env, {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
            "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_OAUTH_SCOPES",
            "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
            "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ENABLE_TOOL_SEARCH",
            "KESTROVA_RUN_GATEWAY_API_KEY"});
  env.push_back("ENABLE_TOOL_SEARCH=false");
  env.push_back("ANTHROPIC_BASE_URL=" + base_url);
  if (sign_in.has_value() && !sign_in->token.empty()) {
    std::vector<std::string> scopes = sign_in->scopes;
    if (scopes.empty()) scopes = {"user:inference"};
    env.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + sign_in->token);
    env.push_back(fmt::format("CLAUDE_CODE_OAUTH_SCOPES={}", fmt::join(scopes, " ")));
  } else {
    env.push_back("ANTHROPIC_AUTH_TOKEN=" + secret);
  }
  for (const char* name : {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                           "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL"}) {
    if (auto it = config.find(name); it != config.end() && !it->second.empty()) {
      env.push_back(std::string(name) + "=" + it->second);
    }
  }
  return env;
}

launch::Env mcpOnlyClaudeEnvironment(const RuntimeCapabilities& caps) {
  launch::Env env = launch::RuntimeHostEnvironmentWith(governedenv::Scrub, caps);
  removeNames(env, {"KESTROVA_RUN_GATEWAY_API_KEY", "ENABLE_TOOL_SEARCH"});
  env.push_back("ENABLE_TOOL_SEARCH=false");
  return env;
}

Status runClaude(Command& cmd, const RunArgs& args, const std::string& workspace) {
  auto claude = lib::proc::LookPath("claude");
  if (!claude) return Fail("claude executable not found in PATH");
  return runClaudeResolved(cmd, *claude, args, workspace, false);
}

Status runClaudeSDK(Command& cmd, const RunArgs& args, const std::string& workspace) {
  clauderun::SDKArgs sdk = clauderun::TransformSDKClaudeArgs(args);
  std::string claude = sdk.ClaudePath;
  std::error_code ec;
  if (claude.empty() || !fs::exists(claude, ec) || fs::is_directory(claude, ec)) {
    auto found = lib::proc::LookPath("claude");
    if (!found)
      return Fail("claude executable not found (SDK-provided path unusable and none in PATH)");
    claude = *found;
  }
  return runClaudeResolved(cmd, claude, sdk.Args, workspace, true);
}

}  // namespace kestrova::cli::run
