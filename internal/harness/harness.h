// Which agent ("harness") the platform may attribute a governed launch's
// tool calls to, the notice that says whether it will, the token source of
// the gateway that makes the attribution, and the environment of the
// gateway's MCP server entry that carries the harness name to it.
//
//   std::string harness = GovernedHarnessName(&credential);
//   AnnounceGovernedHarnessAttribution(ctx, &cfg, harness, std::cerr);
//   entry["env"] = ClaudeGovernedMCPEnv(session_dir, harness, caps);
//
// Everything may be called from any thread; the announcement blocks for at
// most kAnnounceTimeout.
#ifndef KESTROVA_INTERNAL_HARNESS_HARNESS_H_
#define KESTROVA_INTERNAL_HARNESS_HARNESS_H_

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/context.h"

namespace kestrova::config {
struct Config;
}
namespace kestrova::auth {
class HarnessTokenSource;
}

namespace kestrova::harness {

using EnvMap = std::map<std::string, std::string>;

// "claude", "claude-desktop", "codex" or "kilo" for those clients (blanks
// trimmed, any case); "" (no attribution) for every other client.
std::string HarnessKeyForClient(std::string_view client);

// What the harness name needs of a launch's governed gateway credential.
struct CredentialView {
  bool has_configuration = false;  // headless credentials have none
  std::string client_name;
  std::string scope;  // the organisation's governance scope, as sent
};
// "" for no credential, none without configuration, or scope "llm" (no
// gateway MCP server, so nothing to attribute).
std::string GovernedHarnessName(const CredentialView* credential);

inline constexpr std::chrono::seconds kAnnounceTimeout{10};
// Asks the platform once for an agent-attributed token and prints whether
// tool calls will be attributed. Silent when there is no harness, no
// configuration or no platform sign-in; never fails the launch.
void AnnounceGovernedHarnessAttribution(const lib::base::Context& ctx, const config::Config* cfg,
                                        std::string_view harness, std::ostream& out);

// KESTROVA_HARNESS_ATTRIBUTION is "degrade" (blanks trimmed, any case).
bool HarnessAttributionDegrades();

// The agent-attributed token source of a `serve` process (it owns the
// sign-in manager it takes the user's token from); null for machine
// credentials or when the source's own conditions are not met. Notices go
// to `log` as "[serve] ..." lines; `log` must outlive the source.
std::unique_ptr<auth::HarnessTokenSource> GovernedHarnessTokenSource(const config::Config& cfg,
                                                                     std::ostream& log,
                                                                     bool machine_to_machine);

// The environment of the gateway's MCP server entry for Claude Code and
// Kilo, and for a desktop client. Per-launch secrets are set empty so that
// the values the agent itself was given never reach the gateway.
EnvMap ClaudeGovernedMCPEnv(const std::string& session_dir, std::string_view harness,
                            const runtimecaps::RuntimeCapabilities& caps);
EnvMap DesktopMCPEnv(const std::string& workspace, std::string_view harness,
                     const std::string& mcp_proxy_url,
                     const runtimecaps::RuntimeCapabilities& caps);
// KESTROVA_BLOCKED_COMMANDS as a JSON array, only when there are any.
void SetBlockedCommandsEnv(EnvMap& env, const runtimecaps::RuntimeCapabilities& caps);

}  // namespace kestrova::harness

#endif  // KESTROVA_INTERNAL_HARNESS_HARNESS_H_
