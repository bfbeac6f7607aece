// The pieces of a Claude Code launch that tests check on their own: its
// arguments, its environment and the gateway's MCP entry.
//
//   ASSIGN_OR_RETURN(std::string mcp, writeClaudeMCPConfig(dir, self, serveArgs(cfg), "", caps));
//   std::vector<std::string> argv = claudeLaunchArgs(settings, mcp, args, false, caps);
#ifndef KESTROVA_CLI_RUN_CLAUDE_H_
#define KESTROVA_CLI_RUN_CLAUDE_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/run/run.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"

namespace kestrova::cli::run {

struct ClaudeSubscriberSignIn {
  std::string token;
  std::vector<std::string> scopes;
};

// Writes "mcp.json" in `dir` with one server, "kestrova"; returns its path.
Result<std::string> writeClaudeMCPConfig(const std::string& dir, const std::string& self,
                                         const std::vector<std::string>& serve_args,
                                         const std::string& harness,
                                         const runtimecaps::RuntimeCapabilities& caps);
std::vector<std::string> claudeLaunchArgs(const std::string& settings, const std::string& mcp,
                                          const RunArgs& args, bool sdk,
                                          const runtimecaps::RuntimeCapabilities& caps);
launch::Env governedClaudeEnvironment(const launch::Env& env, const std::string& base_url,
                                      const std::string& secret,
                                      const std::map<std::string, std::string>& config,
                                      const std::optional<ClaudeSubscriberSignIn>& sign_in);
launch::Env mcpOnlyClaudeEnvironment(const runtimecaps::RuntimeCapabilities& caps);
}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_CLAUDE_H_
