// The companion's runs of `kestrova`, against a recording stand-in
// (testdata/fake_kestrova) placed as an installed bundle would place it.
#include "internal/gui/cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/gui/diag.h"
#include "internal/gui/report.h"
#include "internal/guilog/guilog.h"
#include "lib/platform/paths.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kFake = fs::path(KESTROVA_TESTDATA_DIR) / "fake_kestrova";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A companion bundle under a temporary folder: <root>/App/Contents/MacOS
// holds the companion (a copy of /bin/true) and the test decides what goes
// into Contents/Helpers.
class CLIRunnerTest : public ::testing::Test {
 protected:
  // The two lookups are saved before ResetSeams overwrites them, since TearDown puts the saved
  // values back. HOME points into the temporary folder because the home in the child's PATH comes
  // from our own environment; ChildEnv carries none.
  void SetUp() override {
    env_.Set("HOME", home_.string());
    env_.Set("KESTROVA_TEST_ROOT", std::nullopt);
    fs::create_directories(macos_);
    fs::create_directories(home_);
    // A real file is needed because candidates are compared with it by device and inode. The copy
    // has an inode of its own, which a candidate shares only when a case links to it.
    fs::copy_file("/bin/true", self_);
    saved_self_ = OwnExecutablePath;
    saved_look_ = FindOnPath;
    ResetSeams();
    posted_.clear();
    PostMessage = [this](InboxMessage m) { posted_.push_back(std::move(m)); };
  }
  // Our own path known, nothing on the search path.
  void ResetSeams() {
    OwnExecutablePath = [this]() -> lib::base::Result<std::string> { return self_.string(); };
    FindOnPath = [](std::string_view name) -> lib::base::Result<std::string> {
      return lib::base::Fail(
          lib::base::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
    };
  }
  void TearDown() override {
    OwnExecutablePath = saved_self_;
    FindOnPath = saved_look_;
    // Replaced before the draining call below, so leftover notices go nowhere and the global no
    // longer holds a lambda pointing at this fixture.
    PostMessage = [](InboxMessage) {};
    ShowLaunchNotices();  // nothing pending for the next test
  }

  // The stand-in as Contents/Helpers/kestrova (a link to the fixture).
  void InstallHelper() {
    // create_symlink throws when the name is taken, so a test can call this once unless it removes
    // helpers_ in between, as CandidateTable does.
    fs::create_directories(helpers_);
    fs::create_symlink(kFake, helpers_ / "kestrova");
  }
  // The script is named after the child's first argument, so "run" becomes run.sh. Writing it
  // again replaces it, which lets one test loop over several outcomes.
  void Scenario(const std::string& command, const std::string& script) {
    fs::create_directories(scenario_);
    WriteFile(scenario_ / (command + ".sh"), script);
  }
  // PATH keeps the system folders because the scenario scripts call head, tr and sleep. LANG is a
  // bystander that shows other entries reaching the child unchanged.
  std::vector<std::string> ChildEnv() {
    return {"FAKE_KESTROVA_RECORD=" + record_.string(),
            "FAKE_KESTROVA_SCENARIO=" + scenario_.string(), "PATH=/usr/bin:/bin", "LANG=C"};
  }

  // Declared first because members are initialised in declaration order and the paths below are
  // built from it.
  TempDir tmp_;
  fs::path home_ = tmp_.Path() / "home";
  fs::path macos_ = tmp_.Path() / "App" / "Contents" / "MacOS";
  fs::path helpers_ = tmp_.Path() / "App" / "Contents" / "Helpers";
  fs::path self_ = macos_ / "kestrova-gui";
  fs::path record_ = tmp_.Path() / "record";
  fs::path scenario_ = tmp_.Path() / "scenario";
  ScopedEnv env_{{}};
  std::vector<InboxMessage> posted_;
  decltype(OwnExecutablePath) saved_self_;
  decltype(FindOnPath) saved_look_;
};

TEST_F(CLIRunnerTest, CandidateTable) {
  // No file is created here, so the cases that expect this path also show that a search-path
  // result is returned as given, without the regular-file check.
  const fs::path on_path = tmp_.Path() / "bin" / "kestrova";
  const fs::path root = tmp_.Path() / "root";
  // The governed launcher's place on this system, without a test root.
  const std::string launcher = lib::platform::GovernedLauncher().substr(1);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool own_path_known;
    std::string want;  // the path, or the error's text
    bool ok;
  };
  // FindOnPath keeps the inner lambda after this helper returns, so that lambda holds its own copy
  // of on_path.
  auto path_lookup = [&] {
    FindOnPath = [on_path](std::string_view) -> lib::base::Result<std::string> {
      return on_path.string();
    };
  };
  const Case cases[] = {
      {"a Helpers link to a regular file is taken",
       [&] {
         // Both bundle places are filled, so the case settles their order. The expected path is
         // the link itself, not the fixture it leads to.
         InstallHelper();
         fs::copy_file(kFake, macos_ / "kestrova");
       },
       true, (helpers_ / "kestrova").string(), true},
      {"a Helpers folder yields to the one beside the executable",
       [&] {
         // A folder exists under the right name but is no regular file; the search has to move on
         // to the next place instead of failing.
         fs::create_directories(helpers_ / "kestrova");
         fs::copy_file(kFake, macos_ / "kestrova");
       },
       true, (macos_ / "kestrova").string(), true},
      {"a hard link to the companion is skipped",
       [&] {
         // The two names differ but share one inode, so comparing paths would miss it and the
         // companion would start itself as its own child.
         fs::create_hard_link(self_, macos_ / "kestrova");
         path_lookup();
       },
       true, on_path.string(), true},
      {"a Helpers link to the companion is skipped",
       [&] {
         fs::create_directories(helpers_);
         // Here the link has an inode of its own; the match with the companion shows only once the
         // link is followed.
         fs::create_symlink(self_, helpers_ / "kestrova");
         path_lookup();
       },
       true, on_path.string(), true},
      {"the install path before the search path",
       [&] {
         // The leading slash was cut from `launcher` because joining an absolute path replaces the
         // left side: root / "/a/b" is "/a/b", which would put the file outside the temporary
         // folder.
         fs::create_directories((root / launcher).parent_path());
         fs::copy_file(kFake, root / launcher);
         env_.Set("KESTROVA_TEST_ROOT", root.string());
         path_lookup();
       },
       true, (root / launcher).string(), true},
      {"without our own path the bundle is not looked at",
       [&] {
         // A usable helper is in place, yet the search path wins: the bundle places are derived
         // from our own path, which this case makes unreadable.
         InstallHelper();
         path_lookup();
       },
       false, on_path.string(), true},
      {"none anywhere", [] {}, true,
       "locate kestrova CLI: exec: \"kestrova\": executable file not found in $PATH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a symbolic link or one hard link leaves the file behind it, so neither the fixture
    // nor self_ is lost between cases.
    fs::remove_all(helpers_);
    fs::remove(macos_ / "kestrova");
    fs::remove_all(root);
    env_.Set("KESTROVA_TEST_ROOT", std::nullopt);
    ResetSeams();
    if (!c.own_path_known) {
      OwnExecutablePath = []() -> lib::base::Result<std::string> {
        return lib::base::Fail("readlink /proc/self/exe: no such file or directory");
      };
    }
    // Runs after the resets because several cases set FindOnPath or the test root, which
    // ResetSeams and the line above it would undo.
    c.arrange();
    auto got = ResolveManagedCLIPath();
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(CLIEnvironmentTest, PathTable) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string home;
    std::vector<std::string> want;
  };
  // In the first row /usr/local/bin is dropped from the inherited part because the fixed folders
  // already supplied it, and "::" holds an empty element, leaving /usr/bin:/bin at the end.
  const Case cases[] = {
      {"home and an inherited PATH",
       {"A=1", "PATH=/usr/bin:/usr/local/bin::/bin", "B=2"},
       "/Users/a",
       {"A=1", "B=2", "PATH=/Users/a/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"}},
      {"no PATH",
       {"A=1"},
       "/Users/a",
       {"A=1", "PATH=/Users/a/.local/bin:/opt/homebrew/bin:/usr/local/bin"}},
      {"no PATH and no home", {}, " ", {"PATH=/opt/homebrew/bin:/usr/local/bin"}},
      {"home trimmed",
       {},
       " /Users/a\t",
       {"PATH=/Users/a/.local/bin:/opt/homebrew/bin:/usr/local/bin"}},
      {"two PATH entries give one, from the first",
       {"PATH=/x", "C=3", "PATH=/y"},
       "",
       {"C=3", "PATH=/opt/homebrew/bin:/usr/local/bin:/x"}},
      {"an empty PATH adds nothing", {"PATH="}, "", {"PATH=/opt/homebrew/bin:/usr/local/bin"}},
      {"a name that only begins with PATH stays",
       {"PATHX=/z", "path=/w"},
       "",
       {"PATHX=/z", "path=/w", "PATH=/opt/homebrew/bin:/usr/local/bin"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManagedCLIEnvironment(c.env, c.home), c.want) << c.name;
  }
  // An entry without "=" is all name, so the bare "KESTROVA_PRODUCT" goes too. The lower-case name
  // and the longer KESTROVA_PRODUCTS stay, which rules out case folding and prefix matching.
  EXPECT_EQ(
      RemoveEnvironment({"KESTROVA_PRODUCT=a", "X=1", "KESTROVA_PRODUCT", "kestrova_product=b",
                         "KESTROVA_ENVIRONMENT=e", "KESTROVA_PRODUCTS=c"},
                        {"KESTROVA_PRODUCT", "KESTROVA_ENVIRONMENT"}),
      (std::vector<std::string>{"X=1", "kestrova_product=b", "KESTROVA_PRODUCTS=c"}));
}

TEST_F(CLIRunnerTest, ChildGetsOnePathEmptyInputOurFolderAndItsOwnGroup) {
  InstallHelper();
  // The sink has to be installed before the run to receive the diagnostic line, and is closed
  // before the log file is read back below.
  std::function<void()> close_log = InstallLogSink("v1");
  std::vector<std::string> env = ChildEnv();
  // A second PATH entry, which must not reach the child: programs differ in which duplicate they
  // use, and "/second" is absent from the single value expected below.
  env.push_back("PATH=/second");
  ASSERT_OK(RunManagedCLI(env, {"list", "--json"}));
  close_log();

  const std::string helper = (helpers_ / "kestrova").string();
  EXPECT_THAT(Lines(ReadFile(record_ / "argv")), ElementsAre(helper, "list", "--json"));
  std::vector<std::string> paths;
  for (const std::string& line : Lines(ReadFile(record_ / "env"))) {
    if (line.starts_with("PATH=")) paths.push_back(line);
  }
  EXPECT_THAT(paths, ElementsAre("PATH=" + home_.string() +
                                 "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"));
  EXPECT_THAT(ReadFile(record_ / "env"), HasSubstr("LANG=C\n"));
  EXPECT_EQ(ReadFile(record_ / "stdin"), "") << "standard input ends at once";
  EXPECT_EQ(ReadFile(record_ / "dir"), fs::current_path().string() + "\n");
  // A process whose group id equals its process id leads that group, so signals sent to the
  // companion's group do not reach it.
  EXPECT_EQ(ReadFile(record_ / "pgid"), ReadFile(record_ / "pid")) << "leads a group of its own";
  EXPECT_NE(ReadFile(record_ / "pgid"), std::to_string(getpgrp()) + "\n");

  ASSERT_OK_AND_ASSIGN(std::string log_path, guilog::Path());
  EXPECT_THAT(ReadFile(log_path),
              HasSubstr("kestrova-gui: governed CLI " + helper + " list --json\n"));
}

TEST_F(CLIRunnerTest, FailedRunsCarryTheirOutput) {
  InstallHelper();
  struct Case {
    std::string script;
    std::string text;
    std::string output;
  };
  // The message is trimmed while `output` keeps the raw bytes. The third script prints just white
  // space, so its message falls back to the cause although `output` still holds "  \n\t".
  const Case cases[] = {
      {"echo progress\necho 'Error: boom' >&2\nexit 1\n", "progress\nError: boom",
       "progress\nError: boom\n"},
      {"exit 3\n", "run kestrova: exit status 3", ""},
      {"printf '  \\n\\t'\nexit 2\n", "run kestrova: exit status 2", "  \n\t"},
      {"kill -KILL $$\n", "run kestrova: signal: killed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Scenario("run", c.script);
    lib::base::Status st = RunManagedCLI(ChildEnv(), {"run", "claude-desktop"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.text);
    const ManagedCLIError* failure = st.error().As<ManagedCLIError>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->output, c.output);
    // The cause survives even when the message shows the child's own text, so callers can still
    // tell how the run ended.
    EXPECT_THAT(failure->err.Message(), ::testing::StartsWith("run kestrova: "));
    EXPECT_TRUE(st.error().Is(failure->err));
    // Found through a wrapping too, as launch flows see it.
    EXPECT_NE(lib::base::Wrap(st.error(), "launch").As<ManagedCLIError>(), nullptr);

    // The other runner goes through the same script, to show that it returns the raw output beside
    // the failure.
    ManagedCLIRun run = RunManagedCLIOutput(ChildEnv(), {"run"});
    ASSERT_FALSE(run.status.has_value());
    EXPECT_EQ(run.output, c.output);
  }
  ShowLaunchNotices();
  EXPECT_TRUE(posted_.empty());
}

TEST_F(CLIRunnerTest, LongOutputKeepsItsEnd) {
  InstallHelper();
  // The child prints 9,000,000 + 1 + 18 = 9,000,019 bytes against a cap of 4,194,304. The oldest
  // 4,805,715 go, and what stays is 4,194,285 "x" bytes followed by the 19 closing ones.
  Scenario("run",
           "head -c 9000000 /dev/zero | tr '\\0' x\necho\necho 'Error: at the end'\nexit 1\n");
  lib::base::Status st = RunManagedCLI(ChildEnv(), {"run"});
  ASSERT_FALSE(st.has_value());
  const ManagedCLIError* failure = st.error().As<ManagedCLIError>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->output.size(), kManagedCLIOutputCap);
  EXPECT_TRUE(failure->output.ends_with("x\nError: at the end\n"));
}

TEST_F(CLIRunnerTest, ADescendantHoldingTheOutputDoesNotHoldTheRun) {
  InstallHelper();
  // The background sleep inherits the output pipe and keeps it open for ten minutes. A run that
  // waited for the end of the pipe would hang that long, so the child's own exit has to end it.
  Scenario("run", "sleep 600 &\necho $! > \"$FAKE_KESTROVA_RECORD/bg\"\necho started\nexit 0\n");
  ManagedCLIRun run = RunManagedCLIOutput(ChildEnv(), {"run"});
  ASSERT_OK(run.status);
  EXPECT_EQ(run.output, "started\n");
  // The script recorded the sleeper's process id so that the test can end it instead of leaving it
  // behind; std::stoi stops at the line end.
  pid_t bg = std::stoi(ReadFile(record_ / "bg"));
  ::kill(bg, SIGKILL);
}

TEST_F(CLIRunnerTest, NoticesQueueOnSuccessAndPostInOrder) {
  InstallHelper();
  // Lines one, two and five give notices: surrounding blanks and the "\r" are trimmed. The two
  // without text give none, nor does the one where the prefix follows "other: ".
  Scenario("run",
           "echo 'kestrova: notice: first'\n"
           "echo '   kestrova: notice: second one  '\n"
           "echo 'kestrova: notice: '\n"
           "echo 'kestrova: notice:'\n"
           "printf 'kestrova: notice: third\\r\\n'\n"
           "echo 'other: kestrova: notice: no'\n"
           "echo 'Session ready.'\n");
  ASSERT_OK(RunManagedCLI(ChildEnv(), {"run"}));
  // The sweep's runner hands the output back and queues nothing.
  ManagedCLIRun quiet = RunManagedCLIOutput(ChildEnv(), {"run"});
  ASSERT_OK(quiet.status);
  EXPECT_THAT(quiet.output, HasSubstr("kestrova: notice: first\n"));
  // Has no closing line end, so it also checks that an unfinished last line counts, and that a
  // later call appends behind the three already pending.
  QueueLaunchNotices("kestrova: notice: fourth");

  ::testing::internal::CaptureStderr();
  ShowLaunchNotices();
  (void)::testing::internal::GetCapturedStderr();
  std::vector<std::string> texts;
  for (const InboxMessage& m : posted_) {
    EXPECT_EQ(m.level, "info");
    EXPECT_EQ(m.title, "");
    texts.push_back(m.text);
  }
  EXPECT_THAT(texts, ElementsAre("first", "second one", "third", "fourth"));
  // Cleared so that the next check sees just what the second call posts.
  posted_.clear();
  ShowLaunchNotices();
  EXPECT_TRUE(posted_.empty()) << "showing empties the list";

  // A failed run's notices are never read.
  Scenario("run", "echo 'kestrova: notice: lost'\nexit 1\n");
  EXPECT_FALSE(RunManagedCLI(ChildEnv(), {"run"}).has_value());
  ShowLaunchNotices();
  EXPECT_TRUE(posted_.empty());
}

TEST(LaunchNoticesTest, ALineBeyondTheLimitEndsTheReading) {
  std::vector<InboxMessage> posted;
  PostMessage = [&](InboxMessage m) { posted.push_back(std::move(m)); };
  // The middle line has 70 * 1024 = 71,680 bytes. Reading stops there, so "a" is kept and "b",
  // although well formed, is not queued.
  QueueLaunchNotices("kestrova: notice: a\n" + std::string(70 * 1024, 'y') +
                     "\nkestrova: notice: b\n");
  ::testing::internal::CaptureStderr();
  ShowLaunchNotices();
  (void)::testing::internal::GetCapturedStderr();
  // The lambda set above refers to the local `posted`, so it must be gone from the global before
  // this test returns.
  PostMessage = [](InboxMessage) {};
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, "a");
}

}  // namespace
}  // namespace kestrova::gui
