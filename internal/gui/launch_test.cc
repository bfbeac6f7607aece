// The desktop launches end to end: the companion's state and inbox, a
// recording stand-in for `kestrova` (testdata/fake_kestrova) placed as an
// installed bundle places it, and the local server's launch routes.
#include "internal/gui/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/gui/claude_cli.h"
#include "internal/gui/cli_runner.h"
#include "internal/gui/codex_launch.h"
#include "internal/gui/kilo_launch.h"
#include "internal/gui/report.h"
#include "internal/gui/server.h"
#include "internal/gui/state.h"
#include "internal/gui/sweep.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::RunCommand;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp links to this file instead of copying it, so a test must not write through the bundle's
// helper path.
const fs::path kFake = fs::path(KESTROVA_TESTDATA_DIR) / "fake_kestrova";

// A final newline adds no empty element: "a\nb\n" gives two lines and an empty text none. The size
// of Calls() is therefore the number of CLI runs.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every `kestrova run` of a test appends its arguments, one call a line, to
// <scenario>/calls; the test's run.sh decides what the call answers.
constexpr char kCallLog[] = "printf '%s\\n' \"$*\" >> \"$FAKE_KESTROVA_SCENARIO/calls\"\n";

// Each test gets its own home, scenario folder and application bundle in a temporary directory,
// with the process-wide function values pointed at them. The members depend on their order: home_
// and scenario_ are built from tmp_, which has to be declared before them.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.string());
    env_.Set("KESTROVA_TEST_ROOT", std::nullopt);
    // A wrong value on purpose: a launch must replace it, which the environment test below checks.
    env_.Set("KESTROVA_ENVIRONMENT", "stale");
    env_.Set("FAKE_KESTROVA_RECORD", (tmp_.Path() / "record").string());
    env_.Set("FAKE_KESTROVA_SCENARIO", scenario_.string());
    fs::create_directories(tmp_.Path() / "App/Contents/MacOS");
    fs::create_directories(tmp_.Path() / "App/Contents/Helpers");
    fs::create_directories(home_);
    fs::create_directories(scenario_);
    // Any executable does for the companion itself, as it is only located and not run here. What
    // matters is its place beside Helpers, where the link to the fake CLI goes.
    fs::copy_file("/bin/true", tmp_.Path() / "App/Contents/MacOS/Kestrova");
    fs::create_symlink(kFake, tmp_.Path() / "App/Contents/Helpers/kestrova");
    saved_self_ = OwnExecutablePath;
    OwnExecutablePath = [this]() -> lib::base::Result<std::string> {
      return (tmp_.Path() / "App/Contents/MacOS/Kestrova").string();
    };
    saved_sign_in_ = ReadLaunchSignIn;
    ReadLaunchSignIn = [](State&) {
      return LaunchSignIn{.signed_in = true, .environment = "prod"};
    };
    // The Claude Desktop launch waits for the sweep in its prepare step, so sweep state from an
    // earlier test is cleared first.
    ResetDesktopProfileSweepForTesting();
    state_ = State::New("v1.2.3");
    // Messages may be posted from a launch's own thread while the test reads them, so both sides
    // take mu_.
    PostMessage = [this](InboxMessage m) {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(m));
    };
  }
  // The replacements capture the fixture, so they must be gone before it is destroyed.
  void TearDown() override {
    OwnExecutablePath = saved_self_;
    ReadLaunchSignIn = saved_sign_in_;
    // The posting function is emptied before the notices are shown, so notices left over from this
    // test go nowhere instead of turning up in the next one.
    PostMessage = [](InboxMessage) {};
    ShowLaunchNotices();
  }

  // Replaces the script but leaves the call log alone. A test that counts runs per case removes
  // "calls" itself.
  void RunScenario(const std::string& body) { WriteFile(scenario_ / "run.sh", kCallLog + body); }
  std::vector<std::string> Calls() {
    return fs::exists(scenario_ / "calls") ? Lines(ReadFile(scenario_ / "calls"))
                                           : std::vector<std::string>{};
  }
  std::vector<InboxMessage> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  // Answers the next question once it shows, and hands it back.
  std::thread AnswerNext(bool accept, std::optional<InboxPrompt>& seen) {
    // Polls 1000 times at 10 ms, so it gives up after roughly ten seconds and leaves seen empty.
    // The thread writes seen by reference: join it before reading, and keep seen alive until then.
    return std::thread([this, accept, &seen] {
      for (int i = 0; i < 1000; ++i) {
        auto [messages, prompt] = state_->Inbox().View();
        if (prompt) {
          seen = prompt;
          (void)state_->Inbox().Respond(prompt->id, accept, "");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // The start of the expected call line, with the home folder in its cleaned form; tests append
  // the flag they expect.
  std::string Workspace() { return "run claude-desktop --workspace " + home_.string(); }

  TempDir tmp_;
  fs::path home_ = tmp_.Path() / "home";
  fs::path scenario_ = tmp_.Path() / "scenario";
  ScopedEnv env_{{}};
  std::shared_ptr<State> state_;
  std::function<lib::base::Result<std::string>()> saved_self_;
  std::function<LaunchSignIn(State&)> saved_sign_in_;
  std::mutex mu_;
  std::vector<InboxMessage> posted_;
};

TEST_F(LaunchTest, SignedOutReportsAndRunsNothing) {
  ReadLaunchSignIn = saved_sign_in_;  // the real state: no credentials here
  // Cleared before the new State is made, so the environment name comes from the default and not
  // from the fixture's stale value. The expected message names "prod".
  env_.Set("KESTROVA_ENVIRONMENT", std::nullopt);
  state_ = State::New("v1.2.3");
  RunScenario("");
  RunDesktopLaunch(*state_);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].level, "error");
  EXPECT_EQ(posted[0].title, "Couldn't launch Claude Desktop");
  EXPECT_EQ(posted[0].text, "not signed in to Kestrova (prod); sign in, then launch again");
  // The sign-in check comes before the launch step, so the CLI was not started even once.
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(state_->Launches().Launching(LaunchClient::kClaudeDesktop));
}

TEST_F(LaunchTest, RunsTheClientWithTheLaunchEnvironment) {
  // The untidy tail must disappear from the workspace argument: the expected call names home_
  // without it.
  env_.Set("HOME", home_.string() + "//./");
  RunScenario("echo 'kestrova: notice: connector added'\n");
  RunDesktopLaunch(*state_);
  EXPECT_THAT(Calls(), ElementsAre(Workspace() + " --if-claude-desktop-open=refuse"));
  std::vector<std::string> named;
  // Collects every entry of that name the fake recorded. Exactly one may remain, since a second
  // one would mean the stale value had only been added to.
  for (const std::string& e : Lines(ReadFile(tmp_.Path() / "record/env"))) {
    if (e.starts_with("KESTROVA_ENVIRONMENT=")) named.push_back(e);
  }
  EXPECT_THAT(named, ElementsAre("KESTROVA_ENVIRONMENT=prod"));
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  // The CLI's "kestrova: notice: " prefix is stripped and the rest is posted once the run has
  // succeeded.
  EXPECT_EQ(posted[0].text, "connector added");
  nlohmann::ordered_json s = state_->Snapshot();
  // The end operation has cleared flag and phase by the time the launch returns.
  EXPECT_EQ(s["Launching"], false);
  EXPECT_EQ(s["LaunchPhase"], "");
}

// The message is what the run printed, not its exit status 3, so the user reads the CLI's own
// reason.
TEST_F(LaunchTest, AFailedRunIsReportedWithItsOutput) {
  RunScenario("echo 'Error: governed runtime refused'; exit 3\n");
  RunDesktopLaunch(*state_);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "Couldn't launch Claude Desktop");
  EXPECT_EQ(posted[0].text, "Error: governed runtime refused");
}

TEST_F(LaunchTest, ASecondRequestWhileOneRunsIsIgnored) {
  // Holds the first run open until the test creates "go". The loop stops after 3000 rounds of 0.01
  // s, about 30 seconds, so a failing test cannot hang on it for good.
  RunScenario(
      "i=0; while [ ! -e \"$FAKE_KESTROVA_SCENARIO/go\" ] && [ $i -lt 3000 ]; do sleep 0.01; "
      "i=$((i+1)); done\n");
  std::thread first([this] { RunDesktopLaunch(*state_); });
  // A logged call proves that the first launch has claimed its slot. Without this wait the second
  // request could win the race and be the one that runs.
  for (int i = 0; i < 1000 && Calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  nlohmann::ordered_json s = state_->Snapshot();
  EXPECT_EQ(s["Launching"], true);
  EXPECT_EQ(s["LaunchPhase"], "starting");
  ::testing::internal::CaptureStderr();
  // Runs on the test's own thread and returns at once, because Begin gives nothing while the slot
  // is taken.
  RunDesktopLaunch(*state_);
  std::string diag = ::testing::internal::GetCapturedStderr();
  // Must come before the join, which otherwise waits until the script's loop runs out.
  WriteFile(scenario_ / "go", "");
  first.join();
  EXPECT_EQ(diag, "kestrova-gui: Claude Desktop launch already in progress; ignoring request\n");
  EXPECT_EQ(Calls().size(), 1u);
  // The ignored request leaves only a diagnostic line; the user gets no message about it.
  EXPECT_TRUE(Posted().empty());
  EXPECT_FALSE(state_->Launches().Launching(LaunchClient::kClaudeDesktop));
}

// Claude Desktop open: the quit question decides whether a second run quits it.
TEST_F(LaunchTest, OpenClaudeDesktopAsksBeforeQuitting) {
  struct Case {
    bool accept;
    std::vector<std::string> calls;
    bool cancelled_line;
  };
  for (const Case& c : {
           Case{true,
                {Workspace() + " --if-claude-desktop-open=refuse",
                 Workspace() + " --if-claude-desktop-open=quit"},
                false},
           Case{false, {Workspace() + " --if-claude-desktop-open=refuse"}, true},
       }) {
    SCOPED_TRACE(c.accept);
    // Both cases share one scenario folder, so the log of the first would be counted in the
    // second.
    fs::remove(scenario_ / "calls");
    // Refuses only calls whose arguments contain "=refuse". The second run passes "=quit", matches
    // no branch and exits with 0.
    RunScenario(
        "case \"$*\" in *=refuse*) echo 'Error: Claude Desktop is open: quit it and launch "
        "again'; exit 1;; esac\n");
    std::optional<InboxPrompt> seen;
    std::thread answer = AnswerNext(c.accept, seen);
    ::testing::internal::CaptureStderr();
    RunDesktopLaunch(*state_);
    std::string diag = ::testing::internal::GetCapturedStderr();
    // Joined before seen is read, since the answering thread writes it.
    answer.join();
    EXPECT_EQ(Calls(), c.calls);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->kind, "claude_desktop_quit");
    EXPECT_EQ(seen->title, "Quit Claude Desktop?");
    EXPECT_EQ(seen->accept, "Quit and reopen");
    EXPECT_EQ(seen->decline, "Not now");
    EXPECT_THAT(diag, HasSubstr("kestrova-gui: Claude Desktop is open; asking before quitting it "
                                "to add the Tellan connector\n"));
    const std::string cancelled =
        "kestrova-gui: Claude Desktop launch cancelled; the user kept Claude Desktop open\n";
    // Looks for the line in both directions: it must appear when the user declines and must be
    // absent when the user agrees.
    EXPECT_EQ(diag.find(cancelled) != std::string::npos, c.cancelled_line) << diag;
    // Neither answer posts anything: agreeing ends in a successful run, and declining is returned
    // as success.
    EXPECT_TRUE(Posted().empty());
  }
}

TEST_F(LaunchTest, TheRetiredImportNoticeIsPostedOnceBeforeTheRunsNotices) {
  // Must match the folder that RetiredImportNoticePath derives, or the launch finds no file and
  // posts no import notice.
  fs::path folder = home_ / "Library/Application Support/Claude-3p-retired-kestrova-import";
  fs::create_directories(folder);
  WriteFile(folder / "pending-notice.txt", "\n  3 sessions moved to the folder.  \n");
  RunScenario("echo 'kestrova: notice: connector added'\n");
  RunDesktopLaunch(*state_);
  // Launched twice to show that the notice is used up: the first launch posts it and then the
  // connector notice, the second only the connector notice, which makes three messages.
  RunDesktopLaunch(*state_);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].title, "Earlier imported sessions moved");
  // The surrounding blank line and spaces are trimmed before posting.
  EXPECT_EQ(posted[0].text, "3 sessions moved to the folder.");
  EXPECT_EQ(posted[1].text, "connector added");
  EXPECT_EQ(posted[2].text, "connector added");
  EXPECT_FALSE(fs::exists(folder / "pending-notice.txt"));
}

TEST_F(LaunchTest, WithoutAHomeFolderNothingRuns) {
  RunScenario("");
  // Replaces the home lookup itself, because HOME is still set by the fixture. The override lasts
  // until the end of the test.
  lib::base::ScopedOverride home(lib::platform::HomeSeam(), [] {
    return lib::base::Result<std::string>(lib::base::Fail("no home"));
  });
  RunDesktopLaunch(*state_);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  // The wrapped text shows that the launch stopped in LaunchDesktopWithArgs, before any CLI run.
  EXPECT_EQ(posted[0].text, "find home directory for desktop workspace: no home");
  EXPECT_TRUE(Calls().empty());
}

// The Claude sign-in repair runs once per launch, and its phases end at
// "starting" whatever the sign-in did.
TEST_F(LaunchTest, TheClaudeSignInRepairIsNotRepeated) {
  // Refuses every run with the sign-in phrase, so a repair that could repeat would show up as
  // extra calls.
  RunScenario("echo \"Error: run 'claude auth login', then launch again\"; exit 1\n");
  auto saved_locate = LocateClaudeCLI;
  auto saved_ask = AskClaudeReauth;
  auto saved_login = RunClaudeLogin;
  // With a Claude CLI found, no installation phase is reported, which keeps the expected phase
  // lists short.
  LocateClaudeCLI = [](const std::vector<std::string>&) {
    return lib::base::Result<std::string>("/opt/claude");
  };
  AskClaudeReauth = [](Inbox&, const lib::base::Context&, const std::string&) {
    return lib::base::Result<bool>(true);
  };
  std::vector<std::string> login_phases;
  // Captured by reference in the replacement below, so the second half of the test can make the
  // same sign-in fail.
  lib::base::Status login_result = lib::base::Ok();
  RunClaudeLogin = [&](const lib::base::Context&, Inbox&, const std::string& claude,
                       const std::vector<std::string>& env) {
    EXPECT_EQ(claude, "/opt/claude");
    for (const std::string& e : env) EXPECT_FALSE(e.starts_with("CLAUDE_CODE_OAUTH_TOKEN="));
    // Reads the phase at the moment of the sign-in; after the launch it would be empty again.
    login_phases.push_back(state_->Launches().Phase(LaunchClient::kClaudeDesktop));
    return login_result;
  };
  // Stands for a token the companion inherited. It must reach neither the sign-in nor the launch
  // after it.
  env_.Set("CLAUDE_CODE_OAUTH_TOKEN", "companion-token");
  RunDesktopLaunch(*state_);
  // One refused launch, then one after the repair. The second refusal is reported instead of
  // starting another repair.
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_THAT(ReadFile(tmp_.Path() / "record/env"), Not(HasSubstr("companion-token")))
      << "the launch after the repair runs without the companion's Claude token";
  EXPECT_THAT(login_phases, ElementsAre("awaiting_claude_login"));
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "Couldn't launch Claude Desktop");
  EXPECT_THAT(posted[0].text, HasSubstr("run 'claude auth login'"));

  login_result = lib::base::Fail("the Claude sign-in was cancelled");
  std::vector<std::string> phases;
  // Called without RunLaunchFlow, so the phases arrive in this list and the error comes back to be
  // inspected. "starting" has to follow the awaiting phase even though the sign-in failed.
  auto failed = LaunchClaudeDesktop(lib::base::Context::Background(), state_->Inbox(), "prod",
                                    [&](const std::string& p) { phases.push_back(p); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the Claude sign-in was cancelled");
  EXPECT_THAT(phases, ElementsAre("awaiting_claude_login", "starting"));
  // These are process-wide, and the replaced sign-in refers to locals of this test.
  LocateClaudeCLI = saved_locate;
  AskClaudeReauth = saved_ask;
  RunClaudeLogin = saved_login;
}

// Quotes one argument for the shell. The text must not contain a single quote itself, which holds
// for the headers and addresses used here.
std::string Q(const std::string& s) { return "'" + s + "'"; }

TEST_F(LaunchTest, TheRouteRefusesSignedOutElseStartsTheLaunch) {
  RunScenario("");
  ASSERT_OK_AND_ASSIGN(auto server, LocalServer::New(state_));
  auto post = [&](const std::string& method) {
    // The -w option appends a space and the status code after the body, so "method not allowed\n
    // 405" is a body ending in a newline, followed by the code.
    return RunCommand("curl -sS --max-time 20 -w ' %{http_code}' -X " + method + " -H " +
                      Q("Authorization: Bearer " + server->TokenForTesting()) + " " +
                      Q(server->URL() + "/api/claude-desktop"))
        .out;
  };
  EXPECT_EQ(post("GET"), "method not allowed\n 405");
  ReadLaunchSignIn = [](State&) { return LaunchSignIn{.signed_in = false, .environment = "prod"}; };
  // The route checks the sign-in itself and answers 403, so no launch is begun and the CLI log
  // stays empty.
  EXPECT_EQ(post("POST"), "{\"error\":\"sign in before launching Claude Desktop\"}\n 403");
  EXPECT_TRUE(Calls().empty());
  ReadLaunchSignIn = [](State&) { return LaunchSignIn{.signed_in = true, .environment = "prod"}; };
  // 202 is answered while the launch goes on in another thread, so the call log has to be polled
  // afterwards.
  EXPECT_EQ(post("POST"), "{\"ok\":true}\n 202");
  for (int i = 0; i < 1000 && Calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(Calls(), ElementsAre(Workspace() + " --if-claude-desktop-open=refuse"));
  // Waits for the launch to end as well. Its thread still uses the state and the replaced
  // functions, which TearDown and the fixture's end take away.
  for (int i = 0; i < 1000 && state_->Launches().Launching(LaunchClient::kClaudeDesktop); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server->Shutdown();
}

// The fixture's home holds no extension and no client is set up, so each route answers 409 with a
// message of its own.
TEST_F(LaunchTest, UnavailableClientsAreRefusedByTheirRoutes) {
  ASSERT_OK_AND_ASSIGN(auto server, LocalServer::New(state_));
  auto post = [&](const std::string& path) {
    return RunCommand("curl -sS --max-time 20 -w ' %{http_code}' -X POST -H " +
                      Q("Authorization: Bearer " + server->TokenForTesting()) + " " +
                      Q(server->URL() + path))
        .out;
  };
  EXPECT_EQ(post("/api/codex-desktop"),
            "{\"error\":\"Codex Desktop is not set up for Kestrova on this device; ask your IT "
            "team to enable it\"}\n 409");
  EXPECT_EQ(post("/api/kilo-desktop"),
            "{\"error\":\"Kilo Code is not installed on this Mac\"}\n 409");
  EXPECT_EQ(post("/api/kilo-vscode"),
            "{\"error\":\"VS Code with the Kilo Code extension is not installed on this "
            "Mac\"}\n 409");
  // Still unavailable, but now also signed out: the answer changes to 403, so the sign-in is
  // checked before availability.
  ReadLaunchSignIn = [](State&) { return LaunchSignIn{.signed_in = false, .environment = "prod"}; };
  EXPECT_EQ(post("/api/kilo-vscode"),
            "{\"error\":\"sign in before launching Kilo Code in VS Code\"}\n 403");
  server->Shutdown();
}

// A recording osascript on PATH answers the folder chooser.
class CodexLaunchTest : public LaunchTest {
 protected:
  // Builds on the base fixture and puts the fake chooser first on PATH, so no dialog opens.
  void SetUp() override {
    LaunchTest::SetUp();
    fs::path bin = tmp_.Path() / "bin";
    // The fake keeps its second argument, the script text, prints the prepared answer, and exits
    // with the number in "status", or 0 when that file does not exist.
    WriteFile(
        bin / "osascript",
        "#!/bin/sh\nprintf '%s' \"$2\" > \"$(dirname \"$0\")/script\"\n"
        "cat \"$(dirname \"$0\")/answer\"\nexit $(cat \"$(dirname \"$0\")/status\" 2>/dev/null "
        "|| echo 0)\n");
    fs::permissions(bin / "osascript", fs::perms::owner_all);
    env_.Set("PATH", bin.string() + ":/usr/bin:/bin");
    project_ = tmp_.Path() / "project";
    fs::create_directories(project_);
    // By default the user picks the project folder. The slash and newline at the end are there for
    // the chooser code to strip.
    Answer(project_.string() + "/\n");
  }
  void Answer(const std::string& text) { WriteFile(tmp_.Path() / "bin/answer", text); }
  std::string Script() { return ReadFile(tmp_.Path() / "bin/script"); }

  fs::path project_;
};

TEST_F(CodexLaunchTest, TheChooserScriptAndItsAnswers) {
  // An empty last folder means no default location, so the script is the plain form compared in
  // full below.
  ASSERT_OK_AND_ASSIGN(auto chosen, ChooseCodexWorkspaceFolder(""));
  EXPECT_EQ(chosen, project_.string()) << "the chooser's trailing / removed";
  EXPECT_EQ(Script(),
            "try\nPOSIX path of (choose folder with prompt \"Choose the project folder Codex "
            "Desktop will work in\")\non error number -128\nreturn \"__KESTROVA_CANCEL__\"\nend "
            "try");
  ASSERT_OK(ChooseCodexWorkspaceFolder(project_.string()));
  EXPECT_THAT(Script(),
              HasSubstr("in\" default location (POSIX file \"" + project_.string() + "\"))"));
  // A remembered folder that no longer exists is left out of the script.
  ASSERT_OK(ChooseCodexWorkspaceFolder((tmp_.Path() / "gone").string()));
  EXPECT_THAT(Script(), Not(HasSubstr("default location")));
  Answer("__KESTROVA_CANCEL__\n");
  ASSERT_OK_AND_ASSIGN(chosen, ChooseCodexWorkspaceFolder(""));
  // Cancelling is a success without a value, which callers can tell apart from a failed chooser.
  EXPECT_FALSE(chosen.has_value());
  // The answer file still holds the cancel marker, so this also shows that a failing exit status
  // counts before the output is looked at.
  WriteFile(tmp_.Path() / "bin/status", "1");
  auto failed = ChooseCodexWorkspaceFolder("");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "osascript: exit status 1");
}

TEST_F(CodexLaunchTest, TheChosenFolderIsTheWorkspace) {
  RunScenario("");
  RunCodexDesktopLaunch(*state_);
  EXPECT_THAT(Calls(), ElementsAre("run codex-desktop --workspace " + project_.string()));
  // The chosen folder is remembered, so that the next chooser can open there.
  EXPECT_EQ(state_->Launches().LastCodexWorkspace(), project_.string());
  // Cancelled: nothing runs, nothing is told, the last folder stays.
  Answer("__KESTROVA_CANCEL__\n");
  // The prepare step ends this launch, so the log still holds the single call from before.
  RunCodexDesktopLaunch(*state_);
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(state_->Launches().LastCodexWorkspace(), project_.string());
}

TEST_F(CodexLaunchTest, AlreadyOpenIsANoticeAndOtherFailuresAreReported) {
  // The CLI's refusal phrase for an open Codex Desktop. The in_use step turns it into an
  // information notice, not an error report.
  RunScenario(
      "echo 'Error: Codex Desktop is already open from Kestrova with this history.'; exit 1\n");
  RunCodexDesktopLaunch(*state_);
  RunScenario("echo 'Error: no'; exit 1\n");
  env_.Set("HOME", std::nullopt);
  // A failure that is not an "already open" refusal, from another client, to show that it takes
  // the error path. Only level and title are checked, not the text.
  RunKiloDesktopLaunch(*state_);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].level, "info");
  EXPECT_EQ(posted[0].title, "");
  EXPECT_EQ(posted[0].text,
            "Codex Desktop is already open from Kestrova. Switch to it, or quit it (Cmd-Q) and "
            "launch again.");
  EXPECT_EQ(posted[1].level, "error");
  // The title is built from the client's row, "launch Kilo Code", and not from its label "Kilo
  // Desktop".
  EXPECT_EQ(posted[1].title, "Couldn't launch Kilo Code");
}

// The Codex sign-in repair, shared by Codex Desktop and the Kilo clients:
// only the second Codex CLI candidate is present, a recording codesign under
// the test root accepts it unless told not to.
TEST_F(CodexLaunchTest, ARefusedChatGPTSignInIsRepairedOnce) {
  struct Case {
    std::string client;
    std::function<void(State&)> run;
    std::string label;
    std::string workspace;
  };
  const fs::path root = tmp_.Path() / "root";
  // Application and system paths are looked up below this root, so the test does not depend on
  // what the machine has installed.
  env_.Set("KESTROVA_TEST_ROOT", root.string());
  const fs::path codex = root / "Applications/ChatGPT.app/Contents/Resources/codex";
  // Writes its arguments one per line next to itself. The file is overwritten by each run, so it
  // shows the latest sign-in only.
  WriteFile(codex, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/codex.args\"\n");
  fs::permissions(codex, fs::perms::owner_all);
  // Accepts silently unless a file "reject" lies beside it, in which case it prints a reason and
  // fails. The last part of the test creates that file.
  WriteFile(root / "usr/bin/codesign",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/codesign.args\"\n"
            "[ ! -e \"$(dirname \"$0\")/reject\" ] || { echo 'invalid signature'; exit 1; }\n");
  fs::permissions(root / "usr/bin/codesign", fs::perms::owner_all);
  // The two clients differ in their workspace: Codex Desktop gets the chosen folder, Kilo Code in
  // VS Code the home folder.
  for (const Case& c :
       {Case{"codex-desktop", RunCodexDesktopLaunch, "Codex Desktop", project_.string()},
        Case{"kilo-vscode", RunKiloVSCodeLaunch, "Kilo Code in VS Code", home_.string()}}) {
    SCOPED_TRACE(c.client);
    fs::remove(scenario_ / "calls");
    // Without this the second client would find the marker of the first and never be refused.
    fs::remove(scenario_ / "refused");
    // The first call leaves the marker "refused" and fails with the sign-in phrase; the next call
    // finds the marker and succeeds. One repair is therefore enough, and the log must hold the
    // same command twice.
    RunScenario(
        "if [ ! -e \"$FAKE_KESTROVA_SCENARIO/refused\" ]; then : > "
        "\"$FAKE_KESTROVA_SCENARIO/refused\"; echo \"Error: ChatGPT sign-in missing; run 'codex "
        "login'\"; exit 1; fi\n");
    std::optional<InboxPrompt> seen;
    std::thread answer = AnswerNext(true, seen);
    c.run(*state_);
    answer.join();
    // An assertion that stops the test, since the checks below read through seen.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->kind, "codex_login");
    EXPECT_EQ(seen->title, "Your ChatGPT sign-in is missing or no longer valid");
    EXPECT_EQ(seen->text,
              "Sign in in your browser. Kestrova will launch " + c.label + " when you're done.");
    std::string run = "run " + c.client + " --workspace " + c.workspace;
    EXPECT_THAT(Calls(), ElementsAre(run, run));
    // Compares the whole argument list in order, so a setting added to or dropped from the sign-in
    // command fails here.
    EXPECT_THAT(Lines(ReadFile(codex.parent_path() / "codex.args")),
                ElementsAre("login", "-c", "cli_auth_credentials_store=\"file\"", "-c",
                            "permissions.kestrova-active.extends=\":read-only\"", "-c",
                            "model_providers.kestrova_codex.name=\"Kestrova (sign-in only)\"", "-c",
                            "model_providers.kestrova_codex.base_url=\"http://127.0.0.1:9/v1\""));
    // The newlines on both sides make sure the path is one complete argument of the signature
    // check, not part of a longer one.
    EXPECT_THAT(ReadFile(root / "usr/bin/codesign.args"), HasSubstr("\n" + codex.string() + "\n"));
    // A repaired launch ends as a success, so the user is not told about the first refusal.
    EXPECT_TRUE(Posted().empty());
  }
  // A CLI that fails the check never runs and nothing is asked.
  fs::remove(codex.parent_path() / "codex.args");
  // Makes the next run fail again, so that the repair is entered once more.
  fs::remove(scenario_ / "refused");
  WriteFile(root / "usr/bin/reject", "");
  int asked = 0;
  auto saved_ask = AskCodexReauth;
  // Counts instead of asking. It would agree if called, so a zero count shows that the signature
  // check stopped the repair earlier.
  AskCodexReauth = [&](Inbox&, const lib::base::Context&, std::string_view) {
    ++asked;
    return lib::base::Result<bool>(true);
  };
  RunKiloVSCodeLaunch(*state_);
  AskCodexReauth = saved_ask;
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fs::exists(codex.parent_path() / "codex.args"));
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "Couldn't launch Kilo Code in VS Code");
  // The report carries both parts: the CLI's original refusal and the reason why the repair could
  // not go ahead.
  EXPECT_THAT(posted[0].text, HasSubstr("run 'codex login'"));
  EXPECT_THAT(posted[0].text, HasSubstr("Codex CLI at " + codex.string() +
                                        " is not signed by OpenAI: invalid signature"));
}

// Covers the two ways a sign-in ends without finishing, each with its own message: the time limit,
// and cancellation of the context.
TEST(CodexLoginTest, TheSignInEndsAtItsLimitOrWhenTheCompanionQuits) {
  TempDir dir;
  const fs::path codex = dir.Path() / "codex";
  // With exec the sleep takes the shell's place, so ending the process leaves no child behind that
  // holds the output open.
  WriteFile(codex, "#!/bin/sh\necho waiting for the browser\nexec sleep 300\n");
  fs::permissions(codex, fs::perms::owner_all);
  // Shortened to half a second for the test. The message still names five minutes, so its text
  // does not follow this variable.
  CodexLoginTimeLimit = std::chrono::milliseconds(500);
  ::testing::internal::CaptureStderr();
  auto late =
      RunCodexLogin(lib::base::Context::Background(), codex.string(), {"PATH=/usr/bin:/bin"});
  std::string diag = ::testing::internal::GetCapturedStderr();
  // Restored before the second half, where the cancellation after 300 ms has to be what ends the
  // sign-in and not the short limit.
  CodexLoginTimeLimit = kCodexLoginLimit;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "ChatGPT sign-in did not finish within 5m0s; launch again from Kestrova Tellan to "
            "retry");
  EXPECT_THAT(diag, HasSubstr("kestrova-gui: starting Codex sign-in with " + codex.string()));
  // The sign-in program's own output reaches the diagnostic log even though the sign-in never
  // completed.
  EXPECT_THAT(diag, HasSubstr("waiting for the browser"));

  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  std::thread quit([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto quitting = RunCodexLogin(ctx, codex.string(), {"PATH=/usr/bin:/bin"});
  quit.join();
  ASSERT_FALSE(quitting);
  // Cancellation gives the general failure text, without the advice to launch again that follows a
  // timeout.
  EXPECT_THAT(quitting.error().Message(), ::testing::StartsWith("ChatGPT sign-in failed: "));
}

// Only a failed run's own output counts as the refusal, not any error text.
TEST(LaunchRefusalTest, FoundInAFailedRunsOutputOnly) {
  // Wraps the CLI error once more, as callers do, so the search has to go down the chain to find
  // the output.
  auto run = [](std::string out) {
    return lib::base::Error::Wrap(NewManagedCLIError(out, lib::base::Error("exit status 1")),
                                  "launch");
  };
  EXPECT_TRUE(ClaudeLoginRequired(run("Error: ... run 'claude auth login' ...")));
  // The same words in a plain error are not a refusal, because no CLI run printed them.
  EXPECT_FALSE(ClaudeLoginRequired(lib::base::Error("run 'claude auth login'")));
  EXPECT_TRUE(ClaudeDesktopOpenRefused(run("Claude Desktop is open: quit it and launch again")));
  // Half of the phrase is not enough: the match needs the whole sentence.
  EXPECT_FALSE(ClaudeDesktopOpenRefused(run("Claude Desktop is open")));
}

TEST(LaunchFlagsTest, OneLaunchPerClientAndTheEndRunsOnce) {
  LaunchFlags flags;
  int changes = 0;
  flags.SetChangedCallback([&] { ++changes; });
  auto end = flags.Begin(LaunchClient::kCodexDesktop);
  ASSERT_TRUE(end.has_value());
  // The refused Begin changes nothing, so it does not count as a change either.
  EXPECT_FALSE(flags.Begin(LaunchClient::kCodexDesktop).has_value());
  auto other = flags.Begin(LaunchClient::kKiloDesktop);
  ASSERT_TRUE(other.has_value());
  flags.SetPhase(LaunchClient::kCodexDesktop, kPhaseAwaitingCodexLogin);
  nlohmann::ordered_json s;
  flags.AddTo(s);
  EXPECT_EQ(s["CodexLaunching"], true);
  EXPECT_EQ(s["CodexLaunchPhase"], "awaiting_codex_login");
  EXPECT_EQ(s["KiloLaunchPhase"], "starting");
  // Two successful Begins and one SetPhase make three changes.
  EXPECT_EQ(changes, 3);
  (*end)();
  (*end)();
  // Of the two end calls only the first has an effect, which takes the count from 3 to 4.
  EXPECT_EQ(changes, 4);
  flags.SetPhase(LaunchClient::kCodexDesktop, kPhaseStarting);
  // The phase change came after the end and was dropped; otherwise an idle client would show
  // "starting".
  EXPECT_EQ(flags.Phase(LaunchClient::kCodexDesktop), "");
  // A new launch is not ended by the old one's end operation.
  auto again = flags.Begin(LaunchClient::kCodexDesktop);
  ASSERT_TRUE(again.has_value());
  (*end)();
  EXPECT_TRUE(flags.Launching(LaunchClient::kCodexDesktop));
}

// An extension folder alone is not enough, its bin/kilo must exist. Two installed versions are as
// good as one, and the same folder name under another publisher does not count.
TEST(LaunchAvailabilityTest, KiloCodeExtensionNeedsItsProgram) {
  struct Case {
    std::vector<std::string> files;
    bool installed;
  };
  for (const Case& c : {
           Case{{}, false},
           Case{{"kilocode.kilo-code-4.1.0/package.json"}, false},
           Case{{"kilocode.kilo-code-4.1.0/bin/kilo"}, true},
           Case{{"kilocode.kilo-code-4.1.0/bin/kilo", "kilocode.kilo-code-4.2.0/bin/kilo"}, true},
           Case{{"other.kilo-code-4.1.0/bin/kilo"}, false},
       }) {
    // A fresh home for each case, so files from one row cannot satisfy the next.
    TempDir home;
    for (const std::string& f : c.files) WriteFile(home.Path() / ".vscode/extensions" / f, "");
    EXPECT_EQ(KiloVSCodeExtensionInstalled(home.Path().string()), c.installed)
        << ::testing::PrintToString(c.files);
  }
  TempDir odd;
  // Read as a pattern, "a[b]*" would match names starting with "ab" and not this folder itself, so
  // the home part has to be taken literally.
  fs::path home = odd.Path() / "a[b]*";
  WriteFile(home / ".vscode/extensions/kilocode.kilo-code-1/bin/kilo", "");
  EXPECT_TRUE(KiloVSCodeExtensionInstalled(home.string())) << "pattern characters in the home";
  EXPECT_EQ(KiloDesktopExecutable("windows"), "");
}

// Adds one file at a time and asks again after it, so each check is seen to turn true only with
// its last missing piece. Codex Desktop needs the application and the device policy, Kilo Code in
// VS Code both the extension and the editor.
TEST(LaunchAvailabilityTest, ApplicationsUnderTheTestRoot) {
  TempDir root;
  // Root and home are the same folder here, so applications and the extension, which is looked up
  // under the home, are found in one tree.
  ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()}, {"HOME", root.Path().string()}});
  EXPECT_FALSE(CodexDesktopSetUp());
  WriteFile(root.Path() / "Applications/ChatGPT.app/Contents/MacOS/ChatGPT", "");
  EXPECT_FALSE(CodexDesktopSetUp()) << "no device policy";
  WriteFile(root.Path() / "etc/codex/requirements.toml", "");
  EXPECT_TRUE(CodexDesktopSetUp());
  EXPECT_FALSE(KiloDesktopAvailable());
  WriteFile(root.Path() / "Applications/Kilo.app/Contents/MacOS/Kilo", "");
  EXPECT_TRUE(KiloDesktopAvailable());
  WriteFile(root.Path() / ".vscode/extensions/kilocode.kilo-code-1/bin/kilo", "");
  EXPECT_FALSE(KiloVSCodeAvailable()) << "no VS Code";
  WriteFile(root.Path() / "Applications/Visual Studio Code.app/Contents/MacOS/Code", "");
  EXPECT_TRUE(KiloVSCodeAvailable());
}

}  // namespace
}  // namespace kestrova::gui
