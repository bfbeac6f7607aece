// Merge tools: merge, rebase, cherry-pick, with their abort, continue and
// skip modes.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

// Builds a git merge command from the JSON arguments and runs it in the chosen repository. The
// abort mode is tested first because it takes no branch; tested after the branch requirement, an
// abort call without a branch would be refused and the half-done merge would stay.
CallToolResult merge(const GitProvider& p, const base::Context& ctx, const Json& a) {
  if (Flag(a, "abort")) return gitResult(p, ctx, repoPath(a), {"merge", "--abort"});
  ASSIGN_OR_REFUSE(std::string branch, RequireString(a, "branch"));
  // The branch is a bare word on git's command line, so a value such as "--no-commit" would be
  // read as an option instead of a ref. The refusal comes before the command is built.
  if (auto r = refuseDash("branch", branch)) return *r;
  std::vector<std::string> args = {"merge"};
  // The three flags are passed on as given and are not checked against each other; git decides
  // what a combination means.
  if (Flag(a, "no_ff")) args.push_back("--no-ff");
  if (Flag(a, "ff_only")) args.push_back("--ff-only");
  if (Flag(a, "squash")) args.push_back("--squash");
  // The message follows -m as its own argument. For example, branch "dev" with no_ff and the
  // message "join" gives: merge --no-ff -m join dev.
  if (auto message = OptionalString(a, "message")) args.insert(args.end(), {"-m", *message});
  args.push_back(branch);
  return gitResult(p, ctx, repoPath(a), args);
}

// Tests abort first, as merge does, so the text names the mode that will run. It only returns a
// string and refuses nothing; a bad branch is turned down by merge itself.
std::string mergePreview(const Json& a) {
  if (Flag(a, "abort")) return fmt::format("Will abort the current merge in {}", repoPath(a));
  return fmt::format("Will merge '{}' into current branch in {}", StringArg(a, "branch"),
                     repoPath(a));
}

// The modes are tried in the order abort, continue, skip, and the first flag set wins: with abort
// and skip both true, only the abort runs. These three act on a rebase already in progress, so
// they return before a branch is asked for.
CallToolResult rebase(const GitProvider& p, const base::Context& ctx, const Json& a) {
  if (Flag(a, "abort")) return gitResult(p, ctx, repoPath(a), {"rebase", "--abort"});
  if (Flag(a, "continue_rebase")) {
    return gitResult(p, ctx, repoPath(a), {"rebase", "--continue"});
  }
  if (Flag(a, "skip")) return gitResult(p, ctx, repoPath(a), {"rebase", "--skip"});
  ASSIGN_OR_REFUSE(std::string branch, RequireString(a, "branch"));
  if (auto r = refuseDash("branch", branch)) return *r;
  std::vector<std::string> args = {"rebase"};
  // With onto, git replays onto that commit the work that branch does not contain, so branch stays
  // required as the upstream. For example, branch "dev" and onto "main" give: rebase --onto main
  // dev. Without onto, branch serves as both upstream and new base.
  if (auto onto = OptionalString(a, "onto")) args.insert(args.end(), {"--onto", *onto});
  args.push_back(branch);
  return gitResult(p, ctx, repoPath(a), args);
}

// Keep the order of these tests equal to the order in rebase; otherwise a call with two mode flags
// would announce one action and perform another.
std::string rebasePreview(const Json& a) {
  if (Flag(a, "abort")) return fmt::format("Will abort the current rebase in {}", repoPath(a));
  if (Flag(a, "continue_rebase")) {
    return fmt::format("Will continue the current rebase in {}", repoPath(a));
  }
  if (Flag(a, "skip"))
    return fmt::format("Will skip the current patch in rebase in {}", repoPath(a));
  return fmt::format("Will rebase current branch onto '{}' in {}", StringArg(a, "branch"),
                     repoPath(a));
}

// Abort wins over continue, and both return before sha is read, since git already knows which pick
// is in progress.
CallToolResult cherryPick(const GitProvider& p, const base::Context& ctx, const Json& a) {
  if (Flag(a, "abort")) {
    return gitResult(p, ctx, repoPath(a), {"cherry-pick", "--abort"});
  }
  if (Flag(a, "continue_cherry_pick")) {
    return gitResult(p, ctx, repoPath(a), {"cherry-pick", "--continue"});
  }
  ASSIGN_OR_REFUSE(std::string sha, RequireString(a, "sha"));
  if (auto r = refuseDash("sha", sha)) return *r;
  // Exactly one of the two options is passed. With --no-commit the change stays in the index and
  // working tree; otherwise --no-edit makes git commit with the message it has, without opening an
  // editor that nobody could answer.
  return gitResult(p, ctx, repoPath(a),
                   {"cherry-pick", Flag(a, "no_commit") ? "--no-commit" : "--no-edit", sha});
}

// Follows the same mode order as cherryPick: abort, then continue, then the pick itself.
std::string cherryPickPreview(const Json& a) {
  if (Flag(a, "abort")) return fmt::format("Will abort the current cherry-pick in {}", repoPath(a));
  if (Flag(a, "continue_cherry_pick")) {
    return fmt::format("Will continue the current cherry-pick in {}", repoPath(a));
  }
  return fmt::format("Will cherry-pick commit '{}' in {}", StringArg(a, "sha"), repoPath(a));
}

}  // namespace

void registerMergeTools(GitProvider& p) {
  // The schemas do not mark branch or sha as required, because the abort, continue and skip modes
  // work without them; the handlers check for them in the normal mode. C++ wants designated
  // initializers in the order the fields are declared, so a new field must go in its place.
  std::vector<ToolSpec> tools = {
      {.Name = "git_merge",
       .Description = "Merge a branch into the current branch.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", Prop("string", "Branch to merge into current branch")},
            {"no_ff", Prop("boolean",
                           "Create a merge commit even for fast-forward merges "
                           "(default: false)")},
            {"ff_only", Prop("boolean",
                             "Only allow fast-forward merges; abort if not possible "
                             "(default: false)")},
            {"squash", Prop("boolean",
                            "Squash all commits into a single set of changes without "
                            "creating a merge commit (default: false)")},
            {"message", Prop("string", "Custom merge commit message")},
            {"abort", Prop("boolean", "Abort the current in-progress merge (default: false)")}}),
       .Destructive = true,
       .Execute = Bind(p, merge),
       .Preview = mergePreview},
      {.Name = "git_rebase",
       .Description =
           "Rebase the current branch onto another branch. Interactive mode is NOT supported.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"branch", Prop("string", "Branch to rebase onto")},
            {"onto", Prop("string",
                          "Rebase onto a specific commit or branch (--onto). Used with "
                          "branch to set the upstream fork point.")},
            {"abort", Prop("boolean",
                           "Abort the current in-progress rebase and restore the "
                           "original branch (default: false)")},
            {"continue_rebase",
             Prop("boolean", "Continue the rebase after resolving conflicts (default: false)")},
            {"skip",
             Prop("boolean", "Skip the current patch and continue the rebase (default: false)")}}),
       .Destructive = true,
       .Execute = Bind(p, rebase),
       .Preview = rebasePreview},
      {.Name = "git_cherry_pick",
       .Description = "Apply the changes from a specific commit onto the current branch.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"sha", Prop("string", "Commit SHA to cherry-pick")},
            {"no_commit", Prop("boolean",
                               "Apply changes without creating a commit (--no-commit) "
                               "(default: false)")},
            {"abort",
             Prop("boolean", "Abort the current in-progress cherry-pick (default: false)")},
            {"continue_cherry_pick",
             Prop("boolean",
                  "Continue the cherry-pick after resolving conflicts (default: false)")}}),
       .Destructive = true,
       .Execute = Bind(p, cherryPick),
       .Preview = cherryPickPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
