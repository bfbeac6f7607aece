// Commit tools: add, restore, commit, revert, clean, reset.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::git {
namespace {

// Returns the refusal for the first name that begins with "-", or nullopt when the list is empty
// or every name passes. add, restore and commit put these names on git's command line without a
// "--" before them, so a file given as "-A" would otherwise be read as an option.
std::optional<CallToolResult> refuseDashFiles(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (auto r = refuseDash("files", f)) return r;
  }
  return std::nullopt;
}

// The three ways of staging exclude each other, and the first that applies wins: all, then update,
// then files. With all or update set, files is neither checked nor passed to git.
CallToolResult add(const GitProvider& p, const base::Context& ctx, const Json& a) {
  if (Flag(a, "all")) return gitResult(p, ctx, repoPath(a), {"add", "-A"});
  if (Flag(a, "update")) return gitResult(p, ctx, repoPath(a), {"add", "-u"});
  std::vector<std::string> files = StringList(a, "files");
  if (files.empty()) {
    return ErrorResult("either files, all=true, or update=true is required");
  }
  if (auto r = refuseDashFiles(files)) return *r;
  // The verb goes in front only after the empty check and the dash check, so both see just the
  // caller's names. {"a.cc", "b.cc"} becomes {"add", "a.cc", "b.cc"}, which is the whole argument
  // list for git.
  files.insert(files.begin(), "add");
  return gitResult(p, ctx, repoPath(a), files);
}

// Tests the flags in the same order as add, so the text shown names the branch that will run. A
// change to the precedence in one must be made in the other.
std::string addPreview(const Json& a) {
  if (Flag(a, "all")) return fmt::format("Will stage all changes in {}", repoPath(a));
  if (Flag(a, "update")) {
    return fmt::format("Will stage modified and deleted tracked files in {}", repoPath(a));
  }
  return fmt::format("Will stage {} in {}", ListText(StringList(a, "files")), repoPath(a));
}

// Without staged, git rewrites the files in the working tree, from the index unless source names a
// commit. With staged, it resets their index entries instead, from HEAD by default. "restore" has
// to stay the first argument, because runGit looks at args[0] to decide whether the working tree
// needs its extra check.
CallToolResult restore(const GitProvider& p, const base::Context& ctx, const Json& a) {
  std::vector<std::string> files = StringList(a, "files");
  if (files.empty()) return ErrorResult("files is required");
  if (auto r = refuseDashFiles(files)) return *r;
  std::vector<std::string> args = {"restore"};
  // The source is a separate argument right after --source, so git takes it as that option's
  // value.
  if (auto source = OptionalString(a, "source")) args.insert(args.end(), {"--source", *source});
  if (Flag(a, "staged")) args.push_back("--staged");
  args.insert(args.end(), files.begin(), files.end());
  return gitResult(p, ctx, repoPath(a), args);
}

std::string restorePreview(const Json& a) {
  return fmt::format("Will {} {} in {}", Flag(a, "staged") ? "unstage" : "restore",
                     ListText(StringList(a, "files")), repoPath(a));
}

// Runs git once or twice: an optional "add" for files, then the commit. Each run goes through
// runGit's checks and has its own time limit. The commit is not limited to files, so whatever was
// already in the index goes in too.
CallToolResult commit(const GitProvider& p, const base::Context& ctx, const Json& a) {
  // The message is read before anything is staged, so a call without one doesn't touch the index.
  ASSIGN_OR_REFUSE(std::string message, RequireString(a, "message"));
  std::vector<std::string> files = StringList(a, "files");
  if (auto r = refuseDashFiles(files)) return *r;
  if (!files.empty()) {
    files.insert(files.begin(), "add");
    // This calls runGit and not gitResult because the outcome decides whether to go on. If the
    // later commit fails, for instance in a hook, the files stay staged, as nothing here takes
    // them out again.
    RunOutcome staged = runGit(p, ctx, repoPath(a), files);
    if (staged.error) {
      // err is empty when runGit refuses before starting git's "add", for example for a folder
      // that isn't a repository; the reason is then only in the error's own message.
      return ErrorResult("staging failed: " +
                         (staged.err.empty() ? staged.error->Message() : staged.err));
    }
  }
  std::vector<std::string> args = {"commit"};
  if (Flag(a, "amend")) args.push_back("--amend");
  if (Flag(a, "all")) args.push_back("-a");
  if (Flag(a, "allow_empty")) args.push_back("--allow-empty");
  // The message is one argument of its own after -m and no shell is involved, so spaces, quotes or
  // a leading "-" in it need no escaping.
  args.insert(args.end(), {"-m", message});
  return gitResult(p, ctx, repoPath(a), args);
}

std::string commitPreview(const Json& a) {
  std::string verb = Flag(a, "amend") ? "amend the previous commit into a commit" : "commit";
  std::string message = base::Quote(StringArg(a, "message"));
  std::vector<std::string> files = StringList(a, "files");
  if (!files.empty()) {
    return fmt::format("Will stage {} and {} with message {} in {}", ListText(files), verb, message,
                       repoPath(a));
  }
  return fmt::format("Will {} staged changes with message {} in {}", verb, message, repoPath(a));
}

// One of --no-commit and --no-edit is always passed; --no-edit keeps git from opening an editor
// for the message.
CallToolResult revert(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string sha, RequireString(a, "sha"));
  // sha is the last argument with no "--" before it, so a value such as "--abort" would act as an
  // option of revert.
  if (auto r = refuseDash("sha", sha)) return *r;
  return gitResult(p, ctx, repoPath(a),
                   {"revert", Flag(a, "no_commit") ? "--no-commit" : "--no-edit", sha});
}

std::string revertPreview(const Json& a) {
  return fmt::format("Will revert commit '{}' in {}", StringArg(a, "sha"), repoPath(a));
}

// Deletes only when force is set; a missing or false flag gives --dry-run, which just lists. The
// path needs no dash check because it follows "--".
CallToolResult clean(const GitProvider& p, const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"clean", Flag(a, "force") ? "-f" : "--dry-run"};
  if (Flag(a, "directories")) args.push_back("-d");
  if (Flag(a, "ignored")) args.push_back("-x");
  if (auto path = OptionalString(a, "path")) args.insert(args.end(), {"--", *path});
  return gitResult(p, ctx, repoPath(a), args);
}

std::string cleanPreview(const Json& a) {
  // -d and -x widen what goes, so the user sees them before approving.
  std::string extra;
  if (Flag(a, "directories")) extra += " -d";
  if (Flag(a, "ignored")) extra += " -x";
  // With directories and ignored set, extra is " -d -x". The forced text drops the leading space
  // and gives "(-d -x)", while the dry-run text keeps it and gives "(dry-run -d -x)". The empty
  // test matters, since substr(1) on an empty string throws.
  if (Flag(a, "force")) {
    return fmt::format("Will remove untracked files{} in {}",
                       extra.empty() ? "" : " (" + extra.substr(1) + ")", repoPath(a));
  }
  return fmt::format("Will list untracked files that would be removed (dry-run{}) in {}", extra,
                     repoPath(a));
}

// With files, only their index entries are reset to ref and mode is ignored; without files, the
// current branch moves to ref in the given mode. ref is checked in both cases because it stands
// where git still accepts options, while files come after "--".
CallToolResult reset(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto ref = OptionalString(a, "ref");
  if (auto r = refuseDash("ref", ref)) return *r;
  std::vector<std::string> files = StringList(a, "files");
  if (!files.empty()) {
    std::vector<std::string> args = {"reset", ref.value_or("HEAD"), "--"};
    args.insert(args.end(), files.begin(), files.end());
    return gitResult(p, ctx, repoPath(a), args);
  }
  // With no arguments this runs {"reset", "--mixed", "HEAD"}; mode "hard" and ref "v1" give
  // {"reset", "--hard", "v1"}.
  return gitResult(
      p, ctx, repoPath(a),
      {"reset", "--" + OptionalString(a, "mode").value_or("mixed"), ref.value_or("HEAD")});
}

// Uses the same defaults as reset, "mixed" and "HEAD", and likewise tests files first. Keep the
// two in step, or the user approves something other than what runs.
std::string resetPreview(const Json& a) {
  std::vector<std::string> files = StringList(a, "files");
  if (!files.empty()) return fmt::format("Will reset {} in {}", ListText(files), repoPath(a));
  return fmt::format("Will {} reset to '{}' in {}", OptionalString(a, "mode").value_or("mixed"),
                     OptionalString(a, "ref").value_or("HEAD"), repoPath(a));
}

}  // namespace

// Called from GitProvider's constructor. Bind keeps a reference to p inside each Execute, so the
// provider must outlive the tools registered here.
void registerCommitTools(GitProvider& p) {
  // Each entry pairs an Execute with the Preview that reads the same arguments, so a new argument
  // usually needs a change in the schema and in both functions. Designated initializers must
  // follow the order in which ToolSpec declares its fields.
  std::vector<ToolSpec> tools = {
      {.Name = "git_add",
       .Description =
           "Stage files for commit. Pass specific files or use all=true to stage everything.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"files", StringArrayProp("Files to stage")},
            {"all", Prop("boolean", "Stage all changes including untracked (default: false)")},
            {"update", Prop("boolean",
                            "Stage modifications and deletions of tracked files only, "
                            "without adding untracked files (-u) (default: false)")}}),
       .Destructive = true,
       .Execute = Bind(p, add),
       .Preview = addPreview},
      {.Name = "git_restore",
       .Description = "Restore working tree files or unstage staged files.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"files", StringArrayProp("Files to restore")},
            {"staged", Prop("boolean",
                            "Unstage files (--staged) instead of restoring working "
                            "tree (default: false)")},
            {"source",
             Prop("string", "Restore files from a specific commit or branch (--source)")}},
           {"files"}),
       .Destructive = true,
       .Execute = Bind(p, restore),
       .Preview = restorePreview},
      {.Name = "git_commit",
       .Description = "Create a commit with the given message. Commits whatever is currently "
                      "staged. Pass files to auto-stage them first.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"message", Prop("string", "Commit message")},
            {"files", StringArrayProp("Files to stage before committing (optional \u2014 if "
                                      "omitted, commits staged changes)")},
            {"amend", Prop("boolean",
                           "Amend the previous commit instead of creating a new one "
                           "(default: false)")},
            {"all", Prop("boolean",
                         "Automatically stage all modified and deleted tracked files "
                         "before committing (-a) (default: false)")},
            {"allow_empty", Prop("boolean",
                                 "Allow creating a commit with no changes "
                                 "(--allow-empty) (default: false)")}},
           {"message"}),
       .Destructive = true,
       .Execute = Bind(p, commit),
       .Preview = commitPreview},
      {.Name = "git_revert",
       .Description = "Revert a commit by creating a new commit that undoes its changes.",
       .InputSchema =
           ObjectSchema({{"repo_path", repoPathProp()},
                         {"sha", Prop("string", "Commit SHA to revert")},
                         {"no_commit", Prop("boolean",
                                            "Stage the reversal without creating a commit "
                                            "(--no-commit) (default: false)")}},
                        {"sha"}),
       .Destructive = true,
       .Execute = Bind(p, revert),
       .Preview = revertPreview},
      {.Name = "git_clean",
       .Description = "Remove untracked files from the working tree. Requires force=true to "
                      "actually delete; otherwise runs a dry-run listing what would be removed.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"directories",
             Prop("boolean", "Also remove untracked directories (-d) (default: false)")},
            {"ignored", Prop("boolean", "Also remove ignored files (-x) (default: false)")},
            {"force", Prop("boolean",
                           "Actually delete files. If false, performs a dry-run "
                           "(--dry-run) (default: false)")},
            {"path", Prop("string", "Limit clean to a specific directory path")}}),
       .Destructive = true,
       .Execute = Bind(p, clean),
       .Preview = cleanPreview},
      {.Name = "git_reset",
       .Description = "Reset the current HEAD to a specified state.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"mode", Prop("string", "Reset mode: 'soft', 'mixed', or 'hard' (default: 'mixed')")},
            {"ref", Prop("string", "Target ref to reset to (default: HEAD)")},
            {"files", StringArrayProp("Reset specific files only (unstages them; mode is ignored "
                                      "when files are given)")}}),
       .Destructive = true,
       .Execute = Bind(p, reset),
       .Preview = resetPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
