// Which of the user's Claude Code arguments a governed run lets through. The
// launch owns Claude Code's settings, MCP configuration, model, tools,
// permission mode, system prompt and browser use: an interactive or scripted
// run that names one of them is refused; an agent SDK's streaming-JSON
// invocation has them removed instead.
//
//   if (clauderun::IsSDKInvocation(args)) {
//     auto sdk = clauderun::TransformSDKClaudeArgs(args);
//   } else {
//     RETURN_IF_ERROR(clauderun::ValidateClaudeArgs(args));
//   }
#ifndef KESTROVA_INTERNAL_CLAUDERUN_CLAUDERUN_H_
#define KESTROVA_INTERNAL_CLAUDERUN_CLAUDERUN_H_

#include <string>
#include <vector>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"

namespace kestrova::clauderun {

// Claude Code started by an agent SDK: the first argument is not an option
// and both --input-format and --output-format are stream-json.
bool IsSDKInvocation(const std::vector<std::string>& args);

// Nothing, or the first refusal.
lib::base::Status ValidateClaudeArgs(const std::vector<std::string>& args);

struct SDKArgs {
  std::string ClaudePath;  // the SDK's own Claude Code; empty when not given
  std::vector<std::string> Args;
};
// Every option the launch owns removed, with its value.
SDKArgs TransformSDKClaudeArgs(const std::vector<std::string>& args);

// --worktree needs read-write files: refused for an interactive run, removed
// from an SDK invocation.
lib::base::Status ValidateClaudeArgsForCapabilities(const std::vector<std::string>& args,
                                                    const runtimecaps::RuntimeCapabilities& caps);
std::vector<std::string> FilterClaudeSDKArgsForCapabilities(
    const std::vector<std::string>& args, const runtimecaps::RuntimeCapabilities& caps);

}  // namespace kestrova::clauderun

#endif  // KESTROVA_INTERNAL_CLAUDERUN_CLAUDERUN_H_
