// The one channel between a governed Codex Desktop launch and the proxy that
// later stands in for the application's Codex CLI: the application's
// environment. The launcher writes it with CodexDesktopEnvironment; each
// proxy start reads it afresh with LoadCodexDesktopProxyConfig and derives
// what the real CLI gets: the -c pins, the switched-off features and the
// child environment without the bootstrap.
//
//   Env env = CodexDesktopEnvironment({.CodexHome = home, .Target = cli, ...});
//   ASSIGN_OR_RETURN(CodexDesktopProxyConfig cfg, LoadCodexDesktopProxyConfig());
//   args = {"--strict-config"} + cfg.PinnedOverrides() + ...;
//
// Everything here is pure apart from reading the environment and the broker
// capability file; safe from any thread.
#ifndef KESTROVA_CLI_CODEXDESKTOP_BOOTSTRAP_H_
#define KESTROVA_CLI_CODEXDESKTOP_BOOTSTRAP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gatewaycred/gatewaycred.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"

namespace kestrova::cli::codexdesktop {

using CodexDesktopEnv = std::vector<std::string>;  // "NAME=value" entries

// Every variable of the bootstrap begins with this.
inline constexpr std::string_view kCodexDesktopEnvPrefix = "KESTROVA_CODEX_DESKTOP_";
inline constexpr char kCodexDesktopProxyTargetEnv[] = "KESTROVA_CODEX_DESKTOP_PROXY_TARGET";

// Removes every entry of `name`, then appends name=value at the end.
void SetCodexDesktopEnv(CodexDesktopEnv& env, std::string_view name, std::string_view value);

struct CodexDesktopEnvironmentInputs {
  std::string CodexHome;
  std::string CLILink;  // the link "codex" that runs this program
  std::string Target;   // the application's own CLI
  std::string BrokerBase;
  runtimecaps::RuntimeCapabilities Capabilities;
  std::string Model;
  std::optional<std::vector<std::string>> AllowedModels;  // nullopt: "null"
  std::string Workspace;
  std::string MCPCommand;
  std::string MCPArgsJSON;  // a JSON array text, passed unchanged
  std::string BrokerTokenFile;
  std::string PluginResources;  // an empty folder of the runtime folder
};

// The application's environment: ours (scrubbed for the desktop when the
// envelope says so), without any inherited bootstrap entry, the broker
// credential or an app-server socket, plus the bootstrap. Cannot fail.
CodexDesktopEnv CodexDesktopEnvironment(const CodexDesktopEnvironmentInputs& in);

struct CodexDesktopProxyConfig {
  std::string Target;
  std::string BaseURL;
  std::string Model;
  std::vector<std::string> AllowedModels;  // Model first
  std::vector<gatewaycred::CodexRouteModel> ModelRoutes;
  std::string Workspace;
  runtimecaps::RuntimeCapabilities Capabilities;
  std::string MCPCommand;
  std::vector<std::string> MCPArgs;
  std::string BrokerToken;
  std::string UnreviewedCLI;
  std::string ModelCatalog;  // filled by the proxy, never read here
  std::string Instructions;
  std::string Scope;  // "llm", "mcp" or "both"
  std::string ApprovalPolicy;

  // The features switched off for the real CLI, each once.
  std::vector<std::string> PinnedFeatures() const;
  // "-c", "key=value" pairs.
  std::vector<std::string> PinnedOverrides() const;
  // `env` without the bootstrap and the launch credentials, plus the broker
  // token when there is one.
  CodexDesktopEnv ChildEnvironment(const CodexDesktopEnv& env) const;
};

// Reads the bootstrap from `env` (the first entry of a name counts, as
// getenv has it). Every error is the reason the bootstrap is refused.
lib::base::Result<CodexDesktopProxyConfig> LoadCodexDesktopProxyConfigFrom(
    const CodexDesktopEnv& env);
// The same over this process's environment.
lib::base::Result<CodexDesktopProxyConfig> LoadCodexDesktopProxyConfig();

lib::base::Result<runtimecaps::RuntimeCapabilities> ParseCodexDesktopCapabilities(
    std::string_view text);
// "never" (also for blank) or "on-request".
lib::base::Result<std::string> ParseCodexDesktopApprovalPolicy(std::string_view text);

// ["a","b"] with each element a TOML basic string.
std::string TomlQuotedStrings(const std::vector<std::string>& items);

// The parent of CODEX_HOME (links resolved when that works), or "".
std::string CodexDesktopResolvedRuntimeDir();

// The arguments the real CLI gets for an accepted invocation (the
// application's own -c pairs dropped), or nullopt for a refused one.
std::optional<std::vector<std::string>> CodexDesktopProxyArgs(const std::vector<std::string>& args);

// One JSON object (not null).
bool IsJSONObject(std::string_view text);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_BOOTSTRAP_H_
