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

// An error result when the table of what governs an agent refuses to let
// git change `path` (against `base_dir`, itself against the working
// folder), or with `holds` to replace it whole: git would write there.
std::optional<CallToolResult> refuseChange(std::string_view name, const std::string& path,
                                           const std::string& base_dir, bool holds);

// The local folder git reads or writes for the repository `url`: a
// file:// URL's path, or a word git takes as a path (no "://", and no ":"
// before the first "/", which would make it scp-like ssh).
std::optional<std::string> localPath(const std::string& url);

// One entry of `git config --list --show-origin --show-scope --null`.
struct ConfigEntry {
  std::string scope;   // "system", "global", "local", "worktree", "command"
  std::string origin;  // "file:<path>", "command line:", ...
  std::string key;     // as git spells it: section and name lower case
  std::string value;
};
// The entries of such a listing; an error for a cut or malformed one.
base::Result<std::vector<ConfigEntry>> parseConfigList(std::string_view text);
// An error naming the key and its file when an entry's value could make
// git run a command and it comes from a file the table does not keep from
// every tool, or from a command line or the environment. Relative files
// count from `workdir`.
base::Status judgeConfig(const std::vector<ConfigEntry>& entries, const std::string& workdir);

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
