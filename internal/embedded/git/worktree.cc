// Worktree tools: list, create, remove.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(listWorktreesHandler);
KESTROVA_GIT_HANDLER(createWorktreeHandler);
KESTROVA_GIT_HANDLER(removeWorktreeHandler);

base::Result<CallToolResult> listWorktreesHandler::Execute(const base::Context& ctx,
                                                           const Json& a) {
  return gitResult(provider(), ctx, repoPath(a), {"worktree", "list", "--porcelain"});
}

std::string listWorktreesHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will list worktrees in {}", repoPath(a));
}

base::Result<CallToolResult> createWorktreeHandler::Execute(const base::Context& ctx,
                                                            const Json& a) {
  auto path = requireString(a, "path");
  if (!path) return mcp::ErrorResult(path.error().Message());
  auto base_ref = optString(a, "base");
  if (auto r = refuseDash("path", *path)) return *r;
  if (auto r = refuseDash("base", base_ref)) return *r;
  std::vector<std::string> args = {"worktree", "add"};
  if (flag(a, "detach")) {
    args.push_back("--detach");
  } else if (auto branch = optString(a, "branch")) {
    args.insert(args.end(), {"-b", *branch});
  }
  args.push_back(*path);
  if (base_ref) args.push_back(*base_ref);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string createWorktreeHandler::Preview(const base::Context&, const Json& a) {
  if (auto branch = optString(a, "branch")) {
    return fmt::format("Will create worktree at '{}' on new branch '{}' in {}", strArg(a, "path"),
                       *branch, repoPath(a));
  }
  return fmt::format("Will create worktree at '{}' in {}", strArg(a, "path"), repoPath(a));
}

base::Result<CallToolResult> removeWorktreeHandler::Execute(const base::Context& ctx,
                                                            const Json& a) {
  auto path = requireString(a, "path");
  if (!path) return mcp::ErrorResult(path.error().Message());
  if (auto r = refuseDash("path", *path)) return *r;
  std::vector<std::string> args = {"worktree", "remove"};
  if (flag(a, "force")) args.push_back("--force");
  args.push_back(*path);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string removeWorktreeHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will remove worktree at '{}' in {}", strArg(a, "path"), repoPath(a));
}

}  // namespace

void registerWorktreeTools(GitProvider& p) {
  p.RegisterTool({.Name = "git_list_worktrees",
                  .Description = "List all worktrees for the repository.",
                  .InputSchema = objectSchema({{"repo_path", repoPathProp()}})},
                 std::make_shared<listWorktreesHandler>(&p));
  p.RegisterTool(
      {.Name = "git_create_worktree",
       .Description = "Create a new worktree. Optionally creates a new branch for it.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"path", prop("string", "Filesystem path for the new worktree")},
            {"branch",
             prop("string", "Branch to check out (creates new branch if it doesn't exist)")},
            {"base", prop("string", "Base ref for the new branch (e.g. 'origin/main'). Only used "
                                    "when branch creates a new branch.")},
            {"detach", prop("boolean", "Create the worktree with a detached HEAD (default: false)")}},
           {"path"}),
       .Destructive = true},
      std::make_shared<createWorktreeHandler>(&p));
  p.RegisterTool(
      {.Name = "git_remove_worktree",
       .Description = "Remove a worktree.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"path", prop("string", "Path of the worktree to remove")},
            {"force", prop("boolean", "Force removal even if worktree is dirty (default: false)")}},
           {"path"}),
       .Destructive = true},
      std::make_shared<removeWorktreeHandler>(&p));
}

}  // namespace kestrova::embedded::git
