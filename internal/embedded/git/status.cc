// Status, log and diff: read-only views of the working tree and history.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

// Without short, the porcelain v2 format is used, whose layout git keeps stable for programs to
// parse. The --branch option adds the branch and its upstream in either format.
CallToolResult status(const GitProvider& p, const base::Context& ctx, const Json& a) {
  return gitResult(p, ctx, repoPath(a),
                   {"status", Flag(a, "short") ? "--short" : "--porcelain=v2", "--branch"});
}

std::string statusPreview(const Json& a) {
  return fmt::format("Will show git status in {}", repoPath(a));
}

// Builds the command in a fixed order: options, then the ref, then "--" and the path. Only the ref
// is a bare word that could pass for an option, so it alone gets the dash check.
CallToolResult log(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto branch = OptionalString(a, "branch");
  if (auto r = refuseDash("branch", branch)) return *r;
  // With no arguments this gives: log --max-count=20 --format=oneline. The count keeps a long
  // history from filling the answer; zero shows no commits, and git reads a negative count as no
  // limit.
  std::vector<std::string> args = {
      "log", fmt::format("--max-count={}", Integer(a, "max_count").value_or(20)),
      "--format=" + OptionalString(a, "format").value_or("oneline")};
  if (Flag(a, "all")) args.push_back("--all");
  if (Flag(a, "graph")) args.push_back("--graph");
  // Each key here is also the name of git's option, so since "yesterday" becomes
  // --since=yesterday. A key can join this list only if the two names are the same. The "=" keeps
  // a value with a leading dash inside its option.
  for (const char* key : {"author", "since", "until", "grep"}) {
    if (auto v = OptionalString(a, key)) args.push_back(fmt::format("--{}={}", key, *v));
  }
  // Handled apart from the loop because the argument has an underscore where git's option has a
  // hyphen.
  if (auto v = OptionalString(a, "diff_filter")) args.push_back("--diff-filter=" + *v);
  if (branch) args.push_back(*branch);
  // After "--" git takes the word as a path even if it starts with a dash or is also the name of a
  // branch. The ref therefore has to be appended before it.
  if (auto path = OptionalString(a, "path")) args.insert(args.end(), {"--", *path});
  return gitResult(p, ctx, repoPath(a), args);
}

std::string logPreview(const Json& a) {
  return fmt::format("Will show git log in {}", repoPath(a));
}

// Which sides are compared depends on the refs given: none compares the working tree with the
// index, one compares the working tree with that ref, and two compare the refs with each other.
// With staged, the index takes the place of the working tree.
CallToolResult diff(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto ref = OptionalString(a, "ref");
  // A second ref counts only together with a first; alone it is ignored, as it would otherwise
  // slip into the first one's place and change what is compared.
  auto ref2 = ref ? OptionalString(a, "ref2") : std::nullopt;
  if (auto r = refuseDash("ref", ref)) return *r;
  if (auto r = refuseDash("ref2", ref2)) return *r;
  std::vector<std::string> args = {"diff"};
  if (Flag(a, "staged")) args.push_back("--staged");
  if (Flag(a, "name_only")) args.push_back("--name-only");
  if (Flag(a, "stat")) args.push_back("--stat");
  if (ref) args.push_back(*ref);
  if (ref2) args.push_back(*ref2);
  if (auto path = OptionalString(a, "path")) args.insert(args.end(), {"--", *path});
  // Runs git directly and shapes the result here, because an empty diff is a normal outcome that
  // needs a text of its own.
  RunOutcome o = runGit(p, ctx, repoPath(a), args);
  // What git wrote about the failure is preferred; the general error message is used only when git
  // wrote nothing, for instance if it never started.
  if (o.error) return ErrorResult(o.err.empty() ? o.error->Message() : o.err);
  return mcp::TextResult(o.out.empty() ? "No differences found." : o.out);
}

// Collects the output flags in the text but not the refs or the path.
std::string diffPreview(const Json& a) {
  std::string s = "Will show git diff";
  if (Flag(a, "staged")) s += " (staged)";
  if (Flag(a, "name_only")) s += " (names only)";
  if (Flag(a, "stat")) s += " (stat)";
  return s + " in " + repoPath(a);
}

}  // namespace

void registerStatusTools(GitProvider& p) {
  // These three are marked ReadOnly, so a tool added here that changes the repository must not
  // copy that field. No argument is required: called with none, each reports on the current state
  // with its defaults.
  std::vector<ToolSpec> tools = {
      {.Name = "git_status",
       .Description =
           "Show the working tree status including staged, unstaged, and untracked files.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"short", Prop("boolean", "Show status in short format (default: false)")}}),
       .ReadOnly = true,
       .Execute = Bind(p, status),
       .Preview = statusPreview},
      {.Name = "git_log",
       .Description =
           "Show commit log. Returns recent commits with hash, author, date, and message.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"max_count", Prop("integer", "Maximum number of commits to show (default: 20)")},
            {"branch", Prop("string", "Branch or ref to show log for (default: current branch)")},
            {"path", Prop("string", "Show only commits affecting this file path")},
            {"format", Prop("string",
                            "Output format: 'oneline', 'short', 'medium', 'full' "
                            "(default: 'oneline')")},
            {"author",
             Prop("string", "Filter commits to those by a specific author (pattern match)")},
            {"since",
             Prop("string", "Show commits after a date (e.g. '2024-01-01', '2 weeks ago')")},
            {"until",
             Prop("string", "Show commits before a date (e.g. '2024-12-31', 'yesterday')")},
            {"grep", Prop("string", "Filter commits whose message matches a pattern")},
            {"all", Prop("boolean", "Show commits from all branches and refs (default: false)")},
            {"graph",
             Prop("boolean", "Draw a text-based graph of the branch structure (default: false)")},
            {"diff_filter", Prop("string",
                                 "Filter by change type: 'A' (added), 'D' (deleted), "
                                 "'M' (modified), 'R' (renamed)")}}),
       .ReadOnly = true,
       .Execute = Bind(p, log),
       .Preview = logPreview},
      {.Name = "git_diff",
       .Description = "Show changes between commits, staging area, and working tree.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"staged",
             Prop("boolean", "Show staged changes (--staged). Default: false (shows unstaged).")},
            {"ref", Prop("string", "Compare against a specific ref (commit, branch, tag)")},
            {"ref2", Prop("string", "Second ref for comparing two refs (git diff ref ref2)")},
            {"path", Prop("string", "Limit diff to a specific file or directory path")},
            {"name_only", Prop("boolean", "Show only names of changed files (default: false)")},
            {"stat", Prop("boolean",
                          "Show a diffstat summary instead of the full patch (default: false)")}}),
       .ReadOnly = true,
       .Execute = Bind(p, diff),
       .Preview = diffPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
