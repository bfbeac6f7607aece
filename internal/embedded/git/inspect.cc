// Inspection tools: show, blame, reflog.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(showHandler);
KESTROVA_GIT_HANDLER(blameHandler);
KESTROVA_GIT_HANDLER(reflogHandler);

base::Result<CallToolResult> showHandler::Execute(const base::Context& ctx, const Json& a) {
  auto ref = optString(a, "ref");
  if (auto r = refuseDash("ref", ref)) return *r;
  std::vector<std::string> args = {"show"};
  if (flag(a, "stat")) args.push_back("--stat");
  if (flag(a, "name_only")) args.push_back("--name-only");
  if (auto format = optString(a, "format")) args.push_back("--format=" + *format);
  args.push_back(ref.value_or("HEAD"));
  if (auto path = optString(a, "path")) args.insert(args.end(), {"--", *path});
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string showHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will show '{}' in {}", optString(a, "ref").value_or("HEAD"), repoPath(a));
}

base::Result<CallToolResult> blameHandler::Execute(const base::Context& ctx, const Json& a) {
  auto path = requireString(a, "path");
  if (!path) return mcp::ErrorResult(path.error().Message());
  auto rev = optString(a, "rev");
  if (auto r = refuseDash("rev", rev)) return *r;
  std::vector<std::string> args = {"blame"};
  if (auto start = number(a, "line_start"); start && *start > 0) {
    args.push_back(fmt::format("-L{},{}", *start, number(a, "line_end").value_or(*start)));
  }
  if (rev) args.push_back(*rev);
  args.insert(args.end(), {"--", *path});
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string blameHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will blame '{}' in {}", strArg(a, "path"), repoPath(a));
}

base::Result<CallToolResult> reflogHandler::Execute(const base::Context& ctx, const Json& a) {
  auto ref = optString(a, "ref");
  if (auto r = refuseDash("ref", ref)) return *r;
  std::vector<std::string> args = {
      "reflog", "show", fmt::format("--max-count={}", number(a, "max_count").value_or(30))};
  if (ref) args.push_back(*ref);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string reflogHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will show reflog for '{}' in {}", optString(a, "ref").value_or("HEAD"),
                     repoPath(a));
}

}  // namespace

void registerInspectTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_show",
       .Description =
           "Show the details of a commit, tag, or object \u2014 including the log message and diff.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"ref", prop("string", "Commit SHA, tag, branch, or object to show (default: HEAD)")},
            {"path", prop("string", "Limit the shown diff to a specific file or directory path")},
            {"stat", prop("boolean",
                          "Show a diffstat summary instead of the full patch (default: false)")},
            {"format", prop("string", "Pretty-print format string (e.g. '%H %s', 'fuller')")},
            {"name_only",
             prop("boolean", "Show only the names of changed files (default: false)")}})},
      std::make_shared<showHandler>(&p));
  p.RegisterTool(
      {.Name = "git_blame",
       .Description = "Show what revision and author last modified each line of a file.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"path", prop("string", "File to blame")},
            {"rev", prop("string", "Revision to blame at (default: working tree / HEAD)")},
            {"line_start", prop("integer", "Start line for range blame (-L start,end)")},
            {"line_end", prop("integer", "End line for range blame (-L start,end)")}},
           {"path"}),
       .ReadOnly = true},
      std::make_shared<blameHandler>(&p));
  p.RegisterTool(
      {.Name = "git_reflog",
       .Description = "Show the reference log \u2014 the history of where HEAD and branch tips "
                      "have pointed. Useful for recovering lost commits.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"ref", prop("string", "Ref to show the reflog for (default: HEAD)")},
            {"max_count", prop("integer", "Maximum number of entries to show (default: 30)")}}),
       .ReadOnly = true},
      std::make_shared<reflogHandler>(&p));
}

}  // namespace kestrova::embedded::git
