// What the git tools share: the two runners, the shaping of their outcome
// into a tool result, the refusal of option-like values and the binding of
// a tool's code into the provider's tool table. Only this folder includes it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GIT_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_GIT_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embedded/git/git.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mcp/types.h"

namespace kestrova::embedded::git {

using mcp::CallToolResult;

// What one git run left: both outputs (trailing line feeds removed, a note
// appended where the cap cut them) and the run error, absent on success.
struct RunOutcome {
  std::string out;
  std::string err;
  std::optional<base::Error> error;
};

// Runs git -C <folder> <args> after testing that the folder is a repository.
RunOutcome runGit(const GitProvider& p, const base::Context& ctx, const std::string& repo_path,
                  const std::vector<std::string>& args);
// Runs git <args> in `folder` (the process's working folder when empty).
RunOutcome runGitNoRepo(const GitProvider& p, const base::Context& ctx, const std::string& folder,
                        const std::vector<std::string>& args);
// The outcome as a tool result: output, or "(no output)"; on failure an
// error result with the output, a line feed and the error output.
CallToolResult shapeResult(const RunOutcome& o);
CallToolResult gitResult(const GitProvider& p, const base::Context& ctx,
                         const std::string& repo_path, const std::vector<std::string>& args);
CallToolResult gitResultNoRepo(const GitProvider& p, const base::Context& ctx,
                               const std::string& folder, const std::vector<std::string>& args);

// `repo_path`, or "" for the process's working folder.
std::string repoPath(const Json& a);

// An error result when a value for a positional place begins with "-".
std::optional<CallToolResult> refuseDash(std::string_view name, const std::string& value);
// The same for an optional value; nothing when it is absent.
std::optional<CallToolResult> refuseDash(std::string_view name,
                                         const std::optional<std::string>& value);

// An error result when `path` (against `base_dir`, itself against the
// working folder) is, lies in or, with `holds`, holds what governs a
// launched agent or an outside program's configuration that names programs
// it runs (filesystem::CheckNotGoverning): git would write there.
std::optional<CallToolResult> refuseGoverning(std::string_view name, const std::string& path,
                                              const std::string& base_dir, bool holds);

// The schema of `repo_path`, which every tool run in a repository takes.
Json repoPathProp();

// A git tool's code, run for the provider that owns it.
using GitFn = CallToolResult (*)(const GitProvider& p, const base::Context& ctx, const Json& a);
// The table's Execute for `fn`. The provider owns the handler through its
// base, so the reference outlives every call.
ExecuteFn Bind(const GitProvider& p, GitFn fn);

// True for configuration keys whose value git may run as a command (or
// that pull in more configuration); git_set_config refuses them.
bool IsCommandBearingConfigKey(std::string_view key);

// One per tool family, called by the constructor in this order.
void registerBranchTools(GitProvider& p);
void registerWorktreeTools(GitProvider& p);
void registerTagTools(GitProvider& p);
void registerStatusTools(GitProvider& p);
void registerInspectTools(GitProvider& p);
void registerStashTools(GitProvider& p);
void registerMergeTools(GitProvider& p);
void registerCommitTools(GitProvider& p);
void registerRemoteTools(GitProvider& p);
void registerRemoteManagementTools(GitProvider& p);
void registerRepoTools(GitProvider& p);
void registerConfigTools(GitProvider& p);

}  // namespace kestrova::embedded::git

#endif  // KESTROVA_INTERNAL_EMBEDDED_GIT_INTERNAL_H_
