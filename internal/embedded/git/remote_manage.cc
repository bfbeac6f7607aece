// Remote management: list, add, remove remotes in the configuration.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

// Asks for the verbose form, so each remote comes with its fetch and push URLs; refuseLocalRemotes
// reads the same listing.
CallToolResult listRemotes(const GitProvider& p, const base::Context& ctx, const Json& a) {
  return gitResult(p, ctx, repoPath(a), {"remote", "-v"});
}

std::string listRemotesPreview(const Json& a) {
  return fmt::format("Will list remotes in {}", repoPath(a));
}

// Both values are needed, and both are bare words on the command line, so each is refused if it
// starts with a dash. The command only writes configuration and contacts nothing. A URL that is a
// local path is judged by refuseLocalRemotes later, when a fetch, pull or push lists the remotes.
CallToolResult addRemote(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  ASSIGN_OR_REFUSE(std::string url, RequireString(a, "url"));
  if (auto r = refuseDash("name", name)) return *r;
  if (auto r = refuseDash("url", url)) return *r;
  return gitResult(p, ctx, repoPath(a), {"remote", "add", name, url});
}

std::string addRemotePreview(const Json& a) {
  return fmt::format("Will add remote '{}' -> '{}' in {}", StringArg(a, "name"),
                     StringArg(a, "url"), repoPath(a));
}

// Git drops the remote's configuration together with its remote-tracking branches, so refs such as
// origin/main go too. The repository at the other end is not touched.
CallToolResult removeRemote(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  if (auto r = refuseDash("name", name)) return *r;
  return gitResult(p, ctx, repoPath(a), {"remote", "remove", name});
}

std::string removeRemotePreview(const Json& a) {
  return fmt::format("Will remove remote '{}' in {}", StringArg(a, "name"), repoPath(a));
}

}  // namespace

void registerRemoteManagementTools(GitProvider& p) {
  // Unlike the merge tools, these have no mode that works without its main argument, so the
  // schemas can list name and url as required. The handlers check again by themselves. Adding and
  // removing are marked Destructive because both rewrite the repository's configuration.
  std::vector<ToolSpec> tools = {
      {.Name = "git_list_remotes",
       .Description = "List configured remotes and their fetch/push URLs.",
       .InputSchema = ObjectSchema({{"repo_path", repoPathProp()}}),
       .Execute = Bind(p, listRemotes),
       .Preview = listRemotesPreview},
      {.Name = "git_add_remote",
       .Description = "Add a new remote.",
       .InputSchema =
           ObjectSchema({{"repo_path", repoPathProp()},
                         {"name", Prop("string", "Name of the remote (e.g. 'origin', 'upstream')")},
                         {"url", Prop("string", "URL of the remote repository")}},
                        {"name", "url"}),
       .Destructive = true,
       .Execute = Bind(p, addRemote),
       .Preview = addRemotePreview},
      {.Name = "git_remove_remote",
       .Description = "Remove a configured remote.",
       .InputSchema = ObjectSchema({{"repo_path", repoPathProp()},
                                    {"name", Prop("string", "Name of the remote to remove")}},
                                   {"name"}),
       .Destructive = true,
       .Execute = Bind(p, removeRemote),
       .Preview = removeRemotePreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
