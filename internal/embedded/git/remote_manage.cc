// Remote management: list, add, remove remotes in the configuration.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(listRemotesHandler);
KESTROVA_GIT_HANDLER(addRemoteHandler);
KESTROVA_GIT_HANDLER(removeRemoteHandler);

base::Result<CallToolResult> listRemotesHandler::Execute(const base::Context& ctx, const Json& a) {
  return gitResult(provider(), ctx, repoPath(a), {"remote", "-v"});
}

std::string listRemotesHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will list remotes in {}", repoPath(a));
}

base::Result<CallToolResult> addRemoteHandler::Execute(const base::Context& ctx, const Json& a) {
  auto name = requireString(a, "name");
  if (!name) return mcp::ErrorResult(name.error().Message());
  auto url = requireString(a, "url");
  if (!url) return mcp::ErrorResult(url.error().Message());
  if (auto r = refuseDash("name", *name)) return *r;
  if (auto r = refuseDash("url", *url)) return *r;
  return gitResult(provider(), ctx, repoPath(a), {"remote", "add", *name, *url});
}

std::string addRemoteHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will add remote '{}' -> '{}' in {}", strArg(a, "name"), strArg(a, "url"),
                     repoPath(a));
}

base::Result<CallToolResult> removeRemoteHandler::Execute(const base::Context& ctx,
                                                          const Json& a) {
  auto name = requireString(a, "name");
  if (!name) return mcp::ErrorResult(name.error().Message());
  if (auto r = refuseDash("name", *name)) return *r;
  return gitResult(provider(), ctx, repoPath(a), {"remote", "remove", *name});
}

std::string removeRemoteHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will remove remote '{}' in {}", strArg(a, "name"), repoPath(a));
}

}  // namespace

void registerRemoteManagementTools(GitProvider& p) {
  p.RegisterTool({.Name = "git_list_remotes",
                  .Description = "List configured remotes and their fetch/push URLs.",
                  .InputSchema = objectSchema({{"repo_path", repoPathProp()}})},
                 std::make_shared<listRemotesHandler>(&p));
  p.RegisterTool(
      {.Name = "git_add_remote",
       .Description = "Add a new remote.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"name", prop("string", "Name of the remote (e.g. 'origin', 'upstream')")},
            {"url", prop("string", "URL of the remote repository")}},
           {"name", "url"}),
       .Destructive = true},
      std::make_shared<addRemoteHandler>(&p));
  p.RegisterTool({.Name = "git_remove_remote",
                  .Description = "Remove a configured remote.",
                  .InputSchema = objectSchema({{"repo_path", repoPathProp()},
                                               {"name", prop("string", "Name of the remote to remove")}},
                                              {"name"}),
                  .Destructive = true},
                 std::make_shared<removeRemoteHandler>(&p));
}

}  // namespace kestrova::embedded::git
