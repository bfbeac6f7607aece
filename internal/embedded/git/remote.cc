// Remote synchronisation: fetch, pull, push.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/git/internal.h"

namespace kestrova::embedded::git {
namespace {

// Appends the remote and, only after a remote, the branch; refuses either
// when it begins with "-".
std::optional<CallToolResult> appendTarget(std::vector<std::string>& args,
                                           const std::optional<std::string>& remote,
                                           const std::optional<std::string>& branch) {
  // Without a remote the branch is neither checked nor appended, because git would take a lone
  // first word as the remote.
  if (!remote) return std::nullopt;
  // Both values are checked before either is appended, so a refusal leaves args as it was.
  if (auto r = refuseDash("remote", remote)) return r;
  if (auto r = refuseDash("branch", branch)) return r;
  args.push_back(*remote);
  if (branch) args.push_back(*branch);
  return std::nullopt;
}

// An error result when a repository the remotes name on this machine is
// one the table refuses: to read for a fetch, to change for a push. Every
// remote's URLs are judged as git rewrites them (`remote -v` applies
// insteadOf), since git picks among them by the branch's configuration;
// a `remote` that names none is a URL itself.
std::optional<CallToolResult> refuseLocalRemotes(const GitProvider& p, const base::Context& ctx,
                                                 const Json& a, bool push) {
  // The listing has two lines for a plain remote, "name<TAB>url (fetch)" and "name<TAB>url
  // (push)". If it fails, for example outside a repository, its error is returned and the caller
  // does not go on to fetch, pull or push.
  RunOutcome listed = runGit(p, ctx, repoPath(a), {"remote", "-v"});
  if (listed.error) return shapeResult(listed);
  std::vector<std::string> urls;
  std::vector<std::string> names;
  // A remote may have different URLs for the two directions, so only the lines for the direction
  // about to be used supply URLs to judge.
  const std::string_view suffix = push ? " (push)" : " (fetch)";
  std::string_view rest = listed.out;
  // Takes one line per turn. When the last line has no newline, substr takes all that is left and
  // rest becomes empty, which ends the loop.
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // The name is recorded before the direction is tested, so a remote with two lines appears
    // twice. The list is only searched, so duplicates change nothing.
    names.emplace_back(line.substr(0, tab));
    if (line.ends_with(suffix)) {
      // Cuts the URL out from between the tab and the suffix. For "origin<TAB>/srv/x (push)" the
      // line has 20 characters, the tab is at 6 and the suffix has 7, so 20 - 6 - 1 - 7 = 6
      // characters remain: "/srv/x".
      urls.emplace_back(line.substr(tab + 1, line.size() - tab - 1 - suffix.size()));
    }
  }
  // A remote that matches no configured name is a URL or path given directly, so the listing does
  // not contain it. The --get-url form prints the address after insteadOf rewriting and does not
  // contact it. The callers run appendTarget first, so a value with a leading dash has been
  // refused before it gets here.
  if (auto remote = OptionalString(a, "remote");
      remote && std::find(names.begin(), names.end(), *remote) == names.end()) {
    RunOutcome named = runGit(p, ctx, repoPath(a), {"ls-remote", "--get-url", *remote});
    if (named.error) return shapeResult(named);
    urls.push_back(named.out);
  }
  // A relative path counts from the folder git runs in.
  std::error_code ec;
  // The folder is made absolute so that a relative remote such as "../x" is judged from the
  // repository and not from this process's own working directory.
  const std::string folder = std::filesystem::absolute(repoPath(a), ec).string();
  if (ec) return ErrorResult(fmt::format("failed to get working directory: {}", ec.message()));
  for (const std::string& url : urls) {
    // URLs that yield no local path have nothing on this machine to judge and are passed over.
    auto local = localPath(url);
    if (!local) continue;
    const agentguard::Ask ask{.path = *local, .shown = url, .workdir = folder};
    // A push writes into the other repository, while fetch and pull only read from it. The first
    // refusal ends the call, even when it concerns a configured remote that this call did not
    // name.
    base::Status st = push ? agentguard::MayChange(ask) : agentguard::MayRead(ask);
    if (!st) return ErrorResult(fmt::format("argument remote: {}", st.error().Message()));
  }
  return std::nullopt;
}

// Zero, negative and absent depths add no option, so git applies no new limit; git itself accepts
// only positive numbers here.
void appendDepth(std::vector<std::string>& args, const Json& a) {
  if (auto depth = Integer(a, "depth"); depth && *depth > 0) {
    args.insert(args.end(), {"--depth", std::to_string(*depth)});
  }
}

// Options go first, then the target, then the check of local remotes, and only then does git
// fetch. The check has to stay ahead of gitResult, since afterwards the data would already have
// been read.
CallToolResult fetch(const GitProvider& p, const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"fetch"};
  if (Flag(a, "all")) args.push_back("--all");
  if (Flag(a, "prune")) args.push_back("--prune");
  if (Flag(a, "tags")) args.push_back("--tags");
  appendDepth(args, a);
  if (auto r = appendTarget(args, OptionalString(a, "remote"), OptionalString(a, "branch")))
    return *r;
  if (auto r = refuseLocalRemotes(p, ctx, a, false)) return *r;
  return gitResult(p, ctx, repoPath(a), args);
}

std::string fetchPreview(const Json& a) {
  // With all set, the remote argument is left out of the text, whatever it holds.
  if (Flag(a, "all")) return fmt::format("Will fetch from all remotes in {}", repoPath(a));
  return fmt::format("Will fetch from '{}' in {}", OptionalString(a, "remote").value_or("origin"),
                     repoPath(a));
}

// Works like fetch, but git then also merges or rebases the current branch. The flags rebase,
// ff_only and no_ff are not checked against each other; git settles what they mean together.
CallToolResult pull(const GitProvider& p, const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"pull"};
  if (Flag(a, "rebase")) args.push_back("--rebase");
  if (Flag(a, "ff_only")) args.push_back("--ff-only");
  if (Flag(a, "no_ff")) args.push_back("--no-ff");
  if (Flag(a, "tags")) args.push_back("--tags");
  appendDepth(args, a);
  if (auto r = appendTarget(args, OptionalString(a, "remote"), OptionalString(a, "branch")))
    return *r;
  // A pull changes this repository but only reads the remote one, hence the read check (false) and
  // not the change check.
  if (auto r = refuseLocalRemotes(p, ctx, a, false)) return *r;
  return gitResult(p, ctx, repoPath(a), args);
}

std::string pullPreview(const Json& a) {
  return fmt::format("Will pull from '{}'{} in {}", OptionalString(a, "remote").value_or("origin"),
                     Flag(a, "rebase") ? " with rebase" : "", repoPath(a));
}

CallToolResult push(const GitProvider& p, const base::Context& ctx, const Json& a) {
  std::vector<std::string> args = {"push"};
  // The lease takes precedence: with both flags true only --force-with-lease is sent, so git still
  // compares the remote ref with the expected value before overwriting it.
  if (Flag(a, "force_with_lease")) {
    args.push_back("--force-with-lease");
  } else if (Flag(a, "force")) {
    args.push_back("--force");
  }
  if (Flag(a, "set_upstream")) args.push_back("-u");
  if (Flag(a, "tags")) args.push_back("--tags");
  if (Flag(a, "delete")) args.push_back("--delete");
  if (Flag(a, "all")) args.push_back("--all");
  auto branch = OptionalString(a, "branch");
  auto remote = OptionalString(a, "remote");
  // A branch needs a remote before it on git's command line; use the one the
  // preview promised rather than silently pushing something else.
  if (branch && !remote) remote = "origin";
  // For example, branch "dev" with set_upstream and no remote gives: push -u origin dev. With
  // neither branch nor remote, nothing is appended and git's own configuration picks the target.
  if (auto r = appendTarget(args, remote, branch)) return *r;
  // Passing true selects the push URLs and asks for permission to change them, because a push to a
  // local path writes there.
  if (auto r = refuseLocalRemotes(p, ctx, a, true)) return *r;
  return gitResult(p, ctx, repoPath(a), args);
}

std::string pushPreview(const Json& a) {
  // The format string is picked at run time, so fmt::runtime is needed and the compiler cannot
  // check it. Both strings must keep two placeholders, branch first and remote second; one that
  // asked for a third value would throw when the preview is made.
  std::string s = fmt::format(
      fmt::runtime(Flag(a, "delete") ? "Will delete '{}' from '{}'" : "Will push '{}' to '{}'"),
      OptionalString(a, "branch").value_or("current"),
      OptionalString(a, "remote").value_or("origin"));
  // Same precedence as in push, so the preview names the force mode that is really sent.
  if (Flag(a, "force_with_lease")) {
    s += " (force-with-lease)";
  } else if (Flag(a, "force")) {
    s += " (force)";
  }
  return s + " in " + repoPath(a);
}

}  // namespace

void registerRemoteTools(GitProvider& p) {
  // Pull and push are marked Destructive and fetch is not: fetch does not touch the working tree
  // or the current branch, while the other two can change branches here or on the remote.
  std::vector<ToolSpec> tools = {
      {.Name = "git_fetch",
       .Description = "Download objects and refs from a remote repository.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"remote", Prop("string", "Remote name (default: origin)")},
            {"branch", Prop("string", "Specific branch to fetch")},
            {"all", Prop("boolean", "Fetch from all remotes (default: false)")},
            {"prune", Prop("boolean",
                           "Remove remote-tracking refs that no longer exist on the "
                           "remote (default: false)")},
            {"tags", Prop("boolean", "Fetch all tags from the remote (default: false)")},
            {"depth", Prop("integer",
                           "Limit fetching to the given number of commits from the "
                           "tip of each branch")}}),
       .Execute = Bind(p, fetch),
       .Preview = fetchPreview},
      {.Name = "git_pull",
       .Description = "Fetch from and integrate with a remote branch.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"remote", Prop("string", "Remote name (default: origin)")},
            {"branch", Prop("string", "Remote branch to pull from")},
            {"rebase", Prop("boolean",
                            "Rebase the current branch on top of the upstream branch "
                            "instead of merging (default: false)")},
            {"ff_only", Prop("boolean",
                             "Only allow fast-forward merges; abort if not possible "
                             "(default: false)")},
            {"no_ff", Prop("boolean",
                           "Create a merge commit even for fast-forward merges "
                           "(default: false)")},
            {"tags", Prop("boolean", "Fetch all tags from the remote (default: false)")},
            {"depth",
             Prop("integer", "Limit fetching to the given number of commits from the tip")}}),
       .Destructive = true,
       .Execute = Bind(p, pull),
       .Preview = pullPreview},
      {.Name = "git_push",
       .Description = "Push local commits to a remote repository.",
       .InputSchema = ObjectSchema(
           {{"repo_path", repoPathProp()},
            {"remote", Prop("string", "Remote name (default: origin)")},
            {"branch", Prop("string", "Branch to push")},
            {"set_upstream",
             Prop("boolean", "Set upstream tracking reference (-u) (default: false)")},
            {"force", Prop("boolean",
                           "Force push, overwriting remote refs (--force). Use "
                           "force_with_lease for a safer alternative (default: false)")},
            {"force_with_lease",
             Prop("boolean",
                  "Force push only if the remote ref matches the expected value, "
                  "preventing overwrites of others' work (--force-with-lease) "
                  "(default: false)")},
            {"tags", Prop("boolean", "Push all tags to the remote (default: false)")},
            {"delete",
             Prop("boolean", "Delete the specified remote branch or tag (default: false)")},
            {"all", Prop("boolean", "Push all branches (default: false)")}}),
       .Destructive = true,
       .Execute = Bind(p, push),
       .Preview = pushPreview},
  };
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::git
