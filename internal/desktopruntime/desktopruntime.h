// Claude Desktop's tool settings for one governed launch, derived from the
// capability envelope with the same rules as Claude Code's, and the removal
// of a desktop launch's runtime folder that the application may have left
// without owner permissions.
//
//   profile["builtinToolPolicy"] = json::Value(RuntimeDesktopBuiltinToolPolicy(caps));
//   if (Status st = RemoveDesktopRuntime(dir); !st) warn(st.error());
//
// The policy functions are pure apart from reading the home folder; safe
// from any thread. RemoveDesktopRuntime takes no lock: call it only for a
// folder the launch created or claimed.
#ifndef KESTROVA_INTERNAL_DESKTOPRUNTIME_DESKTOPRUNTIME_H_
#define KESTROVA_INTERNAL_DESKTOPRUNTIME_DESKTOPRUNTIME_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::desktopruntime {

namespace json = ::kestrova::lib::json;

using runtimecaps::RuntimeCapabilities;
using Strings = std::vector<std::string>;

// The built-in tools the policy may allow, and the task tools that go
// without sub-agents.
const Strings& DesktopBuiltinTools();
const Strings& DesktopSubagentTools();

struct AllowedFolder {
  std::string Path;
  bool IsDefaultSelected = false;
  json::OrderedValue ToJSON() const;  // {"path":...,"isDefaultSelected":...}
};

struct PluginMCPServer {
  std::string ServerURL;
  json::OrderedValue ToJSON() const;  // {"serverUrl":...}
};

// The profile's managed MCP server entry, as far as it is read here.
struct DesktopMCPServer {
  std::string Name;
  std::string Transport;
  std::string Command;
  Strings Args;
  std::map<std::string, std::string> Env;
  std::string ToolPolicy;
  std::string URL;
  json::OrderedValue ToJSON() const;  // "url" left out when empty
};

// Tool name -> "allow"; written as a JSON object ({} when empty).
std::map<std::string, std::string> RuntimeDesktopBuiltinToolPolicy(const RuntimeCapabilities& caps);
// Written as a JSON array ([] when empty).
Strings RuntimeDesktopDisabledTools(const RuntimeCapabilities& caps);
// nullopt: no folder restriction (the profile key is left out).
std::optional<std::vector<AllowedFolder>> RuntimeDesktopAllowedWorkspaceFolders(
    const std::string& workspace, const RuntimeCapabilities& caps);
// The http and sse servers with a URL, trimmed.
std::vector<PluginMCPServer> RuntimeDesktopAllowedPluginMCPServers(
    const std::vector<DesktopMCPServer>& managed);

// Removes the folder tree; when that fails, gives every folder in it owner
// read, write and search permission and tries once more, returning that
// attempt's result. A missing folder counts as removed. Symbolic links are
// removed, never followed.
lib::base::Status RemoveDesktopRuntime(const std::string& path);

}  // namespace kestrova::desktopruntime

#endif  // KESTROVA_INTERNAL_DESKTOPRUNTIME_DESKTOPRUNTIME_H_
