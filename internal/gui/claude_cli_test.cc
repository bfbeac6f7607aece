// Finding, installing and signing in to Claude Code: a recording codesign
// under the test root, the fake platform's release host serving the install
// script over HTTPS, and real curl and bash running it.
#include "internal/gui/claude_cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/gui/cli_runner.h"
#include "internal/gui/report.h"
#include "internal/gui/state.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The mode is replaced after the write, so the file ends up 0700 whatever the umask or the mode
// WriteFile leaves.
void WriteExecutable(const fs::path& path, const std::string& text) {
  WriteFile(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// codesign accepts a path unless it contains "unsigned"; it records each call.
constexpr char kCodesign[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/codesign.args\"\n"
    "case \"$5\" in *unsigned*) echo \"$5: code object is not signed at all\" >&2; exit 1;; "
    "esac\n";

// Each test gets its own temporary folder with a "root", where the recording codesign stands at
// usr/bin, and a "home". Nothing of the machine's own home or signing tools decides a result.
class ClaudeCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KESTROVA_TEST_ROOT", root_.string());
    env_.Set("HOME", home_.string());
    WriteExecutable(root_ / "usr/bin/codesign", kCodesign);
    fs::create_directories(home_);
  }
  // Builds an environment of just HOME and PATH, the folders joined in the order given: {a, b}
  // becomes "PATH=a:b" and an empty list "PATH=". The order matters, because the tests check which
  // folder wins.
  std::vector<std::string> Env(const std::vector<fs::path>& dirs) {
    std::string path = "PATH=";
    for (size_t i = 0; i < dirs.size(); ++i) path += (i ? ":" : "") + dirs[i].string();
    return {"HOME=" + home_.string(), path};
  }

  // Declaration order counts: root_ and home_ are computed from tmp_, so it must come first.
  // Destruction runs in reverse, so env_ goes before the folder its variables point into.
  TempDir tmp_;
  fs::path root_ = tmp_.Path() / "root";
  fs::path home_ = tmp_.Path() / "home";
  ScopedEnv env_{{}};
};

// Three folders each try one rule: "a" holds a file that can't be executed, "b" a link into a
// versions folder, and "c" a plain executable that would also do but comes too late.
TEST_F(ClaudeCLITest, TheFirstExecutableOnThePathDecides) {
  fs::path a = tmp_.Path() / "a", b = tmp_.Path() / "b", c = tmp_.Path() / "c";
  WriteFile(a / "claude", "#!/bin/sh\n");  // no execute bit: skipped
  WriteExecutable(tmp_.Path() / "versions/2.1.0/claude", "#!/bin/sh\n");
  fs::create_directories(b);
  fs::create_symlink(tmp_.Path() / "versions/2.1.0/claude", b / "claude");
  WriteExecutable(c / "claude", "#!/bin/sh\n");
  // The expected path is the link's target and not b/claude, so callers get the real file behind a
  // versioned installation.
  ASSERT_OK_AND_ASSIGN(std::string found, LocateClaudeCLI(Env({a, b, c})));
  EXPECT_EQ(found, (tmp_.Path() / "versions/2.1.0/claude").string());
  // The script writes its arguments one per line and overwrites the file on each call, so this
  // shows the last call. Its final argument is the resolved path, which proves that the target was
  // checked and that no later check of c/claude followed.
  EXPECT_THAT(lib::testing::ReadFile(root_ / "usr/bin/codesign.args"),
              HasSubstr("--verify\n--strict\n--verbose=2\n-R=anchor apple generic and "
                        "certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier "
                        "\"com.anthropic.claude-code\"\n" +
                        found + "\n"));

  // A folder with a non-executable "claude" and a folder that doesn't exist both count as finding
  // nothing. So does an environment without any PATH entry, as the last line checks.
  auto none = LocateClaudeCLI(Env({a, tmp_.Path() / "missing"}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrClaudeCLINotFound));
  EXPECT_TRUE(LocateClaudeCLI({"HOME=/x"}).error().Is(kErrClaudeCLINotFound));
}

// The folder name "unsigned" is what makes the fake codesign refuse the first file. The search
// must stop there: falling through to the good one would hide that a different program comes first
// on the user's PATH.
TEST_F(ClaudeCLITest, AnUnsignedFirstCLIFailsThoughASignedOneFollows) {
  fs::path bad = tmp_.Path() / "unsigned", good = tmp_.Path() / "good";
  WriteExecutable(bad / "claude", "#!/bin/sh\n");
  WriteExecutable(good / "claude", "#!/bin/sh\n");
  auto found = LocateClaudeCLI(Env({bad, good}));
  ASSERT_FALSE(found);
  // The path and the reason in the second half come from the fake codesign's standard error,
  // without its line end. The comparison is exact, so a change to the script's wording must be
  // made here too.
  EXPECT_EQ(found.error().Message(), "Claude CLI is not signed by Anthropic: " + bad.string() +
                                         "/claude: code object is not signed at all");
  EXPECT_FALSE(found.error().Is(kErrClaudeCLINotFound)) << "no installation offer for it";
}

// The installer is replaced by a counter, so the test can tell "declined" from "installed and then
// failed". PATH names only the temporary folder itself, which holds no claude, and that leads to
// the question.
TEST_F(ClaudeCLITest, DecliningTheInstallationRunsNothing) {
  int installs = 0;
  auto saved = RunClaudeInstaller;
  RunClaudeInstaller = [&](const lib::base::Context&, const std::vector<std::string>&) {
    ++installs;
    return lib::base::Ok();
  };
  Inbox inbox;
  // EnsureClaudeCLI blocks until the prompt is answered, so a second thread has to do it. It looks
  // every 10 ms, at most 1000 times, which gives the prompt about ten seconds to appear.
  std::thread answer([&] {
    for (int i = 0; i < 1000; ++i) {
      auto [m, p] = inbox.View();
      if (p) {
        EXPECT_EQ(p->kind, "claude_install");
        EXPECT_EQ(p->title, "Claude Code isn't installed");
        (void)inbox.Respond(p->id, false, "");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto got = EnsureClaudeCLI(lib::base::Context::Background(), inbox, Env({tmp_.Path()}), {});
  answer.join();
  // Restored before the first ASSERT, which would leave the test on failure. The replacement
  // refers to the local counter and must not outlive it.
  RunClaudeInstaller = saved;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "your organization's Claude route uses Claude subscription seats, so Claude Code "
            "must be installed and signed in; install it with `curl -fsSL "
            "https://claude.ai/install.sh | bash`, run `claude auth login`, then launch again");
  EXPECT_EQ(installs, 0);
}

// The fake and its folder, stopped and removed in this order at exit.
struct SharedPlatform {
  // A failed start leaves pf null and reports nothing here, as a constructor can't fail a test.
  // ClaudeInstallerTest::SetUp checks the pointer before using it.
  SharedPlatform() {
    auto started = test::platform::FakePlatform::Start(dir.Path() / "platform");
    if (started) pf = std::move(*started);
  }
  // Declared before pf because the fake is started inside this folder, and because members are
  // destroyed in reverse: the fake goes first, then its folder.
  TempDir dir;
  std::unique_ptr<test::platform::FakePlatform> pf;
};

// The installer against the fake platform's release host.
class ClaudeInstallerTest : public ClaudeCLITest {
 protected:
  // The base SetUp comes first, since it creates the home and the codesign script that an
  // installation ends up using. TMPDIR is then pointed into the test's own folder, so that
  // TempEmpty can see whatever the installer leaves behind.
  void SetUp() override {
    ClaudeCLITest::SetUp();
    // Stopped at exit, so no fake outlives the test process.
    static SharedPlatform shared;
    ASSERT_NE(shared.pf, nullptr);
    pf_ = shared.pf.get();
    // The fake is shared by all tests of this fixture, so scripts and faults set by an earlier one
    // must be cleared before each test.
    ASSERT_OK(pf_->Reset());
    env_.Set("TMPDIR", (tmp_.Path() / "tmp").string());
    fs::create_directories(tmp_.Path() / "tmp");
    saved_url_ = ClaudeInstallScriptURL;
    // The function holds `this`, so it is valid only while this fixture lives; TearDown puts the
    // saved one back.
    ClaudeInstallScriptURL = [this] { return pf_->ReleasesURL() + "/artifacts/install.sh"; };
  }
  // Both values are process-wide. Without this, later tests would call into a destroyed fixture or
  // run with the two-second limit of the hanging-installer test.
  void TearDown() override {
    ClaudeInstallScriptURL = saved_url_;
    ClaudeInstallerLimit = kClaudeInstallLimit;
  }
  // Replaces what the fake serves as /artifacts/install.sh. The state is JSON, so the script
  // travels in base64 and can hold any bytes.
  void Serve(const std::string& script) {
    nlohmann::json patch = {
        {"releases",
         {{"artifacts",
           {{"install.sh", lib::base::Base64Encode(script, lib::base::kBase64Std)}}}}}};
    ASSERT_OK(pf_->Admin("PATCH", "/state", patch.dump()));
  }
  // The repair environment: the CA the fake's certificate needs, and PATH
  // with "~/.local/bin" first.
  std::vector<std::string> RepairEnv() {
    // SECRET_TOKEN is there to be lost. ManagedCLIEnvironment rewrites PATH alone and lets it
    // through, so its absence in the installer's own environment shows that
    // ClaudeInstallEnvironment filtered it.
    return ManagedCLIEnvironment({"HOME=" + home_.string(), "CURL_CA_BUNDLE=" + pf_->CAFile(),
                                  "PATH=/usr/bin:/bin", "SECRET_TOKEN=x"},
                                 home_.string());
  }
  bool TempEmpty() { return fs::is_empty(tmp_.Path() / "tmp"); }

  test::platform::FakePlatform* pf_ = nullptr;
  std::function<std::string()> saved_url_;
};

TEST_F(ClaudeInstallerTest, TheScriptPutsClaudeInLocalBin) {
  // The script reports on its own surroundings: the modes of its file and folder go to "modes" and
  // its environment to "installer.env". Then it puts a claude into ~/.local/bin, the first folder
  // of RepairEnv's PATH, where the search after the installation must find it.
  Serve(
      "#!/bin/sh\n"
      "stat -c %a \"$0\" \"$(dirname \"$0\")\" > \"$HOME/modes\"\n"
      "env > \"$HOME/installer.env\"\n"
      "mkdir -p \"$HOME/.local/bin\"\n"
      "printf '#!/bin/sh\\n' > \"$HOME/.local/bin/claude\"\n"
      "chmod 755 \"$HOME/.local/bin/claude\"\n"
      "echo installed\n");
  Inbox inbox;
  std::thread answer([&] {
    for (int i = 0; i < 1000; ++i) {
      auto [m, p] = inbox.View();
      if (p) {
        (void)inbox.Respond(p->id, true, "");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::string> phases;
  auto got = EnsureClaudeCLI(lib::base::Context::Background(), inbox, RepairEnv(),
                             [&](const std::string& p) { phases.push_back(p); });
  answer.join();
  ASSERT_OK(got);
  EXPECT_EQ(*got, (home_ / ".local/bin/claude").string());
  // The phase goes back to "starting" once the installer is done, so the user doesn't see an
  // installation that is already over.
  EXPECT_THAT(phases, ElementsAre("installing_claude_code", "starting"));
  // The script is 0600, as bash reads it and needs no execute bit, and its folder is 0700, so
  // other users can neither read nor replace it.
  EXPECT_EQ(ReadFile(home_ / "modes"), "600\n700\n");
  std::string env = ReadFile(home_ / "installer.env");
  EXPECT_THAT(env, HasSubstr("CURL_CA_BUNDLE="));
  EXPECT_THAT(env, Not(HasSubstr("SECRET_TOKEN")));
  EXPECT_TRUE(TempEmpty()) << "the private folder is removed";
}

// What comes back must be a whole script: a cut reply or a page is never run.
TEST_F(ClaudeInstallerTest, AnIncompleteOrForeignDownloadRunsNothing) {
  // Created only if the downloaded commands run, so its absence proves that nothing was executed.
  const std::string marker = (home_ / "marker").string();
  struct Case {
    std::string name;
    std::string fault;
    std::string served;
    std::string error_start;
  };
  for (const Case& c : {
           // The reply announces 4096 bytes but closes after two short lines. Those lines alone
           // are a valid script, so only curl's failure on the short transfer keeps them from
           // running. The exact exit status is left open.
           Case{"cut after the first line",
                nlohmann::json{{"path", "/artifacts/install.sh"},
                               {"status", 200},
                               {"body", "#!/bin/sh\ntouch " + marker + "\n"},
                               {"headers", {{"content-length", "4096"}, {"connection", "close"}}}}
                    .dump(),
                "", "install Claude Code: exit status "},
           Case{"not a script", "", "<html>touch " + marker + "</html>\n",
                "install Claude Code: the download is not a script"},
           Case{"refused",
                nlohmann::json{{"path", "/artifacts/install.sh"}, {"status", 503}}.dump(), "",
                "install Claude Code: exit status 22"},
       }) {
    SCOPED_TRACE(c.name);
    // A fault from the case before would otherwise still answer for install.sh and hide what this
    // case serves.
    ASSERT_OK(pf_->Reset());
    if (!c.fault.empty()) ASSERT_OK(pf_->Admin("POST", "/faults", c.fault));
    if (!c.served.empty()) Serve(c.served);
    auto st = RunClaudeInstaller(lib::base::Context::Background(), RepairEnv());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.error_start));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(ClaudeInstallerTest, AHangingInstallerDiesWithItsGroupAtTheLimit) {
  const fs::path pid = home_ / "background.pid";
  // The script leaves a child in the background and then hangs itself. Killing only bash would let
  // that child live on for 300 seconds, so its process id is written down to be checked later.
  Serve("#!/bin/sh\nsleep 300 &\necho $! > " + pid.string() + "\nsleep 300\n");
  // Short enough for a test, yet it must leave the script time to write the process id, which is
  // asserted below.
  ClaudeInstallerLimit = std::chrono::seconds(2);
  ::testing::internal::CaptureStderr();
  auto st = RunClaudeInstaller(lib::base::Context::Background(), RepairEnv());
  std::string diag = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  // The text says 5m0s although two seconds were in force: the user is told kClaudeInstallLimit,
  // whatever ClaudeInstallerLimit holds. The underlying cause goes to the diagnostic output
  // instead.
  EXPECT_EQ(st.error().Message(),
            "installing Claude Code did not finish within 5m0s; check your network connection "
            "and launch again to retry");
  EXPECT_THAT(diag, HasSubstr("kestrova-gui: Claude Code installer failed: "));
  ASSERT_TRUE(fs::exists(pid));
  int background = std::stoi(ReadFile(pid));
  bool gone = false;
  // Signal 0 sends nothing and only asks whether the process exists. A killed process still exists
  // until its new parent has reaped it, so the check is repeated for up to 200 times 10 ms, about
  // two seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(background, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the installer's background child outlived it";
  EXPECT_TRUE(TempEmpty());
}

TEST_F(ClaudeInstallerTest, QuittingInterruptsTheInstaller) {
  Serve("#!/bin/sh\nsleep 300\n");
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  std::thread quit([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  });
  auto st = RunClaudeInstaller(ctx, RepairEnv());
  quit.join();
  ASSERT_FALSE(st);
  // A cancelled context is told apart from the time limit: the user who quits isn't advised to
  // check the network.
  EXPECT_THAT(st.error().Message(), StartsWith("installing Claude Code was interrupted: "));
}

}  // namespace
}  // namespace kestrova::gui

namespace kestrova::gui {
namespace {

// The whole repair as the user sees it: `run claude-desktop` refuses for the
// Claude sign-in, no claude is installed, the user installs, signs in in the
// browser, and the launch runs once more.
TEST_F(ClaudeInstallerTest, ARefusedSignInIsRepairedAndTheLaunchRunsAgain) {
  const fs::path scenario = tmp_.Path() / "scenario";
  const fs::path bundle = tmp_.Path() / "App/Contents";
  fs::create_directories(bundle / "MacOS");
  fs::create_directories(bundle / "Helpers");
  // ResolveManagedCLIPath starts from the folder of this file and tries ../Helpers/kestrova first.
  // The app's executable must exist as a file of its own, so that the comparison of the two files
  // really takes place.
  fs::copy_file("/bin/true", bundle / "MacOS/Kestrova");
  fs::create_symlink(fs::path(KESTROVA_TESTDATA_DIR) / "fake_kestrova",
                     bundle / "Helpers/kestrova");
  // Each call adds its arguments to "calls". The first finds no "refused" file, creates it and
  // fails with the sign-in message; the second finds it, skips the branch and succeeds.
  WriteFile(scenario / "run.sh",
            "printf '%s\\n' \"$*\" >> \"$FAKE_KESTROVA_SCENARIO/calls\"\n"
            "if [ ! -e \"$FAKE_KESTROVA_SCENARIO/refused\" ]; then : > "
            "\"$FAKE_KESTROVA_SCENARIO/refused\"; echo \"Error: Claude sign-in missing; run "
            "'claude auth login'\"; exit 1; fi\n");
  env_.Set("FAKE_KESTROVA_SCENARIO", scenario.string());
  env_.Set("FAKE_KESTROVA_RECORD", std::nullopt);
  env_.Set("CURL_CA_BUNDLE", pf_->CAFile());
  // Planted to show that the companion's own token doesn't reach the user's sign-in; login-env is
  // searched for it below.
  env_.Set("CLAUDE_CODE_OAUTH_TOKEN", "companion-token");
  auto saved_self = OwnExecutablePath;
  auto saved_sign_in = ReadLaunchSignIn;
  OwnExecutablePath = [&]() -> lib::base::Result<std::string> {
    return (bundle / "MacOS/Kestrova").string();
  };
  ReadLaunchSignIn = [](State&) { return LaunchSignIn{.signed_in = true, .environment = "prod"}; };
  fs::path notice = home_ / "Library/Application Support/Claude-3p-retired-kestrova-import";
  WriteFile(notice / "pending-notice.txt", "2 sessions moved.\n");
  const fs::path fake_claude =
      lib::testing::SourceDir() / "internal/claudeauth/testdata/fake_claude.py";
  // The two files written beside claude set the fake's starting state and mode. The final second
  // of sleep keeps the installation phase visible long enough for the answering thread to see it.
  Serve("#!/bin/sh\nset -e\nd=\"$HOME/.local/bin\"\nmkdir -p \"$d\"\ncp '" + fake_claude.string() +
        "' \"$d/claude\"\nchmod 755 \"$d/claude\"\necho false > \"$d/state\"\n"
        "echo browser > \"$d/mode\"\nsleep 1\n");

  std::vector<std::string> messages;
  PostMessage = [&](InboxMessage m) { messages.push_back(m.title + ": " + m.text); };
  auto state = State::New("v1.2.3");
  std::vector<InboxPrompt> asked;
  std::string phase_while_installing;
  // Answers until the launch is over, however slow the machine: a prompt
  // left unanswered would hold the launch forever.
  std::atomic<bool> launched{false};
  std::thread answer([&] {
    while (!launched.load() && asked.size() < 2) {
      auto [m, p] = state->Inbox().View();
      // The same prompt may still be shown on the next look, so it is told from a new one by its
      // id and isn't answered twice.
      if (p && (asked.empty() || asked.back().id != p->id)) {
        asked.push_back(*p);
        (void)state->Inbox().Respond(p->id, true,
                                     p->kind == "claude_login_code" ? " abc#def " : "");
        if (p->kind == "claude_install") {
          // Once the installation is agreed to, the phase may still read "starting" for a moment.
          // The first other value is kept, and the end of the launch also ends the wait.
          while (!launched.load() && phase_while_installing.empty()) {
            std::string ph = state->Snapshot()["LaunchPhase"].get<std::string>();
            if (ph != "starting") phase_while_installing = ph;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ::testing::internal::CaptureStderr();
  RunDesktopLaunch(*state);
  launched.store(true);
  std::string diag = ::testing::internal::GetCapturedStderr();
  // The prompts and the phase are plain variables written by that thread, so they may be read only
  // after this join.
  answer.join();
  OwnExecutablePath = saved_self;
  ReadLaunchSignIn = saved_sign_in;
  // The collecting function refers to the local vector, so it is replaced before the asserts can
  // leave the test.
  PostMessage = [](InboxMessage) {};

  ASSERT_EQ(asked.size(), 2u) << diag;
  EXPECT_EQ(asked[0].title, "Claude Code isn't installed");
  EXPECT_EQ(asked[1].title, "Your Claude sign-in has expired");
  EXPECT_EQ(phase_while_installing, "installing_claude_code");
  EXPECT_THAT(ReadFile(home_ / ".local/bin/login-env"), Not(HasSubstr("companion-token")));
  std::vector<std::string> calls;
  std::istringstream in(ReadFile(scenario / "calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  // One refused run and one after the repair: the launch is repeated once, not in a loop.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_THAT(messages, ElementsAre("Earlier imported sessions moved: 2 sessions moved."));
  EXPECT_FALSE(state->Launches().Launching(LaunchClient::kClaudeDesktop));
}

// The pasted code is masked and reaches the sign-in without its blanks.
TEST(ClaudeLoginCodeTest, AskedMaskedAndTrimmed) {
  struct Case {
    bool retry;
    bool accept;
    std::optional<std::string> code;
    std::string text_start;
  };
  // The retry flag changes only the opening words. In the declined case the answer still carries
  // the code, and the result must be empty all the same.
  for (const Case& c : {
           Case{false, true, "abc#def", "If your browser didn't finish"},
           Case{true, true, "abc#def", "Claude didn't accept that code."},
           Case{false, false, std::nullopt, "If your browser"},
       }) {
    Inbox inbox;
    std::optional<InboxPrompt> seen;
    std::thread answer([&] {
      for (int i = 0; i < 1000 && !seen; ++i) {
        auto [m, p] = inbox.View();
        if (p) {
          // Keeping the prompt also ends the loop, so each prompt is answered once. The main
          // thread reads it only after the join.
          seen = p;
          (void)inbox.Respond(p->id, c.accept, " abc#def \n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ::testing::internal::CaptureStderr();
    auto code = AskClaudeLoginCode(inbox, lib::base::Context::Background(), c.retry);
    std::string diag = ::testing::internal::GetCapturedStderr();
    answer.join();
    ASSERT_OK(code);
    // Declining is a success without a value, not an error, so the status is checked first and the
    // optional afterwards.
    EXPECT_EQ(*code, c.code);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, "claude_login_code");
    EXPECT_TRUE(seen->secret);
    EXPECT_THAT(seen->text, StartsWith(c.text_start));
    // The diagnostic output may be kept or passed on, so the code must not appear there even when
    // it was accepted.
    EXPECT_THAT(diag, Not(HasSubstr("abc#def")));
  }
}

}  // namespace
}  // namespace kestrova::gui
