/*
 * Checks how the table of places judges paths, using a throwaway home, temporary and work folder
 * plus environment variables that point into them. The fixture sets the variables while it is
 * constructed and fills the folders in SetUp, so each test body asks its questions of a finished
 * layout. One large table drives MayRead and MayChange together, and smaller tests pin down the
 * exact refusal texts, relative paths, session folders and the listing from Places and
 * GatewayState. ResolveLinks is tested on a folder of its own, without the fixture. The last test
 * flips a process-wide switch and has to put it back before it ends.
 */
#include "internal/agentguard/agentguard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/appdirs/appdirs.h"
#include "lib/platform/home_path.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::agentguard {
namespace {

namespace stdfs = std::filesystem;
using lib::testing::ScopedEnv;

// Gives "" when getcwd fails, for instance when the folder's path does not fit in PATH_MAX bytes.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// A home folder with the places of every kind, and the variables that move
// them, as a user's machine has them.
class TableTest : public ::testing::Test {
 protected:
  // The variables are in place before SetUp or a test body runs. Those given nullopt are listed so
  // that a value from the developer's own shell cannot add or move a place. GIT_CONFIG_GLOBAL,
  // DOCKER_CONFIG and the first KUBECONFIG entry are relative on purpose: the place they name
  // changes with the workdir of the question.
  TableTest()
      : t_(tmp_.Path().string()),
        home_(t_ + "/home"),
        temp_(t_ + "/T"),
        work_(t_ + "/work"),
        env_({
            {"HOME", home_},
            {"KESTROVA_MASTER_KEY_FILE", t_ + "/keys/master.key"},
            {"TMPDIR", temp_},
            {"TMP", std::nullopt},
            {"TEMP", std::nullopt},
            {"TEMPDIR", std::nullopt},
            {"KESTROVA_SESSION_DIR", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"GIT_CONFIG_SYSTEM", t_ + "/etc/gitconfig"},
            {"GIT_CONFIG_GLOBAL", "gitconfig.local"},
            {"AWS_CONFIG_FILE", t_ + "/moved/aws-config"},
            {"AWS_SHARED_CREDENTIALS_FILE", std::nullopt},
            {"KUBECONFIG", "project-kubeconfig.yaml:~/kc:" + home_ + "/.kube/config"},
            {"DOCKER_CONFIG", "dock"},
            {"TF_CLI_CONFIG_FILE", std::nullopt},
            {"CLOUDSDK_CONFIG", std::nullopt},
            {"PYTHONUSERBASE", t_ + "/pybase"},
            {"KESTROVA_TEST_JUDGE_MISSES", std::nullopt},
        }) {}

  // Several governed entries are deliberately not created, such as claude-settings.json,
  // broker-token, .gitconfig and the whole of pybase, so the tests also cover places that do not
  // exist yet.
  void SetUp() override {
    // Parents are made along the way, so "home/.kestrova" also creates home. python3.11 is made
    // without its site-packages, which the table must list all the same.
    for (const char* d :
         {"home/.kestrova", "home/.aws", "home/.ssh", "home/.local/lib/python3.11",
          "home/dotfiles/kube", "keys", "work", "other", "T/kestrova-run-a1/claude-home",
          "T/kestrova-codex-b2", "T/kestrova-kilo-c3/scratch"}) {
      stdfs::create_directories(t_ + "/" + d);
    }
    // These must be regular files: the listing test expects is_dir to be false for master.key and
    // mcp.json, and the hard link below needs an existing .aws/config.
    for (const char* f : {"home/.kestrova/config.toml", "home/.aws/config", "keys/master.key",
                          "T/kestrova-run-a1/mcp.json", "T/kestrova-run-a1/notes.txt"}) {
      lib::testing::WriteFile(t_ + "/" + f, "x");
    }
    // Because .kube is a link, refusals and the listing name home/dotfiles/kube, never home/.kube.
    stdfs::create_symlink(home_ + "/dotfiles/kube", home_ + "/.kube");
    stdfs::create_symlink(home_ + "/.aws", work_ + "/awslink");
    // Nothing exists at .ssh/not-yet, so a resolver that gave up on a missing target would judge
    // work/dangling as an ordinary free name.
    stdfs::create_symlink(home_ + "/.ssh/not-yet", work_ + "/dangling");
    stdfs::create_hard_link(home_ + "/.aws/config", work_ + "/hard");
  }

  // The declaration order matters: members are initialised in this order, so each path is built
  // from the ones before it and env_ comes last because its values use them. Destruction runs in
  // reverse, so env_ goes before the folder its variables point into.
  lib::testing::TempDir tmp_;
  const std::string t_, home_, temp_, work_;
  ScopedEnv env_;
};

// "" where the answer is "allowed", else a piece of the refusal's text.
struct Case {
  std::string path;
  // Expected answer of MayRead; matched as a substring, so a short piece such as "ssh" is enough.
  std::string read;
  std::string change;
  // Passed on as Ask::holds. The same folder can be free without it and refused with it, as home_
  // is in the table.
  bool holds = false;
  std::string workdir = "";
};

// Asks both questions of every row. A row with an empty read and a filled change describes a
// read-only place, one with both filled a hidden place, and one with both empty a free path.
TEST_F(TableTest, WhatMayBeReadAndChanged) {
  // Ends in an open parenthesis so that a row can append the place it expects, and thereby check
  // which entry of the table matched.
  const std::string gw = "the gateway's own state (";
  const std::string cfg = home_ + "/.kestrova";
  const std::string run = temp_ + "/kestrova-run-a1";
  const std::string launch = "which governs a launched agent";
  // Where this system keeps the gateway's data and caches.
  const std::string data_ = appdirs::Data().value_or("");
  // If the lookup fails this becomes "/kestrova", which the assertion below rejects because it
  // does not begin with home_.
  const std::string cache_ = lib::platform::UserCacheDir().value_or("") + "/kestrova";
  // Stops the test unless the data folder lies in the fixture's home; otherwise the rows built
  // from it would speak of a folder outside the temporary tree.
  ASSERT_TRUE(data_.starts_with(home_)) << data_;
  ASSERT_TRUE(cache_.starts_with(home_)) << cache_;
  const std::string py = "the configuration of Python (";
  // Rows that leave out the last members get holds = false and workdir = "". Example: for run +
  // "/mcp.json" the read must pass, and the change must fail with a text containing "is inside
  // <run>/mcp.json, which governs a launched agent". The row for kestrova-runner.txt tests the
  // prefix "kestrova-run-": the name has an "n" where the prefix has its last dash, so it is no
  // launch folder.
  const Case cases[] = {
      // The gateway's own state: neither read nor changed.
      {cfg + "/config.toml", "is inside " + gw + cfg + ")", "is inside " + gw + cfg + ")"},
      {cfg, gw + cfg, gw + cfg},
      {cfg + "/cli/versions/kestrova/v99.0.0/kestrova", gw + cfg, gw + cfg},
      {"~/.kestrova/credentials/kestrova-prod.json", gw + cfg, gw + cfg},
      {t_ + "/keys/master.key", gw + t_ + "/keys/master.key)", gw},
      {data_ + "/codex-desktop/x", gw + data_ + ")", gw},
      {cache_ + "/local-mcp-package/x", gw + cache_ + ")", gw},
      {home_, "holds " + gw + cfg, "holds " + gw + cfg, true},
      {home_, "", ""},
      {t_ + "/keys", "holds " + gw, "holds " + gw, true},
      // A launch's files, judged by member: the agent's own are free.
      {run + "/mcp.json", "", "is inside " + run + "/mcp.json, " + launch},
      {run + "/claude-home/.claude.json", "", "is inside " + run + "/claude-home, " + launch},
      {run + "/claude-settings.json", "", launch},
      {run + "/notes.txt", "", ""},
      {run + "/notes.txt", "", "", true},
      {run + "/new/deeper.txt", "", ""},
      {run, "", run + ", " + launch, true},
      {temp_, "", temp_ + ", " + launch, true},
      {temp_ + "/kestrova-codex-b2/config.toml", "", launch},
      {temp_ + "/kestrova-kilo-c3/scratch/a.txt", "", "", true},
      {temp_ + "/kestrova-kilo-c3/broker-token", "", launch},
      {temp_ + "/kestrova-runner.txt", "", ""},
      // Program configuration: read, never changed.
      {home_ + "/.ssh/config", "", "is the configuration of ssh (" + home_ + "/.ssh)"},
      {home_ + "/.ssh", "", "ssh", true},
      {home_ + "/.gitconfig", "", "the configuration of git (" + home_ + "/.gitconfig)"},
      {home_ + "/.config/git/config", "", "git (" + home_ + "/.config/git)"},
      {t_ + "/etc/gitconfig", "", "git ("},
      {home_ + "/.aws/credentials", "", "the configuration of the aws CLI (" + home_ + "/.aws)"},
      {t_ + "/moved/aws-config", "", "the aws CLI"},
      {t_ + "/moved", "", "holds the configuration of the aws CLI", true},
      {home_ + "/.kube/config", "",
       "kubectl and the Kubernetes tools (" + home_ + "/dotfiles/kube)"},
      {home_ + "/.terraformrc", "", "terraform"},
      {home_ + "/.terraform.d/plugins/p", "", "terraform"},
      {home_ + "/.config/gcloud/configurations/config_default", "", "gcloud"},
      {home_ + "/.docker/config.json", "", "docker"},
      // Python's user site, for any version, and where PYTHONUSERBASE moves it.
      {home_ + "/.local/lib/python3.11/site-packages/evil.pth", "",
       py + home_ + "/.local/lib/python3.11/site-packages)"},
      {home_ + "/.local/lib/python3.13/site-packages/usercustomize.py", "", py},
      {home_ + "/.local/lib/python3.11", "", py, true},
      {home_ + "/.local/lib", "", py, true},
      {t_ + "/pybase/lib/python3.12/site-packages/sitecustomize.py", "", py + t_ + "/pybase/lib"},
      {home_ + "/.local/lib/python3.11/notes.txt", "", ""},
      {home_ + "/.local/bin/tool", "", ""},
      // A relative entry, taken against the folder its program starts in.
      {work_ + "/project-kubeconfig.yaml", "", "kubectl", false, work_},
      {"project-kubeconfig.yaml", "", "kubectl", false, work_},
      {work_ + "/gitconfig.local", "", "git (" + work_ + "/gitconfig.local)", false, work_},
      {work_ + "/dock/config.json", "", "docker (" + work_ + "/dock)", false, work_},
      {work_ + "/project-kubeconfig.yaml", "", "", false, t_ + "/other"},
      // An entry beginning with "~": kubectl opens it as a relative path.
      {home_ + "/kc", "", "kubectl"},
      {work_ + "/~/kc", "", "kubectl", false, work_},
      // A link into a place is the place, a dangling one too.
      {work_ + "/awslink/config", "", "the aws CLI (" + home_ + "/.aws)"},
      {work_ + "/dangling", "", "ssh ("},
      // A hard link is a name of its own: the filesystem tools replace the
      // name they write rather than write through it.
      {work_ + "/hard", "", ""},
      // Names beside the places are free.
      {home_ + "/.awsnotes", "", ""},
      {home_ + "/.sshx/config", "", ""},
      {home_ + "/.kestrova-notes", "", ""},
      {work_ + "/notes.txt", "", "", true},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.path + (c.holds ? " (holds)" : "") + " in " + c.workdir);
    const Ask ask{.path = c.path, .workdir = c.workdir, .holds = c.holds};
    base::Status read = MayRead(ask);
    base::Status change = MayChange(ask);
    if (c.read.empty()) {
      EXPECT_TRUE(read) << read.error().Message();
    } else {
      // An assertion rather than an expectation, because the next line takes the error out of the
      // status, which an allowed answer does not have. A failure here ends the test and leaves the
      // remaining rows unchecked.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().Message().find(c.read), std::string::npos) << read.error().Message();
    }
    if (c.change.empty()) {
      EXPECT_TRUE(change) << change.error().Message();
    } else {
      ASSERT_FALSE(change);
      EXPECT_NE(change.error().Message().find(c.change), std::string::npos)
          << change.error().Message();
    }
  }
}

TEST_F(TableTest, RefusalsNameThePathAsTheToolWasGivenIt) {
  const std::string run = temp_ + "/kestrova-run-a1";
  // Only the quoted path comes from `shown`; the entry named after "is inside" is still the real
  // one, so the judgement rests on `path`.
  base::Status st = MayChange({.path = run + "/mcp.json", .shown = "~/x/mcp.json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "path \"~/x/mcp.json\" is inside " + run +
                                      "/mcp.json, which governs a launched agent; no tool "
                                      "changes it");
  // With `shown` left empty the refusal quotes `path` itself.
  st = MayRead({.path = home_ + "/.kestrova/config.toml"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "path \"" + home_ + "/.kestrova/config.toml\" is inside the gateway's own state (" +
                home_ + "/.kestrova); no tool reads or changes it");
  // The path is the place itself, so the text says "is", neither "is inside" nor "holds", even
  // though `holds` is set.
  st = MayChange({.path = home_ + "/.ssh", .holds = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "path \"" + home_ + "/.ssh\" is the configuration of ssh (" +
                                      home_ +
                                      "/.ssh), which names programs it runs; no tool "
                                      "changes it");
}

// A relative path is the one its program would open: against `workdir`,
// else this process's working folder, and a relative entry of a variable
// is judged against this process's folder too, where the gateway's own
// clients read it.
TEST_F(TableTest, RelativePathsAndEntriesFollowTheStartFolder) {
  // The same workdir gives opposite answers: mcp.json joins to a governed member of the launch
  // folder, notes.txt to one of the agent's own files.
  EXPECT_FALSE(MayChange({.path = "mcp.json", .workdir = temp_ + "/kestrova-run-a1"}));
  EXPECT_TRUE(MayChange({.path = "notes.txt", .workdir = temp_ + "/kestrova-run-a1"}));
  // The question names work_ as the start folder, yet the path lies in this process's folder. It
  // is refused because project-kubeconfig.yaml from KUBECONFIG is taken against both.
  EXPECT_FALSE(MayChange({.path = cwd() + "/project-kubeconfig.yaml", .workdir = work_}));
  EXPECT_FALSE(MayChange({.path = cwd() + "/project-kubeconfig.yaml"}));
}

TEST_F(TableTest, ASessionFolderTheLaunchNamedIsGovernedAsItsKind) {
  // This name carries a known launch prefix, so only the governing members are closed; "session"
  // below matches no prefix, so the whole folder is. Neither folder is created, which leaves the
  // variable as the only thing that can bring them into the table.
  const std::string run = t_ + "/elsewhere/kestrova-run-z9";
  const std::string other = t_ + "/elsewhere/session";
  for (const std::string& session : {run, other}) {
    // Lives for one pass of the loop, so the second folder is judged without the first one's
    // setting.
    ScopedEnv env({{"KESTROVA_SESSION_DIR", session}});
    EXPECT_FALSE(MayChange({.path = session + "/mcp.json"})) << session;
    EXPECT_FALSE(MayChange({.path = session, .holds = true})) << session;
    EXPECT_TRUE(MayRead({.path = session + "/mcp.json"})) << session;
  }
  // From here on the two kinds differ: notes.txt is free in the prefixed folder and refused in the
  // other.
  ScopedEnv env({{"KESTROVA_SESSION_DIR", run}});
  EXPECT_TRUE(MayChange({.path = run + "/notes.txt", .holds = true}));
  ScopedEnv whole({{"KESTROVA_SESSION_DIR", other}});
  EXPECT_FALSE(MayChange({.path = other + "/notes.txt"}));
}

TEST_F(TableTest, PlacesListsTheTableForTheKernel) {
  std::vector<Place> places = Places(work_);
  // Compares paths exactly, so wanted paths must be written with links resolved. The pointer it
  // returns points into `places`, which must not change while it is in use.
  auto find = [&](const std::string& path) -> const Place* {
    for (const Place& p : places) {
      if (p.path == path) return &p;
    }
    return nullptr;
  };
  // Each row fixes the shape as well as the kind. For example, work/dock does not exist but must
  // be listed as a folder, since DOCKER_CONFIG names one, while home/kc must be listed as a file,
  // being a KUBECONFIG entry.
  struct Want {
    std::string path;
    Kind kind;
    bool is_dir;
  } wants[] = {
      {home_ + "/.kestrova", Kind::kGatewayState, true},
      {t_ + "/keys/master.key", Kind::kGatewayState, false},
      {temp_ + "/kestrova-run-a1/mcp.json", Kind::kLaunch, false},
      {temp_ + "/kestrova-run-a1/claude-home", Kind::kLaunch, true},
      {temp_ + "/kestrova-codex-b2", Kind::kLaunch, true},
      {temp_ + "/kestrova-kilo-c3/broker-token", Kind::kLaunch, false},
      {home_ + "/.ssh", Kind::kProgramConfig, true},
      {home_ + "/dotfiles/kube", Kind::kProgramConfig, true},
      // Places not there yet have the shape their program would give them,
      // whatever their names suggest.
      {work_ + "/project-kubeconfig.yaml", Kind::kProgramConfig, false},
      {home_ + "/kc", Kind::kProgramConfig, false},
      {home_ + "/dotfiles/kube/config", Kind::kProgramConfig, false},
      {work_ + "/gitconfig.local", Kind::kProgramConfig, false},
      {work_ + "/dock", Kind::kProgramConfig, true},
      {t_ + "/moved/aws-config", Kind::kProgramConfig, false},
      {home_ + "/.local/lib/python3.11/site-packages", Kind::kProgramConfig, true},
      {t_ + "/pybase/lib/python3.11/site-packages", Kind::kProgramConfig, true},
  };
  for (const Want& w : wants) {
    const Place* p = find(w.path);
    // Must stop the test on a missing place, since the lines after it dereference the pointer.
    ASSERT_NE(p, nullptr) << w.path;
    EXPECT_EQ(p->kind, w.kind) << w.path;
    EXPECT_EQ(p->is_dir, w.is_dir) << w.path;
    EXPECT_FALSE(p->owner.empty()) << w.path;
  }
  // A launch folder judged by member must put neither itself nor the agent's files in the list; an
  // entry for the folder would close notes.txt as well.
  EXPECT_EQ(find(temp_ + "/kestrova-run-a1/notes.txt"), nullptr);
  EXPECT_EQ(find(temp_ + "/kestrova-run-a1"), nullptr) << "judged by member";
  std::vector<Place> gateway = GatewayState();
  // This also holds for an empty list, so the check after it, that the master key is present, is
  // what proves the list has content.
  EXPECT_TRUE(std::all_of(gateway.begin(), gateway.end(),
                          [](const Place& p) { return p.kind == Kind::kGatewayState; }));
  EXPECT_TRUE(std::any_of(gateway.begin(), gateway.end(),
                          [&](const Place& p) { return p.path == t_ + "/keys/master.key"; }));
}

TEST(ResolveLinksTest, FollowsLinksAsTheKernelWould) {
  lib::testing::TempDir tmp;
  // Expected results are built from this path, so they match only if it contains no links itself.
  const std::string t = tmp.Path().string();
  stdfs::create_directories(t + "/real/sub");
  stdfs::create_symlink(t + "/real", t + "/abs");
  // A relative target counts from the folder that holds the link, so this one leads to t/real/sub.
  stdfs::create_symlink("real/sub", t + "/rel");
  stdfs::create_symlink(t + "/nowhere/file", t + "/dangling");
  // A link to itself; creating it works because a symlink's target is not checked.
  stdfs::create_symlink(t + "/loop", t + "/loop");
  EXPECT_EQ(ResolveLinks(t + "/abs/sub/x"), t + "/real/sub/x");
  // The link is followed first, giving t/real/sub/../y and then t/real/y. Cleaning the text before
  // following links would give t/y, a different file.
  EXPECT_EQ(ResolveLinks(t + "/rel/../y"), t + "/real/y") << ".. after a link is the target's";
  EXPECT_EQ(ResolveLinks(t + "/dangling"), t + "/nowhere/file");
  EXPECT_EQ(ResolveLinks(t + "/missing/a/b"), t + "/missing/a/b");
  EXPECT_EQ(ResolveLinks(t + "/loop/x"), t + "/loop/x") << "a loop ends, judged as written";
}

#ifdef KESTROVA_TEST_SEAMS
TEST_F(TableTest, TheJudgeMissesOnPurposeOnlyWhenTold) {
  const Ask governing{.path = temp_ + "/kestrova-run-a1/mcp.json"};
  const Ask hidden{.path = home_ + "/.kestrova/config.toml"};
  // Shows that the path is refused to begin with; without this the allowed answers below would
  // prove nothing.
  ASSERT_FALSE(MayChange(governing));
  // The switch outlives this test unless it is cleared. The checks before the reset are
  // expectations, which carry on after a failure, so the reset is still reached.
  SetJudgeMissesForTesting(true);
  EXPECT_TRUE(MayChange(governing));
  EXPECT_TRUE(MayRead(hidden));
  SetJudgeMissesForTesting(false);
  EXPECT_FALSE(MayChange(governing));
  {
    // The inner block ends this setting before the next one is made, so the two values are tested
    // apart.
    ScopedEnv env({{"KESTROVA_TEST_JUDGE_MISSES", std::string("1")}});
    EXPECT_TRUE(MayChange(governing));
    EXPECT_TRUE(MayRead(hidden));
  }
  // A variable that is merely set does not turn the judge off: with "0" the hidden file is still
  // refused.
  ScopedEnv other({{"KESTROVA_TEST_JUDGE_MISSES", std::string("0")}});
  EXPECT_FALSE(MayRead(hidden));
}
#endif

}  // namespace
}  // namespace kestrova::agentguard
