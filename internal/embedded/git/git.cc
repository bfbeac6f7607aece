#include "internal/agentguard/sandbox.h"
#include "internal/embedded/git/git.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/git/internal.h"
#include "lib/base/duration.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::git {

namespace proc = ::kestrova::lib::proc;
namespace platform = ::kestrova::lib::platform;

namespace {

constexpr char kInstructions[] =
    "Git provides local repository operations \u2014 branch management, worktrees,\n"
    "tags, commits, diffs and more. Use these tools instead of running git commands through the\n"
    "shell provider.\n"
    "\n"
    "IMPORTANT \u2014 Git hooks and pre-commit:\n"
    "- All git operations MUST respect repository hooks. Never use --no-verify or any flag that\n"
    "  bypasses hooks.\n"
    "- Before the first commit in a repository, check for a .pre-commit-config.yaml file. If it\n"
    "  exists, ensure pre-commit is installed and configured by running \"pre-commit install\".\n"
    "- If a commit fails due to a pre-commit hook, read the output, fix the issues, re-stage,\n"
    "  and commit again. Do NOT bypass the hook.\n"
    "- If a push fails due to a pre-push hook, investigate and fix rather than force-pushing.";

// SIGTERM first, so git removes its lock files before it goes.
constexpr auto kTermGrace = std::chrono::seconds(2);

base::Result<std::string> workingDir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return base::Fail(fmt::format("failed to get working directory: {}", std::strerror(errno)));
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

bool hasName(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// The process environment with git's prompts and editors switched off.
std::vector<std::string> gitEnv() {
  static constexpr std::string_view kSet[] = {"GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
                                              "GIT_TERMINAL_PROMPT"};
  std::vector<std::string> env;
  for (std::string& e : platform::Environ()) {
    bool ours = false;
    for (std::string_view n : kSet) ours = ours || hasName(e, n);
    if (!ours) env.push_back(std::move(e));
  }
  env.push_back("GIT_EDITOR=true");
  env.push_back("GIT_SEQUENCE_EDITOR=true");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

void trimLineFeeds(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

std::string streamText(proc::Output o, std::string_view name) {
  trimLineFeeds(o.data);
  if (o.truncated) {
    o.data +=
        fmt::format("\n[{} cut at {} bytes: {} more bytes not shown]", name, kOutputCap, o.dropped);
  }
  return std::move(o.data);
}

// A repository's own configuration may name programs for git to run: a
// file-system monitor on every command that looks at the working tree, an
// external diff or a text conversion on the commands that show changes.
// Those are switched off, so reading a repository runs nothing it names;
// hooks stay as git runs them.
void withoutConfiguredPrograms(std::vector<std::string>& args) {
  size_t verb = 0;
  while (verb + 1 < args.size() && args[verb] == "-C") verb += 2;
  if (verb < args.size()) {
    const std::string& v = args[verb];
    size_t after = verb + 1;
    if (v == "stash" && after < args.size() && args[after] == "show") ++after;
    bool shows_changes = v == "diff" || v == "show" || v == "log" || after == verb + 2;
    if (shows_changes) {
      args.insert(args.begin() + std::ptrdiff_t(after), {"--no-ext-diff", "--no-textconv"});
    } else if (v == "blame") {
      args.insert(args.begin() + std::ptrdiff_t(after), "--no-textconv");
    }
  }
  args.insert(args.begin(), {"-c", "core.fsmonitor=false"});
}

// One git run in `dir` (empty: ours) under `ctx`.
RunOutcome run(const base::Context& ctx, const std::string& dir, std::vector<std::string> args) {
  RunOutcome o;
  auto git = proc::LookPath("git");
  if (!git) {
    o.error = base::Error(fmt::format("exec: \"git\": {}", git.error().Message()));
    return o;
  }
  withoutConfiguredPrograms(args);
  args.insert(args.begin(), "git");
  proc::Command cmd{
      .path = *git,
      .args = std::move(args),
      .env = gitEnv(),
      .dir = dir,
      .std_in = proc::Stdio::Null(),
      .grouping = proc::Grouping::kNewSession,
  };
  base::Result<proc::Command> confined =
      agentguard::Confine(std::move(cmd), agentguard::Program::kGit);
  if (!confined) {
    o.error = confined.error();
    return o;
  }
  auto r =
      proc::Run(ctx, *confined,
                {.stdout_cap = kOutputCap, .stderr_cap = kOutputCap, .term_grace = kTermGrace});
  if (!r) {
    o.error = r.error();
    return o;
  }
  o.out = streamText(std::move(r->out), "standard output");
  o.err = streamText(std::move(r->err), "standard error");
  if (r->interrupted) {
    o.error = base::Error(fmt::format("{} ({})", r->state.String(), r->interrupted->Message()));
  } else if (!r->state.Success()) {
    o.error = base::Error(r->state.String());
  }
  return o;
}

RunOutcome timed(const GitProvider& p, const base::Context& ctx, const std::string& dir,
                 std::vector<std::string> args) {
  base::ScopedContext limited(base::WithTimeout(ctx, p.options().TimeLimit));
  RunOutcome o = run(limited.ctx(), dir, std::move(args));
  // Name the limit when it, not the caller, ended the run.
  if (o.error && limited.ctx().Err() && !ctx.Err()) {
    o.error =
        base::Error(fmt::format("git timed out after {}: {}",
                                base::FormatDuration(p.options().TimeLimit), o.error->Message()));
  }
  return o;
}

// Whether git, run with `args`, writes files of the working tree.
bool writesWorkingTree(const std::vector<std::string>& args) {
  static const std::set<std::string, std::less<>> kVerbs = {
      "switch", "checkout",    "restore", "reset",  "clean", "merge",
      "rebase", "cherry-pick", "pull",    "revert", "stash"};
  if (args.empty() || !kVerbs.contains(args[0])) return false;
  return !(args[0] == "stash" && args.size() > 1 && (args[1] == "list" || args[1] == "show"));
}

// The top of the working tree whose metadata folder is `git_dir` (absolute).
std::string workingTreeTop(const std::string& folder, std::string_view git_dir) {
  constexpr std::string_view kSuffix = "/.git";
  if (git_dir.size() > kSuffix.size() && git_dir.ends_with(kSuffix)) {
    return std::string(git_dir.substr(0, git_dir.size() - kSuffix.size()));
  }
  return folder;
}

// An error when the table refuses git the folder `dir` that git named for
// the repository in `folder`.
std::optional<base::Error> judgeGitFolder(const std::string& folder, const std::string& dir) {
  base::Status st = agentguard::MayChange({.path = dir});
  if (st) return std::nullopt;
  return base::Error(fmt::format("argument repo_path: git keeps the repository of {} in {}: {}",
                                 folder, dir, st.error().Message()));
}

// The files `git config` with `args` writes (none when it only reads): the
// repository's own, or with --global the user's, which is GIT_CONFIG_GLOBAL
// or else ~/.gitconfig or the XDG file (git picks by which exist; both are
// judged).
std::vector<std::string> configFilesWritten(const std::vector<std::string>& args,
                                            const std::string& common_dir) {
  if (args.empty() || args[0] != "config") return {};
  for (std::string_view reads : {"--get", "--list"}) {
    if (std::find(args.begin(), args.end(), reads) != args.end()) return {};
  }
  if (std::find(args.begin(), args.end(), "--global") == args.end()) {
    return {common_dir + "/config"};
  }
  if (auto named = platform::LookupEnv("GIT_CONFIG_GLOBAL"); named && !named->empty()) {
    return {*named};
  }
  auto home = platform::Home();
  if (!home) return {"~/.gitconfig"};
  auto xdg = platform::LookupEnv("XDG_CONFIG_HOME");
  const std::string xdg_dir = xdg && xdg->starts_with("/") ? *xdg : *home + "/.config";
  return {*home + "/.gitconfig", xdg_dir + "/git/config"};
}

// A folder no repository can be: the configuration listed with it is only
// the system's, the user's and the command line's, as a clone or an init
// reads it.
constexpr char kNoRepository[] = "/dev/null";

// An error when the configuration git reads (for the repository whose git
// folder is `git_dir`, or none) sets a program from a place the table does
// not keep. The absolute git folder makes git name each file absolutely.
std::optional<base::Error> judgeConfiguration(const GitProvider& p, const base::Context& ctx,
                                              const std::string& folder,
                                              const std::string& git_dir) {
  RunOutcome listed = timed(p, ctx, "",
                            {"-C", folder, "--git-dir=" + git_dir, "config", "--list",
                             "--show-origin", "--show-scope", "--null"});
  if (listed.error) {
    return base::Error(fmt::format("cannot read the configuration git uses in {}: {}", folder,
                                   listed.err.empty() ? listed.error->Message() : listed.err));
  }
  auto entries = parseConfigList(listed.out);
  if (!entries) {
    return base::Error(fmt::format("cannot read the configuration git uses in {}: {}", folder,
                                   entries.error().Message()));
  }
  if (base::Status st = judgeConfig(*entries, folder); !st) return st.error();
  return std::nullopt;
}

}  // namespace

RunOutcome runGit(const GitProvider& p, const base::Context& ctx, const std::string& repo_path,
                  const std::vector<std::string>& args) {
  std::string folder = repo_path;
  if (folder.empty()) {
    auto wd = workingDir();
    if (!wd) return RunOutcome{.error = wd.error()};
    folder = *wd;
  }
  // Git works in the folder it is run in, and any run may write there (an
  // index refresh, a lock, an automatic gc), readers included.
  if (auto refused = refuseChange("repo_path", folder, "", false)) {
    return RunOutcome{.error = base::Error(refused->content.at(0).text)};
  }
  // The folders git will really use, wherever a "gitdir:" or "commondir"
  // file sends it.
  RunOutcome test =
      run(ctx, "",
          {"-C", folder, "rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (test.error) {
    return RunOutcome{.error = base::Error(fmt::format("{} is not a git repository", folder))};
  }
  const size_t lf = test.out.find('\n');
  const std::string git_dir = test.out.substr(0, lf);
  const std::string common_dir = lf == std::string::npos ? "" : test.out.substr(lf + 1);
  if (!git_dir.starts_with("/") || !common_dir.starts_with("/") ||
      common_dir.find('\n') != std::string::npos) {
    return RunOutcome{
        .error = base::Error(fmt::format("cannot tell which repository git uses in {}", folder))};
  }
  for (const std::string& dir : {git_dir, common_dir}) {
    if (auto refused = judgeGitFolder(folder, dir)) return RunOutcome{.error = refused};
  }
  if (auto refused = judgeConfiguration(p, ctx, folder, git_dir)) {
    return RunOutcome{.error = refused};
  }
  for (const std::string& file : configFilesWritten(args, common_dir)) {
    if (auto refused = refuseChange("key", file, folder, false)) {
      return RunOutcome{.error = base::Error(refused->content.at(0).text)};
    }
  }
  // A working tree that holds what governs a launched agent or an outside
  // program's configuration (a repository at the home folder) would have
  // those files rewritten by a checkout of what the repository tracks.
  // The top is the one git names, which core.worktree may put anywhere;
  // where git names none (a bare repository), the folder of a ".git"
  // metadata folder, else the folder itself.
  if (writesWorkingTree(args)) {
    RunOutcome shown = timed(p, ctx, "", {"-C", folder, "rev-parse", "--show-toplevel"});
    const std::string top =
        !shown.error && shown.out.starts_with("/") ? shown.out : workingTreeTop(folder, git_dir);
    if (auto refused = refuseChange("repo_path", top, folder, true)) {
      return RunOutcome{.error = base::Error(refused->content.at(0).text)};
    }
  }
  std::vector<std::string> full = {"-C", folder};
  full.insert(full.end(), args.begin(), args.end());
  return timed(p, ctx, "", std::move(full));
}

RunOutcome runGitNoRepo(const GitProvider& p, const base::Context& ctx, const std::string& folder,
                        const std::vector<std::string>& args) {
  std::string dir = folder;
  if (dir.empty()) {
    auto wd = workingDir();
    if (!wd) return RunOutcome{.error = wd.error()};
    dir = *wd;
  }
  if (auto refused = judgeConfiguration(p, ctx, dir, kNoRepository)) {
    return RunOutcome{.error = refused};
  }
  return timed(p, ctx, dir, args);
}

CallToolResult shapeResult(const RunOutcome& o) {
  if (o.error) {
    std::string text = o.out.empty() ? o.err : o.out + "\n" + o.err;
    if (text.empty()) text = o.error->Message();
    return ErrorResult(std::move(text));
  }
  return TextResult(o.out.empty() ? "(no output)" : o.out);
}

CallToolResult gitResult(const GitProvider& p, const base::Context& ctx,
                         const std::string& repo_path, const std::vector<std::string>& args) {
  return shapeResult(runGit(p, ctx, repo_path, args));
}

CallToolResult gitResultNoRepo(const GitProvider& p, const base::Context& ctx,
                               const std::string& folder, const std::vector<std::string>& args) {
  return shapeResult(runGitNoRepo(p, ctx, folder, args));
}

std::string repoPath(const Json& a) { return StringArg(a, "repo_path"); }

std::optional<CallToolResult> refuseDash(std::string_view name, const std::string& value) {
  if (value.empty() || value.front() != '-') return std::nullopt;
  return ErrorResult(fmt::format("argument {} must not begin with \"-\"", name));
}

std::optional<CallToolResult> refuseDash(std::string_view name,
                                         const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return refuseDash(name, *value);
}

std::optional<CallToolResult> refuseChange(std::string_view name, const std::string& path,
                                           const std::string& base_dir, bool holds) {
  std::string from = base_dir;
  if (!from.empty() && !from.starts_with("/")) {
    auto wd = workingDir();
    if (!wd) return ErrorResult(wd.error().Message());
    from = *wd + "/" + from;
  }
  base::Status st = agentguard::MayChange({.path = path, .workdir = from, .holds = holds});
  if (!st) return ErrorResult(fmt::format("argument {}: {}", name, st.error().Message()));
  return std::nullopt;
}

std::optional<std::string> localPath(const std::string& url) {
  constexpr std::string_view kFile = "file://";
  if (url.starts_with(kFile)) return url.substr(kFile.size());
  if (url.find("://") != std::string::npos) return std::nullopt;
  const size_t colon = url.find(':');
  if (colon != std::string::npos && colon < url.find('/')) return std::nullopt;
  return url;
}

Json repoPathProp() {
  return Prop("string", "Path to git repository. Defaults to current working directory.");
}

ExecuteFn Bind(const GitProvider& p, GitFn fn) {
  return [&p, fn](const base::Context& ctx, const Json& a) -> base::Result<CallToolResult> {
    return fn(p, ctx, a);
  };
}

GitProvider::GitProvider(std::shared_ptr<ConfirmationStore> confirm, Options options)
    : BaseProvider("git", "Git", std::move(confirm)), options_(options) {
  SetInstructions(kInstructions);
  registerBranchTools(*this);
  registerWorktreeTools(*this);
  registerTagTools(*this);
  registerStatusTools(*this);
  registerInspectTools(*this);
  registerStashTools(*this);
  registerMergeTools(*this);
  registerCommitTools(*this);
  registerRemoteTools(*this);
  registerRemoteManagementTools(*this);
  registerRepoTools(*this);
  registerConfigTools(*this);
}

base::Status GitProvider::Start(const base::Context&) { return MarkRunning(*this); }

base::Status GitProvider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest GitProvider::Manifest() const {
  return StandardManifest(
      "Local Git repository operations \u2014 branches, worktrees, tags, commits, diffs, stash, "
      "merge, and more.",
      "custom", false);
}

std::shared_ptr<GitProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return NewWithOptions(std::move(confirm), Options{});
}

std::shared_ptr<GitProvider> NewWithOptions(std::shared_ptr<ConfirmationStore> confirm,
                                            Options options) {
  return std::make_shared<GitProvider>(std::move(confirm), options);
}

}  // namespace kestrova::embedded::git
