// Tag tools: list, create, delete.
#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

CallToolResult listTags(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto pattern = OptionalString(a, "pattern");
  // The pattern goes to git as a bare argument, where a leading '-' would be read as an option, so
  // it is checked before any argument list is built.
  if (auto r = refuseDash("pattern", pattern)) return *r;
  std::vector<std::string> args = {"tag", "-l"};
  // The key is joined to '--sort=', so a value like '-creatordate' stays inside this one argument
  // and needs no refuseDash.
  if (auto sort = OptionalString(a, "sort")) args.push_back("--sort=" + *sort);
  // One line per tag. For an annotated tag, objectname is the id of the tag object, not of the
  // commit it points to; for a lightweight tag it is the commit's own.
  args.push_back("--format=%(refname:short) %(objectname:short) %(creatordate:short)");
  if (pattern) args.push_back(*pattern);
  return gitResult(p, ctx, repoPath(a), args);
}

std::string listTagsPreview(const Json& a) {
  if (auto pattern = OptionalString(a, "pattern")) {
    return fmt::format("Will list tags matching '{}' in {}", *pattern, repoPath(a));
  }
  return fmt::format("Will list tags in {}", repoPath(a));
}

CallToolResult createTag(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  auto ref = OptionalString(a, "ref");
  // Both name and ref end up as bare arguments, so both are checked. The message is not, because
  // it is the value of -m.
  if (auto r = refuseDash("name", name)) return *r;
  if (auto r = refuseDash("ref", ref)) return *r;
  std::vector<std::string> args = {"tag"};
  // Without -f git fails on a name that already exists, and the old tag stays as it was.
  if (Flag(a, "force")) args.push_back("-f");
  if (auto message = OptionalString(a, "message")) {
    // For name 'v1', message 'First' and ref 'main' the command becomes: tag -a v1 -m First main.
    args.insert(args.end(), {"-a", name, "-m", *message});
  } else {
    args.push_back(name);
  }
  // The ref has to come after the name, since git reads the first bare argument as the tag and the
  // second as the object. With no ref git tags HEAD, which is what the preview shows.
  if (ref) args.push_back(*ref);
  return gitResult(p, ctx, repoPath(a), args);
}

std::string createTagPreview(const Json& a) {
  return fmt::format("Will create tag '{}' at '{}' in {}", StringArg(a, "name"),
                     OptionalString(a, "ref").value_or("HEAD"), repoPath(a));
}

CallToolResult deleteTag(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  if (auto r = refuseDash("name", name)) return *r;
  return gitResult(p, ctx, repoPath(a), {"tag", "-d", name});
}

std::string deleteTagPreview(const Json& a) {
  return fmt::format("Will delete tag '{}' in {}", StringArg(a, "name"), repoPath(a));
}

}  // namespace

void registerTagTools(GitProvider& p) {
  // The required lists in the schemas repeat what the handlers demand through RequireString, so
  // change the two together.
  std::vector<ToolSpec> tools = {
      {.Name = "git_list_tags",
       .Description = "List all tags in the repository.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"pattern", Prop("string", "Filter tags matching a glob pattern (e.g. 'v1.*')")},
            {"sort", Prop("string",
                          "Sort tags by a key (e.g. '-version:refname' for reverse "
                          "version order, '-creatordate' for newest first)")}}),
       .Execute = Bind(p, listTags),
       .Preview = listTagsPreview},
      {.Name = "git_create_tag",
       .Description = "Create a tag. If message is provided, creates an annotated tag.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"name", Prop("string", "Tag name")},
            {"ref", Prop("string", "Ref to tag (default: HEAD)")},
            {"message", Prop("string", "Tag message (creates annotated tag if provided)")},
            {"force",
             Prop("boolean", "Replace an existing tag with the given name (default: false)")}},
           {"name"}),
       .Destructive = true,
       .Execute = Bind(p, createTag),
       .Preview = createTagPreview},
      {.Name = "git_delete_tag",
       .Description = "Delete a local tag.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()}, {"name", Prop("string", "Tag name to delete")}},
           {"name"}),
       .Destructive = true,
       .Execute = Bind(p, deleteTag),
       .Preview = deleteTagPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
