// Repository tools: init and clone, which run outside any repository.
#include <fmt/format.h>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/git/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::git {
namespace {

// Checks the target folder first and builds the command afterwards, so a refused call creates
// nothing on disk.
CallToolResult init(const GitProvider& p, const base::Context& ctx, const Json& a) {
  auto path = OptionalString(a, "path");
  if (auto r = refuseDash("path", path)) return *r;
  // Given no path, git init uses the folder it runs in, so "." is judged in its place. The path
  // itself stays absent and is not passed to git below.
  if (auto r = refuseChange("path", path.value_or("."), "", true)) return *r;
  std::vector<std::string> args = {"init"};
  if (Flag(a, "bare")) args.push_back("--bare");
  // Joined with "=", the name stays part of this option even if it begins with a dash.
  if (auto b = OptionalString(a, "initial_branch")) args.push_back("--initial-branch=" + *b);
  if (path) args.push_back(*path);
  return gitResultNoRepo(p, ctx, "", args);
}

std::string initPreview(const Json& a) {
  return fmt::format("Will initialize a git repository in {}",
                     OptionalString(a, "path").value_or("current working directory"));
}

// The folder git clone makes below the working folder when given none: the
// URL's last part without a trailing "/", "/.git" or ".git", and with
// ".git" for a bare clone.
std::string defaultCloneDir(std::string url, bool bare) {
  while (url.ends_with("/")) url.pop_back();
  // Drops the 5 characters of "/.git", so "/srv/app/.git" becomes "/srv/app". This can uncover
  // another slash, as in "/srv/app//.git", which is why trailing slashes are stripped a second
  // time.
  if (url.ends_with("/.git")) url.resize(url.size() - 5);
  while (url.ends_with("/")) url.pop_back();
  // The colon counts as a separator for the short host:path form: "host:app.git" gives "app.git",
  // and then "app". Without either separator the whole string is the name.
  const size_t cut = url.find_last_of("/:");
  std::string name = cut == std::string::npos ? url : url.substr(cut + 1);
  if (name.ends_with(".git")) name.resize(name.size() - 4);
  // These names cannot stand for a new folder: "/" leaves nothing and "../.." leaves "..". The
  // empty result tells clone to ask for an explicit directory.
  if (name.empty() || name == "." || name == "..") return "";
  // The suffix was removed above and is put back only for a bare clone, so "app" and "app.git"
  // both end as "app.git" and never as "app.git.git".
  return bare ? name + ".git" : name;
}

// Settles the target folder, checks that it may be changed and that a local source may be read,
// and only then builds the command. Both checks must come before git runs, since cloning reads the
// one and writes the other.
CallToolResult clone(const GitProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string url, RequireString(a, "url"));
  auto directory = OptionalString(a, "directory");
  if (auto r = refuseDash("url", url)) return *r;
  if (auto r = refuseDash("directory", directory)) return *r;
  // Without a directory the clone makes one below the working folder; it is
  // named for git, so the folder judged is the one written.
  if (!directory) {
    directory = defaultCloneDir(url, Flag(a, "bare"));
    if (directory->empty()) {
      return ErrorResult(fmt::format("cannot tell the folder a clone of {} makes: give directory",
                                     lib::base::Quote(url)));
    }
    // A derived name needs its own dash check, because the URL can pass while its last part does
    // not: "host:-x" starts with "h" but yields "-x".
    if (auto r = refuseDash("directory", *directory)) return *r;
  }
  if (auto r = refuseChange("directory", *directory, "", true)) return *r;
  // Only a source on this machine has a path to judge; for other URLs this step is skipped.
  if (auto source = localPath(url)) {
    if (base::Status st = agentguard::MayRead({.path = *source, .shown = url}); !st) {
      return ErrorResult(fmt::format("argument url: {}", st.error().Message()));
    }
  }
  std::vector<std::string> args = {"clone"};
  if (auto branch = OptionalString(a, "branch")) args.insert(args.end(), {"--branch", *branch});
  // As with fetch, a depth of zero or less is left out, and the clone then has full history.
  if (auto depth = Integer(a, "depth"); depth && *depth > 0) {
    args.insert(args.end(), {"--depth", std::to_string(*depth)});
  }
  if (Flag(a, "single_branch")) args.push_back("--single-branch");
  if (Flag(a, "recursive")) args.push_back("--recursive");
  if (Flag(a, "bare")) args.push_back("--bare");
  if (Flag(a, "no_checkout")) args.push_back("--no-checkout");
  args.push_back(url);
  args.push_back(*directory);
  return gitResultNoRepo(p, ctx, "", args);
}

std::string clonePreview(const Json& a) {
  if (auto directory = OptionalString(a, "directory")) {
    return fmt::format("Will clone '{}' into '{}'", StringArg(a, "url"), *directory);
  }
  return fmt::format("Will clone '{}'", StringArg(a, "url"));
}

}  // namespace

void registerRepoTools(GitProvider& p) {
  // Neither tool has a repo_path, since there is no repository yet to run in. Only the clone's url
  // is required; init falls back to the working folder and clone to a name taken from the URL.
  std::vector<ToolSpec> tools = {
      {.Name = "git_init",
       .Description = "Initialize a new Git repository.",
       .InputSchema = ObjectSchema(
           {{"path",
             Prop("string", "Directory to initialize (default: current working directory)")},
            {"initial_branch", Prop("string", "Name of the initial branch (e.g. 'main')")},
            {"bare", Prop("boolean", "Create a bare repository (default: false)")}}),
       .Execute = Bind(p, init),
       .Preview = initPreview},
      {.Name = "git_clone",
       .Description = "Clone a repository into a new directory.",
       .InputSchema = ObjectSchema(
           {{"url", Prop("string", "URL of the repository to clone")},
            {"directory",
             Prop("string", "Target directory for the clone (default: derived from the URL)")},
            {"branch", Prop("string", "Branch to check out after cloning")},
            {"depth", Prop("integer", "Create a shallow clone with the given number of commits")},
            {"single_branch", Prop("boolean",
                                   "Clone only the history leading to a single branch "
                                   "(default: false)")},
            {"recursive",
             Prop("boolean", "Initialize and clone submodules recursively (default: false)")},
            {"bare", Prop("boolean", "Create a bare clone (default: false)")},
            {"no_checkout",
             Prop("boolean", "Do not check out HEAD after cloning (default: false)")}},
           {"url"}),
       .Execute = Bind(p, clone),
       .Preview = clonePreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
