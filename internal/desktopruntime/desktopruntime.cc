/*
 * Turns a capability envelope into the tool, folder and plugin server settings of a desktop
 * launch, and deletes that launch's runtime folder afterwards. The tool functions both start from
 * clientcaps::ClaudeCapabilityPolicy: one keeps the allowed built-in tools, the other collects the
 * names to disable. Rules that contain a parenthesis are left out of both, because these settings
 * are keyed by bare tool name. Removal is separate: it tries a plain delete, and only on failure
 * repairs folder permissions and tries again.
 */
#include "internal/desktopruntime/desktopruntime.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/clientcaps/clientcaps.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"

namespace kestrova::desktopruntime {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Status;

bool Has(const Strings& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
// Keeps the order of first insertion, which callers rely on because several sources can name the
// same tool.
void AddOnce(Strings& list, const std::string& s) {
  if (!Has(list, s)) list.push_back(s);
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures without throwing. A missing path is not an error to
  // remove_all, and a symbolic link is removed itself.
  fs::remove_all(path, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
  return Ok();
}

// Parents before their contents, so that a folder is opened only after it
// was given search permission. Iterative: a deep tree costs no stack.
void GrantOwnerAccess(const std::string& root) {
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    // lstat keeps links out: following one would change permissions outside the tree.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Adds the owner bits and keeps those of group and others, so 0050 becomes 0750. A failed
    // chmod is ignored here; opendir then decides whether the folder can be read.
    if ((st.st_mode & 0700) != 0700) (void)::chmod(dir.c_str(), (st.st_mode & 0777) | 0700);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Some file systems report DT_UNKNOWN, so such entries are queued too and the lstat above
      // sorts out what is not a folder.
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      pending.push_back(dir + "/" + std::string(name));
    }
    ::closedir(d);
  }
}

}  // namespace

const Strings& DesktopBuiltinTools() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are destroyed at exit.
  static const Strings* tools = new Strings{"Bash", "Read",         "Edit",     "Write",    "Glob",
                                            "Grep", "NotebookEdit", "WebFetch", "WebSearch"};
  return *tools;
}

const Strings& DesktopSubagentTools() {
  static const Strings* tools = new Strings{"Task",    "TodoWrite", "TaskCreate", "TaskUpdate",
                                            "TaskGet", "TaskList",  "TaskStop"};
  return *tools;
}

json::OrderedValue AllowedFolder::ToJSON() const {
  return {{"path", Path}, {"isDefaultSelected", IsDefaultSelected}};
}

json::OrderedValue PluginMCPServer::ToJSON() const { return {{"serverUrl", ServerURL}}; }

json::OrderedValue DesktopMCPServer::ToJSON() const {
  // The order of these assignments is the key order in the output.
  json::OrderedValue v = json::OrderedValue::object();
  v["name"] = Name;
  v["transport"] = Transport;
  v["command"] = Command;
  v["args"] = Args;
  v["env"] = json::Value(Env);
  v["toolPolicy"] = ToolPolicy;
  if (!URL.empty()) v["url"] = URL;
  return v;
}

std::map<std::string, std::string> RuntimeDesktopBuiltinToolPolicy(
    const RuntimeCapabilities& caps) {
  clientcaps::ClaudePolicy p = clientcaps::ClaudeCapabilityPolicy(caps);
  std::map<std::string, std::string> policy;
  if (p.Unrestricted) {
    for (const std::string& t : DesktopBuiltinTools()) policy[t] = "allow";
    return policy;
  }
  for (const std::string& rule : p.Allowed) {
    // A tool allowed only through a rule with an argument gets no entry, since "allow" would cover
    // the whole tool.
    if (rule.find('(') == std::string::npos && Has(DesktopBuiltinTools(), rule))
      policy[rule] = "allow";
  }
  return policy;
}

Strings RuntimeDesktopDisabledTools(const RuntimeCapabilities& caps) {
  Strings out;
  if (!runtimecaps::ClaudeShellReachable(caps)) {
    for (const char* t : {"REPL", "JavaScript", "mcp__workspace__bash"}) AddOnce(out, t);
  }
  // Comes before the unrestricted return, so capabilities that are unrestricted but not the client
  // default still lose this tool.
  if (!runtimecaps::IsClientDefault(caps)) AddOnce(out, "mcp__computer-use");
  clientcaps::ClaudePolicy p = clientcaps::ClaudeCapabilityPolicy(caps);
  if (p.Unrestricted) return out;
  for (const std::string& rule : p.Denied) {
    // A denial with an argument is skipped, because listing the tool would disable all of it.
    if (rule.find('(') == std::string::npos) AddOnce(out, rule);
  }
  if (!caps.Subagents) {
    for (const std::string& t : DesktopSubagentTools()) AddOnce(out, t);
  }
  // Either web tool alone is enough to keep the workspace fetch tool.
  if (!Has(p.Tools, "WebFetch") && !Has(p.Tools, "WebSearch"))
    AddOnce(out, "mcp__workspace__web_fetch");
  return out;
}

std::optional<std::vector<AllowedFolder>> RuntimeDesktopAllowedWorkspaceFolders(
    const std::string& workspace, const RuntimeCapabilities& caps) {
  // nullopt means no restriction, which differs from a list holding only the workspace.
  if (runtimecaps::ClaudeShellReachable(caps)) return std::nullopt;
  std::vector<AllowedFolder> out = {{.Path = workspace, .IsDefaultSelected = true}};
  if (caps.Filesystem != runtimecaps::kDisabled) {
    // A home folder that cannot be found is no error; the workspace then stands alone.
    if (lib::base::Result<std::string> home = lib::platform::Home(); home && !home->empty()) {
      out.push_back({.Path = (fs::path(*home) / ".claude").string(), .IsDefaultSelected = false});
    }
  }
  return out;
}

std::vector<PluginMCPServer> RuntimeDesktopAllowedPluginMCPServers(
    const std::vector<DesktopMCPServer>& managed) {
  std::vector<PluginMCPServer> out;
  for (const DesktopMCPServer& s : managed) {
    // The comparison is exact, so "HTTP" is skipped, as is a stdio server that has a URL.
    if (s.Transport != "http" && s.Transport != "sse") continue;
    std::string_view url = lib::base::TrimSpace(s.URL);
    if (!url.empty()) out.push_back({.ServerURL = std::string(url)});
  }
  return out;
}

Status RemoveDesktopRuntime(const std::string& path) {
  // Permissions are changed only after a plain removal failed. That first error is dropped, and
  // the second attempt's is returned.
  if (RemoveTree(path)) return Ok();
  GrantOwnerAccess(path);
  return RemoveTree(path);
}

}  // namespace kestrova::desktopruntime
