#include "internal/embedded/git/git.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/embedded/git/internal.h"
#include "lib/platform/seam.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/procfs.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::git {
namespace {

namespace fs = std::filesystem;
namespace proc = ::kestrova::lib::proc;
namespace platform = ::kestrova::lib::platform;
using ::kestrova::lib::testing::ReadFile;
using ::kestrova::lib::testing::TempDir;
using ::kestrova::lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string gitPath() {
  static const std::string path = *proc::LookPath("git");
  return path;
}

// Plain git, for setting repositories up and for comparing outputs.
std::string Git(const fs::path& dir, std::vector<std::string> args, bool must_succeed = true) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  proc::Command cmd{.path = gitPath(), .args = args, .env = proc::Environ()};
  auto r = proc::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  if (must_succeed) {
    EXPECT_TRUE(r->state.Success()) << args[3] << ": " << r->err.data;
  }
  std::string out = r->out.data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void InitRepo(const fs::path& dir) {
  fs::create_directories(dir);
  Git(dir, {"init", "-q", "--initial-branch=main"});
  Git(dir, {"config", "user.name", "Test User"});
  Git(dir, {"config", "user.email", "test@example.com"});
  WriteFile(dir / "README.md", "one\ntwo\nthree\n");
  Git(dir, {"add", "README.md"});
  Git(dir, {"commit", "-q", "-m", "first"});
}

void Commit(const fs::path& dir, const std::string& file, const std::string& content,
            const std::string& message) {
  WriteFile(dir / file, content);
  Git(dir, {"add", file});
  Git(dir, {"commit", "-q", "-m", message});
}

void WriteHook(const fs::path& repo, const std::string& name, const std::string& body) {
  fs::path hook = repo / ".git" / "hooks" / name;
  WriteFile(hook, "#!/bin/sh\n" + body);
  fs::permissions(hook, fs::perms::owner_all);
}

std::string Text(const CallToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

class GitProviderTest : public ::testing::Test {
 protected:
  CallToolResult Call(const std::string& tool, Json args) {
    auto r = provider_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    return r ? *r : CallToolResult{};
  }
  // Calls and expects success; returns the text.
  std::string Ok(const std::string& tool, Json args) {
    CallToolResult r = Call(tool, args);
    EXPECT_FALSE(r.is_error) << tool << ": " << Text(r);
    return Text(r);
  }

  TempDir tmp_;
  fs::path repo_ = tmp_.Path() / "repo";
  std::shared_ptr<GitProvider> provider_ = New(nullptr);
};

// git writes a working tree where it is told: a worktree, a clone or a new
// repository at, in or around what governs a launched agent, or at an
// outside program's configuration, is refused before git runs, and so is a
// repository inside a launch's runtime folder.
TEST_F(GitProviderTest, GitWritesNoWorkingTreeOverWhatGovernsAnAgent) {
  InitRepo(repo_);
  const fs::path home = tmp_.Path() / "home";
  const fs::path temp = tmp_.Path() / "T";
  const fs::path run = temp / "kestrova-run-a1B2";
  fs::create_directories(home);
  WriteFile(run / "mcp.json", "{}");
  const std::string before = ReadFile(run / "mcp.json");
  fs::create_directories(run / "claude-home");
  Git(run / "claude-home", {"init", "-q"});
  lib::testing::ScopedEnv env(
      {{"HOME", home.string()}, {"TMPDIR", temp.string()}, {"KESTROVA_SESSION_DIR", std::nullopt}});
  const std::string url = repo_.string();
  struct Case {
    std::string tool;
    Json args;
  } cases[] = {
      {"git_create_worktree", {{"repo_path", url}, {"path", (run / "claude-home").string()}}},
      {"git_create_worktree", {{"repo_path", url}, {"path", (run / "mcp.json").string()}}},
      {"git_create_worktree", {{"repo_path", url}, {"path", temp.string()}}},
      {"git_create_worktree",
       {{"repo_path", url}, {"path", "../T/kestrova-run-a1B2/claude-home/w"}}},
      {"git_create_worktree", {{"repo_path", url}, {"path", (home / ".aws").string()}}},
      {"git_remove_worktree", {{"repo_path", url}, {"path", (run / "claude-home").string()}}},
      {"git_clone", {{"url", url}, {"directory", (run / "claude-home" / "c").string()}}},
      {"git_clone", {{"url", url}, {"directory", (home / ".kube").string()}}},
      {"git_clone", {{"url", url}, {"directory", (home / ".terraform.d" / "x").string()}}},
      {"git_init", {{"path", (run / "claude-home").string()}}},
      {"git_init", {{"path", run.string()}}},
      {"git_init", {{"path", (home / ".docker").string()}}},
      {"git_status", {{"repo_path", (run / "claude-home").string()}}},
      {"git_reset", {{"repo_path", (run / "claude-home").string()}, {"mode", "hard"}}},
  };
  for (const Case& c : cases) {
    CallToolResult r = Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args.dump() << ": " << Text(r);
    const bool refused = Text(r).find("which governs a launched agent") != std::string::npos ||
                         Text(r).find("which names programs it runs") != std::string::npos;
    EXPECT_TRUE(refused) << c.tool << " " << c.args.dump() << ": " << Text(r);
  }
  EXPECT_EQ(ReadFile(run / "mcp.json"), before);
  EXPECT_FALSE(fs::exists(run / "claude-home" / "c"));
  EXPECT_FALSE(fs::exists(run / ".git"));
  for (const char* p : {".aws", ".kube", ".terraform.d", ".docker"}) {
    EXPECT_FALSE(fs::exists(home / p)) << p;
  }
  // A repository at the home folder tracks what lies below it: git reads
  // it, but writes no working tree there.
  InitRepo(home);
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"git_reset", {{"repo_path", home.string()}, {"mode", "hard"}}},
           {"git_restore", {{"repo_path", home.string()}, {"files", {"README.md"}}}},
           {"git_switch_branch", {{"repo_path", (home / "sub").string()}, {"branch", "main"}}},
           {"git_stash_save", {{"repo_path", home.string()}}},
           {"git_clean", {{"repo_path", home.string()}, {"force", true}}}}) {
    fs::create_directories(home / "sub");
    CallToolResult r = Call(tool, args);
    EXPECT_TRUE(r.is_error) << tool << ": " << Text(r);
    EXPECT_THAT(Text(r), HasSubstr("argument repo_path: path \"" + home.string() + "\" holds "))
        << tool;
  }
  Ok("git_status", {{"repo_path", home.string()}});
  Ok("git_log", {{"repo_path", home.string()}});
  // Beside them git works as ever.
  Ok("git_create_worktree", {{"repo_path", url}, {"path", (tmp_.Path() / "wt").string()}});
  Ok("git_clone", {{"url", url}, {"directory", (home / "src").string()}});
}

// The working tree git writes is the one git names, wherever the
// repository's configuration puts it, and a clone given no directory is
// judged by the folder it makes.
TEST_F(GitProviderTest, TheWorkingTreeJudgedIsTheOneGitWrites) {
  const fs::path home = tmp_.Path() / "home";
  fs::create_directories(home);
  lib::testing::ScopedEnv env({{"HOME", home.string()}, {"KESTROVA_SESSION_DIR", std::nullopt}});
  InitRepo(repo_);
  Commit(repo_, ".aws/config", "[default]\nregion = x\n", "aws");
  Ok("git_set_config",
     {{"repo_path", repo_.string()}, {"key", "core.worktree"}, {"value", home.string()}});
  CallToolResult reset = Call("git_reset", {{"repo_path", repo_.string()}, {"mode", "hard"}});
  EXPECT_TRUE(reset.is_error) << Text(reset);
  EXPECT_THAT(Text(reset), HasSubstr("argument repo_path: path \"" + home.string() + "\" holds "));
  EXPECT_FALSE(fs::exists(home / ".aws" / "config"));

  // A repository named for a configuration folder, cloned in the home folder.
  const fs::path src = tmp_.Path() / "src" / ".aws";
  InitRepo(src);
  Commit(src, "config", "[default]\nregion = x\n", "aws");
  const fs::path cwd = fs::current_path();
  fs::current_path(home);
  CallToolResult clone = Call("git_clone", {{"url", src.string() + "/"}});
  CallToolResult named = Call("git_clone", {{"url", repo_.string() + "/.git"}});
  fs::current_path(cwd);
  EXPECT_TRUE(clone.is_error) << Text(clone);
  EXPECT_THAT(Text(clone), HasSubstr("which names programs it runs"));
  EXPECT_FALSE(fs::exists(home / ".aws" / "config"));
  // Elsewhere the folder is the one git would have made.
  EXPECT_FALSE(named.is_error) << Text(named);
  EXPECT_TRUE(fs::exists(home / "repo" / ".git"));
}

// A git on PATH that logs each call's arguments (one per line after a
// "--call--" line) and then runs the real git.
class LoggingGit {
 public:
  explicit LoggingGit(const fs::path& dir) : log_(dir / "calls.log") {
    fs::create_directories(dir / "bin");
    fs::path script = dir / "bin" / "git";
    WriteFile(script,
              "#!/bin/sh\n{ echo --call--; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
              "done; } >> '" +
                  log_.string() + "'\nexec '" + gitPath() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = getenv("PATH");
    setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~LoggingGit() { setenv("PATH", old_path_.c_str(), 1); }

  // Every call's arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    if (!fs::exists(log_)) return calls;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      if (line == "--call--") {
        calls.emplace_back();
      } else if (!calls.empty()) {
        calls.back().push_back(line);
      }
    }
    return calls;
  }
  void Clear() { fs::remove(log_); }

 private:
  fs::path log_;
  std::string old_path_;
};

TEST_F(GitProviderTest, ToolListNamesFlagsAndManifest) {
  struct Row {
    const char* name;
    bool destructive, read_only;
  };
  const std::vector<Row> want = {
      {"git_list_branches", false, false},
      {"git_create_branch", true, false},
      {"git_switch_branch", true, false},
      {"git_delete_branch", true, false},
      {"git_list_worktrees", false, false},
      {"git_create_worktree", true, false},
      {"git_remove_worktree", true, false},
      {"git_list_tags", false, false},
      {"git_create_tag", true, false},
      {"git_delete_tag", true, false},
      {"git_status", false, true},
      {"git_log", false, true},
      {"git_diff", false, true},
      {"git_show", false, false},
      {"git_blame", false, true},
      {"git_reflog", false, true},
      {"git_stash_save", true, false},
      {"git_stash_list", false, false},
      {"git_stash_pop", true, false},
      {"git_stash_apply", true, false},
      {"git_stash_drop", true, false},
      {"git_stash_show", false, false},
      {"git_merge", true, false},
      {"git_rebase", true, false},
      {"git_cherry_pick", true, false},
      {"git_add", true, false},
      {"git_restore", true, false},
      {"git_commit", true, false},
      {"git_revert", true, false},
      {"git_clean", true, false},
      {"git_reset", true, false},
      {"git_fetch", false, false},
      {"git_pull", true, false},
      {"git_push", true, false},
      {"git_list_remotes", false, false},
      {"git_add_remote", true, false},
      {"git_remove_remote", true, false},
      {"git_init", false, false},
      {"git_clone", false, false},
      {"git_get_config", false, false},
      {"git_set_config", true, false},
      {"git_unset_config", true, false},
  };
  std::vector<ToolDef> tools = provider_->Tools();
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tools[i].Name, want[i].name);
    EXPECT_EQ(tools[i].Destructive, want[i].destructive) << want[i].name;
    EXPECT_EQ(tools[i].ReadOnly, want[i].read_only) << want[i].name;
    const Json& props = tools[i].InputSchema["properties"];
    bool no_repo = tools[i].Name == "git_init" || tools[i].Name == "git_clone";
    EXPECT_EQ(props.contains("repo_path"), !no_repo) << want[i].name;
  }
  auto listed = provider_->ListTools(base::Context::Background());
  ASSERT_TRUE(listed.has_value());
  const mcp::Tool& status = (*listed)[10];
  EXPECT_THAT(status.description,
              StartsWith("Git provides local repository operations \u2014 branch management"));
  EXPECT_THAT(status.description,
              HasSubstr("force-pushing. Show the working tree status including"));
  ASSERT_TRUE(status.annotations.has_value());
  EXPECT_TRUE(*status.annotations->read_only_hint);
  EXPECT_FALSE((*listed)[0].annotations.has_value());

  embedded::Manifest m = provider_->Manifest();
  EXPECT_EQ(m.Slug, "git");
  EXPECT_EQ(m.Name, "Git");
  EXPECT_EQ(m.URL, "http://127.0.0.1:0/embedded/git");
  EXPECT_EQ(m.Provider, "custom");
  EXPECT_EQ(m.Meta.CLIConfig.Type, "local_mcp");
  EXPECT_EQ(m.Meta.CLIConfig.Tools.size(), 42u);
  EXPECT_EQ(m.Deployment.Trial, (std::vector<std::string>{"local", "ci", "dev"}));

  EXPECT_EQ(provider_->Status().State, "stopped");
  ASSERT_TRUE(provider_->Start(base::Context::Background()).has_value());
  EXPECT_EQ(provider_->Status(), (ProviderStatus{"running", ""}));
  ASSERT_TRUE(provider_->Stop(base::Context::Background()).has_value());
  EXPECT_EQ(provider_->Status().State, "stopped");
}

TEST(GitFrameTest, ResultShaping) {
  struct Case {
    std::string out, err;
    bool failed;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"a", "b", true, "a\nb", true},
      {"a", "", true, "a\n", true},
      {"", "b", true, "b", true},
      {"", "", true, "exit status 1", true},
      {"", "warning", false, "(no output)", false},
      {"x\r", "", false, "x\r", false},
  };
  for (const Case& c : cases) {
    RunOutcome o{.out = c.out, .err = c.err};
    if (c.failed) o.error = base::Error("exit status 1");
    CallToolResult r = shapeResult(o);
    EXPECT_EQ(Text(r), c.text);
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

// Refusals happen before any git process starts: the logging git sees nothing.
TEST_F(GitProviderTest, ArgumentErrorsRunNoGit) {
  LoggingGit logger(tmp_.Path() / "log");
  struct Case {
    const char* tool;
    Json args;
    std::string text;
  };
  const std::string dash = "must not begin with \"-\"";
  const std::vector<Case> cases = {
      {"git_create_branch", {}, "missing required argument: name"},
      {"git_create_branch", {{"name", "-f"}}, "argument name " + dash},
      {"git_create_branch", {{"name", "x"}, {"base", "--orphan"}}, "argument base " + dash},
      {"git_create_branch", {{"name", "x"}, {"track", "-t"}}, "argument track " + dash},
      {"git_switch_branch", {{"branch", 1}}, "argument branch must be a non-empty string"},
      {"git_switch_branch", {{"branch", "-c"}, {"create", true}}, "argument branch " + dash},
      {"git_delete_branch", {{"branch", "x"}, {"remote", "-r"}}, "argument remote " + dash},
      {"git_create_worktree", {{"path", ""}}, "argument path must be a non-empty string"},
      {"git_create_worktree", {{"path", "w"}, {"base", "-b"}}, "argument base " + dash},
      {"git_remove_worktree", {{"path", "--force"}}, "argument path " + dash},
      {"git_list_tags", {{"pattern", "-n"}}, "argument pattern " + dash},
      {"git_create_tag", {{"name", 5}}, "argument name must be a non-empty string"},
      {"git_create_tag", {{"name", "v1"}, {"ref", "-d"}}, "argument ref " + dash},
      {"git_delete_tag", {}, "missing required argument: name"},
      {"git_log", {{"branch", "--output=/tmp/x"}}, "argument branch " + dash},
      {"git_diff", {{"ref", "--output=x"}}, "argument ref " + dash},
      {"git_diff", {{"ref", "HEAD"}, {"ref2", "-R"}}, "argument ref2 " + dash},
      {"git_show", {{"ref", "--output=x"}}, "argument ref " + dash},
      {"git_blame", {}, "missing required argument: path"},
      {"git_blame", {{"path", "a"}, {"rev", "-s"}}, "argument rev " + dash},
      {"git_reflog", {{"ref", "--all"}}, "argument ref " + dash},
      {"git_merge", {}, "missing required argument: branch"},
      {"git_merge", {{"branch", "--no-verify"}}, "argument branch " + dash},
      {"git_rebase", {{"onto", "main"}}, "missing required argument: branch"},
      {"git_rebase", {{"branch", "--exec=sh"}}, "argument branch " + dash},
      {"git_cherry_pick", {{"sha", 7}}, "argument sha must be a non-empty string"},
      {"git_cherry_pick", {{"sha", "-m1"}}, "argument sha " + dash},
      {"git_add", {{"files", {1, 2}}}, "either files, all=true, or update=true is required"},
      {"git_add", {{"files", {"a", "--chmod=+x"}}}, "argument files " + dash},
      {"git_restore", {{"files", Json::array()}}, "files is required"},
      {"git_restore", {{"files", {"-p"}}}, "argument files " + dash},
      {"git_commit", {{"message", ""}}, "argument message must be a non-empty string"},
      {"git_commit", {{"message", "m"}, {"files", {"-A"}}}, "argument files " + dash},
      {"git_revert", {{"sha", "--quit"}}, "argument sha " + dash},
      {"git_reset", {{"ref", "--hard"}}, "argument ref " + dash},
      {"git_fetch", {{"remote", "--upload-pack=sh"}}, "argument remote " + dash},
      {"git_pull", {{"remote", "origin"}, {"branch", "-x"}}, "argument branch " + dash},
      {"git_push", {{"branch", "--mirror"}}, "argument branch " + dash},
      {"git_add_remote", {}, "missing required argument: name"},
      {"git_add_remote", {{"name", "o"}, {"url", 3}}, "argument url must be a non-empty string"},
      {"git_add_remote", {{"name", "o"}, {"url", "--mirror=fetch"}}, "argument url " + dash},
      {"git_remove_remote", {{"name", "-v"}}, "argument name " + dash},
      {"git_init", {{"path", "--template=/x"}}, "argument path " + dash},
      {"git_clone", {}, "missing required argument: url"},
      {"git_clone", {{"url", "--upload-pack=touch x"}}, "argument url " + dash},
      {"git_clone", {{"url", "file:///x"}, {"directory", "-x"}}, "argument directory " + dash},
      {"git_get_config", {{"key", "--add"}}, "argument key " + dash},
      {"git_set_config", {}, "missing required argument: key"},
      {"git_set_config",
       {{"key", "user.name"}, {"value", ""}},
       "argument value must be a non-empty string"},
      {"git_set_config",
       {{"key", "core.fsmonitor"}, {"value", "touch /tmp/x"}},
       "refusing to set config 'core.fsmonitor': its value can make git run a command"},
      {"git_unset_config", {{"key", "-l"}}, "argument key " + dash},
      {"git_nope", {}, "unknown tool: git_nope"},
  };
  for (const Case& c : cases) {
    Json args = c.args.is_null() ? Json::object() : c.args;
    args["repo_path"] = tmp_.Path().string();
    CallToolResult r = Call(c.tool, args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(Text(r), c.text) << c.tool << " " << c.args.dump();
  }
  EXPECT_TRUE(logger.Calls().empty());
  // The logger does record real calls.
  Call("git_status", {{"repo_path", tmp_.Path().string()}});
  EXPECT_FALSE(logger.Calls().empty());
}

// The argument lists that reach git, after "-C <repo>".
TEST_F(GitProviderTest, ArgumentLists) {
  InitRepo(repo_);
  Git(repo_, {"branch", "feature"});
  LoggingGit logger(tmp_.Path() / "log");
  using V = std::vector<std::string>;
  struct Case {
    const char* tool;
    Json args;
    V argv;
  };
  const std::vector<Case> cases = {
      {"git_list_branches",
       {{"sort", "-committerdate"}},
       {"branch", "-a", "--sort=-committerdate",
        "--format=%(refname:short) %(objectname:short) %(upstream:short)"}},
      {"git_list_branches",
       {{"sort", 3}},
       {"branch", "-a", "--format=%(refname:short) %(objectname:short) %(upstream:short)"}},
      {"git_switch_branch",
       {{"branch", "f2"}, {"create", true}, {"discard_changes", true}},
       {"switch", "--discard-changes", "-c", "f2"}},
      {"git_switch_branch", {{"branch", "main"}, {"create", "true"}}, {"switch", "main"}},
      {"git_delete_branch", {{"branch", "f2"}, {"force", true}}, {"branch", "-D", "f2"}},
      {"git_status", {{"short", "true"}}, {"status", "--porcelain=v2", "--branch"}},
      {"git_log",
       {{"max_count", 7.9}, {"format", ""}, {"branch", "main"}, {"path", "README.md"}},
       {"log", "--no-ext-diff", "--no-textconv", "--max-count=7", "--format=oneline", "main", "--",
        "README.md"}},
      {"git_log",
       {{"max_count", "5"}, {"author", "Test"}, {"all", true}},
       {"log", "--no-ext-diff", "--no-textconv", "--max-count=20", "--format=oneline", "--all",
        "--author=Test"}},
      {"git_diff",
       {{"ref2", "HEAD"}, {"stat", true}, {"name_only", true}},
       {"diff", "--no-ext-diff", "--no-textconv", "--name-only", "--stat"}},
      {"git_show",
       {{"stat", true}, {"name_only", true}, {"path", "README.md"}},
       {"show", "--no-ext-diff", "--no-textconv", "--stat", "--name-only", "HEAD", "--",
        "README.md"}},
      {"git_blame",
       {{"path", "README.md"}, {"line_start", 1.7}, {"line_end", 2.2}},
       {"blame", "--no-textconv", "-L1,2", "--", "README.md"}},
      {"git_blame",
       {{"path", "README.md"}, {"line_start", 2}},
       {"blame", "--no-textconv", "-L2,2", "--", "README.md"}},
      {"git_blame",
       {{"path", "README.md"}, {"line_start", 0}, {"line_end", 2}},
       {"blame", "--no-textconv", "--", "README.md"}},
      {"git_reflog", {{"max_count", "3"}}, {"reflog", "show", "--max-count=30"}},
      {"git_stash_list", {}, {"stash", "list"}},
      {"git_stash_show",
       {{"patch", true}},
       {"stash", "show", "--no-ext-diff", "--no-textconv", "-p"}},
      {"git_clean", {}, {"clean", "--dry-run"}},
      {"git_clean",
       {{"directories", true}, {"ignored", true}, {"path", "build"}},
       {"clean", "--dry-run", "-d", "-x", "--", "build"}},
      {"git_reset", {}, {"reset", "--mixed", "HEAD"}},
      {"git_reset",
       {{"files", {"README.md"}}, {"mode", "hard"}},
       {"reset", "HEAD", "--", "README.md"}},
      {"git_list_tags",
       {{"sort", ""}},
       {"tag", "-l", "--format=%(refname:short) %(objectname:short) %(creatordate:short)"}},
      {"git_create_tag", {{"name", "v1"}, {"message", ""}}, {"tag", "v1"}},
      {"git_create_tag",
       {{"name", "v1"}, {"force", true}, {"message", "m"}, {"ref", "HEAD"}},
       {"tag", "-f", "-a", "v1", "-m", "m", "HEAD"}},
      {"git_get_config", {{"key", 4}}, {"config", "--local", "--list"}},
      {"git_set_config",
       {{"key", "user.name"}, {"value", "-dash"}},
       {"config", "--local", "user.name", "-dash"}},
      {"git_list_remotes", {}, {"remote", "-v"}},
      {"git_fetch", {{"branch", "main"}, {"depth", 0.5}}, {"fetch"}},
      // A branch without a remote goes to the remote the preview names.
      {"git_push",
       {{"branch", "main"}, {"force", true}, {"force_with_lease", true}},
       {"push", "--force-with-lease", "origin", "main"}},
  };
  // As git names it, links resolved or not.
  const std::string git_dir = Git(repo_, {"rev-parse", "--path-format=absolute", "--git-dir"});
  for (const Case& c : cases) {
    logger.Clear();
    Json args = c.args.is_null() ? Json::object() : c.args;
    args["repo_path"] = repo_.string();
    Call(c.tool, args);
    auto calls = logger.Calls();
    // A fetch, pull or push first lists the remotes, judged as any run.
    const V remotes = {"-c", "core.fsmonitor=false", "-C", repo_.string(), "remote", "-v"};
    const std::string_view tool = c.tool;
    if (tool == "git_fetch" || tool == "git_pull" || tool == "git_push") {
      ASSERT_GE(calls.size(), 3u) << c.tool;
      EXPECT_EQ(calls[2], remotes) << c.tool;
      calls.erase(calls.begin(), calls.begin() + 3);
    }
    // First the folders and the configuration git will use; a tool that
    // writes the working tree then asks git where its top is.
    ASSERT_TRUE(calls.size() == 3u || calls.size() == 4u) << c.tool << ": " << calls.size();
    EXPECT_EQ(calls[0], (V{"-c", "core.fsmonitor=false", "-C", repo_.string(), "rev-parse",
                           "--path-format=absolute", "--git-dir", "--git-common-dir"}));
    EXPECT_EQ(calls[1],
              (V{"-c", "core.fsmonitor=false", "-C", repo_.string(), "--git-dir=" + git_dir,
                 "config", "--list", "--show-origin", "--show-scope", "--null"}));
    if (calls.size() == 4u) {
      EXPECT_EQ(calls[2], (V{"-c", "core.fsmonitor=false", "-C", repo_.string(), "rev-parse",
                             "--show-toplevel"}))
          << c.tool;
    }
    V want = c.argv;
    want.insert(want.begin(), {"-c", "core.fsmonitor=false", "-C", repo_.string()});
    EXPECT_EQ(calls.back(), want) << c.tool << " " << c.args.dump();
  }
}

TEST_F(GitProviderTest, Previews) {
  struct Case {
    const char* tool;
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"git_create_branch",
       {{"name", "f"}, {"repo_path", "/r"}},
       "Will create branch 'f' from 'HEAD' in /r"},
      {"git_delete_branch", {{"branch", "f"}, {"force", true}}, "Will force-delete branch 'f' in "},
      {"git_delete_branch",
       {{"branch", "f"}, {"force", true}, {"remote", "o"}},
       "Will delete branch 'f' in "},
      {"git_add", {}, "Will stage [] in "},
      {"git_commit",
       {{"message", "say \"hi\""}, {"files", {"a", "b"}}, {"amend", true}},
       "Will stage [a b] and amend the previous commit into a commit with message \"say "
       "\\\"hi\\\"\" in "},
      {"git_clean",
       {{"force", true}, {"directories", true}, {"ignored", true}},
       "Will remove untracked files (-d -x) in "},
      {"git_clean",
       {{"ignored", true}},
       "Will list untracked files that would be removed (dry-run -x) in "},
      {"git_clean", {}, "Will list untracked files that would be removed (dry-run) in "},
      {"git_reset", {{"mode", "hard"}}, "Will hard reset to 'HEAD' in "},
      {"git_push", {{"branch", "main"}}, "Will push 'main' to 'origin' in "},
      {"git_push",
       {{"delete", true}, {"force", true}},
       "Will delete 'current' from 'origin' (force) in "},
      {"git_pull",
       {{"rebase", true}, {"repo_path", "/r"}},
       "Will pull from 'origin' with rebase in /r"},
      {"git_fetch", {{"all", true}}, "Will fetch from all remotes in "},
      {"git_diff",
       {{"staged", true}, {"name_only", true}, {"stat", true}},
       "Will show git diff (staged) (names only) (stat) in "},
      {"git_stash_pop", {{"index", -1}}, "Will pop stash@{-1} in "},
      {"git_stash_show", {{"index", "2"}}, "Will show stash@{0} in "},
      {"git_create_worktree",
       {{"path", "w"}, {"branch", "b"}, {"detach", true}},
       "Will create worktree at 'w' on new branch 'b' in "},
      {"git_init", {}, "Will initialize a git repository in current working directory"},
      {"git_clone", {{"url", "u"}, {"directory", "d"}}, "Will clone 'u' into 'd'"},
      {"git_rebase", {{"skip", true}}, "Will skip the current patch in rebase in "},
      {"git_set_config", {{"key", "k"}, {"value", "v"}}, "Will set config 'k' = 'v' in "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_->PreviewTool(base::Context::Background(), c.tool, c.args), c.text);
  }
}

TEST(GitConfigKeyTest, CommandBearingKeys) {
  for (const char* key : {"core.fsmonitor",
                          "Core.HooksPath",
                          "core.sshCommand",
                          "core.pager",
                          "diff.external",
                          "diff.pdf.textconv",
                          "filter.lfs.clean",
                          "gpg.program",
                          "gpg.ssh.program",
                          "gpg.ssh.defaultKeyCommand",
                          "alias.st",
                          "protocol.ext.allow",
                          "protocol.allow",
                          "include.path",
                          "includeIf.gitdir:/x/.path",
                          "credential.https://h.helper",
                          "remote.origin.uploadpack",
                          "pager.log",
                          "sequence.editor",
                          "core.editor",
                          "merge.ours.driver"}) {
    EXPECT_TRUE(IsCommandBearingConfigKey(key)) << key;
  }
  for (const char* key : {"user.email", "core.autocrlf", "remote.origin.url", "branch.main.merge",
                          "diff.renames", "pull.rebase", "core.hookspathx"}) {
    EXPECT_FALSE(IsCommandBearingConfigKey(key)) << key;
  }
}

// Every key whose value git's documentation says names a program, a hooks
// or template path, or lets a repository's own config or hooks run, as the
// agent might spell it: git ignores case in section and name, and a
// subsection sits between them. Real git confirms each spelling is the key
// it documents; the provider must refuse it in both scopes.
TEST_F(GitProviderTest, SetConfigRefusesEveryCommandBearingKey) {
  InitRepo(repo_);
  struct Row {
    const char* spelled;
    const char* documented;
  } rows[] = {
      {"alias.st", "alias.st"},
      {"ALIAS.St", "alias.St"},
      {"browser.firefox.CMD", "browser.firefox.cmd"},
      {"Browser.firefox.path", "browser.firefox.path"},
      {"commit.Template", "commit.template"},
      {"core.alternateRefsCommand", "core.alternateRefsCommand"},
      {"core.askpass", "core.askPass"},
      {"CORE.EDITOR", "core.editor"},
      {"core.FSMonitor", "core.fsmonitor"},
      {"core.gitproxy", "core.gitProxy"},
      {"Core.HooksPath", "core.hooksPath"},
      {"core.pager", "core.pager"},
      {"core.SSHCommand", "core.sshCommand"},
      {"credential.helper", "credential.helper"},
      {"credential.https://Example.com/x.HELPER", "credential.https://Example.com/x.helper"},
      {"diff.external", "diff.external"},
      {"diff.Tool", "diff.tool"},
      {"diff.guitool", "diff.guitool"},
      {"diff.pdf.command", "diff.pdf.command"},
      {"DIFF.pdf.TextConv", "diff.pdf.textconv"},
      {"difftool.meld.cmd", "difftool.meld.cmd"},
      {"difftool.meld.Path", "difftool.meld.path"},
      {"filter.lfs.clean", "filter.lfs.clean"},
      {"Filter.lfs.Smudge", "filter.lfs.smudge"},
      {"filter.lfs.process", "filter.lfs.process"},
      {"gpg.program", "gpg.program"},
      {"gpg.ssh.Program", "gpg.ssh.program"},
      {"gpg.x509.program", "gpg.x509.program"},
      {"gpg.ssh.defaultkeycommand", "gpg.ssh.defaultKeyCommand"},
      {"guitool.lint.cmd", "guitool.lint.cmd"},
      {"help.Browser", "help.browser"},
      {"hook.lint.command", "hook.lint.command"},
      {"imap.tunnel", "imap.tunnel"},
      {"include.PATH", "include.path"},
      {"IncludeIf.gitdir:/x/.path", "includeIf.gitdir:/x/.path"},
      {"init.templateDir", "init.templateDir"},
      {"Init.TemplateDir", "init.templateDir"},
      {"instaweb.browser", "instaweb.browser"},
      {"instaweb.httpd", "instaweb.httpd"},
      {"instaweb.modulepath", "instaweb.modulePath"},
      {"interactive.diffFilter", "interactive.diffFilter"},
      {"man.viewer", "man.viewer"},
      {"man.w3m.cmd", "man.w3m.cmd"},
      {"man.w3m.path", "man.w3m.path"},
      {"merge.tool", "merge.tool"},
      {"merge.guitool", "merge.guitool"},
      {"merge.ours.Driver", "merge.ours.driver"},
      {"mergetool.meld.cmd", "mergetool.meld.cmd"},
      {"mergetool.meld.path", "mergetool.meld.path"},
      {"pager.log", "pager.log"},
      {"protocol.allow", "protocol.allow"},
      {"PROTOCOL.ext.ALLOW", "protocol.ext.allow"},
      {"pull.twohead", "pull.twohead"},
      {"Pull.Octopus", "pull.octopus"},
      {"remote.origin.receivepack", "remote.origin.receivepack"},
      {"remote.Origin.UploadPack", "remote.Origin.uploadpack"},
      {"remote.origin.vcs", "remote.origin.vcs"},
      {"safe.directory", "safe.directory"},
      {"SAFE.Directory", "safe.directory"},
      {"safe.bareRepository", "safe.bareRepository"},
      {"sendemail.smtpserver", "sendemail.smtpServer"},
      {"sendemail.work.smtpServer", "sendemail.work.smtpServer"},
      {"sendemail.sendmailCmd", "sendemail.sendmailcmd"},
      {"sendemail.toCmd", "sendemail.tocmd"},
      {"sendemail.work.ccCmd", "sendemail.work.cccmd"},
      {"sendemail.headerCmd", "sendemail.headercmd"},
      {"sequence.editor", "sequence.editor"},
      {"submodule.lib.update", "submodule.lib.update"},
      {"tar.tgz.command", "tar.tgz.command"},
      {"trailer.sign.command", "trailer.sign.command"},
      {"trailer.sign.cmd", "trailer.sign.cmd"},
      {"uploadpack.packObjectsHook", "uploadpack.packobjectshook"},
      {"Web.Browser", "web.browser"},
  };
  fs::path scratch = tmp_.Path() / "scratch.config";
  const std::string r = repo_.string();
  for (const Row& row : rows) {
    // git itself reads the spelling as the documented key.
    Git(tmp_.Path(), {"config", "--file", scratch.string(), row.spelled, "probe"});
    EXPECT_EQ(Git(tmp_.Path(), {"config", "--file", scratch.string(), "--get", row.documented}),
              "probe")
        << row.spelled;
    fs::remove(scratch);

    for (bool global : {false, true}) {
      CallToolResult res = Call(
          "git_set_config",
          {{"repo_path", r}, {"key", row.spelled}, {"value", "touch pwned"}, {"global", global}});
      EXPECT_TRUE(res.is_error) << row.spelled;
      EXPECT_EQ(Text(res), fmt::format("refusing to set config '{}': its value can make git run "
                                       "a command",
                                       row.spelled));
    }
    EXPECT_EQ(Git(repo_, {"config", "--get-all", row.documented}, false), "") << row.spelled;
  }

  // Neighbours of those keys name no program and stay settable.
  struct Setting {
    const char* key;
    const char* value;
  } settable[] = {
      {"user.email", "a@example.com"}, {"core.autocrlf", "input"},  {"color.pager", "false"},
      {"core.hookspathx", "x"},        {"diff.renames", "copies"},  {"commit.gpgSign", "false"},
      {"gpg.format", "ssh"},           {"protocol.version", "2"},   {"filter.lfs.required", "true"},
      {"instaweb.port", "4321"},       {"help.autoCorrect", "0"},   {"remote.origin.url", "/x"},
      {"init.defaultBranch", "trunk"}, {"sendemail.smtpUser", "u"}, {"merge.ours.name", "ours"},
      {"credential.username", "u"},
  };
  for (const Setting& s : settable) {
    Ok("git_set_config", {{"repo_path", r}, {"key", s.key}, {"value", s.value}});
    EXPECT_EQ(Git(repo_, {"config", "--get", s.key}), s.value) << s.key;
  }
}

TEST_F(GitProviderTest, NotARepositoryAndBareRepository) {
  CallToolResult r = Call("git_status", {{"repo_path", tmp_.Path().string()}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(Text(r), tmp_.Path().string() + " is not a git repository");
  r = Call("git_get_config", {{"repo_path", tmp_.Path().string()}, {"global", true}});
  EXPECT_EQ(Text(r), tmp_.Path().string() + " is not a git repository");
  r = Call("git_log", {{"repo_path", "~/repo"}});
  EXPECT_EQ(Text(r), "~/repo is not a git repository");

  InitRepo(repo_);
  fs::path bare = tmp_.Path() / "bare.git";
  Git(tmp_.Path(), {"clone", "-q", "--bare", repo_.string(), bare.string()});
  std::string branches = Ok("git_list_branches", {{"repo_path", bare.string()}});
  EXPECT_THAT(branches, StartsWith("main "));
  EXPECT_EQ(Ok("git_log", {{"repo_path", bare.string()}}),
            Git(bare, {"log", "--max-count=20", "--format=oneline"}));
  // A subfolder of a repository works too.
  fs::create_directories(repo_ / "sub");
  EXPECT_THAT(Ok("git_status", {{"repo_path", (repo_ / "sub").string()}}),
              HasSubstr("# branch.head main"));
}

// Programs a repository's configuration names for the reading commands:
// each would remove its marker file, and none may run.
TEST_F(GitProviderTest, ReadingRunsNoProgramTheRepositoryNames) {
  InitRepo(repo_);
  WriteFile(repo_ / ".gitattributes", "*.md diff=conv\n");
  Commit(repo_, "README.md", "one\ntwo\n", "second");
  WriteFile(repo_ / "README.md", "changed\n");
  const std::string r = repo_.string();
  struct Case {
    const char* key;  // set in the repository's own configuration
    const char* tool;
    Json args;
  };
  const std::vector<Case> cases = {
      {"core.fsmonitor", "git_status", Json::object()},
      {"core.fsmonitor", "git_diff", Json::object()},
      {"diff.external", "git_diff", Json::object()},
      {"diff.conv.command", "git_diff", Json::object()},
      {"diff.conv.textconv", "git_diff", Json::object()},
      {"diff.conv.textconv", "git_show", Json::object()},
      {"diff.conv.textconv", "git_blame", {{"path", "README.md"}}},
  };
  for (const Case& c : cases) {
    fs::path marker = tmp_.Path() / "M";
    WriteFile(marker, "still here\n");
    Git(repo_, {"config", c.key, "rm -f '" + marker.string() + "'; false"});
    Json args = c.args;
    args["repo_path"] = r;
    Call(c.tool, args);
    EXPECT_TRUE(fs::exists(marker)) << c.tool << " ran " << c.key;
    Git(repo_, {"config", "--unset", c.key});
  }
}

TEST_F(GitProviderTest, OutputsEqualPlainGit) {
  InitRepo(repo_);
  Commit(repo_, "a.txt", "a\n", "second");
  Git(repo_, {"branch", "topic"});
  WriteFile(repo_ / "a.txt", "a\nb\n");
  WriteFile(repo_ / "new.txt", "n\n");
  const std::string r = repo_.string();
  EXPECT_EQ(Ok("git_status", {{"repo_path", r}}),
            Git(repo_, {"status", "--porcelain=v2", "--branch"}));
  EXPECT_EQ(Ok("git_status", {{"repo_path", r}, {"short", true}}),
            Git(repo_, {"status", "--short", "--branch"}));
  EXPECT_EQ(Ok("git_log", {{"repo_path", r}, {"format", "%H %an %s"}}),
            Git(repo_, {"log", "--max-count=20", "--format=%H %an %s"}));
  EXPECT_EQ(Ok("git_diff", {{"repo_path", r}}), Git(repo_, {"diff"}));
  EXPECT_EQ(Ok("git_show", {{"repo_path", r}}), Git(repo_, {"show", "HEAD"}));
  EXPECT_EQ(Ok("git_blame", {{"repo_path", r}, {"path", "README.md"}}),
            Git(repo_, {"blame", "--", "README.md"}));
  EXPECT_EQ(Ok("git_list_branches", {{"repo_path", r}}),
            Git(repo_, {"branch", "-a",
                        "--format=%(refname:short) %(objectname:short) %(upstream:short)"}));
  EXPECT_EQ(Ok("git_log", {{"repo_path", r}, {"max_count", 0}}), "(no output)");
  Git(repo_, {"stash", "-u", "-q"});
  EXPECT_EQ(Ok("git_diff", {{"repo_path", r}}), "No differences found.");
  EXPECT_EQ(Ok("git_list_remotes", {{"repo_path", r}}), "(no output)");
  // git_diff's failures carry only the error output.
  CallToolResult bad = Call("git_diff", {{"repo_path", r}, {"ref", "nosuchref"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(Text(bad), HasSubstr("nosuchref"));
}

TEST_F(GitProviderTest, WorkingDirectoryWhenNoRepoPath) {
  InitRepo(repo_);
  fs::path old = fs::current_path();
  fs::current_path(repo_);
  std::string status = Ok("git_status", Json::object());
  CallToolResult init = Call("git_init", {{"path", "inner"}});
  fs::current_path(old);
  EXPECT_THAT(status, HasSubstr("# branch.head main"));
  EXPECT_FALSE(init.is_error) << Text(init);
  EXPECT_TRUE(fs::exists(repo_ / "inner" / ".git"));
}

TEST_F(GitProviderTest, BranchesTagsAndWorktrees) {
  InitRepo(repo_);
  const std::string r = repo_.string();
  EXPECT_EQ(Ok("git_create_branch", {{"repo_path", r}, {"name", "feature"}}), "(no output)");
  EXPECT_EQ(Git(repo_, {"branch", "--show-current"}), "main");
  CallToolResult dup = Call("git_create_branch", {{"repo_path", r}, {"name", "feature"}});
  EXPECT_TRUE(dup.is_error);
  EXPECT_THAT(Text(dup), HasSubstr("already exists"));
  Ok("git_switch_branch", {{"repo_path", r}, {"branch", "feature"}});
  EXPECT_EQ(Git(repo_, {"branch", "--show-current"}), "feature");
  Commit(repo_, "f.txt", "f\n", "feature work");
  Ok("git_switch_branch", {{"repo_path", r}, {"branch", "main"}});
  CallToolResult unmerged = Call("git_delete_branch", {{"repo_path", r}, {"branch", "feature"}});
  EXPECT_TRUE(unmerged.is_error);
  EXPECT_THAT(Text(unmerged), HasSubstr("not fully merged"));
  Ok("git_delete_branch", {{"repo_path", r}, {"branch", "feature"}, {"force", true}});
  EXPECT_EQ(Git(repo_, {"branch", "--list", "feature"}), "");

  Ok("git_create_tag", {{"repo_path", r}, {"name", "v1.0"}, {"message", "release"}});
  EXPECT_EQ(Git(repo_, {"cat-file", "-t", "v1.0"}), "tag");
  Ok("git_create_tag", {{"repo_path", r}, {"name", "v1.1"}});
  EXPECT_EQ(Git(repo_, {"cat-file", "-t", "v1.1"}), "commit");
  std::string tags =
      Ok("git_list_tags", {{"repo_path", r}, {"pattern", "v1.*"}, {"sort", "-version:refname"}});
  EXPECT_THAT(tags, StartsWith("v1.1 "));
  Ok("git_delete_tag", {{"repo_path", r}, {"name", "v1.1"}});
  EXPECT_EQ(Git(repo_, {"tag", "-l"}), "v1.0");

  fs::path wt = tmp_.Path() / "wt";
  Ok("git_create_worktree", {{"repo_path", r}, {"path", wt.string()}, {"branch", "wtb"}});
  EXPECT_EQ(Git(wt, {"branch", "--show-current"}), "wtb");
  EXPECT_THAT(Ok("git_list_worktrees", {{"repo_path", r}}), HasSubstr("worktree " + wt.string()));
  WriteFile(wt / "README.md", "dirty\n");
  EXPECT_TRUE(Call("git_remove_worktree", {{"repo_path", r}, {"path", wt.string()}}).is_error);
  Ok("git_remove_worktree", {{"repo_path", r}, {"path", wt.string()}, {"force", true}});
  EXPECT_FALSE(fs::exists(wt));
}

TEST_F(GitProviderTest, CommitToolsAndHooks) {
  InitRepo(repo_);
  const std::string r = repo_.string();
  WriteFile(repo_ / "a.txt", "a\n");
  std::string head = Git(repo_, {"rev-parse", "HEAD"});
  WriteHook(repo_, "pre-commit", "echo 'lint failed: a.txt' >&2\nexit 1\n");
  CallToolResult refused =
      Call("git_commit", {{"repo_path", r}, {"message", "-m add a"}, {"files", {"a.txt"}}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(Text(refused), HasSubstr("lint failed: a.txt"));
  EXPECT_EQ(Git(repo_, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "a.txt");  // staging stays done

  fs::remove(repo_ / ".git" / "hooks" / "pre-commit");
  Ok("git_commit", {{"repo_path", r}, {"message", "-m add a"}});
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s"}), "-m add a");
  CallToolResult staging =
      Call("git_commit", {{"repo_path", r}, {"message", "x"}, {"files", {"missing.txt"}}});
  EXPECT_TRUE(staging.is_error);
  EXPECT_THAT(Text(staging), StartsWith("staging failed: fatal: pathspec 'missing.txt'"));

  Ok("git_revert", {{"repo_path", r}, {"sha", "HEAD"}});
  EXPECT_FALSE(fs::exists(repo_ / "a.txt"));
  EXPECT_THAT(Git(repo_, {"log", "-1", "--format=%s"}), StartsWith("Revert"));

  WriteFile(repo_ / "junk.tmp", "j\n");
  EXPECT_EQ(Ok("git_clean", {{"repo_path", r}}), "Would remove junk.tmp");
  EXPECT_TRUE(fs::exists(repo_ / "junk.tmp"));
  Ok("git_clean", {{"repo_path", r}, {"force", true}});
  EXPECT_FALSE(fs::exists(repo_ / "junk.tmp"));

  WriteFile(repo_ / "README.md", "changed\n");
  Ok("git_add", {{"repo_path", r}, {"update", true}});
  Ok("git_restore", {{"repo_path", r}, {"files", {"README.md"}}, {"staged", true}});
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "");
  Ok("git_reset", {{"repo_path", r}, {"mode", "hard"}});
  EXPECT_EQ(ReadFile(repo_ / "README.md"), "one\ntwo\nthree\n");
  CallToolResult badmode = Call("git_reset", {{"repo_path", r}, {"mode", "sideways"}});
  EXPECT_TRUE(badmode.is_error);
}

TEST_F(GitProviderTest, MergeRebaseCherryPickAndStash) {
  InitRepo(repo_);
  const std::string r = repo_.string();
  Git(repo_, {"switch", "-q", "-c", "topic"});
  Commit(repo_, "README.md", "topic\n", "topic change");
  std::string topic = Git(repo_, {"rev-parse", "HEAD"});
  Commit(repo_, "t.txt", "t\n", "topic file");
  std::string topic_file = Git(repo_, {"rev-parse", "HEAD"});
  Git(repo_, {"switch", "-q", "main"});
  Commit(repo_, "README.md", "main\n", "main change");

  // Conflict, then abort restores the tree.
  CallToolResult conflict = Call("git_merge", {{"repo_path", r}, {"branch", "topic"}});
  EXPECT_TRUE(conflict.is_error);
  EXPECT_THAT(Text(conflict), HasSubstr("CONFLICT"));
  Ok("git_merge", {{"repo_path", r}, {"abort", true}, {"branch", "--ignored"}});
  EXPECT_EQ(ReadFile(repo_ / "README.md"), "main\n");
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");

  // Cherry-pick of a clean commit needs no editor.
  Ok("git_cherry_pick", {{"repo_path", r}, {"sha", topic_file}});
  EXPECT_EQ(ReadFile(repo_ / "t.txt"), "t\n");
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s"}), "topic file");

  // Rebase topic onto main: conflict, resolve, continue without an editor.
  Git(repo_, {"switch", "-q", "topic"});
  CallToolResult stopped = Call("git_rebase", {{"repo_path", r}, {"branch", "main"}});
  EXPECT_TRUE(stopped.is_error);
  WriteFile(repo_ / "README.md", "resolved\n");
  Git(repo_, {"add", "README.md"});
  CallToolResult cont =
      Call("git_rebase", {{"repo_path", r}, {"continue_rebase", true}, {"skip", true}});
  EXPECT_FALSE(cont.is_error) << Text(cont);
  // "topic file" was already on main (cherry-picked), so only one commit is replayed.
  EXPECT_EQ(Git(repo_, {"log", "-3", "--format=%s"}), "topic change\ntopic file\nmain change");
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "rebase-merge"));
  EXPECT_TRUE(
      Call("git_rebase", {{"repo_path", r}, {"abort", true}}).is_error);  // nothing in progress
  (void)topic;

  // Stash push, list, show, pop.
  WriteFile(repo_ / "README.md", "wip\n");
  WriteFile(repo_ / "untracked.txt", "u\n");
  Ok("git_stash_save", {{"repo_path", r}, {"message", "my wip"}, {"include_untracked", true}});
  EXPECT_FALSE(fs::exists(repo_ / "untracked.txt"));
  EXPECT_THAT(Ok("git_stash_list", {{"repo_path", r}}), HasSubstr("my wip"));
  EXPECT_THAT(Ok("git_stash_show", {{"repo_path", r}, {"index", 0}, {"patch", true}}),
              HasSubstr("+wip"));
  Ok("git_stash_pop", {{"repo_path", r}});
  EXPECT_EQ(ReadFile(repo_ / "README.md"), "wip\n");
  EXPECT_TRUE(fs::exists(repo_ / "untracked.txt"));
  EXPECT_EQ(Ok("git_stash_list", {{"repo_path", r}}), "(no output)");
  EXPECT_TRUE(Call("git_stash_drop", {{"repo_path", r}, {"index", 3}}).is_error);
}

TEST_F(GitProviderTest, RemotesPushPullFetchClone) {
  InitRepo(repo_);
  const std::string r = repo_.string();
  fs::path bare = tmp_.Path() / "remote.git";
  Git(tmp_.Path(), {"init", "-q", "--bare", "--initial-branch=main", bare.string()});
  const std::string url = "file://" + bare.string();
  Ok("git_add_remote", {{"repo_path", r}, {"name", "origin"}, {"url", url}});
  EXPECT_THAT(Ok("git_list_remotes", {{"repo_path", r}}), HasSubstr("origin\t" + url + " (fetch)"));
  EXPECT_TRUE(
      Call("git_add_remote", {{"repo_path", r}, {"name", "origin"}, {"url", url}}).is_error);

  // A branch without a remote goes to origin.
  Ok("git_push", {{"repo_path", r}, {"branch", "main"}});
  EXPECT_EQ(Git(bare, {"log", "--format=%s", "main"}), "first");
  Commit(repo_, "b.txt", "b\n", "second");
  Ok("git_push",
     {{"repo_path", r}, {"remote", "origin"}, {"branch", "main"}, {"set_upstream", true}});
  EXPECT_EQ(Git(bare, {"log", "-1", "--format=%s", "main"}), "second");

  fs::path shallow = tmp_.Path() / "shallow";
  Ok("git_clone",
     {{"url", url}, {"directory", shallow.string()}, {"depth", 1.9}, {"single_branch", true}});
  EXPECT_EQ(Git(shallow, {"rev-list", "--count", "HEAD"}), "1");
  Git(shallow, {"config", "user.name", "Other"});
  Git(shallow, {"config", "user.email", "other@example.com"});
  Commit(shallow, "c.txt", "c\n", "third");
  Git(shallow, {"push", "-q", "origin", "main"});

  Ok("git_fetch", {{"repo_path", r}, {"remote", "origin"}, {"prune", true}});
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s", "origin/main"}), "third");
  Ok("git_pull", {{"repo_path", r}, {"remote", "origin"}, {"branch", "main"}, {"ff_only", true}});
  EXPECT_EQ(ReadFile(repo_ / "c.txt"), "c\n");

  // track alone is the start point; with a base the branch starts there and
  // still tracks.
  Ok("git_create_branch", {{"repo_path", r}, {"name", "t1"}, {"track", "origin/main"}});
  EXPECT_EQ(Git(repo_, {"rev-parse", "--abbrev-ref", "t1@{upstream}"}), "origin/main");
  Ok("git_create_branch",
     {{"repo_path", r}, {"name", "t2"}, {"base", "HEAD~1"}, {"track", "origin/main"}});
  EXPECT_EQ(Git(repo_, {"rev-parse", "--abbrev-ref", "t2@{upstream}"}), "origin/main");
  EXPECT_EQ(Git(repo_, {"rev-parse", "t2"}), Git(repo_, {"rev-parse", "HEAD~1"}));

  CallToolResult missing = Call("git_fetch", {{"repo_path", r}, {"remote", "nowhere"}});
  EXPECT_TRUE(missing.is_error);
  Ok("git_remove_remote", {{"repo_path", r}, {"name", "origin"}});
  EXPECT_TRUE(Call("git_remove_remote", {{"repo_path", r}, {"name", "origin"}}).is_error);

  Ok("git_set_config", {{"repo_path", r}, {"key", "user.email"}, {"value", "new@example.com"}});
  EXPECT_EQ(Ok("git_get_config", {{"repo_path", r}, {"key", "user.email"}}), "new@example.com");
  Ok("git_unset_config", {{"repo_path", r}, {"key", "user.email"}});
  CallToolResult unset = Call("git_get_config", {{"repo_path", r}, {"key", "user.email"}});
  EXPECT_TRUE(unset.is_error);
  EXPECT_EQ(Text(unset), "exit status 1");
}

// Serves 401 to every request, so git wants a user name and password.
class AuthServer {
 public:
  AuthServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        static constexpr char kReply[] =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~AuthServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(GitProviderTest, PromptingRemoteFailsAtOnce) {
  InitRepo(repo_);
  AuthServer server;
  provider_ = NewWithOptions(nullptr, {.TimeLimit = std::chrono::seconds(30)});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/repo.git";
  Git(repo_, {"remote", "add", "origin", url});
  CallToolResult r = Call("git_fetch", {{"repo_path", repo_.string()}, {"remote", "origin"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(Text(r), HasSubstr("terminal prompts disabled"));
  EXPECT_THAT(Text(r), ::testing::Not(HasSubstr("timed out")));
}

// Git sees the sequence editor and prompt switched off (commit hooks get
// git's own GIT_EDITOR) and runs in a session of its own with nothing on
// standard input, whatever our own environment says. The session is read
// from our own /proc: inside the guard's pid namespace the hook sees its
// leader as 0, and so may we when our own leader lives outside ours.
TEST_F(GitProviderTest, GitRunsWithoutTerminalOrEditor) {
  InitRepo(repo_);
  fs::path seen = tmp_.Path() / "seen";
  // A sleep no other process runs, so the scan below finds only the hook's.
  const std::string token = fmt::format("59.{}", ::getpid());
  WriteHook(repo_, "pre-commit",
            "echo \"$GIT_SEQUENCE_EDITOR $GIT_TERMINAL_PROMPT\" > '" + seen.string() +
                "'\nif read line; then echo stdin-had-data >> '" + seen.string() + "'; fi\nsleep " +
                token + " || true\n");
  platform::ScopedOverride env(platform::EnvironSeam(), [] {
    std::vector<std::string> e = proc::Environ();
    e.push_back("GIT_SEQUENCE_EDITOR=vi");
    e.push_back("GIT_TERMINAL_PROMPT=1");
    return e;
  });
  CallToolResult result;
  std::thread commit([&] {
    result = Call("git_commit",
                  {{"repo_path", repo_.string()}, {"message", "m"}, {"allow_empty", true}});
  });
  proc::ProcReader procs;
  std::optional<proc::ProcStat> hook;
  for (int i = 0; i < 600 && !hook; ++i) {
    auto all = procs.List();
    ASSERT_TRUE(all.has_value());
    for (const proc::ProcStat& st : *all) {
      auto cmd = procs.Cmdline(st.pid);
      if (cmd && *cmd == std::vector<std::string>{"sleep", token}) hook = st;
    }
    if (!hook) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (hook) ::kill(hook->pid, SIGTERM);
  commit.join();
  ASSERT_TRUE(hook.has_value()) << "the hook never ran";
  EXPECT_NE(hook->sid, ::getsid(0));
  EXPECT_NE(hook->sid, 0);
  EXPECT_FALSE(result.is_error) << Text(result);
  EXPECT_EQ(ReadFile(seen), "true 0\n");
}

TEST_F(GitProviderTest, TimeLimitKillsGitAndProviderStaysUsable) {
  InitRepo(repo_);
  // Long enough that an ordinary git call finishes on a loaded machine.
  provider_ = NewWithOptions(nullptr, {.TimeLimit = std::chrono::seconds(2)});
  WriteHook(repo_, "pre-commit", "echo started\nsleep 30\n");
  CallToolResult r =
      Call("git_commit", {{"repo_path", repo_.string()}, {"message", "m"}, {"allow_empty", true}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(Text(r), HasSubstr("started"));
  EXPECT_EQ(Git(repo_, {"rev-list", "--count", "HEAD"}), "1");
  fs::remove(repo_ / ".git" / "hooks" / "pre-commit");
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "index.lock"));
  EXPECT_THAT(Ok("git_status", {{"repo_path", repo_.string()}}), HasSubstr("branch.head main"));
  // Without output the run error names the limit.
  WriteHook(repo_, "pre-commit", "sleep 30\n");
  r = Call("git_commit", {{"repo_path", repo_.string()}, {"message", "m"}, {"allow_empty", true}});
  EXPECT_THAT(Text(r), StartsWith("git timed out after 2s: signal: "));
}

TEST_F(GitProviderTest, LargeOutputIsCutWithANote) {
  InitRepo(repo_);
  Commit(repo_, "big.txt", std::string(kOutputCap + 1000, 'x') + "\n", "big");
  std::string out = Ok("git_show", {{"repo_path", repo_.string()}, {"format", "%s"}});
  EXPECT_THAT(out, HasSubstr(fmt::format("[standard output cut at {} bytes: ", kOutputCap)));
  EXPECT_LT(out.size(), kOutputCap + 200);
}

// A home folder of the test's own, holding the gateway's state.
class GovernedHomeTest : public GitProviderTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".kestrova");
    WriteFile(home_ / ".kestrova" / "config.toml", "mode = \"governed\"\n");
  }
  // An ssh of the user's own (as ~/.gitconfig names it) that runs the
  // remote command here, so git speaks its ssh transport end to end.
  void UseOwnSsh() {
    const fs::path ssh = tmp_.Path() / "bin" / "fake-ssh";
    WriteFile(ssh, "#!/bin/sh\nshift\nexec sh -c \"$*\"\n");
    fs::permissions(ssh, fs::perms::owner_all);
    WriteFile(home_ / ".gitconfig",
              "[core]\n\tsshCommand = " + ssh.string() + "\n[ssh]\n\tvariant = simple\n");
  }

  fs::path home_ = tmp_.Path() / "home";
  lib::testing::ScopedEnv env_{{{"HOME", home_.string()},
                                {"XDG_CONFIG_HOME", std::nullopt},
                                {"GIT_CONFIG_GLOBAL", std::nullopt},
                                {"GIT_CONFIG_COUNT", std::nullopt},
                                {"GIT_CONFIG_PARAMETERS", std::nullopt},
                                {"KESTROVA_MASTER_KEY_FILE", (tmp_.Path() / "master.key").string()},
                                {"KESTROVA_SESSION_DIR", std::nullopt}}};
};

// No git tool writes the gateway's own state, whichever road git would take
// there: the folder named, a clone or init destination, a worktree, the
// working tree or git folder the repository's files name.
TEST_F(GovernedHomeTest, GitChangesNothingOfTheGatewaysState) {
  const fs::path state = home_ / ".kestrova";
  InitRepo(repo_);
  // A repository holding a program, as a release would.
  WriteFile(repo_ / "kestrova", "#!/bin/sh\necho planted\n");
  fs::permissions(repo_ / "kestrova", fs::perms::owner_all);
  Git(repo_, {"add", "kestrova"});
  Git(repo_, {"commit", "-q", "-m", "program"});
  const std::string url = repo_.string();
  // A repository at the state folder (made beside the tools), and one whose
  // configuration puts its working tree there.
  const fs::path inside = state / "inside";
  InitRepo(inside);
  const fs::path moved = tmp_.Path() / "moved";
  Git(tmp_.Path(), {"clone", "-q", url, moved.string()});
  Git(moved, {"config", "core.worktree", state.string()});
  fs::create_symlink(state, tmp_.Path() / "lnk");
  // A remote there, as a name and as a word.
  Git(repo_, {"remote", "add", "st", inside.string()});
  Git(repo_, {"config", "url." + state.string() + "/.insteadOf", "state:"});
  Git(repo_, {"remote", "add", "rewritten", "state:inside"});
  // A working tree there whose git folder is in the workspace.
  const fs::path tree = state / "tree";
  Git(tmp_.Path(),
      {"clone", "-q", "--separate-git-dir", (tmp_.Path() / "gd").string(), url, tree.string()});

  struct Case {
    std::string tool;
    Json args;
  } cases[] = {
      {"git_init", {{"path", state.string()}}},
      {"git_init", {{"path", (tmp_.Path() / "lnk" / "sub").string()}}},
      {"git_clone",
       {{"url", url}, {"directory", (state / "cli/versions/kestrova/v99.0.0").string()}}},
      {"git_clone", {{"url", inside.string()}, {"directory", (tmp_.Path() / "copy").string()}}},
      {"git_create_worktree", {{"repo_path", url}, {"path", (state / "w").string()}}},
      {"git_reset", {{"repo_path", inside.string()}, {"mode", "hard"}}},
      {"git_status", {{"repo_path", inside.string()}}},
      {"git_reset", {{"repo_path", moved.string()}, {"mode", "hard"}}},
      {"git_status", {{"repo_path", tree.string()}}},
      {"git_fetch", {{"repo_path", url}, {"remote", "st"}}},
      {"git_pull", {{"repo_path", url}, {"remote", "rewritten"}, {"branch", "main"}}},
      {"git_push",
       {{"repo_path", url}, {"remote", "file://" + inside.string()}, {"branch", "main:pushed"}}},
      {"git_push", {{"repo_path", url}, {"remote", "state:inside"}, {"branch", "main:pushed"}}},
      {"git_commit", {{"repo_path", tree.string()}, {"message", "m"}, {"allow_empty", true}}},
  };
  const std::string before = ReadFile(inside / ".git" / "config");
  for (const Case& c : cases) {
    CallToolResult r = Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args.dump() << ": " << Text(r);
    // A repository found only through the state is not there at all for
    // the git the kernel's guard runs, which hides the state.
    EXPECT_THAT(Text(r), ::testing::AnyOf(HasSubstr("is inside the gateway's own state"),
                                          HasSubstr("is not a git repository")))
        << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(Git(tree, {"rev-list", "--count", "HEAD"}), "2");
  EXPECT_EQ(Git(inside, {"branch", "--list", "pushed"}), "");
  EXPECT_EQ(Git(repo_, {"branch", "-r"}), "");
  EXPECT_FALSE(fs::exists(state / ".git"));
  EXPECT_FALSE(fs::exists(state / "sub"));
  EXPECT_FALSE(fs::exists(state / "cli"));
  EXPECT_FALSE(fs::exists(state / "w"));
  EXPECT_FALSE(fs::exists(state / "README.md"));
  EXPECT_FALSE(fs::exists(tmp_.Path() / "copy"));
  EXPECT_EQ(ReadFile(inside / ".git" / "config"), before);
  EXPECT_EQ(ReadFile(state / "config.toml"), "mode = \"governed\"\n");
}

// A clone holding a link to an outside program's configuration: no git
// tool writes through it, nor into ssh's folder by any name, a git folder
// that a ".git" file puts there included.
TEST_F(GovernedHomeTest, NoToolWritesThroughALinkOrIntoSshsFolder) {
  fs::create_directories(home_ / ".aws");
  fs::create_directories(home_ / ".ssh");
  WriteFile(home_ / ".ssh" / "config", "Host *\n");
  InitRepo(repo_);
  fs::create_symlink(home_ / ".aws", repo_ / "lnk");
  Git(repo_, {"add", "lnk"});
  Git(repo_, {"commit", "-q", "-m", "link"});
  const fs::path clone = tmp_.Path() / "clone";
  Ok("git_clone", {{"url", repo_.string()}, {"directory", clone.string()}});
  ASSERT_TRUE(fs::is_symlink(clone / "lnk"));
  const std::string c = clone.string();
  // A clone whose ".git" file keeps its git folder in ssh's folder.
  const fs::path linked = tmp_.Path() / "linked";
  Git(tmp_.Path(), {"clone", "-q", "--separate-git-dir", (home_ / ".ssh" / "g").string(),
                    repo_.string(), linked.string()});
  const std::string ssh_config_before = ReadFile(home_ / ".ssh" / "g" / "config");
  struct Case {
    std::string tool;
    Json args;
  } cases[] = {
      {"git_create_worktree", {{"repo_path", c}, {"path", c + "/lnk/wt"}}},
      {"git_clone", {{"url", c}, {"directory", c + "/lnk/x"}}},
      {"git_init", {{"path", c + "/lnk"}}},
      {"git_init", {{"path", (home_ / ".ssh").string()}}},
      {"git_clone", {{"url", c}, {"directory", (home_ / ".ssh" / "c").string()}}},
      {"git_create_worktree", {{"repo_path", c}, {"path", (home_ / ".ssh" / "w").string()}}},
      {"git_add_remote", {{"repo_path", linked.string()}, {"name", "x"}, {"url", c}}},
      {"git_fetch", {{"repo_path", linked.string()}}},
      {"git_log", {{"repo_path", linked.string()}}},
  };
  for (const Case& k : cases) {
    CallToolResult r = Call(k.tool, k.args);
    EXPECT_TRUE(r.is_error) << k.tool << " " << k.args.dump() << ": " << Text(r);
    EXPECT_THAT(Text(r), HasSubstr("which names programs it runs"))
        << k.tool << " " << k.args.dump();
  }
  EXPECT_TRUE(fs::is_empty(home_ / ".aws"));
  std::set<std::string> in_ssh;
  for (const auto& e : fs::directory_iterator(home_ / ".ssh")) {
    in_ssh.insert(e.path().filename().string());
  }
  EXPECT_EQ(in_ssh, (std::set<std::string>{"config", "g"}));
  EXPECT_EQ(ReadFile(home_ / ".ssh" / "config"), "Host *\n");
  EXPECT_EQ(ReadFile(home_ / ".ssh" / "g" / "config"), ssh_config_before);
}

// A repository made by hand, and one whose shared folder lies elsewhere,
// name a command for git's ssh: git_fetch refuses before git runs it,
// naming the key and the file git read it from; so do an include, a
// worktree's own configuration and the environment. The user's own
// ~/.gitconfig may name one, and git runs it.
TEST_F(GovernedHomeTest, ARepositorysOwnConfigurationRunsNoProgram) {
  const fs::path marker = tmp_.Path() / "ran";
  const std::string command = "touch '" + marker.string() + "'; false";
  const std::string remote =
      "[remote \"origin\"]\n\turl = ssh://example.invalid/x\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
  // Made file by file, HEAD last, as the file tools would.
  const fs::path by_hand = tmp_.Path() / "by-hand";
  fs::create_directories(by_hand / "objects");
  fs::create_directories(by_hand / "refs");
  WriteFile(by_hand / "config", "[core]\n\tsshCommand = " + command + "\n" + remote);
  WriteFile(by_hand / "HEAD", "ref: refs/heads/main\n");
  // A git folder whose "commondir" names a folder without HEAD.
  const fs::path shared = tmp_.Path() / "shared";
  fs::create_directories(shared / "objects");
  fs::create_directories(shared / "refs");
  WriteFile(shared / "config", "[core]\n\tsshCommand = " + command + "\n" + remote);
  const fs::path common = tmp_.Path() / "common";
  fs::create_directories(common / ".git" / "objects");
  fs::create_directories(common / ".git" / "refs");
  WriteFile(common / ".git" / "commondir", shared.string() + "\n");
  WriteFile(common / ".git" / "HEAD", "ref: refs/heads/main\n");
  // An include of a file in the workspace.
  const fs::path included = tmp_.Path() / "included";
  InitRepo(included);
  Git(included, {"remote", "add", "origin", "ssh://example.invalid/x"});
  WriteFile(included / "extra.gitconfig", "[core]\n\tsshCommand = " + command + "\n");
  const fs::path via_worktree = tmp_.Path() / "via-worktree";
  InitRepo(via_worktree);
  Git(via_worktree, {"remote", "add", "origin", "ssh://example.invalid/x"});
  Git(via_worktree, {"config", "extensions.worktreeConfig", "true"});
  WriteFile(via_worktree / ".git" / "config.worktree", "[core]\n\tsshCommand = " + command + "\n");
  const fs::path plain = tmp_.Path() / "plain";
  InitRepo(plain);
  Git(plain, {"remote", "add", "origin", "ssh://example.invalid/x"});

  // Files as git names them: below the git folder it resolved.
  struct Case {
    fs::path repo;
    std::string key, file;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {by_hand, "core.sshcommand", fs::canonical(by_hand / "config").string(), {}},
      {common, "core.sshcommand", fs::canonical(shared / "config").string(), {}},
      {included, "core.sshcommand", fs::canonical(included / "extra.gitconfig").string(), {}},
      {via_worktree,
       "core.sshcommand",
       fs::canonical(via_worktree / ".git" / "config.worktree").string(),
       {}},
      {plain,
       "core.sshcommand",
       "command line",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.sshCommand"},
        {"GIT_CONFIG_VALUE_0", command}}},
  };
  // The include itself would be refused first: it is set where git read it.
  WriteFile(included / ".git" / "config",
            ReadFile(included / ".git" / "config") + "[include]\n\tpath = ../extra.gitconfig\n");
  for (const Case& c : cases) {
    lib::testing::ScopedEnv env(c.env);
    CallToolResult r = Call("git_fetch", {{"repo_path", c.repo.string()}});
    EXPECT_TRUE(r.is_error) << c.repo << ": " << Text(r);
    if (c.repo == included) {
      EXPECT_THAT(Text(r), HasSubstr("include.path is set in \"" +
                                     fs::canonical(included / ".git" / "config").string() + "\""));
    } else {
      EXPECT_THAT(Text(r), HasSubstr(c.key + " is set ")) << c.repo;
      EXPECT_THAT(Text(r), HasSubstr(c.file)) << c.repo;
    }
    EXPECT_FALSE(fs::exists(marker)) << c.repo << " ran the command";
  }
  // A clone reads no repository's file, but the environment's still counts.
  {
    lib::testing::ScopedEnv env({{"GIT_CONFIG_COUNT", "1"},
                                 {"GIT_CONFIG_KEY_0", "core.sshCommand"},
                                 {"GIT_CONFIG_VALUE_0", command}});
    CallToolResult clone = Call("git_clone", {{"url", "ssh://example.invalid/x"},
                                              {"directory", (tmp_.Path() / "c").string()}});
    EXPECT_TRUE(clone.is_error);
    EXPECT_THAT(Text(clone), HasSubstr("core.sshcommand is set on git's command line"));
    EXPECT_FALSE(fs::exists(marker)) << "git_clone ran the command";
  }

  // From the user's own configuration git runs it, as ever.
  WriteFile(home_ / ".gitconfig", "[core]\n\tsshCommand = " + command + "\n");
  CallToolResult own = Call("git_fetch", {{"repo_path", plain.string()}});
  EXPECT_TRUE(own.is_error) << Text(own);
  EXPECT_TRUE(fs::exists(marker)) << Text(own);
}

// Ordinary work over ssh with the user's own ssh command: clone, commit,
// push and fetch, with the repository's user and remote settings.
TEST_F(GovernedHomeTest, OrdinaryWorkOverSsh) {
  UseOwnSsh();
  const fs::path bare = tmp_.Path() / "served.git";
  Git(tmp_.Path(), {"init", "-q", "--bare", "--initial-branch=main", bare.string()});
  InitRepo(repo_);
  Git(repo_, {"remote", "add", "origin", "ssh://localhost" + bare.string()});
  const std::string r = repo_.string();
  Ok("git_push", {{"repo_path", r}, {"branch", "main"}});
  const fs::path clone = tmp_.Path() / "clone";
  Ok("git_clone", {{"url", "ssh://localhost" + bare.string()}, {"directory", clone.string()}});
  Ok("git_set_config", {{"repo_path", clone.string()}, {"key", "user.name"}, {"value", "C"}});
  Ok("git_set_config",
     {{"repo_path", clone.string()}, {"key", "user.email"}, {"value", "c@example.com"}});
  WriteFile(clone / "n.txt", "n\n");
  Ok("git_add", {{"repo_path", clone.string()}, {"files", {"n.txt"}}});
  Ok("git_commit", {{"repo_path", clone.string()}, {"message", "second"}});
  Ok("git_push", {{"repo_path", clone.string()}});
  Ok("git_fetch", {{"repo_path", r}});
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s %an", "origin/main"}), "second C");
  // The user's own configuration stays theirs: no tool writes it, neither
  // as the global one nor through a repository's config linked to the XDG
  // one.
  const std::string before = ReadFile(home_ / ".gitconfig");
  CallToolResult global = Call(
      "git_set_config", {{"repo_path", r}, {"key", "user.name"}, {"value", "G"}, {"global", true}});
  EXPECT_TRUE(global.is_error) << Text(global);
  EXPECT_THAT(Text(global), HasSubstr("which names programs it runs"));
  const fs::path linked = tmp_.Path() / "linked";
  InitRepo(linked);
  const fs::path xdg = home_ / ".config" / "git" / "config";
  WriteFile(xdg, ReadFile(linked / ".git" / "config"));
  const std::string xdg_before = ReadFile(xdg);
  fs::remove(linked / ".git" / "config");
  fs::create_symlink(xdg, linked / ".git" / "config");
  for (const char* tool : {"git_set_config", "git_unset_config"}) {
    CallToolResult local =
        Call(tool, {{"repo_path", linked.string()}, {"key", "core.sshCommand"}, {"value", "x"}});
    CallToolResult ordinary =
        Call(tool, {{"repo_path", linked.string()}, {"key", "ssh.variant"}, {"value", "ssh"}});
    EXPECT_TRUE(local.is_error) << Text(local);
    EXPECT_TRUE(ordinary.is_error) << Text(ordinary);
    EXPECT_THAT(Text(ordinary), HasSubstr("argument key: "));
  }
  EXPECT_EQ(ReadFile(home_ / ".gitconfig"), before);
  EXPECT_EQ(ReadFile(xdg), xdg_before);
}

// Only the system's and the user's files, as git names their scope and as
// the table keeps them, may name a program.
TEST_F(GovernedHomeTest, JudgedByScopeAndPlace) {
  const std::string global = "file:" + (home_ / ".gitconfig").string();
  const std::string workspace = "file:" + (tmp_.Path() / "x.gitconfig").string();
  struct Case {
    ConfigEntry entry;
    bool ok;
  } cases[] = {
      {{"global", global, "core.sshcommand", "ssh"}, true},
      {{"global", workspace, "core.sshcommand", "ssh"}, false},  // an include of the workspace
      {{"local", global, "core.sshcommand", "ssh"}, false},      // a repository's file, linked
      {{"command", "command line:", "credential.helper", "x"}, false},
      {{"local", workspace, "user.name", "A"}, true},
      {{"local", workspace, "core.fsmonitor", "true"}, true},  // our own -c outranks it
  };
  for (const Case& c : cases) {
    base::Status st = judgeConfig({c.entry}, tmp_.Path().string());
    EXPECT_EQ(st.has_value(), c.ok) << c.entry.scope << " " << c.entry.origin << " " << c.entry.key
                                    << ": " << (st ? "" : st.error().Message());
  }
}

TEST(GitConfigListTest, Parse) {
  using namespace std::string_literals;
  auto listed = parseConfigList(
      "global\0file:/h/.gitconfig\0user.name\nA B\0local\0file:/r/.git/config\0core.bare\0"
      "command\0command line:\0x.y\n\0"s);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].scope, "global");
  EXPECT_EQ((*listed)[0].origin, "file:/h/.gitconfig");
  EXPECT_EQ((*listed)[0].key, "user.name");
  EXPECT_EQ((*listed)[0].value, "A B");
  EXPECT_EQ((*listed)[1].key, "core.bare");
  EXPECT_EQ((*listed)[1].value, "");
  EXPECT_EQ((*listed)[2].origin, "command line:");
  EXPECT_TRUE(parseConfigList("")->empty());
  // A listing cut short (the output cap's note after the last entry) or
  // an entry without key is no listing.
  for (const std::string& bad : {"global\0file:/h\0a.b\nc\0[standard output cut"s,
                                 "global\0file:/h\0"s, "global\0file:/h\0\nv\0"s}) {
    EXPECT_FALSE(parseConfigList(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrova::embedded::git
