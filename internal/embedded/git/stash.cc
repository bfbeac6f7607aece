// Stash tools: save, list, pop, apply, drop, show.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(stashSaveHandler);
KESTROVA_GIT_HANDLER(stashListHandler);

// pop, apply, drop and show differ only in their verb.
class stashEntryHandler final : public handlerBase {
 public:
  stashEntryHandler(const GitProvider* p, std::string verb) : handlerBase(p), verb_(verb) {}

  base::Result<CallToolResult> Execute(const base::Context& ctx, const Json& a) override {
    std::vector<std::string> args = {"stash", verb_};
    if (verb_ == "show" && flag(a, "patch")) args.push_back("-p");
    // A negative or absent index leaves the choice to git: its newest entry.
    if (int64_t index = number(a, "index").value_or(-1); index >= 0) {
      args.push_back(fmt::format("stash@{{{}}}", index));
    }
    return gitResult(provider(), ctx, repoPath(a), args);
  }

  std::string Preview(const base::Context&, const Json& a) override {
    return fmt::format("Will {} stash@{{{}}} in {}", verb_, number(a, "index").value_or(0),
                       repoPath(a));
  }

 private:
  const std::string verb_;
};

base::Result<CallToolResult> stashSaveHandler::Execute(const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"stash", "push"};
  if (flag(a, "include_untracked")) args.push_back("-u");
  if (flag(a, "keep_index")) args.push_back("--keep-index");
  if (auto message = optString(a, "message")) args.insert(args.end(), {"-m", *message});
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string stashSaveHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will stash changes in {}", repoPath(a));
}

base::Result<CallToolResult> stashListHandler::Execute(const base::Context& ctx, const Json& a) {
  return gitResult(provider(), ctx, repoPath(a), {"stash", "list"});
}

std::string stashListHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will list stashes in {}", repoPath(a));
}

Json indexSchema(std::string_view verb) {
  return objectSchema(
      {{"repo_path", repoPathProp()},
       {"index", prop("integer", fmt::format("Stash index to {} (default: 0, most recent)", verb))}});
}

}  // namespace

void registerStashTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_stash_save",
       .Description = "Stash the current working tree changes.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"message", prop("string", "Optional stash message")},
            {"include_untracked", prop("boolean", "Also stash untracked files (-u) (default: false)")},
            {"keep_index", prop("boolean", "Keep changes that are already staged (--keep-index) "
                                           "(default: false)")}}),
       .Destructive = true},
      std::make_shared<stashSaveHandler>(&p));
  p.RegisterTool({.Name = "git_stash_list",
                  .Description = "List all stash entries.",
                  .InputSchema = objectSchema({{"repo_path", repoPathProp()}})},
                 std::make_shared<stashListHandler>(&p));
  p.RegisterTool({.Name = "git_stash_pop",
                  .Description = "Pop the most recent stash entry (or a specific one by index). "
                                 "Applies it and removes it from the stash list.",
                  .InputSchema = indexSchema("pop"),
                  .Destructive = true},
                 std::make_shared<stashEntryHandler>(&p, "pop"));
  p.RegisterTool({.Name = "git_stash_apply",
                  .Description = "Apply a stash entry to the working tree without removing it "
                                 "from the stash list.",
                  .InputSchema = indexSchema("apply"),
                  .Destructive = true},
                 std::make_shared<stashEntryHandler>(&p, "apply"));
  p.RegisterTool(
      {.Name = "git_stash_drop",
       .Description = "Remove a stash entry from the stash list without applying it.",
       .InputSchema = indexSchema("drop"),
       .Destructive = true},
      std::make_shared<stashEntryHandler>(&p, "drop"));
  Json show = indexSchema("show");
  show["properties"]["patch"] = prop(
      "boolean", "Show full diff patch instead of just the stat summary (default: false)");
  p.RegisterTool({.Name = "git_stash_show",
                  .Description = "Show the changes recorded in a stash entry as a diff.",
                  .InputSchema = std::move(show)},
                 std::make_shared<stashEntryHandler>(&p, "show"));
}

}  // namespace kestrova::embedded::git
