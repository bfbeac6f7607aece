// Status, log and diff: read-only views of the working tree and history.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(statusHandler);
KESTROVA_GIT_HANDLER(logHandler);
KESTROVA_GIT_HANDLER(diffHandler);

base::Result<CallToolResult> statusHandler::Execute(const base::Context& ctx, const Json& a) {
  return gitResult(provider(), ctx, repoPath(a),
                   {"status", flag(a, "short") ? "--short" : "--porcelain=v2", "--branch"});
}

std::string statusHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will show git status in {}", repoPath(a));
}

base::Result<CallToolResult> logHandler::Execute(const base::Context& ctx, const Json& a) {
  auto branch = optString(a, "branch");
  if (auto r = refuseDash("branch", branch)) return *r;
  std::vector<std::string> args = {"log",
                                   fmt::format("--max-count={}", number(a, "max_count").value_or(20)),
                                   "--format=" + optString(a, "format").value_or("oneline")};
  if (flag(a, "all")) args.push_back("--all");
  if (flag(a, "graph")) args.push_back("--graph");
  for (const char* key : {"author", "since", "until", "grep"}) {
    if (auto v = optString(a, key)) args.push_back(fmt::format("--{}={}", key, *v));
  }
  if (auto v = optString(a, "diff_filter")) args.push_back("--diff-filter=" + *v);
  if (branch) args.push_back(*branch);
  if (auto path = optString(a, "path")) args.insert(args.end(), {"--", *path});
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string logHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will show git log in {}", repoPath(a));
}

base::Result<CallToolResult> diffHandler::Execute(const base::Context& ctx, const Json& a) {
  auto ref = optString(a, "ref");
  auto ref2 = ref ? optString(a, "ref2") : std::nullopt;
  if (auto r = refuseDash("ref", ref)) return *r;
  if (auto r = refuseDash("ref2", ref2)) return *r;
  std::vector<std::string> args = {"diff"};
  if (flag(a, "staged")) args.push_back("--staged");
  if (flag(a, "name_only")) args.push_back("--name-only");
  if (flag(a, "stat")) args.push_back("--stat");
  if (ref) args.push_back(*ref);
  if (ref2) args.push_back(*ref2);
  if (auto path = optString(a, "path")) args.insert(args.end(), {"--", *path});
  RunOutcome o = runGit(provider(), ctx, repoPath(a), args);
  if (o.error) return mcp::ErrorResult(o.err.empty() ? o.error->Message() : o.err);
  return mcp::TextResult(o.out.empty() ? "No differences found." : o.out);
}

std::string diffHandler::Preview(const base::Context&, const Json& a) {
  std::string s = "Will show git diff";
  if (flag(a, "staged")) s += " (staged)";
  if (flag(a, "name_only")) s += " (names only)";
  if (flag(a, "stat")) s += " (stat)";
  return s + " in " + repoPath(a);
}

}  // namespace

void registerStatusTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_status",
       .Description =
           "Show the working tree status including staged, unstaged, and untracked files.",
       .InputSchema =
           objectSchema({{"repo_path", repoPathProp()},
                         {"short", prop("boolean", "Show status in short format (default: false)")}}),
       .ReadOnly = true},
      std::make_shared<statusHandler>(&p));
  p.RegisterTool(
      {.Name = "git_log",
       .Description =
           "Show commit log. Returns recent commits with hash, author, date, and message.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"max_count", prop("integer", "Maximum number of commits to show (default: 20)")},
            {"branch", prop("string", "Branch or ref to show log for (default: current branch)")},
            {"path", prop("string", "Show only commits affecting this file path")},
            {"format", prop("string", "Output format: 'oneline', 'short', 'medium', 'full' "
                                      "(default: 'oneline')")},
            {"author",
             prop("string", "Filter commits to those by a specific author (pattern match)")},
            {"since",
             prop("string", "Show commits after a date (e.g. '2024-01-01', '2 weeks ago')")},
            {"until",
             prop("string", "Show commits before a date (e.g. '2024-12-31', 'yesterday')")},
            {"grep", prop("string", "Filter commits whose message matches a pattern")},
            {"all", prop("boolean", "Show commits from all branches and refs (default: false)")},
            {"graph",
             prop("boolean", "Draw a text-based graph of the branch structure (default: false)")},
            {"diff_filter", prop("string", "Filter by change type: 'A' (added), 'D' (deleted), "
                                           "'M' (modified), 'R' (renamed)")}}),
       .ReadOnly = true},
      std::make_shared<logHandler>(&p));
  p.RegisterTool(
      {.Name = "git_diff",
       .Description = "Show changes between commits, staging area, and working tree.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"staged",
             prop("boolean", "Show staged changes (--staged). Default: false (shows unstaged).")},
            {"ref", prop("string", "Compare against a specific ref (commit, branch, tag)")},
            {"ref2", prop("string", "Second ref for comparing two refs (git diff ref ref2)")},
            {"path", prop("string", "Limit diff to a specific file or directory path")},
            {"name_only", prop("boolean", "Show only names of changed files (default: false)")},
            {"stat", prop("boolean",
                          "Show a diffstat summary instead of the full patch (default: false)")}}),
       .ReadOnly = true},
      std::make_shared<diffHandler>(&p));
}

}  // namespace kestrova::embedded::git
