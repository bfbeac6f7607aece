// Branch tools: list, create, switch, delete.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(listBranchesHandler);
KESTROVA_GIT_HANDLER(createBranchHandler);
KESTROVA_GIT_HANDLER(switchBranchHandler);
KESTROVA_GIT_HANDLER(deleteBranchHandler);

base::Result<CallToolResult> listBranchesHandler::Execute(const base::Context& ctx,
                                                          const Json& a) {
  std::vector<std::string> args = {"branch", "-a"};
  if (auto sort = optString(a, "sort")) args.push_back("--sort=" + *sort);
  args.push_back("--format=%(refname:short) %(objectname:short) %(upstream:short)");
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string listBranchesHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will list branches in {}", repoPath(a));
}

base::Result<CallToolResult> createBranchHandler::Execute(const base::Context& ctx,
                                                          const Json& a) {
  auto name = requireString(a, "name");
  if (!name) return mcp::ErrorResult(name.error().Message());
  auto base_ref = optString(a, "base");
  auto track = optString(a, "track");
  if (auto r = refuseDash("name", *name)) return *r;
  if (auto r = refuseDash("base", base_ref)) return *r;
  if (auto r = refuseDash("track", track)) return *r;
  std::vector<std::string> args = {"branch"};
  // --track sets up tracking of the start point, so the tracked branch is
  // the start point unless a base is given; with both, the branch starts at
  // base and its upstream is set to track afterwards.
  if (track && !base_ref) {
    args.insert(args.end(), {"--track", *name, *track});
    return gitResult(provider(), ctx, repoPath(a), args);
  }
  args.push_back(*name);
  if (base_ref) args.push_back(*base_ref);
  if (!track) return gitResult(provider(), ctx, repoPath(a), args);
  RunOutcome created = runGit(provider(), ctx, repoPath(a), args);
  if (created.error) return shapeResult(created);
  return gitResult(provider(), ctx, repoPath(a),
                   {"branch", "--set-upstream-to=" + *track, *name});
}

std::string createBranchHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will create branch '{}' from '{}' in {}", strArg(a, "name"),
                     optString(a, "base").value_or("HEAD"), repoPath(a));
}

base::Result<CallToolResult> switchBranchHandler::Execute(const base::Context& ctx,
                                                          const Json& a) {
  auto branch = requireString(a, "branch");
  if (!branch) return mcp::ErrorResult(branch.error().Message());
  if (auto r = refuseDash("branch", *branch)) return *r;
  std::vector<std::string> args = {"switch"};
  if (flag(a, "discard_changes")) args.push_back("--discard-changes");
  if (flag(a, "detach")) args.push_back("--detach");
  if (flag(a, "create")) args.push_back("-c");
  args.push_back(*branch);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string switchBranchHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will switch to branch '{}' in {}", strArg(a, "branch"), repoPath(a));
}

base::Result<CallToolResult> deleteBranchHandler::Execute(const base::Context& ctx,
                                                          const Json& a) {
  auto branch = requireString(a, "branch");
  if (!branch) return mcp::ErrorResult(branch.error().Message());
  auto remote = optString(a, "remote");
  if (auto r = refuseDash("branch", *branch)) return *r;
  if (auto r = refuseDash("remote", remote)) return *r;
  if (remote) {
    return gitResult(provider(), ctx, repoPath(a), {"branch", "-d", "-r", *remote + "/" + *branch});
  }
  return gitResult(provider(), ctx, repoPath(a),
                   {"branch", flag(a, "force") ? "-D" : "-d", *branch});
}

std::string deleteBranchHandler::Preview(const base::Context&, const Json& a) {
  // Force only acts on a local branch; say so when it will.
  bool forced = flag(a, "force") && !optString(a, "remote");
  return fmt::format("Will {}delete branch '{}' in {}", forced ? "force-" : "",
                     strArg(a, "branch"), repoPath(a));
}

}  // namespace

void registerBranchTools(GitProvider& p) {
  p.RegisterTool({.Name = "git_list_branches",
                  .Description = "List all local and remote branches.",
                  .InputSchema = objectSchema(
                      {{"repo_path", repoPathProp()},
                       {"sort", prop("string", "Sort branches by a key (e.g. '-committerdate' for "
                                               "most recent first)")}})},
                 std::make_shared<listBranchesHandler>(&p));
  p.RegisterTool(
      {.Name = "git_create_branch",
       .Description = "Create a new branch. Does NOT switch to it \u2014 use git_switch_branch after.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"name", prop("string", "Name of the new branch")},
            {"base", prop("string", "Base ref to branch from (default: HEAD)")},
            {"track", prop("string", "Set up tracking for a remote branch (e.g. 'origin/main')")}},
           {"name"}),
       .Destructive = true},
      std::make_shared<createBranchHandler>(&p));
  p.RegisterTool(
      {.Name = "git_switch_branch",
       .Description = "Switch to an existing branch, or create and switch with create=true.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", prop("string", "Branch to switch to")},
            {"create", prop("boolean", "Create the branch if it doesn't exist (default: false)")},
            {"discard_changes",
             prop("boolean",
                  "Discard local changes when switching (--discard-changes) (default: false)")},
            {"detach", prop("boolean", "Detach HEAD at the target commit (--detach) (default: false)")}},
           {"branch"}),
       .Destructive = true},
      std::make_shared<switchBranchHandler>(&p));
  p.RegisterTool(
      {.Name = "git_delete_branch",
       .Description = "Delete a local branch.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", prop("string", "Branch to delete")},
            {"force", prop("boolean", "Force delete even if not fully merged (default: false)")},
            {"remote",
             prop("string",
                  "Delete a remote-tracking branch (e.g. 'origin/feature'). Removes the local "
                  "tracking ref, not the remote branch itself \u2014 use git_push with delete=true "
                  "for that.")}},
           {"branch"}),
       .Destructive = true},
      std::make_shared<deleteBranchHandler>(&p));
}

}  // namespace kestrova::embedded::git
