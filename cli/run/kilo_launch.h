// `kestrova run kilo`: the user's `kilo` with the local broker as its only
// model provider and `serve` as its only MCP server, from a private runtime
// folder removed when Kilo exits.
//
//   RETURN_IF_ERROR(validateKiloArgs(args));
//   return runKilo(cmd, args, workspace);
//
// The launch owns its broker, runtime folder and credential on the calling
// thread and releases them, in reverse order, on every way out.
#ifndef KESTROVA_CLI_RUN_KILO_LAUNCH_H_
#define KESTROVA_CLI_RUN_KILO_LAUNCH_H_

#include <string>
#include <vector>

#include "internal/broker/broker.h"
#include "internal/governance/scope.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::gatewaycred {
class Credential;
}

namespace kestrova::cli::run {

// The default model first (even when empty), then the allowed ones, each
// once.
std::vector<std::string> kiloSessionModels(const gatewaycred::Credential& cred);
// Chat completions only, for the session's models; without native tools
// only the gateway's "kestrova_" tools may be offered.
broker::Policy kiloBrokerPolicy(const gatewaycred::Credential& cred);
// Kilo runs on the organisation's model provider, so a scope that governs
// tool traffic only cannot host it.
lib::base::Status kiloScopeRefusal(const governance::Scope& scope);
// "" when the launch has no gateway MCP server, else `executable`.
std::string kiloMCPCommand(const gatewaycred::Credential& cred, const std::string& executable);

lib::base::Status runKilo(lib::cmdline::Command& cmd, const std::vector<std::string>& args,
                          const std::string& workspace);

}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_KILO_LAUNCH_H_
