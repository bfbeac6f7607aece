// What the governed launch of Kilo Code needs around VS Code: proof that VS
// Code and the Kilo Code extension are installed, a short alias for a
// profile folder whose IPC socket path would not fit, the governing user
// settings of that profile, and the environment VS Code runs in.
//
//   ASSIGN_OR_RETURN(std::string code, resolveKiloVSCodeInstall(app, extensions));
//   ASSIGN_OR_RETURN(std::string profile, ensureKiloVSCodeUserDataAlias(user_data));
//
// The extensions folder and the home folder are seams. Only the alias and
// the settings functions change files, and only under the folders they are
// given or the alias folder; safe from any thread, but two callers must not
// merge one profile's settings at once.
#ifndef KESTROVA_CLI_KILO_VSCODE_H_
#define KESTROVA_CLI_KILO_VSCODE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::kilo {

inline constexpr std::string_view kKiloVSCodeBundleID = "com.microsoft.VSCode";
inline constexpr std::string_view kKiloVSCodeExtensionPrefix = "kilocode.kilo-code-";
// VS Code puts its IPC socket in the profile folder under a name of at most
// this many bytes, and macOS refuses socket paths longer than the limit.
inline constexpr size_t kKiloVSCodeSocketNameLen = 15;
inline constexpr size_t kKiloVSCodeSocketPathLimit = 103;

// The path's length in bytes with the socket name.
size_t kiloVSCodeSocketPathLen(std::string_view path);

// The executable of the VS Code at `app`, once the Kilo Code extension is
// found in `extensions`.
lib::base::Result<std::string> resolveKiloVSCodeInstall(const std::string& app,
                                                        const std::string& extensions);
// The newest extension folder holding "bin/kilo".
lib::base::Result<std::string> findKiloVSCodeExtension(const std::string& extensions);
// "kilocode.kilo-code-4.10.2-darwin-x64" -> {4, 10, 2}; compare the lists
// with `<`.
std::vector<long long> kiloVSCodeExtensionVersion(std::string_view name);

// ~/.kestrova/kv/<12 hex digits of the folder's SHA-256>.
lib::base::Result<std::string> kiloVSCodeAliasPath(const std::string& user_data);
// The alias when the folder needs one and its path can be found, else the
// folder; creates nothing.
std::string kiloVSCodeUserDataAlias(const std::string& user_data);
// The path to give VS Code: the folder itself when it fits, else the alias,
// created or repaired. Only a symbolic link at the alias is ever replaced.
lib::base::Result<std::string> ensureKiloVSCodeUserDataAlias(const std::string& user_data);

// Sets the governing keys in user_data/User/settings.json (the model rows
// only when `model` is not empty), keeping every other member as written.
// A complete file is left untouched; a file that is not one plain JSON
// object is refused, never rewritten.
lib::base::Status mergeKiloVSCodeSettings(const std::string& user_data, const std::string& model);

struct KiloVSCodeLaunchInput {
  std::string BrokerBase;
  std::string TokenFile;
  std::vector<std::string> Models;
  std::string Model;
  std::string MCPCommand;
  std::vector<std::string> MCPArgs;
  std::string Instructions;  // "" for none
  std::string Harness;
  runtimecaps::RuntimeCapabilities Capabilities;
  std::string RuntimeDir;  // also the session folder
  std::string XDGConfig;   // RuntimeDir/xdg-config
  std::string XDGData;     // xdg-data in the history folder
};

// Writes the governed Kilo configuration (and instructions) into the
// runtime folder and returns VS Code's environment built from `base`.
lib::base::Result<std::vector<std::string>> kiloVSCodeEnvironment(
    const std::vector<std::string>& base, const KiloVSCodeLaunchInput& input);

// Seams: ~/.vscode/extensions, and the home folder of the alias.
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>&
KiloVSCodeExtensionsDirSeam();
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>& KiloVSCodeHomeSeam();

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_VSCODE_H_
