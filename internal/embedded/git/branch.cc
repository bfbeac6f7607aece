// Branch tools: list, create, switch, delete.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

CallToolResult listBranches(const GitProvider& p, const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"branch", "-a"};
  if (auto sort = OptionalString(a, "sort")) args.push_back("--sort=" + *sort);
  args.push_back("--format=%(refname:short) %(objectname:short) %(upstream:short)");
  return gitResult(p, ctx, repoPath(a), args);
}

std::string listBranchesPreview(const Json& a) {
  return fmt::format("Will list branches in {}", repoPath(a));
}

CallToolResult createBranch(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  auto base_ref = OptionalString(a, "base");
  auto track = OptionalString(a, "track");
  if (auto r = refuseDash("name", name)) return *r;
  if (auto r = refuseDash("base", base_ref)) return *r;
  if (auto r = refuseDash("track", track)) return *r;
  std::vector<std::string> args = {"branch"};
  // --track sets up tracking of the start point, so the tracked branch is
  // the start point unless a base is given; with both, the branch starts at
  // base and its upstream is set to track afterwards.
  if (track && !base_ref) {
    args.insert(args.end(), {"--track", name, *track});
    return gitResult(p, ctx, repoPath(a), args);
  }
  args.push_back(name);
  if (base_ref) args.push_back(*base_ref);
  if (!track) return gitResult(p, ctx, repoPath(a), args);
  RunOutcome created = runGit(p, ctx, repoPath(a), args);
  if (created.error) return shapeResult(created);
  return gitResult(p, ctx, repoPath(a), {"branch", "--set-upstream-to=" + *track, name});
}

std::string createBranchPreview(const Json& a) {
  return fmt::format("Will create branch '{}' from '{}' in {}", StringArg(a, "name"),
                     OptionalString(a, "base").value_or("HEAD"), repoPath(a));
}

CallToolResult switchBranch(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string branch, RequireString(a, "branch"));
  if (auto r = refuseDash("branch", branch)) return *r;
  std::vector<std::string> args = {"switch"};
  if (Flag(a, "discard_changes")) args.push_back("--discard-changes");
  if (Flag(a, "detach")) args.push_back("--detach");
  if (Flag(a, "create")) args.push_back("-c");
  args.push_back(branch);
  return gitResult(p, ctx, repoPath(a), args);
}

std::string switchBranchPreview(const Json& a) {
  return fmt::format("Will switch to branch '{}' in {}", StringArg(a, "branch"), repoPath(a));
}

CallToolResult deleteBranch(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string branch, RequireString(a, "branch"));
  auto remote = OptionalString(a, "remote");
  if (auto r = refuseDash("branch", branch)) return *r;
  if (auto r = refuseDash("remote", remote)) return *r;
  if (remote) {
    return gitResult(p, ctx, repoPath(a), {"branch", "-d", "-r", *remote + "/" + branch});
  }
  return gitResult(p, ctx, repoPath(a), {"branch", Flag(a, "force") ? "-D" : "-d", branch});
}

std::string deleteBranchPreview(const Json& a) {
  // Force only acts on a local branch; say so when it will.
  bool forced = Flag(a, "force") && !OptionalString(a, "remote");
  return fmt::format("Will {}delete branch '{}' in {}", forced ? "force-" : "",
                     StringArg(a, "branch"), repoPath(a));
}

}  // namespace

void registerBranchTools(GitProvider& p) {
  std::vector<ToolSpec> tools = {
      {.Name = "git_list_branches",
       .Description = "List all local and remote branches.",
       .InputSchema =
           ObjectSchema({{"repo_path", repoPathProp()},
                         {"sort", Prop("string",
                                       "Sort branches by a key (e.g. '-committerdate' for "
                                       "most recent first)")}}),
       .Execute = Bind(p, listBranches),
       .Preview = listBranchesPreview},
      {.Name = "git_create_branch",
       .Description =
           "Create a new branch. Does NOT switch to it \u2014 use git_switch_branch after.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"name", Prop("string", "Name of the new branch")},
            {"base", Prop("string", "Base ref to branch from (default: HEAD)")},
            {"track", Prop("string", "Set up tracking for a remote branch (e.g. 'origin/main')")}},
           {"name"}),
       .Destructive = true,
       .Execute = Bind(p, createBranch),
       .Preview = createBranchPreview},
      {.Name = "git_switch_branch",
       .Description = "Switch to an existing branch, or create and switch with create=true.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", Prop("string", "Branch to switch to")},
            {"create", Prop("boolean", "Create the branch if it doesn't exist (default: false)")},
            {"discard_changes",
             Prop("boolean",
                  "Discard local changes when switching (--discard-changes) (default: false)")},
            {"detach",
             Prop("boolean", "Detach HEAD at the target commit (--detach) (default: false)")}},
           {"branch"}),
       .Destructive = true,
       .Execute = Bind(p, switchBranch),
       .Preview = switchBranchPreview},
      {.Name = "git_delete_branch",
       .Description = "Delete a local branch.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", Prop("string", "Branch to delete")},
            {"force", Prop("boolean", "Force delete even if not fully merged (default: false)")},
            {"remote",
             Prop("string",
                  "Delete a remote-tracking branch (e.g. 'origin/feature'). Removes the local "
                  "tracking ref, not the remote branch itself \u2014 use git_push with delete=true "
                  "for that.")}},
           {"branch"}),
       .Destructive = true,
       .Execute = Bind(p, deleteBranch),
       .Preview = deleteBranchPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
