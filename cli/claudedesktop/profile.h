// The governed Claude Desktop profile: one entry of Claude Desktop's
// configuration library (<user-data folder>/configLibrary/<id>.json plus the
// index _meta.json that applies it). It points inference at the session's
// loopback shim, makes the gateway the only managed MCP server, and turns
// the application's own tools and surfaces on or off from the capability
// envelope.
//
//   ClaudeDesktopProfile p = BuildClaudeDesktopProfile(input);
//   RETURN_IF_ERROR(WriteClaudeDesktopConfigLibrary(dir, "Kestrova custom", p));
//
// The builders are pure apart from reading the home folder (for the
// folders the application may open); the writer replaces each file (mode
// 0600) by a temporary file and a rename, never through a symbolic link.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_PROFILE_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_PROFILE_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::cli::claudedesktop {

struct ClaudeDesktopMCPServer {
  std::string Name;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> ToolPolicy;  // tool pattern -> decision
  std::string URL;
};

struct ClaudeDesktopAllowedFolder {
  std::string Path;
  bool IsDefaultSelected = false;
};

struct ClaudeDesktopImport {
  bool Enabled = false;
  bool ExportEnabled = false;
  std::string BannerBehavior;
};

struct ClaudeDesktopBanner {
  bool Enabled = false;
  std::string Text;
};

// The configuration entry, field for field; ToJSON writes the keys in this
// order and leaves out the empty values of the keys that may be left out.
struct ClaudeDesktopProfile {
  std::string InferenceProvider;
  std::string InferenceGatewayBaseUrl;
  std::string InferenceGatewayApiKey;
  std::string InferenceGatewayAuthScheme;
  int InferenceSessionLifetimeSec = 0;
  std::string InferenceCredentialHelper;
  std::vector<std::string> InferenceCredentialHelperArgs;
  int InferenceCredentialHelperTtlSec = 0;
  int InferenceCredentialHelperTimeoutSec = 0;
  std::optional<bool> InferenceCredentialHelperSilentRefreshEnabled;
  bool ModelDiscoveryEnabled = false;
  std::vector<std::string> InferenceModels;  // written as [{"name": ...}]
  std::vector<ClaudeDesktopMCPServer> ManagedMcpServers;
  bool IsLocalDevMcpEnabled = false;
  bool ChatTabEnabled = false;
  bool IsClaudeCodeForDesktopEnabled = false;
  bool CoworkTabEnabled = false;
  std::vector<std::string> DisabledBuiltinTools;
  bool DisableBundledSkills = false;
  std::map<std::string, std::string> BuiltinToolPolicy;
  bool AutoModeEnabled = false;
  std::string DisableBypassPermissionsMode;
  std::vector<ClaudeDesktopAllowedFolder> AllowedWorkspaceFolders;
  std::vector<std::string> CoworkEgressAllowedHosts;
  std::optional<ClaudeDesktopImport> ClaudeAiImport;
  std::vector<std::string> AllowedPluginMcpServers;  // written as [{"serverUrl": ...}]
  bool UserPluginUploadsEnabled = false;
  bool UserPluginMarketplacesEnabled = false;
  bool SkillCreationEnabled = false;
  std::string DesktopHome;
  bool ArtifactsEnabled = false;
  bool ArtifactsDesignEnabled = false;
  bool ArtifactsSlidesEnabled = false;
  bool BuiltinBrowserEnabled = false;
  bool ClaudeInChromeEnabled = false;
  bool DisableDeploymentModeChooser = false;
  std::optional<ClaudeDesktopBanner> Banner;
  bool BlockReadsOutsideWorkingDirectories = false;

  lib::json::OrderedValue ToJSON() const;
};

struct ClaudeDesktopCredentialHelper {
  std::string Command;
  std::vector<std::string> Args;
};

struct ClaudeDesktopProfileInput {
  std::string BaseURL;
  std::string Key;
  std::vector<std::string> ModelNames;
  std::vector<ClaudeDesktopMCPServer> MCPServers;
  std::string Workspace;
  runtimecaps::RuntimeCapabilities Settings;
  std::vector<std::string> EgressHosts;
  std::optional<ClaudeDesktopCredentialHelper> CredentialHelper;
};

ClaudeDesktopProfile BuildClaudeDesktopProfile(ClaudeDesktopProfileInput input);

// What a governed session adds to the builder's input. Product and
// Environment are those of the governed runner's configuration, passed to
// `serve` as --product and --env.
struct ClaudeDesktopSessionInputs {
  std::string Executable;
  std::string Workspace;
  runtimecaps::RuntimeCapabilities Settings;
  std::string Harness;
  std::vector<std::string> EgressHosts;
  std::string Product;
  std::string Environment;
  std::vector<std::string> ModelNames;
};

// The session's profile: the gateway as the one managed MCP server (none
// when the envelope carries WithoutKestrovaMCP), no credential helper.
ClaudeDesktopProfile ClaudeDesktopSessionProfile(const std::string& base_url,
                                                 const std::string& key,
                                                 const std::string& proxy_url,
                                                 const ClaudeDesktopSessionInputs& in);

// The session's profile written under "Kestrova <preset>".
lib::base::Status WriteClaudeDesktopProfile(const std::string& user_data_dir,
                                            const std::string& base_url, const std::string& key,
                                            const std::string& proxy_url,
                                            const ClaudeDesktopSessionInputs& in);

// <dir>/configLibrary (0700) with the entry, then the index naming it alone.
lib::base::Status WriteClaudeDesktopConfigLibrary(const std::string& user_data_dir,
                                                  const std::string& display_name,
                                                  const ClaudeDesktopProfile& profile);

// <dir>/configLibrary/<entry id>.json.
std::string ClaudeDesktopProfilePath(const std::string& user_data_dir);

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_PROFILE_H_
