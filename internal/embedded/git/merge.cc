// Merge tools: merge, rebase, cherry-pick, with their abort, continue and
// skip modes.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(mergeHandler);
KESTROVA_GIT_HANDLER(rebaseHandler);
KESTROVA_GIT_HANDLER(cherryPickHandler);

base::Result<CallToolResult> mergeHandler::Execute(const base::Context& ctx, const Json& a) {
  if (flag(a, "abort")) return gitResult(provider(), ctx, repoPath(a), {"merge", "--abort"});
  auto branch = requireString(a, "branch");
  if (!branch) return mcp::ErrorResult(branch.error().Message());
  if (auto r = refuseDash("branch", *branch)) return *r;
  std::vector<std::string> args = {"merge"};
  if (flag(a, "no_ff")) args.push_back("--no-ff");
  if (flag(a, "ff_only")) args.push_back("--ff-only");
  if (flag(a, "squash")) args.push_back("--squash");
  if (auto message = optString(a, "message")) args.insert(args.end(), {"-m", *message});
  args.push_back(*branch);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string mergeHandler::Preview(const base::Context&, const Json& a) {
  if (flag(a, "abort")) return fmt::format("Will abort the current merge in {}", repoPath(a));
  return fmt::format("Will merge '{}' into current branch in {}", strArg(a, "branch"),
                     repoPath(a));
}

base::Result<CallToolResult> rebaseHandler::Execute(const base::Context& ctx, const Json& a) {
  if (flag(a, "abort")) return gitResult(provider(), ctx, repoPath(a), {"rebase", "--abort"});
  if (flag(a, "continue_rebase")) {
    return gitResult(provider(), ctx, repoPath(a), {"rebase", "--continue"});
  }
  if (flag(a, "skip")) return gitResult(provider(), ctx, repoPath(a), {"rebase", "--skip"});
  auto branch = requireString(a, "branch");
  if (!branch) return mcp::ErrorResult(branch.error().Message());
  if (auto r = refuseDash("branch", *branch)) return *r;
  std::vector<std::string> args = {"rebase"};
  if (auto onto = optString(a, "onto")) args.insert(args.end(), {"--onto", *onto});
  args.push_back(*branch);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string rebaseHandler::Preview(const base::Context&, const Json& a) {
  if (flag(a, "abort")) return fmt::format("Will abort the current rebase in {}", repoPath(a));
  if (flag(a, "continue_rebase")) {
    return fmt::format("Will continue the current rebase in {}", repoPath(a));
  }
  if (flag(a, "skip")) return fmt::format("Will skip the current patch in rebase in {}", repoPath(a));
  return fmt::format("Will rebase current branch onto '{}' in {}", strArg(a, "branch"),
                     repoPath(a));
}

base::Result<CallToolResult> cherryPickHandler::Execute(const base::Context& ctx, const Json& a) {
  if (flag(a, "abort")) {
    return gitResult(provider(), ctx, repoPath(a), {"cherry-pick", "--abort"});
  }
  if (flag(a, "continue_cherry_pick")) {
    return gitResult(provider(), ctx, repoPath(a), {"cherry-pick", "--continue"});
  }
  auto sha = requireString(a, "sha");
  if (!sha) return mcp::ErrorResult(sha.error().Message());
  if (auto r = refuseDash("sha", *sha)) return *r;
  return gitResult(provider(), ctx, repoPath(a),
                   {"cherry-pick", flag(a, "no_commit") ? "--no-commit" : "--no-edit", *sha});
}

std::string cherryPickHandler::Preview(const base::Context&, const Json& a) {
  if (flag(a, "abort")) return fmt::format("Will abort the current cherry-pick in {}", repoPath(a));
  if (flag(a, "continue_cherry_pick")) {
    return fmt::format("Will continue the current cherry-pick in {}", repoPath(a));
  }
  return fmt::format("Will cherry-pick commit '{}' in {}", strArg(a, "sha"), repoPath(a));
}

}  // namespace

void registerMergeTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_merge",
       .Description = "Merge a branch into the current branch.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", prop("string", "Branch to merge into current branch")},
            {"no_ff", prop("boolean", "Create a merge commit even for fast-forward merges "
                                      "(default: false)")},
            {"ff_only", prop("boolean", "Only allow fast-forward merges; abort if not possible "
                                        "(default: false)")},
            {"squash", prop("boolean", "Squash all commits into a single set of changes without "
                                       "creating a merge commit (default: false)")},
            {"message", prop("string", "Custom merge commit message")},
            {"abort", prop("boolean", "Abort the current in-progress merge (default: false)")}}),
       .Destructive = true},
      std::make_shared<mergeHandler>(&p));
  p.RegisterTool(
      {.Name = "git_rebase",
       .Description =
           "Rebase the current branch onto another branch. Interactive mode is NOT supported.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", prop("string", "Branch to rebase onto")},
            {"onto", prop("string", "Rebase onto a specific commit or branch (--onto). Used with "
                                    "branch to set the upstream fork point.")},
            {"abort", prop("boolean", "Abort the current in-progress rebase and restore the "
                                      "original branch (default: false)")},
            {"continue_rebase",
             prop("boolean", "Continue the rebase after resolving conflicts (default: false)")},
            {"skip",
             prop("boolean", "Skip the current patch and continue the rebase (default: false)")}}),
       .Destructive = true},
      std::make_shared<rebaseHandler>(&p));
  p.RegisterTool(
      {.Name = "git_cherry_pick",
       .Description = "Apply the changes from a specific commit onto the current branch.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"sha", prop("string", "Commit SHA to cherry-pick")},
            {"no_commit", prop("boolean", "Apply changes without creating a commit (--no-commit) "
                                          "(default: false)")},
            {"abort", prop("boolean", "Abort the current in-progress cherry-pick (default: false)")},
            {"continue_cherry_pick",
             prop("boolean",
                  "Continue the cherry-pick after resolving conflicts (default: false)")}}),
       .Destructive = true},
      std::make_shared<cherryPickHandler>(&p));
}

}  // namespace kestrova::embedded::git
