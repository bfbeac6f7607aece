// Remote synchronisation: fetch, pull, push.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(fetchHandler);
KESTROVA_GIT_HANDLER(pullHandler);
KESTROVA_GIT_HANDLER(pushHandler);

// Appends the remote and, only after a remote, the branch; refuses either
// when it begins with "-".
std::optional<CallToolResult> appendTarget(std::vector<std::string>& args,
                                           const std::optional<std::string>& remote,
                                           const std::optional<std::string>& branch) {
  if (!remote) return std::nullopt;
  if (auto r = refuseDash("remote", remote)) return r;
  if (auto r = refuseDash("branch", branch)) return r;
  args.push_back(*remote);
  if (branch) args.push_back(*branch);
  return std::nullopt;
}

void appendDepth(std::vector<std::string>& args, const Json& a) {
  if (auto depth = number(a, "depth"); depth && *depth > 0) {
    args.insert(args.end(), {"--depth", std::to_string(*depth)});
  }
}

base::Result<CallToolResult> fetchHandler::Execute(const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"fetch"};
  if (flag(a, "all")) args.push_back("--all");
  if (flag(a, "prune")) args.push_back("--prune");
  if (flag(a, "tags")) args.push_back("--tags");
  appendDepth(args, a);
  if (auto r = appendTarget(args, optString(a, "remote"), optString(a, "branch"))) return *r;
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string fetchHandler::Preview(const base::Context&, const Json& a) {
  if (flag(a, "all")) return fmt::format("Will fetch from all remotes in {}", repoPath(a));
  return fmt::format("Will fetch from '{}' in {}", optString(a, "remote").value_or("origin"),
                     repoPath(a));
}

base::Result<CallToolResult> pullHandler::Execute(const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"pull"};
  if (flag(a, "rebase")) args.push_back("--rebase");
  if (flag(a, "ff_only")) args.push_back("--ff-only");
  if (flag(a, "no_ff")) args.push_back("--no-ff");
  if (flag(a, "tags")) args.push_back("--tags");
  appendDepth(args, a);
  if (auto r = appendTarget(args, optString(a, "remote"), optString(a, "branch"))) return *r;
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string pullHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will pull from '{}'{} in {}", optString(a, "remote").value_or("origin"),
                     flag(a, "rebase") ? " with rebase" : "", repoPath(a));
}

base::Result<CallToolResult> pushHandler::Execute(const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"push"};
  if (flag(a, "force_with_lease")) {
    args.push_back("--force-with-lease");
  } else if (flag(a, "force")) {
    args.push_back("--force");
  }
  if (flag(a, "set_upstream")) args.push_back("-u");
  if (flag(a, "tags")) args.push_back("--tags");
  if (flag(a, "delete")) args.push_back("--delete");
  if (flag(a, "all")) args.push_back("--all");
  auto branch = optString(a, "branch");
  auto remote = optString(a, "remote");
  // A branch needs a remote before it on git's command line; use the one the
  // preview promised rather than silently pushing something else.
  if (branch && !remote) remote = "origin";
  if (auto r = appendTarget(args, remote, branch)) return *r;
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string pushHandler::Preview(const base::Context&, const Json& a) {
  std::string s = fmt::format(fmt::runtime(flag(a, "delete") ? "Will delete '{}' from '{}'"
                                                                : "Will push '{}' to '{}'"),
                              optString(a, "branch").value_or("current"),
                              optString(a, "remote").value_or("origin"));
  if (flag(a, "force_with_lease")) {
    s += " (force-with-lease)";
  } else if (flag(a, "force")) {
    s += " (force)";
  }
  return s + " in " + repoPath(a);
}

}  // namespace

void registerRemoteTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_fetch",
       .Description = "Download objects and refs from a remote repository.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"remote", prop("string", "Remote name (default: origin)")},
            {"branch", prop("string", "Specific branch to fetch")},
            {"all", prop("boolean", "Fetch from all remotes (default: false)")},
            {"prune", prop("boolean", "Remove remote-tracking refs that no longer exist on the "
                                      "remote (default: false)")},
            {"tags", prop("boolean", "Fetch all tags from the remote (default: false)")},
            {"depth", prop("integer", "Limit fetching to the given number of commits from the "
                                      "tip of each branch")}})},
      std::make_shared<fetchHandler>(&p));
  p.RegisterTool(
      {.Name = "git_pull",
       .Description = "Fetch from and integrate with a remote branch.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"remote", prop("string", "Remote name (default: origin)")},
            {"branch", prop("string", "Remote branch to pull from")},
            {"rebase", prop("boolean", "Rebase the current branch on top of the upstream branch "
                                       "instead of merging (default: false)")},
            {"ff_only", prop("boolean", "Only allow fast-forward merges; abort if not possible "
                                        "(default: false)")},
            {"no_ff", prop("boolean", "Create a merge commit even for fast-forward merges "
                                      "(default: false)")},
            {"tags", prop("boolean", "Fetch all tags from the remote (default: false)")},
            {"depth",
             prop("integer", "Limit fetching to the given number of commits from the tip")}}),
       .Destructive = true},
      std::make_shared<pullHandler>(&p));
  p.RegisterTool(
      {.Name = "git_push",
       .Description = "Push local commits to a remote repository.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"remote", prop("string", "Remote name (default: origin)")},
            {"branch", prop("string", "Branch to push")},
            {"set_upstream",
             prop("boolean", "Set upstream tracking reference (-u) (default: false)")},
            {"force", prop("boolean", "Force push, overwriting remote refs (--force). Use "
                                      "force_with_lease for a safer alternative (default: false)")},
            {"force_with_lease",
             prop("boolean", "Force push only if the remote ref matches the expected value, "
                             "preventing overwrites of others' work (--force-with-lease) "
                             "(default: false)")},
            {"tags", prop("boolean", "Push all tags to the remote (default: false)")},
            {"delete",
             prop("boolean", "Delete the specified remote branch or tag (default: false)")},
            {"all", prop("boolean", "Push all branches (default: false)")}}),
       .Destructive = true},
      std::make_shared<pushHandler>(&p));
}

}  // namespace kestrova::embedded::git
