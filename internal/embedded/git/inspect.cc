// Inspection tools: show, blame, reflog.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

// Builds the argument list in the order git parses it: options first, then the revision, then "--"
// and the path. With ref "v1.0", stat true and path "src" the list is show --stat v1.0 -- src;
// with none of them it is show HEAD.
CallToolResult show(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto ref = OptionalString(a, "ref");
  // The ref lands where git still reads options, so a value such as "--stat" would act as a flag.
  // It has to be refused before the list is built and run.
  if (auto r = refuseDash("ref", ref)) return *r;
  std::vector<std::string> args = {"show"};
  if (Flag(a, "stat")) args.push_back("--stat");
  if (Flag(a, "name_only")) args.push_back("--name-only");
  // Option and value share one list element, so a format with spaces ("%H %s") or a leading dash
  // stays the value of --format.
  if (auto format = OptionalString(a, "format")) args.push_back("--format=" + *format);
  args.push_back(ref.value_or("HEAD"));
  // Behind "--" git reads only paths, so a path that starts with a dash or is spelled like a
  // branch needs no refusal.
  if (auto path = OptionalString(a, "path")) args.insert(args.end(), {"--", *path});
  return gitResult(p, ctx, repoPath(a), args);
}

// Repeats the HEAD fallback of show, so a change to that default has to be made in both places.
std::string showPreview(const Json& a) {
  return fmt::format("Will show '{}' in {}", OptionalString(a, "ref").value_or("HEAD"),
                     repoPath(a));
}

CallToolResult blame(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string path, RequireString(a, "path"));
  auto rev = OptionalString(a, "rev");
  if (auto r = refuseDash("rev", rev)) return *r;
  std::vector<std::string> args = {"blame"};
  // A start that is absent, zero or negative drops the range, and the whole file is blamed even if
  // line_end is given. A start of 10 without an end gives -L10,10, a single line.
  if (auto start = Integer(a, "line_start"); start && *start > 0) {
    args.push_back(fmt::format("-L{},{}", *start, Integer(a, "line_end").value_or(*start)));
  }
  if (rev) args.push_back(*rev);
  args.insert(args.end(), {"--", path});
  return gitResult(p, ctx, repoPath(a), args);
}

std::string blamePreview(const Json& a) {
  return fmt::format("Will blame '{}' in {}", StringArg(a, "path"), repoPath(a));
}

CallToolResult reflog(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto ref = OptionalString(a, "ref");
  if (auto r = refuseDash("ref", ref)) return *r;
  // The explicit "show" keeps a ref called "expire" or "delete" from being read as a reflog
  // subcommand.
  std::vector<std::string> args = {
      "reflog", "show", fmt::format("--max-count={}", Integer(a, "max_count").value_or(30))};
  if (ref) args.push_back(*ref);
  return gitResult(p, ctx, repoPath(a), args);
}

// Writes HEAD for an absent ref although reflog then passes none, because git itself falls back to
// HEAD there.
std::string reflogPreview(const Json& a) {
  return fmt::format("Will show reflog for '{}' in {}", OptionalString(a, "ref").value_or("HEAD"),
                     repoPath(a));
}

}  // namespace

// The property names in each schema must match the strings its function and preview look up, or an
// argument would be ignored.
void registerInspectTools(GitProvider& p) {
  std::vector<ToolSpec> tools = {
      {.Name = "git_show",
       .Description = "Show the details of a commit, tag, or object \u2014 including the log "
                      "message and diff.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"ref", Prop("string", "Commit SHA, tag, branch, or object to show (default: HEAD)")},
            {"path", Prop("string", "Limit the shown diff to a specific file or directory path")},
            {"stat",
             Prop("boolean", "Show a diffstat summary instead of the full patch (default: false)")},
            {"format", Prop("string", "Pretty-print format string (e.g. '%H %s', 'fuller')")},
            {"name_only",
             Prop("boolean", "Show only the names of changed files (default: false)")}}),
       .Execute = Bind(p, show),
       .Preview = showPreview},
      {.Name = "git_blame",
       .Description = "Show what revision and author last modified each line of a file.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"path", Prop("string", "File to blame")},
            {"rev", Prop("string", "Revision to blame at (default: working tree / HEAD)")},
            {"line_start", Prop("integer", "Start line for range blame (-L start,end)")},
            {"line_end", Prop("integer", "End line for range blame (-L start,end)")}},
           {"path"}),
       .ReadOnly = true,
       .Execute = Bind(p, blame),
       .Preview = blamePreview},
      {.Name = "git_reflog",
       .Description = "Show the reference log \u2014 the history of where HEAD and branch tips "
                      "have pointed. Useful for recovering lost commits.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"ref", Prop("string", "Ref to show the reflog for (default: HEAD)")},
            {"max_count", Prop("integer", "Maximum number of entries to show (default: 30)")}}),
       .ReadOnly = true,
       .Execute = Bind(p, reflog),
       .Preview = reflogPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
