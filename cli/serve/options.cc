// What `serve` reads before it serves: its options, the client credentials,
// the first-class settings, the denied command patterns and the context a
// Kestrova-launched Claude Desktop hands its gateway.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/desktopcommon/context.h"
#include "cli/serve/serve.h"
#include "cli/serve/tasks.h"
#include "internal/appdirs/appdirs.h"
#include "internal/clustercreds/clustercreds.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::cli::serve {

namespace json = ::kestrova::lib::json;

using lib::base::Ok;

namespace {

constexpr std::string_view kClientIDVar = "KESTROVA_CLIENT_ID";
constexpr std::string_view kClientSecretVar = "KESTROVA_CLIENT_SECRET";
constexpr std::string_view kBlockedCommandsVar = "KESTROVA_BLOCKED_COMMANDS";
// One pattern list fits in an environment variable.
constexpr size_t kMaxBlockedCommandsText = 1 << 20;

std::string firstNonEmpty(std::string_view option, std::string_view var, const LookupFunc& lookup) {
  if (!option.empty()) return std::string(option);
  std::optional<std::string> v = lookup(var);
  return v.value_or("");
}

}  // namespace

ServeOptions& ServeOpts() {
  static ServeOptions* o = new ServeOptions();
  return *o;
}

void registerM2MFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().StringVar(&o.client_id, "client-id", "",
                        "OAuth client ID for m2m stdio auth (or KESTROVA_CLIENT_ID)");
  cmd.Flags().StringVar(
      &o.client_secret, "client-secret", "",
      "OAuth client secret for m2m stdio auth (or KESTROVA_CLIENT_SECRET, the safer "
      "road: a command line is visible to every local process until it is "
      "blanked)");
  cmd.Flags().BoolVar(&o.disable_policy_cache, "disable-policy-cache", false,
                      "never fall back to the cached policy bundle on a policy-service outage; "
                      "fail closed instead");
}

void registerFirstClassFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().BoolVar(&o.first_class_tools, "first-class-tools", false,
                      "list local and Narvex-projected tools directly in tools/list next to the "
                      "meta-tools (overrides [gateway] first_class_tools)");
  cmd.Flags().IntVar(&o.first_class_budget, "first-class-budget", 128000,
                     "token budget for first-class tools, admitted whole provider by whole "
                     "provider (overrides [gateway] first_class_budget_tokens)");
}

void registerClusterCredsFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().StringVar(&o.cluster_creds_project, "cluster-creds-project",
                        std::string(clustercreds::kDefaultProject),
                        "GCP project holding the cluster kubeconfig + SA-key secrets.");
  cmd.Flags().StringVar(&o.kubeconfig_secret, "kubeconfig-secret",
                        std::string(clustercreds::kDefaultKubeconfigSecret),
                        "GCP secret name for the multi-cluster kubeconfig.");
  cmd.Flags().StringVar(&o.cluster_sa_key_secret, "cluster-sa-key-secret",
                        std::string(clustercreds::kDefaultSAKeySecret),
                        "GCP secret name for the cluster-auth SA JSON key.");
}

void registerGCPSAKeyFlags(Command& cmd) {
  ServeOptions& o = ServeOpts();
  cmd.Flags().StringVar(&o.gcp_sa_key_secret, "gcp-sa-key-secret", "",
                        "GCP secret name holding a service-account JSON key; embedded Google "
                        "providers authenticate as it instead of ambient ADC. Fails closed if "
                        "the secret cannot be used.");
  cmd.Flags().StringVar(&o.gcp_sa_key_project, "gcp-sa-key-project", "",
                        "GCP project holding the --gcp-sa-key-secret secret (default: "
                        "--gcp-project).");
}

Result<M2MCreds> resolveM2MCreds(std::string_view id_option, std::string_view secret_option,
                                 std::string_view configured_id, const LookupFunc& lookup) {
  std::string id = firstNonEmpty(id_option, kClientIDVar, lookup);
  std::string secret = firstNonEmpty(secret_option, kClientSecretVar, lookup);
  if (id.empty() && secret.empty()) return M2MCreds{};
  if (id.empty()) id = std::string(configured_id);
  if (!id.empty() && !secret.empty()) {
    return M2MCreds{.client_id = std::move(id), .client_secret = std::move(secret), .on = true};
  }
  return lib::base::Fail(
      fmt::format("both client-id and client-secret are required for m2m mode (set "
                  "--client-id/--client-secret or {}/{})",
                  kClientIDVar, kClientSecretVar));
}

LookupFunc takeSignInVariables(const LookupFunc& lookup) {
  std::map<std::string, std::optional<std::string>, std::less<>> taken;
  for (std::string_view name : {kClientIDVar, kClientSecretVar}) {
    taken[std::string(name)] = lookup(name);
    // unsetenv drops the entry but leaves its bytes in the block that
    // /proc/<pid>/environ shows to every process of the user: blank them.
    if (char* value = ::getenv(std::string(name).c_str())) {
      std::fill(value, value + std::strlen(value), 'x');
    }
    ::unsetenv(std::string(name).c_str());
  }
  return [taken = std::move(taken), lookup](std::string_view name) -> std::optional<std::string> {
    if (auto it = taken.find(name); it != taken.end()) return it->second;
    return lookup(name);
  };
}

Result<FirstClassSettings> firstClassSettings(const Command& cmd, const config::Config& cfg) {
  const ServeOptions& o = ServeOpts();
  FirstClassSettings s{.enabled = cfg.Gateway.FirstClassToolsEnabled(),
                       .budget = cfg.Gateway.FirstClassBudget(128000)};
  if (cmd.Changed("first-class-tools")) s.enabled = o.first_class_tools;
  if (cmd.Changed("first-class-budget")) s.budget = o.first_class_budget;
  if (s.budget < 0) {
    return lib::base::Fail(fmt::format("first-class budget must be >= 0, got {}", s.budget));
  }
  return s;
}

Result<std::vector<std::string>> serveBlockedCommands(std::string_view text) {
  if (lib::base::TrimSpace(text).empty()) return std::vector<std::string>{};
  auto invalid = [](std::string_view why) {
    return lib::base::Fail(fmt::format("invalid {} (want a JSON array of command patterns): {}",
                                       kBlockedCommandsVar, why));
  };
  if (text.size() > kMaxBlockedCommandsText) return invalid("text exceeds 1048576 bytes");
  json::Value doc;
  try {
    doc = json::Value::parse(text);
  } catch (const json::Value::exception& e) {
    return invalid(e.what());
  }
  if (doc.is_null()) return std::vector<std::string>{};
  if (!doc.is_array()) return invalid("not an array");
  std::vector<std::string> out;
  for (const auto& v : doc) {
    if (!v.is_string()) return invalid("an element is not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool isDesktopContextVariable(std::string_view name) {
  // The variables of the gateway's MCP server entry: the governed-run
  // marker, the desktop workspace and proxy, the harness, the runtime
  // settings and denied commands, the session, and the launch secrets the
  // entry sets empty.
  static const std::set<std::string_view, std::less<>> kNames = {
      "KESTROVA_GOVERNED_RUN",
      "KESTROVA_DESKTOP_WORKSPACE",
      "KESTROVA_MCP_PROXY_URL",
      "KESTROVA_HARNESS",
      "KESTROVA_RUNTIME_ENVIRONMENT_MODE",
      "KESTROVA_RUNTIME_CAPABILITIES",
      "KESTROVA_BLOCKED_COMMANDS",
      "KESTROVA_SESSION_DIR",
      "KESTROVA_SESSION_ID",
      "KESTROVA_RUN_GATEWAY_API_KEY",
      "ANTHROPIC_CUSTOM_HEADERS",
      "CLAUDE_CODE_OAUTH_TOKEN",
  };
  return kNames.contains(name);
}

FetchDesktopContextFunc& fetchClaudeDesktopContextFunc() {
  static FetchDesktopContextFunc* f =
      new FetchDesktopContextFunc([](std::string_view op) -> Result<DesktopContextReply> {
        ASSIGN_OR_RETURN(desktopcommon::DesktopContextReply reply,
                         desktopcommon::FetchClaudeDesktopContext(op));
        return DesktopContextReply{
            .token = std::move(reply.token), .env = std::move(reply.env), .error = reply.error};
      });
  return *f;
}

Status applyClaudeDesktopStaticContext(std::ostream& err, const LookupFunc& lookup) {
  if (lookup("KESTROVA_DESKTOP_STATIC_PROFILE").value_or("") != "1") return Ok();
  auto reply = fetchClaudeDesktopContextFunc()("mcp-context");
  if (!reply) {
    writeLine(err, fmt::format("[serve] Claude Desktop session context unavailable: {}; this "
                               "serve runs only inside a Kestrova-launched Claude Desktop",
                               reply.error().Message()));
    return lib::base::Fail(
        lib::base::Wrap(reply.error(), "claude Desktop session context unavailable"));
  }
  for (const auto& [name, value] : reply->env) {
    // The session answers for a desktop whose process tree we do not
    // control: only the gateway's own variables may come from it, never
    // PATH, LD_PRELOAD or anything else a child would inherit.
    if (!isDesktopContextVariable(name)) {
      writeLine(err, fmt::format("[serve] Claude Desktop session context: refusing {} (not a "
                                 "gateway variable)",
                                 lib::base::Quote(name)));
      continue;
    }
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return lib::base::Fail(fmt::format("apply Claude Desktop session context: setenv {}: {}",
                                         name, std::strerror(errno)));
    }
  }
  return Ok();
}

}  // namespace kestrova::cli::serve
