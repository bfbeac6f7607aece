/*
 * Decides which agent name a governed launch carries, and passes that name to the gateway through
 * environment variables. On the launching side GovernedHarnessName yields the key, the
 * announcement tries it against the platform, and the two environment builders store it as
 * KESTROVA_HARNESS. GovernedHarnessTokenSource reads that variable back and builds the token
 * source from it. The announcement and the token source both take the user's token from the
 * manager that UserSignIn creates.
 */
#include "internal/harness/harness.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/auth/auth.h"
#include "internal/auth/harness.h"
#include "internal/config/config.h"
#include "internal/governance/scope.h"
#include "internal/governedenv/env.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::harness {

namespace json = ::kestrova::lib::json;

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Shared ownership lets the token function in GovernedHarnessTokenSource keep the manager alive
// after that function has returned.
std::shared_ptr<auth::AuthManager> UserSignIn(const config::Config& cfg) {
  return std::shared_ptr<auth::AuthManager>(auth::NewAuthManager(auth::AuthManagerConfig{
      .RealmURL = cfg.Auth.KeycloakRealmURL,
      .ClientID = cfg.Auth.ClientID,
      .CredPath = config::CredentialPath(cfg.Product, cfg.Environment),
  }));
}

// The entries both MCP server environments share after their own.
void AddGoverned(EnvMap& env, std::string_view harness,
                 const runtimecaps::RuntimeCapabilities& caps) {
  env["KESTROVA_GOVERNED_RUN"] = "1";
  // Without a harness the name is left out altogether instead of being set to an empty text.
  if (!harness.empty()) env["KESTROVA_HARNESS"] = std::string(harness);
  env["KESTROVA_RUNTIME_ENVIRONMENT_MODE"] = caps.Environment;
  env["KESTROVA_RUNTIME_CAPABILITIES"] = runtimecaps::ToJSON(caps);
  SetBlockedCommandsEnv(env, caps);
}

// Empty values override what the agent's own environment holds under these
// names, so the gateway process gets them empty.
void BlankSecrets(EnvMap& env) {
  for (const std::string& name : governedenv::LaunchSecretNames()) env[name] = "";
}

}  // namespace

// The whole name must match after trimming and lowering: " Codex " gives "codex", but "codex-cli"
// gives "".
std::string HarnessKeyForClient(std::string_view client) {
  std::string c = Lower(lib::base::TrimSpace(client));
  if (c == "claude" || c == "claude-desktop" || c == "codex" || c == "kilo") return c;
  return "";
}

std::string GovernedHarnessName(const CredentialView* credential) {
  // The null test has to come first, as the later conditions read through the pointer.
  if (credential == nullptr || !credential->has_configuration) return "";
  if (governance::Parse(credential->scope).value == "llm") return "";
  return HarnessKeyForClient(credential->client_name);
}

void AnnounceGovernedHarnessAttribution(const lib::base::Context& ctx, const config::Config* cfg,
                                        std::string_view harness, std::ostream& out) {
  if (harness.empty() || cfg == nullptr) return;
  std::shared_ptr<auth::AuthManager> mgr = UserSignIn(*cfg);
  // One limit covers both the sign-in token and the mint, so together they share the 10 seconds.
  // It is derived from ctx, so a caller's shorter deadline ends the wait sooner.
  lib::base::ScopedContext limited(lib::base::WithTimeout(ctx, kAnnounceTimeout));
  lib::base::Result<std::string> token = mgr->GetAccessTokenContext(limited.ctx());
  if (!token) return;  // not signed in: the launch says so elsewhere
  auto minted = auth::MintHarnessToken(limited.ctx(), cfg->Platform.APIURL,
                                       auth::MakeHarnessSubject(harness, ""), nullptr, *token);
  // Either outcome is only printed. The minted token itself is not kept; just its agent name is
  // used.
  if (!minted) {
    out << fmt::format("kestrova: tool calls will not be attributed to an agent ({})\n",
                       minted.error().Message());
  } else {
    out << fmt::format("kestrova: tool calls attributed to agent {}\n",
                       lib::base::Quote(minted->AgentName));
  }
  out.flush();
}

// " Degrade " counts, while other values such as "1" or "true" do not.
bool HarnessAttributionDegrades() {
  return Lower(lib::base::TrimSpace(lib::base::Getenv("KESTROVA_HARNESS_ATTRIBUTION"))) ==
         "degrade";
}

std::unique_ptr<auth::HarnessTokenSource> GovernedHarnessTokenSource(const config::Config& cfg,
                                                                     std::ostream& log,
                                                                     bool machine_to_machine) {
  if (machine_to_machine) return nullptr;
  std::shared_ptr<auth::AuthManager> mgr = UserSignIn(cfg);
  // The variable goes through the same mapping as a client name, so an unknown value becomes ""
  // before it reaches the token source.
  std::string harness = HarnessKeyForClient(lib::base::Getenv("KESTROVA_HARNESS"));
  // The token function owns the sign-in manager, so the source owns it too.
  auth::TokenFunc user = [mgr](const lib::base::Context& ctx) {
    return mgr->GetAccessTokenContext(ctx);
  };
  auth::LogFunc logf = [&log](const std::string& notice) {
    log << "[serve] " << notice << "\n";
    // Flushed after every notice, so a line does not sit in the buffer of a long-running process.
    log.flush();
  };
  return auth::NewHarnessTokenSource(cfg.Platform.APIURL, harness, /*await_client=*/true,
                                     std::move(user), nullptr, std::move(logf),
                                     HarnessAttributionDegrades());
}

EnvMap ClaudeGovernedMCPEnv(const std::string& session_dir, std::string_view harness,
                            const runtimecaps::RuntimeCapabilities& caps) {
  EnvMap env;
  // Blanking comes first: the entries set afterwards then keep their values even if one of their
  // names is also in the secret list.
  BlankSecrets(env);
  env["KESTROVA_SESSION_DIR"] = session_dir;
  // Copied from the environment of the launching process, unlike the session directory, which the
  // caller passes in.
  env["KESTROVA_SESSION_ID"] = lib::base::Getenv("KESTROVA_SESSION_ID");
  AddGoverned(env, harness, caps);
  return env;
}

// Carries a workspace and a proxy address where the other builder carries a session directory and
// id; the blanked secrets and the governed entries are the same.
EnvMap DesktopMCPEnv(const std::string& workspace, std::string_view harness,
                     const std::string& mcp_proxy_url,
                     const runtimecaps::RuntimeCapabilities& caps) {
  EnvMap env;
  BlankSecrets(env);
  env["KESTROVA_DESKTOP_WORKSPACE"] = workspace;
  env["KESTROVA_MCP_PROXY_URL"] = mcp_proxy_url;
  AddGoverned(env, harness, caps);
  return env;
}

void SetBlockedCommandsEnv(EnvMap& env, const runtimecaps::RuntimeCapabilities& caps) {
  const std::vector<std::string>& blocked = runtimecaps::Items(caps.BlockedCommands);
  // Leaves the map untouched, so an empty list adds no variable.
  if (blocked.empty()) return;
  // Encoding as JSON keeps the entries apart even when a command contains blanks or commas: "rm
  // -rf" and "curl" become an array of two strings.
  lib::base::Result<std::string> text = lib::json::Marshal(json::Value(blocked));
  env["KESTROVA_BLOCKED_COMMANDS"] = text ? *text : "";
}

}  // namespace kestrova::harness
