// Commit tools: add, restore, commit, revert, clean, reset.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(addHandler);
KESTROVA_GIT_HANDLER(restoreHandler);
KESTROVA_GIT_HANDLER(commitHandler);
KESTROVA_GIT_HANDLER(revertHandler);
KESTROVA_GIT_HANDLER(cleanHandler);
KESTROVA_GIT_HANDLER(resetHandler);

std::optional<CallToolResult> refuseDashFiles(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (auto r = refuseDash("files", f)) return r;
  }
  return std::nullopt;
}

base::Result<CallToolResult> addHandler::Execute(const base::Context& ctx, const Json& a) {
  if (flag(a, "all")) return gitResult(provider(), ctx, repoPath(a), {"add", "-A"});
  if (flag(a, "update")) return gitResult(provider(), ctx, repoPath(a), {"add", "-u"});
  std::vector<std::string> files = stringList(a, "files");
  if (files.empty()) {
    return mcp::ErrorResult("either files, all=true, or update=true is required");
  }
  if (auto r = refuseDashFiles(files)) return *r;
  files.insert(files.begin(), "add");
  return gitResult(provider(), ctx, repoPath(a), files);
}

std::string addHandler::Preview(const base::Context&, const Json& a) {
  if (flag(a, "all")) return fmt::format("Will stage all changes in {}", repoPath(a));
  if (flag(a, "update")) {
    return fmt::format("Will stage modified and deleted tracked files in {}", repoPath(a));
  }
  return fmt::format("Will stage {} in {}", listText(stringList(a, "files")), repoPath(a));
}

base::Result<CallToolResult> restoreHandler::Execute(const base::Context& ctx, const Json& a) {
  std::vector<std::string> files = stringList(a, "files");
  if (files.empty()) return mcp::ErrorResult("files is required");
  if (auto r = refuseDashFiles(files)) return *r;
  std::vector<std::string> args = {"restore"};
  if (auto source = optString(a, "source")) args.insert(args.end(), {"--source", *source});
  if (flag(a, "staged")) args.push_back("--staged");
  args.insert(args.end(), files.begin(), files.end());
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string restoreHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will {} {} in {}", flag(a, "staged") ? "unstage" : "restore",
                     listText(stringList(a, "files")), repoPath(a));
}

base::Result<CallToolResult> commitHandler::Execute(const base::Context& ctx, const Json& a) {
  auto message = requireString(a, "message");
  if (!message) return mcp::ErrorResult(message.error().Message());
  std::vector<std::string> files = stringList(a, "files");
  if (auto r = refuseDashFiles(files)) return *r;
  if (!files.empty()) {
    files.insert(files.begin(), "add");
    RunOutcome staged = runGit(provider(), ctx, repoPath(a), files);
    if (staged.error) {
      return mcp::ErrorResult(
          "staging failed: " + (staged.err.empty() ? staged.error->Message() : staged.err));
    }
  }
  std::vector<std::string> args = {"commit"};
  if (flag(a, "amend")) args.push_back("--amend");
  if (flag(a, "all")) args.push_back("-a");
  if (flag(a, "allow_empty")) args.push_back("--allow-empty");
  args.insert(args.end(), {"-m", *message});
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string commitHandler::Preview(const base::Context&, const Json& a) {
  std::string verb = flag(a, "amend") ? "amend the previous commit into a commit" : "commit";
  std::string message = base::Quote(strArg(a, "message"));
  std::vector<std::string> files = stringList(a, "files");
  if (!files.empty()) {
    return fmt::format("Will stage {} and {} with message {} in {}", listText(files), verb,
                       message, repoPath(a));
  }
  return fmt::format("Will {} staged changes with message {} in {}", verb, message, repoPath(a));
}

base::Result<CallToolResult> revertHandler::Execute(const base::Context& ctx, const Json& a) {
  auto sha = requireString(a, "sha");
  if (!sha) return mcp::ErrorResult(sha.error().Message());
  if (auto r = refuseDash("sha", *sha)) return *r;
  return gitResult(provider(), ctx, repoPath(a),
                   {"revert", flag(a, "no_commit") ? "--no-commit" : "--no-edit", *sha});
}

std::string revertHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will revert commit '{}' in {}", strArg(a, "sha"), repoPath(a));
}

base::Result<CallToolResult> cleanHandler::Execute(const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"clean", flag(a, "force") ? "-f" : "--dry-run"};
  if (flag(a, "directories")) args.push_back("-d");
  if (flag(a, "ignored")) args.push_back("-x");
  if (auto path = optString(a, "path")) args.insert(args.end(), {"--", *path});
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string cleanHandler::Preview(const base::Context&, const Json& a) {
  // -d and -x widen what goes, so the user sees them before approving.
  std::string extra;
  if (flag(a, "directories")) extra += " -d";
  if (flag(a, "ignored")) extra += " -x";
  if (flag(a, "force")) {
    return fmt::format("Will remove untracked files{} in {}",
                       extra.empty() ? "" : " (" + extra.substr(1) + ")", repoPath(a));
  }
  return fmt::format("Will list untracked files that would be removed (dry-run{}) in {}", extra,
                     repoPath(a));
}

base::Result<CallToolResult> resetHandler::Execute(const base::Context& ctx, const Json& a) {
  auto ref = optString(a, "ref");
  if (auto r = refuseDash("ref", ref)) return *r;
  std::vector<std::string> files = stringList(a, "files");
  if (!files.empty()) {
    std::vector<std::string> args = {"reset", ref.value_or("HEAD"), "--"};
    args.insert(args.end(), files.begin(), files.end());
    return gitResult(provider(), ctx, repoPath(a), args);
  }
  return gitResult(provider(), ctx, repoPath(a),
                   {"reset", "--" + optString(a, "mode").value_or("mixed"), ref.value_or("HEAD")});
}

std::string resetHandler::Preview(const base::Context&, const Json& a) {
  std::vector<std::string> files = stringList(a, "files");
  if (!files.empty()) return fmt::format("Will reset {} in {}", listText(files), repoPath(a));
  return fmt::format("Will {} reset to '{}' in {}", optString(a, "mode").value_or("mixed"),
                     optString(a, "ref").value_or("HEAD"), repoPath(a));
}

}  // namespace

void registerCommitTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_add",
       .Description =
           "Stage files for commit. Pass specific files or use all=true to stage everything.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"files", stringArrayProp("Files to stage")},
            {"all", prop("boolean", "Stage all changes including untracked (default: false)")},
            {"update", prop("boolean", "Stage modifications and deletions of tracked files only, "
                                       "without adding untracked files (-u) (default: false)")}}),
       .Destructive = true},
      std::make_shared<addHandler>(&p));
  p.RegisterTool(
      {.Name = "git_restore",
       .Description = "Restore working tree files or unstage staged files.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"files", stringArrayProp("Files to restore")},
            {"staged", prop("boolean", "Unstage files (--staged) instead of restoring working "
                                       "tree (default: false)")},
            {"source",
             prop("string", "Restore files from a specific commit or branch (--source)")}},
           {"files"}),
       .Destructive = true},
      std::make_shared<restoreHandler>(&p));
  p.RegisterTool(
      {.Name = "git_commit",
       .Description = "Create a commit with the given message. Commits whatever is currently "
                      "staged. Pass files to auto-stage them first.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"message", prop("string", "Commit message")},
            {"files", stringArrayProp("Files to stage before committing (optional \u2014 if "
                                      "omitted, commits staged changes)")},
            {"amend", prop("boolean", "Amend the previous commit instead of creating a new one "
                                      "(default: false)")},
            {"all", prop("boolean", "Automatically stage all modified and deleted tracked files "
                                    "before committing (-a) (default: false)")},
            {"allow_empty", prop("boolean", "Allow creating a commit with no changes "
                                            "(--allow-empty) (default: false)")}},
           {"message"}),
       .Destructive = true},
      std::make_shared<commitHandler>(&p));
  p.RegisterTool(
      {.Name = "git_revert",
       .Description = "Revert a commit by creating a new commit that undoes its changes.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"sha", prop("string", "Commit SHA to revert")},
            {"no_commit", prop("boolean", "Stage the reversal without creating a commit "
                                          "(--no-commit) (default: false)")}},
           {"sha"}),
       .Destructive = true},
      std::make_shared<revertHandler>(&p));
  p.RegisterTool(
      {.Name = "git_clean",
       .Description = "Remove untracked files from the working tree. Requires force=true to "
                      "actually delete; otherwise runs a dry-run listing what would be removed.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"directories",
             prop("boolean", "Also remove untracked directories (-d) (default: false)")},
            {"ignored", prop("boolean", "Also remove ignored files (-x) (default: false)")},
            {"force", prop("boolean", "Actually delete files. If false, performs a dry-run "
                                      "(--dry-run) (default: false)")},
            {"path", prop("string", "Limit clean to a specific directory path")}}),
       .Destructive = true},
      std::make_shared<cleanHandler>(&p));
  p.RegisterTool(
      {.Name = "git_reset",
       .Description = "Reset the current HEAD to a specified state.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"mode", prop("string", "Reset mode: 'soft', 'mixed', or 'hard' (default: 'mixed')")},
            {"ref", prop("string", "Target ref to reset to (default: HEAD)")},
            {"files", stringArrayProp("Reset specific files only (unstages them; mode is ignored "
                                      "when files are given)")}}),
       .Destructive = true},
      std::make_shared<resetHandler>(&p));
}

}  // namespace kestrova::embedded::git
