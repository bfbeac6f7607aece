/*
 * Turns a session's capability settings into a Claude Desktop configuration entry and stores it on
 * disk. Control runs one way: the session inputs become a builder input, the builder derives a
 * plain profile struct from the capabilities, ToJSON renders it, and the library writer saves the
 * entry and then the index that applies it. Building touches no configuration file, so a profile
 * can be inspected or altered before it is written. The entry path and the index share one
 * constant entry id, so writing again into the same user-data folder replaces the earlier entry
 * instead of adding a second.
 */
#include "cli/claudedesktop/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "internal/desktopruntime/desktopruntime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/harness/harness.h"
#include "lib/base/utf8.h"

namespace kestrova::cli::claudedesktop {

namespace json = ::kestrova::lib::json;
using lib::base::Fail;
using lib::base::Status;
namespace rc = ::kestrova::runtimecaps;

namespace {

// The keys Claude Desktop reads as unset when they are missing: left out
// when their value is "", 0, false, null or []. Every other key is always
// written, [] and {} included.
constexpr std::array<std::string_view, 15> kOmittedWhenEmpty = {
    "inferenceGatewayApiKey",
    "inferenceSessionLifetimeSec",
    "inferenceCredentialHelper",
    "inferenceCredentialHelperArgs",
    "inferenceCredentialHelperTtlSec",
    "inferenceCredentialHelperTimeoutSec",
    "inferenceCredentialHelperSilentRefreshEnabled",
    "inferenceModels",
    "disableBypassPermissionsMode",
    "allowedWorkspaceFolders",
    "coworkEgressAllowedHosts",
    "claudeAiImport",
    "disableDeploymentModeChooser",
    "banner",
    "blockReadsOutsideWorkingDirectories",
};

// Numbers are compared as double, so 0 and 0.0 both count as empty. Objects fall through to false,
// so {} is kept even for a key that may be left out.
bool EmptyValue(const json::OrderedValue& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_array()) return v.empty();
  return false;
}

bool Omittable(std::string_view key) {
  for (std::string_view k : kOmittedWhenEmpty) {
    if (k == key) return true;
  }
  return false;
}

// ToJSON filters top-level keys only, so this object must decide about its own: "url" is left out
// when empty, while "command", "args" and "env" are written even when they hold nothing.
json::OrderedValue ServerJSON(const ClaudeDesktopMCPServer& s) {
  json::OrderedValue v = json::OrderedValue::object();
  v["name"] = s.Name;
  v["transport"] = s.Transport;
  v["command"] = s.Command;
  v["args"] = s.Args;
  v["env"] = json::OrderedValue(s.Env);
  v["toolPolicy"] = json::OrderedValue(s.ToolPolicy);
  if (!s.URL.empty()) v["url"] = s.URL;
  return v;
}

// Wraps each string in a one-key object: {"a", "b"} with key "name" gives [{"name": "a"}, {"name":
// "b"}]. Starting from array() makes an empty input render as [] and not null, which matters for a
// key that is written even when empty.
json::OrderedValue Objects(const std::vector<std::string>& values, const char* key) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const std::string& v : values) {
    json::OrderedValue o = json::OrderedValue::object();
    o[key] = v;
    out.push_back(o);
  }
  return out;
}

bool ShellAllowed(const rc::RuntimeCapabilities& s) { return rc::ClaudeShellReachable(s); }

// Replaced by a private temporary file and a rename, so a cut write leaves
// the old entry whole; a link or other entry planted at the path is refused
// rather than replaced, as before.
Status ReplacePrivateFile(const std::string& path, std::string_view data) {
  struct stat st;
  // lstat describes the entry at the path itself; stat would follow a link and report its target,
  // and the link test below could never match.
  if (::lstat(path.c_str(), &st) == 0) {
    // ELOOP is the error open gives for a link under O_NOFOLLOW, so the refusal reads like a
    // failed open.
    if (S_ISLNK(st.st_mode)) return Fail(fsutil::PathError("open", path, ELOOP));
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  } else if (errno != ENOENT) {
    return Fail(fsutil::PathError("stat", path, errno));
  }
  return fsutil::WriteFileAtomic(path, data, 0600);
}

// The text is encoded in full before the disk is touched, so a value that can't be encoded leaves
// the existing file as it was.
Status WritePrivateJSON(const std::string& path, const json::OrderedValue& value) {
  auto text = json::MarshalIndent(value);
  if (!text) return Fail(lib::base::Wrap(text.error(), "encode governed configuration"));
  RETURN_IF_ERROR(ReplacePrivateFile(path, *text), "write governed configuration");
  return lib::base::Ok();
}

}  // namespace

// Works in two passes: the first sets every key in output order, the second copies over those that
// stay. For example, a lifetime of 0 drops "inferenceSessionLifetimeSec", while
// "modelDiscoveryEnabled" stays in the output as false because it is not in the omittable list. A
// new key is therefore written even when empty unless it is added to that list.
json::OrderedValue ClaudeDesktopProfile::ToJSON() const {
  json::OrderedValue v = json::OrderedValue::object();
  v["inferenceProvider"] = InferenceProvider;
  v["inferenceGatewayBaseUrl"] = InferenceGatewayBaseUrl;
  v["inferenceGatewayApiKey"] = InferenceGatewayApiKey;
  v["inferenceGatewayAuthScheme"] = InferenceGatewayAuthScheme;
  v["inferenceSessionLifetimeSec"] = InferenceSessionLifetimeSec;
  v["inferenceCredentialHelper"] = InferenceCredentialHelper;
  v["inferenceCredentialHelperArgs"] = InferenceCredentialHelperArgs;
  v["inferenceCredentialHelperTtlSec"] = InferenceCredentialHelperTtlSec;
  v["inferenceCredentialHelperTimeoutSec"] = InferenceCredentialHelperTimeoutSec;
  // Unset becomes null, which the second pass drops. An explicit false is dropped as well, so the
  // two can't be told apart in the output.
  v["inferenceCredentialHelperSilentRefreshEnabled"] =
      InferenceCredentialHelperSilentRefreshEnabled
          ? json::OrderedValue(*InferenceCredentialHelperSilentRefreshEnabled)
          : json::OrderedValue();
  v["modelDiscoveryEnabled"] = ModelDiscoveryEnabled;
  v["inferenceModels"] = Objects(InferenceModels, "name");
  json::OrderedValue servers = json::OrderedValue::array();
  for (const ClaudeDesktopMCPServer& s : ManagedMcpServers) servers.push_back(ServerJSON(s));
  v["managedMcpServers"] = servers;
  v["isLocalDevMcpEnabled"] = IsLocalDevMcpEnabled;
  v["chatTabEnabled"] = ChatTabEnabled;
  v["isClaudeCodeForDesktopEnabled"] = IsClaudeCodeForDesktopEnabled;
  v["coworkTabEnabled"] = CoworkTabEnabled;
  v["disabledBuiltinTools"] = json::OrderedValue(DisabledBuiltinTools);
  v["disableBundledSkills"] = DisableBundledSkills;
  v["builtinToolPolicy"] = json::OrderedValue(BuiltinToolPolicy);
  v["autoModeEnabled"] = AutoModeEnabled;
  v["disableBypassPermissionsMode"] = DisableBypassPermissionsMode;
  json::OrderedValue folders = json::OrderedValue::array();
  for (const ClaudeDesktopAllowedFolder& f : AllowedWorkspaceFolders) {
    folders.push_back({{"path", f.Path}, {"isDefaultSelected", f.IsDefaultSelected}});
  }
  v["allowedWorkspaceFolders"] = folders;
  v["coworkEgressAllowedHosts"] = json::OrderedValue(CoworkEgressAllowedHosts);
  if (ClaudeAiImport) {
    json::OrderedValue imp = {{"enabled", ClaudeAiImport->Enabled},
                              {"exportEnabled", ClaudeAiImport->ExportEnabled}};
    // Nested keys are out of the second pass's reach, so an empty behavior has to be left out
    // here.
    if (!ClaudeAiImport->BannerBehavior.empty()) {
      imp["bannerBehavior"] = ClaudeAiImport->BannerBehavior;
    }
    v["claudeAiImport"] = imp;
  } else {
    v["claudeAiImport"] = nullptr;
  }
  v["allowedPluginMcpServers"] = Objects(AllowedPluginMcpServers, "serverUrl");
  v["userPluginUploadsEnabled"] = UserPluginUploadsEnabled;
  v["userPluginMarketplacesEnabled"] = UserPluginMarketplacesEnabled;
  v["skillCreationEnabled"] = SkillCreationEnabled;
  v["desktopHome"] = DesktopHome;
  v["artifactsEnabled"] = ArtifactsEnabled;
  v["artifactsDesignEnabled"] = ArtifactsDesignEnabled;
  v["artifactsSlidesEnabled"] = ArtifactsSlidesEnabled;
  v["builtinBrowserEnabled"] = BuiltinBrowserEnabled;
  v["claudeInChromeEnabled"] = ClaudeInChromeEnabled;
  v["disableDeploymentModeChooser"] = DisableDeploymentModeChooser;
  // An unset banner becomes null and is dropped. One that is set is written even with enabled
  // false and an empty text, since an object never counts as empty.
  v["banner"] = Banner ? json::OrderedValue{{"enabled", Banner->Enabled}, {"text", Banner->Text}}
                       : json::OrderedValue();
  v["blockReadsOutsideWorkingDirectories"] = BlockReadsOutsideWorkingDirectories;

  json::OrderedValue out = json::OrderedValue::object();
  for (auto& [key, value] : v.items()) {
    if (Omittable(key) && EmptyValue(value)) continue;
    out[key] = value;
  }
  return out;
}

// Fills the fields common to both forms of authentication first, then lets the credential helper
// branch at the end override some of them, so that branch must stay after the assignments it
// changes. Fields not assigned here keep their defaults: IsLocalDevMcpEnabled is written as false,
// while Banner and DisableDeploymentModeChooser vanish from the JSON.
ClaudeDesktopProfile BuildClaudeDesktopProfile(ClaudeDesktopProfileInput in) {
  const rc::RuntimeCapabilities& s = in.Settings;
  const bool native_tools = rc::NativeClientToolsEnabled(s);
  // Plugins need both skills and a reachable shell; skills alone still turn on skill creation
  // below, but not uploads or marketplaces.
  const bool plugins = s.Skills && ShellAllowed(s);
  ClaudeDesktopProfile p;
  p.InferenceProvider = "gateway";
  p.InferenceGatewayBaseUrl = in.BaseURL;
  p.InferenceGatewayApiKey = in.Key;
  p.InferenceGatewayAuthScheme = "bearer";
  p.InferenceSessionLifetimeSec = 3600;
  // Discovery is on exactly when the profile lists no models. The helper branch keeps this true by
  // turning discovery on and leaving InferenceModels empty.
  p.ModelDiscoveryEnabled = in.ModelNames.empty();
  p.ManagedMcpServers = in.MCPServers;
  p.ChatTabEnabled = true;
  p.IsClaudeCodeForDesktopEnabled = true;
  p.CoworkTabEnabled = true;
  p.DisabledBuiltinTools = desktopruntime::RuntimeDesktopDisabledTools(s);
  p.DisableBundledSkills = !s.Skills;
  p.BuiltinToolPolicy = desktopruntime::RuntimeDesktopBuiltinToolPolicy(s);
  p.AutoModeEnabled = native_tools;
  // With native tools the field stays "" and its key is left out, so the restriction appears only
  // when it applies.
  if (!native_tools) p.DisableBypassPermissionsMode = "disable";
  // No result leaves the list empty, and the key is then omitted.
  if (auto folders = desktopruntime::RuntimeDesktopAllowedWorkspaceFolders(in.Workspace, s)) {
    for (const desktopruntime::AllowedFolder& f : *folders) {
      p.AllowedWorkspaceFolders.push_back(
          {.Path = f.Path, .IsDefaultSelected = f.IsDefaultSelected});
    }
  }
  // A native network allows every host and ignores EgressHosts. Otherwise the given hosts are used
  // as they are, and an empty list drops the key from the JSON.
  p.CoworkEgressAllowedHosts =
      s.Network == rc::kNative ? std::vector<std::string>{"*"} : in.EgressHosts;
  if (native_tools) {
    p.ClaudeAiImport =
        ClaudeDesktopImport{.Enabled = true, .ExportEnabled = false, .BannerBehavior = "detect"};
  }
  // The runtime helper takes its own server type, so only the transport and URL are carried over
  // to work out the plugin servers.
  std::vector<desktopruntime::DesktopMCPServer> managed;
  for (const ClaudeDesktopMCPServer& m : in.MCPServers) {
    managed.push_back({.Transport = m.Transport, .URL = m.URL});
  }
  for (const desktopruntime::PluginMCPServer& ps :
       desktopruntime::RuntimeDesktopAllowedPluginMCPServers(managed)) {
    p.AllowedPluginMcpServers.push_back(ps.ServerURL);
  }
  p.UserPluginUploadsEnabled = plugins;
  p.UserPluginMarketplacesEnabled = plugins;
  p.SkillCreationEnabled = s.Skills;
  p.DesktopHome = "standard";
  p.ArtifactsEnabled = native_tools;
  p.ArtifactsDesignEnabled = native_tools;
  p.ArtifactsSlidesEnabled = native_tools;
  // The browser needs native network as well as native browser capability; either one missing
  // turns off both this and Claude in Chrome.
  p.BuiltinBrowserEnabled = s.Browser == rc::kNative && s.Network == rc::kNative;
  p.ClaudeInChromeEnabled = p.BuiltinBrowserEnabled;
  // A helper replaces the static key. Clearing the key and zeroing the 3600-second lifetime makes
  // both of their keys disappear from the JSON, and the helper's command, TTL of 300 and timeout
  // of 10 take their place. ModelNames is not used in this branch.
  if (in.CredentialHelper) {
    p.InferenceGatewayApiKey.clear();
    p.InferenceSessionLifetimeSec = 0;
    p.InferenceCredentialHelper = in.CredentialHelper->Command;
    p.InferenceCredentialHelperArgs = in.CredentialHelper->Args;
    p.InferenceCredentialHelperTtlSec = 300;
    p.InferenceCredentialHelperTimeoutSec = 10;
    p.InferenceCredentialHelperSilentRefreshEnabled = true;
    p.ModelDiscoveryEnabled = true;
    p.BlockReadsOutsideWorkingDirectories = !rc::IsClientDefault(s);
  } else {
    p.InferenceModels = in.ModelNames;
  }
  return p;
}

ClaudeDesktopProfile ClaudeDesktopSessionProfile(const std::string& base_url,
                                                 const std::string& key,
                                                 const std::string& proxy_url,
                                                 const ClaudeDesktopSessionInputs& in) {
  std::vector<ClaudeDesktopMCPServer> servers;
  if (!in.Settings.WithoutKestrovaMCP) {
    servers.push_back({
        .Name = "kestrova",
        .Transport = "stdio",
        .Command = in.Executable,
        .Args = {"--product", in.Product, "--env", in.Environment, "serve"},
        .Env = harness::DesktopMCPEnv(in.Workspace, in.Harness, proxy_url, in.Settings),
        .ToolPolicy = {{"*", "allow"}},
    });
  }
  // CredentialHelper is not named here, so it stays unset and the builder keeps the key and the
  // 3600-second lifetime.
  return BuildClaudeDesktopProfile({
      .BaseURL = base_url,
      .Key = key,
      .ModelNames = in.ModelNames,
      .MCPServers = std::move(servers),
      .Workspace = in.Workspace,
      .Settings = in.Settings,
      .EgressHosts = in.EgressHosts,
  });
}

Status WriteClaudeDesktopProfile(const std::string& user_data_dir, const std::string& base_url,
                                 const std::string& key, const std::string& proxy_url,
                                 const ClaudeDesktopSessionInputs& in) {
  return WriteClaudeDesktopConfigLibrary(user_data_dir, "Kestrova " + in.Settings.Preset,
                                         ClaudeDesktopSessionProfile(base_url, key, proxy_url, in));
}

std::string ClaudeDesktopProfilePath(const std::string& user_data_dir) {
  return user_data_dir + "/configLibrary/" + std::string(kDesktopProfileEntryID) + ".json";
}

// The folder must exist before either file can be written, and the entry goes before the index, so
// a failed entry write never leads to an index update. If only the index write fails, the new
// entry is already in place, and an index from an earlier run still applies it by the same id
// under its old display name.
Status WriteClaudeDesktopConfigLibrary(const std::string& user_data_dir,
                                       const std::string& display_name,
                                       const ClaudeDesktopProfile& profile) {
  const std::string dir = user_data_dir + "/configLibrary";
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create Claude Desktop config library");
  RETURN_IF_ERROR(WritePrivateJSON(ClaudeDesktopProfilePath(user_data_dir), profile.ToJSON()));
  const std::string id(kDesktopProfileEntryID);
  // The index is built afresh without reading the old one, so other entries it listed are not
  // carried over. "appliedId" must equal the id of the single entry, which is also the entry's
  // file name without ".json".
  json::OrderedValue meta = json::OrderedValue::object();
  meta["appliedId"] = id;
  json::OrderedValue entry = json::OrderedValue::object();
  entry["id"] = id;
  entry["name"] = display_name;
  meta["entries"] = json::OrderedValue::array();
  meta["entries"].push_back(entry);
  return WritePrivateJSON(dir + "/_meta.json", meta);
}

}  // namespace kestrova::cli::claudedesktop
