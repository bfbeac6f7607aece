// Repository tools: init and clone, which run outside any repository.
#include <memory>

#include <fmt/format.h>

#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

KESTROVA_GIT_HANDLER(initHandler);
KESTROVA_GIT_HANDLER(cloneHandler);

base::Result<CallToolResult> initHandler::Execute(const base::Context& ctx, const Json& a) {
  auto path = optString(a, "path");
  if (auto r = refuseDash("path", path)) return *r;
  std::vector<std::string> args = {"init"};
  if (flag(a, "bare")) args.push_back("--bare");
  if (auto b = optString(a, "initial_branch")) args.push_back("--initial-branch=" + *b);
  if (path) args.push_back(*path);
  return gitResultNoRepo(provider(), ctx, "", args);
}

std::string initHandler::Preview(const base::Context&, const Json& a) {
  return fmt::format("Will initialize a git repository in {}",
                     optString(a, "path").value_or("current working directory"));
}

base::Result<CallToolResult> cloneHandler::Execute(const base::Context& ctx, const Json& a) {
  auto url = requireString(a, "url");
  if (!url) return mcp::ErrorResult(url.error().Message());
  auto directory = optString(a, "directory");
  if (auto r = refuseDash("url", *url)) return *r;
  if (auto r = refuseDash("directory", directory)) return *r;
  std::vector<std::string> args = {"clone"};
  if (auto branch = optString(a, "branch")) args.insert(args.end(), {"--branch", *branch});
  if (auto depth = number(a, "depth"); depth && *depth > 0) {
    args.insert(args.end(), {"--depth", std::to_string(*depth)});
  }
  if (flag(a, "single_branch")) args.push_back("--single-branch");
  if (flag(a, "recursive")) args.push_back("--recursive");
  if (flag(a, "bare")) args.push_back("--bare");
  if (flag(a, "no_checkout")) args.push_back("--no-checkout");
  args.push_back(*url);
  if (directory) args.push_back(*directory);
  return gitResultNoRepo(provider(), ctx, "", args);
}

std::string cloneHandler::Preview(const base::Context&, const Json& a) {
  if (auto directory = optString(a, "directory")) {
    return fmt::format("Will clone '{}' into '{}'", strArg(a, "url"), *directory);
  }
  return fmt::format("Will clone '{}'", strArg(a, "url"));
}

}  // namespace

void registerRepoTools(GitProvider& p) {
  p.RegisterTool(
      {.Name = "git_init",
       .Description = "Initialize a new Git repository.",
       .InputSchema = objectSchema(
           {{"path", prop("string", "Directory to initialize (default: current working directory)")},
            {"initial_branch", prop("string", "Name of the initial branch (e.g. 'main')")},
            {"bare", prop("boolean", "Create a bare repository (default: false)")}})},
      std::make_shared<initHandler>(&p));
  p.RegisterTool(
      {.Name = "git_clone",
       .Description = "Clone a repository into a new directory.",
       .InputSchema = objectSchema(
           {{"url", prop("string", "URL of the repository to clone")},
            {"directory",
             prop("string", "Target directory for the clone (default: derived from the URL)")},
            {"branch", prop("string", "Branch to check out after cloning")},
            {"depth", prop("integer", "Create a shallow clone with the given number of commits")},
            {"single_branch", prop("boolean", "Clone only the history leading to a single branch "
                                              "(default: false)")},
            {"recursive",
             prop("boolean", "Initialize and clone submodules recursively (default: false)")},
            {"bare", prop("boolean", "Create a bare clone (default: false)")},
            {"no_checkout",
             prop("boolean", "Do not check out HEAD after cloning (default: false)")}},
           {"url"})},
      std::make_shared<cloneHandler>(&p));
}

}  // namespace kestrova::embedded::git
