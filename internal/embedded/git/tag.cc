// Tag tools: list, create, delete.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(listTagsHandler);
KESTROVA_GIT_HANDLER(createTagHandler);
KESTROVA_GIT_HANDLER(deleteTagHandler);

base::Result<CallToolResult> listTagsHandler::Execute(const base::Context& ctx, const Json& a) {
  auto pattern = optString(a, "pattern");
  if (auto r = refuseDash("pattern", pattern)) return *r;
  std::vector<std::string> args = {"tag", "-l"};
  if (auto sort = optString(a, "sort")) args.push_back("--sort=" + *sort);
  args.push_back("--format=%(refname:short) %(objectname:short) %(creatordate:short)");
  if (pattern) args.push_back(*pattern);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string listTagsHandler::Preview(const base::Context&, const Json& a) {
  if (auto pattern = optString(a, "pattern")) {
    return fmt::format("Will list tags matching '{}' in {}", *pattern, repoPath(a));
  }
  return fmt::format("Will list tags in {}", repoPath(a));
}

base::Result<CallToolResult> createTagHandler::Execute(const base::Context& ctx, const Json& a) {
  auto name = requireString(a, "name");
  if (!name) return mcp::ErrorResult(name.error().Message());
  auto ref = optString(a, "ref");
  if (auto r = refuseDash("name", *name)) return *r;
  if (auto r = refuseDash("ref", ref)) return *r;
  std::vector<std::string> args = {"tag"};
  if (flag(a, "force")) args.push_back("-f");
  if (auto message = optString(a, "message")) {
    args.insert(args.end(), {"-a", *name, "-m", *message});
  } else {
    args.push_back(*name);
  }
  if (ref) args.push_back(*ref);
  return gitResult(provider(), ctx, repoPath(a), args);
}

std::string createTagHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will create tag '{}' at '{}' in {}", strArg(a, "name"),
                     optString(a, "ref").value_or("HEAD"), repoPath(a));
}

base::Result<CallToolResult> deleteTagHandler::Execute(const base::Context& ctx, const Json& a) {
  auto name = requireString(a, "name");
  if (!name) return mcp::ErrorResult(name.error().Message());
  if (auto r = refuseDash("name", *name)) return *r;
  return gitResult(provider(), ctx, repoPath(a), {"tag", "-d", *name});
}

std::string deleteTagHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will delete tag '{}' in {}", strArg(a, "name"), repoPath(a));
}

}  // namespace

void registerTagTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_list_tags",
       .Description = "List all tags in the repository.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"pattern", prop("string", "Filter tags matching a glob pattern (e.g. 'v1.*')")},
            {"sort", prop("string", "Sort tags by a key (e.g. '-version:refname' for reverse "
                                    "version order, '-creatordate' for newest first)")}})},
      std::make_shared<listTagsHandler>(&p));
  p.RegisterTool(
      {.Name = "git_create_tag",
       .Description = "Create a tag. If message is provided, creates an annotated tag.",
       .InputSchema = objectSchema(
           {{"repo_path", repoPathProp()},
            {"name", prop("string", "Tag name")},
            {"ref", prop("string", "Ref to tag (default: HEAD)")},
            {"message", prop("string", "Tag message (creates annotated tag if provided)")},
            {"force",
             prop("boolean", "Replace an existing tag with the given name (default: false)")}},
           {"name"}),
       .Destructive = true},
      std::make_shared<createTagHandler>(&p));
  p.RegisterTool({.Name = "git_delete_tag",
                  .Description = "Delete a local tag.",
                  .InputSchema = objectSchema({{"repo_path", repoPathProp()},
                                               {"name", prop("string", "Tag name to delete")}},
                                              {"name"}),
                  .Destructive = true},
                 std::make_shared<deleteTagHandler>(&p));
}

}  // namespace kestrova::embedded::git
