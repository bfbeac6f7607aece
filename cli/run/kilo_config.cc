// The governed Kilo configuration and environment. Kilo loads its
// configuration from KILO_CONFIG_CONTENT and from kilo/kilo.json under
// XDG_CONFIG_HOME; both carry the same text, built here.
#include "cli/run/kilo_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/harness/harness.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::cli::run {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using runtimecaps::RuntimeCapabilities;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The order here is the order in which kiloDeniedTools lists tools and kiloPermissions writes its
// rules. kiloDeniedTools also uses the table as a filter, so a name that is missing here never
// reaches its result.
constexpr std::array<std::string_view, 12> kKiloNativeTools = {
    "read",     "edit",      "glob",       "grep", "list",      "bash",
    "webfetch", "websearch", "codesearch", "task", "todowrite", "skill"};

// Tools Kilo has beyond the native ones, each taking the decision of the
// native tool it follows.
struct DerivedTool {
  // The name as it appears in the permission rule.
  std::string_view tool;
  // Must be spelled exactly as in kKiloNativeTools. The decision is a lookup in the denied set,
  // which holds only those names, so a misspelled one would never be found and the tool would come
  // out as "allow".
  std::string_view follows;
};
// With a read-only file system, for example, "edit" is denied and takes notebook_edit with it,
// while notebook_read follows "read" and stays allowed. Keep the array size equal to the number of
// rows: a spare slot would be an empty name that yields an "allow" rule.
constexpr std::array<DerivedTool, 15> kKiloDerivedTools = {{
    {"notebook_edit", "edit"},
    {"notebook_read", "read"},
    {"semantic_search", "read"},
    {"kilo_local_recall", "read"},
    {"recall", "read"},
    {"background_process", "bash"},
    {"notebook_execute", "bash"},
    {"agent_manager", "task"},
    {"agent_manager_models", "task"},
    {"schedule_wakeup", "task"},
    {"cancel_wakeup", "task"},
    {"cron_create", "task"},
    {"cron_list", "task"},
    {"cron_delete", "task"},
    {"browser_open", "webfetch"},
}};

// Tools that only talk to the user or keep Kilo's own plan.
constexpr std::array<std::string_view, 12> kKiloAlwaysAllowedTools = {
    "question", "todoread", "invalid", "plan_enter",  "plan_exit",  "open_plan",
    "suggest",  "chart",    "goal",    "goal_report", "board_read", "board_post"};

struct EnvSetting {
  std::string_view name;
  std::string_view value;
};
// Written with setVar after the scrub, so these values replace inherited ones even when the
// caller's keep list names the variable.
constexpr std::array<EnvSetting, 9> kKiloForcedSettings = {{
    {"KILO_DISABLE_PROJECT_CONFIG", "1"},
    {"KILO_TELEMETRY_LEVEL", "off"},
    {"KILO_DISABLE_DEFAULT_PLUGINS", "1"},
    {"KILO_DISABLE_SHARE", "1"},
    {"KILO_DISABLE_AUTOUPDATE", "1"},
    {"KILO_DISABLE_CLAUDE_CODE", "1"},
    {"KILO_DISABLE_MODELS_FETCH", "1"},
    {"KILO_DISABLE_SESSION_INGEST", "1"},
    {"KILO_DISABLE_CODEBASE_INDEXING", "1"},
}};
// Kilo's own services, pointed at a loopback port where nothing listens.
constexpr std::array<std::string_view, 2> kKiloDisabledEndpoints = {"KILO_AI_GATEWAY_URL",
                                                                    "KILO_API_URL"};
constexpr char kDeadEndpoint[] = "http://127.0.0.1:1";
// Compared with the upper-cased variable name, so each prefix must be in capitals. "KILO_" does
// not cover "KILOCODE_", because the underscore is part of the prefix.
constexpr std::array<std::string_view, 5> kKiloScrubbedPrefixes = {"OPENAI_", "ANTHROPIC_", "KILO_",
                                                                   "KILOCODE_", "OPENCODE_"};

constexpr char kKiloBashMigrationMarker[] = ".bash-permission-migrated";
constexpr char kKiloSchemaURL[] = "https://app.kilo.ai/config.json";
// Serves as the provider's key, the part before "/" in the model name and the key of the "mcp"
// entry. The "kestrova_*" rule in kiloPermissions depends on that last use, so the two must change
// together.
constexpr char kProviderKey[] = "kestrova";
constexpr int kMCPTimeoutMillis = 30000;

// An object whose members stand in byte order of their keys.
OJ sortedObject(std::map<std::string, OJ> members) {
  // ordered_json keeps insertion order and std::map iterates by key, so copying from one to the
  // other fixes the order. Equal input therefore gives equal text, whatever order the caller lists
  // the members in.
  OJ out = OJ::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

// Each model gets the same entry apart from its name; nothing is looked up about what the model
// can really do.
OJ modelEntry(const std::string& name) {
  OJ variants = sortedObject({
      {"low", sortedObject({{"reasoningEffort", "low"}})},
      {"medium", sortedObject({{"reasoningEffort", "medium"}})},
      {"high", sortedObject({{"reasoningEffort", "high"}})},
  });
  return sortedObject({
      {"name", name},
      {"tool_call", true},
      {"reasoning", true},
      {"attachment", true},
      {"modalities",
       sortedObject({{"input", OJ::array({"text", "image"})}, {"output", OJ::array({"text"})}})},
      {"variants", std::move(variants)},
  });
}

// Cuts at the first "=", so "A=b=c" gives "A"; an entry without "=" is taken as a name in full.
std::string envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

void removeVar(std::vector<std::string>& env, std::string_view name) {
  // The "=" belongs to the prefix so that removing KILO_API_URL leaves a longer name such as
  // KILO_API_URL_X alone.
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
}

void setVar(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // Removing first drops every earlier assignment of the name, so one entry is left and no reader
  // can pick up an older duplicate.
  removeVar(env, name);
  env.push_back(fmt::format("{}={}", name, value));
}

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

// Collects denials from the capability modes, lets the allowed and then the blocked entries
// correct them, and returns what is left in table order. kiloPermissions and the "web_search"
// switch both build on this result, so they agree.
std::vector<std::string> kiloDeniedTools(const RuntimeCapabilities& caps) {
  std::set<std::string> denied;
  // Disabled takes away reading as well as editing; read-only takes away just "edit". Any other
  // mode denies no file tool here.
  if (caps.Filesystem == runtimecaps::kDisabled) {
    denied.insert({"read", "glob", "grep", "list", "edit"});
  } else if (caps.Filesystem == runtimecaps::kReadOnly) {
    denied.insert("edit");
  }
  if (!runtimecaps::ClaudeShellReachable(caps)) denied.insert("bash");
  // Either a native network or a native browser is enough to keep the web tools; they are denied
  // only when both are something else.
  if (caps.Network != runtimecaps::kNative && caps.Browser != runtimecaps::kNative) {
    denied.insert({"webfetch", "websearch", "codesearch"});
  }
  if (!caps.Subagents) denied.insert("task");
  if (!caps.Skills) denied.insert("skill");
  // Allowed entries win over the modes; blocked entries win over both.
  for (const std::string& rule : runtimecaps::Items(caps.AllowedTools)) {
    // A rule that maps to no Kilo tool changes nothing. This loop must run before the blocked one:
    // if both lists map to "bash", it is erased here and inserted again below, and ends up denied.
    if (auto tool = runtimecaps::KiloToolForRule(rule)) denied.erase(*tool);
  }
  for (const std::string& rule : runtimecaps::Items(caps.BlockedTools)) {
    if (auto tool = runtimecaps::KiloToolForRule(rule)) denied.insert(*tool);
  }
  std::vector<std::string> out;
  // Walks the table instead of the set, which would give alphabetical order: a set of bash and
  // edit comes out as edit, bash.
  for (std::string_view t : kKiloNativeTools) {
    if (denied.contains(std::string(t))) out.emplace_back(t);
  }
  return out;
}

KiloPermissionRules kiloPermissions(const RuntimeCapabilities& caps) {
  // The catch-all comes first and denies whatever no later rule names, so a tool unknown to these
  // tables stays denied.
  KiloPermissionRules rules{{.Tool = "*", .Action = "deny"}};
  // The gateway's tools reach Kilo named after the "mcp" entry's key.
  if (!caps.WithoutKestrovaMCP) rules.push_back({.Tool = "kestrova_*", .Action = "allow"});
  // Without native client tools the list ends here, with the catch-all and, if the gateway is in
  // use, its own rule. With them, the full list has 43 rules, or 42 without the gateway.
  if (!runtimecaps::NativeClientToolsEnabled(caps)) return rules;
  std::vector<std::string> denied_list = kiloDeniedTools(caps);
  // Holds views into denied_list, which must therefore stay alive and unchanged while the rules
  // are built.
  std::set<std::string_view> denied(denied_list.begin(), denied_list.end());
  auto action = [&](std::string_view tool) { return denied.contains(tool) ? "deny" : "allow"; };
  for (std::string_view t : kKiloNativeTools) {
    rules.push_back({.Tool = std::string(t), .Action = action(t)});
  }
  for (const DerivedTool& d : kKiloDerivedTools) {
    rules.push_back({.Tool = std::string(d.tool), .Action = action(d.follows)});
  }
  for (std::string_view t : kKiloAlwaysAllowedTools) {
    rules.push_back({.Tool = std::string(t), .Action = "allow"});
  }
  // These two do not depend on the capabilities. They count on the user being asked, which is why
  // parseKiloArgs refuses `--auto`.
  rules.push_back({.Tool = "external_directory", .Action = "ask"});
  rules.push_back({.Tool = "doom_loop", .Action = "ask"});
  return rules;
}

Result<std::string> kiloPermissionRulesJSON(const KiloPermissionRules& rules) {
  // Built by hand so that the members keep the order of the rules, with the catch-all first; an
  // empty list gives "{}".
  std::string out = "{";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ",";
    out += lib::json::Quote(rules[i].Tool) + ":" + lib::json::Quote(rules[i].Action);
  }
  return out + "}";
}

OJ governedKiloConfig(const KiloConfigInput& input) {
  RuntimeCapabilities caps = input.Capabilities;
  // Without a command there is no gateway to start. Setting the flag on the local copy drops both
  // the "mcp" entry and the rule that allows its tools, so neither appears without the other.
  if (input.MCPCommand.empty()) caps.WithoutKestrovaMCP = true;

  std::map<std::string, OJ> models;
  std::vector<std::string> names{input.Model};
  names.insert(names.end(), input.Models.begin(), input.Models.end());
  for (const std::string& raw : names) {
    std::string name(lib::base::TrimSpace(raw));
    // Names are compared after trimming, so Model "a" with Models " a ", "b" and "" gives two
    // entries, a and b.
    if (name.empty() || models.contains(name)) continue;
    models.emplace(name, modelEntry(name));
  }

  // Trailing slashes go before "/v1" is added, so "base//" becomes "base/v1" and not "base///v1".
  std::string base = input.BrokerBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The key is given as a reference to the token file, so the secret itself appears neither in the
  // environment variable nor in kilo.json, which carry this text.
  OJ provider = sortedObject({
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "Kestrova"},
      {"options",
       sortedObject({{"baseURL", base + "/v1"}, {"apiKey", "{file:" + input.TokenFile + "}"}})},
      {"models", sortedObject(std::move(models))},
  });

  // Filled in rule order and deliberately not passed through sortedObject, so the catch-all stays
  // ahead of the rules that narrow it.
  OJ permission = OJ::object();
  for (const KiloPermissionRule& r : kiloPermissions(caps)) permission[r.Tool] = r.Action;

  std::vector<std::string> denied = kiloDeniedTools(caps);
  // The first test is needed because kiloDeniedTools looks at single capabilities and may leave
  // websearch out even when native client tools are off as a whole.
  const bool web_search = runtimecaps::NativeClientToolsEnabled(caps) &&
                          std::find(denied.begin(), denied.end(), "websearch") == denied.end();

  std::map<std::string, OJ> top{
      {"$schema", kKiloSchemaURL},
      {"provider", sortedObject({{kProviderKey, std::move(provider)}})},
      {"enabled_providers", OJ::array({kProviderKey})},
      {"model", std::string(kProviderKey) + "/" + input.Model},
      {"small_model", std::string(kProviderKey) + "/" + input.Model},
      {"permission", std::move(permission)},
      {"autoupdate", false},
      {"share", "disabled"},
      {"web_search", web_search},
  };
  if (!caps.WithoutKestrovaMCP) {
    // One array holds the program followed by its arguments.
    OJ command = OJ::array({input.MCPCommand});
    for (const std::string& a : input.MCPArgs) command.push_back(a);
    std::map<std::string, OJ> env;
    for (auto& [k, v] : kiloGovernedMCPEnv(input.SessionDir, input.Harness, caps)) env[k] = v;
    top.emplace("mcp", sortedObject({{kProviderKey, sortedObject({
                                                        {"type", "local"},
                                                        {"command", std::move(command)},
                                                        {"environment", sortedObject(env)},
                                                        {"enabled", true},
                                                        {"timeout", kMCPTimeoutMillis},
                                                    })}}));
  }
  // With no instructions file the member is left out altogether.
  if (!input.InstructionsPath.empty()) {
    top.emplace("instructions", OJ::array({input.InstructionsPath}));
  }
  return sortedObject(std::move(top));
}

Result<std::string> governedKiloConfigJSON(const KiloConfigInput& input) {
  ASSIGN_OR_RETURN(std::string text, lib::json::Marshal(governedKiloConfig(input)),
                   "encode governed Kilo configuration");
  return text;
}

std::map<std::string, std::string> kiloGovernedMCPEnv(const std::string& session_dir,
                                                      const std::string& harness,
                                                      const RuntimeCapabilities& caps) {
  // Starts from the environment the Claude harness uses, so a change made there reaches Kilo's
  // gateway too.
  std::map<std::string, std::string> env =
      harness::ClaudeGovernedMCPEnv(session_dir, harness, caps);
  // Kilo reads the broker's secret from its file; the gateway never needs it.
  env["KESTROVA_RUN_BROKER_TOKEN"] = "";
  return env;
}

Status checkKiloSessionXDGConfig(const std::string& session_dir,
                                 const std::string& xdg_config_dir) {
  // The session folder must be absolute and already in normal form: "/s/../t" fails because it
  // normalises to "/t". The trailing slash needs its own test since lexically_normal keeps it, and
  // the size test exempts "/" itself. The comparison is on text alone and reads nothing from disk.
  const bool clean = !session_dir.empty() && session_dir.front() == '/' &&
                     fs::path(session_dir).lexically_normal().string() == session_dir &&
                     (session_dir.size() == 1 || session_dir.back() != '/');
  // Exactly one folder is accepted for each session: "/s/a" goes only with "/s/a/xdg-config".
  if (clean && !xdg_config_dir.empty() &&
      xdg_config_dir == (fs::path(session_dir) / "xdg-config").string()) {
    return Ok();
  }
  return Fail(fmt::format(
      "refusing to write Kilo configuration: {} is not the config directory of a Kestrova "
      "session ({})",
      lib::base::Quote(xdg_config_dir), lib::base::Quote(session_dir)));
}

Status writeKiloGlobalConfig(const std::string& config_dir, const std::string& content) {
  // Kilo finds this folder through XDG_CONFIG_HOME, so config_dir must be the same folder that
  // kiloGovernedEnvironment receives. The path is not checked here; writeKiloSessionGlobalConfig
  // does that first.
  const std::string dir = (fs::path(config_dir) / "kilo").string();
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create Kilo global config directory");
  // Kilo's first start in a configuration folder without this marker
  // rewrites the global configuration to allow bash; the marker says that
  // was done, so the governed permissions stay as written.
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(dir + "/" + kKiloBashMigrationMarker, "", 0600),
                  "write Kilo global config");
  // Comes after the marker, so the new configuration is never in place without it. If this write
  // fails, the marker stays behind and the error is returned.
  RETURN_IF_ERROR(
      fsutil::WriteFileAtomicWithTempPrefix(dir + "/kilo.json", content, 0600, ".kilo.json-"),
      "write Kilo global config");
  return Ok();
}

Status writeKiloSessionGlobalConfig(const std::string& session_dir,
                                    const std::string& xdg_config_dir, const std::string& content) {
  RETURN_IF_ERROR(checkKiloSessionXDGConfig(session_dir, xdg_config_dir));
  return writeKiloGlobalConfig(xdg_config_dir, content);
}

// Returns the path it wrote, which the caller puts into the configuration's "instructions" member.
Result<std::string> writeKiloInstructionsFile(const std::string& dir, const std::string& text) {
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create Kilo instructions directory");
  const std::string path = (fs::path(dir) / "kestrova-instructions.md").string();
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(path, text + "\n", 0600), "write Kilo instructions");
  return path;
}

Result<std::string> writeKiloSessionFiles(const std::string& session_dir,
                                          const std::string& xdg_config_dir,
                                          const std::string& instructions, KiloConfigInput input) {
  // writeKiloSessionGlobalConfig checks again, but the instructions file is written before that
  // call; without this check it could land in a folder that is not the session's.
  RETURN_IF_ERROR(checkKiloSessionXDGConfig(session_dir, xdg_config_dir));
  input.SessionDir = session_dir;
  // Drops any path the caller left in its input, so empty instructions really give a configuration
  // without them.
  input.InstructionsPath.clear();
  if (!instructions.empty()) {
    ASSIGN_OR_RETURN(
        input.InstructionsPath,
        writeKiloInstructionsFile((std::filesystem::path(xdg_config_dir) / "kestrova").string(),
                                  instructions));
  }
  // Must follow the instructions step, because the text contains the path set there. The same
  // string is written to disk and returned, ready to be passed on as config_json.
  ASSIGN_OR_RETURN(std::string text, governedKiloConfigJSON(input));
  RETURN_IF_ERROR(writeKiloSessionGlobalConfig(session_dir, xdg_config_dir, text));
  return text;
}

std::vector<std::string> scrubKiloEnvironment(const std::vector<std::string>& env,
                                              const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    const std::string name = envName(e);
    // Only the prefix test ignores case. The keep list is matched against the name as spelled, so
    // "openai_api_key" is scrubbed even when keep holds "OPENAI_API_KEY".
    const std::string up = upper(name);
    const bool scrubbed = std::any_of(kKiloScrubbedPrefixes.begin(), kKiloScrubbedPrefixes.end(),
                                      [&](std::string_view p) { return up.starts_with(p); });
    if (scrubbed && std::find(keep.begin(), keep.end(), name) == keep.end()) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> kiloGovernedEnvironment(const std::vector<std::string>& in,
                                                 const std::string& config_json,
                                                 const std::string& xdg_config_dir,
                                                 const std::string& xdg_data_dir,
                                                 const std::vector<std::string>& keep,
                                                 bool skills) {
  // The scrub has to come first: run later, it would remove the KILO_ variables set below.
  std::vector<std::string> env = scrubKiloEnvironment(in, keep);
  // No scrubbed prefix matches this name, so it has to be removed separately, and keep cannot
  // retain it.
  removeVar(env, "KESTROVA_RUN_BROKER_TOKEN");
  setVar(env, "KILO_CONFIG_CONTENT", config_json);
  for (const EnvSetting& s : kKiloForcedSettings) setVar(env, s.name, s.value);
  // With skills on, nothing is set, and an inherited value is already gone through the KILO_
  // prefix unless keep names it.
  if (!skills) setVar(env, "KILO_DISABLE_EXTERNAL_SKILLS", "1");
  for (std::string_view name : kKiloDisabledEndpoints) setVar(env, name, kDeadEndpoint);
  setVar(env, "XDG_CONFIG_HOME", xdg_config_dir);
  setVar(env, "XDG_DATA_HOME", xdg_data_dir);
  return env;
}

Status removeKiloAuthState(const std::string& xdg_data_dir) {
  const std::string path = (fs::path(xdg_data_dir) / "kilo" / "auth.json").string();
  // The error_code overload reports failure without throwing. A file that does not exist counts as
  // success, so the call can be repeated; any other error is returned with the path.
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::Wrap(Error(ec.message()),
                            fmt::format("remove Kilo sign-in state {}", lib::base::Quote(path))));
  }
  return Ok();
}

}  // namespace kestrova::cli::run
