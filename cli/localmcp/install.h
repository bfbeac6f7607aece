// `local-mcp install`: creates or updates an installation of one catalogue
// entry, with a configuration built from a JSON file and key=value pairs and
// checked against the entry's configuration schema before anything is sent.
// No message here carries a configuration value.
//
//   ASSIGN_OR_RETURN(auto pairs, parseConfigPairs({"region=eu", "retries=3"}));
//   ASSIGN_OR_RETURN(lib::json::Value config, buildConfig(entry.ConfigurationSchema, {}, pairs));
#ifndef KESTROVA_CLI_LOCALMCP_INSTALL_H_
#define KESTROVA_CLI_LOCALMCP_INSTALL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/localmcp/catalog.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "lib/json/json.h"

namespace kestrova::cli::localmcp {

struct ConfigPair {
  std::string key;
  std::string value;
};

// Each value split at its first "=".
lib::base::Result<std::vector<ConfigPair>> parseConfigPairs(const std::vector<std::string>& args);

// The file's map (an object, or null for none) with each pair over it, the
// pairs converted by the declared type; then validateConfig.
lib::base::Result<lib::json::Value> buildConfig(std::string_view schema,
                                                const lib::json::Value& file,
                                                const std::vector<ConfigPair>& pairs);
// Present keys in sorted order, then the required ones. Nothing without a
// schema (absent, null, not of that shape, or whose type is not "object").
lib::base::Status validateConfig(std::string_view schema, const lib::json::Value& config);

// The installation `--slug` names, else the only one; none means create.
lib::base::Result<std::optional<Installation>> pickInstallation(
    const std::vector<Installation>& installations, const std::string& slug,
    const std::string& entry_slug);

std::unique_ptr<lib::cmdline::Command> newLocalMcpInstallCmd();

}  // namespace kestrova::cli::localmcp

#endif  // KESTROVA_CLI_LOCALMCP_INSTALL_H_
