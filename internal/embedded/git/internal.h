// What the git tools share: the two runners, the shaping of their outcome
// into a tool result, the argument readers and the handler frame. Only this
// folder includes it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GIT_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_GIT_INTERNAL_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embedded/git/git.h"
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

// Argument readers; `a` is the call's argument object.
base::Result<std::string> requireString(const Json& a, std::string_view key);
// Present, a JSON string and not empty.
std::optional<std::string> optString(const Json& a, std::string_view key);
// The text when it is a JSON string, else "" (for previews).
std::string strArg(const Json& a, std::string_view key);
// Set only by the JSON value true.
bool flag(const Json& a, std::string_view key);
// The string elements of a JSON array, in order.
std::vector<std::string> stringList(const Json& a, std::string_view key);
// A JSON number truncated toward zero.
std::optional<int64_t> number(const Json& a, std::string_view key);
// `repo_path`, or "" for the process's working folder.
std::string repoPath(const Json& a);

// An error result when a value for a positional place begins with "-".
std::optional<CallToolResult> refuseDash(std::string_view name, const std::string& value);
// The same for an optional value; nothing when it is absent.
std::optional<CallToolResult> refuseDash(std::string_view name,
                                         const std::optional<std::string>& value);

// "[a b]", as a list prints in the previews.
std::string listText(const std::vector<std::string>& items);

// Schema pieces.
Json prop(std::string_view type, std::string_view description);
Json stringArrayProp(std::string_view description);
Json repoPathProp();
Json objectSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                  std::vector<std::string> required = {});

class handlerBase : public ToolHandler {
 public:
  explicit handlerBase(const GitProvider* p) : p_(p) {}

 protected:
  const GitProvider& provider() const { return *p_; }

 private:
  const GitProvider* p_;  // owns this handler through its base
};

#define KESTROVA_GIT_HANDLER(Name)                                                   \
  class Name final : public handlerBase {                                            \
   public:                                                                           \
    using handlerBase::handlerBase;                                                  \
    base::Result<CallToolResult> Execute(const base::Context& ctx,                   \
                                         const Json& a) override;                    \
    std::string Preview(const base::Context& ctx, const Json& a) override;           \
  }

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
