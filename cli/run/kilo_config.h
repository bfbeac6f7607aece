// The governed Kilo configuration: the local broker as Kilo's only model
// provider, `serve` as its only MCP server, tool permissions from the
// organisation's runtime capability envelope, and the environment every
// governed Kilo process runs in.
//
//   ASSIGN_OR_RETURN(std::string text, governedKiloConfigJSON(input));
//   RETURN_IF_ERROR(writeKiloSessionGlobalConfig(dir, dir + "/xdg-config", text));
//
// Everything here is a pure function of its arguments or writes only into
// folders the caller owns; safe from any thread.
#ifndef KESTROVA_CLI_RUN_KILO_CONFIG_H_
#define KESTROVA_CLI_RUN_KILO_CONFIG_H_

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"

namespace kestrova::cli::run {

struct KiloPermissionRule {
  std::string Tool;    // a Kilo tool, or a pattern with "*"
  std::string Action;  // "allow", "deny" or "ask"
  bool operator==(const KiloPermissionRule&) const = default;
};
// Kilo reads the rules in order, so their JSON object keeps it.
using KiloPermissionRules = std::vector<KiloPermissionRule>;

struct KiloConfigInput {
  std::string MCPCommand;  // empty: no MCP server
  std::vector<std::string> MCPArgs;
  std::string BrokerBase;  // http://127.0.0.1:PORT
  std::string TokenFile;   // holds the broker's secret
  std::string Model;
  std::vector<std::string> Models;
  runtimecaps::RuntimeCapabilities Capabilities;
  std::string Harness;  // "" for no attribution
  std::string SessionDir;
  std::string InstructionsPath;  // "" for none
};

// The configuration input of a launch described by a type with fields of
// these names (the VS Code launch's input, the Desktop sidecar's
// configuration), for writeKiloSessionFiles, which sets the session folder
// and the instructions' path itself.
template <typename Launch>
KiloConfigInput kiloConfigInputOf(const Launch& l) {
  return KiloConfigInput{
      .MCPCommand = l.MCPCommand,
      .MCPArgs = l.MCPArgs,
      .BrokerBase = l.BrokerBase,
      .TokenFile = l.TokenFile,
      .Model = l.Model,
      .Models = l.Models,
      .Capabilities = l.Capabilities,
      .Harness = l.Harness,
  };
}

// The native Kilo tools the envelope takes away, in Kilo's tool order.
std::vector<std::string> kiloDeniedTools(const runtimecaps::RuntimeCapabilities& caps);
KiloPermissionRules kiloPermissions(const runtimecaps::RuntimeCapabilities& caps);
// One JSON object whose members are the rules in order ("{}" for none).
lib::base::Result<std::string> kiloPermissionRulesJSON(const KiloPermissionRules& rules);

// Members of every object in byte order, except "permission", in rule order.
nlohmann::ordered_json governedKiloConfig(const KiloConfigInput& input);
lib::base::Result<std::string> governedKiloConfigJSON(const KiloConfigInput& input);

// The environment of the "mcp" entry's `serve` child.
std::map<std::string, std::string> kiloGovernedMCPEnv(const std::string& session_dir,
                                                      const std::string& harness,
                                                      const runtimecaps::RuntimeCapabilities& caps);

// Only a clean absolute session folder and its "xdg-config" pass, so the
// writer can never reach the user's own Kilo configuration.
lib::base::Status checkKiloSessionXDGConfig(const std::string& session_dir,
                                            const std::string& xdg_config_dir);
// config_dir/kilo/kilo.json (0600, folder 0700), written atomically.
lib::base::Status writeKiloGlobalConfig(const std::string& config_dir, const std::string& content);
// The check, then the write: what launchers call.
lib::base::Status writeKiloSessionGlobalConfig(const std::string& session_dir,
                                               const std::string& xdg_config_dir,
                                               const std::string& content);
// dir/kestrova-instructions.md with the text and a line feed; its path.
lib::base::Result<std::string> writeKiloInstructionsFile(const std::string& dir,
                                                         const std::string& text);
// What a desktop session writes before Kilo starts: the folder check, the
// instructions (when any) in xdg_config/kestrova, then the governed
// configuration with `input`'s SessionDir and InstructionsPath set from
// these; returns the configuration's text.
lib::base::Result<std::string> writeKiloSessionFiles(const std::string& session_dir,
                                                     const std::string& xdg_config_dir,
                                                     const std::string& instructions,
                                                     KiloConfigInput input);

// `env` ("NAME=value" entries) without the model-provider and Kilo
// variables, whatever their case, except the names in `keep` (exact).
std::vector<std::string> scrubKiloEnvironment(const std::vector<std::string>& env,
                                              const std::vector<std::string>& keep);
// Kilo's final environment: scrubbed, the configuration and the forced
// settings appended, XDG folders the session's.
std::vector<std::string> kiloGovernedEnvironment(const std::vector<std::string>& env,
                                                 const std::string& config_json,
                                                 const std::string& xdg_config_dir,
                                                 const std::string& xdg_data_dir,
                                                 const std::vector<std::string>& keep, bool skills);
// Removes xdg_data_dir/kilo/auth.json; a missing file is success.
lib::base::Status removeKiloAuthState(const std::string& xdg_data_dir);

}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_KILO_CONFIG_H_
