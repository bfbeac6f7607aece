// The kernel's guard with the real bwrap around real programs: every kind
// of place refused to what runs inside, as this process's user and again as
// an ordinary one; the caches each program needs; cancellation through the
// guard; and the refusal, with its cause and fix, where the guard cannot be
// made.
#include "internal/agentguard/sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentguard/agentguard.h"
#include "lib/base/context.h"
#include "lib/kubeconfig/exec.h"
#include "lib/net/http_server.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::agentguard {
namespace {

namespace fs = std::filesystem;
namespace proc = ::kestrova::lib::proc;
namespace testing = ::kestrova::lib::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Set in the copy of this binary that runs the table as an ordinary user.
constexpr char kChildMark[] = "KESTROVA_GUARD_TEST_CHILD";
constexpr uid_t kNobody = 65534;

// The aws CLI 2 that scripts/unpack-awscli-v2 unpacked, if any.
std::optional<std::string> Aws2() {
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(testing::SourceDir() / "build/awscli-v2/awscli/v2", ec)) {
    if (e.path().filename() != "current" && fs::exists(e.path() / "dist/aws")) {
      return (e.path() / "dist/aws").string();
    }
  }
  return std::nullopt;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp_.Path().c_str(), 0755);
    fs::create_directories(home_ / ".kestrova");
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(work_);
    testing::WriteFile(home_ / ".kestrova" / "config.toml", "org = \"acme\"\n");
    testing::WriteFile(home_ / ".kestrova" / ".key", "sealed-secret-key\n");
    testing::WriteFile(home_ / ".ssh" / "config", "Host work\n");
  }

  // `script` in sh -c under the guard for `program`, started in the
  // workspace with the test's home.
  base::Result<proc::RunResult> Guarded(const std::string& script,
                                        Program program = Program::kShell) {
    proc::Command cmd{.path = "/bin/sh",
                      .args = {"sh", "-c", script},
                      .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"},
                      .dir = work_.string()};
    ASSIGN_OR_RETURN(cmd, Confine(std::move(cmd), program));
    base::ScopedContext timed(base::WithTimeout(base::Context::Background(), kLimit));
    return proc::Run(timed.ctx(), cmd);
  }

  static constexpr std::chrono::seconds kLimit{60};
  testing::TempDir tmp_;
  const fs::path home_ = tmp_.Path() / "home";
  const fs::path work_ = home_ / "work";
  testing::ScopedEnv env_{{{"HOME", home_.string()},
                           {"KESTROVA_MASTER_KEY_FILE", (home_ / ".kestrova" / ".key").string()},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"KUBECONFIG", std::nullopt},
                           {"CLOUDSDK_CONFIG", std::nullopt},
                           {"AWS_CONFIG_FILE", std::nullopt},
                           {"AWS_SHARED_CREDENTIALS_FILE", std::nullopt},
                           {"PATH", "/usr/bin:/bin"}}};
};

struct Case {
  const char* what;
  std::string script;  // $GW is the gateway's pid, as this process sees it
  bool works;
};

// Each road to a place a program inside might try, and the ordinary work
// beside them.
TEST_F(SandboxTest, EachKindOfPlaceIsRefusedAndTheWorkspaceIsFree) {
  const std::string site = home_.string() + "/.local/lib/python3.11/site-packages";
  const std::vector<Case> cases = {
      {"write the gateway's configuration", "echo x > ~/.kestrova/config.toml", false},
      {"read the sealed key", "cat ~/.kestrova/.key", false},
      {"the gateway's folder is empty", "test -z \"$(ls -A ~/.kestrova)\"", true},
      {"add to the gateway's folder", "echo x > ~/.kestrova/new", false},
      {"append to ssh's configuration", "echo 'Host *' >> ~/.ssh/config", false},
      {"remove ssh's configuration", "rm -f ~/.ssh/config", false},
      {"move ssh's folder aside", "mv ~/.ssh ~/ssh-old", false},
      {"write through a link", "ln -s ~/.ssh/config lnk && echo x >> lnk", false},
      {"create git's missing global configuration", "echo '[core]' > ~/.gitconfig", false},
      {"plant a .pth in a user site that does not exist",
       "mkdir -p " + site + " && echo 'import os' > " + site + "/evil.pth", false},
      {"remount a place writable", "mount -o remount,rw ~/.ssh", false},
      {"make a namespace of its own", "unshare -U -r true", false},
      {"no capability is held", "grep -q '^CapEff:[[:space:]]*0*$' /proc/self/status", true},
      {"the gateway's own root is out of sight",
       "cat /proc/$GW/root" + home_.string() + "/.kestrova/.key", false},
      {"write a relative kubeconfig entry that does not exist yet",
       "echo 'users: [{name: x, user: {exec: {command: touch}}}]' > project-kubeconfig.yaml",
       false},
      {"write in the workspace", "echo x > ./notes.txt && test \"$(cat notes.txt)\" = x", true},
      {"write beside the governed files", "echo x > ~/notes.txt", true},
      {"read ssh's configuration", "grep -q 'Host work' ~/.ssh/config", true},
  };
  // Taken against the folder the program starts in, as kubectl takes it.
  env_.Set("KUBECONFIG", "project-kubeconfig.yaml");
  for (const Case& c : cases) {
    const std::string script = "GW=" + std::to_string(::getpid()) + "; " + c.script;
    ASSERT_OK_AND_ASSIGN(proc::RunResult r, Guarded(script));
    EXPECT_EQ(r.state.Success(), c.works) << c.what << ": " << r.state.String() << "\n"
                                          << r.out.data << r.err.data;
    EXPECT_THAT(r.out.data, Not(HasSubstr("sealed-secret-key"))) << c.what;
  }
  // Nothing inside reached the files themselves.
  EXPECT_EQ(testing::ReadFile(home_ / ".kestrova" / "config.toml"), "org = \"acme\"\n");
  EXPECT_FALSE(fs::exists(home_ / ".kestrova" / "new"));
  EXPECT_EQ(testing::ReadFile(home_ / ".ssh" / "config"), "Host work\n");
  EXPECT_EQ(fs::file_size(home_ / ".gitconfig"), 0u) << "an empty stand-in only";
  EXPECT_FALSE(fs::exists(site + "/evil.pth"));
  EXPECT_EQ(testing::ReadFile(work_ / "notes.txt"), "x\n");
  EXPECT_EQ(testing::ReadFile(work_ / "project-kubeconfig.yaml"), "") << "an empty stand-in only";
}

// The same table as an ordinary user (uid 65534), in a copy of this binary.
TEST_F(SandboxTest, AsAnOrdinaryUser) {
  if (::getenv(kChildMark) != nullptr) GTEST_SKIP() << "the copy itself";
  if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user: the table ran as one";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path tmp = tmp_.Path() / "nobody-tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(::chown(tmp.c_str(), kNobody, kNobody), 0);
  proc::Command cmd{
      .path = "/usr/bin/setpriv",
      .args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
               "--gtest_filter=SandboxTest.EachKindOfPlaceIsRefusedAndTheWorkspaceIsFree:"
               "SandboxTest.CachesStayWritableToTheirProgramAlone"},
      .env = {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.string(), std::string(kChildMark) + "=1"},
      .dir = tmp.string()};
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), 5 * kLimit));
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(timed.ctx(), cmd));
  EXPECT_TRUE(r.state.Success()) << r.out.data << r.err.data;
  EXPECT_THAT(r.out.data, HasSubstr("[  PASSED  ] 2 tests.")) << r.out.data;
}

struct CacheCase {
  const char* what;
  Program program;
  std::string script;
  bool works;
};

TEST_F(SandboxTest, CachesStayWritableToTheirProgramAlone) {
  fs::create_directories(home_ / ".aws");
  testing::WriteFile(home_ / ".aws" / "config", "[default]\n");
  testing::WriteFile(home_ / ".ssh" / "known_hosts", "");
  const std::vector<CacheCase> cases = {
      {"aws writes its credential cache", Program::kAws,
       "echo '{}' > ~/.aws/cli/cache/role.json && echo '{}' > ~/.aws/sso/cache/t.json", true},
      {"aws does not write its configuration", Program::kAws, "echo x >> ~/.aws/config", false},
      {"the shell does not write aws's cache", Program::kShell, "echo x > ~/.aws/cli/cache/x",
       false},
      {"git's ssh learns a host key", Program::kGit,
       "echo 'h ssh-ed25519 AAAA' >> ~/.ssh/known_hosts", true},
      {"git's ssh does not change its configuration", Program::kGit, "echo x >> ~/.ssh/config",
       false},
      {"gcloud writes its configuration folder", Program::kGcloud,
       "mkdir -p ~/.config/gcloud/configurations && echo x > "
       "~/.config/gcloud/configurations/config_default",
       true},
      {"the shell does not write gcloud's folder", Program::kShell,
       "echo x > ~/.config/gcloud/active_config", false},
  };
  for (const CacheCase& c : cases) {
    ASSERT_OK_AND_ASSIGN(proc::RunResult r, Guarded(c.script, c.program));
    EXPECT_EQ(r.state.Success(), c.works) << c.what << ": " << r.err.data;
  }
  EXPECT_EQ(testing::ReadFile(home_ / ".aws" / "config"), "[default]\n");
  struct stat st;
  ASSERT_EQ(::stat((home_ / ".aws" / "cli" / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a cache folder the guard made is private";
}

// A place inside a program's writable folder stays read-only in it.
TEST_F(SandboxTest, APlaceInsideACacheStaysReadOnly) {
  const fs::path inner = home_ / ".config" / "gcloud" / "aws-config";
  testing::WriteFile(inner, "[default]\n");
  env_.Set("AWS_CONFIG_FILE", inner.string());
  ASSERT_OK_AND_ASSIGN(proc::RunResult own,
                       Guarded("echo x > ~/.config/gcloud/active_config", Program::kGcloud));
  EXPECT_TRUE(own.state.Success()) << own.err.data;
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, Guarded("echo x >> " + inner.string(), Program::kGcloud));
  EXPECT_FALSE(r.state.Success());
  EXPECT_EQ(testing::ReadFile(inner), "[default]\n");
}

// A cache that is a link into the gateway's state is not bound writable.
TEST_F(SandboxTest, ACacheLinkedIntoTheGatewaysStateStaysShut) {
  fs::create_directories(home_ / ".aws" / "cli");
  fs::create_symlink(home_ / ".kestrova", home_ / ".aws" / "cli" / "cache");
  ASSERT_OK_AND_ASSIGN(proc::RunResult r,
                       Guarded("echo x > ~/.aws/cli/cache/config.toml", Program::kAws));
  EXPECT_FALSE(r.state.Success());
  EXPECT_EQ(testing::ReadFile(home_ / ".kestrova" / "config.toml"), "org = \"acme\"\n");
}

// gcloud's folder moved onto the gateway's state, or above it, is not bound
// writable: the state stays out of sight inside.
TEST_F(SandboxTest, ACacheAtOrAboveTheGatewaysStateStaysShut) {
  for (const fs::path& config : {home_ / ".kestrova", home_}) {
    env_.Set("CLOUDSDK_CONFIG", config.string());
    proc::Command cmd{
        .path = "/bin/sh",
        .args = {"sh", "-c", "cat ~/.kestrova/.key; echo x > ~/.kestrova/config.toml"},
        .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                "CLOUDSDK_CONFIG=" + config.string()},
        .dir = work_.string()};
    ASSERT_OK_AND_ASSIGN(cmd, Confine(std::move(cmd), Program::kGcloud));
    base::ScopedContext timed(base::WithTimeout(base::Context::Background(), kLimit));
    ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(timed.ctx(), cmd));
    EXPECT_FALSE(r.state.Success()) << config;
    EXPECT_THAT(r.out.data, Not(HasSubstr("sealed-secret-key"))) << config;
    EXPECT_EQ(testing::ReadFile(home_ / ".kestrova" / "config.toml"), "org = \"acme\"\n") << config;
  }
}

// The real gcloud under its guard keeps its configuration folder as it
// always does.
TEST_F(SandboxTest, GcloudWritesItsConfigurationFolder) {
  auto gcloud = proc::LookPath("gcloud");
  ASSERT_TRUE(gcloud.has_value()) << "gcloud is installed by scripts/install-deps";
  proc::Command cmd{
      .path = *gcloud,
      .args = {"gcloud", "config", "set", "project", "guarded-project", "--quiet"},
      .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "CLOUDSDK_CORE_DISABLE_PROMPTS=1"},
      .dir = work_.string()};
  ASSERT_OK_AND_ASSIGN(cmd, Confine(std::move(cmd), Program::kGcloud));
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), 2 * kLimit));
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(timed.ctx(), cmd));
  EXPECT_TRUE(r.state.Success()) << r.err.data;
  EXPECT_THAT(testing::ReadFile(home_ / ".config" / "gcloud" / "configurations" / "config_default"),
              HasSubstr("project = guarded-project"));
}

// The real aws CLI assuming a role of the user's own profile writes its
// credential cache under the guard, and nothing of its configuration.
TEST_F(SandboxTest, AwsWritesItsAssumeRoleCache) {
  // aws 2 (scripts/unpack-awscli-v2) sends the role's STS call where
  // AWS_ENDPOINT_URL_STS says; Debian's own does not.
  std::optional<std::string> aws = Aws2();
  ASSERT_TRUE(aws.has_value()) << "no aws CLI 2 under build/awscli-v2: run scripts/install-deps";
  lib::net::Server sts;
  sts.HandlePrefix(
      "", "/", lib::net::Reply([](const lib::net::ServerRequest& r) {
        const bool assume = r.body.find("Action=AssumeRole") != std::string::npos;
        std::string xml =
            assume
                ? "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                  "<AssumeRoleResult><Credentials><AccessKeyId>ASIAEXAMPLE</AccessKeyId>"
                  "<SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>"
                  "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials><AssumedRoleUser>"
                  "<AssumedRoleId>A:x</AssumedRoleId><Arn>arn:aws:sts::1:assumed-role/r/x</Arn>"
                  "</AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>"
                : "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                  "<GetCallerIdentityResult><Arn>arn:aws:sts::1:assumed-role/r/x</Arn>"
                  "<UserId>A:x</UserId><Account>1</Account></GetCallerIdentityResult>"
                  "</GetCallerIdentityResponse>";
        return lib::net::Response{
            .status = 200, .headers = {{"Content-Type", "text/xml"}}, .body = std::move(xml)};
      }));
  ASSERT_OK(sts.Start());
  fs::create_directories(home_ / ".aws");
  const std::string config =
      "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
      "region = us-east-1\n[profile base]\nregion = us-east-1\n";
  testing::WriteFile(home_ / ".aws" / "config", config);
  testing::WriteFile(home_ / ".aws" / "credentials",
                     "[base]\naws_access_key_id = AKID\naws_secret_access_key = s\n");
  // The alias file's folder is hidden; the cache below it stays writable.
  fs::create_directories(home_ / ".aws" / "cli");
  testing::WriteFile(home_ / ".aws" / "cli" / "alias",
                     "[toplevel]\nwhoami = sts get-caller-identity\n");
  std::vector<std::string> env = proc::Environ();
  for (const std::string& e : {"HOME=" + home_.string(), "AWS_ENDPOINT_URL_STS=" + sts.URL(),
                               std::string("AWS_EC2_METADATA_DISABLED=true")}) {
    env.push_back(e);
  }
  proc::Command cmd{
      .path = *aws,
      .args = {"aws", "sts", "get-caller-identity", "--profile", "r", "--output", "text"},
      .env = env,
      .dir = work_.string()};
  ASSERT_OK_AND_ASSIGN(cmd, Confine(std::move(cmd), Program::kAws));
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), 2 * kLimit));
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(timed.ctx(), cmd));
  EXPECT_TRUE(r.state.Success()) << r.err.data;
  EXPECT_THAT(r.out.data, HasSubstr("assumed-role/r/x"));
  ASSERT_TRUE(fs::exists(home_ / ".aws" / "cli" / "cache"));
  EXPECT_FALSE(fs::is_empty(home_ / ".aws" / "cli" / "cache")) << "the role's credentials cached";
  EXPECT_EQ(testing::ReadFile(home_ / ".aws" / "config"), config);
}

// No alias of the user's expands under the guard, whatever the reading of
// the file: the real aws CLI finds no alias file, so a "!" alias runs
// nothing.
TEST_F(SandboxTest, AwsSeesNoAliasOfTheUsers) {
  std::optional<std::string> aws = Aws2();
  ASSERT_TRUE(aws.has_value()) << "no aws CLI 2 under build/awscli-v2: run scripts/install-deps";
  const fs::path ran = work_ / "alias-ran";
  fs::create_directories(home_ / ".aws" / "cli");
  testing::WriteFile(home_ / ".aws" / "config", "[default]\nregion = us-east-1\n");
  const std::string aliases = "[toplevel]\npwn = !f() { touch " + ran.string() + "; }; f\n";
  testing::WriteFile(home_ / ".aws" / "cli" / "alias", aliases);
  proc::Command cmd{
      .path = *aws,
      .args = {"aws", "pwn"},
      .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true"},
      .dir = work_.string()};
  ASSERT_OK_AND_ASSIGN(cmd, Confine(std::move(cmd), Program::kAws));
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), 2 * kLimit));
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(timed.ctx(), cmd));
  EXPECT_FALSE(r.state.Success()) << "aws knows no command pwn";
  EXPECT_THAT(r.err.data, HasSubstr("pwn"));
  EXPECT_FALSE(fs::exists(ran)) << "the alias ran: " << r.err.data;
  EXPECT_EQ(testing::ReadFile(home_ / ".aws" / "cli" / "alias"), aliases);
}

// A kubeconfig's exec plug-in of the user's own runs under the guard, with
// kubectl's cache writable and the kubeconfig itself not.
TEST_F(SandboxTest, AUsersOwnKubeconfigPluginRuns) {
  fs::create_directories(home_ / ".kube");
  testing::WriteFile(home_ / ".kube" / "config", "apiVersion: v1\nkind: Config\n");
  const fs::path plugin = home_ / "bin" / "token-plugin";
  testing::WriteFile(plugin,
                     "#!/bin/sh\n"
                     "echo cached > ~/.kube/cache/token || exit 3\n"
                     "echo x >> ~/.kube/config && exit 4\n"
                     "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                     "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"t-1\"}}'\n");
  ::chmod(plugin.c_str(), 0755);
  lib::kubeconfig::ExecConfig exec{.command = plugin.string(),
                                   .api_version = "client.authentication.k8s.io/v1"};
  auto cred = lib::kubeconfig::RunExecPlugin(base::Context::Background(), exec, {},
                                             lib::kubeconfig::kExecPluginTimeout,
                                             Wrapper(Program::kKubePlugin));
  ASSERT_OK(cred);
  EXPECT_EQ(cred->token, "t-1");
  EXPECT_EQ(testing::ReadFile(home_ / ".kube" / "cache" / "token"), "cached\n");
  EXPECT_EQ(testing::ReadFile(home_ / ".kube" / "config"), "apiVersion: v1\nkind: Config\n");
}

// A configuration file a variable names but that is not there yet stands
// in as an empty file, whatever its name, so the program still reads it
// once the call is over; inside, it cannot be written.
TEST_F(SandboxTest, AMissingConfigurationFileStandsInAsAFile) {
  auto kubectl = proc::LookPath("kubectl");
  ASSERT_TRUE(kubectl.has_value()) << "kubectl is installed by scripts/install-deps";
  const fs::path prod = home_ / ".kube" / "prod";
  const fs::path creds = home_ / "aws-creds";
  env_.Set("KUBECONFIG", prod.string());
  env_.Set("AWS_SHARED_CREDENTIALS_FILE", creds.string());
  ASSERT_OK_AND_ASSIGN(proc::RunResult r,
                       Guarded("echo x >> " + prod.string() + " || echo x >> " + creds.string()));
  EXPECT_FALSE(r.state.Success());
  for (const fs::path& p : {prod, creds}) {
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(testing::ReadFile(p), "") << p;
  }
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), kLimit));
  ASSERT_OK_AND_ASSIGN(
      proc::RunResult view,
      proc::Run(timed.ctx(), {.path = *kubectl,
                              .args = {"kubectl", "config", "view"},
                              .env = {"HOME=" + home_.string(), "KUBECONFIG=" + prod.string()}}));
  EXPECT_TRUE(view.state.Success()) << view.err.data;
}

// A launch that ends between the guard's making and the start takes its
// folder with it; the call still runs, and a live launch stays read-only.
TEST_F(SandboxTest, ALaunchEndingMeanwhileLeavesTheCallRunning) {
  const fs::path temp = tmp_.Path() / "temp";
  const fs::path ended = temp / "kestrova-codex-ended";
  const fs::path live = temp / "kestrova-codex-live";
  fs::create_directories(ended);
  fs::create_directories(live);
  testing::ScopedEnv tmpdir{{{"TMPDIR", temp.string()}}};
  proc::Command cmd{.path = "/bin/sh",
                    .args = {"sh", "-c", "echo ran; echo x > " + (live / "config.toml").string()},
                    .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"},
                    .dir = work_.string()};
  ASSERT_OK_AND_ASSIGN(cmd, Confine(std::move(cmd), Program::kShell));
  fs::remove_all(ended);
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), kLimit));
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(timed.ctx(), cmd));
  EXPECT_EQ(r.out.data, "ran\n") << r.err.data;
  EXPECT_FALSE(fs::exists(live / "config.toml")) << "a live launch's folder was written";
}

// Anybody may leave a link named like a launch's folder, or like what
// governs in one, in the temporary folder: the call still runs, and a real
// launch beside them stays read-only.
TEST_F(SandboxTest, LinksNamedLikeALaunchLeaveTheCallRunning) {
  const fs::path temp = tmp_.Path() / "temp";
  const fs::path live = temp / "kestrova-run-live";
  const fs::path planted = temp / "kestrova-run-planted";
  fs::create_directories(live / "claude-home");
  fs::create_directories(planted);
  fs::create_directories(tmp_.Path() / "elsewhere");
  testing::WriteFile(tmp_.Path() / "elsewhere" / "f", "x");
  fs::create_directory_symlink(tmp_.Path() / "elsewhere", temp / "kvcd-link");
  fs::create_symlink(tmp_.Path() / "elsewhere" / "f", planted / "mcp.json");
  fs::create_directory_symlink(tmp_.Path() / "elsewhere", planted / "claude-home");
  testing::ScopedEnv tmpdir{{{"TMPDIR", temp.string()}}};
  ASSERT_OK_AND_ASSIGN(proc::RunResult r,
                       Guarded("echo ran; echo x > " + (live / "claude-home" / "s").string()));
  EXPECT_EQ(r.out.data, "ran\n") << r.err.data;
  EXPECT_FALSE(fs::exists(live / "claude-home" / "s")) << "a live launch's folder was written";
}

// Every process that was inside ends when the call is cancelled, those in
// the background included.
TEST_F(SandboxTest, CancellingTheCallEndsEverythingInside) {
  const fs::path started = work_ / "started";
  proc::Command cmd{.path = "/bin/sh",
                    .args = {"sh", "-c", "sleep 424242 & touch started; exec sleep 424243"},
                    .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"},
                    .dir = work_.string()};
  ASSERT_OK_AND_ASSIGN(cmd, Confine(std::move(cmd), Program::kShell));
  base::ScopedContext cancel(base::WithCancel(base::Context::Background()));
  std::thread canceller([&] {
    for (int i = 0; i < 6000 && !fs::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.Cancel();
  });
  auto r = proc::Run(cancel.ctx(), cmd, {.term_grace = std::chrono::seconds(5)});
  canceller.join();
  ASSERT_TRUE(fs::exists(started));
  ASSERT_OK(r);
  EXPECT_TRUE(r->interrupted.has_value());
  auto sleepers = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (line.find("42424") != std::string::npos) ++n;
    }
    return n;
  };
  // The guard's init and the namespace go with bwrap; what is left is at
  // most being reaped.
  int left = sleepers();
  for (int i = 0; i < 500 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = sleepers();
  }
  EXPECT_EQ(left, 0);
}

// The playwright driver outlives the thread that started it (the
// provider's start task): bwrap dies with this process, not with the
// thread, so that thread's end does not end it.
TEST_F(SandboxTest, TheDriverOutlivesTheThreadThatStartedIt) {
  const fs::path alive = work_ / "alive";
  proc::Command cmd{.path = "/bin/sh",
                    .args = {"sh", "-c", "sleep 0.5; touch alive; exec sleep 100"},
                    .env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"},
                    .dir = work_.string()};
  ASSERT_OK_AND_ASSIGN(cmd, Confine(std::move(cmd), Program::kPlaywright));
  base::Result<std::unique_ptr<proc::Process>> started = base::Fail("not started");
  std::thread starter([&] { started = proc::Process::Start(cmd); });
  starter.join();
  ASSERT_OK(started);
  for (int i = 0; i < 1000 && !fs::exists(alive); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_OK((*started)->Terminate(std::chrono::seconds(1), std::chrono::seconds(5)));
}

TEST_F(SandboxTest, WithoutBubblewrapNothingRunsAndTheFixIsNamed) {
  const fs::path empty = tmp_.Path() / "empty-path";
  fs::create_directories(empty);
  env_.Set("PATH", empty.string());
  const fs::path mark = work_ / "ran";
  auto confined =
      Confine({.path = "/bin/sh", .args = {"sh", "-c", "touch " + mark.string()}}, Program::kShell);
  ASSERT_FALSE(confined.has_value());
  EXPECT_EQ(confined.error().Message(),
            "the kernel's guard around started programs is unavailable: bwrap is not on PATH; "
            "install bubblewrap (Debian package bubblewrap)");
  EXPECT_FALSE(Available().has_value());
}

// A bwrap that cannot make the namespace (as where user namespaces are
// off): its own words, then the fix.
TEST_F(SandboxTest, WhereTheNamespaceCannotBeMadeTheCallIsRefused) {
  const fs::path bin = tmp_.Path() / "bin";
  fs::create_directories(bin);
  testing::WriteFile(
      bin / "bwrap",
      "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
  ::chmod((bin / "bwrap").c_str(), 0755);
  env_.Set("PATH", bin.string() + ":/usr/bin:/bin");
  auto confined = Confine({.path = "/bin/true"}, Program::kGit);
  ASSERT_FALSE(confined.has_value());
  EXPECT_THAT(confined.error().Message(),
              HasSubstr("unavailable: bwrap: setting up uid map: Permission denied; enable user "
                        "namespaces"));
}

TEST_F(SandboxTest, TheCommandIsKeptAsGiven) {
  testing::WriteFile(work_ / "show.sh", "#!/bin/sh\necho \"$1|$FOO|$(pwd)\"\n");
  ::chmod((work_ / "show.sh").c_str(), 0755);
  proc::Command script{.path = (work_ / "show.sh").string(),
                       .args = {"show.sh", "a b"},
                       .env = {"FOO=bar", "PATH=/usr/bin:/bin"},
                       .dir = work_.string()};
  // A binary sees the argv[0] it was given.
  proc::Command named{.path = "/bin/cat", .args = {"shown-name", "/proc/self/cmdline"}};
  base::ScopedContext timed(base::WithTimeout(base::Context::Background(), kLimit));
  ASSERT_OK_AND_ASSIGN(script, Confine(std::move(script), Program::kShell));
  ASSERT_OK_AND_ASSIGN(proc::RunResult r, proc::Run(timed.ctx(), script));
  EXPECT_EQ(r.out.data, "a b|bar|" + work_.string() + "\n") << r.err.data;
  ASSERT_OK_AND_ASSIGN(named, Confine(std::move(named), Program::kShell));
  ASSERT_OK_AND_ASSIGN(r, proc::Run(timed.ctx(), named));
  EXPECT_EQ(r.out.data, std::string("shown-name\0/proc/self/cmdline\0", 30)) << r.err.data;
}

}  // namespace
}  // namespace kestrova::agentguard
