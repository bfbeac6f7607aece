// Worktree tools: list, create, remove.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

CallToolResult listWorktrees(const GitProvider& p, const base::Context& ctx, const Json& a) {
  // The porcelain form is git's stable output for programs: one attribute per line, with a blank
  // line after each worktree.
  return gitResult(p, ctx, repoPath(a), {"worktree", "list", "--porcelain"});
}

std::string listWorktreesPreview(const Json& a) {
  return fmt::format("Will list worktrees in {}", repoPath(a));
}

CallToolResult createWorktree(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string path, RequireString(a, "path"));
  auto base_ref = OptionalString(a, "base");
  // Path and base become bare arguments below, where git would take a leading '-' for an option.
  if (auto r = refuseDash("path", path)) return *r;
  if (auto r = refuseDash("base", base_ref)) return *r;
  // The path is judged together with the repository path, and before git runs, so a refusal leaves
  // the disk untouched.
  if (auto r = refuseChange("path", path, repoPath(a), true)) return *r;
  std::vector<std::string> args = {"worktree", "add"};
  // Detach wins over branch: git does not accept --detach together with -b, so a branch given
  // along with detach is left out of the command.
  if (Flag(a, "detach")) {
    args.push_back("--detach");
  } else if (auto branch = OptionalString(a, "branch")) {
    // With branch 'fix', path '../fix' and base 'origin/main' the command becomes: worktree add -b
    // fix ../fix origin/main.
    args.insert(args.end(), {"-b", *branch});
  }
  args.push_back(path);
  // Git reads the first bare argument as the path and the second as the commit to start from, so
  // base may only follow path.
  if (base_ref) args.push_back(*base_ref);
  return gitResult(p, ctx, repoPath(a), args);
}

std::string createWorktreePreview(const Json& a) {
  if (auto branch = OptionalString(a, "branch")) {
    return fmt::format("Will create worktree at '{}' on new branch '{}' in {}",
                       StringArg(a, "path"), *branch, repoPath(a));
  }
  return fmt::format("Will create worktree at '{}' in {}", StringArg(a, "path"), repoPath(a));
}

CallToolResult removeWorktree(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string path, RequireString(a, "path"));
  if (auto r = refuseDash("path", path)) return *r;
  // Removal deletes a directory tree, so the path passes the same check as on creation, again
  // ahead of git.
  if (auto r = refuseChange("path", path, repoPath(a), true)) return *r;
  std::vector<std::string> args = {"worktree", "remove"};
  // Without --force git keeps a worktree that has modified or untracked files and reports an
  // error, which protects work that was not committed.
  if (Flag(a, "force")) args.push_back("--force");
  args.push_back(path);
  return gitResult(p, ctx, repoPath(a), args);
}

std::string removeWorktreePreview(const Json& a) {
  return fmt::format("Will remove worktree at '{}' in {}", StringArg(a, "path"), repoPath(a));
}

}  // namespace

void registerWorktreeTools(GitProvider& p) {
  // Listing is the one tool here without the Destructive mark. Path is required in both schemas
  // that take it, to match RequireString in the handlers; repo_path is not in any required list.
  std::vector<ToolSpec> tools = {
      {.Name = "git_list_worktrees",
       .Description = "List all worktrees for the repository.",
       .InputSchema = ObjectSchema({{"repo_path", repoPathProp()}}),
       .Execute = Bind(p, listWorktrees),
       .Preview = listWorktreesPreview},
      {.Name = "git_create_worktree",
       .Description = "Create a new worktree. Optionally creates a new branch for it.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"path", Prop("string", "Filesystem path for the new worktree")},
            {"branch",
             Prop("string", "Branch to check out (creates new branch if it doesn't exist)")},
            {"base", Prop("string",
                          "Base ref for the new branch (e.g. 'origin/main'). Only used "
                          "when branch creates a new branch.")},
            {"detach",
             Prop("boolean", "Create the worktree with a detached HEAD (default: false)")}},
           {"path"}),
       .Destructive = true,
       .Execute = Bind(p, createWorktree),
       .Preview = createWorktreePreview},
      {.Name = "git_remove_worktree",
       .Description = "Remove a worktree.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"path", Prop("string", "Path of the worktree to remove")},
            {"force", Prop("boolean", "Force removal even if worktree is dirty (default: false)")}},
           {"path"}),
       .Destructive = true,
       .Execute = Bind(p, removeWorktree),
       .Preview = removeWorktreePreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
