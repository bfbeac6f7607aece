/*
 * Builds the filesystem provider and settles, once, which folders its tools may reach and which
 * stay closed. New drives it: the configured paths are parsed, the default list steps in when
 * parsing yields none, and the protected folders are joined to the result in one Roots value. The
 * Provider constructor stores that value as a constant and registers the tool groups, so the tools
 * exist before Start. Start and Stop only hand the provider to the shared state helpers.
 */
#include "internal/embedded/filesystem/filesystem.h"

#include <utility>

#include "internal/embedded/pathx/pathx.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/env.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"

namespace kestrova::embedded::filesystem {

std::vector<std::string> DefaultRoots() {
  std::vector<std::string> roots = {"/tmp"};
  std::string tmpdir = base::Getenv("TMPDIR");
  if (!tmpdir.empty() && tmpdir != "/tmp") roots.push_back(tmpdir);
  std::string session = base::Getenv("KESTROVA_SESSION_DIR");
  if (!session.empty()) roots.push_back(session);
  auto home = lib::platform::Home();
  if (home && !home->empty()) roots.push_back(*home);
  return roots;
}

std::vector<std::string> ParseAllowedPaths(const std::map<std::string, std::string>* credentials) {
  std::vector<std::string> out;
  if (credentials == nullptr) return out;
  auto it = credentials->find("allowed_paths");
  if (it == credentials->end()) return out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // When no newline is left, nl is npos and substr takes all that remains, so a last line
    // without a newline still counts. "~/work\n\n /opt/data" passes "~/work" and "/opt/data" to
    // Expand and skips the blank line.
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) out.push_back(pathx::Expand(std::string(line)));
  }
  return out;
}

std::vector<std::string> ProtectedFolders() {
  std::vector<std::string> out;
  for (agentguard::Place& p : agentguard::GatewayState()) out.push_back(std::move(p.path));
  // A launch's runtime folder holds its settings and the agent's MCP
  // configuration: the agent must not rewrite what governs it.
  for (const std::string& t : TemporaryFolders()) {
    // One entry per pair: two temporary folders and three prefixes would add six. The "*" leaves
    // the end of the folder's name open.
    for (const LaunchFolder& f : kLaunchFolders) out.push_back(t + "/" + f.prefix + "*");
  }
  return out;
}

Provider::Provider(std::shared_ptr<ConfirmationStore> confirm, Roots roots)
    : BaseProvider("filesystem", "Filesystem", std::move(confirm)), roots_(std::move(roots)) {
  SetInstructions(
      "[Use your native file and edit tools when your runtime profile permits the requested "
      "operation. These tools provide the Kestrova policy-checked path when native access is "
      "unavailable or the operation is routed through Kestrova. Honor any Kestrova policy denial "
      "or confirmation requirement.]");
  registerReadTools();
  registerWriteTools();
  registerDirTools();
  registerUtilTools();
  registerGrepTools();
}

base::Status Provider::Start(const base::Context&) { return MarkRunning(*this); }

base::Status Provider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest Provider::Manifest() const {
  return StandardManifest("Read, write, and manage files on the local filesystem", "generic",
                          false);
}

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm,
                              const std::map<std::string, std::string>* credentials) {
  std::vector<std::string> roots = ParseAllowedPaths(credentials);
  // A null map, a missing key and a value of blank lines all end here. One usable line replaces
  // the defaults entirely; the two lists are never merged.
  if (roots.empty()) roots = DefaultRoots();
  return std::make_shared<Provider>(std::move(confirm),
                                    Roots(std::move(roots), ProtectedFolders()));
}

}  // namespace kestrova::embedded::filesystem
