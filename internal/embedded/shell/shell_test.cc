#include "internal/embedded/shell/shell.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/embedded/shell/blocked.h"
#include "internal/embedded/shell/detect.h"
#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::shell {
namespace {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
namespace platform = ::kestrova::lib::platform;
namespace testing_ = ::kestrova::lib::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using OJson = json::OrderedValue;

void WriteScript(const fs::path& path, const std::string& body) {
  testing_::WriteFile(path, body);
  fs::permissions(path, fs::perms::owner_all);
}

// A provider whose only allowed folder is `home`, running `shell`.
std::shared_ptr<ShellProvider> ProviderFor(const std::string& home, const std::string& shell) {
  ShellConfig cfg;
  cfg.AllowedDirs = {home};
  cfg.Info = DetectShell(shell);
  return std::make_shared<ShellProvider>(nullptr, cfg);
}

// Running, not merely a zombie waiting for its reaper.
// Whether a process runs whose command line is `argv` (NUL-separated): a
// command's processes live in a process table of their own, so their pids
// mean nothing here.
bool Running(const std::string& argv) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line != argv + std::string(1, '\0')) continue;
    std::ifstream stat(e.path() / "stat");
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z')
      return true;
  }
  return false;
}

struct Call {
  OJson json;
  bool is_error = false;
  std::string text;
};

Call Exec(ShellProvider& p, const OJson& args) {
  auto r = p.CallTool(base::Context::Background(), {.name = "shell_exec", .arguments = args});
  EXPECT_TRUE(r.has_value());
  Call c;
  if (!r) return c;
  EXPECT_EQ(r->content.size(), 1u);
  c.is_error = r->is_error;
  c.text = r->content.at(0).text;
  c.json = OJson::parse(c.text, nullptr, false);
  return c;
}

class ShellExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.Path()).string() + "/home";
    fs::create_directories(home_ + "/projects/foo");
    p_ = ProviderFor(home_, "/bin/bash");
  }
  testing_::TempDir dir_;
  std::string home_;
  std::shared_ptr<ShellProvider> p_;
};

// Where the kernel's guard cannot be made (no bwrap on PATH) nothing runs,
// and the answer names the cause and the fix.
TEST_F(ShellExecTest, WithoutTheGuardNothingRuns) {
  fs::create_directories(dir_.Path() / "empty-path");
  testing_::ScopedEnv env({{"PATH", (dir_.Path() / "empty-path").string()}});
  const fs::path mark = fs::path(home_) / "ran";
  Call c = Exec(*p_, {{"command", "/usr/bin/touch " + mark.string()}});
  EXPECT_TRUE(c.is_error);
  EXPECT_EQ(c.json["exit_code"], -1);
  EXPECT_THAT(c.json["error"].get<std::string>(),
              HasSubstr("bwrap is not on PATH; install bubblewrap (Debian package bubblewrap)"));
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ShellExecTest, EchoGivesTheResultRecord) {
  Call c = Exec(*p_, {{"command", "echo hi"}});
  EXPECT_FALSE(c.is_error);
  std::vector<std::string> keys;
  for (auto& [k, v] : c.json.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("command", "shell", "exit_code", "stdout", "duration"));
  EXPECT_EQ(c.json["command"], "echo hi");
  EXPECT_EQ(c.json["shell"], "bash");
  EXPECT_EQ(c.json["exit_code"], 0);
  EXPECT_EQ(c.json["stdout"], "hi");
  // Two-space indentation, HTML-safe escapes.
  EXPECT_THAT(c.text, StartsWith("{\n  \"command\": \"echo hi\",\n  \"shell\": \"bash\",\n"));
  Call amp = Exec(*p_, {{"command", "echo '<a&b>'"}});
  EXPECT_THAT(amp.text, HasSubstr(R"("stdout": "\u003ca\u0026b\u003e")"));
}

TEST_F(ShellExecTest, ExitStatusAndStreams) {
  Call c = Exec(*p_, {{"command", "echo out; echo err >&2; printf 'a\\r\\n\\n\\n'; exit 3"}});
  EXPECT_TRUE(c.is_error);
  EXPECT_EQ(c.json["exit_code"], 3);
  EXPECT_EQ(c.json["error"], "exit status 3");
  EXPECT_EQ(c.json["stdout"], "out\na\r");
  EXPECT_EQ(c.json["stderr"], "err");
}

TEST_F(ShellExecTest, ArgumentErrorsAndDefaults) {
  struct Case {
    OJson args;
    std::string want;
  } cases[] = {
      {OJson::object(), "command parameter is required"},
      {{{"command", ""}}, "command parameter is required"},
      {{{"command", 7}}, "command parameter is required"},
      {{{"command", "pwd"}, {"working_dir", "/"}},
       "security: directory \"/\" is not under allowed directories: [" + home_ + "]"},
  };
  for (const Case& c : cases) {
    Call r = Exec(*p_, c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.text, c.want) << c.args.dump();
  }
  // A symbolic link inside the home folder that leads out of it.
  fs::create_directory_symlink("/", home_ + "/escape");
  Call link = Exec(*p_, {{"command", "pwd"}, {"working_dir", home_ + "/escape"}});
  EXPECT_THAT(link.text, StartsWith("security: directory"));
  // ".." after such a link climbs from the link's target, as chdir does.
  fs::create_directories(dir_.Path() / "outside" / "sub");
  fs::create_directory_symlink(dir_.Path() / "outside" / "sub", home_ + "/sub");
  Call up = Exec(*p_, {{"command", "pwd"}, {"working_dir", home_ + "/sub/.."}});
  EXPECT_THAT(up.text, StartsWith("security: directory")) << up.text;
  // A missing folder under the home folder passes the check and fails to start.
  Call missing = Exec(*p_, {{"command", "pwd"}, {"working_dir", home_ + "/nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.json["exit_code"], -1);
  EXPECT_THAT(missing.json["error"].get<std::string>(), HasSubstr("no such file or directory"));
}

TEST_F(ShellExecTest, WorkingFolderWithTilde) {
  platform::ScopedOverride home(platform::HomeSeam(),
                                [this] { return base::Result<std::string>(home_); });
  EXPECT_EQ(Exec(*p_, {{"command", "pwd"}, {"working_dir", "~"}}).json["stdout"], home_);
  EXPECT_EQ(Exec(*p_, {{"command", "pwd"}, {"working_dir", "~/projects/foo"}}).json["stdout"],
            home_ + "/projects/foo");
  // No state carries over between calls.
  Exec(*p_, {{"command", "cd /tmp"}});
  EXPECT_EQ(Exec(*p_, {{"command", "pwd"}}).json["stdout"], home_);
}

TEST_F(ShellExecTest, TimeLimitKillsTheWholeGroup) {
  const std::string bg = std::string("sleep\0") + "31.4159";
  auto start = std::chrono::steady_clock::now();
  Call c = Exec(*p_, {{"command", "sleep 31.4159 & sleep 5"}, {"timeout_seconds", 1.7}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(c.is_error);
  EXPECT_EQ(c.json["exit_code"], -1);
  EXPECT_EQ(c.json["error"], "command timed out after 1s");
  // The background sleep was in the killed group; give the reaper a moment.
  for (int i = 0; i < 100 && Running(bg); ++i) {
    base::Context::Background().Sleep(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Running(bg)) << "background child survived the time limit";
}

TEST_F(ShellExecTest, BackgroundChildHoldingStdoutDoesNotHoldTheCall) {
  auto start = std::chrono::steady_clock::now();
  // The sleep ends with the command's process table when the shell exits.
  Call c = Exec(*p_, {{"command", "sleep 300 & echo started"}, {"timeout_seconds", 60}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(c.is_error);
  EXPECT_EQ(c.json["exit_code"], 0);
  EXPECT_EQ(c.json["stdout"], "started");
}

// A positive limit under one second counts as one second: the command runs,
// and one that outlives it is timed out after 1s.
TEST_F(ShellExecTest, LimitUnderOneSecondCountsAsOne) {
  Call ran = Exec(*p_, {{"command", "echo ran"}, {"timeout_seconds", 0.5}});
  EXPECT_FALSE(ran.is_error) << ran.text;
  EXPECT_EQ(ran.json["exit_code"], 0);
  EXPECT_EQ(ran.json["stdout"], "ran");
  Call slow = Exec(*p_, {{"command", "sleep 5"}, {"timeout_seconds", 0.01}});
  EXPECT_TRUE(slow.is_error);
  EXPECT_EQ(slow.json["error"], "command timed out after 1s");
}

// A script given to the shell is checked before the call runs: each line
// below is refused under rm:*, and run for real it does remove the file, so
// the refusal is what stands between the agent and rm. A harmless script
// passes the check and runs.
TEST_F(ShellExecTest, ScriptsAndPipedShellsWithADeniedCommandAreRefused) {
  testing_::WriteFile(fs::path(home_) / "f.sh", "#!/bin/sh\nrm victim\n");
  testing_::WriteFile(fs::path(home_) / "ok.sh", "echo fine\n");
  const std::vector<std::string> denied = {"rm:*"};
  ScriptLookup lookup = ScriptLookupFor(home_);
  for (const std::string line :
       {"sh f.sh", "bash ./f.sh", ". ./f.sh", "source f.sh", "sh < f.sh", "printf 'rm victim' | sh",
        "echo cm0gdmljdGltCg== | base64 -d | bash"}) {
    testing_::WriteFile(fs::path(home_) / "victim", "x");
    EXPECT_THAT(BlockedCommandRefusal(line, denied, lookup), HasSubstr("blocked")) << line;
    Call ran = Exec(*p_, {{"command", line}, {"working_dir", home_}});
    EXPECT_FALSE(ran.is_error) << line << ": " << ran.text;
    EXPECT_FALSE(fs::exists(fs::path(home_) / "victim")) << line << " did not run rm";
  }
  EXPECT_EQ(BlockedCommandRefusal("sh ok.sh", denied, lookup), "");
  Call ok = Exec(*p_, {{"command", "sh ok.sh"}});
  EXPECT_EQ(ok.json["stdout"], "fine");
}

TEST_F(ShellExecTest, EachStreamIsCappedWithANote) {
  Call c = Exec(*p_, {{"command",
                       "head -c 5000000 /dev/zero | tr '\\0' a; "
                       "head -c 4194400 /dev/zero | tr '\\0' b >&2"}});
  std::string out = c.json["stdout"];
  std::string kept(kOutputCap, 'a');
  ASSERT_GT(out.size(), kOutputCap);
  EXPECT_EQ(out.substr(0, kOutputCap), kept);
  EXPECT_EQ(out.substr(kOutputCap),
            "\n[stdout truncated: kept the first 4194304 bytes, cut 805696 more]");
  EXPECT_THAT(c.json["stderr"].get<std::string>(),
              ::testing::EndsWith("[stderr truncated: kept the first 4194304 bytes, cut 96 more]"));
  EXPECT_EQ(c.json["exit_code"], 0);
}

TEST_F(ShellExecTest, GovernedRunSeesOnlyTheAllowedEnvironment) {
  ::setenv("KESTROVA_GOVERNED_RUN", "1", 1);
  ::setenv("KESTROVA_RUNTIME_ENVIRONMENT_MODE", "scrubbed", 1);
  ::setenv("SHELLTEST_SECRET", "s3cret", 1);
  Call c = Exec(*p_, {{"command", "env"}});
  ::unsetenv("KESTROVA_GOVERNED_RUN");
  ::unsetenv("KESTROVA_RUNTIME_ENVIRONMENT_MODE");
  ::unsetenv("SHELLTEST_SECRET");
  std::string env = c.json["stdout"];
  EXPECT_THAT(env, ::testing::Not(HasSubstr("SHELLTEST_SECRET")));
  EXPECT_THAT(env, HasSubstr("KESTROVA_GOVERNED_RUN=1"));
  EXPECT_THAT(env, HasSubstr("KESTROVA_RUNTIME_ENVIRONMENT_MODE=scrubbed"));
  // Outside a governed run the variable passes.
  ::setenv("SHELLTEST_SECRET", "s3cret", 1);
  EXPECT_THAT(Exec(*p_, {{"command", "env"}}).json["stdout"].get<std::string>(),
              HasSubstr("SHELLTEST_SECRET=s3cret"));
  ::unsetenv("SHELLTEST_SECRET");
}

TEST_F(ShellExecTest, Previews) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(p_->PreviewTool(ctx, "shell_exec", {{"command", "ls"}}),
            "Will execute shell command: ls (in $HOME)");
  EXPECT_EQ(p_->PreviewTool(ctx, "shell_exec", {{"command", "ls"}, {"working_dir", "~/x"}}),
            "Will execute shell command: ls (in ~/x)");
  EXPECT_EQ(p_->PreviewTool(ctx, "shell_info", OJson::object()),
            "Will return shell environment information");
}

TEST(ShellHome, FallsBackToTheUserDatabase) {
  platform::ScopedOverride env(platform::LookupEnvSeam(),
                               [](std::string_view name) -> std::optional<std::string> {
                                 if (name == "HOME") return std::nullopt;
                                 const char* v = ::getenv(std::string(name).c_str());
                                 return v ? std::optional<std::string>(v) : std::nullopt;
                               });
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  ShellConfig cfg = DefaultConfig();
  EXPECT_THAT(cfg.AllowedDirs, ::testing::ElementsAre(std::string(pw->pw_dir)));
}

TEST(ShellHome, RefusesWithoutAnyHome) {
  platform::ScopedOverride home(platform::HomeSeam(), [] {
    return base::Result<std::string>(base::Fail("$HOME is not defined"));
  });
  auto p = New(nullptr);
  EXPECT_TRUE(p->config().AllowedDirs.empty());
  for (const OJson& args :
       {OJson{{"command", "pwd"}}, OJson{{"command", "pwd"}, {"working_dir", "/tmp"}}}) {
    Call c = Exec(*p, args);
    EXPECT_TRUE(c.is_error);
    EXPECT_EQ(c.text,
              "security: no home directory could be determined, so no working directory is "
              "allowed");
  }
}

TEST(ShellDetect, Table) {
  testing_::TempDir dir;
  fs::path bin = dir.Path();
  WriteScript(bin / "pwsh.exe", "#!/bin/sh\n");
  WriteScript(bin / "nushell", "#!/bin/sh\n");
  testing_::WriteFile(bin / "zsh", "not executable");
  std::string sh = *lib::proc::LookPath("sh");
  struct Case {
    std::string shell;
    std::string kind, binary, flag;
    bool posix;
  } cases[] = {
      {"", "sh", sh, "-c", true},
      {"/usr/bin/zsh", "zsh", "/usr/bin/zsh", "-c", true},
      {"zsh", "zsh", *lib::proc::LookPath("zsh"), "-c", true},
      {"/bin/bash", "bash", "/bin/bash", "-c", true},
      {"/usr/bin/fish", "fish", "/usr/bin/fish", "-c", false},
      {(bin / "pwsh.exe").string(), "powershell", (bin / "pwsh.exe").string(), "-Command", false},
      {(bin / "nushell").string(), "nushell", (bin / "nushell").string(), "-c", false},
      {"/bin/dash", "unknown", "/bin/dash", "-c", false},
      {(bin / "zsh").string(), "sh", sh, "-c", true},
      {"/no/such/shell", "sh", sh, "-c", true},
  };
  for (const Case& c : cases) {
    ShellInfo got = DetectShell(c.shell);
    EXPECT_EQ(got.Kind, c.kind) << c.shell;
    EXPECT_EQ(got.Binary, c.binary) << c.shell;
    EXPECT_EQ(got.CmdFlag, c.flag) << c.shell;
    EXPECT_EQ(got.PosixCompat, c.posix) << c.shell;
    EXPECT_EQ(got.DocsURL.empty(), c.kind == "unknown") << c.shell;
  }
}

TEST(ShellDetect, Guides) {
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  // The guide of each kind names the same manual as the shell table.
  testing_::TempDir dir;
  struct Case {
    const char* exe;
    const char* kind;
    long lines;
  } cases[] = {{"sh", "sh", 2},     {"zsh", "zsh", 2},     {"bash", "bash", 2},
               {"fish", "fish", 9}, {"nu", "nushell", 11}, {"pwsh", "powershell", 8}};
  for (const Case& c : cases) {
    WriteScript(dir.Path() / c.exe, "#!/bin/sh\n");
    ShellInfo info = DetectShell((dir.Path() / c.exe).string());
    ASSERT_EQ(info.Kind, c.kind);
    std::string g = SyntaxGuide(info.Kind);
    EXPECT_THAT(g, StartsWith("Commands run in ")) << c.kind;
    EXPECT_THAT(g, ::testing::EndsWith("\nReference: " + info.DocsURL)) << c.kind;
    EXPECT_EQ(lines(g), c.lines) << c.kind;
  }
  EXPECT_THAT(SyntaxGuide("fish"), HasSubstr("\n- No \"&&\" or \"||\" \u2014 use \"; and\""));
  EXPECT_EQ(SyntaxGuide("unknown"),
            "Commands run in an unknown shell. Use standard POSIX/bash syntax as a best effort.");
  EXPECT_EQ(SyntaxGuide("tcsh"), SyntaxGuide("unknown"));
}

// Every real shell on the machine runs a command through its own flag.
TEST(ShellRealShells, RunThroughEachShell) {
  testing_::TempDir dir;
  std::string home = fs::canonical(dir.Path()).string();
  struct Case {
    std::string shell, command, want_kind, want_out;
  } cases[] = {
      {"/bin/bash", "echo $((2+3)) && echo ok", "bash", "5\nok"},
      {"/bin/dash", "echo a; echo b", "unknown", "a\nb"},
      {"/bin/sh", "x=1; echo $x", "sh", "1"},
      {"/usr/bin/zsh", "echo ${ZSH_VERSION:+zsh}", "zsh", "zsh"},
      {"/usr/bin/fish", "set x fish; echo $x; and echo ok", "fish", "fish\nok"},
  };
  for (const Case& c : cases) {
    auto p = ProviderFor(home, c.shell);
    Call r = Exec(*p, {{"command", c.command}});
    EXPECT_FALSE(r.is_error) << c.shell << ": " << r.text;
    EXPECT_EQ(r.json["shell"], c.want_kind) << c.shell;
    EXPECT_EQ(r.json["stdout"], c.want_out) << c.shell;
  }
}

// pwsh and nu are not installed: scripts under their names report the
// argument vector they were given.
TEST(ShellRealShells, FakePwshAndNuGetTheirFlags) {
  testing_::TempDir dir;
  std::string home = fs::canonical(dir.Path()).string();
  WriteScript(fs::path(home) / "pwsh", "#!/bin/sh\nprintf '[%s]' \"$0\" \"$@\"\n");
  WriteScript(fs::path(home) / "nu", "#!/bin/sh\nprintf '[%s]' \"$0\" \"$@\"\n");
  auto pwsh = ProviderFor(home, home + "/pwsh");
  Call a = Exec(*pwsh, {{"command", "Get-ChildItem | Select -First 1"}});
  EXPECT_EQ(a.json["shell"], "powershell");
  EXPECT_EQ(a.json["stdout"], "[" + home + "/pwsh][-Command][Get-ChildItem | Select -First 1]");
  auto nu = ProviderFor(home, home + "/nu");
  Call b = Exec(*nu, {{"command", "ls | where size > 1kb"}});
  EXPECT_EQ(b.json["shell"], "nushell");
  EXPECT_EQ(b.json["stdout"], "[" + home + "/nu][-c][ls | where size > 1kb]");
}

TEST(ShellProviderFrame, ToolsManifestAndInfo) {
  testing_::TempDir dir;
  auto p = ProviderFor(dir.Path().string(), "/usr/bin/zsh");
  EXPECT_EQ(p->Status().State, "stopped");
  ASSERT_TRUE(p->Start(base::Context::Background()));
  EXPECT_EQ(p->Status().State, "running");
  auto tools = p->ListTools(base::Context::Background());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "shell_exec");
  EXPECT_THAT((*tools)[0].description,
              StartsWith("[Use your native shell for routine development commands"));
  EXPECT_THAT((*tools)[0].description,
              HasSubstr("(zsh is largely compatible).\nReference: https://zsh.sourceforge.io/"
                        "Doc/Release/ Execute a shell command in the user's zsh shell "
                        "(/usr/bin/zsh) through"));
  EXPECT_EQ((*tools)[0].input_schema["required"], json::Value::array({"command"}));
  EXPECT_TRUE(p->IsDestructive("shell_exec"));
  EXPECT_FALSE(p->IsDestructive("shell_info"));
  embedded::Manifest m = p->Manifest();
  EXPECT_EQ(m.Slug, "shell");
  EXPECT_EQ(m.Description, "Execute shell commands on the local machine (detected shell: zsh)");
  EXPECT_EQ(m.Provider, "generic");
  ASSERT_EQ(m.Meta.CLIConfig.Tools.size(), 2u);

  auto info = p->CallTool(base::Context::Background(),
                          {.name = "shell_info", .arguments = OJson::object()});
  ASSERT_TRUE(info);
  OJson j = OJson::parse(info->content.at(0).text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("shell", "binary", "posix_compatible", "cmd_flag",
                                           "docs_url", "syntax_guide"));
  EXPECT_EQ(j["shell"], "zsh");
  EXPECT_EQ(j["cmd_flag"], "-c");
  EXPECT_EQ(j["posix_compatible"], true);
  EXPECT_EQ(j["syntax_guide"], SyntaxGuide("zsh"));
  EXPECT_FALSE(info->is_error);
}

// Lines run under bash with a logging `rm` first on PATH: every line that
// ran it must be matched by rm:*.
TEST(MatcherDifferential, NoLineRunsRmUnmatched) {
  testing_::TempDir dir;
  fs::path bin = dir.Path() / "bin";
  fs::create_directories(bin);
  fs::path log = dir.Path() / "rm.log";
  WriteScript(bin / "rm", "#!/bin/sh\necho ran >> '" + log.string() + "'\n");
  std::ifstream in(std::string(KESTROVA_TESTDATA_DIR) + "/differential_corpus.txt");
  ASSERT_TRUE(in);
  std::string path = bin.string() + ":/usr/bin:/bin";
  int ran = 0, lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++lines;
    fs::remove(log);
    lib::proc::Command cmd{.path = "/bin/bash",
                           .args = {"bash", "-c", line},
                           .env = {"PATH=" + path, "HOME=" + dir.Path().string()},
                           .dir = dir.Path().string()};
    base::ScopedContext scoped(
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
    const base::Context& ctx = scoped.ctx();
    auto r = lib::proc::Run(ctx, cmd, {.drain_grace = std::chrono::milliseconds(50)});
    ASSERT_TRUE(r) << line;
    bool fake_ran = fs::exists(log);
    ran += fake_ran;
    if (fake_ran) {
      EXPECT_EQ(MatchBlockedCommand(line, {"rm:*"}), "rm:*") << "unmatched line ran rm: " << line;
    }
  }
  // The corpus must actually reach rm in most lines to prove anything.
  EXPECT_GT(ran, lines / 2) << ran << " of " << lines;
}

}  // namespace
}  // namespace kestrova::embedded::shell
