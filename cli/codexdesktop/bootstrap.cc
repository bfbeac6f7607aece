#include "cli/codexdesktop/bootstrap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/guard.h"
#include "cli/codexdesktop/install.h"
#include "cli/codexdesktop/install_kill.h"
#include "internal/clientcaps/clientcaps.h"
#include "internal/governance/scope.h"
#include "internal/governedenv/env.h"
#include "internal/launch/launch.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/base/toml_quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using lib::base::TomlBasicString;
using lib::base::TrimSpace;
namespace json = ::kestrova::lib::json;
namespace caps = ::kestrova::runtimecaps;

constexpr char kBrokerTokenEnv[] = "KESTROVA_RUN_BROKER_TOKEN";
constexpr char kGatewayKeyEnv[] = "KESTROVA_RUN_GATEWAY_API_KEY";
// The desktop features switched off beside the shared Codex Desktop list.
constexpr const char* kDesktopOnlyFeatures[] = {"in_app_chat", "in_app_local_automation"};
// A broker capability file holds one short token; anything longer is not one.
constexpr std::streamsize kMaxBrokerTokenBytes = 4096;

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void RemoveEnv(CodexDesktopEnv& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
  });
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The bootstrap as the reader sees it: getenv's view of an entry list.
class BootstrapEnv {
 public:
  explicit BootstrapEnv(const CodexDesktopEnv& env) : env_(env) {}
  // The value ("" when unset); a value that is not UTF-8 is refused, since
  // neither TOML nor JSON can carry it to the real CLI as it is.
  Result<std::string> Get(std::string_view name) const {
    for (const std::string& e : env_) {
      if (NameOf(e) != name || e.size() == name.size()) continue;
      std::string value = e.substr(name.size() + 1);
      if (!lib::base::IsValidUtf8(value)) {
        return Fail(fmt::format("bootstrap value {} is not valid UTF-8", name));
      }
      return value;
    }
    return std::string();
  }

 private:
  const CodexDesktopEnv& env_;
};

// A JSON array of texts; null elements read as "", a null array as empty.
Result<std::vector<std::string>> TextArray(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("not an array");
  for (const json::Value& e : v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return Fail("not a text");
    }
  }
  return out;
}

Result<std::vector<gatewaycred::CodexRouteModel>> RouteArray(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  std::vector<gatewaycred::CodexRouteModel> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("not an array");
  for (const json::Value& e : v) {
    gatewaycred::CodexRouteModel r;
    if (e.is_null()) {
      out.push_back(r);
      continue;
    }
    if (!e.is_object()) return Fail("not an object");
    auto text_member = [&](const char* name, std::string& into) -> Status {
      auto it = e.find(name);
      if (it == e.end() || it->is_null()) return {};
      if (!it->is_string()) return Fail("not a text");
      into = it->get<std::string>();
      return {};
    };
    RETURN_IF_ERROR(text_member("alias", r.alias));
    RETURN_IF_ERROR(text_member("upstream_model", r.upstream_model));
    if (auto it = e.find("context_window"); it != e.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Fail("not an integer");
      r.context_window = it->get<int64_t>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> SupportedTargets() {
  auto locations = DefaultCodexDesktopCLILocations();
  return locations ? locations->candidates : std::vector<std::string>{};
}

Result<std::string> ReadBrokerToken(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(fmt::format("stat broker capability: stat {}: {}", path, std::strerror(errno)));
  }
  RETURN_IF_ERROR(CheckCodexDesktopBrokerTokenFile(st));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(fmt::format("read broker capability: open {}: {}", path, std::strerror(errno)));
  }
  std::string content(kMaxBrokerTokenBytes + 1, '\0');
  in.read(content.data(), kMaxBrokerTokenBytes + 1);
  if (in.bad()) return Fail(fmt::format("read broker capability: read {}: input error", path));
  content.resize(static_cast<size_t>(in.gcount()));
  if (content.size() > static_cast<size_t>(kMaxBrokerTokenBytes)) {
    return Fail("broker capability is invalid");
  }
  std::string token = Trimmed(content);
  if (!token.starts_with("kvbr_") || !lib::base::IsValidUtf8(token)) {
    return Fail("broker capability is invalid");
  }
  return token;
}

}  // namespace

void SetCodexDesktopEnv(CodexDesktopEnv& env, std::string_view name, std::string_view value) {
  RemoveEnv(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

CodexDesktopEnv CodexDesktopEnvironment(const CodexDesktopEnvironmentInputs& in) {
  CodexDesktopEnv env =
      launch::RuntimeHostEnvironmentWith(governedenv::ScrubDesktop, in.Capabilities);
  // An inherited bootstrap entry the writer does not set (a scope, say) would
  // reach the proxy as if this launch had written it.
  std::erase_if(env, [](const std::string& e) { return e.starts_with(kCodexDesktopEnvPrefix); });
  std::string allowed = "null";
  if (in.AllowedModels) {
    auto text = json::Marshal(json::Value(*in.AllowedModels));
    allowed = text ? *text : "[]";
  }
  SetCodexDesktopEnv(env, "CODEX_HOME", in.CodexHome);
  SetCodexDesktopEnv(env, "CODEX_CLI_PATH", in.CLILink);
  SetCodexDesktopEnv(env, kCodexDesktopProxyTargetEnv, in.Target);
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_BROKER_BASE", in.BrokerBase);
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_MODEL", in.Model);
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS", allowed);
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_WORKSPACE", in.Workspace);
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_CAPABILITIES", caps::ToJSON(in.Capabilities));
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_INSTRUCTIONS",
                     clientcaps::RuntimeInstructions("codex", in.Capabilities));
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_APPROVAL_POLICY",
                     clientcaps::CodexApprovalPolicy(in.Capabilities));
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_MCP_COMMAND", in.MCPCommand);
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_MCP_ARGS", in.MCPArgsJSON);
  // The application sees only the path of the broker credential's file.
  RemoveEnv(env, kBrokerTokenEnv);
  SetCodexDesktopEnv(env, "KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", in.BrokerTokenFile);
  SetCodexDesktopEnv(env, "CODEX_ELECTRON_SKIP_COMPUTER_USE_CANONICAL_REFRESH", "1");
  SetCodexDesktopEnv(env, "CODEX_ELECTRON_BUNDLED_PLUGINS_RESOURCES_PATH", in.PluginResources);
  // The app-server must be started through the CLI, that is through the proxy.
  RemoveEnv(env, "CODEX_APP_SERVER_WS_URL");
  SetCodexDesktopEnv(env, "CODEX_APP_SERVER_FORCE_CLI", "1");
  return env;
}

Result<caps::RuntimeCapabilities> ParseCodexDesktopCapabilities(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("session capabilities are missing");
  caps::RuntimeCapabilities c;
  if (trimmed != "null") {
    auto parsed = caps::FromJSON(text);
    if (!parsed) return Fail(lib::base::Wrap(parsed.error(), "session capabilities are invalid"));
    c = *parsed;
  }
  caps::RuntimeCapabilities zero;
  zero.UnreviewedDesktopBuilds = c.UnreviewedDesktopBuilds;
  zero.WithoutKestrovaMCP = c.WithoutKestrovaMCP;
  if (c == zero) return Fail("session capabilities are missing");
  auto normal = caps::Normalize(c);
  if (!normal) return Fail(lib::base::Wrap(normal.error(), "session capabilities are invalid"));
  return *normal;
}

Result<std::string> ParseCodexDesktopApprovalPolicy(std::string_view text) {
  std::string_view p = TrimSpace(text);
  if (p.empty()) return std::string("never");
  if (p == "never" || p == "on-request") return std::string(p);
  return Fail(fmt::format("approval policy {} is not allowed", lib::base::Quote(text)));
}

Result<CodexDesktopProxyConfig> LoadCodexDesktopProxyConfigFrom(const CodexDesktopEnv& env) {
  BootstrapEnv vars(env);
  CodexDesktopProxyConfig c;
  ASSIGN_OR_RETURN(c.Target, vars.Get(kCodexDesktopProxyTargetEnv));
  const std::vector<std::string> targets = SupportedTargets();
  if (std::find(targets.begin(), targets.end(), c.Target) == targets.end()) {
    return Fail("bundled CLI target is missing or invalid");
  }
  ASSIGN_OR_RETURN(std::string base, vars.Get("KESTROVA_CODEX_DESKTOP_BROKER_BASE"));
  ASSIGN_OR_RETURN(std::string model, vars.Get("KESTROVA_CODEX_DESKTOP_MODEL"));
  ASSIGN_OR_RETURN(c.Workspace, vars.Get("KESTROVA_CODEX_DESKTOP_WORKSPACE"));
  ASSIGN_OR_RETURN(std::string unreviewed, vars.Get("KESTROVA_CODEX_DESKTOP_UNREVIEWED_CLI"));
  ASSIGN_OR_RETURN(std::string instructions, vars.Get("KESTROVA_CODEX_DESKTOP_INSTRUCTIONS"));
  ASSIGN_OR_RETURN(std::string command, vars.Get("KESTROVA_CODEX_DESKTOP_MCP_COMMAND"));
  ASSIGN_OR_RETURN(std::string scope, vars.Get("KESTROVA_CODEX_DESKTOP_SCOPE"));
  c.BaseURL = Trimmed(base);
  c.Model = Trimmed(model);
  c.UnreviewedCLI = Trimmed(unreviewed);
  c.Instructions = Trimmed(instructions);
  c.MCPCommand = Trimmed(command);
  c.Scope = governance::Parse(scope).value;
  const bool mcp_only = c.Scope == "mcp";
  const bool llm_only = c.Scope == "llm";

  if ((!mcp_only && (c.BaseURL.empty() || c.Model.empty())) ||
      (!llm_only && c.MCPCommand.empty())) {
    return Fail("provider, model, or MCP identity is missing");
  }
  if (Trimmed(c.Workspace) != c.Workspace) {
    return Fail("workspace must not contain surrounding whitespace");
  }
  if (!IsCleanAbsolutePath(c.Workspace)) return Fail("workspace must be an absolute, cleaned path");

  ASSIGN_OR_RETURN(std::string capabilities, vars.Get("KESTROVA_CODEX_DESKTOP_CAPABILITIES"));
  ASSIGN_OR_RETURN(c.Capabilities, ParseCodexDesktopCapabilities(capabilities));
  ASSIGN_OR_RETURN(std::string policy, vars.Get("KESTROVA_CODEX_DESKTOP_APPROVAL_POLICY"));
  ASSIGN_OR_RETURN(c.ApprovalPolicy, ParseCodexDesktopApprovalPolicy(policy));

  if (!llm_only) {
    ASSIGN_OR_RETURN(std::string args_text, vars.Get("KESTROVA_CODEX_DESKTOP_MCP_ARGS"));
    auto args = TextArray(args_text);
    if (!args || args->empty()) return Fail("MCP arguments are missing or invalid");
    for (const std::string& a : *args) {
      if (TrimSpace(a).empty()) return Fail("MCP arguments contain an empty value");
    }
    c.MCPArgs = std::move(*args);
  }
  if (mcp_only) {
    c.Model.clear();
    c.AllowedModels.clear();
    return c;
  }

  c.AllowedModels = {c.Model};
  ASSIGN_OR_RETURN(std::string allowed_text, vars.Get("KESTROVA_CODEX_DESKTOP_ALLOWED_MODELS"));
  if (!allowed_text.empty()) {
    auto allowed = TextArray(allowed_text);
    if (!allowed) return Fail("allowed models are invalid");
    for (const std::string& m : *allowed) {
      std::string name = Trimmed(m);
      if (name.empty()) continue;
      if (std::find(c.AllowedModels.begin(), c.AllowedModels.end(), name) ==
          c.AllowedModels.end()) {
        c.AllowedModels.push_back(std::move(name));
      }
    }
  }
  ASSIGN_OR_RETURN(std::string routes_text, vars.Get("KESTROVA_CODEX_DESKTOP_MODEL_ROUTES"));
  if (!routes_text.empty()) {
    auto routes = RouteArray(routes_text);
    if (!routes) return Fail("model routes are invalid");
    c.ModelRoutes = gatewaycred::SanitizeCodexRouteModels(*routes);
  }
  ASSIGN_OR_RETURN(std::string token_file, vars.Get("KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE"));
  token_file = Trimmed(token_file);
  if (token_file.empty()) return Fail("broker capability path is missing");
  ASSIGN_OR_RETURN(c.BrokerToken, ReadBrokerToken(token_file));
  return c;
}

Result<CodexDesktopProxyConfig> LoadCodexDesktopProxyConfig() {
  return LoadCodexDesktopProxyConfigFrom(lib::base::Environ());
}

std::vector<std::string> CodexDesktopProxyConfig::PinnedFeatures() const {
  std::vector<std::string> out = clientcaps::CodexDesktopDisabledFeatures();
  for (const char* f : kDesktopOnlyFeatures) out.push_back(f);
  if (auto more = clientcaps::RuntimeCodexDisabledFeatures(Capabilities)) {
    for (const std::string& f : *more) {
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
  }
  return out;
}

std::vector<std::string> CodexDesktopProxyConfig::PinnedOverrides() const {
  std::vector<std::string> items;
  const std::string provider = std::string("model_providers.") + kCodexDesktopModelProvider;
  items.push_back("approval_policy=" + TomlBasicString(ApprovalPolicy));
  items.push_back("default_permissions=" + TomlBasicString(kCodexDesktopPermissionProfile));
  items.push_back(std::string("model_provider=") + TomlBasicString(kCodexDesktopModelProvider));
  if (Scope == "mcp") {
    items.push_back(provider + ".name=\"OpenAI\"");
    items.push_back(provider + ".wire_api=\"responses\"");
    items.push_back(provider + ".requires_openai_auth=true");
  } else {
    items.push_back("model=" + TomlBasicString(Model));
    // The CLI refuses a provider without a name; the same name as the
    // governed config.toml gives it.
    items.push_back(provider + ".name=\"Kestrova Codex OAuth\"");
    items.push_back(provider + ".base_url=" + TomlBasicString(BaseURL));
    items.push_back(provider + ".wire_api=\"responses\"");
    items.push_back(provider + ".requires_openai_auth=false");
    items.push_back(provider + ".env_key=" + TomlBasicString(kBrokerTokenEnv));
  }
  if (Scope != "llm") {
    const std::string server = std::string("mcp_servers.") + kCodexDesktopMCPServer;
    items.push_back(server + ".command=" + TomlBasicString(MCPCommand));
    items.push_back(server + ".args=" + TomlQuotedStrings(MCPArgs));
    items.push_back(server +
                    ".env={ KESTROVA_RUN_GATEWAY_API_KEY=\"\", KESTROVA_RUN_BROKER_TOKEN=\"\", "
                    "KESTROVA_GOVERNED_RUN=\"1\", KESTROVA_RUNTIME_ENVIRONMENT_MODE=" +
                    TomlBasicString(Capabilities.Environment) + ", KESTROVA_RUNTIME_CAPABILITIES=" +
                    TomlBasicString(caps::ToJSON(Capabilities)) + " }");
  }
  for (const std::string& f : PinnedFeatures()) items.push_back("features." + f + "=false");
  if (!ModelCatalog.empty()) items.push_back("model_catalog_json=" + TomlBasicString(ModelCatalog));
  if (!Instructions.empty()) {
    items.push_back("developer_instructions=" + TomlBasicString(Instructions));
  }
  std::vector<std::string> words;
  words.reserve(items.size() * 2);
  for (std::string& item : items) {
    words.push_back("-c");
    words.push_back(std::move(item));
  }
  return words;
}

CodexDesktopEnv CodexDesktopProxyConfig::ChildEnvironment(const CodexDesktopEnv& env) const {
  CodexDesktopEnv out;
  for (const std::string& e : env) {
    std::string_view name = NameOf(e);
    if (name.starts_with(kCodexDesktopEnvPrefix) || name == kGatewayKeyEnv ||
        name == kBrokerTokenEnv) {
      continue;
    }
    out.push_back(e);
  }
  if (!BrokerToken.empty()) out.push_back(std::string(kBrokerTokenEnv) + "=" + BrokerToken);
  return out;
}

std::string TomlQuotedStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += TomlBasicString(items[i]);
  }
  return out + "]";
}

std::string CodexDesktopResolvedRuntimeDir() {
  std::string home = lib::base::Getenv("CODEX_HOME");
  if (home.empty()) return "";
  std::string parent = std::filesystem::path(home).parent_path().string();
  if (parent.empty()) parent = ".";
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) != nullptr) return buf;
  return parent;
}

std::optional<std::vector<std::string>> CodexDesktopProxyArgs(
    const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--version") return std::vector<std::string>{"--version"};
  static const char* const kLead[] = {"-c", "features.code_mode_host=true", "app-server",
                                      "--analytics-default-enabled"};
  if (args.size() < 4) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    if (args[i] != kLead[i]) return std::nullopt;
  }
  std::vector<std::string> out = {"--strict-config", "app-server", "--analytics-default-enabled"};
  size_t i = 4;
  if (i < args.size() && args[i] == "--print-startup-config") {
    if (args.size() < 7 || args[5] != "--startup-client-info" || !IsJSONObject(args[6])) {
      return std::nullopt;
    }
    out.insert(out.end(), args.begin() + 4, args.begin() + 7);
    i = 7;
    if (i < args.size() && args[i] == "--startup-sign-out") {
      out.push_back(args[i]);
      ++i;
    }
  }
  for (; i < args.size(); i += 2) {
    if (args[i] != "-c" || i + 1 >= args.size()) return std::nullopt;
    const std::string& pair = args[i + 1];
    size_t eq = pair.find('=');
    if (eq == std::string::npos || TrimSpace(std::string_view(pair).substr(0, eq)).empty()) {
      return std::nullopt;
    }
  }
  return out;
}

bool IsJSONObject(std::string_view text) {
  auto obj = json::ParseRawObject(text);
  return obj.has_value() && !obj->null;
}

}  // namespace kestrova::cli::codexdesktop
