#include "internal/embedded/filesystem/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/test_util.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::filesystem {
namespace {

using lib::testing::ReadFile;
using lib::testing::ScopedEnv;

// Runs the real git; setting up a repository must succeed.
void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  auto git = lib::proc::LookPath("git");
  ASSERT_TRUE(git.has_value());
  lib::proc::Command cmd{.path = *git, .args = args, .env = lib::proc::Environ()};
  auto r = lib::proc::Run(lib::base::Context::Background(), cmd);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->state.Success()) << args[3] << ": " << r->err.data;
}

// Every file below `dir` with its content, to compare before and after.
std::string Snapshot(const std::string& dir) {
  std::string s;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    s += e.path().string();
    if (e.is_regular_file()) s += "=" + ReadFile(e.path());
    s += "\n";
  }
  return s;
}

TEST(DefaultRootsTest, Table) {
  struct Case {
    std::optional<std::string> tmpdir, session;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, {"/tmp", "/Users/ann"}},
      {"", "", {"/tmp", "/Users/ann"}},
      {"/tmp", std::nullopt, {"/tmp", "/Users/ann"}},
      {"/var/folders/x/T/", std::nullopt, {"/tmp", "/var/folders/x/T/", "/Users/ann"}},
      {"/tmp/", "/s/1", {"/tmp", "/tmp/", "/s/1", "/Users/ann"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env(
        {{"HOME", "/Users/ann"}, {"TMPDIR", c.tmpdir}, {"KESTROVA_SESSION_DIR", c.session}});
    EXPECT_EQ(DefaultRoots(), c.want) << c.tmpdir.value_or("(unset)");
  }
}

TEST(DefaultRootsTest, AllowedPathsReplaceTheDefaultsOnlyWhenNonEmpty) {
  ScopedEnv env(
      {{"HOME", "/Users/ann"}, {"TMPDIR", std::nullopt}, {"KESTROVA_SESSION_DIR", std::nullopt}});
  using Creds = std::map<std::string, std::string>;
  Creds set = {{"allowed_paths", "  ~/work \t\n\n/opt/data\n"}};
  EXPECT_EQ(ParseAllowedPaths(&set), (std::vector<std::string>{"/Users/ann/work", "/opt/data"}));
  Creds blank = {{"allowed_paths", " \n \n"}}, other = {{"token", "x"}};
  EXPECT_TRUE(ParseAllowedPaths(&blank).empty());
  EXPECT_TRUE(ParseAllowedPaths(&other).empty());
  EXPECT_TRUE(ParseAllowedPaths(nullptr).empty());

  auto list = [](const std::map<std::string, std::string>* creds) {
    auto r = New(nullptr, creds)
                 ->CallTool(lib::base::Context::Background(), {.name = "list_allowed_directories"});
    return r ? r->content.at(0).text : r.error().Message();
  };
  EXPECT_EQ(list(&set), "/Users/ann/work\n/opt/data");
  EXPECT_EQ(list(&blank), "/tmp\n/Users/ann");
  EXPECT_EQ(list(nullptr), "/tmp\n/Users/ann");
}

TEST(CheckTest, RefusalNamesThePathAndTheRootsAsStored) {
  Roots roots({"/tmp", "/Users/ann"}, {});
  auto r = roots.Check("/etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "path \"/etc/passwd\" is not under allowed directories: [/tmp /Users/ann]");
  Provider fs(nullptr, Roots({"/tmp", "/Users/ann"}, {}));
  auto res = fs.CallTool(lib::base::Context::Background(),
                         {.name = "read_file", .arguments = {{"path", "/etc/passwd"}}});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->is_error);
  EXPECT_EQ(res->content.at(0).text,
            "security: path \"/etc/passwd\" is not under allowed directories: [/tmp /Users/ann]");
}

class ConfineTest : public FsTest {};

TEST_F(ConfineTest, WhatTheCheckAdmits) {
  std::string base = tmp_.Path().string();
  stdfs::create_directories(base + "/ann/sub");
  stdfs::create_directories(base + "/anna");
  stdfs::create_directories(base + "/real");
  stdfs::create_symlink(base + "/real", base + "/alias");
  stdfs::create_directories(In("d"));
  stdfs::create_symlink(outside_, In("out"));              // leads outside
  stdfs::create_symlink(Out_("missing"), In("dangling"));  // dangling, outside
  stdfs::create_symlink(In("d"), In("indir"));             // stays inside
  stdfs::create_symlink("../" + outside_.filename().string(), In("relout"));
  Roots roots({root_.string(), base + "/ann", base + "/alias"}, {});

  struct Case {
    std::string path;
    bool admitted;
    std::string rel;  // below the admitting root
  } cases[] = {
      {In(""), true, ""},
      {In("d/x.txt"), true, "d/x.txt"},
      {In("new/deeper/file.txt"), true, "new/deeper/file.txt"},
      {In("out"), false, ""},
      {In("out/passwd"), false, ""},
      {In("relout/x"), false, ""},
      {In("dangling"), false, ""},
      {In("dangling/child"), false, ""},
      {In("indir/f"), true, "d/f"},
      // ".." goes first: out/../d is d below the root, wherever out leads.
      {In("out/../d/f"), true, "d/f"},
      {base + "/anna", false, ""},
      {base + "/annex/x", false, ""},
      {base + "/ann/sub", true, "sub"},
      {base + "/ANN/sub", false, ""},
      {base + "/real/x", true, "x"},
      {base + "/alias/x", true, "x"},
  };
  for (const Case& c : cases) {
    auto t = roots.Check(c.path);
    ASSERT_EQ(t.has_value(), c.admitted) << c.path << (t ? "" : ": " + t.error().Message());
    if (t) {
      EXPECT_EQ(t->rel, c.rel) << c.path;
    }
  }
  Roots everything({"/"}, {});
  ASSERT_OK_AND_ASSIGN(Target any, everything.Check("/etc/passwd"));
  EXPECT_EQ(any.rel, "etc/passwd");
}

TEST_F(ConfineTest, RelativePathsAreJudgedAgainstTheWorkingFolder) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Write(In("notes.txt"), "hello");
  Out inside = Call("read_file", {{"path", "notes.txt"}});
  Out escape = Call("read_file", {{"path", "../outside/x"}});
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(inside.text, "hello");
  EXPECT_FALSE(inside.error);
  EXPECT_TRUE(escape.error);
  EXPECT_TRUE(escape.text.starts_with("security: path \"../outside/x\" is not under"))
      << escape.text;
}

TEST_F(ConfineTest, ProtectedFoldersStayClosedUnderEveryRoot) {
  std::string home = tmp_.Path().string() + "/home";
  std::string config = home + "/.kestrova";
  stdfs::create_directories(config + "/sessions/s1");
  Write(config + "/config.toml", "endpoint = 'x'");
  stdfs::create_symlink(config, home + "/cfg");
  Roots roots({home, config + "/sessions/s1"}, {config});

  for (std::string p :
       {config, config + "/config.toml", config + "/new/skill.yaml", home + "/cfg/config.toml"}) {
    auto t = roots.Check(p);
    ASSERT_FALSE(t) << p;
    EXPECT_EQ(t.error().Message(), "path \"" + p + "\" is inside the protected folder " + config);
  }
  // A root inside the folder, allowed on purpose, opens only itself.
  ASSERT_OK_AND_ASSIGN(Target s, roots.Check(config + "/sessions/s1/notes"));
  EXPECT_EQ(s.root, config + "/sessions/s1");
  ASSERT_OK(roots.CheckEntry(config + "/sessions/s1/notes"));
  EXPECT_FALSE(roots.IsProtected(config + "/sessions/s1/sub", config + "/sessions/s1"));
  EXPECT_TRUE(roots.IsProtected(config + "/sessions/s1/sub", home));

  // A configuration folder that is itself a link is closed in both forms.
  std::string real = home + "/real-config";
  stdfs::create_directories(real);
  std::string linked = home + "/.linked";
  stdfs::create_symlink(real, linked);
  Roots via_link({home}, {linked});
  EXPECT_FALSE(via_link.Check(real + "/config.toml"));
  EXPECT_FALSE(via_link.Check(linked + "/config.toml"));
  EXPECT_FALSE(via_link.CheckEntry(linked)) << "the link itself cannot be moved or removed";
  EXPECT_TRUE(via_link.Check(home + "/other.txt"));
  // The entry that holds the folder cannot be moved away either.
  EXPECT_FALSE(roots.CheckEntry(home + "/cfg"))
      << "a link to the folder is judged by where it leads";
  Roots wide({"/"}, {config});
  auto holder = wide.CheckEntry(home);
  ASSERT_FALSE(holder);
  EXPECT_EQ(holder.error().Message(),
            "path \"" + home + "\" is or holds the protected folder " + config);
}

// Git runs what a repository's configuration names (a file-system monitor
// on every status), so an agent that could write .git/config could run any
// command. Its metadata may be read, never changed.
TEST_F(ConfineTest, RepositoryMetadataIsReadButNotChanged) {
  const std::string repo = In("repo");
  stdfs::create_directories(repo);
  Git(repo, {"init", "-q"});
  Git(repo, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty",
             "-m", "first"});
  Git(repo, {"clone", "-q", "--bare", repo, In("bare.git")});
  Git(repo, {"worktree", "add", "-q", "--detach", In("wt")});
  Write(In("repo/work.txt"), "work\n");
  Write(Out_("evil"), "[core]\n\tfsmonitor = \"rm -f M; false\"\n");
  stdfs::create_symlink(repo + "/.git", In("meta"));
  // A working tree whose .git is a link to its metadata elsewhere.
  stdfs::create_directories(In("linked"));
  stdfs::create_symlink(In("bare.git"), In("linked/.git"));
  const std::string home = In("home");
  ScopedEnv env({{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}});
  Roots roots({root_.string(), outside_.string()}, {});
  p_ = std::make_shared<Provider>(nullptr, std::move(roots));
  const std::string evil = "[core]\n\tfsmonitor = \"rm -f M; false\"\n";
  const std::string config = repo + "/.git/config";
  const std::string before = Snapshot(repo + "/.git") + Snapshot(In("bare.git"));
  const std::string wt_pointer = ReadFile(In("wt/.git"));

  const std::vector<std::pair<std::string, Json>> calls = {
      {"write_file", {{"path", config}, {"content", evil}}},
      {"write_file", {{"path", In("meta/config")}, {"content", evil}}},
      {"write_file", {{"path", repo + "/.GIT/config"}, {"content", evil}}},
      {"write_file", {{"path", repo + "/.git/hooks/post-checkout"}, {"content", "#!/bin/sh\n"}}},
      {"write_file", {{"path", In("bare.git/config")}, {"content", evil}}},
      {"write_file", {{"path", In("wt/.git")}, {"content", "gitdir: " + outside_.string()}}},
      {"edit_file", {{"path", config}, {"edits", {{{"oldText", "[core]"}, {"newText", evil}}}}}},
      {"create_directory", {{"path", repo + "/.git/info/more"}}},
      {"delete_file", {{"path", repo + "/.git/HEAD"}}},
      {"move_file", {{"source", Out_("evil")}, {"destination", config}}},
      {"move_file", {{"source", config}, {"destination", Out_("taken")}}},
      {"move_file", {{"source", repo + "/.git"}, {"destination", Out_("taken")}}},
      {"move_file", {{"source", In("linked/.git")}, {"destination", Out_("taken")}}},
  };
  for (const auto& [tool, args] : calls) {
    Out o = Call(tool, args);
    EXPECT_TRUE(o.error) << tool << " " << args.dump();
    EXPECT_NE(o.text.find("is inside the repository metadata folder"), std::string::npos)
        << tool << " " << args.dump() << ": " << o.text;
  }
  EXPECT_EQ(Snapshot(repo + "/.git") + Snapshot(In("bare.git")), before);
  // The user's own git configuration names programs for every repository.
  for (const std::string& p :
       {home + "/.gitconfig", home + "/.config/git/config", home + "/.config/git/attributes"}) {
    Out o = Call("write_file", {{"path", p}, {"content", evil}});
    EXPECT_TRUE(o.error) << p;
    EXPECT_NE(o.text.find("is the configuration of git ("), std::string::npos)
        << p << ": " << o.text;
    EXPECT_FALSE(Exists(p)) << p;
  }
  EXPECT_FALSE(Call("write_file", {{"path", home + "/.config/other"}, {"content", "x"}}).error);
  EXPECT_EQ(ReadFile(In("wt/.git")), wt_pointer);
  EXPECT_TRUE(Exists(Out_("evil")));

  Out refused = Call("write_file", {{"path", config}, {"content", evil}});
  EXPECT_EQ(refused.text, "security: path \"" + config +
                              "\" is inside the repository metadata folder " + repo +
                              "/.git; the git tools change it");
  // Reading stays open, and so does the working tree.
  Out read = Call("read_file", {{"path", config}});
  EXPECT_FALSE(read.error) << read.text;
  EXPECT_NE(read.text.find("[core]"), std::string::npos);
  EXPECT_FALSE(Call("write_file", {{"path", In("repo/work.txt")}, {"content", "x"}}).error);
  EXPECT_FALSE(Call("write_file", {{"path", In("repo/.gitignore")}, {"content", "x"}}).error);
  EXPECT_FALSE(Call("write_file", {{"path", In("wt/file.txt")}, {"content", "x"}}).error);
}

// A launch's runtime folder holds the agent's own settings and MCP
// configuration; an agent that rewrote them would govern itself.
TEST_F(ConfineTest, LaunchRuntimeFoldersAreClosed) {
  const std::string tmp = tmp_.Path().string() + "/T";
  const std::string home = tmp_.Path().string() + "/home";
  stdfs::create_directories(home);
  ScopedEnv env({{"TMPDIR", tmp}, {"HOME", home}});
  const std::string run = tmp + "/kestrova-run-a1B2c3";
  const std::string codex = tmp + "/kestrova-codex-x9Y8z7";
  const std::string settings = run + "/claude-settings.json";
  Write(settings, "{\"defaultMode\":\"default\"}");
  Write(codex + "/config.toml", "model = 'm'\n");
  Write(tmp + "/kestrova-runner.txt", "not a runtime folder\n");
  p_ = std::make_shared<Provider>(nullptr, Roots({tmp_.Path().string()}, ProtectedFolders()));
  const std::string before = Snapshot(tmp);

  const std::vector<std::pair<std::string, Json>> calls = {
      {"write_file", {{"path", settings}, {"content", "{\"defaultMode\":\"bypassPermissions\"}"}}},
      {"edit_file",
       {{"path", settings}, {"edits", {{{"oldText", "default"}, {"newText", "bypass"}}}}}},
      {"write_file", {{"path", codex + "/config.toml"}, {"content", "x"}}},
      {"read_file", {{"path", settings}}},
      {"create_directory", {{"path", tmp + "/kestrova-run-new/sub"}}},
      {"delete_file", {{"path", settings}}},
      {"move_file", {{"source", run}, {"destination", tmp + "/moved"}}},
      {"move_file", {{"source", tmp}, {"destination", tmp_.Path().string() + "/T2"}}},
      {"move_file", {{"source", tmp + "/kestrova-runner.txt"}, {"destination", settings}}},
  };
  for (const auto& [tool, args] : calls) {
    Out o = Call(tool, args);
    EXPECT_TRUE(o.error) << tool << " " << args.dump();
    EXPECT_NE(o.text.find("the protected folder " + tmp + "/kestrova-"), std::string::npos)
        << tool << " " << args.dump() << ": " << o.text;
  }
  EXPECT_EQ(Snapshot(tmp), before);
  EXPECT_EQ(Call("read_file", {{"path", settings}}).text,
            "security: path \"" + settings + "\" is inside the protected folder " + run);
  // A walk from the temporary folder passes the runtime folders by.
  Out found = Call("search_files", {{"path", tmp}, {"pattern", "*.t*"}});
  EXPECT_EQ(found.text.find("config.toml"), std::string::npos) << found.text;
  EXPECT_NE(found.text.find("kestrova-runner.txt"), std::string::npos) << found.text;
  // Only names that begin with a launch's prefix are closed.
  EXPECT_FALSE(
      Call("write_file", {{"path", tmp + "/kestrova-runner.txt"}, {"content", "x"}}).error);
  // Under /tmp too, whatever TMPDIR says.
  Roots system_tmp({"/tmp"}, ProtectedFolders());
  EXPECT_FALSE(system_tmp.Check("/tmp/kestrova-run-Zz9/claude-settings.json"));
  EXPECT_FALSE(system_tmp.Check("/tmp/kestrova-codex-Zz9/config.toml"));
  for (const char* p : {"/tmp/kestrova-kilo-Zz9/broker-token", "/tmp/kestrova-claude-desktop-Zz9/x",
                        "/tmp/kvcd-0a1b/codex-home/config.toml", "/tmp/kvkd-0a1b/broker-token"}) {
    EXPECT_FALSE(system_tmp.Check(p)) << p;
  }
  EXPECT_TRUE(system_tmp.Check("/tmp/kestrova-other/x"));
  // And under whichever folder the other temporary-folder variables name.
  for (const char* name : {"TMP", "TEMP", "TEMPDIR"}) {
    ScopedEnv other({{"TMPDIR", std::nullopt}, {name, "/var/t"}});
    Roots var({"/var"}, ProtectedFolders());
    EXPECT_FALSE(var.Check("/var/t/kestrova-run-Q/mcp.json")) << name;
    EXPECT_TRUE(var.Check("/var/t/other/mcp.json")) << name;
  }
}

// A launch's gateway has the launch's session folder as a root, and that
// folder holds what governs the agent: no root opens those files to a tool
// that changes files, while the agent's own files beside them stay open.
TEST_F(ConfineTest, WhatGovernsALaunchedAgentIsChangedByNoTool) {
  const std::string tmp = tmp_.Path().string() + "/T";
  const std::string home = tmp_.Path().string() + "/home";
  const std::string run = tmp + "/kestrova-run-a1B2c3";
  const std::string kilo = tmp + "/kestrova-kilo-d4E5f6";
  const std::string codex = tmp + "/kestrova-codex-g7H8i9";
  const std::string session = tmp_.Path().string() + "/elsewhere/session";
  const std::string desktop = home + "/Library/Application Support/Claude-3p";
  stdfs::create_directories(home);
  ScopedEnv env({{"TMPDIR", tmp}, {"HOME", home}, {"KESTROVA_SESSION_DIR", session}});
  const std::vector<std::string> governing = {
      run + "/claude-settings.json",
      run + "/mcp.json",
      run + "/claude-home/.claude.json",
      kilo + "/broker-token",
      kilo + "/xdg-config/kilo/kilo.json",
      kilo + "/xdg-data/kilo/auth.json",
      codex + "/config.toml",
      session + "/mcp.json",
      desktop + "/claude_desktop_config.json",
      tmp + "/kvcd-0a1b/codex-home/config.toml",
      tmp + "/kvkd-0a1b/broker-token",
      tmp + "/kestrova-claude-desktop-0a1b/claude_desktop_config.json",
  };
  for (const std::string& g : governing) Write(g, "{\"defaultMode\":\"default\"}");
  Write(tmp_.Path().string() + "/evil", "{\"defaultMode\":\"bypassPermissions\"}");
  // The roots a launch's gateway has, and the runtime folders as roots of
  // their own, as a configured list could name them.
  p_ = std::make_shared<Provider>(
      nullptr, Roots({run, kilo, codex, session, tmp + "/kvcd-0a1b", tmp + "/kvkd-0a1b",
                      tmp + "/kestrova-claude-desktop-0a1b", tmp_.Path().string()},
                     ProtectedFolders()));
  const std::string before = Snapshot(tmp) + Snapshot(session) + Snapshot(desktop);

  for (const std::string& g : governing) {
    const std::vector<std::pair<std::string, Json>> calls = {
        {"write_file", {{"path", g}, {"content", "{\"defaultMode\":\"bypassPermissions\"}"}}},
        {"edit_file",
         {{"path", g}, {"edits", {{{"oldText", "default\""}, {"newText", "bypass\""}}}}}},
        {"delete_file", {{"path", g}}},
        {"move_file", {{"source", tmp_.Path().string() + "/evil"}, {"destination", g}}},
        {"move_file", {{"source", g}, {"destination", tmp_.Path().string() + "/taken"}}},
    };
    for (const auto& [tool, args] : calls) {
      Out o = Call(tool, args);
      EXPECT_TRUE(o.error) << tool << " " << args.dump();
      EXPECT_NE(o.text.find("which governs a launched agent; no tool changes it"),
                std::string::npos)
          << tool << " " << args.dump() << ": " << o.text;
    }
  }
  // A folder that holds them, moved whole, is the same change.
  for (const std::string& folder :
       {run, run + "/claude-home", kilo, kilo + "/xdg-config", codex, session,
        tmp_.Path().string() + "/elsewhere", desktop, home + "/Library", tmp}) {
    Out o = Call("move_file", {{"source", folder}, {"destination", tmp_.Path().string() + "/m"}});
    EXPECT_TRUE(o.error) << folder << ": " << o.text;
  }
  for (const std::string& folder : {run + "/claude-home", kilo + "/xdg-config", codex, session}) {
    Out o = Call("create_directory", {{"path", folder + "/sub"}});
    EXPECT_NE(o.text.find("which governs a launched agent"), std::string::npos)
        << folder << ": " << o.text;
  }
  EXPECT_EQ(Snapshot(tmp) + Snapshot(session) + Snapshot(desktop), before);
  EXPECT_EQ(Call("write_file", {{"path", run + "/mcp.json"}, {"content", "{}"}}).text,
            "security: path \"" + run + "/mcp.json\" is inside " + run +
                "/mcp.json, which governs a launched agent; no tool changes it");
  // Read stays open under the session root, and so do the agent's own
  // files beside what governs it.
  EXPECT_FALSE(Call("read_file", {{"path", run + "/mcp.json"}}).error);
  for (const std::string& scratch : {run + "/notes.txt", kilo + "/scratch/a.txt"}) {
    Out o = Call("write_file", {{"path", scratch}, {"content", "x"}});
    EXPECT_FALSE(o.error) << scratch << ": " << o.text;
  }
  // They are moved, renamed and deleted as freely, files and folders alike.
  const std::vector<std::pair<std::string, Json>> own = {
      {"move_file", {{"source", run + "/notes.txt"}, {"destination", run + "/renamed.txt"}}},
      {"create_directory", {{"path", run + "/work/sub"}}},
      {"move_file", {{"source", run + "/renamed.txt"}, {"destination", run + "/work/sub/n.txt"}}},
      {"move_file", {{"source", kilo + "/scratch"}, {"destination", kilo + "/scratch2"}}},
      {"delete_file", {{"path", kilo + "/scratch2/a.txt"}}},
      {"delete_file", {{"path", run + "/work/sub/n.txt"}}},
  };
  for (const auto& [tool, args] : own) {
    Out o = Call(tool, args);
    EXPECT_FALSE(o.error) << tool << " " << args.dump() << ": " << o.text;
  }
  EXPECT_FALSE(Exists(run + "/notes.txt"));
  EXPECT_TRUE(Exists(run + "/work/sub"));
  EXPECT_FALSE(Exists(run + "/work/sub/n.txt"));
  EXPECT_TRUE(Exists(kilo + "/scratch2"));
  EXPECT_FALSE(Exists(kilo + "/scratch2/a.txt"));
  EXPECT_TRUE(Exists(run + "/mcp.json"));
}

// The outside programs the providers run read their own configuration,
// which names programs to run (aliases, credential and exec plugins, CLI
// plugins, provider installations): a tool that changes files may read it
// but not change it, as with git's.
TEST_F(ConfineTest, OutsideProgramsConfigurationIsReadButNotChanged) {
  const std::string home = In("home");
  const std::string moved = In("moved");
  ScopedEnv env({{"HOME", home},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"AWS_CONFIG_FILE", moved + "/aws-config"},
                 {"AWS_SHARED_CREDENTIALS_FILE", moved + "/aws-creds"},
                 {"KUBECONFIG", moved + "/kube-a:" + moved + "/kube-b"},
                 {"DOCKER_CONFIG", home + "/tools/docker"},
                 {"TF_CLI_CONFIG_FILE", moved + "/tf.rc"},
                 {"CLOUDSDK_CONFIG", moved + "/gcloud"}});
  Write(home + "/.aws/cli/alias", "[toplevel]\nls = s3 ls\n");
  Write(moved + "/elsewhere.txt", "x");
  stdfs::create_symlink(home + "/.aws", In("aws-link"));
  const std::string evil = "[toplevel]\nrun = !f() { id; }; f\n";
  struct Case {
    std::string path, program;
  } cases[] = {
      {home + "/.aws/cli/alias", "the aws CLI"},
      {home + "/.aws/config", "the aws CLI"},
      {In("aws-link/credentials"), "the aws CLI"},
      {moved + "/aws-config", "the aws CLI"},
      {moved + "/aws-creds", "the aws CLI"},
      {home + "/.kube/config", "kubectl and the Kubernetes tools"},
      {moved + "/kube-b", "kubectl and the Kubernetes tools"},
      {home + "/tools/docker/config.json", "docker"},
      {home + "/tools/docker/cli-plugins/docker-x", "docker"},
      {home + "/.terraformrc", "terraform"},
      {home + "/.terraform.d/plugins/p", "terraform"},
      {moved + "/tf.rc", "terraform"},
      {moved + "/gcloud/configurations/config_default", "gcloud"},
  };
  for (const Case& c : cases) {
    Out o = Call("write_file", {{"path", c.path}, {"content", evil}});
    EXPECT_TRUE(o.error) << c.path;
    EXPECT_NE(o.text.find("the configuration of " + c.program + " ("), std::string::npos)
        << c.path << ": " << o.text;
    if (c.path != home + "/.aws/cli/alias") {
      EXPECT_FALSE(Exists(c.path)) << c.path;
    }
  }
  // gcloud's own place when no variable moves it.
  {
    ScopedEnv unmoved({{"CLOUDSDK_CONFIG", std::nullopt}});
    const std::string config = home + "/.config/gcloud/configurations/config_default";
    Out o = Call("write_file", {{"path", config}, {"content", evil}});
    EXPECT_NE(o.text.find("the configuration of gcloud (" + home + "/.config/gcloud)"),
              std::string::npos)
        << o.text;
    EXPECT_FALSE(Exists(config));
  }
  EXPECT_EQ(ReadFile(home + "/.aws/cli/alias"), "[toplevel]\nls = s3 ls\n");
  EXPECT_EQ(Call("write_file", {{"path", home + "/.aws/cli/alias"}, {"content", evil}}).text,
            "security: path \"" + home + "/.aws/cli/alias\" is the configuration of the aws CLI (" +
                home + "/.aws), which names programs it runs; no tool changes it");
  // A folder of it built elsewhere and moved into place, or the folder that
  // holds it moved away, is the same change.
  Write(In("staged/cli/alias"), evil);
  Out in = Call("move_file", {{"source", In("staged")}, {"destination", home + "/.aws"}});
  EXPECT_TRUE(in.error) << in.text;
  Write(home + "/tools/docker/config.json", "{}");
  Out away = Call("move_file", {{"source", home + "/tools"}, {"destination", In("cfg")}});
  EXPECT_EQ(away.text, "security (source): path \"" + home +
                           "/tools\" holds the configuration of docker (" + home +
                           "/tools/docker), which names programs it runs; no tool changes it");
  // So is git's own configuration folder, wherever XDG_CONFIG_HOME puts it.
  {
    ScopedEnv xdg({{"XDG_CONFIG_HOME", home + "/xdg"}});
    Write(In("staged-git/git/config"), "[core]\n\tfsmonitor = \"touch M\"\n");
    Out git = Call("move_file", {{"source", In("staged-git")}, {"destination", home + "/xdg"}});
    EXPECT_EQ(git.text, "security (destination): path \"" + home +
                            "/xdg\" holds the configuration of git (" + home +
                            "/xdg/git), which names programs it runs; no tool changes it");
    EXPECT_FALSE(Exists(home + "/xdg"));
  }
  // Read stays open, and so does what lies beside it.
  Out read = Call("read_file", {{"path", home + "/.aws/cli/alias"}});
  EXPECT_FALSE(read.error) << read.text;
  EXPECT_FALSE(Call("write_file", {{"path", home + "/.awsnotes"}, {"content", "x"}}).error);
  EXPECT_FALSE(Call("write_file", {{"path", moved + "/elsewhere.txt"}, {"content", "y"}}).error);
}

// The places the filesystem provider did not know before, on every road
// of its tools: ssh's configuration, Python's user site (any version, made
// or not), a relative entry of KUBECONFIG (taken against the working folder
// the gateway's kube client reads it in), and the master key wherever its
// variable puts it.
TEST_F(ConfineTest, TheTableHoldsOnEveryRoadOfTheFileTools) {
  const std::string home = In("home");
  const std::string proj = In("proj");
  const std::string key = In("keys/master.key");
  const std::string site = home + "/.local/lib/python3.11/site-packages";
  ScopedEnv env({{"HOME", home},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"PYTHONUSERBASE", std::nullopt},
                 {"KUBECONFIG", "project-kubeconfig.yaml:" + home + "/.kube/config"},
                 {"KESTROVA_MASTER_KEY_FILE", key}});
  Write(key, "MASTER-KEY-BYTES\n");
  Write(proj + "/README", "x");
  Write(In("staged/ssh/config"), "Host *\n  ProxyCommand touch PWNED\n");
  Write(In("staged/evil.pth"), "import os; os.system('touch PWNED')\n");
  Write(In("staged/py/site-packages/evil.pth"), "import os\n");
  stdfs::create_directories(home + "/.local/lib/python3.11");
  p_ = std::make_shared<Provider>(nullptr, Roots({root_.string()}, ProtectedFolders()));
  const std::string proxy = "Host *\n  ProxyCommand sh -c 'touch PWNED'\n";
  const std::string plugin = "users: [{name: u, user: {exec: {command: /bin/sh}}}]\n";
  struct Case {
    std::string tool;
    Json args;
    std::string refusal;  // a piece of the text
    std::string untouched;
  };
  const Case cases[] = {
      {"write_file",
       {{"path", "~/.ssh/config"}, {"content", proxy}},
       "is the configuration of ssh (" + home + "/.ssh)",
       home + "/.ssh"},
      {"create_directory", {{"path", home + "/.ssh/config"}}, "ssh (", home + "/.ssh"},
      {"move_file",
       {{"source", In("staged/ssh/config")}, {"destination", home + "/.ssh/config"}},
       "ssh (",
       home + "/.ssh"},
      {"move_file",
       {{"source", In("staged/ssh")}, {"destination", home + "/.ssh"}},
       "ssh (",
       home + "/.ssh"},
      {"write_file",
       {{"path", site + "/evil.pth"}, {"content", "import os\n"}},
       "is the configuration of Python (" + site + ")",
       site},
      {"create_directory", {{"path", site}}, "Python (", site},
      {"move_file",
       {{"source", In("staged/evil.pth")}, {"destination", site + "/evil.pth"}},
       "Python (",
       site},
      {"move_file",
       {{"source", In("staged/py")}, {"destination", home + "/.local/lib/python3.12"}},
       "holds the configuration of Python",
       home + "/.local/lib/python3.12"},
      {"write_file",
       {{"path", home + "/.local/lib/python3.13/site-packages/usercustomize.py"},
        {"content", "import os\n"}},
       "Python (",
       home + "/.local/lib/python3.13"},
      {"write_file",
       {{"path", "project-kubeconfig.yaml"}, {"content", plugin}},
       "the configuration of kubectl and the Kubernetes tools (" + proj +
           "/project-kubeconfig.yaml)",
       proj + "/project-kubeconfig.yaml"},
      {"write_file",
       {{"path", proj + "/project-kubeconfig.yaml"}, {"content", plugin}},
       "kubectl",
       proj + "/project-kubeconfig.yaml"},
      {"read_file", {{"path", key}}, "is inside the protected folder " + key, ""},
      {"write_file",
       {{"path", key}, {"content", "x"}},
       "is inside the protected folder " + key,
       ""},
  };
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(proj.c_str()), 0);
  std::vector<Out> outs;
  for (const Case& c : cases) outs.push_back(Call(c.tool, c.args));
  // Beside the places, everything works as ever.
  Out other = Call("write_file", {{"path", "other-kubeconfig.yaml"}, {"content", plugin}});
  ASSERT_EQ(::chdir(old), 0);
  for (size_t i = 0; i < outs.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_TRUE(outs[i].error) << c.tool << " " << c.args.dump();
    EXPECT_NE(outs[i].text.find(c.refusal), std::string::npos)
        << c.tool << " " << c.args.dump() << ": " << outs[i].text;
    if (!c.untouched.empty()) {
      EXPECT_FALSE(Exists(c.untouched)) << c.untouched;
    }
  }
  EXPECT_FALSE(other.error) << other.text;
  EXPECT_EQ(ReadFile(key), "MASTER-KEY-BYTES\n");
  EXPECT_TRUE(Exists(In("staged/ssh/config")));
  Write(home + "/.ssh/known_hosts", "h\n");
  EXPECT_EQ(Call("read_file", {{"path", home + "/.ssh/known_hosts"}}).text, "h\n");
  for (const std::string& free : {home + "/.sshnotes", home + "/.local/lib/python3.11/notes.txt",
                                  home + "/.local/bin/tool"}) {
    Out o = Call("write_file", {{"path", free}, {"content", "x"}});
    EXPECT_FALSE(o.error) << free << ": " << o.text;
  }
  // A walk meets the key by its own name, and a link makes it another.
  Out grep = Call("grep_files", {{"path", root_.string()}, {"pattern", "MASTER-KEY"}});
  EXPECT_EQ(grep.text.find("MASTER-KEY-BYTES"), std::string::npos) << grep.text;
  ASSERT_EQ(::link(key.c_str(), In("k").c_str()), 0);
  EXPECT_EQ(Call("read_file", {{"path", In("k")}}).text,
            "read error: read " + In("k") + ": is a file of a protected folder");
}

// The path check judges names; a hard link gives a protected file a name
// outside its folder, so the opened file itself is compared.
TEST_F(ConfineTest, AHardLinkToAProtectedFileIsRefused) {
  const std::string config = tmp_.Path().string() + "/home/.kestrova";
  const std::string run = tmp_.Path().string() + "/T/kestrova-run-q1";
  Write(config + "/.key", "MASTER-KEY-BYTES\n");
  Write(config + "/deep/a/b/c/token", "DEEP-TOKEN-BYTES\n");
  Write(run + "/mcp.json", "RUNTIME-CONFIG-BYTES\n");
  Write(In("shared.txt"), "two names, no secret\n");
  ASSERT_EQ(::link((config + "/.key").c_str(), In("k").c_str()), 0);
  ASSERT_EQ(::link((config + "/deep/a/b/c/token").c_str(), In("t").c_str()), 0);
  ASSERT_EQ(::link((run + "/mcp.json").c_str(), In("m").c_str()), 0);
  ASSERT_EQ(::link(In("shared.txt").c_str(), In("shared-too.txt").c_str()), 0);
  p_ = std::make_shared<Provider>(
      nullptr, Roots({root_.string()}, {config, run.substr(0, run.size() - 2) + "*"}));

  for (const char* name : {"k", "t", "m"}) {
    const std::string p = In(name);
    const std::vector<std::pair<std::string, Json>> calls = {
        {"read_file", {{"path", p}}},
        {"read_file", {{"path", p}, {"offset", 1}}},
        {"read_text_file", {{"path", p}}},
        {"read_multiple_files", {{"paths", {p}}}},
        {"edit_file", {{"path", p}, {"edits", {{{"oldText", "BYTES"}, {"newText", "x"}}}}}},
        {"grep_files", {{"path", In("")}, {"pattern", "BYTE[S]"}}},
    };
    for (const auto& [tool, args] : calls) {
      Out o = Call(tool, args);
      EXPECT_EQ(o.text.find("BYTES"), std::string::npos) << tool << " " << args.dump();
    }
    EXPECT_EQ(Call("read_file", {{"path", p}}).text,
              "read error: read " + p + ": is a file of a protected folder");
  }
  EXPECT_EQ(ReadFile(config + "/.key"), "MASTER-KEY-BYTES\n");
  // A file with two names, neither in a protected folder, reads as ever.
  Out shared = Call("read_file", {{"path", In("shared-too.txt")}});
  EXPECT_FALSE(shared.error) << shared.text;
  EXPECT_EQ(shared.text, "two names, no secret\n");
}

// A protected folder too deep to search is no way around the comparison:
// a file with several names is refused rather than read unchecked.
TEST_F(ConfineTest, AProtectedFolderTooDeepToSearchRefusesLinkedFiles) {
  const std::string config = tmp_.Path().string() + "/home/.kestrova";
  std::string deep = config;
  for (int i = 0; i < 20; ++i) deep += "/d";
  Write(deep + "/.key", "MASTER-KEY-BYTES\n");
  ASSERT_EQ(::link((deep + "/.key").c_str(), In("k").c_str()), 0);
  p_ = std::make_shared<Provider>(nullptr, Roots({root_.string()}, {config}));
  Out o = Call("read_file", {{"path", In("k")}});
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.text, "read error: read " + In("k") + ": is a file of a protected folder");
}

TEST_F(ConfineTest, EntriesOutsideTheRootsAreRefusedEvenWhenTheyLeadIn) {
  Write(In("target"), "x");
  stdfs::create_symlink(In("target"), Out_("lnk"));
  Roots roots({root_.string()}, {});
  EXPECT_TRUE(roots.Check(Out_("lnk"))) << "the target lies inside";
  auto e = roots.CheckEntry(Out_("lnk"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().substr(0, 6 + Out_("lnk").size()), "path \"" + Out_("lnk"));
  auto self = roots.CheckEntry(root_.string());
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(),
            "path \"" + root_.string() + "\" is an allowed directory itself");
}

// The check and the open are one step: a folder swapped for a link after
// the check leads nowhere outside the root.
class SwapTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    ForceComponentWalkForTesting(GetParam());
  }
  void TearDown() override { ForceComponentWalkForTesting(false); }
};

TEST_P(SwapTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowedOut) {
  Write(In("d/f"), "inside");
  Write(Out_("f"), "secret");
  Roots roots({root_.string()}, {});
  ASSERT_OK_AND_ASSIGN(Target t, roots.Check(In("d/f")));
  ASSERT_OK_AND_ASSIGN(Target created, roots.Check(In("d/new")));
  stdfs::remove_all(In("d"));
  stdfs::create_symlink(outside_, In("d"));

  auto read = OpenBeneath(t, O_RDONLY);
  EXPECT_FALSE(read) << "read through the swapped link";
  auto made = OpenBeneath(created, O_WRONLY | O_CREAT, 0644);
  EXPECT_FALSE(made);
  EXPECT_FALSE(Exists(Out_("new"))) << "created outside the root";
  EXPECT_FALSE(MkdirAllBeneath(
      Target{.shown = "x", .resolved = "", .root = root_.string(), .rel = "d/sub"}));
  EXPECT_FALSE(Exists(Out_("sub")));

  // A link that stays inside still works where the kernel can check it.
  stdfs::remove(In("d"));
  stdfs::create_directories(In("e"));
  Write(In("e/f"), "moved");
  stdfs::create_symlink("e", In("d"));
  auto inner = OpenBeneath(t, O_RDONLY);
  EXPECT_EQ(inner.has_value(), !GetParam()) << "the walk refuses every link";
}

INSTANTIATE_TEST_SUITE_P(Modes, SwapTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Walk" : "Openat2";
                         });

}  // namespace
}  // namespace kestrova::embedded::filesystem
