// The Kilo Desktop sidecar shim. A governed Kilo Desktop starts this
// program as its `kilo` sidecar with the launch described in variables
// beginning with "KESTROVA_KILO_DESKTOP_"; the shim checks the description,
// writes the governed Kilo configuration into the launch's configuration
// home and replaces itself with the real `kilo` inside Kilo Desktop. This
// header is the whole contract between the launcher (the writer,
// kiloDesktopEnvironment) and the shim (the reader,
// loadKiloDesktopShimConfig).
//
//   ASSIGN_OR_RETURN(std::vector<std::string> env, kiloDesktopEnvironment(self, xdg, data,
//   launch)); if (auto [handled, code] = MaybeRunKiloDesktopShim(args); handled) return code;
//
// The shim runs single-threaded at the start of a process; it never falls
// back to running Kilo ungoverned.
#ifndef KESTROVA_CLI_KILO_DESKTOP_SHIM_H_
#define KESTROVA_CLI_KILO_DESKTOP_SHIM_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::kilo {

// Exit codes: an unusable description, and every later failure.
inline constexpr int kKiloDesktopShimBadBootstrap = 64;
inline constexpr int kKiloDesktopShimFailed = 1;

struct KiloDesktopLaunch {
  std::string RealBinary;  // the `kilo` inside Kilo Desktop
  std::string BrokerBase;
  std::string TokenFile;
  std::vector<std::string> Models;
  std::string Model;
  std::string Workspace;
  std::string MCPCommand;  // "": no gateway MCP server
  std::vector<std::string> MCPArgs;
  std::string Instructions;
  std::string Harness;
  runtimecaps::RuntimeCapabilities Capabilities;
  std::string SessionDir;
  bool operator==(const KiloDesktopLaunch&) const = default;
};

struct KiloDesktopShimConfig : KiloDesktopLaunch {
  std::string BrokerToken;
  std::string XDGConfig;  // the sidecar's configuration home
  std::string XDGData;    // and its data home
  bool operator==(const KiloDesktopShimConfig&) const = default;
};

// Kilo Desktop's own variables that the sidecar keeps.
const std::vector<std::string>& kiloDesktopKeptNames();

// Kilo Desktop's environment for a governed launch.
lib::base::Result<std::vector<std::string>> kiloDesktopEnvironment(const std::string& kestrova,
                                                                   const std::string& config_home,
                                                                   const std::string& data_home,
                                                                   const KiloDesktopLaunch& launch);

using KiloEnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Fills `out` as far as it gets, also on failure.
lib::base::Status loadKiloDesktopShimConfig(const KiloEnvLookup& lookup,
                                            KiloDesktopShimConfig* out);
// An absolute, clean path to a "kilo" in the install's "kilo" resources
// folder; the file itself is not examined.
lib::base::Status validateKiloDesktopRealBinary(const std::string& path);
// The secret in a mode-0600 regular file, trimmed.
lib::base::Result<std::string> readKiloDesktopBrokerToken(const std::string& path);
// Writes the governed configuration and gives the real `kilo`'s environment.
lib::base::Result<std::vector<std::string>> kiloDesktopSidecarEnvironment(
    const std::vector<std::string>& env, const KiloDesktopShimConfig& config);

struct KiloDesktopShimOutcome {
  bool handled = false;
  int exit_code = 0;
};
// Not handled unless KESTROVA_KILO_DESKTOP_BIN is set and not empty; then
// it either replaces the process with the real `kilo` or reports on
// standard error and gives the exit code.
KiloDesktopShimOutcome MaybeRunKiloDesktopShim(const std::vector<std::string>& args);

// Seam: replaces the process image; returns only on failure.
using KiloExecFunc =
    std::function<lib::base::Status(const std::string& path, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env)>;
lib::base::Replaceable<KiloExecFunc>& KiloDesktopShimExecSeam();

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_DESKTOP_SHIM_H_
