// Stash tools: save, list, pop, apply, drop, show.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

// pop, apply, drop and show differ only in their verb.
ToolSpec stashEntryTool(const GitProvider& p, std::string verb, ToolSpec spec) {
  // Fills in Execute and Preview on a spec that arrives with just its descriptive fields. The verb
  // is copied into both lambdas because the parameter is gone when they run, while the provider is
  // held by reference and so must outlive the registered tool.
  spec.Execute = [&p, verb](const base::Context& ctx,
                            const Json& a) -> base::Result<CallToolResult> {
    std::vector<std::string> args = {"stash", verb};
    // The patch option exists only for show; the other three verbs ignore the argument if a caller
    // sends it.
    if (verb == "show" && Flag(a, "patch")) args.push_back("-p");
    // A negative or absent index leaves the choice to git: its newest entry.
    if (int64_t index = Integer(a, "index").value_or(-1); index >= 0) {
      // Doubled braces print as single ones and the inner pair is the placeholder, so index 2
      // becomes "stash@{2}".
      args.push_back(fmt::format("stash@{{{}}}", index));
    }
    return gitResult(p, ctx, repoPath(a), args);
  };
  spec.Preview = [verb](const Json& a) {
    // An absent index is shown as 0, which is the newest entry, the one git picks when none is
    // named.
    return fmt::format("Will {} stash@{{{}}} in {}", verb, Integer(a, "index").value_or(0),
                       repoPath(a));
  };
  return spec;
}

// Uses "stash push", the form that accepts these options along with -m. Without a message git
// writes its own description of the entry. Untracked files are left in place unless
// include_untracked is set.
CallToolResult stashSave(const GitProvider& p, const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"stash", "push"};
  if (Flag(a, "include_untracked")) args.push_back("-u");
  if (Flag(a, "keep_index")) args.push_back("--keep-index");
  if (auto message = OptionalString(a, "message")) args.insert(args.end(), {"-m", *message});
  return gitResult(p, ctx, repoPath(a), args);
}

std::string stashSavePreview(const Json& a) {
  return fmt::format("Will stash changes in {}", repoPath(a));
}

CallToolResult stashList(const GitProvider& p, const base::Context& ctx, const Json& a) {
  return gitResult(p, ctx, repoPath(a), {"stash", "list"});
}

std::string stashListPreview(const Json& a) {
  return fmt::format("Will list stashes in {}", repoPath(a));
}

// The verb only fills in the description, so "drop" reads "Stash index to drop". The index is
// optional for each tool built on this schema.
Json indexSchema(std::string_view verb) {
  return ObjectSchema(
      {{"repo_path", repoPathProp()},
       {"index",
        Prop("integer", fmt::format("Stash index to {} (default: 0, most recent)", verb))}});
}

}  // namespace

void registerStashTools(GitProvider& p) {
  // The show tool needs one more property than its siblings, so its schema is built and extended
  // here, before the list below moves it into its spec. After that move the variable must not be
  // used again.
  Json show = indexSchema("show");
  show["properties"]["patch"] =
      Prop("boolean", "Show full diff patch instead of just the stat summary (default: false)");
  // The entry tools leave out Execute and Preview because stashEntryTool sets them; the save and
  // list tools bind their own. Pop, apply and drop are marked Destructive since they change the
  // working tree or the stash list, while show and list only report.
  std::vector<ToolSpec> tools = {
      {.Name = "git_stash_save",
       .Description = "Stash the current working tree changes.",
       .InputSchema =
           ObjectSchema({{"repo_path", repoPathProp()},
                         {"message", Prop("string", "Optional stash message")},
                         {"include_untracked",
                          Prop("boolean", "Also stash untracked files (-u) (default: false)")},
                         {"keep_index", Prop("boolean",
                                             "Keep changes that are already staged (--keep-index) "
                                             "(default: false)")}}),
       .Destructive = true,
       .Execute = Bind(p, stashSave),
       .Preview = stashSavePreview},
      {.Name = "git_stash_list",
       .Description = "List all stash entries.",
       .InputSchema = ObjectSchema({{"repo_path", repoPathProp()}}),
       .Execute = Bind(p, stashList),
       .Preview = stashListPreview},
      stashEntryTool(p, "pop",
                     {.Name = "git_stash_pop",
                      .Description = "Pop the most recent stash entry (or a specific one by "
                                     "index). Applies it and removes it from the stash list.",
                      .InputSchema = indexSchema("pop"),
                      .Destructive = true}),
      stashEntryTool(p, "apply",
                     {.Name = "git_stash_apply",
                      .Description = "Apply a stash entry to the working tree without removing "
                                     "it from the stash list.",
                      .InputSchema = indexSchema("apply"),
                      .Destructive = true}),
      stashEntryTool(
          p, "drop",
          {.Name = "git_stash_drop",
           .Description = "Remove a stash entry from the stash list without applying it.",
           .InputSchema = indexSchema("drop"),
           .Destructive = true}),
      stashEntryTool(p, "show",
                     {.Name = "git_stash_show",
                      .Description = "Show the changes recorded in a stash entry as a diff.",
                      .InputSchema = std::move(show)}),
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
